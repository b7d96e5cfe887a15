/*
 * Looks up logical volume groups and dissolves them into plain volumes. The two lookups read a
 * disk set supplied by prepareLookup and answer at once. Destroying a group instead builds a check
 * and a commit, both of which find the group again by UUID, and hands them to the manager's start,
 * so its outcome arrives through the delegate. A group's physical volumes are partitions of the
 * disk record that holds the group, matched by device name.
 */
#include "Platform/Services/DiskManagement/DMStratum.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Services/DiskManagement/DiskWork.h"
#include "Platform/Services/World/FileSystems.h"

using namespace kl;
using namespace kl::world;
using kl::dm::FolderChanges;
using kl::dm::Outcome;
using kl::dm::prepareLookup;

namespace {

// Indexes rather than pointers, good only for the set they were found in and only until its disks
// or groups are added or removed.
struct GroupPlace {
    size_t disk = 0;
    size_t group = 0;
};

std::optional<GroupPlace> findGroup(const DiskSet& set, std::string_view uuid) {
    for (size_t d = 0; d < set.disks.size(); ++d)
        for (size_t g = 0; g < set.disks[d].logicalVolumeGroups.size(); ++g)
            if (set.disks[d].logicalVolumeGroups[g].uuid == uuid)
                return GroupPlace{d, g};
    return std::nullopt;
}

} // namespace

// Accepts either a logical volume, which is returned itself, or a partition that serves as a
// physical volume, which yields the group's first logical volume. Either out-parameter may be null
// if the caller does not want it.
int32_t DMStratum::logicalVolumeAndLogicalVolumeGroupForDisk(const DSDiskRef& disk, DSDiskRef* logicalVolume,
                                                             std::string* logicalVolumeGroup) const {
    DSSessionRef session;
    std::optional<DiskSet> set;
    if (const int32_t problem = prepareLookup(_manager, "logicalVolumeForDisk", session, set))
        return problem;
    const auto location = disk ? set->locate(disk->device()) : std::nullopt;
    if (!location)
        return kDMErrorDiskNotFound;
    const DiskRecord& record = set->disks[location->disk];
    if (location->kind == DeviceLocation::Kind::LogicalVolume) {
        if (logicalVolume)
            *logicalVolume = std::make_shared<DSDisk>(session, disk->device());
        if (logicalVolumeGroup)
            *logicalVolumeGroup = record.logicalVolumeGroups[location->group].uuid;
        return 0;
    }
    if (location->kind == DeviceLocation::Kind::Partition)
        for (const LogicalVolumeGroupRecord& group : record.logicalVolumeGroups)
            for (const std::string& physical : group.physicalVolumes)
                if (physical == disk->device()) {
                    // A group without logical volumes still counts as found: the call returns 0
                    // with the logical volume set to null, so callers must test it.
                    if (logicalVolume)
                        *logicalVolume =
                            group.logicalVolumes.empty()
                                ? nullptr
                                : std::make_shared<DSDisk>(session, group.logicalVolumes.front().device);
                    if (logicalVolumeGroup)
                        *logicalVolumeGroup = group.uuid;
                    return 0;
                }
    return kDMErrorNotInLogicalVolumeGroup;
}

int32_t DMStratum::physicalVolumesForLogicalVolumeGroup(const std::string& logicalVolumeGroup,
                                                        std::vector<Dictionary>* dictionaries) const {
    DSSessionRef session;
    std::optional<DiskSet> set;
    if (const int32_t problem = prepareLookup(_manager, "physicalVolumesForGroup", session, set))
        return problem;
    const auto place = findGroup(*set, logicalVolumeGroup);
    if (!place)
        return kDMErrorLogicalVolumeGroupNotFound;
    const DiskRecord& disk = set->disks[place->disk];
    if (dictionaries) {
        // Cleared only once the group is known, so an error leaves the caller's vector as it was.
        dictionaries->clear();
        for (const std::string& physical : disk.logicalVolumeGroups[place->group].physicalVolumes) {
            // Stays 0 if no partition of the disk has the physical volume's device name; the entry
            // is listed all the same.
            int64_t size = 0;
            for (const PartitionRecord& partition : disk.partitions)
                if (partition.device == physical)
                    size = partition.size;
            dictionaries->push_back(
                Dictionary{{kDMPhysicalVolumeDSDiskRefKey, physical}, {kDMPhysicalVolumeSizeKey, size}});
        }
    }
    return 0;
}

// Turns each physical volume's partition into a plain mounted volume; the contents of the logical
// volumes are lost. The options are ignored.
int32_t DMStratum::destroyLogicalVolumeGroup(const std::string& logicalVolumeGroup, const Dictionary&) {
    if (!_manager)
        return kDMErrorSessionUnavailable;
    const DSSessionRef session = _manager->defaultDSSession();
    if (!session)
        return kDMErrorSessionUnavailable;
    // Needs a world session: one without a world is refused here, before anything is loaded or
    // started.
    if (!session->world())
        return kDMErrorUnsupportedScheme;
    // The callbacks name the last physical volume: the disk the caller goes on with.
    DSDiskRef named;
    std::string busy;
    // This early load only supplies the disk for the callbacks and the busy key. If the group is
    // not found both stay empty, and the check in start reports the error.
    if (const auto set = loadDisks(*session->world()))
        if (const auto place = findGroup(*set, logicalVolumeGroup)) {
            const auto& group = set->disks[place->disk].logicalVolumeGroups[place->group];
            busy = set->disks[place->disk].device;
            if (!group.physicalVolumes.empty())
                named = std::make_shared<DSDisk>(session, group.physicalVolumes.back());
        }
    auto check = [logicalVolumeGroup](const DiskSet& set) -> int32_t {
        const auto place = findGroup(set, logicalVolumeGroup);
        if (!place)
            return kDMErrorLogicalVolumeGroupNotFound;
        for (const VolumeRecord& volume :
             set.disks[place->disk].logicalVolumeGroups[place->group].logicalVolumes)
            if (volume.hasRole(kVolumeRoleSystem))
                return kDMErrorVolumeInUse;
        return 0;
    };
    auto commit = [logicalVolumeGroup](const World& world, DiskSet& set) -> Outcome {
        const auto place = findGroup(set, logicalVolumeGroup);
        DiskRecord& disk = set.disks[place->disk];
        // A copy, because the record is erased from the disk below while its volumes and physical
        // volume names are still needed.
        const LogicalVolumeGroupRecord group = disk.logicalVolumeGroups[place->group];
        FolderChanges folders(world);
        for (const VolumeRecord& volume : group.logicalVolumes)
            if (const int failure = folders.discard(volumeContentsPath(world, volume)))
                return {kDMErrorWriteFailed, failure, std::nullopt};
        // The group leaves the set before the new volumes are made, so makeMountedVolume is given
        // a set that no longer contains the old logical volumes.
        disk.logicalVolumeGroups.erase(disk.logicalVolumeGroups.begin() +
                                       static_cast<std::ptrdiff_t>(place->group));
        const std::string baseName =
            group.logicalVolumes.empty() ? "Untitled" : group.logicalVolumes.front().name;
        const FileSystemInfo& plank = *fileSystemForPersonality(kPlankPersonality);
        int index = 0;
        // Goes through the partition map, so names are given in map order, whatever the order of
        // the group's own list.
        for (PartitionRecord& partition : disk.partitions) {
            if (std::find(group.physicalVolumes.begin(), group.physicalVolumes.end(), partition.device) ==
                group.physicalVolumes.end())
                continue;
            VolumeRecord volume;
            volume.device = partition.device;
            volume.uuid = newVolumeUUID();
            // The first volume takes the plain name and later ones a number from 2 up: with a
            // first logical volume called "Data" and three physical volumes, they become "Data",
            // "Data 2" and "Data 3". The increment takes place in the condition, so `index`
            // already has the new value in the last branch.
            volume.name = index++ == 0 ? baseName : baseName + " " + std::to_string(index);
            volume.personality = std::string(plank.personality);
            if (const int failure = dm::makeMountedVolume(world, set, folders, volume))
                return {kDMErrorWriteFailed, failure, std::nullopt};
            // Set only after the volume has been made, and together with the record, so that the
            // content kind and the volume agree.
            partition.content = PartitionContent::Volume;
            partition.volume = std::move(volume);
        }
        return dm::saveAndSettle(world, disk, folders);
    };
    return _manager->start({"destroyLogicalVolumeGroup", named, busy, true,
                            "Destroying logical volume group " + logicalVolumeGroup, check, commit});
}
