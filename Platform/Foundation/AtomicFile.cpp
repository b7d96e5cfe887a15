#include "Platform/Foundation/AtomicFile.h"

#include "Platform/Foundation/ErrorAdditions.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace kl {

namespace {

// Keeps the POSIX code for callers that branch on it and puts the action into the text, as in
// "Writing “/a/b” failed: …".
Error fileError(int code, std::string_view action, const std::filesystem::path& path) {
    const Error posix = kl_posixErrorWithCode(code);
    return Error(kPOSIXErrorDomain, code,
                 Dictionary{{kLocalizedDescriptionKey, std::string(action) + " “" + path.string() +
                                                           "” failed: " + posix.localizedDescription()},
                            {"Path", path.string()}});
}

// The code arrives as an argument, so errno has been read before the strings built for the error
// can change it.
bool fail(Error* error, int code, std::string_view action, const std::filesystem::path& path) {
    if (error)
        *error = fileError(code, action, path);
    return false;
}

std::string temporaryPrefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + ".";
}

// Whether `name` is one of our temporaries of the target: the prefix and mkstemp's six letters or digits.
bool isTemporaryName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix)
        return false;
    for (const char c : name.substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A writer killed between making its temporary and renaming it leaves the temporary behind. This removes
// the target's temporaries that are older than a minute and that no live writer holds (every writer keeps
// its temporary locked, and the lock goes with the process): regular files of this user only, opened
// relative to the folder's descriptor without following a link, and removed only if the name still leads
// to the file that was checked. Whatever cannot be checked is left alone.
void removeAbandonedTemporaries(const std::filesystem::path& target) {
    // Once a minute per target is enough; a folder holds few of them.
    {
        static std::mutex mutex;
        static std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastRun;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        auto [entry, added] = lastRun.try_emplace(target.string(), now);
        if (!added) {
            if (now - entry->second < std::chrono::minutes(1))
                return;
            entry->second = now;
        }
    }
    const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    const int listing = ::dup(folder);
    DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!directory) {
        if (listing >= 0)
            ::close(listing);
        ::close(folder);
        return;
    }
    const std::string prefix = temporaryPrefix(target);
    const auto abandonedBefore = std::chrono::system_clock::now() - std::chrono::minutes(1);
    const time_t oldest = std::chrono::system_clock::to_time_t(abandonedBefore);
    while (const dirent* entry = ::readdir(directory)) {
        const char* name = entry->d_name;
        if (!isTemporaryName(name, prefix))
            continue;
        const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
            opened.st_nlink == 1 && opened.st_mtime < oldest && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            ::unlinkat(folder, name, 0);
        ::close(fd);
    }
    ::closedir(directory);
    ::close(folder);
}

// Closes the descriptor and removes the temporary file unless the rename consumed it. The file stays locked
// while it exists, which tells removeAbandonedTemporaries that its writer is alive.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target)
        : _path(target.parent_path() / (temporaryPrefix(target) + "XXXXXX")) {
        std::string pattern = _path.string();
        _fd = ::mkstemp(pattern.data());
        _path = pattern;
        if (_fd >= 0)
            ::flock(_fd, LOCK_EX | LOCK_NB);
    }
    ~TemporaryFile() {
        if (_fd >= 0)
            ::close(_fd);
        if (!_renamed)
            ::unlink(_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return _fd; }
    const std::filesystem::path& path() const { return _path; }
    // Clears _fd first, even if closing fails, so that the destructor cannot close a number that
    // may by then belong to another file.
    bool close() {
        const int fd = _fd;
        _fd = -1;
        return ::close(fd) == 0;
    }
    void markRenamed() { _renamed = true; }

private:
    std::filesystem::path _path;
    int _fd = -1;
    bool _renamed = false;
};

} // namespace

bool writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes, Error* error,
                         std::optional<std::filesystem::perms> mode) {
    return writeFileAtomically(path, bytes, error, mode, AtomicWriteHooks{});
}

bool writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes, Error* error,
                         std::optional<std::filesystem::perms> mode, const AtomicWriteHooks& hooks) {
    const std::filesystem::path target = path.has_parent_path() ? path : std::filesystem::path(".") / path;
    removeAbandonedTemporaries(target);
    TemporaryFile temporary(target);
    if (temporary.fd() < 0)
        return fail(error, errno, "Creating a file beside", target);
    // mkstemp makes 0600; other files get the usual permissions of a new file.
    const mode_t permissions = mode ? static_cast<mode_t>(*mode) : [] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    if (::fchmod(temporary.fd(), permissions) != 0)
        return fail(error, errno, "Setting the permissions of", target);
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = ::write(temporary.fd(), bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return fail(error, errno, "Writing", target);
        }
        written += static_cast<size_t>(result);
    }
    if (::fsync(temporary.fd()) != 0)
        return fail(error, errno, "Flushing", target);
    if (hooks.beforeRename)
        hooks.beforeRename(temporary.fd());
    if (!temporary.close())
        return fail(error, errno, "Closing", target);
    if (::rename(temporary.path().c_str(), target.c_str()) != 0)
        return fail(error, errno, "Replacing", target);
    temporary.markRenamed();
    if (hooks.afterRename)
        hooks.afterRename();
    if (const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view text, Error* error,
                         std::optional<std::filesystem::perms> mode) {
    return writeFileAtomically(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error,
        mode);
}

std::optional<std::vector<uint8_t>> readWholeFile(const std::filesystem::path& path, Error* error,
                                                  std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(error, errno, "Opening", path);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t result = ::read(fd, buffer, sizeof buffer);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            // Saved before close, which may set errno itself.
            const int code = errno;
            ::close(fd);
            fail(error, code, "Reading", path);
            return std::nullopt;
        }
        if (result == 0)
            break;
        // Tested before appending: a file of exactly `limit` bytes is accepted, and one byte more
        // fails with EFBIG.
        if (bytes.size() + static_cast<size_t>(result) > limit) {
            ::close(fd);
            fail(error, EFBIG, "Reading", path);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer, buffer + result);
    }
    ::close(fd);
    return bytes;
}

} // namespace kl
