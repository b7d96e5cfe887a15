/*
 * Turns an untyped message dictionary into one of the typed requests, or refuses it with an error.
 * The message ID is checked first and selects the case; a Reader then fetches that case's keys and
 * remembers whether one had the wrong type. The request is handed out after that flag has been
 * checked, so a half-valid message never yields one. describeRequest goes the other way and gives
 * a request as a line of text.
 */
#include "Daemon/DaemonRequest.h"

#include "Platform/Keelson/KLDaemonProtocol.h"

namespace kl::daemon {

namespace {

Error refusal(DaemonRequestErrorCode code, std::string description) {
    return Error(kDaemonRequestErrorDomain, code,
                 Dictionary{{kLocalizedDescriptionKey, std::move(description)}});
}

// Reads typed values from one message. An absent key gives a default and is no failure; a present
// key of the wrong type sets failed, which the caller must check before it uses what was read.
struct Reader {
    const Dictionary& message;
    Error* error;
    bool failed = false;

    void wrongType(std::string_view key, std::string_view wanted) {
        // The first problem is the one reported: later ones leave the error as it is. The flag is
        // set even when the caller passed no error pointer.
        if (!failed && error)
            *error =
                refusal(DaemonRequestErrorCode::WrongType,
                        "“" + std::string(key) + "” is " + std::string(kindName(message.value(key).kind())) +
                            ", not " + std::string(wanted));
        failed = true;
    }
    bool boolean(std::string_view key) {
        const Value* value = message.find(key);
        if (!value)
            return false;
        if (!value->boolean()) {
            wrongType(key, "a Boolean");
            return false;
        }
        return *value->boolean();
    }
    std::optional<std::string> string(std::string_view key, bool absolutePath = false) {
        const Value* value = message.find(key);
        if (!value)
            return std::nullopt;
        const std::string* text = value->string();
        // A NUL inside the text is refused as well, because a C call given such a string would
        // stop at the NUL and see a shorter one.
        if (!text || text->empty() || text->find('\0') != std::string::npos) {
            wrongType(key, "a non-empty string");
            return std::nullopt;
        }
        if (absolutePath && text->front() != '/') {
            wrongType(key, "an absolute path");
            return std::nullopt;
        }
        return *text;
    }
};

} // namespace

std::string describeRequest(const DaemonRequest& request) {
    struct Describe {
        std::string operator()(const StartBackupRequest& start) const {
            return "start backup (destination " + start.destinationID.value_or("none") +
                   (start.suppressRotation ? ", no rotation" : "") +
                   (start.forceConsistencyScan ? ", consistency scan" : "") + ")";
        }
        std::string operator()(const StopRequest&) const { return "stop"; }
        std::string operator()(const HealthCheckRequest& check) const {
            return "verify (destination " + check.destinationID.value_or("none") + ")";
        }
        std::string operator()(const ValidatePasswordRequest& validate) const {
            return "validate the password of “" + validate.diskImagePath + "”";
        }
    };
    // A new alternative in DaemonRequest needs its own overload in Describe, otherwise this visit
    // does not compile.
    return std::visit(Describe{}, request);
}

std::optional<DaemonRequest> parseDaemonRequest(const Dictionary& message, Error* error) {
    const Value* idValue = message.find(kBackupMessageIdIPCKey);
    if (!idValue) {
        if (error)
            *error = refusal(DaemonRequestErrorCode::MissingID, "The message has no “MessageID”");
        return std::nullopt;
    }
    const auto id = idValue->uint64();
    if (!id) {
        if (error)
            *error = refusal(DaemonRequestErrorCode::WrongType, "“MessageID” is " +
                                                                    std::string(kindName(idValue->kind())) +
                                                                    ", not an unsigned integer");
        return std::nullopt;
    }
    Reader reader{message, error};
    std::optional<DaemonRequest> request;
    switch (*id) {
    case kKeelsondStartBackupMessage: {
        StartBackupRequest start;
        start.destinationID = reader.string(kKeelsondDestinationIDKey);
        start.suppressRotation = reader.boolean(kKeelsondSuppressDestinationRotationKey);
        start.forceConsistencyScan = reader.boolean(kKeelsondForceConsistencyScanKey);
        request = start;
        break;
    }
    case kKeelsondStopBackupMessage:
        request = StopRequest{};
        break;
    case kKeelsondStartHealthCheckMessage: {
        HealthCheckRequest check;
        check.destinationID = reader.string(kKeelsondDestinationIDKey);
        check.suppressRotation = reader.boolean(kKeelsondSuppressDestinationRotationKey);
        request = check;
        break;
    }
    case kKeelsondValidateKeychainPasswordMessage: {
        const auto path = reader.string(kKeelsondDiskImagePathKey, true);
        // An empty path has two causes. If the reader failed, its more exact error is already set
        // and must not be replaced; otherwise the key is absent, which this request cannot do
        // without.
        if (!path && !reader.failed) {
            if (error)
                *error = refusal(DaemonRequestErrorCode::WrongType, "The message has no “DiskImagePath”");
            return std::nullopt;
        }
        // The empty path is a placeholder for the wrong-type case; the check after the switch
        // returns nothing before it can reach a caller.
        request = ValidatePasswordRequest{path.value_or("")};
        break;
    }
    default:
        if (error)
            *error = refusal(DaemonRequestErrorCode::UnknownID, "Unknown message id " + std::to_string(*id));
        return std::nullopt;
    }
    if (reader.failed)
        return std::nullopt;
    return request;
}

} // namespace kl::daemon
