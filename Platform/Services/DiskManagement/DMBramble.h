#pragma once

#include "Platform/Services/DiskManagement/DMFilesystem.h"
#include "Platform/Services/DiskManagement/DMManager.h"

#include <memory>
#include <optional>
#include <vector>

// Options of addVolumeToContainer.
inline constexpr char kDMVolumeRoleBackupKey[] = "VolumeRoleBackup";         // Boolean
inline constexpr char kDMVolumeCryptoPassdataKey[] = "VolumeCryptoPassdata"; // data, not empty: encrypted
inline constexpr char kDMVolumeCryptoPassphraseHintKey[] = "VolumeCryptoPassphraseHint"; // string
inline constexpr char kDMVolumeQuotaKey[] = "VolumeQuota"; // integer bytes, ≥ 0

// Containers of the container file system and their volumes.
class DMBramble {
public:
    explicit DMBramble(std::shared_ptr<DMManager> manager)
        : _manager(std::move(manager)) {}

    // Synchronous lookups: 0 with the out-parameter set, or an error number (out-parameter untouched).
    // Faults: DiskManagement containerForVolume, containerForPhysicalStore, volumesForContainer.
    int32_t containerForVolume(const DSDiskRef& volume, DSDiskRef* container) const;
    int32_t containerForPhysicalStore(const DSDiskRef& disk, DSDiskRef* container) const;
    int32_t volumesForContainer(const DSDiskRef& container, std::vector<DSDiskRef>* volumes) const;

    // Adds a volume to the container (options above; a quota may not exceed the container). Result:
    // kDMNewDiskDSDiskRefKey. The container needs free space (kDMErrorNotEnoughSpace otherwise).
    // Faults: DiskManagement addVolume, addVolume.start.
    // Like deleteVolume, it reports progress and its finish but no start: its callers announce the start
    // themselves, on the calling thread, so that a failure to begin reads like any other.
    int32_t addVolumeToContainer(const DSDiskRef& container,
                                 const std::shared_ptr<const DMFilesystem>& filesystem, std::string_view name,
                                 const kl::Dictionary& options);

    // Deletes a container volume and its contents (unmounting it first). Faults: DiskManagement
    // deleteVolume, deleteVolume.start.
    int32_t deleteVolume(const DSDiskRef& volume, const std::optional<kl::Dictionary>& options);

    const std::shared_ptr<DMManager>& manager() const { return _manager; }

private:
    std::shared_ptr<DMManager> _manager;
};
