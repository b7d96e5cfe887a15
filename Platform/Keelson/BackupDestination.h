#pragma once

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kl {

class KLConfiguration;

// Keys of a destination's dictionary in the configuration's Destinations array.
inline constexpr char kDestinationIDKey[] = "DestinationID";      // string, non-empty, unique
inline constexpr char kDestinationKindKey[] = "Kind";             // string: the kinds below
inline constexpr char kDestinationVolumeUUIDKey[] = "VolumeUUID"; // string: the volume's UUID
inline constexpr char kDestinationVolumeNameKey[] = "VolumeName"; // string: the name at setup
inline constexpr char kDestinationNetworkURLKey[] = "NetworkURL"; // string: share URL, no password
inline constexpr char kDestinationQuotaKey[] = "QuotaBytes";      // integer bytes > 0; absent: none
inline constexpr char kDestinationEncryptionStateKey[] = "LastKnownEncryptionState"; // integer 0, 1, 2
inline constexpr char kDestinationHostUUIDKey[] = "HostUUID";         // string: the computer at setup
inline constexpr char kDestinationTrustedUUIDsKey[] = "TrustedUUIDs"; // array of volume UUID strings
inline constexpr char kDestinationInheritanceDecisionKey[] = "InheritanceDecision";     // integer 0, 2, 3
inline constexpr char kDestinationInheritanceHostUUIDKey[] = "InheritanceHostUUID";     // string
inline constexpr char kDestinationHealthCheckDecisionKey[] = "HealthCheckDecision";     // integer 0, 1
inline constexpr char kDestinationDiskImageKeychainUUIDKey[] = "DiskImageKeychainUUID"; // string
inline constexpr char kDestinationBrindleMACAddressKey[] = "BrindleMACAddress";         // string
inline constexpr char kDestinationFilesystemTypeNameKey[] = "FilesystemTypeName";       // string ("bramble")
inline constexpr char kDestinationExcludedPathsKey[] = "ExcludedPaths";             // array of path strings
inline constexpr char kDestinationErrorAcknowledgedAtKey[] = "ErrorAcknowledgedAt"; // date
// The history the framework shows before a daemon reported on the destination (the status file's keys).
inline constexpr char kDestinationOldestBackupDateKey[] = "OldestBackupDate";         // date
inline constexpr char kDestinationNewestBackupDateKey[] = "NewestBackupDate";         // date
inline constexpr char kDestinationLastBackupDateKey[] = "LastBackupDate";             // date
inline constexpr char kDestinationLastBackupResultCodeKey[] = "LastBackupResultCode"; // integer

// Values of kDestinationKindKey.
inline constexpr char kDestinationKindLocal[] = "Local";
inline constexpr char kDestinationKindNetwork[] = "Network";
inline constexpr char kDestinationKindBrindleDisk[] = "BrindleDisk";

// Errors of making a destination (codes of kBackupDestinationErrorDomain).
inline constexpr char kBackupDestinationErrorDomain[] = "KLBackupDestinationErrorDomain";
enum class BackupDestinationErrorCode : int64_t {
    NotAMountPoint = 1, // the URL is no mounted volume or share of the world
    InvalidRecord = 2,  // a stored dictionary that is no destination
};

// A destination record: what the configuration stores for one destination. A value; the stored form is
// dictionary().
class BackupDestination {
public:
    enum class Kind { local, network, brindleDisk };

    // A new destination (a fresh ID) for the volume mounted at the world's volumes/NAME or the share mounted
    // at mounts/NAME; trusted: that volume's UUID; HostUUID: this computer's. Absent with NotAMountPoint for
    // anything else (a path outside the world included).
    static std::optional<BackupDestination>
    initNewDestinationWithMountPoint(const URL& mountPoint, const KLConfiguration& configuration,
                                     Error* error = nullptr);
    // A stored record; absent with InvalidRecord when it has no non-empty ID or a known kind. Entries it
    // does not know are kept.
    static std::optional<BackupDestination> fromDictionary(const Dictionary& dictionary,
                                                           Error* error = nullptr);

    const std::string& destinationID() const { return _destinationID; }
    Kind kind() const { return _kind; }
    // The share's URL (no password) for network and base-station destinations.
    std::optional<URL> networkURL() const;
    std::optional<std::string> volumeUUID() const;
    std::optional<std::string> volumeName() const;

    // On the encryption scale: 0 unencrypted, 1 encrypted at setup, 2 encrypted before. Other values are
    // refused (logged) and leave the state as it was.
    void setLastKnownEncryptionState(int64_t state);
    std::optional<int64_t> lastKnownEncryptionState() const;
    // The disk-usage limit in decimal GB (1 GB = 10^9 bytes), stored in bytes; 0, negative or not a number:
    // no limit.
    void setQuotaGB(double gigabytes);
    // A limit chosen in bytes, kept in whole decimal GB (the remainder dropped); under one GB or none sets
    // nothing (a 0 GB limit would stop every backup).
    void setQuotaInWholeGB(std::optional<int64_t> bytes);
    std::optional<int64_t> quotaBytes() const;

    void setDiskImageKeychainUUID(std::optional<std::string> uuid);
    void setBrindleMACAddress(std::optional<std::string> macAddress);
    void setFilesystemTypeName(std::optional<std::string> name);

    // The stored form (every key above that is set, and the entries it was read with).
    const Dictionary& dictionary() const { return _dictionary; }

    bool operator==(const BackupDestination& other) const { return _dictionary == other._dictionary; }
    // "BackupDestination(ID kind “name”)".
    std::string description() const;

private:
    BackupDestination() = default;
    std::string _destinationID;
    Kind _kind = Kind::local;
    Dictionary _dictionary;
};

std::string_view backupDestinationKindName(BackupDestination::Kind kind);

} // namespace kl
