#pragma once

#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Services/DiskManagement/DiskBackend.h"
#include "Platform/Services/World/World.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Disk sessions: the handle through which callers find disks, and the run loop on which the disk
// management manager delivers its callbacks. Everything works on the world's disks (kl::world).

class DSSession;
class DSDisk;
using DSSessionRef = std::shared_ptr<DSSession>;
using DSDiskRef = std::shared_ptr<const DSDisk>;

inline constexpr std::string_view kDSDefaultRunLoopMode = "default";

// Keys of a disk's description (DSDiskCopyDescription). Absent keys do not apply to the disk.
inline constexpr char kDSDescriptionMediaBSDNameKey[] = "MediaBSDName"; // string: "disk3s1"
inline constexpr char kDSDescriptionMediaNameKey[] = "MediaName";       // string: the physical disk's name
inline constexpr char kDSDescriptionMediaSizeKey[] = "MediaSize";       // integer bytes
inline constexpr char kDSDescriptionMediaWholeKey[] = "MediaWhole";     // Boolean: a whole physical disk
inline constexpr char kDSDescriptionMediaContentKey[] =
    "MediaContent"; // "Volume", "ContainerStore", "PhysicalVolume", "EFI", "Free", "Container",
                    // "LogicalVolume", "ContainerVolume", "Disk"
inline constexpr char kDSDescriptionDeviceInternalKey[] = "DeviceInternal"; // Boolean
inline constexpr char kDSDescriptionDeviceRemovableKey[] =
    "DeviceRemovable"; // Boolean, machine disks only: the medium can be taken out (a USB disk, a loop disk)
inline constexpr char kDSDescriptionDeviceProtocolKey[] = "DeviceProtocol"; // "USB", "SATA", …
inline constexpr char kDSDescriptionWholeDiskKey[] = "WholeDisk"; // string: the physical disk's device
inline constexpr char kDSDescriptionPartitionSchemeKey[] =
    "PartitionScheme"; // "GPT", "MBR", "None" (of the physical disk)
inline constexpr char kDSDescriptionVolumePathKey[] =
    "VolumePath"; // URL: the mount point (directory file URL)
inline constexpr char kDSDescriptionVolumeNameKey[] = "VolumeName";
inline constexpr char kDSDescriptionVolumeUUIDKey[] = "VolumeUUID";
inline constexpr char kDSDescriptionVolumeKindKey[] = "VolumeKind"; // file-system type: "bramble", "plank", …
inline constexpr char kDSDescriptionVolumePersonalityKey[] = "VolumePersonality";
inline constexpr char kDSDescriptionVolumeCaseSensitiveKey[] = "VolumeCaseSensitive"; // Boolean
inline constexpr char kDSDescriptionVolumeEncryptedKey[] = "VolumeEncrypted";         // Boolean
// Boolean, true for an encrypted volume that is mounted but whose key has not been given (a machine's
// container volume between backups): it is there, and nothing in it can be read until it is unlocked.
inline constexpr char kDSDescriptionVolumeLockedKey[] = "VolumeLocked";
// URL, of a locked volume only: where it opens once unlocked.
inline constexpr char kDSDescriptionVolumeLockedPathKey[] = "VolumeLockedPath";
inline constexpr char kDSDescriptionVolumeReadOnlyKey[] = "VolumeReadOnly"; // Boolean
inline constexpr char kDSDescriptionVolumeRolesKey[] = "VolumeRoles";       // array of strings
inline constexpr char kDSDescriptionVolumeQuotaKey[] = "VolumeQuota";       // integer bytes
inline constexpr char kDSDescriptionVolumePassphraseHintKey[] = "VolumePassphraseHint";
inline constexpr char kDSDescriptionVolumeSupportsBackupStoresKey[] = "VolumeSupportsBackupStores"; // Boolean
inline constexpr char kDSDescriptionContainerKey[] = "Container";         // string: the container's device
inline constexpr char kDSDescriptionPhysicalStoreKey[] = "PhysicalStore"; // string: the container's partition
inline constexpr char kDSDescriptionLogicalVolumeGroupKey[] =
    "LogicalVolumeGroup"; // string: the group's UUID

// A session on one world, or on the machine's disks through a back end. Safe to use from any thread.
class DSSession {
public:
    explicit DSSession(std::shared_ptr<kl::world::World> world)
        : _world(std::move(world)) {}
    explicit DSSession(std::shared_ptr<kl::dm::DiskBackend> backend)
        : _backend(std::move(backend)) {}

    // Exactly one of the two is set.
    const std::shared_ptr<kl::world::World>& world() const { return _world; }
    const std::shared_ptr<kl::dm::DiskBackend>& backend() const { return _backend; }
    // The run loop the session is scheduled on; null when unscheduled.
    kl::Executor* runLoop() const;
    void schedule(kl::Executor* runLoop);

    std::string description() const {
        return _world ? "<DSSession " + _world->root().string() + ">" : std::string("<DSSession machine>");
    }

private:
    std::shared_ptr<kl::world::World> _world;
    std::shared_ptr<kl::dm::DiskBackend> _backend;
    mutable std::mutex _mutex;
    kl::Executor* _runLoop = nullptr;
};

// A reference to a disk of the session's world by its device name. It stays a valid object when the disk
// goes away; operations on it then answer kDMErrorDiskNotFound.
class DSDisk {
public:
    DSDisk(DSSessionRef session, std::string device)
        : _session(std::move(session))
        , _device(std::move(device)) {}

    const std::string& device() const { return _device; }
    const DSSessionRef& session() const { return _session; }
    std::string description() const { return _device; } // logs show the device name

private:
    DSSessionRef _session;
    std::string _device;
};

// A session on the process's disk back end when one is set (kl::dm::useDiskBackend), else on the current
// world (kl::world::World::current()); null when there is none or when creation is made to fail (fault
// DiskManagement sessionCreate).
DSSessionRef DSSessionCreate();
DSSessionRef DSSessionCreate(std::shared_ptr<kl::dm::DiskBackend> backend);
DSSessionRef DSSessionCreate(std::shared_ptr<kl::world::World> world);

// Callbacks of managers using the session are delivered on `runLoop` (the main actor) while scheduled, on a
// worker thread otherwise. The mode is accepted for the default mode only.
void DSSessionScheduleWithRunLoop(const DSSessionRef& session, kl::Executor& runLoop, std::string_view mode);
void DSSessionUnscheduleFromRunLoop(const DSSessionRef& session, kl::Executor& runLoop,
                                    std::string_view mode);

// The volume mounted exactly at the path (a file URL or a path; a trailing "/" does not matter); null when
// none is (fault: DiskManagement diskFromVolumePath).
DSDiskRef DSDiskCreateFromVolumePath(const DSSessionRef& session, const kl::URL& volumePath);
DSDiskRef DSDiskCreateFromVolumePath(const DSSessionRef& session, const std::filesystem::path& volumePath);
// Any device of the world: "disk3s1" or "/dev/disk3s1"; null when unknown (fault: diskFromDeviceName).
DSDiskRef DSDiskCreateFromDeviceName(const DSSessionRef& session, std::string_view deviceName);

// The disk's description as it is now in the world (keys above); nullopt when the disk is gone or the world
// cannot be read.
std::optional<kl::Dictionary> DSDiskCopyDescription(const DSDiskRef& disk);

// A disk reference carried in a result dictionary ("NewDiskDSDiskRef", the "DSDiskRef" of a physical
// volume) is its device name; these turn such entries back into references (null or empty when absent).
DSDiskRef DSDiskFromValue(const DSSessionRef& session, const kl::Value& value);
std::vector<DSDiskRef> DSDisksFromValue(const DSSessionRef& session, const kl::Value& value);

// Mounting and unmounting a local volume: synchronous; 0 or an error number (kDMErrorNotMounted,
// kDMErrorAlreadyMounted, kDMErrorVolumeInUse for the system volume, kDMErrorDiskNotFound, …).
// Unmounting moves the contents from the mount point to the volume's store; mounting moves them back under
// a free mount name. Faults: DiskManagement unmount, mount.
inline constexpr uint32_t kDSUnmountForce = 1;
int32_t DSDiskUnmount(const DSDiskRef& disk, uint32_t flags = 0);
int32_t DSDiskMount(const DSDiskRef& disk);
// Unmounts every volume of the disk that holds `disk` and lets it go (powers a drive off, detaches a loop
// device). Machine sessions only; a world session answers kDMErrorUnsupportedScheme.
int32_t DSDiskEject(const DSDiskRef& disk);
