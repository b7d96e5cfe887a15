#pragma once

#include "Daemon/SnapshotStore.h"
#include "Platform/Foundation/Error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kl::daemon {

struct VerificationResult {
    std::vector<std::string> findings; // empty: the backups are sound
    int64_t snapshotsChecked = 0;
    int64_t filesChecked = 0;
    bool sound() const { return findings.empty(); }
};

// Checks a store's backups against what they were written as: Info.plist readable, and every snapshot's
// manifest readable and every file it lists present with its size, time and content digest. A file shared
// by several snapshots is read once.
class SnapshotVerifier {
public:
    // done and total bytes read so far
    using ProgressHandler = std::function<void(int64_t bytesDone, int64_t bytesTotal)>;

    // nullopt when cancelled (Cancelled) or when the store is missing (DestinationUnavailable).
    static std::optional<VerificationResult> verify(const SnapshotStore& store,
                                                    const std::atomic<bool>& cancelled,
                                                    const ProgressHandler& progress, Error* error = nullptr);

    // Findings beyond this many are summed up in one line.
    static constexpr size_t kMaxFindings = 50;
};

} // namespace kl::daemon
