/*
 * Decides what a backup of this machine reads: the root of each source, a distinct name for it,
 * and the paths below it to leave out. readMountTable() and userHomes() read the system, while
 * machineSources() works only on the table, homes and folders in its plan. mountHolding() links
 * the two by finding the file system behind a path. Paths are compared as text, so links are not
 * resolved.
 */
#include "Daemon/MachineSources.h"

#include "Platform/Foundation/MountTable.h"

#include <algorithm>
#include <fstream>
#include <pwd.h>
#include <set>
#include <sstream>

namespace kl::daemon {

namespace fs = std::filesystem;

namespace {

// Removes the trailing slash that lexically_normal() keeps: "/home/x/../y/" becomes "/home/y". "/"
// stays whole.
fs::path normal(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Whether `path` is `folder` or lies below it, by the words of the paths.
bool within(const fs::path& path, const fs::path& folder) {
    const std::string p = normal(path).string(), f = normal(folder).string();
    if (f == "/")
        return !p.empty() && p.front() == '/';
    // The character after the prefix must be a slash: "/home2" starts with "/home" but is not in
    // it. "/" is handled above because it already ends in that slash.
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

} // namespace

std::vector<MountEntry> parseMountTable(std::string_view text) {
    std::vector<MountEntry> table;
    for (auto& line : parseMountTableLines(text))
        table.push_back({std::move(line.mountPoint), std::move(line.type), std::move(line.source)});
    return table;
}

std::vector<MountEntry> readMountTable(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    // A file that cannot be read gives an empty table, and machineSources() then finds no file
    // system to back up unless folders are named.
    text << in.rdbuf();
    return parseMountTable(text.str());
}

bool isPseudoOrNetworkFileSystem(std::string_view type) {
    static const std::set<std::string_view> kinds{
        // the kernel's views and memory file systems
        "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "securityfs", "cgroup", "cgroup2", "pstore",
        "bpf", "debugfs", "tracefs", "configfs", "fusectl", "mqueue", "hugetlbfs", "autofs", "binfmt_misc",
        "efivarfs", "rpc_pipefs", "nsfs", "selinuxfs", "nfsd", "overlay", "aufs", "squashfs", "iso9660",
        "udf", "zram",
        // network file systems
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "glusterfs", "afs", "coda", "davfs", "ncpfs",
        "lustre", "gfs2", "ocfs2", "virtiofs"};
    return kinds.contains(type) || type.starts_with("fuse");
}

const MountEntry* mountHolding(const std::vector<MountEntry>& table, const fs::path& path) {
    const MountEntry* found = nullptr;
    size_t length = 0;
    for (const MountEntry& entry : table) {
        if (!within(path, entry.mountPoint))
            continue;
        const size_t size = normal(entry.mountPoint).string().size();
        // The longest mount point wins: /home/x lies in both / and /home, and 5 beats 1. At equal
        // length the later entry wins, as the one mounted over the earlier. The pointer leads into
        // `table` and is good only while that stays unchanged.
        if (!found || size >= length) {
            found = &entry;
            length = size;
        }
    }
    return found;
}

std::vector<fs::path> userHomes() {
    std::vector<fs::path> homes;
    ::setpwent();
    while (const passwd* user = ::getpwent()) {
        // Keeps UIDs 1000 to 65533 with an absolute home. The path is copied, since the next
        // getpwent() may overwrite the entry.
        if (user->pw_uid >= 1000 && user->pw_uid < 65534 && user->pw_dir && user->pw_dir[0] == '/')
            homes.emplace_back(user->pw_dir);
    }
    ::endpwent();
    return homes;
}

std::vector<SnapshotSource> machineSources(const MachineSourcePlan& plan) {
    std::vector<fs::path> roots;
    if (!plan.folders.empty()) {
        for (const fs::path& folder : plan.folders)
            roots.push_back(normal(folder));
    } else {
        std::vector<fs::path> holders{"/"};
        holders.insert(holders.end(), plan.homes.begin(), plan.homes.end());
        for (const fs::path& path : holders) {
            const MountEntry* mount = mountHolding(plan.table, path);
            if (!mount || isPseudoOrNetworkFileSystem(mount->type))
                continue;
            const fs::path root = normal(mount->mountPoint);
            // A destination is never a data volume, even when someone keeps a home on it.
            const bool destination = std::any_of(plan.destinations.begin(), plan.destinations.end(),
                                                 [&](const fs::path& d) { return normal(d) == root; });
            // Homes /home/x and /home/y on one file system both lead to its mount point, which is
            // added once.
            if (!destination && std::find(roots.begin(), roots.end(), root) == roots.end())
                roots.push_back(root);
        }
    }

    std::vector<SnapshotSource> sources;
    std::set<std::string> names;
    for (const fs::path& root : roots) {
        SnapshotSource source;
        std::string name = root == "/" ? std::string("System") : root.filename().string();
        // Numbers are tried until the name is free: /srv/data and /mnt/data become "data" and
        // "data 2".
        for (int suffix = 2; name.empty() || names.contains(name); ++suffix)
            name = (root.filename().empty() ? std::string("Volume") : root.filename().string()) + " " +
                   std::to_string(suffix);
        names.insert(name);
        source.name = name;
        source.root = root;
        // The set sorts a folder before what lies in it, so the last loop meets /var/lib first and
        // can drop /var/lib/x as already covered.
        std::set<fs::path> excluded;
        // Paths outside the root are ignored, and so is the root itself: the mount table can list
        // it, and excluding it would leave the source empty.
        const auto exclude = [&](const fs::path& path) {
            if (within(path, root) && normal(path) != root)
                excluded.insert(normal(path));
        };
        for (std::string_view never : kNeverBackedUp)
            exclude(fs::path(never));
        // Every other file system mounted below this one: it is a source of its own, or nothing to back up.
        for (const MountEntry& entry : plan.table)
            exclude(entry.mountPoint);
        for (const fs::path& path : plan.destinations)
            exclude(path);
        for (const fs::path& path : plan.alsoExcluded)
            exclude(path);
        // What lies below an exclusion is left out with it.
        for (const fs::path& path : excluded)
            if (std::none_of(source.exclusions.begin(), source.exclusions.end(),
                             [&](const fs::path& kept) { return within(path, kept); }))
                source.exclusions.push_back(path);
        sources.push_back(std::move(source));
    }
    return sources;
}

} // namespace kl::daemon
