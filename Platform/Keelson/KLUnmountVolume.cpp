#include "Platform/Keelson/KLUnmountVolume.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "Platform/Services/World/World.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace kl {

namespace {

// volumes/NAME or mounts/NAME of the world, as "volumes" or "mounts"; "" for anything else.
std::string areaOf(const world::World& world, const fs::path& path) {
    std::error_code code;
    const fs::path canonical = fs::weakly_canonical(path, code);
    const fs::path root = fs::weakly_canonical(world.root(), code);
    if (code)
        return "";
    // Exactly two parts are wanted. With the root at /w, /w/volumes/Disk gives volumes/Disk and
    // passes, while /w/volumes has one part and /w/volumes/Disk/a three. A path beside the root
    // starts with "..", which is neither area.
    const fs::path relative = canonical.lexically_relative(root);
    if (std::distance(relative.begin(), relative.end()) != 2)
        return "";
    const std::string area = relative.begin()->string();
    return area == "volumes" || area == "mounts" ? area : "";
}

} // namespace

int32_t KLUnmountVolume(const URL& mountPoint, uint32_t flags, const KLUnmountVolumeCompletion& completion) {
    int32_t result = kDMErrorDiskNotFound;
    bool isShare = false;
    const auto world = world::World::current();
    if (world && world->isMachine() && mountPoint.isFileURL()) {
        // The machine's volumes are its disk service's; anything else mounted there may be a share.
        const fs::path path(mountPoint.path());
        const DSSessionRef session = DSSessionCreate();
        const DSDiskRef disk =
            session && session->backend() ? DSDiskCreateFromVolumePath(session, path) : nullptr;
        if (disk) {
            result = DSDiskUnmount(disk, (flags & kKLUnmountVolumeForce) ? kDSUnmountForce : 0);
        } else if (NCMountInfoForPath(path)) {
            isShare = true;
            result = NCUnmount(path, flags);
        }
    } else if (world && mountPoint.isFileURL()) {
        const fs::path path(mountPoint.path());
        const std::string area = areaOf(*world, path);
        if (area == "volumes") {
            const DSSessionRef session = DSSessionCreate(world);
            const DSDiskRef disk = session ? DSDiskCreateFromVolumePath(session, path) : nullptr;
            result = disk ? DSDiskUnmount(disk, (flags & kKLUnmountVolumeForce) ? kDSUnmountForce : 0)
                          : int32_t(kDMErrorDiskNotFound);
        } else if (area == "mounts" && NCMountInfoForPath(path)) {
            isShare = true;
            result = NCUnmount(path, flags);
        }
    }
    if (completion) {
        if (result == 0)
            completion(std::nullopt);
        else
            completion(isShare ? kl_errorWithOSStatus(result) : kl_errorWithDMDiskErrorType(result));
    }
    return result;
}

} // namespace kl
