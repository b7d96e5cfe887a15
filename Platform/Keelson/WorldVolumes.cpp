#include "Platform/Keelson/WorldVolumes.h"

#include "Platform/Services/DiskManagement/DiskBackend.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/NetConnect/NetBackend.h"
#include "Platform/Services/World/FileSystems.h"
#include "Platform/Services/World/WorldError.h"

#include <algorithm>
#include <sys/statvfs.h>

namespace kl {

namespace fs = std::filesystem;

namespace {

// Normalizing keeps a trailing slash as an empty last component, so "/Volumes/A" and "/Volumes/A/"
// differ until one side gets "/ \"\"" appended. The comparison is purely textual and resolves no
// symbolic links.
bool samePath(const fs::path& a, const fs::path& b) {
    const fs::path left = a.lexically_normal(), right = b.lexically_normal();
    return left == right || left / "" == right || left == right / "";
}

// A mounted volume as the machine's disk service describes it; nullopt when it has no mount point (not
// mounted, or a locked encrypted volume) or is the store of a container, whose volumes are listed instead.
// A locked container volume is described without one: `lockedPath` is where it opens.
std::optional<WorldVolumes::LocalVolume>
machineVolume(const Dictionary& description, const std::optional<fs::path>& lockedPath = std::nullopt) {
    const Value* found = description.find(kDSDescriptionVolumePathKey);
    const std::optional<URL> path = found && found->url() ? std::optional<URL>(*found->url())
                                    : lockedPath
                                        ? std::optional<URL>(URL::fileURL(lockedPath->string(), true))
                                        : std::nullopt;
    if (!path || description.stringValue(kDSDescriptionMediaContentKey) == "ContainerStore")
        return std::nullopt;
    WorldVolumes::LocalVolume local;
    world::VolumeRecord& volume = local.volume;
    volume.device = description.stringValue(kDSDescriptionMediaBSDNameKey);
    volume.uuid = description.stringValue(kDSDescriptionVolumeUUIDKey);
    volume.name = description.stringValue(kDSDescriptionVolumeNameKey);
    volume.personality = description.stringValue(kDSDescriptionVolumePersonalityKey);
    if (const Value* roles = description.find(kDSDescriptionVolumeRolesKey); roles && roles->array())
        for (const Value& role : *roles->array())
            if (role.string())
                volume.roles.push_back(*role.string());
    volume.encrypted = description.boolValue(kDSDescriptionVolumeEncryptedKey);
    if (const Value* hint = description.find(kDSDescriptionVolumePassphraseHintKey); hint && hint->string())
        volume.passphraseHint = *hint->string();
    volume.quota = description.value(kDSDescriptionVolumeQuotaKey).int64();
    volume.readOnly = description.boolValue(kDSDescriptionVolumeReadOnlyKey);
    local.mountPoint = fs::path(path->path()).lexically_normal();
    if (local.mountPoint.string().size() > 1 && !local.mountPoint.has_filename())
        local.mountPoint = local.mountPoint.parent_path();
    volume.mountName = local.mountPoint.filename().string();
    local.wholeDisk = description.stringValue(kDSDescriptionWholeDiskKey);
    local.mediaName = description.stringValue(kDSDescriptionMediaNameKey);
    local.internal = description.boolValue(kDSDescriptionDeviceInternalKey);
    // A container volume's size is its container's (the store partition), as on a world.
    local.capacity = description.value(kDSDescriptionMediaSizeKey).int64().value_or(0);
    if (volume.quota && *volume.quota > 0 && *volume.quota < local.capacity)
        local.capacity = *volume.quota;
    // The framework's names where a personality has one ("bramble" for a container volume), else the
    // kernel's ("btrfs").
    if (const auto* info = world::fileSystemForPersonality(volume.personality))
        local.fileSystemType = std::string(info->type);
    else
        local.fileSystemType = description.stringValue(kDSDescriptionVolumeKindKey);
    return local;
}

// The mounted file systems of the machine's disks and the volumes of its mounted containers, in the disk
// service's order (whole disks before their partitions, a container's volumes after its store).
std::optional<WorldVolumes> loadMachineVolumes(Error* error) {
    const auto disks = dm::currentDiskBackend();
    if (!disks) {
        if (error)
            *error = world::worldError(world::WorldErrorCode::NoWorld,
                                       "This computer's disks cannot be read: no disk service is connected.");
        return std::nullopt;
    }
    WorldVolumes result;
    for (const std::string& device : disks->devices()) {
        const auto description = disks->describe(device);
        if (!description)
            continue; // gone since it was listed
        if (auto local = machineVolume(*description))
            result.localVolumes.push_back(std::move(*local));
        const std::string container = description->stringValue(kDSDescriptionContainerKey);
        std::vector<std::string> members;
        if (description->stringValue(kDSDescriptionMediaContentKey) != "ContainerStore" ||
            container.empty() || disks->volumesForContainer(container, members) != 0)
            continue;
        for (const std::string& member : members) {
            const auto memberDescription = disks->describe(member);
            if (!memberDescription)
                continue;
            const Value* lockedPath = memberDescription->find(kDSDescriptionVolumeLockedPathKey);
            if (auto local = machineVolume(*memberDescription)) {
                result.localVolumes.push_back(std::move(*local));
            } else if (lockedPath && lockedPath->url()) {
                if (auto locked = machineVolume(*memberDescription, fs::path(lockedPath->url()->path())))
                    result.lockedVolumes.push_back(std::move(*locked));
            }
        }
    }
    return result;
}

// The shares of the machine's network service: those of the servers it remembers (signed in to before), then
// each mount of this process's user, which adds its share when the list lacks it. A mount's URL names its
// account, so that the share is remounted with the same one.
std::vector<WorldVolumes::Share> loadMachineShares() {
    std::vector<WorldVolumes::Share> shares;
    const auto network = nc::currentNetBackend();
    if (!network)
        return shares;
    const auto entryFor = [](const std::string& host, std::optional<uint16_t> port, const std::string& name,
                             const std::string& displayName) {
        WorldVolumes::Share entry;
        entry.server.host = host;
        entry.server.displayName = displayName.empty() ? host : displayName;
        entry.share.name = name;
        entry.urlForRemounting = shareURL(world::kSMBScheme, host, name, std::nullopt, port);
        return entry;
    };
    // Those announcing themselves name no shares before a sign-in, and asking the network takes seconds.
    for (const auto& server : network->rememberedServers())
        for (const std::string& name : server.shares)
            shares.push_back(entryFor(server.host, server.port, name, server.displayName));
    for (const NCMountInfo& mount : network->mounts()) {
        const auto port = mount.remountURL.port();
        auto it = std::find_if(shares.begin(), shares.end(), [&](const WorldVolumes::Share& share) {
            return share.server.host == mount.host && share.share.name == mount.shareName &&
                   share.urlForRemounting.port() == port && !share.mountPoint;
        });
        if (it == shares.end()) {
            shares.push_back(entryFor(mount.host, port, mount.shareName, mount.serverName));
            it = shares.end() - 1;
        }
        it->share.supportsBackupDiskImages = mount.supportsBackupDiskImages;
        it->share.reconnectConfigurable = mount.reconnectConfigurable;
        it->share.mount = world::ShareMountRecord{mount.mountPoint.filename().string(), mount.user,
                                                  mount.scheme, mount.access};
        it->mountPoint = mount.mountPoint;
        it->urlForRemounting = mount.remountURL;
        // Its size as the server tells it, what a limit on the backups is a part of; a server that is away
        // answers at once with an error, and the size stays unknown.
        struct statvfs space {};
        if (::statvfs(mount.mountPoint.c_str(), &space) == 0 && space.f_blocks > 0)
            it->share.capacity = static_cast<int64_t>(space.f_blocks) * static_cast<int64_t>(space.f_frsize);
    }
    return shares;
}

} // namespace

URL shareURL(std::string_view scheme, std::string_view host, std::string_view share,
             std::optional<std::string_view> user, std::optional<uint16_t> port) {
    std::string text(scheme);
    text += "://";
    if (user && !user->empty())
        text += URL::percentEncodedUserInfo(*user) + "@";
    if (host.find(':') != std::string_view::npos)
        text += "[" + std::string(host) + "]";
    else
        text += host;
    if (port)
        text += ":" + std::to_string(*port);
    text += "/";
    auto base = URL::parse(text);
    if (!base) // a host the world accepted always parses; keep a valid URL anyway
        base = URL::parse("smb://invalid/");
    return base->appendingPathComponent(share);
}

std::optional<WorldVolumes> WorldVolumes::load(const world::World& world, Error* error) {
    if (world.isMachine()) {
        auto result = loadMachineVolumes(error);
        if (result)
            result->shares = loadMachineShares();
        return result;
    }
    auto disks = world::loadDisks(world, error);
    if (!disks)
        return std::nullopt;
    auto servers = world::loadServers(world, error);
    if (!servers)
        return std::nullopt;

    WorldVolumes result;
    for (const world::DeviceLocation& location : disks->volumes()) {
        const world::VolumeRecord* volume = disks->volume(location);
        if (!volume || !volume->mountName)
            continue;
        const world::DiskRecord& disk = disks->disks[location.disk];
        LocalVolume local;
        local.volume = *volume;
        local.wholeDisk = disk.device;
        local.mediaName = disk.mediaName;
        local.internal = disk.internal;
        local.capacity = disk.size;
        if (location.kind != world::DeviceLocation::Kind::LogicalVolume &&
            location.partition < disk.partitions.size())
            local.capacity = disk.partitions[location.partition].size;
        if (volume->quota && *volume->quota > 0 && *volume->quota < local.capacity)
            local.capacity = *volume->quota;
        local.mountPoint = world::volumeMountPoint(world, *volume);
        if (const auto* info = world::fileSystemForPersonality(volume->personality))
            local.fileSystemType = std::string(info->type);
        result.localVolumes.push_back(std::move(local));
    }
    for (const world::ServerRecord& server : *servers) {
        for (const world::ShareRecord& share : server.shares) {
            Share entry;
            entry.server = server;
            entry.server.shares.clear();
            entry.share = share;
            const std::string scheme = share.mount               ? share.mount->scheme
                                       : share.protocols.empty() ? std::string(world::kSMBScheme)
                                                                 : share.protocols.front();
            std::optional<std::string_view> user;
            if (share.mount && !share.mount->user.empty())
                user = share.mount->user;
            entry.urlForRemounting = shareURL(scheme, server.host, share.name, user);
            if (share.mount)
                entry.mountPoint = world::shareMountPoint(world, share);
            result.shares.push_back(std::move(entry));
        }
    }
    return result;
}

const WorldVolumes::LocalVolume* WorldVolumes::lockedVolumeWithUUID(std::string_view uuid) const {
    for (const auto& locked : lockedVolumes)
        if (locked.volume.uuid == uuid)
            return &locked;
    return nullptr;
}

const WorldVolumes::LocalVolume* WorldVolumes::localVolumeAt(const fs::path& mountPoint) const {
    for (const auto& local : localVolumes)
        if (samePath(local.mountPoint, mountPoint))
            return &local;
    return nullptr;
}

const WorldVolumes::LocalVolume* WorldVolumes::localVolumeWithUUID(std::string_view uuid) const {
    for (const auto& local : localVolumes)
        if (local.volume.uuid == uuid)
            return &local;
    return nullptr;
}

const WorldVolumes::Share* WorldVolumes::shareMountedAt(const fs::path& mountPoint) const {
    for (const auto& share : shares)
        if (share.mountPoint && samePath(*share.mountPoint, mountPoint))
            return &share;
    return nullptr;
}

const WorldVolumes::Share* WorldVolumes::shareWithURL(const URL& url) const {
    // A mounted one first: it is the same share, and can be used as it is.
    const Share* found = nullptr;
    for (const auto& share : shares) {
        const auto port = share.urlForRemounting.port();
        if (share.server.host == url.host() && share.share.name == url.lastPathComponent() &&
            (!port || !url.port() || port == url.port()) &&
            (!found || (share.mountPoint && !found->mountPoint)))
            found = &share;
    }
    return found;
}

} // namespace kl
