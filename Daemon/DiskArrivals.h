#pragma once

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Services/DiskManagement/DiskBackend.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kl::daemon {

// A local destination's volume as the machine's disk service can recognise it without mounting anything.
struct WatchedVolume {
    std::string destinationID;
    std::string volumeUUID; // the container volume's
    // The file system that held the volume last time (the daemon's status keeps it): an unmounted disk is
    // recognised by it. Without it only a mounted container that lists the volume counts.
    std::optional<std::string> storeUUID;
};

// The volumes of the container mounted from `device` (described by `description`) as the disk service names
// them, "sdb1@UUID"; none when it holds no mounted container.
std::vector<std::string> mountedContainerVolumes(dm::DiskBackend& disks, const std::string& device,
                                                 const Dictionary& description);

// The destinations whose volume is on a disk that is here now. Asks the disk service (blocking); never
// call it from the service's own thread.
std::set<std::string> destinationsWithDiskHere(dm::DiskBackend& disks,
                                               const std::vector<WatchedVolume>& watched);

// Whether a destination whose disk was just connected is due for an automatic backup, by its entry in the
// daemon's status: automatic backups are on (`interval`) and one interval has passed since its last
// attempt. An attempt that found the disk missing does not count, since nothing reached the disk: then the
// last backup that did (the newest one on it) is what the interval runs from.
bool backupDueOnConnect(const Dictionary& entry, std::optional<double> interval, Date now);

} // namespace kl::daemon
