#pragma once

#include "Platform/Services/DiskManagement/DMManager.h"

#include <memory>
#include <string>
#include <vector>

// Entries of physicalVolumesForLogicalVolumeGroup.
inline constexpr char kDMPhysicalVolumeDSDiskRefKey[] = "DSDiskRef"; // device name of the partition
inline constexpr char kDMPhysicalVolumeSizeKey[] = "Size";           // integer bytes

// Legacy logical volume groups: physical volumes (partitions) joined into logical volumes. A group is named
// by its UUID.
class DMStratum {
public:
    explicit DMStratum(std::shared_ptr<DMManager> manager)
        : _manager(std::move(manager)) {}

    // The logical volume and the group of a disk: a logical volume itself, or a physical volume of a group
    // (then its first logical volume, null when the group has none). Fault: DiskManagement
    // logicalVolumeForDisk.
    int32_t logicalVolumeAndLogicalVolumeGroupForDisk(const DSDiskRef& disk, DSDiskRef* logicalVolume,
                                                      std::string* logicalVolumeGroup) const;
    // Fault: DiskManagement physicalVolumesForGroup.
    int32_t physicalVolumesForLogicalVolumeGroup(const std::string& logicalVolumeGroup,
                                                 std::vector<kl::Dictionary>* dictionaries) const;

    // Destroys the group: its logical volumes and their contents are lost; each physical volume becomes a
    // plain, empty, mounted volume ("Plank Journaled", named after the group's first logical volume) that can
    // be repartitioned or erased next. The callbacks name the last physical volume. Faults: DiskManagement
    // destroyLogicalVolumeGroup, destroyLogicalVolumeGroup.start.
    int32_t destroyLogicalVolumeGroup(const std::string& logicalVolumeGroup, const kl::Dictionary& options);

private:
    std::shared_ptr<DMManager> _manager;
};
