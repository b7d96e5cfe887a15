/*
 * Finds, describes, mounts and ejects disks for a session that stands on either a world or a
 * machine back end. The disk functions branch on the session's back end: with one set they forward
 * the call, otherwise they work on the world, where lookups and descriptions load the disk set
 * afresh. A disk reference carries just its session and device name, so later calls resolve the
 * name again and see the present state. Faults can be injected into world sessions alone, and are
 * checked before the real work. A process-wide slot, guarded by its own mutex, decides which kind
 * of session the parameterless creation gives.
 */
#include "Platform/Services/DiskManagement/DiskSession.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/DiskWork.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/FileSystems.h"

namespace fs = std::filesystem;
using namespace kl;
using namespace kl::world;

namespace {

constexpr std::string_view kLogTag = "DiskManagement";

// Builds the keys that belong to a volume, whichever kind of disk carries it. A personality
// missing from the file-system table still yields a full description: the kind is an empty string,
// and case sensitivity and backup support are false.
Dictionary volumeDescription(const World& world, const VolumeRecord& volume) {
    const FileSystemInfo* info = fileSystemForPersonality(volume.personality);
    Dictionary description{{kDSDescriptionVolumeNameKey, volume.name},
                           {kDSDescriptionVolumeUUIDKey, volume.uuid},
                           {kDSDescriptionVolumePersonalityKey, volume.personality},
                           {kDSDescriptionVolumeKindKey, info ? std::string(info->type) : std::string()},
                           {kDSDescriptionVolumeCaseSensitiveKey, info && info->caseSensitive},
                           {kDSDescriptionVolumeSupportsBackupStoresKey, info && info->supportsBackupStores},
                           {kDSDescriptionVolumeEncryptedKey, volume.encrypted},
                           {kDSDescriptionVolumeReadOnlyKey, volume.readOnly},
                           {kDSDescriptionVolumeRolesKey, Array(volume.roles.begin(), volume.roles.end())}};
    // The path, quota and hint are set only when the record has them, so a reader can tell "no
    // quota" from a quota of some number, and a volume without a mount name has no path key.
    if (volume.mountName)
        description.set(kDSDescriptionVolumePathKey,
                        URL::fileURL(volumeMountPoint(world, volume).string(), true));
    if (volume.quota)
        description.set(kDSDescriptionVolumeQuotaKey, *volume.quota);
    if (volume.passphraseHint)
        description.set(kDSDescriptionVolumePassphraseHintKey, *volume.passphraseHint);
    return description;
}

// The location must come from the same disk set, because its indexes are used without a range
// check. Size and content start with the whole disk's values and are replaced by the case for the
// location's kind; the volume's keys are merged in last.
std::optional<Dictionary> describe(const World& world, const DiskSet& set, const DeviceLocation& location,
                                   const std::string& device) {
    using Kind = DeviceLocation::Kind;
    const DiskRecord& disk = set.disks[location.disk];
    Dictionary description{{kDSDescriptionMediaBSDNameKey, device},
                           {kDSDescriptionMediaNameKey, disk.mediaName},
                           {kDSDescriptionMediaWholeKey, location.kind == Kind::WholeDisk},
                           {kDSDescriptionDeviceInternalKey, disk.internal},
                           {kDSDescriptionDeviceProtocolKey, disk.protocol},
                           {kDSDescriptionWholeDiskKey, disk.device},
                           {kDSDescriptionPartitionSchemeKey, std::string(partitionSchemeName(disk.scheme))}};
    int64_t size = disk.size;
    std::string content = "Disk";
    switch (location.kind) {
    case Kind::WholeDisk:
        break;
    case Kind::Partition:
    // A bare partition and a volume directly on one share this case; what sets them apart is the
    // volume record looked up after the switch.
    case Kind::PartitionVolume: {
        const PartitionRecord& partition = disk.partitions[location.partition];
        size = partition.size;
        content = std::string(partitionContentName(partition.content));
        if (partition.container) {
            description.set(kDSDescriptionContainerKey, partition.container->device);
        }
        // The partition does not record its group, so the disk's groups are searched for one that
        // lists this device. If none does, the group key stays absent.
        if (partition.content == PartitionContent::PhysicalVolume)
            for (const LogicalVolumeGroupRecord& group : disk.logicalVolumeGroups)
                for (const std::string& physical : group.physicalVolumes)
                    if (physical == partition.device)
                        description.set(kDSDescriptionLogicalVolumeGroupKey, group.uuid);
        break;
    }
    case Kind::Container: {
        const PartitionRecord& partition = disk.partitions[location.partition];
        size = partition.size;
        content = "Container";
        description.set(kDSDescriptionPhysicalStoreKey, partition.device);
        break;
    }
    case Kind::ContainerVolume: {
        const PartitionRecord& partition = disk.partitions[location.partition];
        // A container volume reports the size of the partition behind its container, not a share
        // of it. With a 500 GB partition and a 50 GB quota, the media size is 500 GB and the quota
        // appears under its own key.
        size = partition.size;
        content = "ContainerVolume";
        description.set(kDSDescriptionContainerKey, partition.container->device);
        description.set(kDSDescriptionPhysicalStoreKey, partition.device);
        break;
    }
    case Kind::LogicalVolume: {
        const LogicalVolumeGroupRecord& group = disk.logicalVolumeGroups[location.group];
        // The size is the sum of the group's partitions: physical volumes of 200 GB and 300 GB
        // give 500 GB. Each logical volume of a group reports this same total.
        size = 0;
        for (const PartitionRecord& partition : disk.partitions)
            for (const std::string& physical : group.physicalVolumes)
                if (physical == partition.device)
                    size += partition.size;
        content = "LogicalVolume";
        description.set(kDSDescriptionLogicalVolumeGroupKey, group.uuid);
        break;
    }
    }
    description.set(kDSDescriptionMediaSizeKey, size);
    description.set(kDSDescriptionMediaContentKey, content);
    // Locations without a volume, such as a whole disk, keep the media keys alone.
    if (const VolumeRecord* volume = set.volume(location))
        description.merge(volumeDescription(world, *volume));
    return description;
}

// Answers nothing for a null session or one on a back end, which has no world to hold faults.
// Mount and unmount return the value as their error number; the lookups only test whether there is
// one.
std::optional<int64_t> takeFault(const DSSessionRef& session, std::string_view operation) {
    if (!session || !session->world())
        return std::nullopt;
    return session->world()->takeFault(dm::kFaultService, operation);
}

} // namespace

// The lock covers reading the pointer, not the executor behind it. The session does not own the
// run loop, which must therefore outlive its scheduling.
Executor* DSSession::runLoop() const {
    std::lock_guard lock(_mutex);
    return _runLoop;
}

void DSSession::schedule(Executor* runLoop) {
    std::lock_guard lock(_mutex);
    _runLoop = runLoop;
}

// A back end set for the process takes precedence, and the current world is then not consulted.
// When no world can be had either, the reason is logged, because the caller receives just a null
// session.
DSSessionRef DSSessionCreate() {
    if (auto backend = dm::currentDiskBackend())
        return DSSessionCreate(std::move(backend));
    Error error;
    auto world = World::current(&error);
    if (!world) {
        KLLog::error(kLogTag, "No world for a disk session: " + error.localizedDescription());
        return nullptr;
    }
    return DSSessionCreate(std::move(world));
}

DSSessionRef DSSessionCreate(std::shared_ptr<World> world) {
    // Registration comes before the checks, so the domain's error texts are available even when
    // creation fails.
    kl::dm::registerErrorDescriptions();
    if (!world)
        return nullptr;
    if (world->takeFault(dm::kFaultService, "sessionCreate"))
        return nullptr;
    return std::make_shared<DSSession>(std::move(world));
}

DSSessionRef DSSessionCreate(std::shared_ptr<dm::DiskBackend> backend) {
    kl::dm::registerErrorDescriptions();
    if (!backend)
        return nullptr;
    return std::make_shared<DSSession>(std::move(backend));
}

namespace kl::dm {
namespace {
std::mutex& backendMutex() {
    static std::mutex mutex;
    return mutex;
}
// A function-local static is built on first use, so the slot is ready even if another file's
// static initializer sets the back end.
std::shared_ptr<DiskBackend>& backendSlot() {
    static std::shared_ptr<DiskBackend> backend;
    return backend;
}
} // namespace

// Affects sessions created afterwards; existing ones hold their own shared pointer and keep the
// back end they began with.
void useDiskBackend(std::shared_ptr<DiskBackend> backend) {
    std::lock_guard lock(backendMutex());
    backendSlot() = std::move(backend);
}

std::shared_ptr<DiskBackend> currentDiskBackend() {
    std::lock_guard lock(backendMutex());
    return backendSlot();
}
} // namespace kl::dm

// Any other mode is logged but does not stop the scheduling, so callbacks still arrive on the
// given run loop.
void DSSessionScheduleWithRunLoop(const DSSessionRef& session, Executor& runLoop, std::string_view mode) {
    if (!session)
        return;
    if (mode != kDSDefaultRunLoopMode)
        KLLog::error(kLogTag, "Disk sessions run in the default run-loop mode only; scheduled there.");
    session->schedule(&runLoop);
}

void DSSessionUnscheduleFromRunLoop(const DSSessionRef& session, Executor& runLoop, std::string_view) {
    // The comparison keeps a newer schedule intact: if the session has moved from loop A to loop
    // B, unscheduling from A does nothing.
    if (session && session->runLoop() == &runLoop)
        session->schedule(nullptr);
}

DSDiskRef DSDiskCreateFromVolumePath(const DSSessionRef& session, const URL& volumePath) {
    if (!volumePath.isFileURL())
        return nullptr;
    return DSDiskCreateFromVolumePath(session, fs::path(volumePath.path()));
}

DSDiskRef DSDiskCreateFromVolumePath(const DSSessionRef& session, const fs::path& volumePath) {
    if (!session || volumePath.empty() || takeFault(session, "diskFromVolumePath"))
        return nullptr;
    if (const auto& backend = session->backend()) {
        auto device = backend->deviceAtMountPoint(volumePath);
        return device ? std::make_shared<DSDisk>(session, std::move(*device)) : nullptr;
    }
    const World& world = *session->world();
    Error error;
    const auto set = loadDisks(world, &error);
    if (!set) {
        KLLog::error(kLogTag, "Disks not read: " + error.localizedDescription());
        return nullptr;
    }
    // The path is tried as given first; resolving links is needed only when that finds no volume.
    auto location = set->locateMountPoint(world, volumePath);
    if (!location) {
        // The same folder reached through a link (a temporary folder behind /tmp, say).
        std::error_code code;
        const fs::path canonical = fs::weakly_canonical(volumePath, code);
        const fs::path root = fs::weakly_canonical(world.root(), code);
        if (!code && !root.empty()) {
            // Both sides are resolved, then the remainder is put back under the world's root as
            // the world spells it. With root /tmp/w, where /tmp links to /private/tmp, the path
            // /private/tmp/w/Volumes/A leaves Volumes/A and is looked up as /tmp/w/Volumes/A. A
            // remainder starting with ".." lies outside the world and is not tried.
            const fs::path relative = canonical.lexically_relative(root);
            if (!relative.empty() && *relative.begin() != "..")
                location = set->locateMountPoint(world, world.root() / relative);
        }
    }
    if (!location)
        return nullptr;
    return std::make_shared<DSDisk>(session, set->volume(*location)->device);
}

DSDiskRef DSDiskCreateFromDeviceName(const DSSessionRef& session, std::string_view deviceName) {
    if (!session || takeFault(session, "diskFromDeviceName"))
        return nullptr;
    // Stripping the prefix gives both spellings the same stored name: "/dev/disk3s1" becomes
    // "disk3s1", the form the lookups use.
    if (deviceName.substr(0, 5) == "/dev/")
        deviceName.remove_prefix(5);
    // The description serves purely as an existence test here; its contents are dropped.
    if (const auto& backend = session->backend())
        return backend->describe(deviceName) ? std::make_shared<DSDisk>(session, std::string(deviceName))
                                             : nullptr;
    Error error;
    const auto set = loadDisks(*session->world(), &error);
    if (!set) {
        KLLog::error(kLogTag, "Disks not read: " + error.localizedDescription());
        return nullptr;
    }
    if (!set->locate(deviceName))
        return nullptr;
    return std::make_shared<DSDisk>(session, std::string(deviceName));
}

std::optional<Dictionary> DSDiskCopyDescription(const DSDiskRef& disk) {
    if (!disk)
        return std::nullopt;
    if (const auto& backend = disk->session()->backend())
        return backend->describe(disk->device());
    const World& world = *disk->session()->world();
    Error error;
    const auto set = loadDisks(world, &error);
    if (!set) {
        KLLog::error(kLogTag, "Disks not read: " + error.localizedDescription());
        return std::nullopt;
    }
    // The disk may have gone since the reference was made, so its name is located again in the
    // newly loaded set.
    const auto location = set->locate(disk->device());
    if (!location)
        return std::nullopt;
    return describe(world, *set, *location, disk->device());
}

DSDiskRef DSDiskFromValue(const DSSessionRef& session, const Value& value) {
    if (!value.string())
        return nullptr;
    return DSDiskCreateFromDeviceName(session, *value.string());
}

// Elements that are not strings or name no known disk are skipped, so the result can be shorter
// than the array and positions need not correspond. A value that is not an array gives an empty
// list.
std::vector<DSDiskRef> DSDisksFromValue(const DSSessionRef& session, const Value& value) {
    std::vector<DSDiskRef> disks;
    if (const Array* array = value.array())
        for (const Value& element : *array)
            if (auto disk = DSDiskFromValue(session, element))
                disks.push_back(std::move(disk));
    return disks;
}

int32_t DSDiskUnmount(const DSDiskRef& disk, uint32_t flags) {
    if (!disk)
        return kDMErrorDiskNotFound;
    if (const auto fault = takeFault(disk->session(), "unmount"))
        return static_cast<int32_t>(*fault);
    // The force bit reaches back ends only; on a world the flags have no effect.
    if (const auto& backend = disk->session()->backend())
        return backend->unmount(disk->device(), flags & kDSUnmountForce);
    return dm::changeMount(*disk->session()->world(), disk->device(), false);
}

int32_t DSDiskMount(const DSDiskRef& disk) {
    if (!disk)
        return kDMErrorDiskNotFound;
    if (const auto fault = takeFault(disk->session(), "mount"))
        return static_cast<int32_t>(*fault);
    if (const auto& backend = disk->session()->backend())
        return backend->mount(disk->device());
    // Mounting and unmounting a world's volume share one routine, and the last argument picks the
    // direction: true mounts, false unmounts.
    return dm::changeMount(*disk->session()->world(), disk->device(), true);
}

int32_t DSDiskEject(const DSDiskRef& disk) {
    if (!disk)
        return kDMErrorDiskNotFound;
    if (const auto& backend = disk->session()->backend())
        return backend->eject(disk->device());
    // A world's disks are never unplugged.
    return kDMErrorUnsupportedScheme;
}
