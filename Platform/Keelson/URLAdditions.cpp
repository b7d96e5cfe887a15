#include "Platform/Keelson/URLAdditions.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/World.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr char kTag[] = "URLAdditions";

// What is mounted at a path of the world.
struct Mounted {
    std::string name; // the volume's or the share's name
};

// weakly_canonical follows symbolic links in the part of the path that exists and accepts a
// missing rest, so a path need not exist to be compared.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::weakly_canonical(path, error);
    if (error)
        return std::nullopt;
    return canonical;
}

std::optional<Mounted> mountedAt(const kl::URL& url) {
    if (!url.isFileURL())
        return std::nullopt;
    kl::Error error;
    const auto world = kl::world::World::current(&error);
    if (!world)
        return std::nullopt;
    const auto path = resolved(url.path());
    if (!path || !path->has_parent_path())
        return std::nullopt;
    if (world->isMachine()) {
        // The machine's disk service knows its volumes, the share service its shares.
        const DSSessionRef session = DSSessionCreate();
        const DSDiskRef disk =
            session && session->backend() ? DSDiskCreateFromVolumePath(session, *path) : nullptr;
        if (const auto description = disk ? DSDiskCopyDescription(disk) : std::nullopt)
            if (const std::string* name = description->value(kDSDescriptionVolumeNameKey).string())
                return Mounted{*name};
        if (const auto share = NCMountInfoForPath(*path))
            return Mounted{share->shareName};
        return std::nullopt;
    }
    const auto name = path->filename().string();
    const auto parent = path->parent_path();

    if (parent == resolved(world->volumesDirectory())) {
        const auto disks = kl::world::loadDisks(*world, &error);
        if (!disks) {
            KLLog::error(kTag, "Cannot read the disks: " + error.description());
            return std::nullopt;
        }
        for (const auto& location : disks->volumes()) {
            const auto* volume = disks->volume(location);
            if (volume && volume->mountName == name)
                return Mounted{volume->name};
        }
    } else if (parent == resolved(world->mountsDirectory())) {
        const auto servers = kl::world::loadServers(*world, &error);
        if (!servers) {
            KLLog::error(kTag, "Cannot read the servers: " + error.description());
            return std::nullopt;
        }
        for (const auto& server : *servers)
            for (const auto& share : server.shares)
                if (share.mount && share.mount->mountName == name)
                    return Mounted{share.name};
    }
    return std::nullopt;
}

} // namespace

std::string kl_volumeName(const kl::URL& mountPoint) {
    if (const auto mounted = mountedAt(mountPoint))
        return mounted->name;
    return mountPoint.lastPathComponent();
}

bool kl_directoryAppearsEmpty(const kl::URL& directory) {
    if (!directory.isFileURL())
        return false;
    std::error_code error;
    fs::directory_iterator entries(directory.path(), error);
    if (error)
        return false;
    for (const auto& entry : entries) {
        std::error_code ignored;
        // A lost+found that cannot be read counts as content, because the entry is skipped only
        // when the emptiness check succeeds.
        if (entry.path().filename() == "lost+found" && entry.is_directory(ignored) &&
            fs::is_empty(entry.path(), ignored) && !ignored)
            continue;
        return false;
    }
    return true;
}

std::string kl_hostNameForDisplay(const kl::URL& url) {
    const auto host = url.host();
    if (!host || host->empty())
        return "";
    // Only names the world can hold as file names are looked up, so no host can lead outside network/.
    if (kl::world::isValidHostName(*host)) {
        kl::Error error;
        if (const auto world = kl::world::World::current(&error); world && !world->isMachine()) {
            if (const auto server = kl::world::loadServer(*world, *host, &error);
                server && !server->displayName.empty())
                return server->displayName;
        }
    }
    return *host;
}

bool kl_isValidMountPoint(const kl::URL& mountPoint) {
    if (!mountedAt(mountPoint))
        return false;
    // The world's record is not enough on its own: the folder must exist too, and a failed check
    // counts as false.
    std::error_code error;
    return fs::is_directory(mountPoint.path(), error);
}

std::optional<kl::URL> kl_URLForRemounting(const kl::URL& mountPoint) {
    if (!mountPoint.isFileURL())
        return std::nullopt;
    const auto info = NCMountInfoForPath(fs::path(mountPoint.path()));
    if (!info || info->host.empty() || info->shareName.empty())
        return std::nullopt;
    // The share must still offer the protocol it was mounted with, or the URL would not mount it again.
    kl::Error error;
    const auto world = kl::world::World::current(&error);
    if (!world)
        return std::nullopt;
    // A machine keeps no server records: the share service's mount says how to mount it again.
    if (!world->isMachine()) {
        const auto server = kl::world::loadServer(*world, info->host, &error);
        const auto* share = server ? server->share(info->shareName) : nullptr;
        if (!share || std::find(share->protocols.begin(), share->protocols.end(), info->scheme) ==
                          share->protocols.end())
            return std::nullopt;
    }
    const kl::URL& url = info->remountURL;
    if (url.isFileURL() || url.password() || !url.host())
        return std::nullopt;
    return url;
}

bool kl_isQuoin(const kl::URL& url) {
    std::string scheme = url.scheme();
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == kl::world::kLegacyProtocolScheme;
}
