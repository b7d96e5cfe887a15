/*
 * Finds the partition whose container holds a given volume, mounts it if need be, unlocks the
 * volume, and undoes this when the object goes. attach() first asks the containers that are
 * mounted already and only then mounts candidate partitions one at a time. What it has done is
 * noted in the object's flags, and release() reads those flags to decide what to lock and unmount.
 * A unique_ptr holds the half-filled object from the start, so an early return in attach() runs
 * the same clean-up through the destructor.
 */
#include "Daemon/MachineDestination.h"

#include "Daemon/BackupError.h"
#include "Daemon/DiskArrivals.h"
#include "Daemon/MachineSources.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/DiskManagement/MachineContainer.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"

#include <algorithm>

namespace kl::daemon {

namespace fs = std::filesystem;

namespace {

constexpr char kLogKey[] = "MachineDestination";

// Where the partition's file system is mounted, by the mount table, checked against the disk service.
std::optional<fs::path> mountPointOfStore(dm::DiskBackend& disks, const std::string& store) {
    // A device can stand in the table at more than one mount point, so an entry counts only when
    // the disk service names the same device there.
    for (const MountEntry& entry : readMountTable())
        if (entry.source == "/dev/" + store && disks.deviceAtMountPoint(entry.mountPoint) == store)
            return entry.mountPoint;
    return std::nullopt;
}

// Whether the mounted container on the partition (described by `description`) holds the volume.
bool holdsVolume(dm::DiskBackend& disks, const std::string& store, const Dictionary& description,
                 const std::string& uuid) {
    // Volumes are named by partition and UUID together, such as "loop3p1@" followed by the UUID,
    // so the search string has to be built the same way.
    const std::vector<std::string> volumes = mountedContainerVolumes(disks, store, description);
    return std::find(volumes.begin(), volumes.end(), store + "@" + uuid) != volumes.end();
}

// The file-system UUID of a partition as udev names it in /dev/disk/by-uuid (the disk service does not say
// it for a mounted container's partition), upper-cased as volume UUIDs are.
std::string fileSystemUUIDOf(const std::string& device) {
    std::error_code code;
    for (const auto& item : fs::directory_iterator("/dev/disk/by-uuid", code)) {
        std::error_code ignored;
        // The entries are links: one to ../../loop3p1 resolves to /dev/loop3p1 and matches the
        // device "loop3p1". One that cannot be resolved gives an empty path, which matches
        // nothing.
        if (fs::canonical(item.path(), ignored) == fs::path("/dev") / device) {
            std::string uuid = item.path().filename().string();
            std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            return uuid;
        }
    }
    return {};
}

} // namespace

std::unique_ptr<MachineDestinationVolume> MachineDestinationVolume::attach(const Request& request,
                                                                           Error* error) {
    // Logs the reason, wraps it in the error and returns null, so a failing step needs one
    // statement. The underlying code is the same for every reason; only the text tells them apart.
    const auto unavailable = [&](const std::string& why) -> std::unique_ptr<MachineDestinationVolume> {
        KL_LOG_MESSAGE(1, kLogKey, "The volume of %@ cannot be reached: %@", request.destinationID, why);
        if (error) {
            const Error underlying(kDiskManagementErrorDomain, kDMErrorDiskNotFound,
                                   Dictionary{{kLocalizedDescriptionKey, why}});
            *error = destinationUnavailableError(request.displayName, &underlying);
        }
        return nullptr;
    };
    // Cleared first, since a null result with an empty error is how the caller learns that the
    // volume is on no disk.
    if (error)
        *error = Error();
    const auto session = DSSessionCreate();
    const auto disks = session ? session->backend() : nullptr;
    if (!disks)
        return unavailable("this computer's disk service is not connected");

    auto attached = std::unique_ptr<MachineDestinationVolume>(new MachineDestinationVolume());
    attached->_volumeUUID = request.volumeUUID;
    // A mounted container that holds it, else a file system mounted for it.
    std::vector<std::string> candidates, uuids;
    for (const std::string& device : disks->devices()) {
        const auto description = disks->describe(device);
        if (!description)
            continue;
        if (holdsVolume(*disks, device, *description, request.volumeUUID)) {
            attached->_store = device;
            break;
        }
        // holdsVolume() has already looked into a mounted partition, so only unmounted ext4 ones
        // are worth mounting.
        if (description->find(kDSDescriptionVolumePathKey) ||
            description->stringValue(kDSDescriptionVolumeKindKey) != "ext4")
            continue;
        const std::string uuid = description->stringValue(kDSDescriptionVolumeUUIDKey);
        // A known UUID admits just that partition, internal or not. Without one, partitions of
        // internal devices are passed over, so the search does not mount them.
        if (request.knownStoreUUID ? uuid == *request.knownStoreUUID
                                   : !description->boolValue(kDSDescriptionDeviceInternalKey)) {
            // Both lists grow together: uuids[i] belongs to candidates[i].
            candidates.push_back(device);
            uuids.push_back(uuid);
        }
    }
    for (size_t index = 0; attached->_store.empty() && index < candidates.size(); ++index) {
        const std::string& device = candidates[index];
        const DSDiskRef disk = DSDiskCreateFromDeviceName(session, device);
        const int32_t mounted = disk ? DSDiskMount(disk) : kDMErrorDiskNotFound;
        if (mounted != 0) {
            KL_LOG_MESSAGE(1, kLogKey, "Mounting %@ to look for the volume of %@ failed: %@", device,
                           request.destinationID, DMUnlocalizedTechnicalErrorString(mounted));
            continue;
        }
        // Described afresh: only a mounted file system shows the container it holds.
        if (const auto description = disks->describe(device);
            description && holdsVolume(*disks, device, *description, request.volumeUUID)) {
            KL_LOG_MESSAGE(0, kLogKey, "Mounted %@ for the volume of %@", device, request.destinationID);
            attached->_store = device;
            attached->_storeUUID = uuids[index];
            // Tells release() to unmount it. A partition found mounted in the first pass keeps
            // this false and stays mounted.
            attached->_mounted = true;
            break;
        }
        if (const int32_t result = DSDiskUnmount(disk))
            KL_LOG_MESSAGE(1, kLogKey, "Unmounting %@ again failed: %@", device,
                           DMUnlocalizedTechnicalErrorString(result));
    }
    if (attached->_store.empty())
        return nullptr; // on no disk that is here
    // A store from the first pass has no UUID yet. The lookup may find none, and storeUUID() is
    // then empty.
    if (attached->_storeUUID.empty())
        attached->_storeUUID = fileSystemUUIDOf(attached->_store);
    const auto mountPoint = mountPointOfStore(*disks, attached->_store);
    if (!mountPoint)
        return unavailable("the mount point of " + attached->_store + " is not in the mount table");
    attached->_storeMountPoint = *mountPoint;

    const auto volume = disks->describe(attached->_store + "@" + request.volumeUUID);
    if (!volume)
        return unavailable("the volume went while it was looked up");
    if (!volume->boolValue(kDSDescriptionVolumeEncryptedKey))
        return attached;
    // Set before the unlock is tried, so release() locks the volume on each way out from here,
    // also when it was found unlocked.
    attached->_encrypted = true;
    if (volume->find(kDSDescriptionVolumePathKey))
        return attached; // unlocked already (the preparation leaves it so)

    // Locked: the password the pane left for the daemon in the system keychain.
    const auto keychain = sharedSystemKeychainConfig();
    auto password = keychain->passwordForAccount(request.volumeUUID);
    if (!password)
        password = keychain->passwordForAccount(request.destinationID);
    if (!password) {
        KL_LOG_MESSAGE(1, kLogKey, "The system keychain holds no password for the volume of %@",
                       request.destinationID);
        if (error)
            *error = encryptedVolumePasswordError(request.displayName);
        return nullptr;
    }
    Error unlockError;
    // Declared after `attached`, so on a failed return this object is destroyed first and is gone
    // before release() unmounts the partition.
    auto container = dm::MachineContainer::open(attached->_storeMountPoint, &unlockError);
    if (!container || !container->unlockVolume(request.volumeUUID, *password, &unlockError)) {
        // A wrong password gets the password error. Everything else, a container that does not
        // open included, makes the destination unavailable.
        if (unlockError.code() == kDMErrorWrongPassword) {
            KL_LOG_MESSAGE(1, kLogKey, "The stored password does not unlock the volume of %@",
                           request.destinationID);
            if (error)
                *error = encryptedVolumePasswordError(request.displayName);
            return nullptr; // what was mounted for it goes with `attached`
        }
        return unavailable(unlockError.localizedDescription());
    }
    attached->_unlocked = true;
    KL_LOG_MESSAGE(0, kLogKey, "Unlocked the volume of %@", request.destinationID);
    return attached;
}

MachineDestinationVolume::~MachineDestinationVolume() {
    release();
}

void MachineDestinationVolume::release() {
    if (_released)
        return;
    // Set before the work, so a failed lock or unmount is logged once and not tried again by the
    // destructor.
    _released = true;
    // Locking comes before unmounting, because the container is opened through its mount point.
    // The block also ends the container object before the unmount.
    if (_encrypted) {
        Error error;
        auto container = dm::MachineContainer::open(_storeMountPoint, &error);
        if (!container || !container->lockVolume(_volumeUUID, &error))
            KL_LOG_MESSAGE(1, kLogKey, "Locking the volume %@ again failed: %@", _volumeUUID,
                           error.localizedDescription());
    }
    if (_mounted) {
        const auto session = DSSessionCreate();
        const DSDiskRef disk = session ? DSDiskCreateFromDeviceName(session, _store) : nullptr;
        const int32_t result = disk ? DSDiskUnmount(disk) : kDMErrorDiskNotFound;
        if (result != 0)
            KL_LOG_MESSAGE(1, kLogKey, "Unmounting %@ after the backup failed: %@", _store,
                           DMUnlocalizedTechnicalErrorString(result));
    }
}

} // namespace kl::daemon
