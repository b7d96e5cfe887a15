/*
 * Opens a lock file and blocks until flock grants it exclusively; the open descriptor stands for
 * the lock, so -1 means not held.
 */
#include "Platform/Foundation/FileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace kl {

FileLock::FileLock(const std::filesystem::path& path, mode_t mode) {
    _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (_fd < 0) {
        _errno = errno;
        _failedToOpen = true;
        return;
    }
    // A signal can interrupt the wait; EINTR just waits again.
    while (::flock(_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            _errno = errno;
            ::close(_fd);
            _fd = -1;
            return;
        }
    }
}

// The source gives up its descriptor, so only one destructor unlocks.
FileLock::FileLock(FileLock&& other) noexcept
    : _fd(std::exchange(other._fd, -1))
    , _errno(other._errno)
    , _failedToOpen(other._failedToOpen) {}

FileLock::~FileLock() {
    if (_fd >= 0) {
        ::flock(_fd, LOCK_UN);
        ::close(_fd);
    }
}

} // namespace kl
