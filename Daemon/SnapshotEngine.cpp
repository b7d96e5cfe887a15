#include "Daemon/SnapshotEngine.h"

#include "Daemon/BackupError.h"
#include "Daemon/FileDescriptor.h"
#include "Daemon/SnapshotManifest.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Log/KLLogging.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace kl::daemon {

namespace fs = std::filesystem;

int SnapshotFlush::flushFile(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int SnapshotFlush::flushFolder(int fd) {
    return ::fsync(fd) == 0 ? 0 : errno;
}

int SnapshotFlush::flushFileSystem(int fd) {
    return ::syncfs(fd) == 0 ? 0 : errno;
}

namespace {

constexpr char kLogKey[] = "SnapshotEngine";
// Each item weighs this many bytes in the progress fraction, so that a backup that mostly links files
// still moves the bar.
constexpr int64_t kItemWeight = 4096;
constexpr size_t kCopyBufferSize = 256 * 1024;
// Snapshots of fewer items are flushed item by item; larger ones with the whole file system at once.
constexpr size_t kFlushEachBelow = 64;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Entry {
    enum class Type : uint8_t { Directory, File, Symlink };
    Type type = Type::File;
    uint32_t source = 0;
    std::string path; // relative to the source's root; empty for the root
    struct stat info {};
    bool linkable = false; // unchanged since the previous snapshot (by size and time)
};

int64_t nanoseconds(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::string joined(const std::string& base, const std::string& relative) {
    return relative.empty() ? base : base + "/" + relative;
}

std::string_view parentOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view nameOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether `folder` is `path` or holds it ("" holds everything).
bool holds(std::string_view folder, std::string_view path) {
    return folder.empty() || path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

Error posixBackupError(BackupErrorCode code, const std::string& description, int number) {
    const Error posix = kl_posixErrorWithCode(number);
    return backupError(code, description, {}, {}, &posix);
}

Error writeError(int number) {
    return posixBackupError(
        BackupErrorCode::WriteFailed,
        KLLocalizedString("The backup disk refused a write.", "Daemon error: write to destination failed"),
        number);
}

bool isFull(int number) {
    return number == ENOSPC || number == EDQUOT;
}

// What a snapshot's copy of an item may do: read and search as the original allowed, never write, never
// run with another's rights. As root the copy is root's, so that its owner cannot change it either.
mode_t snapshotMode(mode_t original) {
    return original & 0555;
}

// The mode a copy shows once protect() gave it: with the owner's access-list entry, the group bits show the
// list's mask (the owner's and the group's rights together).
bool isProtectedMode(mode_t stored, mode_t original) {
    const mode_t plain = snapshotMode(original);
    const mode_t masked = (plain & ~mode_t(070)) | ((((original >> 6) & 05) | ((plain >> 3) & 07)) << 3);
    stored &= 07777;
    return stored == plain || (::geteuid() == 0 && stored == masked);
}

// The original owner's read and search rights as an access-list entry (the copy now belongs to root).
bool grantOwner(int fd, const struct stat& original, mode_t mode) {
    struct Header {
        uint32_t version;
    };
    struct Item {
        uint16_t tag, permissions;
        uint32_t id;
    };
    constexpr uint32_t kUndefined = 0xFFFFFFFF;
    const uint16_t owner = static_cast<uint16_t>((original.st_mode >> 6) & 05);
    const uint16_t group = static_cast<uint16_t>((mode >> 3) & 07);
    const Item items[] = {{0x01, static_cast<uint16_t>((mode >> 6) & 07), kUndefined},
                          {0x02, owner, static_cast<uint32_t>(original.st_uid)},
                          {0x04, group, kUndefined},
                          {0x10, static_cast<uint16_t>(owner | group), kUndefined},
                          {0x20, static_cast<uint16_t>(mode & 07), kUndefined}};
    char buffer[sizeof(Header) + sizeof items];
    const Header header{2};
    std::memcpy(buffer, &header, sizeof header);
    std::memcpy(buffer + sizeof header, items, sizeof items);
    return ::fsetxattr(fd, "system.posix_acl_access", buffer, sizeof buffer, 0) == 0;
}

// Gives an open copy in the snapshot its owner, mode and times.
int protect(int fd, const struct stat& original) {
    const mode_t mode = snapshotMode(original.st_mode);
    if (::geteuid() == 0) {
        if (::fchown(fd, 0, original.st_gid) != 0)
            return errno;
        if (::fchmod(fd, mode) != 0)
            return errno;
        if (original.st_uid != 0 && !grantOwner(fd, original, mode)) {
            static std::atomic<bool> reported{false};
            if (!reported.exchange(true))
                KL_LOG_MESSAGE(1, kLogKey,
                               "The backup disk keeps no access lists (%@): only root reads "
                               "the backed-up files",
                               kl_posixErrorWithCode(errno).localizedDescription());
        }
    } else if (::fchmod(fd, mode) != 0) {
        return errno;
    }
    const timespec times[2] = {original.st_atim, original.st_mtim};
    return ::futimens(fd, times) == 0 ? 0 : errno;
}

// Folders beneath a root opened one at a time for items visited in pre-order, each never through a link.
class FolderCursor {
public:
    explicit FolderCursor(int root)
        : _root(root) {}

    // The open folder `folder` (relative to the root), or -1.
    int open(std::string_view folder) {
        if (_root < 0)
            return -1;
        while (!_open.empty() && !holds(_open.back().first, folder))
            _open.pop_back();
        while (_open.empty() ? !folder.empty() : _open.back().first != folder) {
            const std::string_view base = _open.empty() ? std::string_view() : _open.back().first;
            const int parent = _open.empty() ? _root : _open.back().second.get();
            std::string_view rest = folder.substr(base.empty() ? 0 : base.size() + 1);
            const std::string name(rest.substr(0, rest.find('/')));
            FileDescriptor next(::openat(parent, name.c_str(), kFolderFlags));
            if (!next)
                return -1;
            _open.emplace_back(base.empty() ? name : std::string(base) + "/" + name, std::move(next));
        }
        return _open.empty() ? _root : _open.back().second.get();
    }

private:
    int _root;
    std::vector<std::pair<std::string, FileDescriptor>> _open;
};

// A folder of the tree being copied: the source's, checked to be the one scanned, and its copy.
struct Level {
    size_t entry = 0;
    std::string path; // relative to the source's root
    FileDescriptor source;
    FileDescriptor target;
};

// The state of one run.
class Run {
public:
    Run(const SnapshotStore& store, const SnapshotRequest& request, const std::atomic<bool>& cancelled,
        const SnapshotEngine::ProgressHandler& progress, SnapshotFlush& flush)
        : _store(store)
        , _request(request)
        , _cancelled(cancelled)
        , _progressHandler(progress)
        , _flush(flush) {}

    std::optional<SnapshotResult> execute(Error* error);

private:
    bool cancelled() const { return _cancelled.load(std::memory_order_relaxed); }
    bool stopped(Error* error) const;
    void report(SnapshotProgress::Step step, bool force = false);
    bool scan(Error* error);
    bool scanDirectory(uint32_t source, int fd, const std::string& relative, const std::string& absolute,
                       Error* error);
    void plan();
    bool makeRoom(Error* error);
    bool fits() const;
    bool copyEntries(Error* error);
    bool enterFolder(size_t index, Error* error);
    bool leaveFolder(Error* error);
    enum class Outcome { Done, Skipped, NoSpace, Failed, Cancelled };
    Outcome copySymlink(const Entry& entry, int from, int to, const std::string& name, Error* error);
    Outcome linkFile(const Entry& entry, int from, int to, const std::string& name, bool* linked,
                     Error* error);
    Outcome copyFile(const Entry& entry, int from, int to, const std::string& name, Error* error);
    bool sameContents(int first, int second, bool* cancelledOut) const;
    // After a full disk: deletes the oldest snapshot when deleting all but the newest would leave room for
    // the rest of this one; false (nothing deleted) when even that would not.
    bool thinForTheRest();
    bool thinOne();
    bool finish(Error* error);
    void discard();

    const SnapshotStore& _store;
    const SnapshotRequest& _request;
    const std::atomic<bool>& _cancelled;
    const SnapshotEngine::ProgressHandler& _progressHandler;
    SnapshotFlush& _flush;

    std::shared_ptr<const FileDescriptor> _storeFd;
    std::vector<Entry> _entries;
    std::unordered_set<std::string> _exclusions;
    dev_t _storeDevice = 0;
    ino_t _storeInode = 0;
    std::optional<SnapshotInfo> _previous;
    FileDescriptor _previousFd;
    std::optional<FolderCursor> _previousFolders; // in the previous snapshot, as the copy goes
    std::optional<SnapshotManifest> _previousManifest;
    std::unordered_map<std::string_view, size_t> _previousIndex;
    SnapshotManifest _manifest;
    SnapshotResult _result;
    SnapshotProgress _progress;
    std::string _name;
    std::string _temporary; // the snapshot's name while it is written
    FileDescriptor _snapshotFd;
    bool _flushEach = false;
    std::vector<Level> _levels;
    std::chrono::steady_clock::time_point _lastReport{};
};

std::optional<double> fractionOf(const SnapshotProgress& progress) {
    if (progress.step == SnapshotProgress::Step::Preparing ||
        progress.step == SnapshotProgress::Step::Thinning)
        return std::nullopt;
    const double total = static_cast<double>(progress.bytesTotal + progress.filesTotal * kItemWeight);
    if (total <= 0)
        return progress.step == SnapshotProgress::Step::Finishing ? std::optional<double>(1.0) : std::nullopt;
    const double done = static_cast<double>(progress.bytesDone + progress.filesDone * kItemWeight);
    return std::min(1.0, std::max(0.0, done / total));
}

void Run::report(SnapshotProgress::Step step, bool force) {
    if (!_progressHandler)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && step == _progress.step && now - _lastReport < std::chrono::milliseconds(50))
        return;
    _progress.step = step;
    _lastReport = now;
    _progressHandler(_progress);
}

bool Run::stopped(Error* error) const {
    if (error)
        *error = backupError(BackupErrorCode::Cancelled,
                             KLLocalizedString("The backup was stopped.", "Daemon: backup cancelled"));
    return false;
}

std::optional<SnapshotResult> Run::execute(Error* error) {
    for (const SnapshotSource& source : _request.sources) {
        if (source.name.empty() || source.name == "." || source.name == ".." ||
            source.name.find('/') != std::string::npos || source.name == SnapshotManifest::kFileName) {
            if (error)
                *error = backupError(BackupErrorCode::SourceUnreadable,
                                     "“" + source.name + "” cannot name a backed-up volume");
            return std::nullopt;
        }
    }
    Error storeError;
    _storeFd = _store.descriptor(&storeError);
    struct stat storeInfo {};
    if (!_storeFd || ::fstat(_storeFd->get(), &storeInfo) != 0) {
        if (error)
            *error = posixBackupError(BackupErrorCode::DestinationUnavailable,
                                      KLLocalizedString("The backup folder cannot be opened.",
                                                        "Daemon error: Backups.keelson missing"),
                                      _storeFd ? errno : static_cast<int>(storeError.code()));
        return std::nullopt;
    }
    _storeDevice = storeInfo.st_dev;
    _storeInode = storeInfo.st_ino;
    // Every step below works through the store's descriptor: a store swapped meanwhile changes nothing.
    _store.discardIncomplete();
    if (_request.linkToPrevious) {
        _previous = _store.newest();
        if (_previous) {
            Error manifestError;
            _previousFd = _store.openSnapshot(*_previous, &manifestError);
            if (_previousFd)
                _previousManifest = SnapshotManifest::readAt(_previousFd.get(), &manifestError);
            if (_previousManifest)
                _previousIndex = _previousManifest->index();
            else
                KL_LOG_MESSAGE(1, kLogKey,
                               "The manifest of %@ cannot be read (%@); its files are compared anew",
                               _previous->name, manifestError.localizedDescription());
        }
    }
    report(SnapshotProgress::Step::Preparing, true);
    if (!scan(error))
        return std::nullopt;
    plan();
    if (_previousFd)
        _previousFolders.emplace(_previousFd.get());
    if (!makeRoom(error))
        return std::nullopt;
    _name = _store.nextName(_request.date);
    _temporary = std::string(SnapshotStore::kInProgressPrefix) + _name;
    _flushEach = _entries.size() < kFlushEachBelow;
    if (!copyEntries(error) || !finish(error)) {
        _levels.clear();
        _snapshotFd.reset();
        discard();
        return std::nullopt;
    }
    return std::move(_result);
}

bool Run::scan(Error* error) {
    for (const SnapshotSource& source : _request.sources)
        for (const fs::path& excluded : source.exclusions) {
            std::string normal = excluded.lexically_normal().string();
            while (normal.size() > 1 && normal.back() == '/')
                normal.pop_back();
            _exclusions.insert(std::move(normal));
        }
    for (uint32_t index = 0; index < _request.sources.size(); ++index) {
        const SnapshotSource& source = _request.sources[index];
        std::string root = source.root.lexically_normal().string();
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        if (_exclusions.contains(root))
            continue;
        Error openError;
        FileDescriptor fd = openDirectoryNoFollow(root, false, &openError);
        Entry entry;
        entry.type = Entry::Type::Directory;
        entry.source = index;
        if (!fd)
            errno = static_cast<int>(openError.code());
        if (!fd || ::fstat(fd.get(), &entry.info) != 0) {
            if (error)
                *error =
                    posixBackupError(BackupErrorCode::SourceUnreadable,
                                     stringWithFormat(KLLocalizedString("The disk “%@” cannot be read.",
                                                                        "Daemon error: source unreadable"),
                                                      source.name),
                                     errno);
            return false;
        }
        _entries.push_back(entry);
        if (!scanDirectory(index, fd.get(), "", root, error))
            return false;
    }
    _progress.filesTotal = static_cast<int64_t>(_entries.size());
    return true;
}

bool Run::scanDirectory(uint32_t source, int fd, const std::string& relative, const std::string& absolute,
                        Error* error) {
    if (cancelled()) {
        if (error)
            *error = backupError(BackupErrorCode::Cancelled,
                                 KLLocalizedString("The backup was stopped.", "Daemon: backup cancelled"));
        return false;
    }
    const int listing = ::dup(fd);
    DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!directory) {
        if (listing >= 0)
            ::close(listing);
        KL_LOG_MESSAGE(1, kLogKey, "Skipped the unreadable folder “%@”: %@", absolute,
                       kl_posixErrorWithCode(errno).localizedDescription());
        ++_result.skipped;
        return true;
    }
    while (dirent* item = ::readdir(directory)) {
        const char* name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        Entry entry;
        entry.source = source;
        entry.path = relative.empty() ? std::string(name) : relative + "/" + name;
        const std::string full = absolute + "/" + name;
        if (_exclusions.contains(full))
            continue;
        if (::fstatat(fd, name, &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
            ++_result.skipped; // vanished since the listing
            continue;
        }
        if (S_ISDIR(entry.info.st_mode)) {
            if (entry.info.st_dev == _storeDevice && entry.info.st_ino == _storeInode)
                continue; // never back up the backups
            entry.type = Entry::Type::Directory;
        } else if (S_ISREG(entry.info.st_mode)) {
            entry.type = Entry::Type::File;
            _progress.bytesTotal += entry.info.st_size;
        } else if (S_ISLNK(entry.info.st_mode)) {
            entry.type = Entry::Type::Symlink;
        } else {
            ++_result.skipped; // sockets, pipes and devices are no user data
            continue;
        }
        _entries.push_back(std::move(entry));
        if (S_ISDIR(_entries.back().info.st_mode)) {
            // Descend right away so that a folder's items follow it (pre-order: parents are made first).
            const std::string child = _entries.back().path;
            FileDescriptor childFd(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!childFd) {
                KL_LOG_MESSAGE(1, kLogKey, "Skipped the unreadable folder “%@”: %@", full,
                               kl_posixErrorWithCode(errno).localizedDescription());
                ++_result.skipped;
                continue;
            }
            if (!scanDirectory(source, childFd.get(), child, full, error)) {
                ::closedir(directory);
                return false;
            }
        }
    }
    ::closedir(directory);
    return true;
}

void Run::plan() {
    if (!_previousFd)
        return;
    FolderCursor previous(_previousFd.get());
    const bool asRoot = ::geteuid() == 0;
    for (Entry& entry : _entries) {
        if (entry.type != Entry::Type::File)
            continue;
        const std::string path = joined(_request.sources[entry.source].name, entry.path);
        const int folder = previous.open(parentOf(path));
        struct stat info {};
        const std::string name(nameOf(path));
        if (folder < 0 || ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        if (info.st_size != entry.info.st_size ||
            nanoseconds(info.st_mtim) != nanoseconds(entry.info.st_mtim) ||
            !isProtectedMode(info.st_mode, entry.info.st_mode))
            continue;
        // Only a copy nobody but root can change is shared: older snapshots' writable files are copied anew.
        if (asRoot && (info.st_uid != 0 || info.st_gid != entry.info.st_gid))
            continue;
        entry.linkable = true;
        // A forced scan still reads both files before sharing them; until then they count as to be copied.
        if (!_request.forceConsistencyScan)
            _progress.bytesTotal -= entry.info.st_size;
    }
}

int64_t overheadFor(size_t entries) {
    // Room for the folders and the manifest besides the file contents.
    return 1024 * 1024 + static_cast<int64_t>(entries) * 128;
}

bool Run::fits() const {
    const int64_t needed = _progress.bytesTotal;
    const auto available = _store.availableBytes();
    if (available && needed + overheadFor(_entries.size()) > *available)
        return false;
    if (_request.quotaBytes && _store.usedBytes() + needed > *_request.quotaBytes)
        return false;
    return true;
}

bool Run::thinOne() {
    auto all = _store.snapshots();
    if (all.size() <= 1)
        return false; // never the newest complete snapshot
    report(SnapshotProgress::Step::Thinning, true);
    Error error;
    if (!_store.remove(all.front(), &error)) {
        KL_LOG_MESSAGE(1, kLogKey, "Deleting the old snapshot %@ failed: %@", all.front().name,
                       error.localizedDescription());
        return false;
    }
    KL_LOG_MESSAGE(0, kLogKey, "Deleted the old snapshot %@ to make room", all.front().name);
    _result.thinned.push_back(all.front().name);
    return true;
}

bool Run::makeRoom(Error* error) {
    if (fits())
        return true;
    // Deleting old snapshots is worth it only when the newest one alone would leave room.
    const auto all = _store.snapshots();
    const int64_t needed = _progress.bytesTotal;
    bool reachable = all.size() > 1;
    if (reachable) {
        const int64_t newestAlone = _store.usedBytes(all.back());
        const int64_t everything = _store.usedBytes();
        if (_request.quotaBytes && newestAlone + needed > *_request.quotaBytes)
            reachable = false;
        const auto available = _store.availableBytes();
        if (available && *available + (everything - newestAlone) < needed + overheadFor(_entries.size()))
            reachable = false;
    }
    while (!fits()) {
        if (!reachable || !thinOne()) {
            if (error)
                *error = destinationFullError();
            return false;
        }
    }
    return true;
}

bool Run::thinForTheRest() {
    const auto all = _store.snapshots();
    if (all.size() <= 1)
        return false;
    const auto available = _store.availableBytes();
    if (!available)
        return false;
    // What deleting every snapshot but the newest would free: their files that neither the newest nor this
    // one shares.
    const int64_t everything = _store.usedBytes();
    const int64_t kept = _store.usedBytes(all.back());
    int64_t inProgress = 0;
    {
        SnapshotInfo self{_temporary, Date(), _store.directory() / _temporary};
        inProgress = _store.usedBytes(self);
    }
    const int64_t freed = std::max<int64_t>(0, everything - kept - inProgress);
    const int64_t rest = std::max<int64_t>(0, _progress.bytesTotal - _progress.bytesDone);
    if (*available + freed < rest + overheadFor(_entries.size())) {
        KL_LOG_MESSAGE(1, kLogKey,
                       "The disk is full and deleting old snapshots would not make room for the rest "
                       "(%d bytes): none is deleted",
                       rest);
        return false;
    }
    return thinOne();
}

bool Run::sameContents(int first, int second, bool* cancelledOut) const {
    std::vector<uint8_t> one(kCopyBufferSize), other(kCopyBufferSize);
    for (;;) {
        if (cancelled()) {
            *cancelledOut = true;
            return false;
        }
        const ssize_t count = ::read(first, one.data(), one.size());
        if (count < 0)
            return false;
        ssize_t total = 0;
        while (total < count) {
            const ssize_t part = ::read(second, other.data() + total, static_cast<size_t>(count - total));
            if (part <= 0)
                return false;
            total += part;
        }
        if (count == 0) {
            uint8_t extra = 0;
            return ::read(second, &extra, 1) == 0;
        }
        if (std::memcmp(one.data(), other.data(), static_cast<size_t>(count)) != 0)
            return false;
    }
}

Run::Outcome Run::copyFile(const Entry& entry, int from, int to, const std::string& name, Error* error) {
    FileDescriptor input(
        ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat copied {};
    if (!input || ::fstat(input.get(), &copied) != 0 || !S_ISREG(copied.st_mode) ||
        copied.st_dev != entry.info.st_dev || copied.st_ino != entry.info.st_ino) {
        KL_LOG_MESSAGE(1, kLogKey, "Skipped “%@”: %@", entry.path,
                       input ? std::string("no longer the file scanned")
                             : kl_posixErrorWithCode(errno).localizedDescription());
        return Outcome::Skipped;
    }
    FileDescriptor output(
        ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output) {
        const int number = errno;
        if (isFull(number))
            return Outcome::NoSpace;
        if (error)
            *error = writeError(number);
        return Outcome::Failed;
    }
    auto failed = [&](int number) {
        output.reset();
        ::unlinkat(to, name.c_str(), 0);
        if (isFull(number))
            return Outcome::NoSpace;
        if (error)
            *error = writeError(number);
        return Outcome::Failed;
    };
    FileDigester digester;
    std::vector<uint8_t> buffer(kCopyBufferSize);
    for (;;) {
        if (cancelled())
            return Outcome::Cancelled;
        const ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            KL_LOG_MESSAGE(1, kLogKey, "Skipped “%@”: %@", entry.path,
                           kl_posixErrorWithCode(errno).localizedDescription());
            output.reset();
            ::unlinkat(to, name.c_str(), 0);
            return Outcome::Skipped;
        }
        if (count == 0)
            break;
        digester.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(count)));
        ssize_t written = 0;
        while (written < count) {
            const ssize_t part =
                ::write(output.get(), buffer.data() + written, static_cast<size_t>(count - written));
            if (part < 0) {
                if (errno == EINTR)
                    continue;
                return failed(errno);
            }
            written += part;
        }
        _progress.bytesDone += count;
        report(SnapshotProgress::Step::Copying);
    }
    if (const int number = protect(output.get(), copied))
        return failed(number);
    if (_flushEach)
        if (const int number = _flush.flushFile(output.get()))
            return failed(number);
    if (!output.close())
        return failed(errno);
    const std::string manifestPath = joined(_request.sources[entry.source].name, entry.path);
    _manifest.entries.push_back(
        ManifestEntry{manifestPath, copied.st_size, nanoseconds(copied.st_mtim), digester.finish()});
    ++_result.filesCopied;
    _result.bytesCopied += copied.st_size;
    return Outcome::Done;
}

Run::Outcome Run::linkFile(const Entry& entry, int from, int to, const std::string& name, bool* linked,
                           Error* error) {
    *linked = false;
    const std::string manifestPath = joined(_request.sources[entry.source].name, entry.path);
    const int earlierFolder = _previousFolders ? _previousFolders->open(parentOf(manifestPath)) : -1;
    if (earlierFolder < 0)
        return Outcome::Done;
    if (_request.forceConsistencyScan) {
        FileDescriptor current(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        FileDescriptor earlier(::openat(earlierFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!current || !earlier || ::fstat(current.get(), &info) != 0 || info.st_ino != entry.info.st_ino)
            return Outcome::Done;
        bool wasCancelled = false;
        const bool same = sameContents(current.get(), earlier.get(), &wasCancelled);
        if (wasCancelled)
            return Outcome::Cancelled;
        if (!same)
            return Outcome::Done;
    }
    if (::linkat(earlierFolder, name.c_str(), to, name.c_str(), 0) != 0) {
        const int number = errno;
        if (isFull(number))
            return Outcome::NoSpace;
        if (number != EMLINK && number != ENOENT)
            KL_LOG_MESSAGE(1, kLogKey, "Sharing “%@” failed (%@); it is copied", manifestPath,
                           kl_posixErrorWithCode(number).localizedDescription());
        return Outcome::Done;
    }
    ManifestEntry item{manifestPath, entry.info.st_size, nanoseconds(entry.info.st_mtim), {}};
    const auto found = _previousIndex.find(manifestPath);
    if (found != _previousIndex.end() && _previousManifest->entries[found->second].size == item.size &&
        _previousManifest->entries[found->second].modificationNanoseconds == item.modificationNanoseconds) {
        item.digest = _previousManifest->entries[found->second].digest;
    } else {
        FileDescriptor shared(::openat(to, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        bool wasCancelled = false;
        Error digestError;
        const auto digest =
            shared ? digestOfFile(shared.get(), &_cancelled, &wasCancelled, &digestError) : std::nullopt;
        if (wasCancelled)
            return Outcome::Cancelled;
        if (digest)
            item.digest = *digest;
    }
    (void)error;
    _manifest.entries.push_back(std::move(item));
    ++_result.filesLinked;
    if (_request.forceConsistencyScan)
        _progress.bytesDone += entry.info.st_size;
    *linked = true;
    return Outcome::Done;
}

Run::Outcome Run::copySymlink(const Entry& entry, int from, int to, const std::string& name, Error* error) {
    std::vector<char> target(static_cast<size_t>(std::max<off_t>(entry.info.st_size, 255)) + 1);
    const ssize_t length = ::readlinkat(from, name.c_str(), target.data(), target.size() - 1);
    if (length < 0)
        return Outcome::Skipped;
    target[static_cast<size_t>(length)] = '\0';
    // The link itself is kept as it is; it is never followed, in or out of the source.
    if (::symlinkat(target.data(), to, name.c_str()) != 0) {
        const int number = errno;
        if (isFull(number))
            return Outcome::NoSpace;
        if (error)
            *error = writeError(number);
        return Outcome::Failed;
    }
    if (::geteuid() == 0 &&
        ::fchownat(to, name.c_str(), entry.info.st_uid, entry.info.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        KL_LOG_MESSAGE(1, kLogKey, "The owner of “%@” was not kept", entry.path);
    const timespec times[2] = {entry.info.st_atim, entry.info.st_mtim};
    ::utimensat(to, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    ++_result.symlinks;
    return Outcome::Done;
}

bool Run::enterFolder(size_t index, Error* error) {
    const Entry& entry = _entries[index];
    const SnapshotSource& source = _request.sources[entry.source];
    Level level;
    level.entry = index;
    level.path = entry.path;
    const bool root = entry.path.empty();
    const std::string name = root ? source.name : std::string(nameOf(entry.path));
    if (root) {
        Error openError;
        level.source = openDirectoryNoFollow(source.root, false, &openError);
    } else {
        level.source = FileDescriptor(::openat(_levels.back().source.get(), name.c_str(), kFolderFlags));
    }
    // The folder scanned, not one swapped in since (for a link to somewhere else, or another tree).
    struct stat info {};
    if (!level.source || ::fstat(level.source.get(), &info) != 0 || info.st_dev != entry.info.st_dev ||
        info.st_ino != entry.info.st_ino) {
        if (root) {
            if (error)
                *error =
                    posixBackupError(BackupErrorCode::SourceUnreadable,
                                     stringWithFormat(KLLocalizedString("The disk “%@” cannot be read.",
                                                                        "Daemon error: source unreadable"),
                                                      source.name),
                                     level.source ? ESTALE : errno);
            return false;
        }
        KL_LOG_MESSAGE(1, kLogKey, "Skipped the folder “%@”: it changed since the scan", entry.path);
        ++_result.skipped;
        return true;
    }
    const int parent = root ? _snapshotFd.get() : _levels.back().target.get();
    for (;;) {
        if (::mkdirat(parent, name.c_str(), 0700) == 0)
            break;
        const int number = errno;
        if (isFull(number) && thinForTheRest())
            continue;
        if (error)
            *error = isFull(number) ? destinationFullError() : writeError(number);
        return false;
    }
    level.target = FileDescriptor(::openat(parent, name.c_str(), kFolderFlags));
    if (!level.target) {
        if (error)
            *error = writeError(errno);
        return false;
    }
    ++_result.directories;
    _levels.push_back(std::move(level));
    return true;
}

bool Run::leaveFolder(Error* error) {
    // The folder's own mode and times last: adding its items changed the times, and a read-only folder
    // took them.
    const Level level = std::move(_levels.back());
    _levels.pop_back();
    int number = protect(level.target.get(), _entries[level.entry].info);
    if (!number && _flushEach)
        number = _flush.flushFolder(level.target.get());
    if (number) {
        KL_LOG_MESSAGE(1, kLogKey, "Writing the folder “%@” failed: %@", _entries[level.entry].path,
                       kl_posixErrorWithCode(number).localizedDescription());
        if (error)
            *error = writeError(number);
        return false;
    }
    return true;
}

bool Run::copyEntries(Error* error) {
    for (;;) {
        if (::mkdirat(_storeFd->get(), _temporary.c_str(), 0700) == 0)
            break;
        const int number = errno;
        if (isFull(number) && thinOne())
            continue;
        if (error)
            *error = isFull(number) ? destinationFullError() : writeError(number);
        return false;
    }
    _snapshotFd = FileDescriptor(::openat(_storeFd->get(), _temporary.c_str(), kFolderFlags));
    if (!_snapshotFd) {
        if (error)
            *error = writeError(errno);
        return false;
    }
    _manifest.entries.reserve(_entries.size());
    report(SnapshotProgress::Step::Copying, true);
    for (size_t index = 0; index < _entries.size(); ++index) {
        if (cancelled())
            return stopped(error);
        const Entry& entry = _entries[index];
        const bool root = entry.path.empty();
        // Leave the folders that do not hold this item; an item whose folder was skipped goes with it.
        const std::string_view folder = parentOf(entry.path);
        while (!_levels.empty() && (root || _entries[_levels.back().entry].source != entry.source ||
                                    !holds(_levels.back().path, folder)))
            if (!leaveFolder(error))
                return false;
        const bool placed = root || (!_levels.empty() && _levels.back().path == folder);
        ++_progress.filesDone;
        if (!placed) {
            report(SnapshotProgress::Step::Copying);
            continue; // inside a folder that was skipped
        }
        if (entry.type == Entry::Type::Directory) {
            if (!enterFolder(index, error))
                return false;
            report(SnapshotProgress::Step::Copying);
            continue;
        }
        const int from = _levels.back().source.get();
        const int to = _levels.back().target.get();
        const std::string name(nameOf(entry.path));
        for (;;) {
            Outcome outcome = Outcome::Done;
            if (entry.type == Entry::Type::Symlink) {
                outcome = copySymlink(entry, from, to, name, error);
            } else {
                bool linked = false;
                if (entry.linkable)
                    outcome = linkFile(entry, from, to, name, &linked, error);
                if (outcome == Outcome::Done && !linked)
                    outcome = copyFile(entry, from, to, name, error);
            }
            if (outcome == Outcome::Done)
                break;
            if (outcome == Outcome::Skipped) {
                ++_result.skipped;
                break;
            }
            if (outcome == Outcome::Cancelled)
                return stopped(error);
            if (outcome == Outcome::Failed)
                return false;
            // Full: delete the oldest snapshot, when that can make room for the rest, and try again.
            if (!thinForTheRest()) {
                if (error)
                    *error = destinationFullError();
                return false;
            }
            report(SnapshotProgress::Step::Copying, true);
        }
        report(SnapshotProgress::Step::Copying);
    }
    while (!_levels.empty())
        if (!leaveFolder(error))
            return false;
    return true;
}

bool Run::finish(Error* error) {
    if (cancelled())
        return stopped(error);
    report(SnapshotProgress::Step::Finishing, true);
    Error manifestError;
    if (!_manifest.writeAt(_snapshotFd.get(), &manifestError)) {
        if (error)
            *error = backupError(BackupErrorCode::WriteFailed,
                                 KLLocalizedString("The backup disk refused a write.",
                                                   "Daemon error: write to destination failed"),
                                 {}, {}, &manifestError);
        return false;
    }
    if (::fchmod(_snapshotFd.get(), 0755) != 0) {
        if (error)
            *error = writeError(errno);
        return false;
    }
    // Everything on the disk before the snapshot gets its name: item by item for a few, else the file
    // system at once. A failed flush is a failed backup.
    const int flushed =
        _flushEach ? _flush.flushFolder(_snapshotFd.get()) : _flush.flushFileSystem(_snapshotFd.get());
    if (flushed) {
        KL_LOG_MESSAGE(1, kLogKey, "Flushing the snapshot %@ failed: %@", _name,
                       kl_posixErrorWithCode(flushed).localizedDescription());
        if (error)
            *error = writeError(flushed);
        return false;
    }
    _snapshotFd.reset();
    const int store = _storeFd->get();
    if (::renameat(store, _temporary.c_str(), store, _name.c_str()) != 0) {
        if (error)
            *error = writeError(errno);
        return false;
    }
    if (const int number = _flush.flushFolder(store)) {
        // Not known to be on the disk under its name: taken back, and the attempt fails.
        KL_LOG_MESSAGE(1, kLogKey, "Flushing the backup folder after naming %@ failed: %@", _name,
                       kl_posixErrorWithCode(number).localizedDescription());
        ::renameat(store, _name.c_str(), store, _temporary.c_str());
        if (error)
            *error = writeError(number);
        return false;
    }
    _result.snapshot = SnapshotInfo{_name, *SnapshotStore::dateFromName(_name), _store.directory() / _name};
    return true;
}

void Run::discard() {
    if (_temporary.empty() || !_storeFd)
        return;
    if (!removeTreeAt(_storeFd->get(), _temporary))
        KL_LOG_MESSAGE(1, kLogKey, "Discarding “%@” failed: %@", _temporary,
                       kl_posixErrorWithCode(errno).localizedDescription());
}

} // namespace

std::optional<double> SnapshotProgress::fraction() const {
    return fractionOf(*this);
}

SnapshotEngine::SnapshotEngine(SnapshotStore store, std::shared_ptr<SnapshotFlush> flush)
    : _store(std::move(store))
    , _flush(flush ? std::move(flush) : std::make_shared<SnapshotFlush>()) {}

std::optional<SnapshotResult> SnapshotEngine::run(const SnapshotRequest& request,
                                                  const std::atomic<bool>& cancelled,
                                                  const ProgressHandler& progress, Error* error) {
    Error storeError;
    if (!_store.open(false, &storeError)) {
        if (error)
            *error = backupError(BackupErrorCode::DestinationUnavailable,
                                 KLLocalizedString("The backup folder cannot be opened.",
                                                   "Daemon error: Backups.keelson missing"),
                                 {}, {}, &storeError);
        return std::nullopt;
    }
    Run run(_store, request, cancelled, progress, *_flush);
    return run.execute(error);
}

} // namespace kl::daemon
