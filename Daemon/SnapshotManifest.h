#pragma once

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

class SnapshotManifest {
public:
    static constexpr char kFileName[] = ".keelson-manifest.plist";

    std::vector<ManifestEntry> entries;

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

} // namespace kl::daemon
