#pragma once

#include "Daemon/FileDescriptor.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::daemon {

// The folder at the root of a destination (or of a disk image's contents) that holds its backups.
inline constexpr char kBackupsFolderName[] = "Backups.keelson";

struct SnapshotInfo {
    std::string name; // "2026-12-18-153000", UTC
    Date date;
    std::filesystem::path path;
    bool operator==(const SnapshotInfo&) const = default;
};

// A destination's Backups.keelson: Info.plist (whose backups these are) and one folder per complete
// snapshot. A snapshot is written as ".inprogress-NAME" and renamed when complete; one being deleted is
// renamed to ".deleting-NAME" first, so that a crash never leaves a partial snapshot under a snapshot's name.
//
// The daemon may run as root on a volume its user owns: the folder is reached without following any link,
// belongs to the daemon's own user and is writable by nobody else (it is made so), and everything in it is
// reached relative to its descriptor. A folder that fails the checks is refused (EPERM, ELOOP), never used.
class SnapshotStore {
public:
    explicit SnapshotStore(std::filesystem::path directory);
    // The store at the root of a volume or disk image contents.
    static SnapshotStore atRoot(const std::filesystem::path& root) {
        return SnapshotStore(root / kBackupsFolderName);
    }

    const std::filesystem::path& directory() const { return _directory; }
    // A checked folder is there.
    bool exists() const;

    // Opens the folder once (and with `create` makes it): this store and its copies work through that
    // descriptor from then on, so that swapping the folder or one above it for a link changes nothing.
    bool open(bool create, Error* error = nullptr);
    // The store's descriptor (opened anew when open() was not called); null with the error when refused.
    std::shared_ptr<const FileDescriptor> descriptor(Error* error = nullptr) const;
    // A complete snapshot's folder beneath the store's descriptor, never through a link.
    FileDescriptor openSnapshot(const SnapshotInfo& snapshot, Error* error = nullptr) const;

    struct Info {
        std::string hostUUID;
        std::string computerName;
        // Computers whose backups these were before (inherited or started over).
        std::vector<std::string> previousHostUUIDs;
        bool operator==(const Info&) const = default;
    };
    std::filesystem::path infoPath() const { return _directory / "Info.plist"; }
    // NotFound (POSIX ENOENT) when missing; a damaged file is an error naming it.
    std::optional<Info> readInfo(Error* error = nullptr) const;
    bool writeInfo(const Info& info, Error* error = nullptr) const;
    // Makes the folder, and Info.plist when it has none.
    bool prepare(const Info& info, Error* error = nullptr) const;

    // The complete snapshots, oldest first.
    std::vector<SnapshotInfo> snapshots() const;
    std::optional<SnapshotInfo> newest() const;

    static std::optional<Date> dateFromName(std::string_view name);
    static std::string nameForDate(Date date);
    // A name for a snapshot taken at `date` that sorts after every existing one.
    std::string nextName(Date date) const;

    static constexpr char kInProgressPrefix[] = ".inprogress-";
    static constexpr char kDeletingPrefix[] = ".deleting-";
    // Removes what interrupted attempts and deletions left behind.
    void discardIncomplete() const;
    bool remove(const SnapshotInfo& snapshot, Error* error = nullptr) const;

    // Bytes the store's files take, each file counted once however many snapshots share it.
    int64_t usedBytes() const;
    // The same for one snapshot alone: what would be left if every other one went.
    int64_t usedBytes(const SnapshotInfo& snapshot) const;
    // Bytes free for the daemon on the store's file system.
    std::optional<int64_t> availableBytes() const;

private:
    std::shared_ptr<const FileDescriptor> _open(bool create, Error* error) const;

    std::filesystem::path _directory;
    std::shared_ptr<const FileDescriptor> _held;
};

} // namespace kl::daemon
