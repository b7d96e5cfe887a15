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
#include <linux/fs.h>
#include <malloc.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/mman.h>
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
constexpr size_t kKernelCopyPiece = 8 * 1024 * 1024;
// Snapshots of fewer items are flushed item by item; larger ones with the whole file system at once.
constexpr size_t kFlushEachBelow = 64;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One number makes times comparable at full precision: 2 seconds and 5 nanoseconds give
// 2,000,000,005.
int64_t nanoseconds(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Takes the error number as an argument, so callers can save errno before other calls change it.
// The system error becomes the underlying one, and there are no buttons.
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

// What the scan found, in walk order (a folder, its items in name order, then the folder's end), packed
// into pages of their own so that a million items cost a few bytes each and go back to the system at once.
class ScanRecords {
public:
    enum class Kind : uint8_t { Root, Directory, File, Symlink, End };
    struct Record {
        Kind kind = Kind::End;
        bool linkable = false; // a file unchanged since the previous snapshot
        uint32_t source = 0;   // a root's
        dev_t device = 0;
        ino_t inode = 0;
        std::string_view name; // empty for a root
        // A folder's times as scanned, before reading it could change them.
        timespec accessed{}, modified{};
    };

    ScanRecords() = default;
    ScanRecords(const ScanRecords&) = delete;
    ScanRecords& operator=(const ScanRecords&) = delete;
    ~ScanRecords() {
        for (const Page& page : _pages)
            ::munmap(page.bytes, kPageSize);
    }

    bool append(const Record& record) {
        uint8_t bytes[kLargest];
        size_t size = 0;
        bytes[size++] =
            static_cast<uint8_t>(static_cast<uint8_t>(record.kind) | (record.linkable ? 0x80 : 0));
        if (record.kind != Kind::End) {
            uint16_t device = 0;
            while (device < _devices.size() && _devices[device] != record.device)
                ++device;
            if (device == _devices.size()) {
                if (_devices.size() == 0xFFFF)
                    return false;
                _devices.push_back(record.device);
            }
            put(bytes, size, device);
            put(bytes, size, static_cast<uint64_t>(record.inode));
            if (record.kind == Kind::Root)
                put(bytes, size, record.source);
            if (record.kind == Kind::Root || record.kind == Kind::Directory) {
                put(bytes, size, record.accessed);
                put(bytes, size, record.modified);
            }
            bytes[size++] = static_cast<uint8_t>(record.name.size());
            if (!record.name.empty())
                std::memcpy(bytes + size, record.name.data(), record.name.size());
            size += record.name.size();
        }
        if (_pages.empty() || kPageSize - _pages.back().used < size) {
            void* page =
                ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED)
                return false;
            _pages.push_back({static_cast<uint8_t*>(page), 0});
        }
        std::memcpy(_pages.back().bytes + _pages.back().used, bytes, size);
        _pages.back().used += size;
        return true;
    }

    // The records front to back; `record.name` lasts until the next call.
    bool next(Record& record) {
        while (_page < _pages.size() && _offset == _pages[_page].used) {
            ++_page;
            _offset = 0;
        }
        if (_page == _pages.size())
            return false;
        const uint8_t* bytes = _pages[_page].bytes + _offset;
        size_t size = 0;
        record.kind = static_cast<Kind>(bytes[size] & 0x7F);
        record.linkable = (bytes[size++] & 0x80) != 0;
        if (record.kind != Kind::End) {
            uint16_t device = 0;
            uint64_t inode = 0;
            get(bytes, size, device);
            get(bytes, size, inode);
            record.device = _devices[device];
            record.inode = static_cast<ino_t>(inode);
            if (record.kind == Kind::Root)
                get(bytes, size, record.source);
            if (record.kind == Kind::Root || record.kind == Kind::Directory) {
                get(bytes, size, record.accessed);
                get(bytes, size, record.modified);
            }
            const size_t length = bytes[size++];
            record.name = std::string_view(reinterpret_cast<const char*>(bytes + size), length);
            size += length;
        }
        _offset += size;
        return true;
    }

private:
    static constexpr size_t kPageSize = 4 * 1024 * 1024;
    static constexpr size_t kLargest = 1 + 2 + 8 + 4 + 2 * sizeof(timespec) + 1 + 255;
    struct Page {
        uint8_t* bytes;
        size_t used;
    };
    template <typename T>
    static void put(uint8_t* bytes, size_t& size, T value) {
        std::memcpy(bytes + size, &value, sizeof value);
        size += sizeof value;
    }
    template <typename T>
    static void get(const uint8_t* bytes, size_t& size, T& value) {
        std::memcpy(&value, bytes + size, sizeof value);
        size += sizeof value;
    }

    std::vector<Page> _pages;
    std::vector<dev_t> _devices;
    size_t _page = 0, _offset = 0;
};

// The previous snapshot's manifest, looked up in walk order: read alongside when it is in that order,
// else (a manifest of an older daemon) read whole once.
class PreviousFiles {
public:
    void open(int folder, const std::string& name) {
        Error error;
        auto reader = ManifestReader::openAt(folder, &error);
        if (reader && reader->sorted()) {
            _reader = std::move(reader);
            _current = _reader->next(_entry);
            return;
        }
        if (reader)
            _whole = SnapshotManifest::readAt(folder, &error);
        if (_whole)
            _index = _whole->index();
        else
            KL_LOG_MESSAGE(1, kLogKey, "The manifest of %@ cannot be read (%@); its files are compared anew",
                           name, error.localizedDescription());
    }

    // The entry of `path`; lookups come in walk order.
    const ManifestEntry* find(std::string_view path) {
        if (_reader) {
            while (_current && comparePaths(_entry.path, path) < 0)
                _current = _reader->next(_entry);
            return _current && _entry.path == path ? &_entry : nullptr;
        }
        if (const auto found = _index.find(path); found != _index.end())
            return &_whole->entries[found->second];
        return nullptr;
    }

private:
    std::optional<ManifestReader> _reader;
    ManifestEntry _entry;
    bool _current = false;
    std::optional<SnapshotManifest> _whole;
    std::unordered_map<std::string_view, size_t> _index;
};

// A folder of the tree being copied: the source's, checked to be the one scanned, its copy, and the same
// folder in the previous snapshot when there is one.
struct Level {
    std::string path; // relative to the snapshot ("Data/Users")
    struct stat info {};
    FileDescriptor source;
    FileDescriptor target;
    FileDescriptor previous;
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
    using Record = ScanRecords::Record;
    bool cancelled() const { return _cancelled.load(std::memory_order_relaxed); }
    bool stopped(Error* error) const;
    void report(SnapshotProgress::Step step, bool force = false);
    bool scan(Error* error);
    bool scanDirectory(int fd, int previous, const std::string& absolute, Error* error);
    bool remember(const Record& record, Error* error);
    bool makeRoom(Error* error);
    bool fits() const;
    bool copyEntries(Error* error);
    bool enterFolder(const Record& record, Error* error);
    bool leaveFolder(Error* error);
    enum class Outcome { Done, Skipped, NoSpace, Failed, Cancelled };
    Outcome copySymlink(const std::string& name, int from, int to, Error* error);
    Outcome linkFile(const Record& record, const std::string& name, bool* linked, Error* error);
    Outcome copyFile(const Record& record, const std::string& name, Error* error);
    // Copies what is left of `input` into `output` in the kernel (a clone, else copy_file_range); false
    // when the file systems offer neither (nothing copied then) or when an error is better seen by read().
    bool copyInKernel(int input, int output, int64_t* copied, int* failure);
    bool sameContents(int first, int second, bool* cancelledOut);
    bool addToManifest(const std::string& path, int64_t size, const timespec& time, const FileDigest& digest,
                       Error* error);
    // After a full disk: deletes the oldest snapshot when deleting all but the newest would leave room for
    // the rest of this one; false (nothing deleted) when even that would not.
    bool thinForTheRest();
    bool thinOne();
    bool finish(Error* error);
    void discard();
    uint8_t* buffer() {
        if (!_buffer)
            _buffer = std::make_unique_for_overwrite<uint8_t[]>(kCopyBufferSize);
        return _buffer.get();
    }

    const SnapshotStore& _store;
    const SnapshotRequest& _request;
    const std::atomic<bool>& _cancelled;
    const SnapshotEngine::ProgressHandler& _progressHandler;
    SnapshotFlush& _flush;

    std::shared_ptr<const FileDescriptor> _storeFd;
    ScanRecords _records;
    size_t _items = 0;
    std::unordered_set<std::string> _exclusions;
    dev_t _storeDevice = 0;
    ino_t _storeInode = 0;
    std::optional<SnapshotInfo> _previous;
    FileDescriptor _previousFd;
    PreviousFiles _previousFiles;
    ManifestWriter _manifest;
    int64_t _snapshotBytes = 0, _sharedBytes = 0;
    SnapshotResult _result;
    SnapshotProgress _progress;
    std::string _name;
    std::string _temporary; // the snapshot's name while it is written
    FileDescriptor _snapshotFd;
    bool _flushEach = false;
    std::vector<Level> _levels;
    size_t _skipping = 0; // depth inside a folder that was skipped
    std::string _path;    // the current item's path in the snapshot
    std::unique_ptr<uint8_t[]> _buffer, _otherBuffer;
    FileDigester _digester;
    // Pairs of file systems (source, destination) that refused a clone or an in-kernel copy.
    std::set<std::pair<dev_t, dev_t>> _noClone, _noKernelCopy;
    std::chrono::steady_clock::time_point _lastReport{};
};

// The share of the work done, or nothing while the amount is still unknown or old snapshots are
// being deleted.
std::optional<double> fractionOf(const SnapshotProgress& progress) {
    if (progress.step == SnapshotProgress::Step::Preparing ||
        progress.step == SnapshotProgress::Step::Thinning)
        return std::nullopt;
    // With 100 linked files and no bytes to copy the total is 409,600, so 50 finished items give
    // 0.5 where bytes alone would show no movement.
    const double total = static_cast<double>(progress.bytesTotal + progress.filesTotal * kItemWeight);
    if (total <= 0)
        return progress.step == SnapshotProgress::Step::Finishing ? std::optional<double>(1.0) : std::nullopt;
    const double done = static_cast<double>(progress.bytesDone + progress.filesDone * kItemWeight);
    // The bytes done can pass the total, for instance when a file grew after the scan or a planned
    // link had to become a copy, so the result is held within 0 and 1.
    return std::min(1.0, std::max(0.0, done / total));
}

void Run::report(SnapshotProgress::Step step, bool force) {
    if (!_progressHandler)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Within one step, reports less than 50 ms apart are dropped, which keeps the handler from
    // being called for every buffer. A new step or a forced report gets through.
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
        if (source.name.empty() || source.name == "." || source.name == ".." || source.name.size() > 255 ||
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
            Error openError;
            _previousFd = _store.openSnapshot(*_previous, &openError);
            if (_previousFd)
                _previousFiles.open(_previousFd.get(), _previous->name);
            else
                KL_LOG_MESSAGE(1, kLogKey,
                               "The snapshot %@ cannot be opened (%@); its files are compared anew",
                               _previous->name, openError.localizedDescription());
        }
    }
    report(SnapshotProgress::Step::Preparing, true);
    if (!scan(error))
        return std::nullopt;
    if (!makeRoom(error))
        return std::nullopt;
    _name = _store.nextName(_request.date);
    _temporary = std::string(SnapshotStore::kInProgressPrefix) + _name;
    _flushEach = _items < kFlushEachBelow;
    if (!copyEntries(error) || !finish(error)) {
        _levels.clear();
        _snapshotFd.reset();
        discard();
        return std::nullopt;
    }
    return std::move(_result);
}

bool Run::remember(const Record& record, Error* error) {
    if (_records.append(record))
        return true;
    if (error)
        *error = posixBackupError(
            BackupErrorCode::SourceUnreadable,
            KLLocalizedString("The disk “%@” cannot be read.", "Daemon error: source unreadable"), ENOMEM);
    return false;
}

bool Run::scan(Error* error) {
    for (const SnapshotSource& source : _request.sources)
        for (const fs::path& excluded : source.exclusions) {
            std::string normal = excluded.lexically_normal().string();
            while (normal.size() > 1 && normal.back() == '/')
                normal.pop_back();
            _exclusions.insert(std::move(normal));
        }
    // In the order of their names, as every folder's items, so that manifests can be read side by side.
    std::vector<uint32_t> order(_request.sources.size());
    for (uint32_t index = 0; index < order.size(); ++index)
        order[index] = index;
    std::stable_sort(order.begin(), order.end(), [this](uint32_t one, uint32_t other) {
        return _request.sources[one].name < _request.sources[other].name;
    });
    for (const uint32_t index : order) {
        const SnapshotSource& source = _request.sources[index];
        std::string root = source.root.lexically_normal().string();
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        if (_exclusions.contains(root))
            continue;
        Error openError;
        FileDescriptor fd = openDirectoryNoFollow(root, false, &openError);
        struct stat info {};
        if (!fd)
            errno = static_cast<int>(openError.code());
        if (!fd || ::fstat(fd.get(), &info) != 0) {
            if (error)
                *error =
                    posixBackupError(BackupErrorCode::SourceUnreadable,
                                     stringWithFormat(KLLocalizedString("The disk “%@” cannot be read.",
                                                                        "Daemon error: source unreadable"),
                                                      source.name),
                                     errno);
            return false;
        }
        if (!remember({ScanRecords::Kind::Root,
                       false,
                       index,
                       info.st_dev,
                       info.st_ino,
                       {},
                       info.st_atim,
                       info.st_mtim},
                      error))
            return false;
        ++_items;
        FileDescriptor previous;
        if (_previousFd)
            previous = FileDescriptor(::openat(_previousFd.get(), source.name.c_str(), kFolderFlags));
        if (!scanDirectory(fd.get(), previous.get(), root, error) || !remember({}, error))
            return false;
    }
    _progress.filesTotal = static_cast<int64_t>(_items);
    return true;
}

bool Run::scanDirectory(int fd, int previous, const std::string& absolute, Error* error) {
    if (cancelled())
        return stopped(error);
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
    // The names first, in byte order: one buffer for all of them.
    std::string names;
    std::vector<uint32_t> starts;
    while (dirent* item = ::readdir(directory)) {
        const char* name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        starts.push_back(static_cast<uint32_t>(names.size()));
        names.append(name);
        names.push_back('\0');
    }
    ::closedir(directory);
    const auto nameAt = [&names](uint32_t start) { return std::string_view(names.c_str() + start); };
    std::sort(starts.begin(), starts.end(),
              [&nameAt](uint32_t one, uint32_t other) { return nameAt(one) < nameAt(other); });
    const bool asRoot = ::geteuid() == 0;
    std::string full;
    for (const uint32_t start : starts) {
        const std::string_view name = nameAt(start);
        const char* cName = names.c_str() + start;
        // "/" backs up as a source too (the machine's system volume): its items are "/NAME".
        full.assign(absolute == "/" ? std::string() : absolute).append("/").append(name);
        if (_exclusions.contains(full))
            continue;
        struct stat info {};
        if (::fstatat(fd, cName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            ++_result.skipped; // vanished since the listing
            continue;
        }
        Record record{ScanRecords::Kind::File, false, 0, info.st_dev, info.st_ino, name};
        if (S_ISDIR(info.st_mode)) {
            if (info.st_dev == _storeDevice && info.st_ino == _storeInode)
                continue; // never back up the backups
            FileDescriptor child(::openat(fd, cName, kFolderFlags));
            if (!child) {
                KL_LOG_MESSAGE(1, kLogKey, "Skipped the unreadable folder “%@”: %@", full,
                               kl_posixErrorWithCode(errno).localizedDescription());
                ++_result.skipped;
                continue;
            }
            record.kind = ScanRecords::Kind::Directory;
            record.accessed = info.st_atim;
            record.modified = info.st_mtim;
            if (!remember(record, error))
                return false;
            ++_items;
            // Descend right away so that a folder's items follow it (pre-order: parents are made first).
            FileDescriptor earlier;
            if (previous >= 0)
                earlier = FileDescriptor(::openat(previous, cName, kFolderFlags));
            const std::string child_path = full;
            if (!scanDirectory(child.get(), earlier.get(), child_path, error) || !remember({}, error))
                return false;
            continue;
        }
        if (S_ISREG(info.st_mode)) {
            // Unchanged since the previous snapshot: the same size, time and read mode, and only a copy
            // nobody but root can change is shared (older snapshots' writable files are copied anew).
            struct stat earlier {};
            record.linkable = previous >= 0 &&
                              ::fstatat(previous, cName, &earlier, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISREG(earlier.st_mode) && earlier.st_size == info.st_size &&
                              nanoseconds(earlier.st_mtim) == nanoseconds(info.st_mtim) &&
                              isProtectedMode(earlier.st_mode, info.st_mode) &&
                              (!asRoot || (earlier.st_uid == 0 && earlier.st_gid == info.st_gid));
            // A forced scan still reads both files before sharing them; until then they count as to be
            // copied.
            if (!record.linkable || _request.forceConsistencyScan)
                _progress.bytesTotal += info.st_size;
        } else if (S_ISLNK(info.st_mode)) {
            record.kind = ScanRecords::Kind::Symlink;
        } else {
            ++_result.skipped; // sockets, pipes and devices are no user data
            continue;
        }
        if (!remember(record, error))
            return false;
        ++_items;
    }
    return true;
}

int64_t overheadFor(size_t entries) {
    // Room for the folders and the manifest besides the file contents.
    return 1024 * 1024 + static_cast<int64_t>(entries) * 128;
}

bool Run::fits() const {
    const int64_t needed = _progress.bytesTotal;
    const auto available = _store.availableBytes();
    if (available && needed + overheadFor(_items) > *available)
        return false;
    if (_request.quotaBytes && _store.usedBytes() + needed > *_request.quotaBytes)
        return false;
    return true;
}

// Deletes the first snapshot in the store's list and records its name in the result. The last one
// remaining is kept, so the list is never emptied by a backup that may yet fail.
bool Run::thinOne() {
    auto all = _store.snapshots();
    if (all.size() <= 1)
        return false; // never the newest complete snapshot
    report(SnapshotProgress::Step::Thinning, true);
    Error error;
    if (!_store.remove(all.front(), &error)) {
        KL_LOG_MESSAGE(1, kLogKey, "Deleting the old snapshot %@ failed: %@", all.front().name,
                       error.localizedDescription());
        // Reporting failure stops the callers' loops, which would otherwise try the same snapshot
        // again and again.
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
        if (available && *available + (everything - newestAlone) < needed + overheadFor(_items))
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
    // What deleting every snapshot but the newest would free: their files that the newest does not share
    // (this one's are in no complete snapshot's count).
    const int64_t freed = std::max<int64_t>(0, _store.usedBytes() - _store.usedBytes(all.back()));
    const int64_t rest = std::max<int64_t>(0, _progress.bytesTotal - _progress.bytesDone);
    if (*available + freed < rest + overheadFor(_items)) {
        KL_LOG_MESSAGE(1, kLogKey,
                       "The disk is full and deleting old snapshots would not make room for the rest "
                       "(%d bytes): none is deleted",
                       rest);
        return false;
    }
    return thinOne();
}

bool Run::sameContents(int first, int second, bool* cancelledOut) {
    uint8_t* one = buffer();
    if (!_otherBuffer)
        _otherBuffer = std::make_unique_for_overwrite<uint8_t[]>(kCopyBufferSize);
    uint8_t* other = _otherBuffer.get();
    for (;;) {
        if (cancelled()) {
            *cancelledOut = true;
            return false;
        }
        const ssize_t count = ::read(first, one, kCopyBufferSize);
        if (count < 0)
            return false;
        ssize_t total = 0;
        while (total < count) {
            const ssize_t part = ::read(second, other + total, static_cast<size_t>(count - total));
            if (part <= 0)
                return false;
            total += part;
        }
        if (count == 0) {
            uint8_t extra = 0;
            return ::read(second, &extra, 1) == 0;
        }
        if (std::memcmp(one, other, static_cast<size_t>(count)) != 0)
            return false;
    }
}

bool Run::addToManifest(const std::string& path, int64_t size, const timespec& time, const FileDigest& digest,
                        Error* error) {
    if (_manifest.add(path, size, nanoseconds(time), digest)) {
        _snapshotBytes += size;
        return true;
    }
    if (error)
        *error = isFull(errno) ? destinationFullError() : writeError(errno);
    return false;
}

bool Run::copyInKernel(int input, int output, int64_t* copied, int* failure) {
    struct stat from {
    }, to{};
    ::fstat(input, &from);
    ::fstat(output, &to);
    const std::pair<dev_t, dev_t> pair{from.st_dev, to.st_dev};
    // A clone shares the blocks where the destination's file system can (nothing is written).
    if (!_noClone.contains(pair)) {
        if (::ioctl(output, FICLONE, input) == 0) {
            struct stat cloned {};
            if (::fstat(output, &cloned) == 0 && ::lseek(output, 0, SEEK_END) >= 0) {
                *copied = cloned.st_size;
                _progress.bytesDone += cloned.st_size;
                return true;
            }
        }
        _noClone.insert(pair);
    }
    if (_noKernelCopy.contains(pair))
        return false;
    for (;;) {
        if (cancelled())
            return false;
        // In pieces, for the progress and a stop; until the end, also of a file that grew meanwhile.
        const ssize_t count = ::copy_file_range(input, nullptr, output, nullptr, kKernelCopyPiece, 0);
        if (count > 0) {
            *copied += count;
            _progress.bytesDone += count;
            report(SnapshotProgress::Step::Copying);
            continue;
        }
        if (count == 0)
            return true; // the end of the file
        if (errno == EINTR)
            continue;
        if (*copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                             errno == EPERM || errno == ETXTBSY)) {
            _noKernelCopy.insert(pair);
            return false;
        }
        if (isFull(errno)) {
            *failure = errno;
            return false;
        }
        return false; // read() and write() go on from here and tell which side failed
    }
}

Run::Outcome Run::copyFile(const Record& record, const std::string& name, Error* error) {
    const int from = _levels.back().source.get();
    const int to = _levels.back().target.get();
    FileDescriptor input(
        ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat copied {};
    if (!input || ::fstat(input.get(), &copied) != 0 || !S_ISREG(copied.st_mode) ||
        copied.st_dev != record.device || copied.st_ino != record.inode) {
        KL_LOG_MESSAGE(1, kLogKey, "Skipped “%@”: %@", _path,
                       input ? std::string("no longer the file scanned")
                             : kl_posixErrorWithCode(errno).localizedDescription());
        return Outcome::Skipped;
    }
    FileDescriptor output(
        ::openat(to, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
    auto dropped = [&] {
        output.reset();
        ::unlinkat(to, name.c_str(), 0);
        return Outcome::Cancelled;
    };
    // Small files in one read, digested on the way; large ones copied in the kernel and digested from the
    // copy, so that the digest is always that of the bytes in the snapshot.
    int64_t total = 0;
    bool inKernel = false;
    if (copied.st_size > static_cast<off_t>(kCopyBufferSize)) {
        int failure = 0;
        inKernel = copyInKernel(input.get(), output.get(), &total, &failure);
        if (failure)
            return failed(failure);
        if (cancelled())
            return dropped();
    }
    uint8_t* bytes = buffer();
    const bool digestOnTheWay = total == 0;
    while (!inKernel) {
        if (cancelled())
            return dropped();
        const ssize_t count = ::read(input.get(), bytes, kCopyBufferSize);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            KL_LOG_MESSAGE(1, kLogKey, "Skipped “%@”: %@", _path,
                           kl_posixErrorWithCode(errno).localizedDescription());
            output.reset();
            ::unlinkat(to, name.c_str(), 0);
            return Outcome::Skipped;
        }
        if (count == 0)
            break;
        if (digestOnTheWay)
            _digester.update(std::span<const uint8_t>(bytes, static_cast<size_t>(count)));
        ssize_t written = 0;
        while (written < count) {
            const ssize_t part = ::write(output.get(), bytes + written, static_cast<size_t>(count - written));
            if (part < 0) {
                if (errno == EINTR)
                    continue;
                return failed(errno);
            }
            written += part;
        }
        total += count;
        _progress.bytesDone += count;
        report(SnapshotProgress::Step::Copying);
    }
    FileDigest digest{};
    if (digestOnTheWay) {
        digest = _digester.finish();
    } else {
        bool wasCancelled = false;
        Error digestError;
        if (::lseek(output.get(), 0, SEEK_SET) != 0)
            return failed(errno);
        const auto read = digestOfFile(output.get(), &_cancelled, &wasCancelled, &digestError,
                                       std::span<uint8_t>(bytes, kCopyBufferSize));
        if (wasCancelled)
            return dropped();
        if (!read)
            return failed(static_cast<int>(digestError.code()));
        digest = *read;
    }
    if (const int number = protect(output.get(), copied))
        return failed(number);
    if (_flushEach)
        if (const int number = _flush.flushFile(output.get()))
            return failed(number);
    if (!output.close())
        return failed(errno);
    // The manifest tells what the snapshot holds: the bytes copied, even when the file changed meanwhile.
    if (!addToManifest(_path, total, copied.st_mtim, digest, error))
        return Outcome::Failed;
    ++_result.filesCopied;
    _result.bytesCopied += total;
    return Outcome::Done;
}

Run::Outcome Run::linkFile(const Record& record, const std::string& name, bool* linked, Error* error) {
    *linked = false;
    const Level& level = _levels.back();
    const int earlierFolder = level.previous.get();
    if (earlierFolder < 0)
        return Outcome::Done;
    if (_request.forceConsistencyScan) {
        FileDescriptor current(
            ::openat(level.source.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        FileDescriptor earlier(::openat(earlierFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!current || !earlier || ::fstat(current.get(), &info) != 0 || info.st_ino != record.inode)
            return Outcome::Done;
        bool wasCancelled = false;
        const bool same = sameContents(current.get(), earlier.get(), &wasCancelled);
        if (wasCancelled)
            return Outcome::Cancelled;
        if (!same)
            return Outcome::Done;
    }
    if (::linkat(earlierFolder, name.c_str(), level.target.get(), name.c_str(), 0) != 0) {
        const int number = errno;
        if (isFull(number))
            return Outcome::NoSpace;
        if (number != EMLINK && number != ENOENT)
            KL_LOG_MESSAGE(1, kLogKey, "Sharing “%@” failed (%@); it is copied", _path,
                           kl_posixErrorWithCode(number).localizedDescription());
        return Outcome::Done;
    }
    // The file shared, as it is: root's and read-only, so its size and time are those of the link made.
    struct stat shared {};
    if (::fstatat(level.target.get(), name.c_str(), &shared, AT_SYMLINK_NOFOLLOW) != 0) {
        ::unlinkat(level.target.get(), name.c_str(), 0);
        return Outcome::Done;
    }
    FileDigest digest{};
    const ManifestEntry* earlier = _previousFiles.find(_path);
    if (earlier && earlier->size == shared.st_size &&
        earlier->modificationNanoseconds == nanoseconds(shared.st_mtim)) {
        digest = earlier->digest;
    } else {
        FileDescriptor file(::openat(level.target.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        bool wasCancelled = false;
        Error digestError;
        const auto read = file ? digestOfFile(file.get(), &_cancelled, &wasCancelled, &digestError,
                                              std::span<uint8_t>(buffer(), kCopyBufferSize))
                               : std::nullopt;
        if (wasCancelled)
            return Outcome::Cancelled;
        if (read)
            digest = *read;
    }
    if (!addToManifest(_path, shared.st_size, shared.st_mtim, digest, error))
        return Outcome::Failed;
    _sharedBytes += shared.st_size;
    ++_result.filesLinked;
    if (_request.forceConsistencyScan)
        _progress.bytesDone += shared.st_size;
    *linked = true;
    return Outcome::Done;
}

Run::Outcome Run::copySymlink(const std::string& name, int from, int to, Error* error) {
    struct stat info {};
    if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode))
        return Outcome::Skipped;
    std::vector<char> target(static_cast<size_t>(std::max<off_t>(info.st_size, 255)) + 1);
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
    if (::geteuid() == 0 && ::fchownat(to, name.c_str(), info.st_uid, info.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        KL_LOG_MESSAGE(1, kLogKey, "The owner of “%@” was not kept", _path);
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ::utimensat(to, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    ++_result.symlinks;
    return Outcome::Done;
}

bool Run::enterFolder(const Record& record, Error* error) {
    const bool root = record.kind == ScanRecords::Kind::Root;
    const SnapshotSource* source = root ? &_request.sources[record.source] : nullptr;
    Level level;
    const std::string name = root ? source->name : std::string(record.name);
    if (root) {
        Error openError;
        level.source = openDirectoryNoFollow(source->root, false, &openError);
        level.path = name;
    } else {
        level.source = FileDescriptor(::openat(_levels.back().source.get(), name.c_str(), kFolderFlags));
        level.path = _levels.back().path + "/" + name;
    }
    // The folder scanned, not one swapped in since (for a link to somewhere else, or another tree).
    if (!level.source || ::fstat(level.source.get(), &level.info) != 0 ||
        level.info.st_dev != record.device || level.info.st_ino != record.inode) {
        if (root) {
            if (error)
                *error =
                    posixBackupError(BackupErrorCode::SourceUnreadable,
                                     stringWithFormat(KLLocalizedString("The disk “%@” cannot be read.",
                                                                        "Daemon error: source unreadable"),
                                                      source->name),
                                     level.source ? ESTALE : errno);
            return false;
        }
        KL_LOG_MESSAGE(1, kLogKey, "Skipped the folder “%@”: it changed since the scan", level.path);
        ++_result.skipped;
        _skipping = 1;
        return true;
    }
    level.info.st_atim = record.accessed;
    level.info.st_mtim = record.modified;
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
    const int earlier = root ? _previousFd.get() : _levels.back().previous.get();
    if (earlier >= 0)
        level.previous = FileDescriptor(::openat(earlier, name.c_str(), kFolderFlags));
    ++_result.directories;
    _levels.push_back(std::move(level));
    return true;
}

bool Run::leaveFolder(Error* error) {
    // The folder's own mode and times last: adding its items changed the times, and a read-only folder
    // took them.
    const Level level = std::move(_levels.back());
    _levels.pop_back();
    int number = protect(level.target.get(), level.info);
    if (!number && _flushEach)
        number = _flush.flushFolder(level.target.get());
    if (number) {
        KL_LOG_MESSAGE(1, kLogKey, "Writing the folder “%@” failed: %@", level.path,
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
    if (!_snapshotFd || !_manifest.open(_snapshotFd.get())) {
        if (error)
            *error = isFull(errno) ? destinationFullError() : writeError(errno);
        return false;
    }
    report(SnapshotProgress::Step::Copying, true);
    Record record;
    std::string name;
    while (_records.next(record)) {
        if (cancelled())
            return stopped(error);
        if (record.kind == ScanRecords::Kind::End) {
            if (_skipping > 0)
                --_skipping;
            else if (!leaveFolder(error))
                return false;
            continue;
        }
        ++_progress.filesDone;
        if (_skipping > 0) {
            // Inside a folder that was skipped.
            if (record.kind == ScanRecords::Kind::Directory)
                ++_skipping;
            report(SnapshotProgress::Step::Copying);
            continue;
        }
        if (record.kind == ScanRecords::Kind::Root || record.kind == ScanRecords::Kind::Directory) {
            if (!enterFolder(record, error))
                return false;
            report(SnapshotProgress::Step::Copying);
            continue;
        }
        name.assign(record.name);
        _path.assign(_levels.back().path).append("/").append(name);
        for (;;) {
            Outcome outcome = Outcome::Done;
            if (record.kind == ScanRecords::Kind::Symlink) {
                outcome = copySymlink(name, _levels.back().source.get(), _levels.back().target.get(), error);
            } else {
                bool linked = false;
                if (record.linkable)
                    outcome = linkFile(record, name, &linked, error);
                if (outcome == Outcome::Done && !linked)
                    outcome = copyFile(record, name, error);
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
    std::optional<std::string> previous;
    if (_previous && _previousFd)
        previous = _previous->name;
    FileDescriptor manifest = _manifest.finish(_snapshotBytes, _sharedBytes, previous);
    int number = manifest ? 0 : errno;
    if (!number && _flushEach)
        number = _flush.flushFile(manifest.get());
    if (!number && !manifest.close())
        number = errno;
    if (number) {
        const Error manifestError = kl_posixErrorWithCode(number);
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

void SnapshotEngine::returnFreedMemory() {
    ::malloc_trim(0);
}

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
