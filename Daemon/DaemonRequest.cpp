#include "Daemon/DaemonRequest.h"

#include "Platform/Keelson/KLDaemonProtocol.h"

namespace kl::daemon {

namespace {

Error refusal(DaemonRequestErrorCode code, std::string description) {
    return Error(kDaemonRequestErrorDomain, code,
                 Dictionary{{kLocalizedDescriptionKey, std::move(description)}});
}

struct Reader {
    const Dictionary& message;
    Error* error;
    bool failed = false;

    void wrongType(std::string_view key, std::string_view wanted) {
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

namespace {

// The length of the UTF-8 sequence at `at` (1 to 4), or 0 when none starts there.
size_t utf8SequenceAt(std::string_view text, size_t at) {
    const auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t minimum = 0;
    uint32_t code = 0;
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t index = 1; index < length; ++index) {
        if ((byte(at + index) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + index) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    // The line and paragraph separators end a line for some readers.
    if (code == 0x2028 || code == 0x2029 || code == 0x85)
        return 0;
    return length;
}

} // namespace

std::string loggableText(std::string_view text, size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    size_t at = 0;
    while (at < text.size() && at < limit) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const size_t sequence = utf8SequenceAt(text, at);
        if (sequence > 1) {
            if (at + sequence > limit)
                break;
            shown.append(text.substr(at, sequence));
            at += sequence;
            continue;
        }
        if (sequence == 1 && c >= 0x20 && c != 0x7F && c != '\\') {
            shown.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\\') {
            shown += "\\\\";
        } else {
            shown += "\\x";
            shown.push_back(kHex[c >> 4]);
            shown.push_back(kHex[c & 0xF]);
        }
        ++at;
    }
    if (at < text.size())
        shown += "… (" + std::to_string(text.size()) + " bytes)";
    return shown;
}

std::string describeRequest(const DaemonRequest& request) {
    struct Describe {
        std::string operator()(const StartBackupRequest& start) const {
            return "start backup (destination " + loggableText(start.destinationID.value_or("none")) +
                   (start.suppressRotation ? ", no rotation" : "") +
                   (start.forceConsistencyScan ? ", consistency scan" : "") + ")";
        }
        std::string operator()(const StopRequest&) const { return "stop"; }
        std::string operator()(const HealthCheckRequest& check) const {
            return "verify (destination " + loggableText(check.destinationID.value_or("none")) + ")";
        }
        std::string operator()(const ValidatePasswordRequest& validate) const {
            return "validate the password of “" + loggableText(validate.diskImagePath) + "”";
        }
    };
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
        if (!path && !reader.failed) {
            if (error)
                *error = refusal(DaemonRequestErrorCode::WrongType, "The message has no “DiskImagePath”");
            return std::nullopt;
        }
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
