/*
 * Converts requests to the settings pane between their typed form, a variant with one struct per
 * kind of request, and a dictionary. Decoding goes through fromDictionary(), which checks the
 * fields and builds the event with the named factories; the throwing constructor wraps it.
 * dictionary() is the inverse and uses the same key constants, so an event survives the round
 * trip. Failures carry a localized sentence and, where one is given, a debug text with the exact
 * reason.
 */
#include "Platform/Keelson/KLCorvelEvent.h"

#include "Platform/Foundation/Localization.h"

namespace kl {

namespace {

constexpr char kEventKey[] = "Event";
constexpr char kVolumeIDKey[] = "VolumeID";
constexpr char kDestinationIDKey[] = "DestinationID";
constexpr char kDateKey[] = "Date";

// The values of the "Event" key. Reader and writer share them, so changing one makes dictionaries
// written earlier undecodable.
constexpr char kShowSettings[] = "ShowSettings";
constexpr char kSetUp[] = "SetUp";
constexpr char kShowError[] = "ShowError";

// Treats a missing key, a value of another type and an empty string alike, so the caller has one
// case to refuse.
std::optional<std::string> nonEmptyString(const Dictionary& dictionary, std::string_view key) {
    const std::string* value = dictionary.value(key).string();
    if (value && !value->empty())
        return *value;
    return std::nullopt;
}

} // namespace

// Inside the class, Error names the nested code enum, hence the qualified kl::Error. The switch
// has no default: a new code needs its own case, or its text stays empty.
kl::Error KLCorvelEvent::makeError(Error code, std::string debugDescription) {
    std::string text;
    switch (code) {
    case Error::invalidSize:
        text =
            KLLocalizedString("The request holds no data.", "Error of a request sent to the backup settings");
        break;
    case Error::missingPthruData:
        text = KLLocalizedString("The request’s data could not be read.",
                                 "Error of a request sent to the backup settings");
        break;
    case Error::invalidDictionary:
        text = KLLocalizedString("The request is not one the backup settings understand.",
                                 "Error of a request sent to the backup settings");
        break;
    }
    Dictionary userInfo{{kLocalizedDescriptionKey, text}};
    if (!debugDescription.empty())
        userInfo.set(kDebugDescriptionKey, std::move(debugDescription));
    return kl::Error(kCorvelEventErrorDomain, code, std::move(userInfo));
}

KLCorvelEvent KLCorvelEvent::setUp(std::string volumeID, std::optional<Date> date) {
    return KLCorvelEvent(SetUp{std::move(volumeID), date});
}

KLCorvelEvent KLCorvelEvent::showErrorForDestinationID(std::string destinationID, std::optional<Date> date) {
    return KLCorvelEvent(ShowErrorForDestinationID{std::move(destinationID), date});
}

std::optional<KLCorvelEvent> KLCorvelEvent::fromDictionary(const Dictionary& dictionary, kl::Error* error) {
    auto refuse = [&](std::string why) -> std::optional<KLCorvelEvent> {
        if (error)
            *error = makeError(Error::invalidDictionary, std::move(why));
        return std::nullopt;
    };
    const std::string* event = dictionary.value(kEventKey).string();
    if (!event)
        return refuse("no Event string");
    std::optional<Date> date;
    // A missing date is fine, but one of the wrong type refuses the request. This runs before the
    // kind is looked at, so it also applies to ShowSettings, which does not keep the date.
    if (const Value* stored = dictionary.find(kDateKey)) {
        date = stored->date();
        if (!date)
            return refuse("Date is no date");
    }
    if (*event == kShowSettings)
        return showSettings();
    if (*event == kSetUp) {
        auto volumeID = nonEmptyString(dictionary, kVolumeIDKey);
        if (!volumeID)
            return refuse("SetUp without a VolumeID");
        return setUp(std::move(*volumeID), date);
    }
    if (*event == kShowError) {
        auto destinationID = nonEmptyString(dictionary, kDestinationIDKey);
        if (!destinationID)
            return refuse("ShowError without a DestinationID");
        return showErrorForDestinationID(std::move(*destinationID), date);
    }
    return refuse("unknown Event " + *event);
}

// _value first holds an empty ShowSettings, the variant's first alternative, and is replaced once
// decoding has succeeded.
KLCorvelEvent::KLCorvelEvent(const Dictionary& dictionary) {
    kl::Error error;
    auto event = fromDictionary(dictionary, &error);
    if (!event)
        throw ErrorException(error);
    _value = std::move(event->_value);
}

Dictionary KLCorvelEvent::dictionary() const {
    Dictionary dictionary;
    std::optional<Date> date;
    if (std::holds_alternative<ShowSettings>(_value)) {
        dictionary.set(kEventKey, kShowSettings);
    } else if (const auto* setUp = std::get_if<SetUp>(&_value)) {
        dictionary.set(kEventKey, kSetUp);
        dictionary.set(kVolumeIDKey, setUp->volumeID);
        date = setUp->date;
    } else if (const auto* show = std::get_if<ShowErrorForDestinationID>(&_value)) {
        dictionary.set(kEventKey, kShowError);
        dictionary.set(kDestinationIDKey, show->destinationID);
        date = show->date;
    }
    // Left out when absent, because fromDictionary() refuses a "Date" key that holds no date.
    if (date)
        dictionary.set(kDateKey, *date);
    return dictionary;
}

// Leaves out the date, so two unequal events can have the same description.
std::string KLCorvelEvent::description() const {
    if (std::holds_alternative<ShowSettings>(_value))
        return "showSettings";
    if (const auto* setUp = std::get_if<SetUp>(&_value))
        return "setUp(volumeID: " + setUp->volumeID + ")";
    // The remaining alternative. A case added to the variant needs a branch above, or std::get
    // throws here.
    const auto& show = std::get<ShowErrorForDestinationID>(_value);
    return "showErrorForDestinationID(" + show.destinationID + ")";
}

} // namespace kl
