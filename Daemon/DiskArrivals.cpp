/*
 * Tells which backup destinations have their disk attached now, and whether a disk that just came
 * back is due for a backup. destinationsWithDiskHere gathers the UUIDs the back end shows, with
 * mountedContainerVolumes supplying those inside containers, then looks the watched volumes up
 * among them. backupDueOnConnect asks no disk: it works from a status entry and the time it is
 * given.
 */
#include "Daemon/DiskArrivals.h"

#include "Daemon/BackupError.h"
#include "Daemon/StatusWriter.h"
#include "Platform/Services/DiskManagement/DiskSession.h"

#include <algorithm>
#include <cctype>

namespace kl::daemon {

namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace

// A nonzero result from the back end also gives an empty list, so a failed query looks like a
// device without a container.
std::vector<std::string> mountedContainerVolumes(dm::DiskBackend& disks, const std::string& device,
                                                 const Dictionary& description) {
    std::vector<std::string> volumes;
    if (description.stringValue(kDSDescriptionMediaContentKey) != "ContainerStore" ||
        disks.volumesForContainer(device + "@", volumes) != 0)
        return {};
    return volumes;
}

std::set<std::string> destinationsWithDiskHere(dm::DiskBackend& disks,
                                               const std::vector<WatchedVolume>& watched) {
    // Every UUID the disks show now: their file systems', and the volumes of mounted containers.
    std::set<std::string> uuids;
    for (const std::string& device : disks.devices()) {
        const auto description = disks.describe(device);
        if (!description)
            continue;
        if (const std::string uuid = description->stringValue(kDSDescriptionVolumeUUIDKey); !uuid.empty())
            uuids.insert(upper(uuid));
        // "sdb1@UUID" adds the part after the "@"; a name with nothing there is skipped.
        for (const std::string& volume : mountedContainerVolumes(disks, device, *description))
            if (const size_t at = volume.find('@'); at != std::string::npos && at + 1 < volume.size())
                uuids.insert(upper(volume.substr(at + 1)));
    }
    std::set<std::string> here;
    for (const WatchedVolume& volume : watched)
        if (uuids.contains(upper(volume.volumeUUID)) ||
            (volume.storeUUID && !volume.storeUUID->empty() && uuids.contains(upper(*volume.storeUUID))))
            here.insert(volume.destinationID);
    return here;
}

bool backupDueOnConnect(const Dictionary& entry, std::optional<double> interval, Date now) {
    if (!interval || *interval <= 0)
        return false;
    std::optional<Date> last = entry.value(status::kLastBackupDate).date();
    // Without a newest backup either, `last` ends up empty and the destination is due at once.
    if (last && entry.value(status::kLastBackupResultCode).int64() ==
                    static_cast<int64_t>(BackupErrorCode::DestinationUnavailable))
        last = entry.value(status::kNewestBackupDate).date();
    // The bound is inclusive: with an interval of 3600, 3599 since the last date is not due, 3600
    // is.
    return !last || now.timeIntervalSince(*last) >= *interval;
}

} // namespace kl::daemon
