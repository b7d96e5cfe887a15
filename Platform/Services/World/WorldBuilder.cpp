/*
 * Adds disks, servers, shares and accounts to a world directory. Each adding function first checks
 * its request without touching the disk, then takes the world's lock, compares the request with
 * what the world already holds, and saves one record. The lock stays held until the function
 * returns, so the numbers, names and absences it found still hold when it writes. Where contents
 * folders are needed, they are made before the record is saved and taken away again if the save
 * fails. Failures are reported through the optional error, with false or an empty optional as the
 * result.
 */
#include "Platform/Services/World/WorldBuilder.h"

#include "Platform/Services/World/FileSystems.h"
#include "Platform/Services/World/WorldError.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace kl::world {

namespace fs = std::filesystem;

namespace {

// 200 MiB (200 × 1024 × 1024). It is taken off the front of a GPT disk, and twice this size is the
// bound a new disk must exceed.
constexpr int64_t kEFISize = 209'715'200;

// Returns false in every case, so a bool function can report and leave in one statement. Functions
// returning an optional call it for the error and return nullopt themselves. A null error just
// drops the text.
bool fail(Error* error, WorldErrorCode code, std::string text) {
    if (error)
        *error = worldError(code, std::move(text));
    return false;
}

// Makes missing parents too. A directory that is there already counts as success, so callers that
// must know whether the folder is new have to check before calling.
bool makeDirectory(const World& world, const fs::path& path, Error* error) {
    std::error_code code;
    fs::create_directories(path, code);
    if (code)
        return fail(error, WorldErrorCode::WriteFailed,
                    "Could not make “" + world.relativeName(path) + "”: " + code.message() + ".");
    return true;
}

std::string upperCased(std::string text) {
    // The cast matters: toupper is undefined for negative values, which a plain char can hold for
    // bytes from 0x80 up.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// What a volume of the layout can be, for the error that refuses another.
std::string layoutNeeds(NewDisk::Layout layout) {
    return layout == NewDisk::Layout::Container
               ? "a container disk (--layout container) holds Bramble or “Case-sensitive Bramble” volumes"
               : "a disk with partitions or a logical volume group holds “Plank Journaled”, “Case-sensitive "
                 "Plank Journaled”, ExFAT or FAT32 volumes; Bramble volumes need --layout container";
}

} // namespace

// Refuses the empty string and ASCII control characters, line breaks and tabs among them. Bytes
// from 0x80 up pass, so UTF-8 names are accepted; without the unsigned cast they would compare as
// less than 0x20 where char is signed.
bool isPrintableName(std::string_view name) {
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool isKnownVolumeRole(std::string_view role) {
    return role == kVolumeRoleSystem || role == kVolumeRoleData || role == kVolumeRoleBackup;
}

// Accepts 32 hexadecimal digits of either case with dashes at offsets 8, 13, 18 and 23, which
// makes 36 characters. Because both cases pass, UUIDs must be brought to one case before they are
// compared.
bool isVolumeUUID(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// Returns the record as saved, with the device names, UUIDs and mount names given out here. The
// device names depend on the order in which partitions and volumes are built below, so reordering
// those steps renames devices.
std::optional<DiskRecord> addDisk(const World& world, const NewDisk& request, Error* error) {
    if (!isPrintableName(request.mediaName) || request.mediaName.size() > 255) {
        fail(error, WorldErrorCode::InvalidArgument,
             "A disk needs a name of one line, at most 255 bytes long.");
        return std::nullopt;
    }
    if (!isPrintableName(request.protocol)) {
        fail(error, WorldErrorCode::InvalidArgument, "A disk needs a protocol name of one line.");
        return std::nullopt;
    }
    // Kept in upper case, so two spellings of one UUID collide. It is used twice: against the
    // other volumes of this request, and later against the volumes of the world.
    std::set<std::string> requestedUUIDs;
    for (const NewVolume& volume : request.volumes) {
        const FileSystemInfo* info = fileSystemForPersonality(volume.personality);
        if (!info) {
            fail(error, WorldErrorCode::InvalidArgument,
                 "“" + volume.personality + "” is not a known file system.");
            return std::nullopt;
        }
        if (!isValidVolumeName(volume.name) || !isPrintableName(volume.name)) {
            fail(error, WorldErrorCode::InvalidArgument,
                 "“" + volume.name + "” is not a usable volume name.");
            return std::nullopt;
        }
        // Container file systems go only with the container layout, and the others only with the
        // remaining layouts. A blank disk with an ordinary volume passes here and is refused by
        // the layout check after the loop.
        if ((request.layout == NewDisk::Layout::Container) != info->isContainer ||
            (request.layout == NewDisk::Layout::LogicalVolumeGroup && info->isContainer)) {
            fail(error, WorldErrorCode::InvalidArgument,
                 "The file system “" + volume.personality +
                     "” does not fit this disk layout: " + layoutNeeds(request.layout) + ".");
            return std::nullopt;
        }
        for (const std::string& role : volume.roles) {
            if (!isKnownVolumeRole(role)) {
                fail(error, WorldErrorCode::InvalidArgument,
                     "“" + role + "” is not a volume role; the roles are System, Data and Backup.");
                return std::nullopt;
            }
        }
        if (volume.uuid && !isVolumeUUID(*volume.uuid)) {
            fail(error, WorldErrorCode::InvalidArgument,
                 "“" + *volume.uuid + "” is not a volume UUID (8-4-4-4-12 hexadecimal digits).");
            return std::nullopt;
        }
        if (volume.uuid && !requestedUUIDs.insert(upperCased(*volume.uuid)).second) {
            fail(error, WorldErrorCode::InvalidArgument,
                 "Two volumes cannot share the UUID " + *volume.uuid + ".");
            return std::nullopt;
        }
    }
    // A disk must be larger than 419,430,400 bytes, so more than 200 MiB is left once a GPT disk
    // has given up its EFI partition. This also keeps the usable size computed below positive.
    if (request.size <= kEFISize * 2 ||
        (request.layout == NewDisk::Layout::Blank && !request.volumes.empty())) {
        fail(error, WorldErrorCode::InvalidArgument, "The disk’s size or layout cannot hold these volumes.");
        return std::nullopt;
    }
    // Must stay in scope to the end: device numbers and mount names are picked from the loaded
    // disks, and another process could pick the same ones if the lock were released before the
    // save. The lock is not re-entrant, so a caller must not hold it already.
    const auto held = world.lock(error);
    if (!held)
        return std::nullopt;
    auto set = loadDisks(world, error);
    if (!set)
        return std::nullopt;
    for (const DeviceLocation& location : set->volumes()) {
        const std::string& taken = set->volume(location)->uuid;
        // The stored UUID is put in upper case too, so a record written in lower case still
        // matches. Only UUIDs the caller asked for are compared.
        if (requestedUUIDs.contains(upperCased(taken))) {
            fail(error, WorldErrorCode::AlreadyExists,
                 "The world has a volume with the UUID " + taken + " already.");
            return std::nullopt;
        }
    }

    // Asked for once and then counted on locally, because the loaded set does not learn of the
    // devices made here. With 4 as the next number, the disk is disk4 and its container disk5; in
    // a volume group, two logical volumes become disk5 and disk6.
    int64_t nextNumber = set->nextDeviceNumber();
    DiskRecord disk;
    disk.device = "disk" + std::to_string(nextNumber++);
    disk.mediaName = request.mediaName;
    disk.size = request.size;
    disk.internal = request.internal;
    disk.protocol = request.protocol;
    disk.scheme = request.layout == NewDisk::Layout::Blank ? PartitionScheme::None : request.scheme;

    int partitionNumber = 1;
    // Numbers partitions from 1 in the order of the calls. On a GPT disk the EFI partition is made
    // first and becomes s1, so the first content partition is s2. The disk's device name must be
    // set before the first call.
    auto newPartition = [&](int64_t size, PartitionContent content) {
        PartitionRecord partition;
        partition.device = disk.device + "s" + std::to_string(partitionNumber++);
        partition.size = size;
        partition.content = content;
        return partition;
    };
    std::vector<fs::path> made;
    std::vector<std::string> mountNames;
    // Builds one volume record and notes the folder its contents need; nothing is created on disk
    // yet. Its parameter hides the outer request, so here the name means the volume's request. The
    // personality is stored in the spelling of the file system table, not the caller's.
    auto makeVolume = [&](const NewVolume& request, std::string device) {
        VolumeRecord volume;
        volume.device = std::move(device);
        volume.uuid = request.uuid ? upperCased(*request.uuid) : newVolumeUUID();
        volume.name = request.name;
        volume.personality = std::string(fileSystemForPersonality(request.personality)->personality);
        volume.roles = request.roles;
        volume.encrypted = request.encrypted;
        volume.readOnly = request.readOnly;
        volume.quota = request.quota;
        if (request.mounted) {
            // Names already handed out in this disk count as taken too.
            std::string name = set->uniqueMountName(world, request.name);
            // The set knows only recorded disks, so it can offer the same name to two volumes of
            // this request. If two volumes called Data are both offered “Data”, the second asks
            // again with “Data 1”, then “Data 2”, until the answer is new.
            for (int suffix = 1; std::find(mountNames.begin(), mountNames.end(), name) != mountNames.end();
                 ++suffix)
                name = set->uniqueMountName(world, request.name + " " + std::to_string(suffix));
            mountNames.push_back(name);
            volume.mountName = name;
        }
        // Comes last because the path is worked out from the record, which must have its UUID and
        // mount name by then.
        made.push_back(volumeContentsPath(world, volume));
        return volume;
    };

    if (disk.scheme == PartitionScheme::GPT)
        disk.partitions.push_back(newPartition(kEFISize, PartitionContent::EFI));
    const int64_t usable = disk.size - (disk.scheme == PartitionScheme::GPT ? kEFISize : 0);
    switch (request.layout) {
    case NewDisk::Layout::Blank:
        disk.partitions.clear();
        break;
    case NewDisk::Layout::Partitions: {
        // Equal shares, rounded down. A GPT disk of 1,000,000,000 bytes has 790,284,800 usable;
        // three volumes get 263,428,266 each, and the 2 bytes left over belong to no partition.
        // The empty case is split off to avoid dividing by zero.
        const int64_t each =
            request.volumes.empty() ? usable : usable / static_cast<int64_t>(request.volumes.size());
        for (const NewVolume& volume : request.volumes) {
            PartitionRecord partition = newPartition(each, PartitionContent::Volume);
            partition.volume = makeVolume(volume, partition.device);
            disk.partitions.push_back(std::move(partition));
        }
        if (request.volumes.empty())
            disk.partitions.push_back(newPartition(usable, PartitionContent::Free));
        break;
    }
    case NewDisk::Layout::Container: {
        PartitionRecord partition = newPartition(usable, PartitionContent::ContainerStore);
        ContainerRecord container;
        container.device = "disk" + std::to_string(nextNumber++);
        container.uuid = newVolumeUUID();
        // Volumes in a container are numbered from 1 under the container's device, such as
        // disk5s1, separately from the partitions of the physical disk.
        int volumeNumber = 1;
        for (const NewVolume& volume : request.volumes)
            container.volumes.push_back(
                makeVolume(volume, container.device + "s" + std::to_string(volumeNumber++)));
        partition.container = std::move(container);
        disk.partitions.push_back(std::move(partition));
        break;
    }
    case NewDisk::Layout::LogicalVolumeGroup: {
        LogicalVolumeGroupRecord group;
        group.uuid = newVolumeUUID();
        group.name = request.mediaName;
        // At least one, so a group without volumes still gets a physical volume and the division
        // below is never by zero.
        const size_t count = std::max<size_t>(1, request.volumes.size());
        for (size_t i = 0; i < count; ++i) {
            PartitionRecord partition =
                newPartition(usable / static_cast<int64_t>(count), PartitionContent::PhysicalVolume);
            // The group refers to its partitions by device name, which has to be copied before the
            // partition is moved away on the next step.
            group.physicalVolumes.push_back(partition.device);
            disk.partitions.push_back(std::move(partition));
        }
        for (const NewVolume& volume : request.volumes)
            group.logicalVolumes.push_back(makeVolume(volume, "disk" + std::to_string(nextNumber++)));
        disk.logicalVolumeGroups.push_back(std::move(group));
        break;
    }
    }

    // Nothing of a disk that was not recorded stays behind: only the folders this call made go again.
    std::vector<fs::path> created;
    // Removes in reverse order of creation and ignores failures, so the error already reported is
    // the one the caller sees.
    auto undo = [&created] {
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            std::error_code ignored;
            fs::remove_all(*it, ignored);
        }
    };
    for (const fs::path& path : made) {
        std::error_code code;
        // A folder that exists is refused rather than reused, and it never enters the created
        // list, so undo cannot delete contents that were there before this call.
        if (fs::exists(path, code)) {
            undo();
            fail(error, WorldErrorCode::AlreadyExists,
                 "“" + world.relativeName(path) + "” is there already; the disk was not added.");
            return std::nullopt;
        }
        if (!makeDirectory(world, path, error)) {
            undo();
            return std::nullopt;
        }
        created.push_back(path);
    }
    // Saved last, so a recorded disk has its contents folders from the start.
    if (!saveDisk(world, disk, error)) {
        undo();
        return std::nullopt;
    }
    return disk;
}

bool addServer(const World& world, const NewServer& request, Error* error) {
    if (!isValidHostName(request.host))
        return fail(error, WorldErrorCode::InvalidArgument,
                    "“" + request.host + "” is not a usable host name.");
    if (!request.displayName.empty() && !isPrintableName(request.displayName))
        return fail(error, WorldErrorCode::InvalidArgument, "A server’s display name is one line of text.");
    if (!request.macAddress.empty() && !isPrintableName(request.macAddress))
        return fail(error, WorldErrorCode::InvalidArgument, "A MAC address is one line of text.");
    for (const NewAccount& account : request.accounts)
        if (!isPrintableName(account.user) || account.user.find(':') != std::string::npos)
            return fail(error, WorldErrorCode::InvalidArgument,
                        "“" + account.user + "” is not a usable account name (one line, no “:”).");
    if (request.passwordOnly && request.accounts.size() != 1)
        return fail(error, WorldErrorCode::InvalidArgument,
                    "A password-only server needs exactly one account.");
    for (const NewAccount& account : request.accounts)
        if (account.password.empty())
            return fail(error, WorldErrorCode::InvalidArgument,
                        "The account “" + account.user + "” needs a password.");
    ServerRecord server;
    server.host = request.host;
    server.displayName = request.displayName.empty() ? request.host : request.displayName;
    server.kind = request.kind;
    server.macAddress = request.macAddress;
    server.passwordOnly = request.passwordOnly;
    // Only the hash goes into the record, not the password. Hashing happens before the lock is
    // taken, so other processes do not wait for it.
    for (const NewAccount& account : request.accounts)
        server.accounts.push_back({account.user, PasswordHash::make(account.password)});
    const auto held = world.lock(error);
    if (!held)
        return false;
    std::error_code code;
    // Checked under the lock: otherwise two calls could both find no file, and the later save
    // would replace the earlier server.
    if (fs::exists(serverFilePath(world, request.host), code))
        return fail(error, WorldErrorCode::AlreadyExists,
                    "The world has a server “" + request.host + "” already.");
    return saveServer(world, server, error);
}

bool addShare(const World& world, std::string_view host, const ShareRecord& share, Error* error) {
    if (!isValidShareName(share.name) || !isPrintableName(share.name))
        return fail(error, WorldErrorCode::InvalidArgument,
                    "“" + share.name + "” is not a usable share name.");
    for (const auto& [user, right] : share.access)
        if (!isPrintableName(user) || user.find(':') != std::string::npos)
            return fail(error, WorldErrorCode::InvalidArgument,
                        "“" + user +
                            "” is not a usable account name for the share’s access (one line, no “:”).");
    if (share.protocols.empty())
        return fail(error, WorldErrorCode::InvalidArgument,
                    "The share “" + share.name + "” needs a protocol.");
    const auto held = world.lock(error);
    if (!held)
        return false;
    auto server = loadServer(world, host, error);
    if (!server)
        return false;
    if (server->share(share.name))
        return fail(error, WorldErrorCode::AlreadyExists,
                    "The server “" + std::string(host) + "” has a share “" + share.name + "” already.");
    ShareRecord added = share;
    // A new share starts out unmounted, whatever the caller's record says; the caller's own copy
    // is left as it was.
    added.mount.reset();
    const fs::path contents = shareStorePath(world, host, share.name);
    std::error_code code;
    // Unlike a new disk, a share takes over a contents folder that is already there. Remembering
    // this keeps a failed save from deleting files that were there before the call.
    const bool existed = fs::exists(contents, code);
    if (!makeDirectory(world, contents, error))
        return false;
    server->shares.push_back(std::move(added));
    if (!saveServer(world, *server, error)) {
        if (!existed)
            fs::remove_all(contents, code);
        return false;
    }
    return true;
}

// Sets the password of an existing account or adds a new one; names are compared exactly, case
// included.
bool setAccount(const World& world, std::string_view host, const NewAccount& account, Error* error) {
    if (!isPrintableName(account.user) || account.user.find(':') != std::string::npos)
        return fail(error, WorldErrorCode::InvalidArgument,
                    "“" + account.user + "” is not a usable account name (one line, no “:”).");
    if (account.password.empty())
        return fail(error, WorldErrorCode::InvalidArgument,
                    "The account “" + account.user + "” needs a password.");
    const auto held = world.lock(error);
    if (!held)
        return false;
    auto server = loadServer(world, host, error);
    if (!server)
        return false;
    AccountRecord record{account.user, PasswordHash::make(account.password)};
    bool replaced = false;
    for (AccountRecord& existing : server->accounts) {
        if (existing.user == account.user) {
            // Copied, not moved, because the loop runs on and the record may be needed again.
            existing = record;
            replaced = true;
        }
    }
    if (!replaced) {
        // Such a server can have its one account's password changed, but a different user name
        // would make a second account. The refusal comes before the save, so the stored server
        // stays unchanged.
        if (server->passwordOnly)
            return fail(error, WorldErrorCode::InvalidArgument,
                        "A password-only server has exactly one account.");
        server->accounts.push_back(std::move(record));
    }
    return saveServer(world, *server, error);
}

} // namespace kl::world
