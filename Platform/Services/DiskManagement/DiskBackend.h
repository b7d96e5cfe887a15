#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::dm {

// Disks that are not a world's: what a disk session needs from the machine. Devices are named as the
// machine names them ("sdb1", "loop0p1"). Every call may block (it asks the system's disk service) and is
// safe from any thread; the manager runs the long ones on a worker thread. Error numbers are those of
// DiskManagementErrors.h.
class DiskBackend {
public:
    virtual ~DiskBackend() = default;

    // Every block device the back end offers, whole disks before their partitions.
    virtual std::vector<std::string> devices() = 0;
    // The description of a device, with the keys of DiskSession.h; nullopt when it is gone.
    virtual std::optional<Dictionary> describe(std::string_view device) = 0;
    // The device whose file system is mounted exactly at the path.
    virtual std::optional<std::string> deviceAtMountPoint(const std::filesystem::path& path) = 0;

    virtual int32_t mount(std::string_view device) = 0;
    virtual int32_t unmount(std::string_view device, bool force) = 0;
    // Unmounts everything on the disk that holds the device and powers it off or detaches it.
    virtual int32_t eject(std::string_view device) = 0;

    // 0 when the operation may start on the device (the same checks run again when it runs).
    virtual int32_t checkPartitionDisk(std::string_view device, std::string_view personality,
                                       std::string_view name) = 0;
    virtual int32_t checkErase(std::string_view device, std::string_view personality,
                               std::string_view name) = 0;
    // The physical disk that holds the device: one operation runs on it at a time.
    virtual std::string wholeDiskOf(std::string_view device) = 0;
    // The long operations, run on a worker thread: 0 and the result dictionary (the keys of DMManager.h),
    // or an error number and, when the system said why, its text in `detail`.
    virtual int32_t partitionDiskGPT(std::string_view device, std::string_view personality,
                                     std::string_view name, Dictionary& result, std::string& detail) = 0;
    virtual int32_t erase(std::string_view device, std::string_view personality, std::string_view name,
                          Dictionary& result, std::string& detail) = 0;

    // Containers and their volumes (DMBramble): the lookups answer 0 and fill the out-parameter, or an
    // error number; a back end without containers answers kDMErrorUnsupportedScheme.
    virtual int32_t containerForVolume(std::string_view volume, std::string& container) = 0;
    virtual int32_t containerForPhysicalStore(std::string_view store, std::string& container) = 0;
    virtual int32_t volumesForContainer(std::string_view container, std::vector<std::string>& volumes) = 0;
    // The options of DMBramble::addVolumeToContainer, checked by the caller.
    struct NewVolume {
        std::string name;
        std::string personality;
        bool backupRole = false;
        std::string password; // empty: not encrypted
        std::optional<std::string> passphraseHint;
        std::optional<int64_t> quota;
    };
    virtual int32_t checkAddVolume(std::string_view container, const NewVolume& volume) = 0;
    virtual int32_t addVolume(std::string_view container, const NewVolume& volume, Dictionary& result,
                              std::string& detail) = 0;
    virtual int32_t deleteVolume(std::string_view volume, std::string& detail) = 0;

    // Called (on the back end's own thread) after disks appeared, changed or went; a burst of changes gives
    // one call. The returned object stops the calls when destroyed: none runs after that.
    using Observer = std::function<void()>;
    virtual std::shared_ptr<void> observe(Observer observer) = 0;
};

// The back end of new disk sessions (DSSessionCreate()): null for the current world. A program that runs on
// the machine sets it once at start-up.
void useDiskBackend(std::shared_ptr<DiskBackend> backend);
std::shared_ptr<DiskBackend> currentDiskBackend();

} // namespace kl::dm
