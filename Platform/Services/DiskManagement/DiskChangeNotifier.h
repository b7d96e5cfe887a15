#pragma once

#include "Platform/Services/DiskManagement/DiskBackend.h"

#include <memory>

namespace kl::dm {

// Disk changes of a back end as a descriptor that becomes readable when disks appeared, changed or went, for
// loops that wait in poll() beside other descriptors (the framework's watcher of a world's files). Reading
// resets it: drain() after each wake-up, then read the disks afresh.
class DiskChangeNotifier {
public:
    // Null when no descriptor can be made.
    static std::unique_ptr<DiskChangeNotifier> create(DiskBackend& backend);
    ~DiskChangeNotifier();
    DiskChangeNotifier(const DiskChangeNotifier&) = delete;
    DiskChangeNotifier& operator=(const DiskChangeNotifier&) = delete;

    int fd() const { return _fd; }
    // Whether a change came since the last drain; clears it.
    bool drain();

private:
    DiskChangeNotifier() = default;
    int _fd = -1;
    std::shared_ptr<void> _observation;
};

} // namespace kl::dm
