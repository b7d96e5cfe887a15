#pragma once

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Value.h"

#include <optional>
#include <string>
#include <variant>

namespace kl {

inline constexpr char kCorvelEventErrorDomain[] = "KLCorvelEventErrorDomain";

// A request the host settings application opens the pane with. Its dictionary form:
//   "Event"          string: "ShowSettings", "SetUp" or "ShowError"
//   "VolumeID"       string, SetUp: the volume to set up (a VolumeViewModel id)
//   "DestinationID"  string, ShowError: the destination whose error to show
//   "Date"           date, optional: when the request was made
class KLCorvelEvent {
public:
    struct ShowSettings {
        bool operator==(const ShowSettings&) const = default;
    };
    struct SetUp {
        std::string volumeID;
        std::optional<Date> date;
        bool operator==(const SetUp&) const = default;
    };
    struct ShowErrorForDestinationID {
        std::string destinationID;
        std::optional<Date> date;
        bool operator==(const ShowErrorForDestinationID&) const = default;
    };
    using Case = std::variant<ShowSettings, SetUp, ShowErrorForDestinationID>;

    // Failures of decoding an event (codes of kCorvelEventErrorDomain).
    enum class Error : int64_t {
        invalidSize = 1,      // the descriptor holds no data
        missingPthruData = 2, // its data could not be read
        invalidDictionary = 3 // the data is no event dictionary
    };
    static kl::Error makeError(Error code, std::string debugDescription = {});

    static KLCorvelEvent showSettings() { return KLCorvelEvent(ShowSettings{}); }
    static KLCorvelEvent setUp(std::string volumeID, std::optional<Date> date = std::nullopt);
    static KLCorvelEvent showErrorForDestinationID(std::string destinationID,
                                                   std::optional<Date> date = std::nullopt);

    // Decodes the dictionary form; throws ErrorException (invalidDictionary) for anything else.
    explicit KLCorvelEvent(const Dictionary& dictionary);
    // The same without throwing.
    static std::optional<KLCorvelEvent> fromDictionary(const Dictionary& dictionary,
                                                       kl::Error* error = nullptr);

    const Case& value() const { return _value; }
    Dictionary dictionary() const;

    bool operator==(const KLCorvelEvent&) const = default;
    // "showSettings", "setUp(volumeID: …)", "showErrorForDestinationID(…)".
    std::string description() const;

private:
    explicit KLCorvelEvent(Case value)
        : _value(std::move(value)) {}
    Case _value;
};

} // namespace kl
