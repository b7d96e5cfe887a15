/*
 * Checks a store's backups in two passes and collects what is wrong instead of stopping at the
 * first problem. The first pass reads each snapshot's manifest and adds up the listed sizes, so
 * that the total is known before progress is reported. The second splits each listed path into
 * checked components, opens the file beneath its snapshot's descriptor, and compares size, then
 * digest. Digests are kept by inode for the whole run, so files shared between snapshots are
 * hashed once. A missing store or a cancellation gives no result at all; other problems become
 * findings.
 */
#include "Daemon/SnapshotVerifier.h"

#include "Daemon/BackupError.h"
#include "Daemon/FileDescriptor.h"
#include "Daemon/SnapshotManifest.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Log/StringFormat.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kl::daemon {

namespace {

// Caps the list while still counting: with 53 problems and a limit of 50, the list holds the first
// 50 and one closing line that speaks of 3 more.
class Findings {
public:
    void add(std::string finding) {
        ++_count;
        if (_list.size() < SnapshotVerifier::kMaxFindings)
            _list.push_back(std::move(finding));
    }
    // Empties the list into the caller's hands, so it is called once, at the end. The difference
    // is computed before the summary line is appended and so does not count that line.
    std::vector<std::string> take() {
        if (_count > _list.size())
            _list.push_back(stringWithFormat(
                KLLocalizedString("… and %d more problems.", "Verification finding: summary"),
                static_cast<int64_t>(_count - _list.size())));
        return std::move(_list);
    }

private:
    std::vector<std::string> _list;
    size_t _count = 0;
};

// O_NOFOLLOW guards just the last component of a path, which is why folders below the snapshot are
// opened one component at a time.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: a FIFO planted where a file should be does not hold the verification up.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The components of a manifest path, or none when it could lead anywhere but beneath the snapshot: it is
// relative, and has no empty, "." or ".." component.
std::optional<std::vector<std::string_view>> componentsOf(std::string_view path) {
    // A NUL is refused because openat() takes a C string and would stop there, opening a different
    // name from the one listed.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    // The parts are views into `path`, so the caller's string must outlive them.
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        // An empty part arises from "a//b" and also from a trailing slash: "a/" gives "a", then an
        // empty rest, and is refused.
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        parts.push_back(part);
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Opens manifest paths beneath a snapshot's descriptor, one component at a time and never through a link;
// the folder of the previous file is kept, since a manifest lists a folder's files together.
class SnapshotFolder {
public:
    explicit SnapshotFolder(FileDescriptor root)
        : _root(std::move(root)) {}

    // The regular file at the components, opened; none for anything else (missing, a link, a folder, …).
    FileDescriptor openFile(const std::vector<std::string_view>& parts) {
        // The folder's path serves as the cache key: for "Docs/Old/a.txt" it is "Docs/Old/", and
        // for a file directly in the snapshot it is empty.
        std::string folder;
        for (size_t index = 0; index + 1 < parts.size(); ++index) {
            folder += parts[index];
            folder += '/';
        }
        // The cache is cleared before the walk, so a failure halfway leaves no descriptor paired
        // with the wrong path, and the next file of that folder walks again from the root.
        if (!_folder || folder != _folderPath) {
            _folder = FileDescriptor();
            _folderPath.clear();
            FileDescriptor current;
            int at = _root.get();
            for (size_t index = 0; index + 1 < parts.size(); ++index) {
                FileDescriptor next(::openat(at, std::string(parts[index]).c_str(), kFolderFlags));
                if (!next)
                    return FileDescriptor();
                // Moving `next` into `current` closes the parent's descriptor, so a deep path
                // holds one intermediate folder open at a time.
                current = std::move(next);
                at = current.get();
            }
            // With a single component the loop opened nothing; the root is duplicated because
            // _folder closes its descriptor when replaced, and _root must survive that.
            _folder = current ? std::move(current) : FileDescriptor(::dup(_root.get()));
            _folderPath = folder;
        }
        FileDescriptor file(::openat(_folder.get(), std::string(parts.back()).c_str(), kFileFlags));
        // The type is taken from the open descriptor rather than the name, so what was checked is
        // what the caller reads, even if the name is replaced meanwhile.
        struct stat info {};
        if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return FileDescriptor();
        return file;
    }

    const FileDescriptor& root() const { return _root; }

private:
    FileDescriptor _root;
    FileDescriptor _folder;
    std::string _folderPath;
};

// A regular file of the folder, read whole (at most `limit` bytes); none with the POSIX error in `problem`.
std::optional<std::vector<uint8_t>> readBeneath(int folder, const char* name, size_t limit, int* problem) {
    auto bytes = readFileAt(folder, name, limit);
    *problem = bytes ? 0 : errno;
    return bytes;
}

// The snapshot's manifest, read through its descriptor.
std::optional<SnapshotManifest> readManifest(int snapshot) {
    int problem = 0;
    // The limit is 1 GiB. An unreadable manifest and one that does not decode both come back as
    // none, which verify() reports with the same finding.
    const auto bytes = readBeneath(snapshot, SnapshotManifest::kFileName, size_t{1} << 30, &problem);
    return bytes ? SnapshotManifest::decode(*bytes) : std::nullopt;
}

} // namespace

std::optional<VerificationResult> SnapshotVerifier::verify(const SnapshotStore& store,
                                                           const std::atomic<bool>& cancelled,
                                                           const ProgressHandler& progress, Error* error) {
    if (!store.exists()) {
        if (error)
            *error = backupError(BackupErrorCode::DestinationUnavailable,
                                 KLLocalizedString("The backup disk holds no backups to verify.",
                                                   "Daemon error: nothing to verify"));
        return std::nullopt;
    }
    // Ends the run without a result: findings gathered so far are dropped, so a partial check
    // cannot pass for a complete one.
    auto stopped = [&]() -> std::optional<VerificationResult> {
        if (error)
            *error =
                backupError(BackupErrorCode::Cancelled, KLLocalizedString("The verification was stopped.",
                                                                          "Daemon: verification cancelled"));
        return std::nullopt;
    };
    Findings findings;
    VerificationResult result;
    // Everything beneath the store is opened from its descriptor: a manifest names paths of the snapshot
    // only, and no link in the store leads the daemon (which may be root) anywhere else, so no finding
    // depends on a file outside it.
    const FileDescriptor storeFolder(::open(store.directory().c_str(), kFolderFlags));
    // Keeps the reason the folder did not open, since readBeneath() is skipped then; otherwise
    // readBeneath() overwrites it.
    int problem = storeFolder ? 0 : errno;
    const auto infoBytes =
        storeFolder ? readBeneath(storeFolder.get(), "Info.plist", 1024 * 1024, &problem) : std::nullopt;
    const auto info = infoBytes ? PropertyList::read(*infoBytes) : std::nullopt;
    if (!info || !(*info)["HostUUID"].string())
        findings.add(stringWithFormat(
            KLLocalizedString("The backups’ Info.plist cannot be read: %@", "Verification finding"),
            infoBytes ? "“" + store.infoPath().string() + "” is damaged: no HostUUID"
                      : "“" + store.infoPath().string() +
                            "”: " + kl_posixErrorWithCode(problem).localizedDescription()));
    // The folder is held by pointer because openFile() updates its cache while the second pass
    // sees each Work as const. Each snapshot with a readable manifest keeps its descriptor open
    // until verify() returns.
    struct Work {
        SnapshotInfo snapshot;
        SnapshotManifest manifest;
        std::shared_ptr<SnapshotFolder> folder;
    };
    std::vector<Work> work;
    int64_t bytesTotal = 0;
    for (const SnapshotInfo& snapshot : store.snapshots()) {
        ++result.snapshotsChecked;
        // Without a store folder the descriptor is -1, which takes the same route as a snapshot
        // that cannot be opened: a finding, then the next one.
        FileDescriptor folder(storeFolder ? ::openat(storeFolder.get(), snapshot.name.c_str(), kFolderFlags)
                                          : -1);
        auto manifest = folder ? readManifest(folder.get()) : std::nullopt;
        if (!manifest) {
            findings.add(
                stringWithFormat(KLLocalizedString("The backup of %@ has no readable list of its files.",
                                                   "Verification finding"),
                                 snapshot.name));
            continue;
        }
        // A negative size from a manifest counts as zero, so sizes of 100, -5 and 40 make a total
        // of 140. The second pass clamps the same way, which keeps both sums comparable.
        for (const ManifestEntry& entry : manifest->entries)
            bytesTotal += std::max<int64_t>(entry.size, 0);
        work.push_back(
            Work{snapshot, std::move(*manifest), std::make_shared<SnapshotFolder>(std::move(folder))});
    }

    // A file shared by several snapshots is one inode: read it once, judge it against every listing.
    std::map<std::pair<dev_t, ino_t>, std::optional<FileDigest>> digests;
    int64_t bytesDone = 0;
    auto lastReport = std::chrono::steady_clock::now();
    for (const Work& item : work) {
        for (const ManifestEntry& entry : item.manifest.entries) {
            if (cancelled.load(std::memory_order_relaxed))
                return stopped();
            ++result.filesChecked;
            // Counted before any check, so missing, misplaced or already hashed files move
            // progress on too, and the sum ends at bytesTotal.
            bytesDone += std::max<int64_t>(entry.size, 0);
            const auto parts = componentsOf(entry.path);
            if (!parts) {
                // Never looked up: whatever lies there is no file of this backup.
                findings.add(stringWithFormat(
                    KLLocalizedString("%@: “%@” is not a place inside the backup.", "Verification finding"),
                    item.snapshot.name, entry.path));
                continue;
            }
            const FileDescriptor file = item.folder->openFile(*parts);
            struct stat info {};
            if (!file || ::fstat(file.get(), &info) != 0) {
                findings.add(
                    stringWithFormat(KLLocalizedString("%@: “%@” is missing.", "Verification finding"),
                                     item.snapshot.name, entry.path));
                continue;
            }
            // Compared before hashing, so a file of the wrong length costs no read. This stays
            // outside the digest cache because two listings of one inode may give different sizes.
            if (info.st_size != entry.size) {
                findings.add(stringWithFormat(
                    KLLocalizedString("%@: “%@” has the wrong size.", "Verification finding"),
                    item.snapshot.name, entry.path));
                continue;
            }
            // Inode numbers are unique only within one file system, hence the device in the key.
            const auto key = std::make_pair(info.st_dev, info.st_ino);
            auto found = digests.find(key);
            if (found == digests.end()) {
                // Tells a stopped read from a failed one; both may come without a digest, and a
                // stop must not be recorded as an unreadable file.
                bool wasCancelled = false;
                std::optional<FileDigest> digest =
                    digestOfFile(file.get(), &cancelled, &wasCancelled, nullptr);
                if (wasCancelled)
                    return stopped();
                // A failed read is stored as well: the file is not tried again, yet each snapshot
                // listing it gets its own finding.
                found = digests.emplace(key, digest).first;
            }
            if (!found->second)
                findings.add(
                    stringWithFormat(KLLocalizedString("%@: “%@” cannot be read.", "Verification finding"),
                                     item.snapshot.name, entry.path));
            else if (*found->second != entry.digest)
                findings.add(stringWithFormat(
                    KLLocalizedString("%@: the contents of “%@” are damaged.", "Verification finding"),
                    item.snapshot.name, entry.path));
            // Reports are more than 50 ms apart, so that many small files do not flood the
            // handler. Entries that left the loop early skip this, and their bytes show up in the
            // next report.
            const auto now = std::chrono::steady_clock::now();
            if (progress && now - lastReport > std::chrono::milliseconds(50)) {
                lastReport = now;
                progress(bytesDone, bytesTotal);
            }
        }
    }
    // The last files may fall within the 50 ms, so the end is reported explicitly.
    if (progress)
        progress(bytesTotal, bytesTotal);
    result.findings = findings.take();
    return result;
}

} // namespace kl::daemon
