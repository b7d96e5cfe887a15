#pragma once

#include "Daemon/SnapshotStore.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl::daemon {

// One tree to back up: a volume's contents, kept in the snapshot under `name` (the volume's mount name).
struct SnapshotSource {
    std::string name;
    std::filesystem::path root;
    // Absolute paths whose items (and everything below them) are left out.
    std::vector<std::filesystem::path> exclusions;
};

struct SnapshotRequest {
    std::vector<SnapshotSource> sources;
    // Compare every file's contents with the previous snapshot's instead of trusting size and time.
    bool forceConsistencyScan = false;
    // False starts a new chain: nothing is shared with the snapshots already there.
    bool linkToPrevious = true;
    // The most the store's files may take, in bytes; none: only the file system's free space counts.
    std::optional<int64_t> quotaBytes;
    Date date = Date::now();
};

struct SnapshotProgress {
    enum class Step { Preparing, Thinning, Copying, Finishing };
    Step step = Step::Preparing;
    int64_t filesDone = 0, filesTotal = 0; // every item of the trees
    int64_t bytesDone = 0, bytesTotal = 0; // bytes to copy (files shared with the previous snapshot count 0)
    // 0…1 while copying; absent before the totals are known.
    std::optional<double> fraction() const;
};

struct SnapshotResult {
    SnapshotInfo snapshot;
    int64_t filesCopied = 0;
    int64_t filesLinked = 0; // shared with the previous snapshot by hard link
    int64_t bytesCopied = 0;
    int64_t directories = 0;
    int64_t symlinks = 0;
    int64_t skipped = 0;              // vanished or unreadable items, and special files
    std::vector<std::string> thinned; // snapshots deleted to make room, oldest first
};

// How a snapshot is made durable before it gets its name: each call returns 0 or the POSIX error.
class SnapshotFlush {
public:
    virtual ~SnapshotFlush() = default;
    virtual int flushFile(int fd);       // fdatasync
    virtual int flushFolder(int fd);     // fsync of a folder: its entries
    virtual int flushFileSystem(int fd); // syncfs: everything written on the file system
};

// Makes a snapshot of the sources in a store: the trees are scanned (never following a symbolic link, never
// entering the store itself), room is made by deleting the oldest snapshots when the quota or the free space
// would run out (never the newest one), every file is copied or, when unchanged since the previous snapshot,
// hard-linked to it; modes (without write or set-ID bits) and times are kept. The snapshot appears under its
// name only when complete and flushed; a failed or cancelled attempt leaves nothing behind.
//
// As root over trees that users own: the sources are walked and copied through descriptors, each folder
// checked to be the one scanned, and the snapshot is written beneath the store's descriptor without following
// links. What it holds belongs to root and is read-only; the backed-up owner keeps reading it through an
// access-list entry, so no user can change a backup.
class SnapshotEngine {
public:
    using ProgressHandler = std::function<void(const SnapshotProgress&)>;

    explicit SnapshotEngine(SnapshotStore store, std::shared_ptr<SnapshotFlush> flush = nullptr);

    // Errors are of kBackupErrorDomain: Cancelled, NotEnoughSpace, SourceUnreadable, WriteFailed,
    // DestinationUnavailable (the store is missing or refused).
    std::optional<SnapshotResult> run(const SnapshotRequest& request, const std::atomic<bool>& cancelled,
                                      const ProgressHandler& progress, Error* error = nullptr);

    const SnapshotStore& store() const { return _store; }

    // Hands what a finished activity freed back to the system: each activity runs on a thread of its own,
    // whose malloc arena would keep it otherwise, and the daemon's memory would grow with every backup.
    static void returnFreedMemory();

private:
    SnapshotStore _store;
    std::shared_ptr<SnapshotFlush> _flush;
};

} // namespace kl::daemon
