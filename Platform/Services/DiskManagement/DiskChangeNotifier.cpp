#include "Platform/Services/DiskManagement/DiskChangeNotifier.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kl::dm {

std::unique_ptr<DiskChangeNotifier> DiskChangeNotifier::create(DiskBackend& backend) {
    std::unique_ptr<DiskChangeNotifier> notifier(new DiskChangeNotifier);
    notifier->_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (notifier->_fd < 0)
        return nullptr;
    // The observation ends before the descriptor closes (the destructor's order), so no write reaches a
    // closed or reused descriptor.
    const int fd = notifier->_fd;
    notifier->_observation = backend.observe([fd] {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    });
    return notifier;
}

DiskChangeNotifier::~DiskChangeNotifier() {
    _observation.reset();
    if (_fd >= 0)
        ::close(_fd);
}

bool DiskChangeNotifier::drain() {
    uint64_t count = 0;
    return ::read(_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

} // namespace kl::dm
