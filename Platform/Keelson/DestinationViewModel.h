#pragma once

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Keelson/BackupPhase.h"
#include "Platform/Keelson/KLBackupOptions.h"
#include "Platform/Keelson/UIComponent.h"
#include "Platform/Keelson/VolumeViewModel.h"
#include "Platform/Runtime/Task.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace kl {

// A backup result: 0 success, else an error code (the daemon's KLBackupErrorDomain codes).
using KLResult = int64_t;

// What to do with a destination that holds another computer's backups (code 1003).
enum class KLInheritanceDecision : int64_t {
    undecided = 0,
    inherit = 2,  // adopt the old backups as this computer's
    startNew = 3, // leave them and start a new backup set beside them
};

// What to do with a destination whose verification found damaged backups (code 501).
enum class KLHealthCheckDecision : int64_t {
    undecided = 0,
    startNewBackup = 1, // set the damaged backups aside and start anew
};

// When the next automatic backup of a destination happens.
struct NextBackup {
    enum class Kind {
        scheduled,                // at `date`
        whenDestinationAvailable, // the disk is not connected (the share not reachable)
        automaticBackupsOff,      // only when started by hand
    };
    Kind kind = Kind::scheduled;
    std::optional<Date> date; // scheduled

    // "Today, 14:05", "When the disk is connected", "Automatic backups off".
    std::string localizedDescription(UIComponent component) const;
    // The same for an optional next backup: absent reads "None".
    static std::string localizedDescription(const std::optional<NextBackup>& nextBackup,
                                            UIComponent component);

    bool operator==(const NextBackup&) const = default;
    std::string description() const;
};

// One configured destination as the pane shows it: its stored record joined with the daemon's status.
struct DestinationViewModel {
    struct Kind {
        enum class Value { local, network, brindleDisk };
        Value value = Value::local;
        bool isNetworkDestination() const { return value != Value::local; }
        bool isNetwork() const { return isNetworkDestination(); }
        bool operator==(const Kind&) const = default;
    };

    struct Flags {
        uint32_t rawValue = 0;
        // Backups cannot be started now: another destination's activity is running (the daemon runs one
        // at a time).
        static constexpr uint32_t disableBackupStarts = 0x1;
        constexpr bool contains(uint32_t flag) const { return (rawValue & flag) == flag; }
        bool operator==(const Flags&) const = default;
    };

    std::string id; // == destinationID
    std::string destinationID;
    std::string displayName;
    std::string volumeDescription; // the line under the name
    DiskIcon icon;
    Kind kind;
    Flags flags;

    std::optional<BackupPhase> lastPhase; // present exactly while an activity runs
    std::optional<NextBackup> nextBackup;
    std::optional<Date> newestBackupDate;
    std::optional<Date> oldestBackupDate;
    KLResult lastBackupResultCode = 0;
    // The last attempt's error; its localized recovery options (kLocalizedRecoveryOptionsKey) are the
    // buttons of its alert, in order.
    std::optional<Error> userVisibleError;

    // The volume the destination lives on as it is now; absent while it is not mounted (or the share is
    // gone).
    std::optional<VolumeViewModel> volumeViewModel;
    std::optional<std::string> filesystemTypeName; // "bramble" for a container file system
    KLBackupOptions startBackupOptions = KLBackupOptions::suppressRotation;
    std::optional<std::string> diskImageKeychainUUID; // network destinations with an encrypted image
    // A local destination's volume, connected or not: on the machine keelsond finds an encrypted container
    // volume's password in the system keychain under it.
    std::optional<std::string> volumeUUID;
    std::optional<std::string> cisternMACAddress; // base stations

    // Writable decisions: a change reaches the configuration through KLConfiguration::modifyDestination.
    KLInheritanceDecision inheritanceDecision = KLInheritanceDecision::undecided;
    std::optional<std::string> inheritanceHostUUID;
    KLHealthCheckDecision healthCheckDecision = KLHealthCheckDecision::undecided;
    std::set<std::string> trustedUUIDs;

    // Acknowledges the last attempt's error: the error is hidden and the last result shows as success.
    // Recorded (ErrorAcknowledgedAt) when the view model is written by modifyDestination.
    void markLastBackupSucceeded();
    // Set by markLastBackupSucceeded: the moment to record.
    std::optional<Date> errorAcknowledgedAt;

    // Asks the daemon to back up to this destination now, with startBackupOptions. Fails when the daemon
    // cannot be reached, or when backups are locked (restricted settings 0x1).
    Task<void> startBackup() const;

    bool operator==(const DestinationViewModel&) const = default;
    std::string description() const;
};

} // namespace kl
