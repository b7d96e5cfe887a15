#pragma once

#include "Daemon/SnapshotEngine.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kl::daemon {

// One line of the mount table (/proc/self/mountinfo).
struct MountEntry {
    std::filesystem::path mountPoint;
    std::string type;   // "ext4", "proc", "fuse.sshfs", …
    std::string source; // "/dev/sda2", "server:/export", …
    bool operator==(const MountEntry&) const = default;
};

// The mount table in mount order; empty when it cannot be read. Octal escapes (\040) are decoded.
std::vector<MountEntry> readMountTable(const std::filesystem::path& file = "/proc/self/mountinfo");
std::vector<MountEntry> parseMountTable(std::string_view text);

// File systems that hold no data of this computer's own: the kernel's pseudo file systems, memory file
// systems, images mounted read-only (squashfs, ISO), overlays, FUSE (which includes the desktop's gvfs and
// sshfs) and network file systems.
bool isPseudoOrNetworkFileSystem(std::string_view type);

// The mount that holds a path: the last one in mount order whose mount point is the longest prefix.
const MountEntry* mountHolding(const std::vector<MountEntry>& table, const std::filesystem::path& path);

// The home folders of this computer's people (uid 1000 and up, below nobody's 65534) from the user database.
std::vector<std::filesystem::path> userHomes();

// What keelsond backs up on a machine: the local file systems of the mount table that hold "/" and the
// users' homes (each once, pseudo and network file systems never), each as one source that leaves out
// every other mount below it (other data volumes are sources of their own; /proc, /sys, /dev, /run, /tmp,
// the destinations and media stay out) as well as /proc, /sys, /dev, /run and /tmp themselves, the
// `alsoExcluded` paths (the configured exclusions, the machine's keychain) and every destination's mount
// point. `folders`, when given, stand for the data volumes (tests): each is one source with the same
// exclusions.
struct MachineSourcePlan {
    std::vector<MountEntry> table;
    std::vector<std::filesystem::path> homes;
    std::vector<std::filesystem::path> destinations; // mount points of every Keelson destination and store
    std::vector<std::filesystem::path> alsoExcluded;
    std::vector<std::filesystem::path> folders;
};
std::vector<SnapshotSource> machineSources(const MachineSourcePlan& plan);

// The folders a machine backup never enters, whatever the mount table says.
inline constexpr std::string_view kNeverBackedUp[] = {"/proc", "/sys", "/dev", "/run", "/tmp"};

} // namespace kl::daemon
