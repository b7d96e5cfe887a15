/*
 * Keeps a store folder of dated snapshot folders: vets the folder, maintains its Info.plist,
 * lists, names and removes snapshots, and adds up the space they take. Work on disk starts from a
 * descriptor of the store folder, either the one pinned by open() or one opened and checked for
 * that call, and reaches entries relative to it. A directory counts as a snapshot only if its name
 * parses as a UTC date, so renaming is enough to take one out of the listing. Space comes from the
 * figures in a snapshot's manifest where it has them, otherwise from walking the tree, with the
 * results of walks kept in a process-wide map under a mutex.
 */
#include "Daemon/SnapshotStore.h"

#include "Daemon/SnapshotManifest.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Log/KLLogging.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utility>

namespace kl::daemon {

namespace fs = std::filesystem;

namespace {
constexpr char kLogKey[] = "SnapshotStore";
constexpr char kInfoFileName[] = "Info.plist";

// The names in a folder, "." and ".." left out.
std::vector<std::string> namesIn(int folder) {
    // The list is complete before a caller acts on it, so entries can be removed while looping
    // over it. A folder that cannot be listed gives the same empty result as an empty one.
    std::vector<std::string> names;
    // fdopendir takes over the descriptor and closedir closes it, so a duplicate is handed over
    // and the caller's stays open. The duplicate shares its read position with the original, hence
    // the rewind: without it, a second listing of the same folder would start at the end.
    const int listing = ::dup(folder);
    DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!directory) {
        if (listing >= 0)
            ::close(listing);
        return names;
    }
    ::rewinddir(directory);
    while (dirent* item = ::readdir(directory))
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
    ::closedir(directory);
    return names;
}

// File contents below a folder, each inode counted once.
void addBytesBelow(int folder, std::set<std::pair<dev_t, ino_t>>& seen, int64_t& total) {
    // The caller may fill `seen` beforehand, and then only files outside that set are added to
    // `total`. Folders add nothing of their own, and entries that cannot be examined or opened are
    // left out.
    for (const std::string& name : namesIn(folder)) {
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            FileDescriptor child(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child)
                addBytesBelow(child.get(), seen, total);
        } else if (S_ISREG(info.st_mode) && seen.emplace(info.st_dev, info.st_ino).second) {
            total += static_cast<int64_t>(info.st_size);
        }
    }
}
} // namespace

SnapshotStore::SnapshotStore(fs::path directory)
    : _directory(std::move(directory)) {}

// Only the last path component can be created; the parent must exist. The checks on owner and mode
// look at the opened descriptor, so they hold for the very folder that is returned.
std::shared_ptr<const FileDescriptor> SnapshotStore::_open(bool create, Error* error) const {
    Error walkError;
    FileDescriptor parent = openDirectoryNoFollow(_directory.parent_path(), false, &walkError);
    if (!parent) {
        if (error)
            *error = pathError(_directory, walkError.code());
        return nullptr;
    }
    const std::string name = _directory.filename().string();
    struct stat before {};
    // Noted before the open, because afterwards a new folder cannot be told from an old one. Only
    // a new folder gets mode 0755, whatever the umask left; an existing one keeps its mode and is
    // judged by it below, so 0775 is refused.
    const bool existed = ::fstatat(parent.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    FileDescriptor folder = openDirectoryAt(parent.get(), name, create, &walkError);
    if (!folder) {
        if (error)
            *error = pathError(_directory, walkError.code());
        return nullptr;
    }
    if (!existed && ::fchmod(folder.get(), 0755) != 0) {
        if (error)
            *error = pathError(_directory, errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) {
        if (error)
            *error = pathError(_directory, errno);
        return nullptr;
    }
    // Someone else's folder (a user's planted one) could change under the daemon's hands: never used.
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        KL_LOG_MESSAGE(1, kLogKey, "Refused the backup folder “%@”: owner %d, mode %o", _directory.string(),
                       static_cast<int64_t>(info.st_uid), static_cast<int64_t>(info.st_mode & 07777));
        if (error)
            *error = pathError(_directory, EPERM);
        return nullptr;
    }
    return std::make_shared<const FileDescriptor>(std::move(folder));
}

// Pins the folder for later calls, which then use it without repeating the checks. When opening
// fails, a folder pinned earlier stays in place.
bool SnapshotStore::open(bool create, Error* error) {
    auto opened = _open(create, error);
    if (!opened)
        return false;
    _held = std::move(opened);
    return true;
}

// The shared pointer keeps the folder open for as long as the caller holds it. Without a pinned
// folder each call opens and checks anew, and never creates.
std::shared_ptr<const FileDescriptor> SnapshotStore::descriptor(Error* error) const {
    return _held ? _held : _open(false, error);
}

// A folder refused for its owner or mode counts as missing here too.
bool SnapshotStore::exists() const {
    return descriptor() != nullptr;
}

FileDescriptor SnapshotStore::openSnapshot(const SnapshotInfo& snapshot, Error* error) const {
    const auto store = descriptor(error);
    if (!store)
        return FileDescriptor();
    Error openError;
    FileDescriptor folder = openDirectoryAt(store->get(), snapshot.name, false, &openError);
    if (!folder && error)
        *error = pathError(_directory / snapshot.name, openError.code());
    return folder;
}

std::optional<SnapshotStore::Info> SnapshotStore::readInfo(Error* error) const {
    const auto store = descriptor(error);
    if (!store)
        return std::nullopt;
    Error readError;
    const auto bytes = readFileAt(store->get(), kInfoFileName, 1024 * 1024, &readError);
    if (!bytes) {
        if (error)
            *error = pathError(infoPath(), readError.code());
        return std::nullopt;
    }
    const auto value = PropertyList::read(*bytes, &readError);
    // HostUUID is the one required key: an unreadable property list and a missing or non-string
    // HostUUID end in the same EINVAL. The other keys may be absent, and list items that are not
    // strings are skipped.
    const std::string* host = value ? (*value)["HostUUID"].string() : nullptr;
    if (!host) {
        if (error)
            *error = Error(kPOSIXErrorDomain, EINVAL,
                           Dictionary{{kLocalizedDescriptionKey,
                                       "“" + infoPath().string() + "” is damaged: no HostUUID"}});
        return std::nullopt;
    }
    Info info;
    info.hostUUID = *host;
    if (const std::string* name = (*value)["ComputerName"].string())
        info.computerName = *name;
    if (const Array* previous = (*value)["PreviousHostUUIDs"].array())
        for (const Value& uuid : *previous)
            if (uuid.string())
                info.previousHostUUIDs.push_back(*uuid.string());
    return info;
}

bool SnapshotStore::writeInfo(const Info& info, Error* error) const {
    const auto store = descriptor(error);
    if (!store)
        return false;
    Dictionary root{{"Version", 1}, {"HostUUID", info.hostUUID}, {"ComputerName", info.computerName}};
    // The key is left out when there is nothing to list, which readInfo turns back into an empty
    // list.
    if (!info.previousHostUUIDs.empty()) {
        Array previous(info.previousHostUUIDs.begin(), info.previousHostUUIDs.end());
        root.set("PreviousHostUUIDs", std::move(previous));
    }
    const auto bytes = PropertyList::write(Value(std::move(root)), PropertyListFormat::XML, error);
    Error writeError;
    // If encoding failed, `error` is already filled by PropertyList::write; nothing is written and
    // the return below yields false.
    if (bytes && !writeFileAtomicallyAt(store->get(), kInfoFileName, *bytes, 0644, &writeError)) {
        if (error)
            *error = pathError(infoPath(), writeError.code());
        return false;
    }
    return bytes.has_value();
}

bool SnapshotStore::prepare(const Info& info, Error* error) const {
    // The one place besides open() that may create the store folder.
    const auto store = _held ? _held : _open(true, error);
    if (!store)
        return false;
    struct stat existing {};
    // An Info.plist already there is kept as it is, whatever it contains, so preparing a store
    // again never replaces its identity.
    if (::fstatat(store->get(), kInfoFileName, &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    // This method is const and cannot pin the folder itself. A temporary store carries the
    // descriptor, so that writeInfo writes into the folder just opened or created instead of
    // looking it up by path again.
    SnapshotStore opened(_directory);
    opened._held = store;
    return opened.writeInfo(info, error);
}

std::optional<Date> SnapshotStore::dateFromName(std::string_view name) {
    // YYYY-MM-DD-HHMMSS
    if (name.size() != 17 || name[4] != '-' || name[7] != '-' || name[10] != '-')
        return std::nullopt;
    // Every position except the three dashes must be a digit, since number() below subtracts '0'
    // without checking. For "2024-03-09-141530", number(11, 2) gives 14 and number(5, 2) - 1 gives
    // month 2, as tm counts from January = 0.
    for (size_t index : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 13, 14, 15, 16})
        if (name[index] < '0' || name[index] > '9')
            return std::nullopt;
    auto number = [&](size_t from, size_t length) {
        int value = 0;
        for (size_t index = from; index < from + length; ++index)
            value = value * 10 + (name[index] - '0');
        return value;
    };
    std::tm parts{};
    parts.tm_year = number(0, 4) - 1900;
    parts.tm_mon = number(5, 2) - 1;
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(13, 2);
    parts.tm_sec = number(15, 2);
    if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 60)
        return std::nullopt;
    // timegm rewrites its argument, so the fields as parsed are kept for the comparison.
    const std::tm asGiven = parts;
    const time_t seconds = ::timegm(&parts);
    // timegm normalizes 02-31 into March: such a name is no snapshot of ours.
    if (parts.tm_mday != asGiven.tm_mday || parts.tm_mon != asGiven.tm_mon)
        return std::nullopt;
    return Date::fromTimeIntervalSince1970(static_cast<double>(seconds));
}

// UTC, matching timegm in dateFromName; fractions of a second are dropped. Zero seconds gives
// "1970-01-01-000000".
std::string SnapshotStore::nameForDate(Date date) {
    const time_t seconds = static_cast<time_t>(date.timeIntervalSince1970());
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d-%02d%02d%02d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

// Keeps names unique and rising even when two snapshots fall into one second or the clock was set
// back. With the newest at 12:00:05, a date of 12:00:02 yields 12:00:06.
std::string SnapshotStore::nextName(Date date) const {
    const auto last = newest();
    // The date is cut to whole seconds because its name will be. Otherwise 12:00:00.7 would count
    // as later than a snapshot at 12:00:00 and get the same name.
    if (last && last->date.timeIntervalSince1970() >=
                    static_cast<double>(static_cast<int64_t>(date.timeIntervalSince1970())))
        return nameForDate(last->date.addingTimeInterval(1));
    return nameForDate(date);
}

std::vector<SnapshotInfo> SnapshotStore::snapshots() const {
    std::vector<SnapshotInfo> result;
    const auto store = descriptor();
    if (!store)
        return result;
    for (const std::string& name : namesIn(store->get())) {
        const auto date = dateFromName(name);
        struct stat info {};
        if (date && ::fstatat(store->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode))
            result.push_back(SnapshotInfo{name, *date, _directory / name});
    }
    // The fields have fixed width and run from year to second, so byte order is also date order.
    // newest() and usedBytes() rely on oldest first.
    std::sort(result.begin(), result.end(),
              [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.name < b.name; });
    return result;
}

std::optional<SnapshotInfo> SnapshotStore::newest() const {
    auto all = snapshots();
    if (all.empty())
        return std::nullopt;
    return all.back();
}

// Nothing here checks whether an in-progress folder is still being written, so this must not run
// while a snapshot is being made.
void SnapshotStore::discardIncomplete() const {
    const auto store = descriptor();
    if (!store)
        return;
    for (const std::string& name : namesIn(store->get())) {
        if (!name.starts_with(kInProgressPrefix) && !name.starts_with(kDeletingPrefix))
            continue;
        const bool removed = removeTreeAt(store->get(), name);
        // Saved at once, before logging and building strings can change errno.
        const int number = errno;
        KL_LOG_MESSAGE(removed ? 0 : 1, kLogKey, "Discarded the unfinished “%@”%@", name,
                       removed ? std::string() : ": " + kl_posixErrorWithCode(number).localizedDescription());
    }
}

bool SnapshotStore::remove(const SnapshotInfo& snapshot, Error* error) const {
    const auto store = descriptor(error);
    if (!store)
        return false;
    // The rename takes the snapshot out of the listing in one step, so a half-deleted tree never
    // passes for a snapshot. Names that are no date, such as Info.plist, are rejected before the
    // rename with EINVAL.
    const std::string doomed = std::string(kDeletingPrefix) + snapshot.name;
    if (!dateFromName(snapshot.name) ||
        ::renameat(store->get(), snapshot.name.c_str(), store->get(), doomed.c_str()) != 0) {
        if (error)
            *error = pathError(_directory / snapshot.name, dateFromName(snapshot.name) ? errno : EINVAL);
        return false;
    }
    if (!removeTreeAt(store->get(), doomed)) {
        // Invisible already; the next attempt finishes the removal.
        KL_LOG_MESSAGE(1, kLogKey, "Removing “%@” failed: %@", doomed,
                       kl_posixErrorWithCode(errno).localizedDescription());
    }
    // True as soon as the rename worked, even if files remain; discardIncomplete picks those up by
    // their prefix.
    return true;
}

namespace {

// What one snapshot adds to its store: its files, and how much of that its predecessor holds as well.
struct SnapshotUsage {
    // Includes the shared files, each inode once.
    int64_t bytes = 0;
    int64_t shared = 0;
    std::optional<std::string> previous; // the predecessor `shared` refers to
};

// Snapshots of older daemons, whose manifests do not say what they take, are walked once per process.
std::mutex usageMutex;
// Keyed by the folder's device and inode, its name and the predecessor's name, because `shared`
// differs with the predecessor. An empty last part stands for a walk without one.
std::map<std::tuple<dev_t, ino_t, std::string, std::string>, SnapshotUsage> walkedUsage;

// Shared bytes: those of the files that `earlier` (a predecessor's folder, or -1) holds too.
SnapshotUsage walkedUsageOf(int folder, const std::string& name, int earlier,
                            const std::optional<std::string>& earlierName) {
    struct stat info {};
    ::fstat(folder, &info);
    const auto key = std::make_tuple(info.st_dev, info.st_ino, name, earlierName.value_or(std::string()));
    {
        // The lock is not held during the walk, so a long one does not block other callers. Two
        // threads may then walk the same snapshot; emplace keeps the first result.
        std::lock_guard lock(usageMutex);
        if (const auto found = walkedUsage.find(key); found != walkedUsage.end())
            return found->second;
    }
    SnapshotUsage usage;
    std::set<std::pair<dev_t, ino_t>> own;
    addBytesBelow(folder, own, usage.bytes);
    if (earlier >= 0) {
        usage.previous = earlierName;
        // Shared: the predecessor's bytes less those of its files this snapshot does not hold.
        std::set<std::pair<dev_t, ino_t>> either = own;
        int64_t beyond = 0;
        addBytesBelow(earlier, either, beyond);
        std::set<std::pair<dev_t, ino_t>> alone;
        int64_t earlierBytes = 0;
        addBytesBelow(earlier, alone, earlierBytes);
        usage.shared = earlierBytes - beyond;
    }
    std::lock_guard lock(usageMutex);
    walkedUsage.emplace(key, usage);
    return usage;
}

} // namespace

int64_t SnapshotStore::usedBytes() const {
    const auto store = descriptor();
    if (!store)
        return 0;
    int64_t total = 0;
    struct stat info {};
    if (::fstatat(store->get(), kInfoFileName, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
        total += info.st_size;
    // Each snapshot's own files, less what it shares with the one before it (a hard link is made only from
    // the newest snapshot, so a file shared further back is shared through every snapshot between).
    std::optional<std::string> earlierName;
    FileDescriptor earlier;
    for (const SnapshotInfo& snapshot : snapshots()) {
        FileDescriptor folder = openSnapshot(snapshot);
        if (!folder)
            continue;
        SnapshotUsage usage;
        Error ignored;
        const auto manifest = ManifestReader::openAt(folder.get(), &ignored);
        if (manifest && manifest->snapshotBytes() && manifest->sharedBytes()) {
            // The manifest is a file in the snapshot folder too, so its own size is added; a walk
            // meets it like any other file.
            usage.bytes = *manifest->snapshotBytes() + manifest->fileBytes();
            usage.shared = *manifest->sharedBytes();
            usage.previous = manifest->previous();
        } else {
            usage = walkedUsageOf(folder.get(), snapshot.name, earlier ? earlier.get() : -1, earlierName);
        }
        total += usage.bytes;
        // The shared figure holds only against the predecessor it was measured with, so it is
        // subtracted only if that is the snapshot just counted. Snapshots of 30 and 25 bytes
        // sharing 10 total 30 + 25 - 10 = 45.
        if (earlierName && usage.previous == earlierName)
            total -= usage.shared;
        earlierName = snapshot.name;
        // Kept open for the next round, which may have to walk it for comparison. A snapshot that
        // could not be opened is passed over, and the one before it remains the predecessor.
        earlier = std::move(folder);
    }
    return total;
}

// The full size, shared files included, so these figures summed over the snapshots can exceed
// usedBytes() for the store.
int64_t SnapshotStore::usedBytes(const SnapshotInfo& snapshot) const {
    const FileDescriptor folder = openSnapshot(snapshot);
    if (!folder)
        return 0;
    Error ignored;
    const auto manifest = ManifestReader::openAt(folder.get(), &ignored);
    if (manifest && manifest->snapshotBytes())
        return *manifest->snapshotBytes() + manifest->fileBytes();
    return walkedUsageOf(folder.get(), snapshot.name, -1, std::nullopt).bytes;
}

std::optional<int64_t> SnapshotStore::availableBytes() const {
    const auto store = descriptor();
    struct statvfs info {};
    if (!store || ::fstatvfs(store->get(), &info) != 0)
        return std::nullopt;
    // f_bavail leaves out blocks reserved for privileged processes and counts in units of
    // f_frsize: 1000 blocks of 4096 give 4096000 bytes. A full disk gives 0, an unavailable store
    // nullopt.
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

} // namespace kl::daemon
