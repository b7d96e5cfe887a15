/*
 * Turns the description of a world's machine into a property list value and back. Reading goes
 * through a RecordReader that remembers a problem instead of stopping, so the outcome is checked
 * once at the end; a version that is too new returns early.
 */
#include "Platform/Services/World/WorldDescription.h"

#include "Platform/Services/World/RecordReader.h"
#include "Platform/Services/World/WorldError.h"

#include <cmath>

namespace kl::world {

Value WorldDescription::toValue() const {
    Dictionary dictionary{{"Version", version},
                          {"ComputerName", computerName},
                          {"RestrictedSettings", restrictedSettings},
                          {"OperationStepSeconds", operationStepSeconds}};
    // Without a battery state the key is left out, which fromValue reads back as absent.
    if (battery)
        dictionary.set("Battery",
                       Dictionary{{"Present", battery->present}, {"OnBattery", battery->onBattery}});
    return dictionary;
}

std::optional<WorldDescription> WorldDescription::fromValue(const Value& value, Error* error) {
    RecordReader reader(value, "world.plist");
    WorldDescription description;
    description.version = reader.integer("Version");
    // With a known format of 1, a file of format 2 ends here as NewerVersion, while 0 goes on to
    // the Corrupt error below. The ok() test keeps a failed read of the number out of both.
    if (reader.ok() && description.version > kWorldFormatVersion) {
        if (error)
            *error = worldError(WorldErrorCode::NewerVersion,
                                "The world was made by a newer version of Keelson (format " +
                                    std::to_string(description.version) + "; this one reads up to " +
                                    std::to_string(kWorldFormatVersion) + ").");
        return std::nullopt;
    }
    if (reader.ok() && description.version < 1)
        reader.fail("“Version” is not a format version");
    description.computerName = reader.optionalString("ComputerName").value_or("");
    description.restrictedSettings = reader.integer("RestrictedSettings", 0);
    description.operationStepSeconds = reader.real("OperationStepSeconds", 0.0);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too; 0 and
    // 60 pass.
    if (!(description.operationStepSeconds >= 0 && description.operationStepSeconds <= 60))
        reader.fail("“OperationStepSeconds” is out of range");
    if (const Value* battery = reader.optionalDictionary("Battery")) {
        RecordReader batteryReader(*battery, "world.plist");
        BatteryState state;
        state.present = batteryReader.boolean("Present");
        state.onBattery = batteryReader.boolean("OnBattery", false);
        // The nested reader keeps its own problem; without this hand-over the final check would
        // miss damage inside the battery entry.
        if (!batteryReader.ok())
            reader.fail("the battery entry is damaged: " + *batteryReader.problem());
        description.battery = state;
    }
    if (!reader.ok()) {
        if (error)
            *error = corruptFileError("world.plist", *reader.problem());
        return std::nullopt;
    }
    return description;
}

} // namespace kl::world
