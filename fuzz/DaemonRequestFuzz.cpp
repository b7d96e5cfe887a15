// What a client sends keelsond: the bytes as one frame body, and as a stream of length-prefixed frames on
// a socket. Decoding must fail cleanly or give a dictionary that encodes and decodes to itself, and a
// request it stands for must come back unchanged from the message a well-behaved client would send for it.
#include "Daemon/DaemonRequest.h"
#include "FrameStream.h"
#include "FuzzSupport.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Services/IPC/IPCChannel.h"
#include "Platform/Services/IPC/KLIPC.h"

#include <cstdint>
#include <span>
#include <variant>

namespace {

using namespace kl;
using namespace kl::daemon;

// Goes the opposite way to parseDaemonRequest. checkMessage parses the result and compares it with
// the request, so a field added to a request type must be written here too, or the comparison
// fails once an input sets it.
Dictionary messageFor(const DaemonRequest& request) {
    Dictionary message;
    std::visit(
        [&](const auto& typed) {
            using T = std::decay_t<decltype(typed)>;
            // The branch is chosen at compile time, so each one may use fields that only its own
            // type has. The final else handles KeychainRequest; a new alternative in the variant
            // needs a branch before it.
            if constexpr (std::is_same_v<T, StartBackupRequest>) {
                message.set(kBackupMessageIdIPCKey, kKeelsondStartBackupMessage);
                // Leaving the key out keeps an unset destination distinct from an empty ID.
                if (typed.destinationID)
                    message.set(kKeelsondDestinationIDKey, *typed.destinationID);
                message.set(kKeelsondSuppressDestinationRotationKey, typed.suppressRotation);
                message.set(kKeelsondForceConsistencyScanKey, typed.forceConsistencyScan);
            } else if constexpr (std::is_same_v<T, StopRequest>) {
                message.set(kBackupMessageIdIPCKey, kKeelsondStopBackupMessage);
            } else if constexpr (std::is_same_v<T, HealthCheckRequest>) {
                message.set(kBackupMessageIdIPCKey, kKeelsondStartHealthCheckMessage);
                if (typed.destinationID)
                    message.set(kKeelsondDestinationIDKey, *typed.destinationID);
                message.set(kKeelsondSuppressDestinationRotationKey, typed.suppressRotation);
            } else if constexpr (std::is_same_v<T, ValidatePasswordRequest>) {
                message.set(kBackupMessageIdIPCKey, kKeelsondValidateKeychainPasswordMessage);
                message.set(kKeelsondDiskImagePathKey, typed.diskImagePath);
            } else if constexpr (std::is_same_v<T, DiskRequest>) {
                using Operation = DiskRequest::Operation;
                // Indexed by the enum's numeric value, so the order must follow
                // DiskRequest::Operation: value 2 sends kKeelsondAddVolumeMessage. An operation
                // beyond the seven entries would read past the array.
                constexpr uint64_t kIDs[] = {kKeelsondEraseMessage,     kKeelsondPartitionDiskMessage,
                                             kKeelsondAddVolumeMessage, kKeelsondDeleteVolumeMessage,
                                             kKeelsondMountMessage,     kKeelsondUnmountMessage,
                                             kKeelsondEjectMessage};
                message.set(kBackupMessageIdIPCKey, kIDs[static_cast<size_t>(typed.operation)]);
                message.set(kKeelsondDeviceKey, typed.device);
                // Operations outside this group send no personality or name. The round trip
                // therefore also requires the parser to leave those fields at their defaults for
                // them.
                if (typed.operation == Operation::Erase || typed.operation == Operation::PartitionDisk ||
                    typed.operation == Operation::AddVolume) {
                    message.set(kKeelsondPersonalityKey, typed.personality);
                    message.set(kKeelsondNameKey, typed.name);
                }
                if (typed.operation == Operation::AddVolume) {
                    message.set(kKeelsondBackupRoleKey, typed.backupRole);
                    // The password is a plain string, so empty stands for absent. The hint and the
                    // quota are optionals, so an empty hint is still sent.
                    if (!typed.password.empty())
                        message.set(kKeelsondPasswordKey, typed.password);
                    if (typed.passphraseHint)
                        message.set(kKeelsondPassphraseHintKey, *typed.passphraseHint);
                    if (typed.quota)
                        message.set(kKeelsondQuotaKey, *typed.quota);
                }
                if (typed.operation == Operation::Unmount)
                    message.set(kKeelsondForceKey, typed.force);
            } else if constexpr (std::is_same_v<T, PreferencesRequest>) {
                const bool set = typed.operation == PreferencesRequest::Operation::SetValue;
                message.set(kBackupMessageIdIPCKey,
                            set ? kKeelsondSetPreferenceMessage : kKeelsondSavePreferencesMessage);
                message.set(kKeelsondDomainKey, typed.domain);
                if (set)
                    message.set(kKeelsondPreferenceKey, typed.key);
                // A SetValue request may carry no value; its message then has just the ID, domain
                // and key.
                if (set && typed.value)
                    message.set(kKeelsondValueKey, *typed.value);
            } else {
                using Operation = KeychainRequest::Operation;
                // Also indexed by the enum's value: store server password, store password, remove
                // password, in that order.
                constexpr uint64_t kIDs[] = {kKeelsondStoreServerPasswordMessage,
                                             kKeelsondStorePasswordMessage, kKeelsondRemovePasswordMessage};
                message.set(kBackupMessageIdIPCKey, kIDs[static_cast<size_t>(typed.operation)]);
                // Removal names an entry by account and service alone, so it sends no password.
                if (typed.operation != Operation::RemovePassword)
                    message.set(kKeelsondPasswordKey, typed.password);
                if (typed.operation == Operation::StoreServerPassword) {
                    message.set(kKeelsondUserKey, typed.user);
                    message.set(kKeelsondServerURLKey, typed.serverURL);
                    message.set(kKeelsondDescriptionKey, typed.description);
                } else {
                    message.set(kKeelsondAccountKey, typed.account);
                    message.set(kKeelsondServiceKey, typed.service);
                }
            }
        },
        request);
    return message;
}

// Makes two independent round trips, dictionary to frame and back, then request to message and
// back. The second runs even when the dictionary could not be encoded.
void checkMessage(const Dictionary& decoded) {
    Error error;
    const Dictionary* message = &decoded;
    const auto frame = encodeIPCFrame(*message, {}, &error);
    // Failing to encode is accepted; only a frame that was produced must decode. The size check
    // comes first because subspan(4), which skips the length prefix, is undefined on a shorter
    // frame. A 14-byte frame leaves a 10-byte body.
    if (frame) {
        KL_FUZZ_CHECK(frame->size() >= 4);
        const auto again = decodeIPCFrameBody(std::span(*frame).subspan(4), {}, &error);
        KL_FUZZ_CHECK(again && kl::fuzz::sameValue(Value(*again), Value(*message)));
    }
    const auto request = parseDaemonRequest(*message, &error);
    // Refusing the message is a normal outcome, but the error must then have a domain.
    if (!request) {
        KL_FUZZ_CHECK(!error.domain().empty());
        return;
    }
    (void)describeRequest(*request);
    const auto reparsed = parseDaemonRequest(messageFor(*request), &error);
    KL_FUZZ_CHECK(reparsed && *reparsed == *request);
    // The round trip cannot catch a bad path that is accepted the same way both times, so the rule
    // is checked directly: "/a" passes, "a" fails. Testing for empty first keeps front() defined.
    if (const auto* validate = std::get_if<ValidatePasswordRequest>(&*request))
        KL_FUZZ_CHECK(!validate->diskImagePath.empty() && validate->diskImagePath.front() == '/');
    if (const auto* disk = std::get_if<DiskRequest>(&*request))
        KL_FUZZ_CHECK(isDeviceName(disk->device));
}

} // namespace

// Uses the same bytes twice. Taken directly as a body, they reach the decoder without needing a
// correct length prefix; through the socket, the first four bytes count as that prefix.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    Error error;
    if (const auto message = decodeIPCFrameBody(std::span(bytes, size), {}, &error))
        checkMessage(*message);
    kl::fuzz::forEachReceivedFrame(bytes, size, [](const Dictionary& message) { checkMessage(message); });
    // Rejected input also returns 0, since a broken check aborts inside failCheck instead of being
    // reported through the result.
    return 0;
}
