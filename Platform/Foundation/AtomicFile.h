#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kl {

// Replaces `path` with `bytes` so that a reader sees either the old file or the whole new one, never a part:
// a temporary file in the same folder, written and flushed to disk, then renamed over the target (and the
// folder flushed). `mode` sets the new file's permissions (0600 for secrets) before any byte is written.
// On failure the target is untouched and the error (POSIX domain) names the path. Temporaries of the same
// target that a killed writer left behind (".NAME.XXXXXX", older than a minute, held by no writer) are
// removed on the way.
bool writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                         Error* error = nullptr, std::optional<std::filesystem::perms> mode = std::nullopt);
bool writeFileAtomically(const std::filesystem::path& path, std::string_view text, Error* error = nullptr,
                         std::optional<std::filesystem::perms> mode = std::nullopt);

// Steps of one replacement for a caller that keeps what it wrote: `beforeRename` gets the flushed temporary
// file's descriptor, `afterRename` runs once the new file is in place (before the folder is flushed).
struct AtomicWriteHooks {
    std::function<void(int descriptor)> beforeRename;
    std::function<void()> afterRename;
};
bool writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes, Error* error,
                         std::optional<std::filesystem::perms> mode, const AtomicWriteHooks& hooks);

// The whole file, or nullopt with a POSIX-domain error naming the path. `limit` guards against reading a
// file that is far larger than any the caller expects.
std::optional<std::vector<uint8_t>> readWholeFile(const std::filesystem::path& path, Error* error = nullptr,
                                                  std::size_t limit = 64 * 1024 * 1024);

} // namespace kl
