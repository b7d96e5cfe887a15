/*
 * Models the disks of a world as nested records (disk, partition, container or volume group,
 * volume) and moves them to and from property lists, one per disk. Loading reads and checks the
 * lists one by one, then checks device names across them, so the lookups can take the first match
 * as the right one. Those lookups trade in DeviceLocation, a set of indexes into the nested
 * vectors, which stays good only while the vectors keep their shape. Mount state is a single
 * optional name in the volume record, and the path helpers derive from it where the contents lie.
 * Changes are made to the records in memory and reach the disk when the owning disk is saved.
 */
#include "Platform/Services/World/DiskModel.h"

#include "Platform/Services/World/FileSystems.h"
#include "Platform/Services/World/PasswordHash.h"
#include "Platform/Services/World/RecordReader.h"
#include "Platform/Services/World/WorldError.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace kl::world {

namespace fs = std::filesystem;

namespace {

// These spellings are the stored form. The same table serves writing and reading, so a changed
// text makes lists that are already saved unreadable, and a new enumerator needs a row here or it
// is written as “Free”.
constexpr std::pair<PartitionContent, std::string_view> kContentNames[] = {
    {PartitionContent::Free, "Free"},
    {PartitionContent::Volume, "Volume"},
    {PartitionContent::ContainerStore, "ContainerStore"},
    {PartitionContent::PhysicalVolume, "PhysicalVolume"},
    {PartitionContent::EFI, "EFI"},
};
constexpr std::pair<PartitionScheme, std::string_view> kSchemeNames[] = {
    {PartitionScheme::None, "None"},
    {PartitionScheme::GPT, "GPT"},
    {PartitionScheme::MBR, "MBR"},
};

// Compares exactly, case included: “GPT” is found, “gpt” is not. An unknown name gives nullopt
// rather than a default, so the caller can reject the record instead of changing its meaning.
template <class E, size_t N>
std::optional<E> fromName(const std::pair<E, std::string_view> (&table)[N], std::string_view name) {
    for (const auto& [value, text] : table)
        if (text == name)
            return value;
    return std::nullopt;
}

Array stringArray(const std::vector<std::string>& strings) {
    return Array(strings.begin(), strings.end());
}

// The counterpart of readVolume(): a key added to one belongs in the other too, or the value is
// lost on the next save.
Value volumeValue(const VolumeRecord& volume) {
    Dictionary dictionary{{"Device", volume.device},
                          {"UUID", volume.uuid},
                          {"Name", volume.name},
                          {"Personality", volume.personality},
                          {"Roles", stringArray(volume.roles)},
                          {"Encrypted", volume.encrypted},
                          {"ReadOnly", volume.readOnly}};
    // Unset optionals leave their key out altogether, and reading turns the absent key back into
    // nullopt. For MountName that absence is what marks a volume as unmounted.
    if (volume.passphraseHint)
        dictionary.set("PassphraseHint", *volume.passphraseHint);
    if (volume.quota)
        dictionary.set("Quota", *volume.quota);
    if (volume.mountName)
        dictionary.set("MountName", *volume.mountName);
    return dictionary;
}

// Reads with a reader of its own and hands a problem up to the parent's. The returned record may
// be half filled in that case, so callers have to look at the parent reader before they use it.
VolumeRecord readVolume(const Value& value, RecordReader& parent) {
    RecordReader reader(value, parent.context());
    VolumeRecord volume;
    volume.device = reader.string("Device");
    volume.uuid = reader.string("UUID");
    volume.name = reader.string("Name");
    volume.personality = reader.string("Personality");
    volume.roles = reader.strings("Roles");
    volume.encrypted = reader.boolean("Encrypted", false);
    volume.passphraseHint = reader.optionalString("PassphraseHint");
    volume.quota = reader.optionalInteger("Quota");
    volume.readOnly = reader.boolean("ReadOnly", false);
    volume.mountName = reader.optionalString("MountName");
    // The checks on meaning run only while the reader is still fine, so a missing key is reported
    // as such and not as an unknown personality with an empty name.
    if (reader.ok() && !fileSystemForPersonality(volume.personality))
        reader.fail("the volume “" + volume.name + "” has the unknown personality “" + volume.personality +
                    "”");
    // The mount name becomes one directory name under the volumes folder. A “/” in it would make
    // the mount point lie somewhere else.
    if (reader.ok() && volume.mountName && !isValidVolumeName(*volume.mountName))
        reader.fail("the volume “" + volume.name + "” has an unusable mount name");
    // The UUID names the directory that holds the contents while unmounted, so it has to be a
    // single path component: empty or “.” would mean the store folder itself, “..” its parent. The
    // 8-4-4-4-12 form is not checked here.
    if (reader.ok() && (volume.uuid.empty() || volume.uuid.find('/') != std::string::npos ||
                        volume.uuid == "." || volume.uuid == ".."))
        reader.fail("the volume “" + volume.name + "” has an unusable UUID");
    if (!reader.ok())
        parent.fail(*reader.problem());
    return volume;
}

// Returns false for names without the prefix, without digits after it, or with a number too large
// for 64 bits. Text after the digits is ignored, so a caller that wants a whole-disk name must
// check for that itself.
bool deviceNumber(std::string_view device, int64_t& number) {
    // "disk12", "disk12s3": the number after "disk".
    if (device.substr(0, 4) != "disk")
        return false;
    const char* begin = device.data() + 4;
    const char* end = device.data() + device.size();
    // Parsing stops at the first character that is not a digit: “disk12s3” gives 12 and leaves
    // “s3” unread. The prefix test above ensures that begin is not past the end, and for plain
    // “disk” the range is empty and the parse fails.
    const auto result = std::from_chars(begin, end, number);
    return result.ec == std::errc() && result.ptr != begin;
}

} // namespace

bool VolumeRecord::hasRole(std::string_view role) const {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// The view points at a string literal, so it stays valid for the life of the program.
std::string_view partitionContentName(PartitionContent content) {
    for (const auto& [value, text] : kContentNames)
        if (value == content)
            return text;
    return "Free";
}

std::string_view partitionSchemeName(PartitionScheme scheme) {
    for (const auto& [value, text] : kSchemeNames)
        if (value == scheme)
            return text;
    return "None";
}

// Writes the form that fromValue() reads. Volumes appear in three places (partition, container,
// volume group) and all go through volumeValue(), so they share one layout.
Value DiskRecord::toValue() const {
    Array partitionValues;
    for (const PartitionRecord& partition : partitions) {
        Dictionary entry{{"Device", partition.device},
                         {"Size", partition.size},
                         {"Content", std::string(partitionContentName(partition.content))}};
        // Volume and Container are written by what the record holds, not by its content kind. A
        // record where the two disagree is still written, but fromValue() refuses it on the next
        // load.
        if (partition.volume)
            entry.set("Volume", volumeValue(*partition.volume));
        if (partition.container) {
            Array volumes;
            for (const VolumeRecord& volume : partition.container->volumes)
                volumes.push_back(volumeValue(volume));
            entry.set("Container", Dictionary{{"Device", partition.container->device},
                                              {"UUID", partition.container->uuid},
                                              {"Volumes", std::move(volumes)}});
        }
        partitionValues.push_back(std::move(entry));
    }
    Array groups;
    for (const LogicalVolumeGroupRecord& group : logicalVolumeGroups) {
        Array logical;
        for (const VolumeRecord& volume : group.logicalVolumes)
            logical.push_back(volumeValue(volume));
        groups.push_back(Dictionary{{"UUID", group.uuid},
                                    {"Name", group.name},
                                    {"PhysicalVolumes", stringArray(group.physicalVolumes)},
                                    {"LogicalVolumes", std::move(logical)}});
    }
    return Dictionary{{"Version", int64_t{1}},
                      {"Device", device},
                      {"MediaName", mediaName},
                      {"Size", size},
                      {"Internal", internal},
                      {"Protocol", protocol},
                      {"PartitionScheme", std::string(partitionSchemeName(scheme))},
                      {"Partitions", std::move(partitionValues)},
                      {"LogicalVolumeGroups", std::move(groups)}};
}

// Problems climb from the innermost reader to the disk's: volume to container to partition to
// disk. They become a single error at the end, and a half-read disk is never returned.
std::optional<DiskRecord> DiskRecord::fromValue(const Value& value, std::string_view file, Error* error) {
    RecordReader reader(value, std::string(file));
    DiskRecord disk;
    // The version is looked at before the other keys, because a later layout may lack or rename
    // them. Version 2 thus gives NewerVersion rather than a report of damage.
    if (reader.integer("Version", 1) > 1) {
        if (error)
            *error =
                worldError(WorldErrorCode::NewerVersion, "The disk file “" + std::string(file) +
                                                             "” was made by a newer version of Keelson.");
        return std::nullopt;
    }
    disk.device = reader.string("Device");
    disk.mediaName = reader.string("MediaName");
    disk.size = reader.integer("Size");
    disk.internal = reader.boolean("Internal", false);
    disk.protocol = reader.optionalString("Protocol").value_or("USB");
    const std::string scheme = reader.string("PartitionScheme");
    if (reader.ok()) {
        if (auto parsed = fromName(kSchemeNames, scheme))
            disk.scheme = *parsed;
        else
            reader.fail("the partition scheme “" + scheme + "” is unknown");
    }
    // A partition is added to the disk only after its own reader has passed all checks. The first
    // bad one ends the loop, as the disk is refused anyway.
    for (const Value& entry : reader.array("Partitions")) {
        RecordReader partitionReader(entry, std::string(file));
        PartitionRecord partition;
        partition.device = partitionReader.string("Device");
        partition.size = partitionReader.integer("Size");
        const std::string content = partitionReader.string("Content");
        if (partitionReader.ok()) {
            if (auto parsed = fromName(kContentNames, content))
                partition.content = *parsed;
            else
                partitionReader.fail("the partition content “" + content + "” is unknown");
        }
        if (const Value* volume = partitionReader.optionalDictionary("Volume"))
            partition.volume = readVolume(*volume, partitionReader);
        if (const Value* container = partitionReader.optionalDictionary("Container")) {
            RecordReader containerReader(*container, std::string(file));
            ContainerRecord record;
            record.device = containerReader.string("Device");
            record.uuid = containerReader.string("UUID");
            for (const Value& volume : containerReader.array("Volumes"))
                record.volumes.push_back(readVolume(volume, containerReader));
            if (!containerReader.ok())
                partitionReader.fail(*containerReader.problem());
            partition.container = std::move(record);
        }
        // Content and record must agree in both directions. Content Volume without a record fails
        // (true against false), and so does content EFI with one (false against true). The lookups
        // in DiskSet go by the record alone, so a mismatch would let a partition pass for
        // something it does not claim to be.
        if (partitionReader.ok() &&
            (partition.content == PartitionContent::Volume) != partition.volume.has_value())
            partitionReader.fail("partition " + partition.device + " does not match its content");
        // The same rule for containers: a ContainerStore has one, and no other content may.
        if (partitionReader.ok() &&
            (partition.content == PartitionContent::ContainerStore) != partition.container.has_value())
            partitionReader.fail("partition " + partition.device + " does not match its content");
        if (!partitionReader.ok()) {
            reader.fail(*partitionReader.problem());
            break;
        }
        disk.partitions.push_back(std::move(partition));
    }
    for (const Value& entry : reader.array("LogicalVolumeGroups")) {
        RecordReader groupReader(entry, std::string(file));
        LogicalVolumeGroupRecord group;
        group.uuid = groupReader.string("UUID");
        // A volume group may go without a name, which reads as an empty string; the UUID has no
        // such fallback.
        group.name = groupReader.optionalString("Name").value_or("");
        group.physicalVolumes = groupReader.strings("PhysicalVolumes");
        for (const Value& volume : groupReader.array("LogicalVolumes"))
            group.logicalVolumes.push_back(readVolume(volume, groupReader));
        if (!groupReader.ok()) {
            reader.fail(*groupReader.problem());
            break;
        }
        disk.logicalVolumeGroups.push_back(std::move(group));
    }
    int64_t number = 0;
    // Building the name again from its number catches what deviceNumber() lets through: “disk2s1”
    // and “disk02” both parse to 2, and neither equals “disk2”. The device is also the file name
    // under which the disk is saved.
    if (reader.ok() && (!deviceNumber(disk.device, number) || disk.device != "disk" + std::to_string(number)))
        reader.fail("“" + disk.device + "” is not a whole-disk device name");
    if (reader.ok() && disk.size < 0)
        reader.fail("the disk size is negative");
    if (!reader.ok()) {
        if (error)
            *error = corruptFileError(file, *reader.problem());
        return std::nullopt;
    }
    return disk;
}

// Returns the first match in disk order, which is the only one as long as device names are unique;
// loadDisks() checks that, and code that adds devices has to keep it so.
std::optional<DeviceLocation> DiskSet::locate(std::string_view device) const {
    using Kind = DeviceLocation::Kind;
    for (size_t d = 0; d < disks.size(); ++d) {
        const DiskRecord& disk = disks[d];
        if (disk.device == device)
            return DeviceLocation{Kind::WholeDisk, d};
        for (size_t p = 0; p < disk.partitions.size(); ++p) {
            const PartitionRecord& partition = disk.partitions[p];
            // The kind tells whether the partition itself carries a volume. A container's store
            // has two names: its partition, say “disk2s1”, gives Partition, and the container, say
            // “disk3”, gives Container with the same indexes.
            if (partition.device == device)
                return DeviceLocation{partition.volume ? Kind::PartitionVolume : Kind::Partition, d, p};
            if (partition.container) {
                if (partition.container->device == device)
                    return DeviceLocation{Kind::Container, d, p};
                // The 0 fills the group index, which has no meaning for a container volume. In the
                // same way logical volumes below carry a 0 for the partition.
                for (size_t v = 0; v < partition.container->volumes.size(); ++v)
                    if (partition.container->volumes[v].device == device)
                        return DeviceLocation{Kind::ContainerVolume, d, p, 0, v};
            }
        }
        for (size_t g = 0; g < disk.logicalVolumeGroups.size(); ++g)
            for (size_t v = 0; v < disk.logicalVolumeGroups[g].logicalVolumes.size(); ++v)
                if (disk.logicalVolumeGroups[g].logicalVolumes[v].device == device)
                    return DeviceLocation{Kind::LogicalVolume, d, 0, g, v};
    }
    return std::nullopt;
}

const VolumeRecord* DiskSet::volume(const DeviceLocation& location) const {
    // Shares the body of the other overload. Casting const away is sound because that body changes
    // nothing, and the pointer is const again on return.
    return const_cast<DiskSet*>(this)->volume(location);
}

// Expects a location from locate() or volumes() on this set with its vectors unchanged since:
// apart from the disk, the indexes are used without a range check. The pointer leads into those
// vectors, so adding or removing records can invalidate it.
VolumeRecord* DiskSet::volume(const DeviceLocation& location) {
    using Kind = DeviceLocation::Kind;
    if (location.disk >= disks.size())
        return nullptr;
    DiskRecord& disk = disks[location.disk];
    switch (location.kind) {
    case Kind::PartitionVolume:
        return disk.partitions[location.partition].volume ? &*disk.partitions[location.partition].volume
                                                          : nullptr;
    case Kind::ContainerVolume:
        return &disk.partitions[location.partition].container->volumes[location.volume];
    case Kind::LogicalVolume:
        return &disk.logicalVolumeGroups[location.group].logicalVolumes[location.volume];
    // Whole disks, containers and partitions without a volume have no single volume to return.
    default:
        return nullptr;
    }
}

// Null stands for two cases: no such device, or a device that is not a volume, such as a whole
// disk.
const VolumeRecord* DiskSet::volumeWithDevice(std::string_view device) const {
    const auto location = locate(device);
    return location ? volume(*location) : nullptr;
}

// For each disk, the partitions come first, with a container's volumes at the place of their
// store, and logical volumes follow. The kinds and indexes match what locate() gives for the same
// devices.
std::vector<DeviceLocation> DiskSet::volumes() const {
    using Kind = DeviceLocation::Kind;
    std::vector<DeviceLocation> result;
    for (size_t d = 0; d < disks.size(); ++d) {
        const DiskRecord& disk = disks[d];
        for (size_t p = 0; p < disk.partitions.size(); ++p) {
            const PartitionRecord& partition = disk.partitions[p];
            if (partition.volume)
                result.push_back({Kind::PartitionVolume, d, p});
            if (partition.container)
                for (size_t v = 0; v < partition.container->volumes.size(); ++v)
                    result.push_back({Kind::ContainerVolume, d, p, 0, v});
        }
        for (size_t g = 0; g < disk.logicalVolumeGroups.size(); ++g)
            for (size_t v = 0; v < disk.logicalVolumeGroups[g].logicalVolumes.size(); ++v)
                result.push_back({Kind::LogicalVolume, d, 0, g, v});
    }
    return result;
}

std::optional<DeviceLocation> DiskSet::locateMountPoint(const World& world,
                                                        const fs::path& mountPoint) const {
    // The comparison is on path text alone: “volumes/x/../Data” matches “volumes/Data”, but
    // symbolic links are not resolved and the directory need not exist.
    const fs::path wanted = mountPoint.lexically_normal();
    for (const DeviceLocation& location : volumes()) {
        const VolumeRecord* found = volume(location);
        // Unmounted volumes have an empty mount point and must not match an empty path. The
        // pointer needs no null test, since volumes() lists only places that hold a volume.
        if (!found->mountName)
            continue;
        const fs::path candidate = volumeMountPoint(world, *found).lexically_normal();
        // A directory path may end in "/" or not.
        if (candidate == wanted || (candidate / "") == wanted)
            return location;
    }
    return std::nullopt;
}

// Takes one more than the highest number in use, so gaps are not filled: disk2, disk3 and a
// logical disk7 give 8, and an empty set gives 2. Nothing is reserved, so two calls give the same
// number unless a device was added in between.
int64_t DiskSet::nextDeviceNumber() const {
    int64_t highest = 1; // numbering starts at disk2, as on a machine whose disk0 and disk1 are its own
    auto see = [&](const std::string& device) {
        int64_t number = 0;
        if (deviceNumber(device, number))
            highest = std::max(highest, number);
    };
    for (const DiskRecord& disk : disks) {
        see(disk.device);
        // Only devices that have a number of their own are looked at. Partitions and container
        // volumes are named after their disk or container, as in “disk2s1” and “disk3s1”.
        for (const PartitionRecord& partition : disk.partitions)
            if (partition.container)
                see(partition.container->device);
        for (const LogicalVolumeGroupRecord& group : disk.logicalVolumeGroups)
            for (const VolumeRecord& volume : group.logicalVolumes)
                see(volume.device);
    }
    return highest + 1;
}

// Tries the plain name, then numbered ones: with “Data” mounted and a directory “Data 1” present,
// the result is “Data 2”. The name is not reserved; it counts as taken once a volume record or a
// directory has it.
std::string DiskSet::uniqueMountName(const World& world, std::string_view name) const {
    std::set<std::string> taken;
    for (const DeviceLocation& location : volumes())
        if (const auto& mountName = volume(location)->mountName)
            taken.insert(*mountName);
    // A name that cannot serve as a directory is replaced as a whole, not repaired: “a/b” becomes
    // “Untitled”.
    const std::string base = isValidVolumeName(name) ? std::string(name) : std::string("Untitled");
    for (int suffix = 0;; ++suffix) {
        std::string candidate = suffix == 0 ? base : base + " " + std::to_string(suffix);
        std::error_code code;
        if (!taken.contains(candidate) && !fs::exists(world.volumesDirectory() / candidate, code))
            return candidate;
    }
}

// The length counts bytes, so a name in UTF-8 may reach the limit with far fewer characters. NUL
// is refused because system calls would end the path there.
bool isValidVolumeName(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string newVolumeUUID() {
    uint8_t bytes[16];
    fillWithRandomBytes(bytes, sizeof bytes);
    // The high half of byte 6 becomes 4, so 0xAB turns into 0x4B. The top two bits of byte 8
    // become 10, the standard UUID variant, so 0xFF turns into 0xBF. The other 122 bits stay
    // random.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    // 32 hexadecimal digits, 4 hyphens and the closing NUL make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

fs::path volumeMountPoint(const World& world, const VolumeRecord& volume) {
    return volume.mountName ? world.volumesDirectory() / *volume.mountName : fs::path();
}

// Only works out the path. Setting or clearing mountName changes the answer at once, so whoever
// does that has to move the directory along with it.
fs::path volumeContentsPath(const World& world, const VolumeRecord& volume) {
    return volume.mountName ? volumeMountPoint(world, volume) : world.volumeStoreDirectory() / volume.uuid;
}

std::optional<DiskSet> loadDisks(const World& world, Error* error) {
    DiskSet set;
    std::error_code code;
    std::vector<fs::path> files;
    // Both opening and advancing report through code instead of throwing, and either failure ends
    // the loop. The test after it therefore also catches a listing that broke off halfway.
    for (fs::directory_iterator it(world.disksDirectory(), code), end; !code && it != end; it.increment(code))
        if (it->path().extension() == ".plist" && it->path().filename().string()[0] != '.')
            files.push_back(it->path());
    if (code) {
        if (error)
            *error = worldError(WorldErrorCode::Corrupt, "The world’s disks folder cannot be read.");
        return std::nullopt;
    }
    // Directory order is unspecified, so the files are sorted to give the set a stable order.
    // Numbers are compared as numbers, which puts disk2 before disk10; names without a number, or
    // with the same one, fall back to comparing paths.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        int64_t x = 0, y = 0;
        const bool hasX = deviceNumber(a.stem().string(), x), hasY = deviceNumber(b.stem().string(), y);
        if (hasX && hasY && x != y)
            return x < y;
        return a < b;
    });
    std::set<std::string> devices;
    for (const fs::path& file : files) {
        const auto value = world.readPropertyList(file, error);
        if (!value)
            return std::nullopt;
        auto disk = DiskRecord::fromValue(*value, world.relativeName(file), error);
        if (!disk)
            return std::nullopt;
        // Saving and removing derive the file name from the device. If disk3.plist described
        // disk2, a save would write disk2.plist and leave the old file behind.
        if (disk->device != file.stem().string()) {
            if (error)
                *error = corruptFileError(world.relativeName(file), "it describes “" + disk->device + "”");
            return std::nullopt;
        }
        set.disks.push_back(std::move(*disk));
    }
    // Device names must be unique across the world, or lookups would pick one at random.
    for (const DiskRecord& disk : set.disks) {
        // Gathers each name the disk gives out, down to container and logical volumes, since
        // locate() searches all of them in one namespace. The set of seen names is shared by all
        // disks, so a repeat within one disk is found as well as one between two.
        std::vector<std::string> names{disk.device};
        for (const PartitionRecord& partition : disk.partitions) {
            names.push_back(partition.device);
            if (partition.container) {
                names.push_back(partition.container->device);
                for (const VolumeRecord& volume : partition.container->volumes)
                    names.push_back(volume.device);
            }
        }
        for (const LogicalVolumeGroupRecord& group : disk.logicalVolumeGroups)
            for (const VolumeRecord& volume : group.logicalVolumes)
                names.push_back(volume.device);
        for (const std::string& name : names) {
            if (!devices.insert(name).second) {
                if (error)
                    *error = corruptFileError("disks/" + disk.device + ".plist",
                                              "the device “" + name + "” appears twice in the world");
                return std::nullopt;
            }
        }
    }
    return set;
}

// Writes this disk alone; a change that touches several disks needs a call for each. The name
// follows the device, as loadDisks() demands.
bool saveDisk(const World& world, const DiskRecord& disk, Error* error) {
    return world.writePropertyList(world.disksDirectory() / (disk.device + ".plist"), disk.toValue(), error);
}

bool removeDiskFile(const World& world, std::string_view device, Error* error) {
    std::error_code code;
    // Removing a file that is not there sets no error, so it counts as success. Only the record
    // goes; the contents of the disk's volumes stay where they are.
    fs::remove(world.disksDirectory() / (std::string(device) + ".plist"), code);
    if (code) {
        if (error)
            *error = worldError(WorldErrorCode::WriteFailed,
                                "The disk file of " + std::string(device) + " could not be removed.");
        return false;
    }
    return true;
}

// Adds up file lengths, not the blocks they occupy. Unreadable directories are skipped, and an
// error during the walk ends it with the total so far.
int64_t directorySize(const fs::path& path) {
    int64_t total = 0;
    std::error_code code;
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, code), end;
         !code && it != end; it.increment(code)) {
        std::error_code statCode;
        // is_regular_file() follows links, so a link to a file needs the second test to be left
        // out.
        if (!it->is_regular_file(statCode) || it->is_symlink(statCode))
            continue;
        // A file that went away meanwhile counts nothing (the library reports its size as -1).
        const auto size = it->file_size(statCode);
        // Without this test the -1 would take one byte off the total for each such file.
        if (!statCode)
            total += static_cast<int64_t>(size);
    }
    return total;
}

} // namespace kl::world
