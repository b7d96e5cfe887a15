#include "Platform/Keelson/WorldVolumes.h"

#include "Platform/Services/World/FileSystems.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

bool samePath(const fs::path& a, const fs::path& b) {
    const fs::path left = a.lexically_normal(), right = b.lexically_normal();
    return left == right || left / "" == right || left == right / "";
}

} // namespace

URL shareURL(std::string_view scheme, std::string_view host, std::string_view share,
             std::optional<std::string_view> user) {
    std::string text(scheme);
    text += "://";
    if (user && !user->empty())
        text += URL::percentEncodedUserInfo(*user) + "@";
    text += host;
    text += "/";
    auto base = URL::parse(text);
    if (!base) // a host the world accepted always parses; keep a valid URL anyway
        base = URL::parse("smb://invalid/");
    return base->appendingPathComponent(share);
}

std::optional<WorldVolumes> WorldVolumes::load(const world::World& world, Error* error) {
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
    for (const auto& share : shares)
        if (share.server.host == url.host() && share.share.name == url.lastPathComponent())
            return &share;
    return nullptr;
}

} // namespace kl
