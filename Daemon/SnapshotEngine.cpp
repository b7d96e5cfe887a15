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
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace kl::daemon {

namespace fs = std::filesystem;

namespace {

constexpr char kLogKey[] = "SnapshotEngine";
// Each item weighs this many bytes in the progress fraction, so that a backup that mostly links files
// still moves the bar.
constexpr int64_t kItemWeight = 4096;
constexpr size_t kCopyBufferSize = 256 * 1024;
// Below this many copied files each is flushed on its own; from there on the file system as a whole once.
constexpr int64_t kFlushEachBelow = 64;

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

Error posixBackupError(BackupErrorCode code, const std::string& description, int number) {
    const Error posix = kl_posixErrorWithCode(number);
    return backupError(code, description, {}, {}, &posix);
}

// The state of one run.
class Run {
public:
    Run(const SnapshotStore& store, const SnapshotRequest& request, const std::atomic<bool>& cancelled,
        const SnapshotEngine::ProgressHandler& progress)
        : _store(store)
        , _request(request)
        , _cancelled(cancelled)
        , _progressHandler(progress) {}

    std::optional<SnapshotResult> execute(Error* error);

private:
    bool cancelled() const { return _cancelled.load(std::memory_order_relaxed); }
    void report(SnapshotProgress::Step step, bool force = false);
    bool scan(Error* error);
    bool scanDirectory(uint32_t source, int fd, const std::string& relative, const std::string& absolute,
                       Error* error);
    void plan();
    bool makeRoom(Error* error);
    bool fits() const;
    bool copyEntries(Error* error);
    enum class CopyOutcome { Copied, Skipped, NoSpace, Failed, Cancelled };
    CopyOutcome copyFile(const Entry& entry, const std::string& from, const std::string& to,
                         FileDigest* digest, struct stat* copied, Error* error);
    bool sameContents(const std::string& a, const std::string& b, bool* cancelledOut) const;
    bool thinOne();
    bool finish(Error* error);
    void discard();

    const SnapshotStore& _store;
    const SnapshotRequest& _request;
    const std::atomic<bool>& _cancelled;
    const SnapshotEngine::ProgressHandler& _progressHandler;

    std::vector<Entry> _entries;
    std::unordered_set<std::string> _exclusions;
    dev_t _storeDevice = 0;
    ino_t _storeInode = 0;
    std::optional<SnapshotInfo> _previous;
    std::optional<SnapshotManifest> _previousManifest;
    std::unordered_map<std::string_view, size_t> _previousIndex;
    SnapshotManifest _manifest;
    SnapshotResult _result;
    SnapshotProgress _progress;
    std::string _name;
    fs::path _temporary;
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
    struct stat storeInfo {};
    if (::stat(_store.directory().c_str(), &storeInfo) != 0) {
        if (error)
            *error = posixBackupError(BackupErrorCode::DestinationUnavailable,
                                      KLLocalizedString("The backup folder cannot be opened.",
                                                        "Daemon error: Backups.keelson missing"),
                                      errno);
        return std::nullopt;
    }
    _storeDevice = storeInfo.st_dev;
    _storeInode = storeInfo.st_ino;
    _store.discardIncomplete();
    if (_request.linkToPrevious) {
        _previous = _store.newest();
        if (_previous) {
            Error manifestError;
            _previousManifest =
                SnapshotManifest::read(_previous->path / SnapshotManifest::kFileName, &manifestError);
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
    if (!makeRoom(error))
        return std::nullopt;
    _name = _store.nextName(_request.date);
    _temporary = _store.directory() / (std::string(SnapshotStore::kInProgressPrefix) + _name);
    if (!copyEntries(error) || !finish(error)) {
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
        FileDescriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        Entry entry;
        entry.type = Entry::Type::Directory;
        entry.source = index;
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
    std::vector<std::string> subdirectories;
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
            subdirectories.push_back(name);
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
    if (!_previous)
        return;
    const std::string previousRoot = _previous->path.string();
    for (Entry& entry : _entries) {
        if (entry.type != Entry::Type::File)
            continue;
        const std::string earlier =
            joined(previousRoot + "/" + _request.sources[entry.source].name, entry.path);
        struct stat info {};
        if (::lstat(earlier.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (info.st_size != entry.info.st_size ||
            nanoseconds(info.st_mtim) != nanoseconds(entry.info.st_mtim) ||
            (info.st_mode & 07777) != (entry.info.st_mode & 07777))
            continue;
        if (::geteuid() == 0 && (info.st_uid != entry.info.st_uid || info.st_gid != entry.info.st_gid))
            continue;
        entry.linkable = true;
        // A forced scan still reads both files before sharing them; until then they count as to be copied.
        if (!_request.forceConsistencyScan)
            _progress.bytesTotal -= entry.info.st_size;
    }
}

bool Run::fits() const {
    const int64_t needed = _progress.bytesTotal;
    const auto available = _store.availableBytes();
    // Room for the folders and the manifest besides the file contents.
    const int64_t overhead = 1024 * 1024 + static_cast<int64_t>(_entries.size()) * 128;
    if (available && needed + overhead > *available)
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
        const int64_t newestAlone = SnapshotStore::usedBytes(all.back().path);
        const int64_t everything = _store.usedBytes();
        const int64_t overhead = 1024 * 1024 + static_cast<int64_t>(_entries.size()) * 128;
        if (_request.quotaBytes && newestAlone + needed > *_request.quotaBytes)
            reachable = false;
        const auto available = _store.availableBytes();
        if (available && *available + (everything - newestAlone) < needed + overhead)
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

bool Run::sameContents(const std::string& a, const std::string& b, bool* cancelledOut) const {
    FileDescriptor first(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    FileDescriptor second(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!first || !second)
        return false;
    std::vector<uint8_t> one(kCopyBufferSize), other(kCopyBufferSize);
    for (;;) {
        if (cancelled()) {
            *cancelledOut = true;
            return false;
        }
        const ssize_t count = ::read(first.get(), one.data(), one.size());
        if (count < 0)
            return false;
        ssize_t total = 0;
        while (total < count) {
            const ssize_t part =
                ::read(second.get(), other.data() + total, static_cast<size_t>(count - total));
            if (part <= 0)
                return false;
            total += part;
        }
        if (count == 0) {
            uint8_t extra = 0;
            return ::read(second.get(), &extra, 1) == 0;
        }
        if (std::memcmp(one.data(), other.data(), static_cast<size_t>(count)) != 0)
            return false;
    }
}

Run::CopyOutcome Run::copyFile(const Entry& entry, const std::string& from, const std::string& to,
                               FileDigest* digest, struct stat* copied, Error* error) {
    FileDescriptor input(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!input || ::fstat(input.get(), copied) != 0 || !S_ISREG(copied->st_mode)) {
        KL_LOG_MESSAGE(1, kLogKey, "Skipped “%@”: %@", from,
                       input ? std::string("no longer a file")
                             : kl_posixErrorWithCode(errno).localizedDescription());
        return CopyOutcome::Skipped;
    }
    FileDescriptor output(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!output) {
        const int number = errno;
        if (number == ENOSPC || number == EDQUOT)
            return CopyOutcome::NoSpace;
        if (error)
            *error = posixBackupError(BackupErrorCode::WriteFailed,
                                      KLLocalizedString("The backup disk refused a write.",
                                                        "Daemon error: write to destination failed"),
                                      number);
        return CopyOutcome::Failed;
    }
    FileDigester digester;
    std::vector<uint8_t> buffer(kCopyBufferSize);
    for (;;) {
        if (cancelled())
            return CopyOutcome::Cancelled;
        const ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            KL_LOG_MESSAGE(1, kLogKey, "Skipped “%@”: %@", from,
                           kl_posixErrorWithCode(errno).localizedDescription());
            ::unlink(to.c_str());
            return CopyOutcome::Skipped;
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
                const int number = errno;
                ::unlink(to.c_str());
                if (number == ENOSPC || number == EDQUOT)
                    return CopyOutcome::NoSpace;
                if (error)
                    *error = posixBackupError(BackupErrorCode::WriteFailed,
                                              KLLocalizedString("The backup disk refused a write.",
                                                                "Daemon error: write to destination failed"),
                                              number);
                return CopyOutcome::Failed;
            }
            written += part;
        }
        _progress.bytesDone += count;
        report(SnapshotProgress::Step::Copying);
    }
    *digest = digester.finish();
    if (::geteuid() == 0 && ::fchown(output.get(), copied->st_uid, copied->st_gid) != 0)
        KL_LOG_MESSAGE(1, kLogKey, "The owner of “%@” was not kept", to);
    const timespec times[2] = {copied->st_atim, copied->st_mtim};
    if (::fchmod(output.get(), copied->st_mode & 07777) != 0 || ::futimens(output.get(), times) != 0) {
        if (error)
            *error = posixBackupError(BackupErrorCode::WriteFailed,
                                      KLLocalizedString("The backup disk refused a write.",
                                                        "Daemon error: write to destination failed"),
                                      errno);
        return CopyOutcome::Failed;
    }
    (void)entry;
    // A few files are flushed one by one; many at once with the whole file system when the snapshot ends.
    if (_result.filesCopied < kFlushEachBelow && ::fdatasync(output.get()) != 0) {
        if (error)
            *error = posixBackupError(BackupErrorCode::WriteFailed,
                                      KLLocalizedString("The backup disk refused a write.",
                                                        "Daemon error: write to destination failed"),
                                      errno);
        return CopyOutcome::Failed;
    }
    return CopyOutcome::Copied;
}

bool Run::copyEntries(Error* error) {
    auto stopped = [&] {
        if (error)
            *error = backupError(BackupErrorCode::Cancelled,
                                 KLLocalizedString("The backup was stopped.", "Daemon: backup cancelled"));
        return false;
    };
    auto writeFailed = [&](const std::string& path, int number) {
        if (error)
            *error = posixBackupError(BackupErrorCode::WriteFailed,
                                      KLLocalizedString("The backup disk refused a write.",
                                                        "Daemon error: write to destination failed"),
                                      number);
        KL_LOG_MESSAGE(1, kLogKey, "Writing “%@” failed: %@", path,
                       kl_posixErrorWithCode(number).localizedDescription());
        return false;
    };
    if (::mkdir(_temporary.c_str(), 0700) != 0)
        return writeFailed(_temporary.string(), errno);
    const std::string temporary = _temporary.string();
    const std::string previousRoot = _previous ? _previous->path.string() : std::string();
    _manifest.entries.reserve(_entries.size());
    report(SnapshotProgress::Step::Copying, true);
    for (const Entry& entry : _entries) {
        if (cancelled())
            return stopped();
        const SnapshotSource& source = _request.sources[entry.source];
        const std::string from = joined(source.root.lexically_normal().string(), entry.path);
        const std::string to = joined(temporary + "/" + source.name, entry.path);
        const std::string manifestPath = joined(source.name, entry.path);
        switch (entry.type) {
        case Entry::Type::Directory:
            if (::mkdir(to.c_str(), 0700) != 0)
                return writeFailed(to, errno);
            ++_result.directories;
            break;
        case Entry::Type::Symlink: {
            std::vector<char> target(static_cast<size_t>(std::max<off_t>(entry.info.st_size, 255)) + 1);
            const ssize_t length = ::readlink(from.c_str(), target.data(), target.size() - 1);
            if (length < 0) {
                ++_result.skipped;
                break;
            }
            target[static_cast<size_t>(length)] = '\0';
            // The link itself is kept as it is; it is never followed, in or out of the source.
            if (::symlink(target.data(), to.c_str()) != 0)
                return writeFailed(to, errno);
            if (::geteuid() == 0 && ::lchown(to.c_str(), entry.info.st_uid, entry.info.st_gid) != 0)
                KL_LOG_MESSAGE(1, kLogKey, "The owner of “%@” was not kept", to);
            const timespec times[2] = {entry.info.st_atim, entry.info.st_mtim};
            ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
            ++_result.symlinks;
            break;
        }
        case Entry::Type::File: {
            bool linked = false;
            if (entry.linkable) {
                const std::string earlier = joined(previousRoot + "/" + source.name, entry.path);
                bool same = true;
                if (_request.forceConsistencyScan) {
                    bool wasCancelled = false;
                    same = sameContents(from, earlier, &wasCancelled);
                    if (wasCancelled)
                        return stopped();
                }
                if (same && ::link(earlier.c_str(), to.c_str()) == 0) {
                    linked = true;
                    ManifestEntry item{manifestPath, entry.info.st_size, nanoseconds(entry.info.st_mtim), {}};
                    const auto found = _previousIndex.find(manifestPath);
                    if (found != _previousIndex.end() &&
                        _previousManifest->entries[found->second].size == item.size &&
                        _previousManifest->entries[found->second].modificationNanoseconds ==
                            item.modificationNanoseconds) {
                        item.digest = _previousManifest->entries[found->second].digest;
                    } else {
                        FileDescriptor shared(::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                        bool wasCancelled = false;
                        Error digestError;
                        const auto digest =
                            shared ? digestOfFile(shared.get(), &_cancelled, &wasCancelled, &digestError)
                                   : std::nullopt;
                        if (wasCancelled)
                            return stopped();
                        if (digest)
                            item.digest = *digest;
                    }
                    _manifest.entries.push_back(std::move(item));
                    ++_result.filesLinked;
                    if (_request.forceConsistencyScan)
                        _progress.bytesDone += entry.info.st_size;
                } else if (same && errno != EMLINK && errno != ENOENT) {
                    KL_LOG_MESSAGE(1, kLogKey, "Sharing “%@” failed (%@); it is copied", manifestPath,
                                   kl_posixErrorWithCode(errno).localizedDescription());
                }
            }
            if (linked)
                break;
            for (;;) {
                FileDigest digest{};
                struct stat copied {};
                const CopyOutcome outcome = copyFile(entry, from, to, &digest, &copied, error);
                if (outcome == CopyOutcome::Copied) {
                    _manifest.entries.push_back(
                        ManifestEntry{manifestPath, copied.st_size, nanoseconds(copied.st_mtim), digest});
                    ++_result.filesCopied;
                    _result.bytesCopied += copied.st_size;
                    break;
                }
                if (outcome == CopyOutcome::Skipped) {
                    ++_result.skipped;
                    break;
                }
                if (outcome == CopyOutcome::Cancelled)
                    return stopped();
                if (outcome == CopyOutcome::Failed)
                    return false;
                // Full: delete the oldest snapshot and try this file again.
                if (!thinOne()) {
                    if (error)
                        *error = destinationFullError();
                    return false;
                }
                report(SnapshotProgress::Step::Copying, true);
            }
            break;
        }
        }
        ++_progress.filesDone;
        report(SnapshotProgress::Step::Copying);
    }
    // Folder modes and times last: adding the items changed the times, and a read-only folder took them.
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        if (it->type != Entry::Type::Directory)
            continue;
        const std::string to = joined(temporary + "/" + _request.sources[it->source].name, it->path);
        if (::geteuid() == 0 && ::lchown(to.c_str(), it->info.st_uid, it->info.st_gid) != 0)
            KL_LOG_MESSAGE(1, kLogKey, "The owner of “%@” was not kept", to);
        const timespec times[2] = {it->info.st_atim, it->info.st_mtim};
        if (::chmod(to.c_str(), it->info.st_mode & 07777) != 0 ||
            ::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
            return writeFailed(to, errno);
    }
    return true;
}

bool Run::finish(Error* error) {
    if (cancelled()) {
        if (error)
            *error = backupError(BackupErrorCode::Cancelled,
                                 KLLocalizedString("The backup was stopped.", "Daemon: backup cancelled"));
        return false;
    }
    report(SnapshotProgress::Step::Finishing, true);
    Error manifestError;
    if (!_manifest.write(_temporary / SnapshotManifest::kFileName, &manifestError)) {
        if (error)
            *error = backupError(BackupErrorCode::WriteFailed,
                                 KLLocalizedString("The backup disk refused a write.",
                                                   "Daemon error: write to destination failed"),
                                 {}, {}, &manifestError);
        return false;
    }
    ::chmod(_temporary.c_str(), 0755);
    // Everything on the disk before the snapshot gets its name.
    {
        FileDescriptor folder(::open(_temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder && _result.filesCopied >= kFlushEachBelow)
            ::syncfs(folder.get());
        else if (folder)
            ::fsync(folder.get());
    }
    const fs::path final = _store.directory() / _name;
    if (::rename(_temporary.c_str(), final.c_str()) != 0) {
        if (error)
            *error = posixBackupError(BackupErrorCode::WriteFailed,
                                      KLLocalizedString("The backup disk refused a write.",
                                                        "Daemon error: write to destination failed"),
                                      errno);
        return false;
    }
    FileDescriptor store(::open(_store.directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (store)
        ::fsync(store.get());
    _result.snapshot = SnapshotInfo{_name, *SnapshotStore::dateFromName(_name), final};
    return true;
}

void Run::discard() {
    if (_temporary.empty())
        return;
    std::error_code code;
    fs::remove_all(_temporary, code);
    if (code)
        KL_LOG_MESSAGE(1, kLogKey, "Discarding “%@” failed: %@", _temporary.string(), code.message());
}

} // namespace

std::optional<double> SnapshotProgress::fraction() const {
    return fractionOf(*this);
}

SnapshotEngine::SnapshotEngine(SnapshotStore store)
    : _store(std::move(store)) {}

std::optional<SnapshotResult> SnapshotEngine::run(const SnapshotRequest& request,
                                                  const std::atomic<bool>& cancelled,
                                                  const ProgressHandler& progress, Error* error) {
    Run run(_store, request, cancelled, progress);
    return run.execute(error);
}

} // namespace kl::daemon
