/*
 * Opens, reads, replaces and removes files and folders by a single name beneath an open directory
 * descriptor, so that a long path is never handed to the kernel in one piece.
 * openDirectoryNoFollow walks an absolute path by calling openDirectoryAt for each ordinary
 * component, and the descriptor it returns can serve as `parent` for the other functions. Failures
 * leave their reason in errno, and in an Error where the caller passes one; the walk itself reads
 * errno to tell a symbolic link from other failures.
 */
#include "Daemon/FileDescriptor.h"

#include "Platform/Foundation/ErrorAdditions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>

namespace kl::daemon {

namespace fs = std::filesystem;

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// errno is set last because building the message may change it. The result is false so that
// callers returning bool can return this call directly.
bool fail(Error* error, const fs::path& path, int number) {
    if (error)
        *error = pathError(path, number);
    errno = number;
    return false;
}

// "status" becomes something like ".status.aB3x9Q", in the same folder as the file it will
// replace. The generator is per thread, so concurrent writers need no lock.
std::string temporaryName(const std::string& name) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string result = "." + name + ".";
    for (int index = 0; index < 6; ++index)
        result += kLetters[generator() % (sizeof kLetters - 1)];
    return result;
}

} // namespace

Error pathError(const fs::path& path, int number) {
    const Error posix = kl_posixErrorWithCode(number);
    return Error(
        kPOSIXErrorDomain, number,
        Dictionary{{kLocalizedDescriptionKey, "“" + path.string() + "”: " + posix.localizedDescription()},
                   {"Path", path.string()}});
}

// Takes one plain component only: with a slash or ".." in the name, the kernel would resolve a
// path that leaves `parent` or passes through links unchecked.
FileDescriptor openDirectoryAt(int parent, const std::string& name, bool create, Error* error) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        fail(error, name, EINVAL);
        return FileDescriptor();
    }
    FileDescriptor fd(::openat(parent, name.c_str(), kDirectoryFlags));
    if (!fd && errno == ENOENT && create) {
        // EEXIST is no failure: someone else may have made the folder since the first open. The
        // second open applies the same flags to whatever is there now.
        if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
            fail(error, name, errno);
            return FileDescriptor();
        }
        fd = FileDescriptor(::openat(parent, name.c_str(), kDirectoryFlags));
    }
    if (!fd) {
        // With O_DIRECTORY a link reads as ENOTDIR: it is told apart, as ELOOP.
        int number = errno;
        struct stat info {};
        if (number == ENOTDIR && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            number = ELOOP;
        fail(error, name, number);
        return FileDescriptor();
    }
    return fd;
}

namespace {

// A link is followed only when the daemon's own user made it in a folder nobody else may change (as root:
// root's link in a root folder, like /home pointing elsewhere), never one a user could have put there.
bool isTrustedLink(int folder, const std::string& name) {
    struct stat link {
    }, holder{};
    if (::fstatat(folder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
        ::fstat(folder, &holder) != 0)
        return false;
    const uid_t self = ::geteuid();
    // A folder that group or others may write to still counts when it is sticky, since other users
    // cannot replace an entry they do not own there: root's link passes in a root folder of mode
    // 1777, but not in one of mode 0777.
    const bool heldSafely = (holder.st_uid == self || holder.st_uid == 0) &&
                            ((holder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (holder.st_mode & S_ISVTX) != 0);
    return link.st_uid == self && heldSafely;
}

// "/a/./b/" gives "a" and "b": the root, "." and the empty part after a trailing slash are
// dropped. ".." is kept for the caller to deal with.
std::vector<std::string> partsOf(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path())
        if (!part.empty() && part != ".")
            parts.push_back(part.string());
    return parts;
}

} // namespace

// `rest` is a stack of the components still to open, and `current` the folder reached so far. If
// /home links to /srv/home, the path /home/x starts as "x", "home"; the link is taken off and its
// target pushed, which leaves "x", "home", "srv", so the walk goes on through srv, home and x.
FileDescriptor openDirectoryNoFollow(const fs::path& path, bool create, Error* error) {
    const fs::path normal = path.lexically_normal();
    if (!normal.is_absolute()) {
        fail(error, path, EINVAL);
        return FileDescriptor();
    }
    FileDescriptor current(::open("/", kDirectoryFlags));
    if (!current) {
        fail(error, path, errno);
        return FileDescriptor();
    }
    std::vector<std::string> rest = partsOf(normal);
    if (std::find(rest.begin(), rest.end(), "..") != rest.end()) {
        fail(error, path, EINVAL);
        return FileDescriptor();
    }
    std::reverse(rest.begin(), rest.end()); // the next component last
    int links = 0;
    while (!rest.empty()) {
        const std::string part = std::move(rest.back());
        rest.pop_back();
        const bool last = rest.empty();
        if (part == "..") { // only from a trusted link's target
            // openDirectoryAt refuses "..", so the step up is opened directly. At "/" it stays at
            // "/".
            FileDescriptor up(::openat(current.get(), "..", kDirectoryFlags));
            if (!up) {
                fail(error, path, errno);
                return FileDescriptor();
            }
            current = std::move(up);
            continue;
        }
        // No Error is passed, since a failure may just be a link to follow; a real one is reported
        // below with the whole path. If the last component is such a link, `create` applies to the
        // last component of its target instead.
        FileDescriptor next = openDirectoryAt(current.get(), part, create && last, nullptr);
        // The count comes last, so only trusted links add to it. It ends a circle of links: 40 are
        // followed, the next one fails the walk.
        if (!next && errno == ELOOP && isTrustedLink(current.get(), part) && ++links <= 40) {
            std::vector<char> target(PATH_MAX + 1);
            const ssize_t length = ::readlinkat(current.get(), part.c_str(), target.data(), PATH_MAX);
            if (length > 0) {
                // readlinkat writes no terminating zero, so the string is built from the length.
                const fs::path resolved(std::string(target.data(), static_cast<size_t>(length)));
                // A relative target continues from the folder holding the link, which `current`
                // still is.
                if (resolved.is_absolute())
                    current = FileDescriptor(::open("/", kDirectoryFlags));
                std::vector<std::string> more = partsOf(resolved);
                rest.insert(rest.end(), more.rbegin(), more.rend());
                continue;
            }
        }
        if (!next) {
            fail(error, path, errno);
            return FileDescriptor();
        }
        current = std::move(next);
    }
    return current;
}

// Removes depth first, as a folder must be empty before it can go. A name that is already missing
// counts as removed, so another process deleting the same tree does no harm.
bool removeTreeAt(int parent, const std::string& name) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    // The status is the link's own, so a symbolic link to a folder lands here and is unlinked,
    // leaving its target alone.
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
    {
        FileDescriptor folder(::openat(parent, name.c_str(), kDirectoryFlags));
        if (!folder)
            return false;
        // Snapshot folders are read-only; without root's override the owner opens them up first.
        if ((info.st_mode & S_IWUSR) == 0)
            ::fchmod(folder.get(), (info.st_mode & 07777) | S_IRWXU);
        // closedir closes the descriptor it was given; the duplicate leaves `folder` open for
        // removing the children.
        const int listing = ::dup(folder.get());
        DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!directory) {
            if (listing >= 0)
                ::close(listing);
            return false;
        }
        // The names are collected before anything is removed, because deleting entries during
        // readdir could make it miss some.
        std::vector<std::string> names;
        while (dirent* item = ::readdir(directory))
            if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
                names.emplace_back(item->d_name);
        ::closedir(directory);
        bool removed = true;
        // The recursive call stands before `&& removed`, so the remaining children are still
        // removed after one has failed.
        for (const std::string& child : names)
            removed = removeTreeAt(folder.get(), child) && removed;
        if (!removed)
            return false;
    }
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool writeFileAtomicallyAt(int parent, const std::string& name, std::span<const uint8_t> bytes, mode_t mode,
                           Error* error) {
    std::string temporary;
    FileDescriptor file;
    // Only a name already taken is worth another try; other errors end the loop at once.
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = temporaryName(name);
        file = FileDescriptor(
            ::openat(parent, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST)
            break;
    }
    if (!file)
        return fail(error, name, errno);
    auto abandon = [&](int number) {
        file.reset();
        ::unlinkat(parent, temporary.c_str(), 0);
        return fail(error, name, number);
    };
    // The umask can cut the mode given to openat but not this one, so the file gets exactly
    // `mode`.
    if (::fchmod(file.get(), mode) != 0)
        return abandon(errno);
    size_t written = 0;
    // write may take less than asked: if 4 of 10 bytes went out, the next round starts at offset 4
    // with 6 left.
    while (written < bytes.size()) {
        const ssize_t result = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return abandon(errno);
        }
        written += static_cast<size_t>(result);
    }
    // Flushed before the rename, otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (::fsync(file.get()) != 0)
        return abandon(errno);
    if (!file.close()) {
        const int number = errno;
        ::unlinkat(parent, temporary.c_str(), 0);
        return fail(error, name, number);
    }
    if (::renameat(parent, temporary.c_str(), parent, name.c_str()) != 0) {
        const int number = errno;
        ::unlinkat(parent, temporary.c_str(), 0);
        return fail(error, name, number);
    }
    // The new file is already in place here: a failure means that the rename may not survive a
    // crash, not that the old contents are back.
    if (::fsync(parent) != 0)
        return fail(error, name, errno);
    return true;
}

std::optional<std::vector<uint8_t>> readFileAt(int parent, const std::string& name, size_t limit,
                                               Error* error) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
    // refuses it. Regular files read as usual.
    FileDescriptor file(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0) {
        fail(error, name, errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        fail(error, name, EINVAL);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail(error, name, errno);
            return std::nullopt;
        }
        if (count == 0)
            return bytes;
        // Counts the bytes actually read, so a file growing meanwhile is bounded too. Exactly
        // `limit` bytes pass; one more is refused with EFBIG, not cut short.
        if (bytes.size() + static_cast<size_t>(count) > limit) {
            fail(error, name, EFBIG);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
}

} // namespace kl::daemon
