#pragma once

#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace kl {

// The user a folder belongs to (lstat: a link in the folder's place counts as its maker's), when that is
// not root; nullopt for root's folders and for a process that is not root, which needs no change of
// identity.
struct FolderOwner {
    uid_t uid = 0;
    gid_t gid = 0;
    static std::optional<FolderOwner> ofFolderForRoot(const std::filesystem::path& folder);
};

// While alive, this thread reaches files as `owner` would (setfsuid and setfsgid are per thread): root
// working in a user's folder by path then follows no link that user planted anywhere the user could not
// write, and what it makes there is the user's. Nothing changes for nullopt. Restores the thread's earlier
// identity when it goes; nests.
class ActingAsFolderOwner {
public:
    explicit ActingAsFolderOwner(const std::optional<FolderOwner>& owner);
    ~ActingAsFolderOwner();
    ActingAsFolderOwner(const ActingAsFolderOwner&) = delete;
    ActingAsFolderOwner& operator=(const ActingAsFolderOwner&) = delete;

private:
    bool _acting = false;
    uid_t _previousUID = 0;
    gid_t _previousGID = 0;
};

} // namespace kl
