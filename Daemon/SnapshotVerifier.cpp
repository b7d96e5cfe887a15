/*
 * Compares the files of a store's snapshots with what their manifests list, and gathers problems
 * as text instead of stopping at the first. One pass loads the manifests and adds up the listed
 * sizes, so that the second can report progress against a fixed total while it checks presence,
 * size and digest. Digests are cached by device and inode for the length of one call. A missing
 * store or a cancellation gives an error and no result, whereas damage gives a result with
 * findings.
 */
#include "Daemon/SnapshotVerifier.h"

#include "Daemon/BackupError.h"
#include "Daemon/SnapshotManifest.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Log/StringFormat.h"

#include <chrono>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace kl::daemon {

namespace {

// Stores findings up to the limit but counts all of them, so a badly damaged store cannot grow the
// list without bound. With a limit of 50, 53 problems give 50 lines and a last one for the 3
// others, 51 in total.
class Findings {
public:
    void add(std::string finding) {
        ++_count;
        if (_list.size() < SnapshotVerifier::kMaxFindings)
            _list.push_back(std::move(finding));
    }
    // Call it once, at the end: the list is moved out while the count stays, so a second call
    // would not give the same answer.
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

} // namespace

std::optional<VerificationResult> SnapshotVerifier::verify(const SnapshotStore& store,
                                                           const std::atomic<bool>& cancelled,
                                                           const ProgressHandler& progress, Error* error) {
    // Has to come first, because snapshots() returns an empty list for a missing folder and could
    // not tell it from a store without backups.
    if (!store.exists()) {
        if (error)
            *error = backupError(BackupErrorCode::DestinationUnavailable,
                                 KLLocalizedString("The backup disk holds no backups to verify.",
                                                   "Daemon error: nothing to verify"));
        return std::nullopt;
    }
    // Shared by both places that notice a cancellation. Findings gathered up to then are dropped,
    // as a partial check says nothing about the rest.
    auto stopped = [&]() -> std::optional<VerificationResult> {
        if (error)
            *error =
                backupError(BackupErrorCode::Cancelled, KLLocalizedString("The verification was stopped.",
                                                                          "Daemon: verification cancelled"));
        return std::nullopt;
    };
    Findings findings;
    VerificationResult result;
    Error infoError;
    // An unreadable Info.plist is a finding and the check goes on, since the manifests are read
    // without it. Its error is kept in a local so that `error` stays for the cases that return
    // nullopt.
    if (!store.readInfo(&infoError))
        findings.add(stringWithFormat(
            KLLocalizedString("The backups’ Info.plist cannot be read: %@", "Verification finding"),
            infoError.localizedDescription()));

    struct Work {
        SnapshotInfo snapshot;
        SnapshotManifest manifest;
    };
    std::vector<Work> work;
    int64_t bytesTotal = 0;
    for (const SnapshotInfo& snapshot : store.snapshots()) {
        Error manifestError;
        auto manifest = SnapshotManifest::read(snapshot.path / SnapshotManifest::kFileName, &manifestError);
        // Counted before the manifest is judged, so a snapshot without a readable one still counts
        // as checked, although it adds no files and no bytes.
        ++result.snapshotsChecked;
        if (!manifest) {
            findings.add(
                stringWithFormat(KLLocalizedString("The backup of %@ has no readable list of its files.",
                                                   "Verification finding"),
                                 snapshot.name));
            continue;
        }
        // Sizes are summed per listing, not per inode: a 1 GB file in three snapshots counts as 3
        // GB. The loop below adds the size for each entry too, even if it is missing or was hashed
        // before, so both figures end up equal.
        for (const ManifestEntry& entry : manifest->entries)
            bytesTotal += entry.size;
        work.push_back(Work{snapshot, std::move(*manifest)});
    }

    // A file shared by several snapshots is one inode: read it once, judge it against every listing.
    std::map<std::pair<dev_t, ino_t>, std::optional<FileDigest>> digests;
    int64_t bytesDone = 0;
    auto lastReport = std::chrono::steady_clock::now();
    for (const Work& item : work) {
        for (const ManifestEntry& entry : item.manifest.entries) {
            // Relaxed order is enough, because the flag carries just the request to stop and no
            // other data is read on the strength of it.
            if (cancelled.load(std::memory_order_relaxed))
                return stopped();
            ++result.filesChecked;
            const auto path = item.snapshot.path / entry.path;
            struct stat info {};
            // With lstat, a link or folder standing where a regular file was listed is reported as
            // missing too.
            if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                findings.add(
                    stringWithFormat(KLLocalizedString("%@: “%@” is missing.", "Verification finding"),
                                     item.snapshot.name, entry.path));
                bytesDone += entry.size;
                continue;
            }
            if (info.st_size != entry.size) {
                findings.add(stringWithFormat(
                    KLLocalizedString("%@: “%@” has the wrong size.", "Verification finding"),
                    item.snapshot.name, entry.path));
                bytesDone += entry.size;
                continue;
            }
            const auto key = std::make_pair(info.st_dev, info.st_ino);
            auto found = digests.find(key);
            // A file that could not be opened or read is cached as an empty digest. Later listings
            // of the same inode then report it without another attempt.
            if (found == digests.end()) {
                // O_NOFOLLOW makes the open fail if the last path component has become a link
                // since the lstat.
                const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                bool wasCancelled = false;
                std::optional<FileDigest> digest;
                if (fd >= 0) {
                    digest = digestOfFile(fd, &cancelled, &wasCancelled, nullptr);
                    ::close(fd);
                }
                // Must come before the result is cached and judged, or a read broken off by the
                // user would be reported as an unreadable file.
                if (wasCancelled)
                    return stopped();
                found = digests.emplace(key, digest).first;
            }
            bytesDone += entry.size;
            if (!found->second)
                findings.add(
                    stringWithFormat(KLLocalizedString("%@: “%@” cannot be read.", "Verification finding"),
                                     item.snapshot.name, entry.path));
            else if (*found->second != entry.digest)
                findings.add(stringWithFormat(
                    KLLocalizedString("%@: the contents of “%@” are damaged.", "Verification finding"),
                    item.snapshot.name, entry.path));
            const auto now = std::chrono::steady_clock::now();
            // At most one report per 50 ms. Missing and wrongly sized files skip this point, but
            // their bytes appear in the next report.
            if (progress && now - lastReport > std::chrono::milliseconds(50)) {
                lastReport = now;
                progress(bytesDone, bytesTotal);
            }
        }
    }
    // The closing report ignores the interval, so the handler sees the end even after a quick run.
    // With nothing listed it is 0 of 0, which a handler that divides has to allow for.
    if (progress)
        progress(bytesTotal, bytesTotal);
    result.findings = findings.take();
    return result;
}

} // namespace kl::daemon
