/*
 * Describes a mounted volume or network share, found by mount point or by volume UUID, and
 * measures its free space. Each lookup first asks the current world whether it is the real
 * machine: a machine is read through its disk session and the share service, any other world
 * through its own disk and server records. KLDiskReader copies what was found into a new KLDisk,
 * and its finish step must run last because it needs the mount point and roles. The readers also
 * choose how freeSpace works later, by setting either _storeContents or _spaceFromFileSystem. A
 * failed lookup returns null and fills the caller's Error if one was passed.
 */
#include "Platform/Keelson/KLDisk.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/URLAdditions.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/FileSystems.h"
#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/World.h"

#include <algorithm>
#include <cctype>
#include <sys/statvfs.h>
#include <system_error>

namespace fs = std::filesystem;

namespace kl {

namespace {

// Common shape of the errors made here: a localized text, a debug text with the technical detail
// and, when there is one, the error that caused it.
Error diskError(DiskErrorCode code, std::string description, std::string debug,
                std::optional<Error> underlying = std::nullopt) {
    Dictionary info{{kLocalizedDescriptionKey, std::move(description)},
                    {kDebugDescriptionKey, std::move(debug)}};
    // The key is set only when there is a cause, so its presence in the dictionary means that an
    // underlying error exists.
    if (underlying)
        info.set(kUnderlyingErrorKey, std::move(*underlying));
    return Error(kDiskErrorDomain, code, std::move(info));
}

// The message names the last path component, so "/media/Disk" is shown as “Disk”. A path such as
// "/" has no last component and is shown whole, which keeps the quotation marks from being empty.
Error notAMountPoint(const fs::path& path) {
    return diskError(
        DiskErrorCode::NotAMountPoint,
        stringWithFormat(KLLocalizedString("“%@” is not a disk or a network share.",
                                           "Error when a chosen folder is not where a volume or a "
                                           "share is mounted"),
                         path.filename().empty() ? path.string() : path.filename().string()),
        "not a mount point: " + path.string());
}

// The user sees one general sentence whatever went wrong; the actual cause survives only as the
// underlying error, so callers should pass the error they received.
Error worldUnreadable(const Error& underlying) {
    return diskError(DiskErrorCode::WorldUnreadable,
                     KLLocalizedString("The disks of this computer cannot be read.",
                                       "Error when the descriptions of the disks are damaged"),
                     "world unreadable", underlying);
}

// Lets the lookups report errors without checking for a caller that passed no Error; the error is
// then dropped and the null or false result is the only sign of failure.
void fail(Error* out, Error error) {
    if (out)
        *out = std::move(error);
}

// The path inside the world (both resolved, so links such as /tmp → /private/tmp do not matter), as
// relative components; nullopt when it is outside.
std::optional<fs::path> insideWorld(const world::World& world, const fs::path& path) {
    std::error_code code;
    // The weak form also accepts a path whose last components do not exist, so a missing folder is
    // turned down later by the callers' own checks and not here.
    const fs::path canonical = fs::weakly_canonical(path, code);
    if (code)
        return std::nullopt;
    const fs::path root = fs::weakly_canonical(world.root(), code);
    if (code)
        return std::nullopt;
    // With the root at /w, "/w/volumes/A" gives "volumes/A" and is kept. "/x" gives "../x" and is
    // outside, and the root itself gives ".", which names nothing inside the world.
    const fs::path relative = canonical.lexically_relative(root);
    if (relative.empty() || *relative.begin() == ".." || relative == ".")
        return std::nullopt;
    return relative;
}

// Compares without regard to letter case, so "ab-1" matches "AB-1". The sizes are compared first
// because std::equal is given no end for b and would read past a shorter one.
bool sameUUID(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::toupper is undefined for negative values other than EOF, which a plain char
               // can hold; hence the cast.
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// The machine's disk service, as a session; the world's records are not read on a machine.
DSSessionRef machineSession(Error* error) {
    // A session counts only if it has a backend: the machine lookups dereference the backend
    // without testing it again.
    DSSessionRef session = DSSessionCreate();
    if (session && session->backend())
        return session;
    fail(error, worldUnreadable(Error(kDiskErrorDomain, DiskErrorCode::WorldUnreadable,
                                      Dictionary{{kDebugDescriptionKey, "no disk service of the machine"}})));
    return nullptr;
}

// Every device of the machine that carries a volume (a file system, or a volume of a container), with its
// description.
std::vector<Dictionary> machineVolumes(dm::DiskBackend& backend) {
    std::vector<Dictionary> volumes;
    for (const std::string& device : backend.devices()) {
        // A device that gives no description is skipped, so one unreadable device does not spoil
        // the whole list.
        auto description = backend.describe(device);
        if (!description)
            continue;
        // A volume UUID marks a device that is itself a volume. Without one, the device may still
        // be the physical store of a container, and then the container's volumes are listed in its
        // place.
        if (description->find(kDSDescriptionVolumeUUIDKey)) {
            volumes.push_back(std::move(*description));
            continue;
        }
        std::string container;
        std::vector<std::string> members;
        // Both calls return 0 on success. A device that is no container's store, or whose volumes
        // cannot be listed, adds nothing to the result.
        if (backend.containerForPhysicalStore(device, container) != 0 ||
            backend.volumesForContainer(container, members) != 0)
            continue;
        for (const std::string& member : members)
            if (auto volume = backend.describe(member))
                volumes.push_back(std::move(*volume));
    }
    // Volumes that are not mounted are in the list too: the UUID lookup needs them to tell "not
    // mounted" from "not found", and the count of volumes on a whole disk includes them.
    return volumes;
}

} // namespace

// Fills a KLDisk from the world's records; a friend, so the class keeps no setters.
struct KLDiskReader {
    // The location must come from this same set and point at an existing volume, since its indices
    // and the volume pointer are used unchecked.
    static void readVolume(KLDisk& disk, const world::World& world, const world::DiskSet& set,
                           const world::DeviceLocation& location) {
        using Kind = world::DeviceLocation::Kind;
        const world::DiskRecord& whole = set.disks[location.disk];
        const world::VolumeRecord& volume = *set.volume(location);

        disk._volumeName = volume.name;
        disk._volumeUUID = volume.uuid;
        disk._mountPoint = world::volumeMountPoint(world, volume);
        disk._device = volume.device;
        disk._wholeDisk = whole.device;
        disk._mediaName = whole.mediaName;
        disk._partitionScheme = std::string(world::partitionSchemeName(whole.scheme));
        disk._isInternal = whole.internal;
        disk._deviceProtocol = whole.protocol;
        disk._personality = volume.personality;
        // The record's own personality is replaced by the table's spelling when the table knows
        // it. An unknown one is kept as written, and the type and the flags that depend on it are
        // left untouched.
        if (const auto* info = world::fileSystemForPersonality(volume.personality)) {
            disk._personality = std::string(info->personality);
            disk._fileSystemType = std::string(info->type);
            disk._isCaseSensitive = info->caseSensitive;
            disk._isBramble = info->isContainer;
            disk._supportsBackupStores = info->supportsBackupStores;
        }
        disk._isEncrypted = volume.encrypted;
        disk._isReadOnly = volume.readOnly;
        disk._roles = volume.roles;
        // Both conditions are needed: a read-only volume without the system role, or a system
        // volume that can be written, does not count.
        disk._isReadOnlySystemVolume = volume.readOnly && volume.hasRole(world::kVolumeRoleSystem);
        disk._quota = volume.quota;

        int64_t volumesOnDisk = 0;
        for (const auto& other : set.volumes())
            if (other.disk == location.disk)
                ++volumesOnDisk;
        // The count includes this volume, so three volumes on the disk give 2 others. The lower
        // bound keeps the result from going negative.
        disk._otherVolumesOnWholeDisk = std::max<int64_t>(0, volumesOnDisk - 1);

        // Space: a container's volumes share the partition; a group's logical volumes share its physical
        // volumes.
        int64_t storeSize = 0;
        disk._storeContents.clear();
        switch (location.kind) {
        case Kind::ContainerVolume: {
            const world::PartitionRecord& partition = whole.partitions[location.partition];
            // Every volume of the container is listed, this one included, because freeSpace
            // subtracts the contents of all of them from the one partition they share.
            disk._container = partition.container->device;
            storeSize = partition.size;
            for (const auto& sibling : partition.container->volumes)
                disk._storeContents.push_back(world::volumeContentsPath(world, sibling));
            break;
        }
        case Kind::LogicalVolume: {
            const world::LogicalVolumeGroupRecord& group = whole.logicalVolumeGroups[location.group];
            // The store is the sum of the disk's partitions that the group names as physical
            // volumes: members of 100 and 200 bytes beside an unrelated partition of 500 give 300.
            disk._logicalVolumeGroup = group.uuid;
            for (const auto& partition : whole.partitions)
                if (std::find(group.physicalVolumes.begin(), group.physicalVolumes.end(), partition.device) !=
                    group.physicalVolumes.end())
                    storeSize += partition.size;
            for (const auto& member : group.logicalVolumes)
                disk._storeContents.push_back(world::volumeContentsPath(world, member));
            break;
        }
        // A volume directly on a partition shares its space with no other, so the partition's size
        // and the volume's own contents are enough.
        default:
            storeSize = whole.partitions[location.partition].size;
            disk._storeContents.push_back(world::volumeContentsPath(world, volume));
            break;
        }
        disk._storeSize = storeSize;
        // A quota can lower the capacity but not raise it above the store: with a store of 500, a
        // quota of 200 gives 200 and a quota of 800 gives 500.
        disk._capacity = volume.quota ? std::min(*volume.quota, storeSize) : storeSize;
    }

    // A volume of the machine from its disk service's description; `volumes` are all of the machine's.
    static void readMachineVolume(KLDisk& disk, const Dictionary& description,
                                  const std::vector<Dictionary>& volumes) {
        // A missing key, or a value that is not a string, reads as an empty string, so an
        // incomplete description still yields a disk.
        const auto text = [&](std::string_view key) {
            const std::string* value = description.value(key).string();
            return value ? *value : std::string();
        };
        disk._volumeName = text(kDSDescriptionVolumeNameKey);
        disk._volumeUUID = text(kDSDescriptionVolumeUUIDKey);
        if (const URL* path = description.value(kDSDescriptionVolumePathKey).url()) {
            // A directory URL's path ends in "/"; the mount point is named without it, as on a world.
            disk._mountPoint = fs::path(path->path()).lexically_normal();
            // "/media/Disk/" has no filename after normalization, and its parent path is
            // "/media/Disk". The root "/" has none either but must stay as it is, hence the second
            // test.
            if (!disk._mountPoint.has_filename() && disk._mountPoint != disk._mountPoint.root_path())
                disk._mountPoint = disk._mountPoint.parent_path();
        }
        disk._device = text(kDSDescriptionMediaBSDNameKey);
        disk._wholeDisk = text(kDSDescriptionWholeDiskKey);
        disk._mediaName = text(kDSDescriptionMediaNameKey);
        disk._partitionScheme = text(kDSDescriptionPartitionSchemeKey);
        disk._isInternal = description.boolValue(kDSDescriptionDeviceInternalKey);
        disk._deviceProtocol = text(kDSDescriptionDeviceProtocolKey);
        disk._container = text(kDSDescriptionContainerKey);
        disk._personality = text(kDSDescriptionVolumePersonalityKey);
        disk._fileSystemType = text(kDSDescriptionVolumeKindKey);
        disk._isCaseSensitive = description.boolValue(kDSDescriptionVolumeCaseSensitiveKey);
        // The framework's names where the personality has one ("bramble" for a container volume), as the
        // volumes on offer have them; else the kernel's ("btrfs").
        if (const auto* info = world::fileSystemForPersonality(disk._personality)) {
            disk._fileSystemType = std::string(info->type);
            disk._isBramble = info->isContainer;
        }
        disk._supportsBackupStores = description.boolValue(kDSDescriptionVolumeSupportsBackupStoresKey);
        disk._isEncrypted = description.boolValue(kDSDescriptionVolumeEncryptedKey);
        disk._isReadOnly = description.boolValue(kDSDescriptionVolumeReadOnlyKey);
        // The roles have to be complete before the read-only system test below, which searches
        // them; entries that are not strings are passed over.
        disk._roles.clear();
        if (const Array* roles = description.value(kDSDescriptionVolumeRolesKey).array())
            for (const Value& role : *roles)
                if (role.string())
                    disk._roles.push_back(*role.string());
        disk._isReadOnlySystemVolume =
            disk._isReadOnly && std::find(disk._roles.begin(), disk._roles.end(),
                                          std::string(world::kVolumeRoleSystem)) != disk._roles.end();
        if (const auto quota = description.value(kDSDescriptionVolumeQuotaKey).int64())
            disk._quota = *quota;
        int64_t volumesOnDisk = 0;
        for (const Dictionary& other : volumes)
            if (const std::string* whole = other.value(kDSDescriptionWholeDiskKey).string();
                whole && *whole == disk._wholeDisk)
                ++volumesOnDisk;
        // The list holds this volume as well, so it is taken off the count; if the list lacks it,
        // the lower bound keeps the result at 0.
        disk._otherVolumesOnWholeDisk = std::max<int64_t>(0, volumesOnDisk - 1);
        // A container volume's size is its partition's, which it shares with its siblings; the file system
        // counts what is free.
        disk._storeSize = description.value(kDSDescriptionMediaSizeKey).int64().value_or(0);
        disk._capacity = disk._quota ? std::min(*disk._quota, disk._storeSize) : disk._storeSize;
        // No content paths are kept for a machine's volume. The flag set next makes freeSpace ask
        // the file system instead of adding up directories.
        disk._storeContents.clear();
        disk._spaceFromFileSystem = true;
    }

    // A share the machine has mounted, as the share service knows it.
    static void readMachineShare(KLDisk& disk, const NCMountInfo& info) {
        disk._isNetworkShare = true;
        disk._volumeName = info.shareName;
        disk._mountPoint = info.mountPoint;
        disk._serverHost = info.host;
        disk._fileSystemType = info.scheme;
        disk._isSMB = info.scheme == world::kSMBScheme;
        disk._supportsBackupDiskImages = info.supportsBackupDiskImages;
        // Anything short of full read and write access counts as read-only, not just an explicit
        // read-only right.
        disk._isReadOnly = info.access != world::AccessRight::ReadWrite;
        struct statvfs space {};
        // Blocks times the fragment size gives bytes: 1000 blocks of 4096 are 4,096,000. When the
        // call fails the capacity is left as it was, and the share is still described.
        if (::statvfs(info.mountPoint.c_str(), &space) == 0)
            disk._capacity = static_cast<int64_t>(space.f_blocks) * static_cast<int64_t>(space.f_frsize);
        disk._storeSize = disk._capacity;
        disk._spaceFromFileSystem = true;
        disk._urlForRemounting = info.remountURL;
    }

    // Finds the share by its recorded mount name, looking through the servers in order and taking
    // the first match. A false return has already filled the error, so the caller only has to
    // return null.
    static bool readShare(KLDisk& disk, const world::World& world, const fs::path& mountPoint,
                          const std::string& mountName, Error* error) {
        Error readError;
        const auto servers = world::loadServers(world, &readError);
        if (!servers) {
            fail(error, worldUnreadable(readError));
            return false;
        }
        for (const auto& server : *servers)
            for (const auto& share : server.shares) {
                if (!share.mount || share.mount->mountName != mountName)
                    continue;
                disk._isNetworkShare = true;
                disk._volumeName = share.name;
                disk._mountPoint = mountPoint;
                disk._serverHost = server.host;
                disk._fileSystemType = share.mount->scheme;
                disk._isSMB = share.mount->scheme == world::kSMBScheme;
                disk._supportsBackupDiskImages = share.supportsBackupDiskImages;
                disk._isReadOnly = share.mount->access != world::AccessRight::ReadWrite;
                // A share that states no capacity gets 0, and freeSpace then comes to 0 as well,
                // because the store size is copied from it.
                disk._capacity = share.capacity.value_or(0);
                disk._storeSize = disk._capacity;
                // The mount point is the only content path, so the free space of a share is its
                // capacity less what lies in that directory.
                disk._storeContents = {mountPoint};
                if (const auto info = NCMountInfoForPath(mountPoint))
                    disk._urlForRemounting = info->remountURL;
                return true;
            }
        fail(error, notAMountPoint(mountPoint));
        return false;
    }

    // Derives what depends on the directory itself, for both kinds of world and for shares. Call
    // it after a reader has set the mount point and roles; run earlier, it would examine the wrong
    // path.
    static void finish(KLDisk& disk) {
        std::error_code code;
        // The error code is there to avoid an exception: a directory that cannot be examined
        // counts as absent, and the backup role alone can still make this a backup volume.
        const bool holdsBackups = fs::is_directory(disk._mountPoint / kBackupsDirectoryName, code);
        disk._isBackupVolume = holdsBackups || std::find(disk._roles.begin(), disk._roles.end(),
                                                         world::kVolumeRoleBackup) != disk._roles.end();
        disk._appearsEmpty = kl_directoryAppearsEmpty(disk.mountPointURL());
    }
};

KLDiskRef KLDisk::initWithMountPoint(const URL& mountPoint, Error* error) {
    // Other URLs also have a path, so the scheme is checked before the path is taken for one on
    // this computer.
    if (!mountPoint.isFileURL()) {
        fail(error, diskError(DiskErrorCode::NotAMountPoint,
                              KLLocalizedString("The chosen item is not a disk or a network share.",
                                                "Error when a chosen item is not a mounted volume or share"),
                              "not a file URL: " + mountPoint.description()));
        return nullptr;
    }
    return initWithMountPoint(fs::path(mountPoint.path()), error);
}

KLDiskRef KLDisk::initWithMountPoint(const fs::path& mountPoint, Error* error) {
    Error worldError;
    const auto world = world::World::current(&worldError);
    if (!world) {
        fail(error, worldUnreadable(worldError));
        return nullptr;
    }
    // The machine has no volumes and mounts directories of a world to go by, so the component
    // rules below apply only to the other worlds.
    if (world->isMachine())
        return initWithMachineMountPoint(mountPoint, error);
    // Only volumes/NAME and mounts/NAME are mount points; the world's own names resolve the path, so no
    // spelling of it (links, "..") can reach anything else.
    const auto relative = insideWorld(*world, mountPoint);
    // Exactly two components are required: "volumes/Disk" passes, while "volumes" alone and a
    // folder such as "volumes/Disk/Photos" are refused.
    if (!relative || std::distance(relative->begin(), relative->end()) != 2) {
        fail(error, notAMountPoint(mountPoint));
        return nullptr;
    }
    const std::string area = relative->begin()->string();
    const std::string name = std::next(relative->begin())->string();
    std::error_code code;
    // An existing directory is not yet a mount point; the records consulted next decide whether a
    // volume or share is mounted under that name.
    if (!fs::is_directory(world->root() / *relative, code)) {
        fail(error, notAMountPoint(mountPoint));
        return nullptr;
    }

    std::shared_ptr<KLDisk> disk(new KLDisk());
    if (area == "volumes") {
        Error readError;
        const auto set = world::loadDisks(*world, &readError);
        if (!set) {
            fail(error, worldUnreadable(readError));
            return nullptr;
        }
        const auto location = set->locateMountPoint(*world, world->volumesDirectory() / name);
        if (!location) {
            fail(error, notAMountPoint(mountPoint));
            return nullptr;
        }
        KLDiskReader::readVolume(*disk, *world, *set, *location);
    } else if (area == "mounts") {
        // readShare reports its own errors, so none is added here; a second one would replace the
        // more exact cause.
        if (!KLDiskReader::readShare(*disk, *world, world->mountsDirectory() / name, name, error))
            return nullptr;
    } else {
        fail(error, notAMountPoint(mountPoint));
        return nullptr;
    }
    KLDiskReader::finish(*disk);
    return disk;
}

// Works for volumes only, since shares are not among the disk records. The errors separate a
// volume that is unknown from one that exists but is not mounted.
KLDiskRef KLDisk::initWithVolumeUUID(std::string_view volumeUUID, Error* error) {
    Error worldError;
    const auto world = world::World::current(&worldError);
    if (!world) {
        fail(error, worldUnreadable(worldError));
        return nullptr;
    }
    if (world->isMachine())
        return initWithMachineVolumeUUID(volumeUUID, error);
    const auto set = world::loadDisks(*world, &worldError);
    if (!set) {
        fail(error, worldUnreadable(worldError));
        return nullptr;
    }
    for (const auto& location : set->volumes()) {
        const world::VolumeRecord& volume = *set->volume(location);
        if (!sameUUID(volume.uuid, volumeUUID))
            continue;
        // A match without a mount name ends the search with its own error, because a KLDisk is
        // built around a mount point and finish would have no directory to look at.
        if (!volume.mountName) {
            fail(error, diskError(DiskErrorCode::VolumeNotMounted,
                                  stringWithFormat(KLLocalizedString("The volume “%@” is not mounted.",
                                                                     "Error when a volume is not mounted"),
                                                   volume.name),
                                  "not mounted: " + volume.uuid));
            return nullptr;
        }
        std::shared_ptr<KLDisk> disk(new KLDisk());
        KLDiskReader::readVolume(*disk, *world, *set, location);
        KLDiskReader::finish(*disk);
        return disk;
    }
    fail(error,
         diskError(DiskErrorCode::VolumeNotFound,
                   KLLocalizedString("The volume cannot be found.", "Error when no volume has the UUID"),
                   "no volume " + std::string(volumeUUID)));
    return nullptr;
}

// Tries the path as a volume first and as a share second. If the path cannot be resolved, both
// lookups are skipped and it is reported as no mount point.
KLDiskRef KLDisk::initWithMachineMountPoint(const fs::path& mountPoint, Error* error) {
    const DSSessionRef session = machineSession(error);
    if (!session)
        return nullptr;
    std::error_code code;
    const fs::path canonical = fs::weakly_canonical(mountPoint, code);
    std::shared_ptr<KLDisk> disk(new KLDisk());
    const DSDiskRef found = code ? nullptr : DSDiskCreateFromVolumePath(session, canonical);
    const auto description = found ? DSDiskCopyDescription(found) : std::nullopt;
    // A description without a volume UUID is not accepted as a volume, which leaves the path to
    // the share lookup.
    if (description && description->find(kDSDescriptionVolumeUUIDKey)) {
        KLDiskReader::readMachineVolume(*disk, *description, machineVolumes(*session->backend()));
    } else if (const auto share = code ? std::nullopt : NCMountInfoForPath(canonical)) {
        KLDiskReader::readMachineShare(*disk, *share);
    } else {
        fail(error, notAMountPoint(mountPoint));
        return nullptr;
    }
    KLDiskReader::finish(*disk);
    return disk;
}

KLDiskRef KLDisk::initWithMachineVolumeUUID(std::string_view volumeUUID, Error* error) {
    const DSSessionRef session = machineSession(error);
    if (!session)
        return nullptr;
    // The list is kept for the whole lookup: it is searched for the UUID and then passed to
    // readMachineVolume, which counts the volumes on the same whole disk.
    const auto volumes = machineVolumes(*session->backend());
    for (const Dictionary& description : volumes) {
        const std::string* uuid = description.value(kDSDescriptionVolumeUUIDKey).string();
        if (!uuid || !sameUUID(*uuid, volumeUUID))
            continue;
        // The absence of a volume path is what marks a volume as not mounted. The message falls
        // back to the UUID when the volume has no name.
        if (!description.find(kDSDescriptionVolumePathKey)) {
            const std::string* name = description.value(kDSDescriptionVolumeNameKey).string();
            fail(error, diskError(DiskErrorCode::VolumeNotMounted,
                                  stringWithFormat(KLLocalizedString("The volume “%@” is not mounted.",
                                                                     "Error when a volume is not mounted"),
                                                   name ? *name : *uuid),
                                  "not mounted: " + *uuid));
            return nullptr;
        }
        std::shared_ptr<KLDisk> disk(new KLDisk());
        KLDiskReader::readMachineVolume(*disk, description, volumes);
        KLDiskReader::finish(*disk);
        return disk;
    }
    fail(error,
         diskError(DiskErrorCode::VolumeNotFound,
                   KLLocalizedString("The volume cannot be found.", "Error when no volume has the UUID"),
                   "no volume " + std::string(volumeUUID)));
    return nullptr;
}

// Measured anew at each call, not stored. Without _spaceFromFileSystem, and also for a volume with
// a quota, it adds up directory sizes, which can take long on a large volume.
int64_t KLDisk::freeSpace() const {
    if (_spaceFromFileSystem) {
        // The file system counts what its volumes use; a quota leaves what this volume has not used of it.
        struct statvfs space {};
        // A file system that cannot be asked reports no free space, so 0 may mean either a full
        // volume or one that has gone away.
        if (::statvfs(_mountPoint.c_str(), &space) != 0)
            return 0;
        int64_t free = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
        // With 500 bytes free, a quota of 300 and 120 used, the quota leaves 180 and the result is
        // 180. A volume already over its quota gets 0, not a negative number.
        if (_quota)
            free = std::min(free, std::max<int64_t>(0, *_quota - world::directorySize(_mountPoint)));
        return free;
    }
    int64_t used = 0, own = 0;
    for (const fs::path& contents : _storeContents) {
        const int64_t size = world::directorySize(contents);
        used += size;
        // The volume's own share of the use is picked out by its path, since the quota limits this
        // volume alone while the store is filled by all of its volumes.
        if (contents == _mountPoint)
            own = size;
    }
    // For a store of 1000 with 900 used, 250 of it by this volume, the store leaves 100; a quota
    // of 300 leaves 50, so the result is 50.
    int64_t free = std::max<int64_t>(0, _storeSize - used);
    if (_quota)
        free = std::min(free, std::max<int64_t>(0, *_quota - own));
    return free;
}

URL KLDisk::mountPointURL() const {
    return URL::fileURL(_mountPoint.string(), true);
}

bool KLDisk::configureReconnectTimeoutsDisablePrimaryReconnect(bool disablePrimaryReconnect,
                                                               bool disableNetworkQoS, Error* error) const {
    // A disk that is not a share does not reach NCConfigureReconnect; it takes the unsupported
    // status and so fails through the same path as a share that refuses.
    const int32_t status = _isNetworkShare
                               ? NCConfigureReconnect(_mountPoint, disablePrimaryReconnect, disableNetworkQoS)
                               : int32_t(kNCStatusNotSupported);
    if (status == 0)
        return true;
    // Every nonzero status becomes the one NotSupported code. To learn the actual reason, read the
    // debug text or the underlying error, which both carry the status.
    fail(error,
         diskError(DiskErrorCode::NotSupported,
                   KLLocalizedString("The reconnect settings of the network share cannot be changed.",
                                     "Error when a share does not allow its reconnect settings"),
                   "configure reconnect of " + _mountPoint.string() + ": " + NCStatusDescription(status),
                   kl_errorWithOSStatus(status)));
    return false;
}

std::string KLDisk::description() const {
    return "<KLDisk " + (_isNetworkShare ? _serverHost : _device) + " “" + _volumeName + "” at " +
           _mountPoint.string() + ">";
}

// A share is never the same as a volume, and two shares are compared by mount point because the
// share readers set no UUID. Volumes are compared by UUID alone, so a volume mounted elsewhere
// still matches.
bool KLDisk::isSameVolume(const KLDisk& other) const {
    if (_isNetworkShare || other._isNetworkShare)
        return _isNetworkShare == other._isNetworkShare && _mountPoint == other._mountPoint;
    return _volumeUUID == other._volumeUUID;
}

} // namespace kl
