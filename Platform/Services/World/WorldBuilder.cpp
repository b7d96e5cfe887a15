/*
 * Creates disk and server records in a world and changes servers that are there already. The entry
 * points check the request, take the world's lock, read what is stored, build the record in memory
 * and save it last. Folders for volume and share contents are made before the record that refers
 * to them, so a saved record does not point at a folder that could not be made.
 */
#include "Platform/Services/World/WorldBuilder.h"

#include "Platform/Services/World/FileSystems.h"
#include "Platform/Services/World/WorldError.h"

namespace kl::world {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kEFISize = 209'715'200;

// Returns false in every case, so a bool function can fill the error and leave in one statement;
// addDisk ignores the result and returns nullopt itself. With a null error pointer the details are
// dropped.
bool fail(Error* error, WorldErrorCode code, std::string text) {
    if (error)
        *error = worldError(code, std::move(text));
    return false;
}

// Makes missing parents too. A folder that exists already counts as success, because the error
// code decides and not the return value of create_directories, which is false in that case.
bool makeDirectory(const World& world, const fs::path& path, Error* error) {
    std::error_code code;
    fs::create_directories(path, code);
    if (code)
        return fail(error, WorldErrorCode::WriteFailed,
                    "Could not make “" + world.relativeName(path) + "”: " + code.message() + ".");
    return true;
}

} // namespace

// Works in three stages: checks that touch nothing, a record built in memory while `made` collects
// the folder paths, then the folders and the disk file. Until the third stage there is nothing to
// undo.
std::optional<DiskRecord> addDisk(const World& world, const NewDisk& request, Error* error) {
    for (const NewVolume& volume : request.volumes) {
        const FileSystemInfo* info = fileSystemForPersonality(volume.personality);
        if (!info) {
            fail(error, WorldErrorCode::InvalidArgument,
                 "“" + volume.personality + "” is not a known file system.");
            return std::nullopt;
        }
        if (!isValidVolumeName(volume.name)) {
            fail(error, WorldErrorCode::InvalidArgument,
                 "“" + volume.name + "” is not a usable volume name.");
            return std::nullopt;
        }
        // Container file systems and the Container layout require each other: a container
        // personality on plain partitions is refused, and so is a plain one in a container.
        if ((request.layout == NewDisk::Layout::Container) != info->isContainer ||
            (request.layout == NewDisk::Layout::LogicalVolumeGroup && info->isContainer)) {
            fail(error, WorldErrorCode::InvalidArgument,
                 "The file system “" + volume.personality + "” does not fit this disk layout.");
            return std::nullopt;
        }
    }
    // The size must exceed 2 × 209,715,200 = 419,430,400 bytes, so more than one EFI partition's
    // worth is left after that partition is taken off.
    if (request.size <= kEFISize * 2 ||
        (request.layout == NewDisk::Layout::Blank && !request.volumes.empty())) {
        fail(error, WorldErrorCode::InvalidArgument, "The disk’s size or layout cannot hold these volumes.");
        return std::nullopt;
    }
    // Kept in scope to the end: the device numbers and mount names below derive from the loaded
    // set and could clash if another disk were saved in between.
    const auto held = world.lock(error);
    if (!held)
        return std::nullopt;
    auto set = loadDisks(world, error);
    if (!set)
        return std::nullopt;

    // The set does not know the disk being built, so a local counter hands out its numbers. If the
    // next one is 4, a container layout gets disk4 and disk5, and a group with two logical volumes
    // gets disk4, disk5 and disk6.
    int64_t nextNumber = set->nextDeviceNumber();
    DiskRecord disk;
    disk.device = "disk" + std::to_string(nextNumber++);
    disk.mediaName = request.mediaName;
    disk.size = request.size;
    disk.internal = request.internal;
    disk.protocol = request.protocol;
    disk.scheme = request.layout == NewDisk::Layout::Blank ? PartitionScheme::None : request.scheme;

    int partitionNumber = 1;
    // Each call uses up a number, so the order of calls fixes the device names: with GPT the EFI
    // partition is s1 and the first data partition s2, otherwise the first data partition is s1.
    auto newPartition = [&](int64_t size, PartitionContent content) {
        PartitionRecord partition;
        partition.device = disk.device + "s" + std::to_string(partitionNumber++);
        partition.size = size;
        partition.content = content;
        return partition;
    };
    std::vector<fs::path> made;
    std::vector<std::string> mountNames;
    // `request` here is the single volume and hides the disk request outside. The contents path is
    // noted for unmounted volumes too, so they also get a folder.
    auto makeVolume = [&](const NewVolume& request, std::string device) {
        VolumeRecord volume;
        volume.device = std::move(device);
        volume.uuid = newVolumeUUID();
        volume.name = request.name;
        volume.personality = std::string(fileSystemForPersonality(request.personality)->personality);
        volume.roles = request.roles;
        volume.encrypted = request.encrypted;
        volume.readOnly = request.readOnly;
        volume.quota = request.quota;
        if (request.mounted) {
            // Names already handed out in this disk count as taken too.
            std::string name = set->uniqueMountName(world, request.name);
            // For two volumes named “Data”, where the set hands names back unchanged, the first
            // keeps “Data”; the second finds it in mountNames and becomes “Data 1”.
            for (int suffix = 1; std::find(mountNames.begin(), mountNames.end(), name) != mountNames.end();
                 ++suffix)
                name = set->uniqueMountName(world, request.name + " " + std::to_string(suffix));
            mountNames.push_back(name);
            volume.mountName = name;
        }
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
        // An empty list would divide by zero, hence the test. Division rounds down: a GPT disk of
        // 1,000,000,000 bytes has 790,284,800 usable, so three volumes get 263,428,266 each and 2
        // bytes stay unassigned.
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
        // At least one, so a group without volumes still has a physical volume and the division
        // below has no zero divisor.
        const size_t count = std::max<size_t>(1, request.volumes.size());
        for (size_t i = 0; i < count; ++i) {
            PartitionRecord partition =
                newPartition(usable / static_cast<int64_t>(count), PartitionContent::PhysicalVolume);
            group.physicalVolumes.push_back(partition.device);
            disk.partitions.push_back(std::move(partition));
        }
        for (const NewVolume& volume : request.volumes)
            group.logicalVolumes.push_back(makeVolume(volume, "disk" + std::to_string(nextNumber++)));
        disk.logicalVolumeGroups.push_back(std::move(group));
        break;
    }
    }

    for (const fs::path& path : made) {
        if (!makeDirectory(world, path, error)) {
            // Goes over all paths, as removing one that was not made yet is no error. Failures
            // here are ignored so that the caller sees the error that started the undo.
            for (const fs::path& undo : made) {
                std::error_code ignored;
                fs::remove(undo, ignored);
            }
            return std::nullopt;
        }
    }
    if (!saveDisk(world, disk, error)) {
        for (const fs::path& undo : made) {
            std::error_code ignored;
            fs::remove_all(undo, ignored);
        }
        return std::nullopt;
    }
    return disk;
}

// Passwords are hashed before the lock is taken, and the record keeps the hashes alone.
bool addServer(const World& world, const NewServer& request, Error* error) {
    if (!isValidHostName(request.host))
        return fail(error, WorldErrorCode::InvalidArgument,
                    "“" + request.host + "” is not a usable host name.");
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
    for (const NewAccount& account : request.accounts)
        server.accounts.push_back({account.user, PasswordHash::make(account.password)});
    const auto held = world.lock(error);
    if (!held)
        return false;
    std::error_code code;
    // Tested under the lock: before it, two calls for one host could both find no file, and the
    // later save would replace the earlier one.
    if (fs::exists(serverFilePath(world, request.host), code))
        return fail(error, WorldErrorCode::AlreadyExists,
                    "The world has a server “" + request.host + "” already.");
    return saveServer(world, server, error);
}

bool addShare(const World& world, std::string_view host, const ShareRecord& share, Error* error) {
    if (!isValidShareName(share.name))
        return fail(error, WorldErrorCode::InvalidArgument,
                    "“" + share.name + "” is not a usable share name.");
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
    // A new share starts out unmounted, whatever mount the caller's record carries.
    added.mount.reset();
    const fs::path contents = shareStorePath(world, host, share.name);
    // An existing folder is accepted, so the call can be repeated after a failed save.
    if (!makeDirectory(world, contents, error))
        return false;
    server->shares.push_back(std::move(added));
    return saveServer(world, *server, error);
}

bool setAccount(const World& world, std::string_view host, const NewAccount& account, Error* error) {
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
            existing = record;
            replaced = true;
        }
    }
    if (!replaced) {
        // The account of a password-only server can be replaced but not joined by another: if it
        // is “guest”, a call for “anna” ends here and nothing is saved.
        if (server->passwordOnly)
            return fail(error, WorldErrorCode::InvalidArgument,
                        "A password-only server has exactly one account.");
        server->accounts.push_back(std::move(record));
    }
    return saveServer(world, *server, error);
}

} // namespace kl::world
