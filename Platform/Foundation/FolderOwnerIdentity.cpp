#include "Platform/Foundation/FolderOwnerIdentity.h"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kl {

std::optional<FolderOwner> FolderOwner::ofFolderForRoot(const std::filesystem::path& folder) {
    if (::geteuid() != 0)
        return std::nullopt;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || info.st_uid == 0)
        return std::nullopt;
    return FolderOwner{info.st_uid, info.st_gid};
}

ActingAsFolderOwner::ActingAsFolderOwner(const std::optional<FolderOwner>& owner) {
    if (!owner)
        return;
    // Group first: once the user id is the owner's, the group could no longer be changed.
    _previousGID = static_cast<gid_t>(::setfsgid(owner->gid));
    _previousUID = static_cast<uid_t>(::setfsuid(owner->uid));
    _acting = true;
}

ActingAsFolderOwner::~ActingAsFolderOwner() {
    if (!_acting)
        return;
    ::setfsuid(_previousUID);
    ::setfsgid(_previousGID);
}

} // namespace kl
