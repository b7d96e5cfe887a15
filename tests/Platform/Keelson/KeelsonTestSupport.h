#pragma once

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Services/Preferences/UserUtilities.h"
#include "Platform/Services/World/World.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kl {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Value;
// failed comparisons then show the description.
inline void PrintTo(const Value& value, std::ostream* out) {
    *out << value.description();
}
} // namespace kl

namespace kl::test {

// A preference service that records which setter it was asked, in order, and can fail every call.
class RecordingUserUtilities final : public UserUtilities {
public:
    struct Call {
        std::string operation;
        Value value;
        // Empty for "SaveDomain", which concerns a whole domain.
        std::string key;
        std::string domain;
    };
    // Failed calls are logged too.
    std::vector<Call> calls;
    // While set, every setter returns false and hands out a copy of this error; reset it to let
    // calls succeed again.
    std::optional<Error> failure;

    bool setMachineString(std::string_view value, std::string_view key, std::string_view domain,
                          Error* error) override {
        return record("String", Value(value), key, domain, error);
    }
    bool setMachineDictionary(const Dictionary& value, std::string_view key, std::string_view domain,
                              Error* error) override {
        return record("Dictionary", value, key, domain, error);
    }
    bool setMachineArray(const Array& value, std::string_view key, std::string_view domain,
                         Error* error) override {
        return record("Array", value, key, domain, error);
    }
    bool setMachineBOOLValue(bool value, std::string_view key, std::string_view domain,
                             Error* error) override {
        // The operation name keeps a BOOL call apart from an Int one, whatever the stored value
        // looks like.
        return record("BOOL", value, key, domain, error);
    }
    bool setMachineIntValue(int64_t value, std::string_view key, std::string_view domain,
                            Error* error) override {
        return record("Int", value, key, domain, error);
    }
    bool setMachineData(const Value& value, std::string_view key, std::string_view domain,
                        Error* error) override {
        return record("Data", value, key, domain, error);
    }
    bool setMachinePreferencesForDomain(std::string_view domain, Error* error) override {
        return record("SaveDomain", Value(), "", domain, error);
    }
    std::optional<Dictionary> machinePreferencesForDomain(std::string_view, Error*) const override {
        // Reads are not logged, ignore `failure` and never reflect earlier setter calls.
        return Dictionary{};
    }

private:
    bool record(std::string operation, Value value, std::string_view key, std::string_view domain,
                Error* error) {
        // The key and domain are copied into strings because the caller's views may not outlive
        // the call.
        calls.push_back({std::move(operation), std::move(value), std::string(key), std::string(domain)});
        // Callers may pass a null error pointer and still get the false result.
        if (failure && error)
            *error = *failure;
        return !failure;
    }
};

// A domain's file as another process reads it; null when missing or unreadable.
inline Value preferencesOnDisk(const world::World& world, std::string_view domain) {
    const auto bytes = readWholeFile(world.prefsDirectory() / (std::string(domain) + ".plist"));
    if (!bytes)
        return Value();
    return PropertyList::read(std::span<const uint8_t>(*bytes)).value_or(Value());
}

// Replaces the whole bit set: calling with 1 and then 2 leaves 2, not 3.
inline void restrict(world::World& world, int64_t bits) {
    world.updateDescription([bits](world::WorldDescription& description, Error*) {
        description.restrictedSettings = bits;
        return true;
    });
}

} // namespace kl::test
