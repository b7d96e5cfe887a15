#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

inline constexpr char kDiskErrorDomain[] = "KLDiskErrorDomain";

enum class DiskErrorCode : int64_t {
    NotAMountPoint = 1,   // the path is not where a volume or a share of the world is mounted
    WorldUnreadable = 2,  // no world, or its disk or server files are damaged (underlying error)
    VolumeNotFound = 3,   // no volume with that UUID
    VolumeNotMounted = 4, // the volume exists but is not mounted
    NotSupported = 5,     // the share does not allow the setting (underlying: the service's status)
};

// The directory at the root of a volume (or of a disk image's contents) that holds the backups.
inline constexpr char kBackupsDirectoryName[] = "Backups.keelson";

class KLDisk;
using KLDiskRef = std::shared_ptr<const KLDisk>;

// A mounted local volume (the world's volumes/NAME) or a mounted network share (mounts/NAME), as the world
// described it when the object was made: a snapshot, made again after every change a caller makes. On a
// machine (World::isMachine) the same, as its disk service and share service describe them.
class KLDisk {
public:
    // Fails with NotAMountPoint for a URL that is not exactly a mount point of the current world (a folder
    // inside a volume, a path outside the world, a share that went away), WorldUnreadable when the world's
    // files cannot be read.
    static KLDiskRef initWithMountPoint(const URL& mountPoint, Error* error = nullptr);
    static KLDiskRef initWithMountPoint(const std::filesystem::path& mountPoint, Error* error = nullptr);
    // A mounted local volume by its UUID (the configuration's included volumes): VolumeNotFound,
    // VolumeNotMounted.
    static KLDiskRef initWithVolumeUUID(std::string_view volumeUUID, Error* error = nullptr);

    // Identity.
    const std::string& volumeName() const { return _volumeName; }
    // A local volume's UUID (upper case); "" for a share, which has none.
    const std::string& volumeUUID() const { return _volumeUUID; }
    const std::filesystem::path& mountPoint() const { return _mountPoint; }
    URL mountPointURL() const; // a directory file URL
    bool isNetworkShare() const { return _isNetworkShare; }

    // Where the volume lives (local volumes; "" or false for shares).
    const std::string& device() const { return _device; }       // "disk3s1"
    const std::string& wholeDisk() const { return _wholeDisk; } // the physical disk: "disk2"
    const std::string& mediaName() const { return _mediaName; }
    const std::string& partitionScheme() const { return _partitionScheme; } // "GPT", "MBR", "None"
    bool isInternal() const { return _isInternal; }
    const std::string& deviceProtocol() const { return _deviceProtocol; }
    // The container's device for a volume of the container file system; "" otherwise.
    const std::string& container() const { return _container; }
    // The group's UUID for a logical volume or a volume on a physical volume of a group; "" otherwise.
    const std::string& logicalVolumeGroup() const { return _logicalVolumeGroup; }
    bool isLogicalVolumeGroupMember() const { return !_logicalVolumeGroup.empty(); }
    // Volumes on the same physical disk besides this one (any container, partition or group).
    int64_t otherVolumesOnWholeDisk() const { return _otherVolumesOnWholeDisk; }

    // The file system.
    const std::string& fileSystemPersonality() const { return _personality; } // "Bramble", "Plank Journaled"
    const std::string& fileSystemType() const { return _fileSystemType; }     // "bramble", "plank", "smb"
    bool isCaseSensitive() const { return _isCaseSensitive; }
    // The container file system: volumes share a container's space.
    bool isBramble() const { return _isBramble; }
    bool supportsBackupStores() const { return _supportsBackupStores; }
    bool isEncrypted() const { return _isEncrypted; }
    bool isFullDiskEncrypted() const { return _isEncrypted; }
    bool isReadOnly() const { return _isReadOnly; }
    const std::vector<std::string>& roles() const { return _roles; }
    bool isReadOnlySystemVolume() const { return _isReadOnlySystemVolume; }
    // The volume holds Backups.keelson at its root, or the world gives it the Backup role.
    bool isBackupVolume() const { return _isBackupVolume; }
    // Nothing a user could lose is on it (kl_directoryAppearsEmpty when the object was made).
    bool appearsEmpty() const { return _appearsEmpty; }

    // Space, in bytes: the volume's quota or the size of its partition (its container's, its group's); for a
    // share its capacity (0 when the server sets none).
    int64_t capacity() const { return _capacity; }
    std::optional<int64_t> quota() const { return _quota; }
    // What the volumes on the same store leave, within the quota; counted now (it walks their folders), not
    // when the object was made.
    int64_t freeSpace() const;

    // Shares.
    bool isSMB() const { return _isSMB; }
    bool supportsBackupDiskImages() const { return _supportsBackupDiskImages; }
    const std::string& serverHost() const { return _serverHost; }
    // scheme://user@host/share, never with a password; absent for local volumes.
    const std::optional<URL>& urlForRemounting() const { return _urlForRemounting; }

    // Sets the SMB reconnect behaviour of the share's mount. False with NotSupported (the service's status
    // underneath) for a share that does not allow it, for a share that is not SMB and for a local volume.
    bool configureReconnectTimeoutsDisablePrimaryReconnect(bool disablePrimaryReconnect,
                                                           bool disableNetworkQoS,
                                                           Error* error = nullptr) const;

    // "<KLDisk disk3s1 “Media” at …/volumes/Media>", for logs.
    std::string description() const;

    // Disks compare by what they are: a local volume by its UUID, a share by its mount point.
    bool isSameVolume(const KLDisk& other) const;

private:
    KLDisk() = default;
    friend struct KLDiskReader;
    // On a machine: its disk service and the share service instead of the world's records.
    static KLDiskRef initWithMachineMountPoint(const std::filesystem::path& mountPoint, Error* error);
    static KLDiskRef initWithMachineVolumeUUID(std::string_view volumeUUID, Error* error);

    std::string _volumeName, _volumeUUID;
    std::filesystem::path _mountPoint;
    bool _isNetworkShare = false;
    std::string _device, _wholeDisk, _mediaName, _partitionScheme, _deviceProtocol, _container,
        _logicalVolumeGroup;
    bool _isInternal = false;
    int64_t _otherVolumesOnWholeDisk = 0;
    std::string _personality, _fileSystemType;
    bool _isCaseSensitive = false, _isBramble = false, _supportsBackupStores = false, _isEncrypted = false,
         _isReadOnly = false, _isReadOnlySystemVolume = false, _isBackupVolume = false, _appearsEmpty = false;
    std::vector<std::string> _roles;
    int64_t _capacity = 0, _storeSize = 0;
    std::vector<std::filesystem::path> _storeContents; // every volume's contents on the same store
    bool _spaceFromFileSystem = false;                 // a machine's volume: its file system counts
    std::optional<int64_t> _quota;
    bool _isSMB = false, _supportsBackupDiskImages = false;
    std::string _serverHost;
    std::optional<URL> _urlForRemounting;
};

} // namespace kl
