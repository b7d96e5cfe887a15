#pragma once

#include <filesystem>
#include <sys/types.h>

namespace kl {

// An exclusive lock on a lock file, held across processes (flock) for the life of the object: the pane, the
// daemon and the world tool read, change and rewrite the same files. Not re-entrant.
class FileLock {
public:
    // Creates the lock file with `mode` when it is missing, then waits for the lock.
    explicit FileLock(const std::filesystem::path& path, mode_t mode = 0600);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    bool held() const { return _fd >= 0; }
    int error() const { return _errno; } // errno of the failed open or lock
    bool failedToOpen() const { return _failedToOpen; }

private:
    int _fd = -1;
    int _errno = 0;
    bool _failedToOpen = false;
};

} // namespace kl
