#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/Keelson/KLBackupOptions.h"
#include "Platform/Runtime/Task.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kl {

// The framework's own, limited client of keelsond: it can start a backup, nothing else.
class LimitedKeelsondConnection {
public:
    // After the countdown (whole seconds; none or 0: at once), sends 'bkup' for the destination with the
    // options: "SuppressDestinationRotation" when the options hold suppressRotation, "ForceConsistencyScan"
    // from forceConsistencyScan. Fails with the IPC error when the daemon cannot be reached, with
    // cancellationError() when the countdown is cancelled (Countdown::cancelAll), and with SettingLocked when
    // the managed profile locks backing up (0x1).
    static Task<void> startBackup(std::string destinationID, std::optional<int64_t> afterCountdown,
                                  KLBackupOptions options);

    // The message startBackup sends.
    static Dictionary startBackupMessage(const std::string& destinationID, KLBackupOptions options);
};

} // namespace kl
