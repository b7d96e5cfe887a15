#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/NetworkModel.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kl {

// The world's volumes and shares as the framework sees them, read together once.
struct WorldVolumes {
    struct LocalVolume {
        world::VolumeRecord volume;
        std::string wholeDisk; // "disk2"
        std::string mediaName; // the physical disk's
        bool internal = false;
        int64_t capacity = 0; // the partition's (or container's) size, or the quota when smaller
        std::filesystem::path mountPoint;
        std::string fileSystemType; // "bramble", "plank", …
        bool operator==(const LocalVolume&) const = default;
    };
    struct Share {
        world::ServerRecord server; // shares trimmed to this one
        world::ShareRecord share;
        std::optional<std::filesystem::path> mountPoint;
        URL urlForRemounting = URL::fileURL("/", true); // scheme://[user@]host[:port]/share, never a password
        bool isBaseStation() const { return server.kind == world::ServerRecord::Kind::BaseStation; }
        bool operator==(const Share&) const = default;
    };

    std::vector<LocalVolume> localVolumes; // mounted ones, in disk order
    // Encrypted volumes of a machine's mounted containers whose key is not given (keelsond locks a backup
    // volume between backups): plugged in, but nothing in them can be read, so they are no volume to read,
    // back up or exclude. Their mount point is where they open once unlocked.
    std::vector<LocalVolume> lockedVolumes;
    std::vector<Share> shares; // every share of every server, in host order
    bool operator==(const WorldVolumes&) const = default;

    // Fails when the world's disks or servers cannot be read. On a machine world the local volumes are the
    // disk service's (kl::dm::currentDiskBackend()): its mounted file systems and the volumes of its mounted
    // containers ("loop3p1@UUID"); a locked encrypted volume has no mount point and is left out. Its shares
    // are the network service's (kl::nc::currentNetBackend()): every share of the servers it remembers, and
    // the shares mounted now that this process can reach, with their mount points.
    static std::optional<WorldVolumes> load(const world::World& world, Error* error = nullptr);

    const LocalVolume* localVolumeAt(const std::filesystem::path& mountPoint) const;
    const LocalVolume* localVolumeWithUUID(std::string_view uuid) const;
    const LocalVolume* lockedVolumeWithUUID(std::string_view uuid) const;
    const Share* shareMountedAt(const std::filesystem::path& mountPoint) const;
    const Share* shareWithURL(const URL& url) const; // user ignored; the port too when either has none
};

// scheme://[user@]host[:port]/share
URL shareURL(std::string_view scheme, std::string_view host, std::string_view share,
             std::optional<std::string_view> user = std::nullopt,
             std::optional<uint16_t> port = std::nullopt);

} // namespace kl
