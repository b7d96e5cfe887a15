#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Services/World/World.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kl::world {

// Volume roles the world knows: "System" (the read-only system volume), "Data", "Backup".
inline constexpr char kVolumeRoleSystem[] = "System";
inline constexpr char kVolumeRoleData[] = "Data";
inline constexpr char kVolumeRoleBackup[] = "Backup";

// A volume: a file system with a name and an identity. Mounted, its contents are the directory
// volumes/MOUNTNAME/; unmounted, disks/store/UUID/.
struct VolumeRecord {
    std::string device; // "disk2s2", "disk3s1"
    std::string uuid;   // upper-case, 8-4-4-4-12
    std::string name;
    std::string personality; // a FileSystems personality
    std::vector<std::string> roles;
    bool encrypted = false;
    std::optional<std::string> passphraseHint;
    std::optional<int64_t> quota; // bytes; container volumes only
    bool readOnly = false;
    std::optional<std::string> mountName; // set while mounted

    bool hasRole(std::string_view role) const;
    bool operator==(const VolumeRecord&) const = default;
};

// A container: made on one physical store (a partition), holds volumes that share its space.
struct ContainerRecord {
    std::string device; // the container's own disk, "disk3"
    std::string uuid;
    std::vector<VolumeRecord> volumes;
    bool operator==(const ContainerRecord&) const = default;
};

// A legacy logical volume group: physical volumes (partitions of the disk) joined into logical volumes.
struct LogicalVolumeGroupRecord {
    std::string uuid;
    std::string name;
    std::vector<std::string> physicalVolumes; // partition devices
    std::vector<VolumeRecord> logicalVolumes; // each with a device of its own, "disk4"
    bool operator==(const LogicalVolumeGroupRecord&) const = default;
};

enum class PartitionContent { Free, Volume, ContainerStore, PhysicalVolume, EFI };
std::string_view partitionContentName(PartitionContent content);

struct PartitionRecord {
    std::string device; // "disk2s1"
    int64_t size = 0;
    PartitionContent content = PartitionContent::Free;
    std::optional<VolumeRecord> volume;       // content Volume
    std::optional<ContainerRecord> container; // content ContainerStore
    bool operator==(const PartitionRecord&) const = default;
};

enum class PartitionScheme { None, GPT, MBR };
std::string_view partitionSchemeName(PartitionScheme scheme);

// One physical disk, with everything on it: disks/DEVICE.plist.
struct DiskRecord {
    std::string device; // "disk2"
    std::string mediaName;
    int64_t size = 0;
    bool internal = false;
    std::string protocol = "USB"; // how it is attached: "PCI", "SATA", "USB", "Thunderbolt", "Virtual"
    PartitionScheme scheme = PartitionScheme::GPT;
    std::vector<PartitionRecord> partitions;
    std::vector<LogicalVolumeGroupRecord> logicalVolumeGroups;

    Value toValue() const;
    // `file` names the source in the error ("disks/disk2.plist").
    static std::optional<DiskRecord> fromValue(const Value& value, std::string_view file,
                                               Error* error = nullptr);
    bool operator==(const DiskRecord&) const = default;
};

// Where a device is in the world's disks.
struct DeviceLocation {
    enum class Kind { WholeDisk, Partition, PartitionVolume, Container, ContainerVolume, LogicalVolume };
    Kind kind = Kind::WholeDisk;
    size_t disk = 0;
    size_t partition = 0; // Partition, PartitionVolume, Container, ContainerVolume
    size_t group = 0;     // LogicalVolume
    size_t volume = 0;    // ContainerVolume, LogicalVolume
};

// All disks of a world, as read together. Methods that look things up return null or nullopt when absent.
struct DiskSet {
    std::vector<DiskRecord> disks;

    std::optional<DeviceLocation> locate(std::string_view device) const;
    const VolumeRecord* volume(const DeviceLocation& location) const;
    VolumeRecord* volume(const DeviceLocation& location);
    const VolumeRecord* volumeWithDevice(std::string_view device) const;
    // The mounted volume whose mount point is `mountPoint` (a path inside the world's volumes/).
    std::optional<DeviceLocation> locateMountPoint(const World& world,
                                                   const std::filesystem::path& mountPoint) const;
    // Every volume, in disk order.
    std::vector<DeviceLocation> volumes() const;

    // A device number not used by any disk, container or logical volume ("disk7" → 8).
    int64_t nextDeviceNumber() const;
    // A mount name not used by a mounted volume nor by a directory in volumes/: "Name", "Name 1", …
    std::string uniqueMountName(const World& world, std::string_view name) const;
};

// A volume name the world can use as a directory name: no "/" or NUL, not "." or "..", at most 255 bytes.
bool isValidVolumeName(std::string_view name);
std::string newVolumeUUID();

// Where a volume's contents are: its mount point when mounted, else its store.
std::filesystem::path volumeMountPoint(const World& world,
                                       const VolumeRecord& volume); // empty when unmounted
std::filesystem::path volumeContentsPath(const World& world, const VolumeRecord& volume);

// Reads every disks/*.plist. A damaged file fails the whole read (Corrupt, naming the file): a caller that
// changed disks on a partial view could lose what it did not see.
std::optional<DiskSet> loadDisks(const World& world, Error* error = nullptr);
bool saveDisk(const World& world, const DiskRecord& disk, Error* error = nullptr);
bool removeDiskFile(const World& world, std::string_view device, Error* error = nullptr);

// Bytes under a directory (regular files, not following links); 0 when it is missing.
int64_t directorySize(const std::filesystem::path& path);

} // namespace kl::world
