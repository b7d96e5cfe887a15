#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace kl::daemon {

// An open file descriptor, closed when it goes: what the daemon's work beneath directories it checked holds.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1)
        : _fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept
        : _fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            _fd = other.release();
        }
        return *this;
    }
    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    int release() {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }
    void reset() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    // close() with its result: a failed close of a written file is a failed write.
    bool close() {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int _fd;
};

// The daemon may run as root over folders that users own: everything below is opened relative to a
// descriptor, one path component at a time, never following a symbolic link.

// Opens the folder at an absolute path, walking from "/" with O_NOFOLLOW on every component; a link
// anywhere on the way is refused (ELOOP). `create` makes the last component (0755) when it is missing.
FileDescriptor openDirectoryNoFollow(const std::filesystem::path& path, bool create, Error* error = nullptr);

// Opens (and with `create` makes, mode 0755) the folder `name` beneath `parent`, never following a link.
FileDescriptor openDirectoryAt(int parent, const std::string& name, bool create, Error* error = nullptr);

// Removes `name` beneath `parent` and everything below it without following links; false with errno set
// when something stayed.
bool removeTreeAt(int parent, const std::string& name);

// Replaces `name` beneath `parent` atomically: a new temporary file (O_EXCL, never a link), flushed, renamed
// over the old one, and the folder flushed. Every step's result counts.
bool writeFileAtomicallyAt(int parent, const std::string& name, std::span<const uint8_t> bytes, mode_t mode,
                           Error* error = nullptr);

// Reads `name` beneath `parent` (a regular file, never through a link), at most `limit` bytes.
std::optional<std::vector<uint8_t>> readFileAt(int parent, const std::string& name, size_t limit,
                                               Error* error = nullptr);

// An error naming the path for a POSIX error number.
Error pathError(const std::filesystem::path& path, int number);

} // namespace kl::daemon
