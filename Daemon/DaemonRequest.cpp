/*
 * Turns a message dictionary into a typed request or refuses it with an error, and describes
 * requests in one line fit for a log. parseDaemonRequest reads the message ID, picks the request
 * type and pulls each field through one Reader, whose `failed` flag decides at the end whether the
 * request is returned. describeRequest takes a parsed request and passes its texts through
 * loggableText, with a fixed mask in place of passwords. The same UTF-8 decoder serves both
 * directions: it validates incoming texts and decides what may be logged unescaped. The only state
 * is the Reader, which lives for one parse.
 */
#include "Daemon/DaemonRequest.h"

#include "Platform/Foundation/URL.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDaemonProtocol.h"

#include <algorithm>

namespace kl::daemon {

namespace {

// Declared ahead because isUTF8 needs it before its definition further down; both unnamed
// namespaces are the same one within this source file. The default for `separators` may be given
// only once, so the definition omits it.
size_t utf8SequenceAt(std::string_view text, size_t at, bool separators = false);

// Bounds of the privileged requests' texts.
constexpr size_t kMaxNameBytes = 255;
// These limits count bytes, not characters: 255 bytes hold at most 127 two-byte letters.
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMaxTextBytes = 1024;
constexpr size_t kMaxURLBytes = 2048;

// Walks from sequence to sequence, so a continuation byte is never taken for a start. Line and
// paragraph separators are accepted here, as they are valid text; loggableText escapes them later.
// A NUL byte is valid UTF-8 too but is refused, since C interfaces would end the string there. An
// empty text passes, so callers that need content check for it themselves.
bool isUTF8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8SequenceAt(text, at, true);
        if (length == 0 || text[at] == '\0')
            return false;
        at += length;
    }
    return true;
}

Error refusal(DaemonRequestErrorCode code, std::string description) {
    return Error(kDaemonRequestErrorDomain, code,
                 Dictionary{{kLocalizedDescriptionKey, std::move(description)}});
}

// Reads typed fields and remembers whether one was refused. After a refusal the methods return a
// harmless default and parsing goes on, so callers need not test each field; they must check
// `failed` before they use the result.
struct Reader {
    // Held by reference, so the message must outlive the reader.
    const Dictionary& message;
    // May be null when the caller wants no explanation; `failed` is set either way.
    Error* error;
    bool failed = false;

    // Only the first refusal writes the error, so a later one cannot hide the cause. The text
    // names the kind of the value that was found, not its content, which keeps a refused password
    // out of it.
    void wrongType(std::string_view key, std::string_view wanted) {
        if (!failed && error)
            *error =
                refusal(DaemonRequestErrorCode::WrongType,
                        "“" + std::string(key) + "” is " + std::string(kindName(message.value(key).kind())) +
                            ", not " + std::string(wanted));
        failed = true;
    }
    // An absent key means false. A value of another kind is refused instead of being read as true
    // or false.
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
    // Returns nullopt both for an absent key and for a refused value; `failed` tells the two
    // apart. An absent key is no failure here.
    std::optional<std::string> string(std::string_view key, bool absolutePath = false) {
        const Value* value = message.find(key);
        if (!value)
            return std::nullopt;
        const std::string* text = value->string();
        // The emptiness test also guards the call to front() below.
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
    // A UTF-8 text of at most `limit` bytes; `required` refuses its absence, `empty` allows "".
    std::string text(std::string_view key, size_t limit, bool required, bool empty = false) {
        const Value* value = message.find(key);
        // An absent key has no value whose kind wrongType could name, so this refusal has its own
        // text. It follows the same rule of keeping the first error.
        if (!value) {
            if (required && !failed) {
                if (error)
                    *error = refusal(DaemonRequestErrorCode::WrongType,
                                     "The message has no “" + std::string(key) + "”");
                failed = true;
            }
            return {};
        }
        const std::string* text = value->string();
        // The size is compared before isUTF8 runs, so an oversized text is refused without being
        // scanned.
        if (!text || (!empty && text->empty()) || text->size() > limit || !isUTF8(*text)) {
            wrongType(key, "a UTF-8 string of 1 to " + std::to_string(limit) + " bytes");
            return {};
        }
        return *text;
    }
    // The limit of 128 bytes is looser than the grammar: isDeviceName allows at most 32 + 1 + 64 =
    // 97 bytes. The name is checked only while nothing has failed, because text() returns an empty
    // string after a refusal.
    std::string device(std::string_view key) {
        std::string name = text(key, 128, true);
        if (!failed && !isDeviceName(name)) {
            wrongType(key, "a device name");
            return {};
        }
        return name;
    }
    // Absence gives nullopt and is no failure, so an optional number can be told from zero.
    std::optional<int64_t> integer(std::string_view key) {
        const Value* value = message.find(key);
        if (!value)
            return std::nullopt;
        if (!value->int64()) {
            wrongType(key, "an integer");
            return std::nullopt;
        }
        return value->int64();
    }
};

} // namespace

namespace {

// The length of the UTF-8 sequence at `at` (1 to 4), or 0 when none starts there (nor a line or paragraph
// separator, unless `separators`).
size_t utf8SequenceAt(std::string_view text, size_t at, bool separators) {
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
    // Has to come before the loop, which would otherwise read past the end when a sequence is cut
    // off.
    if (at + length > text.size())
        return 0;
    for (size_t index = 1; index < length; ++index) {
        if ((byte(at + index) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + index) & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates. C0 80 has the shape of a
    // two-byte sequence but decodes to 0, below the minimum of 0x80; without this test a NUL could
    // hide in it.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    // The line and paragraph separators end a line for some readers.
    if (!separators && (code == 0x2028 || code == 0x2029 || code == 0x85))
        return 0;
    return length;
}

} // namespace

// Makes a text fit for one log line. `limit` counts bytes of the input, not of the result, which
// can grow longer because one byte may become four characters such as \x1b. With a limit of 3, the
// five bytes a, b, newline, c, d come out as ab\n… (5 bytes).
std::string loggableText(std::string_view text, size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    size_t at = 0;
    while (at < text.size() && at < limit) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const size_t sequence = utf8SequenceAt(text, at);
        if (sequence > 1) {
            // A sequence that would cross the limit is dropped whole, so the log never receives
            // half a character. `at` stays before it, which makes the note about the full size
            // appear.
            if (at + sequence > limit)
                break;
            shown.append(text.substr(at, sequence));
            at += sequence;
            continue;
        }
        // The backslash is left out here and doubled below, so that a backslash followed by n in
        // the input cannot be mistaken for an escaped newline.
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
            // Reached by bytes that start no accepted sequence as well as by the remaining control
            // characters. Only one byte is consumed, then decoding starts afresh: the line
            // separator E2 80 A8 is shown as \xe2\x80\xa8.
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

// Judges by request type alone, not by operation, so even an unmount counts as privileged. A new
// privileged request type has to be added here.
bool isPrivileged(const DaemonRequest& request) {
    return std::holds_alternative<DiskRequest>(request) || std::holds_alternative<KeychainRequest>(request) ||
           std::holds_alternative<PreferencesRequest>(request);
}

// Accepts a kernel name such as disk3s1, optionally followed by “@” and a volume part. Slashes and
// dots are in neither alphabet, so a path like /dev/disk3 is refused.
bool isDeviceName(std::string_view text) {
    const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    const size_t at = text.find('@');
    // Without an “@”, `at` is npos and substr returns the whole text.
    const std::string_view kernel = text.substr(0, at);
    if (kernel.empty() || kernel.size() > 32 || !(kernel[0] >= 'a' && kernel[0] <= 'z') ||
        !std::all_of(kernel.begin(), kernel.end(), lowerOrDigit))
        return false;
    if (at == std::string_view::npos)
        return true;
    // Everything after the first “@” belongs to the volume part, so a second “@” is refused by the
    // character test.
    const std::string_view volume = text.substr(at + 1);
    return volume.size() <= 64 && std::all_of(volume.begin(), volume.end(), [&](char c) {
               return lowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '-';
           });
}

std::string describeRequest(const DaemonRequest& request) {
    // One overload for each request type; std::visit does not compile if a type of the variant is
    // left without one.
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
        std::string operator()(const DiskRequest& disk) const {
            using Operation = DiskRequest::Operation;
            const std::string device = "“" + loggableText(disk.device) + "”";
            // Built for every operation but used only by erase, partition and add volume, the ones
            // for which the parser reads these two fields.
            const std::string format =
                " as “" + loggableText(disk.personality) + "” named “" + loggableText(disk.name) + "”";
            switch (disk.operation) {
            case Operation::Erase:
                return "erase " + device + format;
            case Operation::PartitionDisk:
                return "partition " + device + format;
            case Operation::AddVolume:
                // The mask has a fixed length, so it does not give away the password's. An empty
                // password means an unencrypted volume and is not mentioned.
                return "add a volume to " + device + format + (disk.backupRole ? ", backup role" : "") +
                       (disk.password.empty() ? "" : ", encrypted with password ********") +
                       (disk.quota ? ", quota " + std::to_string(*disk.quota) : "");
            case Operation::DeleteVolume:
                return "delete the volume " + device;
            case Operation::Mount:
                return "mount " + device;
            case Operation::Unmount:
                return "unmount " + device + (disk.force ? " (forced)" : "");
            case Operation::Eject:
                return "eject " + device;
            }
            // Needed because an enumeration can hold a value outside its enumerators, in which
            // case the switch falls through to here.
            return "disk request";
        }
        std::string operator()(const KeychainRequest& keychain) const {
            switch (keychain.operation) {
            case KeychainRequest::Operation::StoreServerPassword: {
                // The URL is logged in its parsed form; if it does not parse, the quotes stay
                // empty instead of showing the raw text.
                const auto url = URL::parse(keychain.serverURL);
                return "store the password ******** of “" + loggableText(keychain.user) + "” at “" +
                       loggableText(url ? url->description() : std::string()) + "” in the system keychain";
            }
            case KeychainRequest::Operation::StorePassword:
                return "store the password ******** of “" + loggableText(keychain.account) + "” for “" +
                       loggableText(keychain.service) + "” in the system keychain";
            case KeychainRequest::Operation::RemovePassword:
                return "remove the password of “" + loggableText(keychain.account) + "” for “" +
                       loggableText(keychain.service) + "” from the system keychain";
            }
            return "keychain request";
        }
        std::string operator()(const PreferencesRequest& preferences) const {
            const std::string domain = "“" + loggableText(preferences.domain) + "”";
            if (preferences.operation == PreferencesRequest::Operation::Save)
                return "save the machine preferences " + domain;
            // A missing value stands for removing the key. The value itself is not written to the
            // log.
            return (preferences.value ? "set “" : "remove “") + loggableText(preferences.key) + "” of the " +
                   "machine preferences " + domain;
        }
    };
    return std::visit(Describe{}, request);
}

// Returns nullopt for a refused message and then fills `error` if the caller passed one. On
// success `error` is left untouched, so the result has to be tested, not the error.
std::optional<DaemonRequest> parseDaemonRequest(const Dictionary& message, Error* error) {
    const Value* idValue = message.find(kBackupMessageIdIPCKey);
    if (!idValue) {
        if (error)
            *error = refusal(DaemonRequestErrorCode::MissingID, "The message has no “MessageID”");
        return std::nullopt;
    }
    // The ID must be readable as an unsigned integer; a missing ID and one of the wrong kind get
    // different error codes.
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
        // The path is mandatory, but string() treats absence as harmless. The check below
        // therefore refuses a missing key itself, while a key that was refused already has its
        // error and leaves through the common check at the end.
        const auto path = reader.string(kKeelsondDiskImagePathKey, true);
        if (!path && !reader.failed) {
            if (error)
                *error = refusal(DaemonRequestErrorCode::WrongType, "The message has no “DiskImagePath”");
            return std::nullopt;
        }
        request = ValidatePasswordRequest{path.value_or("")};
        break;
    }
    case kKeelsondEraseMessage:
    case kKeelsondPartitionDiskMessage:
    case kKeelsondAddVolumeMessage:
    case kKeelsondDeleteVolumeMessage:
    case kKeelsondMountMessage:
    case kKeelsondUnmountMessage:
    case kKeelsondEjectMessage: {
        using Operation = DiskRequest::Operation;
        DiskRequest disk;
        // The last alternative stands for eject without comparing the ID. A new disk message needs
        // both a case label above and a branch here, or it would be parsed as an eject.
        disk.operation = *id == kKeelsondEraseMessage           ? Operation::Erase
                         : *id == kKeelsondPartitionDiskMessage ? Operation::PartitionDisk
                         : *id == kKeelsondAddVolumeMessage     ? Operation::AddVolume
                         : *id == kKeelsondDeleteVolumeMessage  ? Operation::DeleteVolume
                         : *id == kKeelsondMountMessage         ? Operation::Mount
                         : *id == kKeelsondUnmountMessage       ? Operation::Unmount
                                                                : Operation::Eject;
        disk.device = reader.device(kKeelsondDeviceKey);
        // Keys that do not belong to the operation are not read, so a stray name in a mount
        // message is ignored and not refused.
        if (disk.operation == Operation::Erase || disk.operation == Operation::PartitionDisk ||
            disk.operation == Operation::AddVolume) {
            disk.personality = reader.text(kKeelsondPersonalityKey, 64, true);
            disk.name = reader.text(kKeelsondNameKey, kMaxNameBytes, true);
        }
        if (disk.operation == Operation::AddVolume) {
            disk.backupRole = reader.boolean(kKeelsondBackupRoleKey);
            // An absent password leaves the string empty, which means no encryption. A password
            // that is present but empty is refused, so it cannot silently turn into an unencrypted
            // volume.
            disk.password = reader.text(kKeelsondPasswordKey, kMaxPasswordBytes, false);
            // The hint is assigned only if its key is present, and unlike the password it may be
            // empty.
            if (message.find(kKeelsondPassphraseHintKey))
                disk.passphraseHint = reader.text(kKeelsondPassphraseHintKey, kMaxTextBytes, false, true);
            disk.quota = reader.integer(kKeelsondQuotaKey);
        }
        if (disk.operation == Operation::Unmount)
            disk.force = reader.boolean(kKeelsondForceKey);
        request = disk;
        break;
    }
    case kKeelsondStoreServerPasswordMessage:
    case kKeelsondStorePasswordMessage:
    case kKeelsondRemovePasswordMessage: {
        using Operation = KeychainRequest::Operation;
        KeychainRequest keychain;
        keychain.operation = *id == kKeelsondStoreServerPasswordMessage ? Operation::StoreServerPassword
                             : *id == kKeelsondStorePasswordMessage     ? Operation::StorePassword
                                                                        : Operation::RemovePassword;
        // When storing, the key must be present but may hold an empty password. A removal reads no
        // password at all.
        if (keychain.operation != Operation::RemovePassword)
            keychain.password = reader.text(kKeelsondPasswordKey, kMaxPasswordBytes, true, true);
        if (keychain.operation == Operation::StoreServerPassword) {
            keychain.user = reader.text(kKeelsondUserKey, kMaxTextBytes, true);
            keychain.serverURL = reader.text(kKeelsondServerURLKey, kMaxURLBytes, true);
            keychain.description = reader.text(kKeelsondDescriptionKey, kMaxTextBytes, false, true);
            // After an earlier refusal the URL may be just an empty default, so it is not parsed.
            const auto url = reader.failed ? std::nullopt : URL::parse(keychain.serverURL);
            // A host is required, and a password inside the URL is refused: it belongs in its own
            // field, and describeRequest would print it along with the URL.
            if (!reader.failed && (!url || !url->host() || url->password()))
                reader.wrongType(kKeelsondServerURLKey, "a server URL without a password");
        } else {
            keychain.account = reader.text(kKeelsondAccountKey, kMaxTextBytes, true);
            keychain.service = reader.text(kKeelsondServiceKey, kMaxTextBytes, true);
        }
        request = keychain;
        break;
    }
    case kKeelsondSetPreferenceMessage:
    case kKeelsondSavePreferencesMessage: {
        PreferencesRequest preferences;
        preferences.operation = *id == kKeelsondSetPreferenceMessage ? PreferencesRequest::Operation::SetValue
                                                                     : PreferencesRequest::Operation::Save;
        // Both operations need a domain, and it is checked before key and value are read, so a
        // foreign domain is the error that gets reported.
        preferences.domain = reader.text(kKeelsondDomainKey, kMaxNameBytes, true);
        // Only the backup configuration is keelsond's to write for a pane.
        if (!reader.failed && !KLConfiguration::isConfigurationDomain(preferences.domain))
            reader.wrongType(kKeelsondDomainKey, "a domain of the backup configuration");
        if (preferences.operation == PreferencesRequest::Operation::SetValue) {
            preferences.key = reader.text(kKeelsondPreferenceKey, kMaxNameBytes, true);
            // The value is taken whatever its kind. Its absence is no error, since that is how a
            // removal is expressed.
            if (const Value* value = message.find(kKeelsondValueKey))
                preferences.value = *value;
        }
        request = preferences;
        break;
    }
    // Returns directly, because no field was read and the reader has nothing to report.
    default:
        if (error)
            *error = refusal(DaemonRequestErrorCode::UnknownID, "Unknown message id " + std::to_string(*id));
        return std::nullopt;
    }
    // Common exit for the cases above. After a refusal `request` is already filled, partly with
    // defaults, so returning it without this check would let a half-read request through.
    if (reader.failed)
        return std::nullopt;
    return request;
}

} // namespace kl::daemon
