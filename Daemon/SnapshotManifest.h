#pragma once

#include "Daemon/FileDescriptor.h"
#include "Platform/Foundation/Error.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kl::daemon {

using FileDigest = std::array<uint8_t, 32>; // SHA-256

// SHA-256 over bytes fed piecewise (OpenSSL underneath).
class FileDigester {
public:
    FileDigester();
    ~FileDigester();
    FileDigester(const FileDigester&) = delete;
    FileDigester& operator=(const FileDigester&) = delete;

    void update(std::span<const uint8_t> bytes);
    FileDigest finish(); // the digester starts over afterwards

private:
    struct State;
    std::unique_ptr<State> _state;
};

// The digest of an open file's contents from its current offset; nullopt with a POSIX error, or with
// `cancelledOut` set when `cancelled` turned true meanwhile.
std::optional<FileDigest> digestOfFile(int fd, const std::atomic<bool>* cancelled, bool* cancelledOut,
                                       Error* error);
// The same through a buffer the caller keeps for many files.
std::optional<FileDigest> digestOfFile(int fd, const std::atomic<bool>* cancelled, bool* cancelledOut,
                                       Error* error, std::span<uint8_t> buffer);

// What a snapshot holds, for verification and for the next snapshot's shortcuts: every regular file with
// its size, modification time and content digest. Paths are relative to the snapshot ("Data/Users/a.txt").
// Stored beside the files as a binary property list of a few data blobs (the paths NUL-separated, the
// numbers little-endian, the digests back to back), so that a tree of any size is a handful of objects.
struct ManifestEntry {
    std::string path;
    int64_t size = 0;
    int64_t modificationNanoseconds = 0; // since 1970
    FileDigest digest{};
    bool operator==(const ManifestEntry&) const = default;
};

// Paths in the order a snapshot is walked: component by component, each folder's names in byte order
// ("a/b" before "a.txt"), so that two manifests can be read side by side.
int comparePaths(std::string_view first, std::string_view second);

class SnapshotManifest {
public:
    static constexpr char kFileName[] = ".keelson-manifest.plist";

    std::vector<ManifestEntry> entries;
    // What the snapshot's files take (each listed file once) and how much of it is shared by hard link
    // with `previous`, the snapshot before it; absent in manifests of older daemons.
    std::optional<int64_t> snapshotBytes;
    std::optional<int64_t> sharedBytes;
    std::optional<std::string> previous;
    // The entries are in comparePaths order.
    bool sorted = false;

    bool write(const std::filesystem::path& path, Error* error = nullptr) const; // atomic
    static std::optional<SnapshotManifest> read(const std::filesystem::path& path, Error* error = nullptr);
    // The same as kFileName beneath a snapshot's open folder, never through a link.
    bool writeAt(int folder, Error* error = nullptr) const;
    static std::optional<SnapshotManifest> readAt(int folder, Error* error = nullptr);

    static std::optional<SnapshotManifest> decode(std::span<const uint8_t> bytes, Error* error = nullptr);
    std::optional<std::vector<uint8_t>> encode(Error* error = nullptr) const;

    // Entry index by path.
    std::unordered_map<std::string_view, size_t> index() const;
};

// A manifest written while the snapshot is made, so that a tree of any size costs a few buffers: the paths
// go straight into the file, the numbers and digests into unnamed temporary files beside it until the end.
// The result reads as SnapshotManifest (entries added in comparePaths order are marked sorted).
class ManifestWriter {
public:
    ManifestWriter();
    ~ManifestWriter();
    ManifestWriter(const ManifestWriter&) = delete;
    ManifestWriter& operator=(const ManifestWriter&) = delete;

    // Creates kFileName beneath the snapshot's open folder (never through a link); false with errno.
    bool open(int folder);
    // False with errno when a write failed; the manifest is then unusable.
    bool add(std::string_view path, int64_t size, int64_t modificationNanoseconds, const FileDigest& digest);
    // Completes the file (mode 0444) and hands it over open, for a flush; empty with errno on failure.
    FileDescriptor finish(int64_t snapshotBytes, int64_t sharedBytes,
                          const std::optional<std::string>& previous);
    size_t count() const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

// A manifest read piece by piece: its summary without the tables, and the entries one after the other.
class ManifestReader {
public:
    ManifestReader();
    ~ManifestReader();
    ManifestReader(ManifestReader&&) noexcept;
    ManifestReader& operator=(ManifestReader&&) noexcept;

    // Opens kFileName beneath a snapshot's open folder, never through a link.
    static std::optional<ManifestReader> openAt(int folder, Error* error = nullptr);

    std::optional<int64_t> snapshotBytes() const;
    std::optional<int64_t> sharedBytes() const;
    const std::optional<std::string>& previous() const;
    bool sorted() const;
    int64_t fileBytes() const; // the manifest file's own size
    size_t count() const;

    // The next entry; false at the end or when the file is damaged (then `damaged()`).
    bool next(ManifestEntry& entry);
    bool damaged() const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace kl::daemon
