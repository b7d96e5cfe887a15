#pragma once

#include "Platform/Foundation/URL.h"
#include "Platform/Services/Workspace/IconService.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kl {

// An icon of a disk or a server, as the icon service names it.
using DiskIcon = Icon;

// A local volume on offer: mounted in the world's volumes/.
struct LocalVolumeInfo {
    URL mountPoint = URL::fileURL("/", true);
    std::string volumeUUID;
    bool isInternal = false;
    bool operator==(const LocalVolumeInfo&) const = default;
};

// A share of a file server, as it can be mounted again (no password in the URL).
struct NetworkVolumeInfo {
    URL urlForRemounting = URL::fileURL("/", true);
    std::optional<URL> mountPoint; // while mounted
    bool operator==(const NetworkVolumeInfo&) const = default;
};

struct BrindleDiskFlags {
    int32_t rawValue = 0;

    // The base station is a cistern (an old model with a disk of its own, not recommended).
    static constexpr int32_t isCistern = 0x1;
    // The base station shares its disk over SMB (otherwise only the legacy protocol).
    static constexpr int32_t supportsSMB = 0x2;

    constexpr bool contains(int32_t flag) const { return (rawValue & flag) == flag; }
    bool operator==(const BrindleDiskFlags&) const = default;
};

// A disk of a base station, shared as a network volume.
struct BrindleDiskVolumeInfo {
    URL brindleDiskURL = URL::fileURL("/", true);
    BrindleDiskFlags brindleDiskFlags;
    std::string macAddress;
    std::optional<URL> mountPoint; // while mounted
    bool operator==(const BrindleDiskVolumeInfo&) const = default;
};

// The line shown under a volume's name ("500 GB, external disk"), put into words when it is shown: a size in
// the locale's digits loads the locale's number formats, which a start that shows no volume does not pay for.
struct VolumeSizeLine {
    enum class Form { text, localDisk, networkShare };
    Form form = Form::text;
    std::string fixed;            // Form::text: the words as they stand
    std::optional<int64_t> bytes; // the size, when known
    bool internal = false;        // Form::localDisk: an internal or external disk

    VolumeSizeLine() = default;
    VolumeSizeLine(std::string text)
        : fixed(std::move(text)) {}
    VolumeSizeLine(const char* text)
        : fixed(text) {}
    static VolumeSizeLine localDisk(int64_t bytes, bool internal);
    static VolumeSizeLine networkShare(std::optional<int64_t> bytes);

    std::string text() const;
    bool operator==(const VolumeSizeLine&) const = default;
};

// A volume that can be (or is) a backup destination. Four cases: a local volume, a file server's share, a
// base station's disk, and a base station's disk that is also reachable as an ordinary share (the base
// station's information wins when it is prepared).
struct VolumeViewModel {
    enum class Case { local, network, brindleDisk, networkAndBrindleDisk };

    Case kind = Case::local;
    std::optional<LocalVolumeInfo> localInfo;             // local
    std::optional<NetworkVolumeInfo> networkInfo;         // network, networkAndBrindleDisk
    std::optional<BrindleDiskVolumeInfo> brindleDiskInfo; // brindleDisk, networkAndBrindleDisk

    // A local volume's UUID; for a share, its URL for remounting (a base station's disk: its URL).
    std::string id;
    std::string name;
    // The line shown under the name ("500 GB, external disk"). Named apart from description(), the log form.
    VolumeSizeLine volumeDescription;
    std::optional<std::string> serverName; // the server's display name, for shares
    DiskIcon icon;
    std::optional<int64_t> quota;    // bytes: the disk-usage limit the volume has already, if any
    std::optional<int64_t> maxQuota; // bytes: the most the destination can hold (its capacity)
    bool isMounted = false;

    static VolumeViewModel local(LocalVolumeInfo info);
    static VolumeViewModel network(NetworkVolumeInfo info);
    static VolumeViewModel brindleDisk(BrindleDiskVolumeInfo info);
    static VolumeViewModel networkAndBrindleDisk(NetworkVolumeInfo network,
                                                 BrindleDiskVolumeInfo brindleDisk);

    bool isNetwork() const { return kind != Case::local; }

    bool operator==(const VolumeViewModel&) const = default;
    // "VolumeViewModel(local id: … name: “…”)".
    std::string description() const;
};

} // namespace kl
