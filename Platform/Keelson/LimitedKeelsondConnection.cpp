/*
 * Asks keelsond to start a backup with a single message over a connection made for that request.
 * The coroutine checks the managed restrictions, waits out the countdown if there is one, then
 * moves to the shared pool to connect, send and cancel the connection. Failures reach the awaiting
 * caller as ErrorException.
 */
#include "Platform/Keelson/LimitedKeelsondConnection.h"

#include "Platform/Keelson/Countdown.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/RestrictedSettingsOptions.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Services/IPC/IPCError.h"
#include "Platform/Services/World/World.h"

namespace kl {

namespace {

constexpr char kTag[] = "LimitedKeelsondConnection";

// Without a world or a readable description this answers false, so backups then count as not
// locked.
bool backupsLocked() {
    Error error;
    auto world = world::World::current(&error);
    auto description = world ? world->description(&error) : std::nullopt;
    return description && RestrictedSettingsOptions{description->restrictedSettings}.contains(
                              RestrictedSettingsOptions::kBackupActions);
}

} // namespace

Dictionary LimitedKeelsondConnection::startBackupMessage(const std::string& destinationID,
                                                         KLBackupOptions options) {
    Dictionary message;
    message.set(kBackupMessageIdIPCKey, kKeelsondStartBackupMessage);
    if (!destinationID.empty()) {
        // Suppressing rotation is sent only along with a destination. An empty ID with
        // suppressRotation set yields just the message ID and the consistency scan flag, which is
        // present whether true or false.
        message.set(kKeelsondDestinationIDKey, destinationID);
        if (options.contains(KLBackupOptions::suppressRotation))
            message.set(kKeelsondSuppressDestinationRotationKey, true);
    }
    message.set(kKeelsondForceConsistencyScanKey, options.contains(KLBackupOptions::forceConsistencyScan));
    return message;
}

// The arguments are taken by value because the coroutine still uses them after it has been
// suspended, when a caller's string might be gone.
Task<void> LimitedKeelsondConnection::startBackup(std::string destinationID,
                                                  std::optional<int64_t> afterCountdown,
                                                  KLBackupOptions options) {
    if (backupsLocked())
        throw ErrorException(settingLockedError("backing up now"));
    if (afterCountdown && *afterCountdown > 0) {
        KLLog::info(kTag,
                    "Backup to " + destinationID + " starts in " + std::to_string(*afterCountdown) + " s");
        const bool ranOut = co_await Countdown::wait(*afterCountdown);
        // A cancelled countdown ends here, before any connection exists, so the daemon hears
        // nothing of it.
        if (!ranOut) {
            KLLog::info(kTag, "Backup countdown for " + destinationID + " cancelled");
            throw ErrorException(cancellationError());
        }
        // A profile installed during the countdown holds too.
        if (backupsLocked())
            throw ErrorException(settingLockedError("backing up now"));
    }
    const Dictionary message = startBackupMessage(destinationID, options);
    co_await resumeOn(ConcurrentPool::shared());
    auto connection =
        KLIPCCreateConnection(kBackupIPCConnectionName, kKeelsondConnectionFlags, nullptr, nullptr);
    if (!connection)
        throw ErrorException(
            ipcError(IPCErrorCode::InvalidService, "no connection to keelsond could be made"));
    KLIPCConnectionResume(connection);
    Error error;
    const bool sent = KLIPCSendMessageWithBarrier(connection, message, &error);
    // Cancelled before the result is looked at, so the connection is closed on both the failing
    // and the successful path.
    KLIPCConnectionCancel(connection);
    if (!sent) {
        KLLog::error(kTag,
                     "Could not ask keelsond to back up to " + destinationID + ": " + error.description());
        throw ErrorException(error);
    }
    // Reaching this point means the request was sent; the outcome of the backup itself is not
    // awaited.
    KLLog::info(kTag, "Asked keelsond to back up to " + destinationID + " " + options.description());
}

} // namespace kl
