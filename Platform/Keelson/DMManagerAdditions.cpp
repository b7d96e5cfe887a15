#include "Platform/Keelson/DMManagerAdditions.h"

// The service does the work; these name the two operations as the preparation knows them.

int32_t kl_repartitionDisk(DMManager& manager, const DSDiskRef& disk, std::string_view personality,
                           std::string_view name) {
    if (!disk)
        return kDMErrorDiskNotFound;
    return manager.partitionDisk(disk, DMPartitionScheme::GPT, personality, name);
}

int32_t kl_eraseDisk(DMManager& manager, const DSDiskRef& disk, std::string_view name,
                     std::string_view personality) {
    if (!disk)
        return kDMErrorDiskNotFound;
    return manager.eraseVolume(disk, name, personality);
}
