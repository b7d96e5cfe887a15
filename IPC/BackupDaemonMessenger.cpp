/*
 * Turns the pane's requests to the backup daemon into dictionaries and sends them over IPC from
 * the shared concurrent pool, so the calling thread does no connection work. Each public operation
 * builds its message with messageWithID, adds its arguments and hands it to one of the two
 * _sendAsyncKeelsondMessage overloads. Backup and health check requests take the one that expects
 * no answer. The password check takes the one that waits for a reply, reduces that reply to a
 * number with resultCodeForReply and passes it on to the main actor. Requests share no connection,
 * and nothing here orders two of them sent shortly after each other.
 */
#include "IPC/BackupDaemonMessenger.h"

#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/IPC/KLIPC.h"

#include <limits>

namespace {

constexpr char kLogKey[] = "BackupDaemonMessenger";

kl::Dictionary messageWithID(uint64_t messageID) {
    kl::Dictionary message;
    message.set(kBackupMessageIdIPCKey, kl::Value(messageID));
    return message;
}

} // namespace

int32_t BackupDaemonMessenger::resultCodeForReply(const std::optional<kl::Dictionary>& reply) {
    if (!reply)
        return BackupDaemonMessenger::kNoReplyResult;
    const kl::Value& result = reply->value(kl::kKeelsondResultKey);
    const auto kind = result.kind();
    // The kind is checked before the conversion, so a result stored as text or as a fraction
    // counts as no usable reply, whatever int64() would make of it.
    if (kind != kl::Value::Kind::Signed && kind != kl::Value::Kind::Unsigned)
        return BackupDaemonMessenger::kNoReplyResult;
    const auto number = result.int64();
    // The range must be checked before the cast: 4294967296 cut to 32 bits would be 0, which the
    // handler reads as a valid password.
    if (!number || *number < std::numeric_limits<int32_t>::min() ||
        *number > std::numeric_limits<int32_t>::max())
        return BackupDaemonMessenger::kNoReplyResult;
    return static_cast<int32_t>(*number);
}

void BackupDaemonMessenger::startBackupAttempt() const {
    startBackupAttemptForDestinationID(std::nullopt, false);
}

void BackupDaemonMessenger::startBackupAttemptForDestinationID(
    const std::optional<std::string>& destinationID) const {
    startBackupAttemptForDestinationID(destinationID, false);
}

void BackupDaemonMessenger::startBackupAttemptForDestinationID(
    const std::optional<std::string>& destinationID, bool forceConsistencyScan) const {
    KL_LOG_MESSAGE(0, kLogKey, "Messaging keelsond to start backup attempt for destination ID %@)",
                   destinationID);
    kl::Dictionary message = messageWithID(kl::kKeelsondStartBackupMessage);
    // Without an ID both keys stay out of the message, so it names no destination and does not ask
    // to suppress rotation.
    if (destinationID) {
        message.set(kl::kKeelsondDestinationIDKey, kl::Value(*destinationID));
        message.set(kl::kKeelsondSuppressDestinationRotationKey, kl::Value(true));
    }
    message.set(kl::kKeelsondForceConsistencyScanKey, kl::Value(forceConsistencyScan));
    _sendAsyncKeelsondMessage(std::move(message));
}

void BackupDaemonMessenger::stopBackUpAttempt() const {
    KL_LOG_MESSAGE(0, kLogKey, "Messaging keelsond to stop backup attempt");
    _sendAsyncKeelsondMessage(messageWithID(kl::kKeelsondStopBackupMessage));
}

void BackupDaemonMessenger::startHealthCheckForDestinationID(
    const std::optional<std::string>& destinationID) const {
    KL_LOG_MESSAGE(0, kLogKey, "Messaging keelsond to start health check for destination ID %@",
                   destinationID);
    kl::Dictionary message = messageWithID(kl::kKeelsondStartHealthCheckMessage);
    if (destinationID)
        message.set(kl::kKeelsondDestinationIDKey, kl::Value(*destinationID));
    // Set outside the condition, unlike in a backup request, so it is sent even when no
    // destination is named.
    message.set(kl::kKeelsondSuppressDestinationRotationKey, kl::Value(true));
    _sendAsyncKeelsondMessage(std::move(message));
}

void BackupDaemonMessenger::validateKeychainPasswordForDiskImageURL(const kl::URL& diskImageURL,
                                                                    ReplyHandler replyHandler) const {
    KL_LOG_MESSAGE(0, kLogKey, "Messaging keelsond to validate keychain password for %@", diskImageURL);
    kl::Dictionary message = messageWithID(kl::kKeelsondValidateKeychainPasswordMessage);
    message.set(kl::kKeelsondDiskImagePathKey, kl::Value(diskImageURL.path()));
    // The reply arrives on a pool thread. The code is worked out there, and only the call of the
    // handler moves to the main actor; an empty handler is skipped, since calling an empty
    // std::function throws.
    _sendAsyncKeelsondMessage(
        std::move(message), [replyHandler = std::move(replyHandler)](std::optional<kl::Dictionary> reply) {
            const int32_t result = resultCodeForReply(reply);
            if (replyHandler)
                kl::MainActor::shared().enqueue(kl::Job([replyHandler, result] { replyHandler(result); }));
        });
}

void BackupDaemonMessenger::_sendAsyncKeelsondMessage(kl::Dictionary message) {
    kl::ConcurrentPool::shared().enqueue(kl::Job([message = std::move(message)] {
        const auto connection =
            KLIPCCreateConnection(kBackupIPCConnectionName, kl::kKeelsondConnectionFlags, nullptr, nullptr);
        // The request is dropped here, and the caller has already returned and learns nothing of
        // it.
        if (!connection)
            return;
        KLIPCConnectionResume(connection);
        KLIPCSendMessageWithBarrier(connection, message);
        KLIPCConnectionCancel(connection);
    }));
}

void BackupDaemonMessenger::_sendAsyncKeelsondMessage(
    kl::Dictionary message, std::function<void(std::optional<kl::Dictionary> reply)> replyHandler) {
    // The job owns the message and the handler, because the caller's copies may be gone by the
    // time it runs. It occupies a pool thread until the reply or an error comes back.
    kl::ConcurrentPool::shared().enqueue(
        kl::Job([message = std::move(message), replyHandler = std::move(replyHandler)] {
            const auto connection = KLIPCCreateConnection(kBackupIPCConnectionName,
                                                          kl::kKeelsondConnectionFlags, nullptr, nullptr);
            if (!connection) {
                // Each way out of this job must call the handler once, or the password check would
                // never report a result.
                replyHandler(std::nullopt);
                return;
            }
            KLIPCConnectionResume(connection);
            // This block is on the global concurrent queue, where the reply is wanted: it waits for the reply
            // itself instead of handing the wait to another thread and the reply back.
            const kl::Value reply = KLIPCSendMessageWithReplySync(connection, message);
            if (const kl::Error* error = reply.error()) {
                KL_LOG_MESSAGE(1, kLogKey, "IPC connection %s failed, error: %s",
                               KLIPCConnectionGetName(connection), error->description());
                replyHandler(std::nullopt);
            } else if (const kl::Dictionary* dictionary = reply.dictionary()) {
                replyHandler(*dictionary);
            } else {
                KL_LOG_MESSAGE(1, kLogKey, "IPC connection %s failed, error: %s",
                               KLIPCConnectionGetName(connection), "the reply is no dictionary");
                replyHandler(std::nullopt);
            }
            // Reached from all three branches, after the handler has returned, so a slow handler
            // would keep the connection open.
            KLIPCConnectionCancel(connection);
        }));
}
