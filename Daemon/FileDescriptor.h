#pragma once

#include <unistd.h>

namespace kl::daemon {

// An open file descriptor, closed when it goes: what the daemon's work beneath directories it checked holds.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1)
        : _fd(fd) {}
    ~FileDescriptor() {
        if (_fd >= 0)
            ::close(_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }

private:
    int _fd;
};

} // namespace kl::daemon
