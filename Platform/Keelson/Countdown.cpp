#include "Platform/Keelson/Countdown.h"

#include "Platform/Runtime/Sleep.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace kl {

namespace {

// cancelAll moves the generation on; a countdown started in an earlier generation gives up at its next look.
std::atomic<uint64_t> gGeneration{0};
// finishAllNow moves this one on; a countdown started before gives its time up at its next look.
std::atomic<uint64_t> gFinishGeneration{0};
std::atomic<int64_t> gPending{0};

// How often a waiting countdown looks whether it was cancelled: short enough that leaving the pane stops
// a backup start at once as far as a person can tell.
constexpr double kCheckSeconds = 0.05;

struct PendingGuard {
    PendingGuard() { gPending.fetch_add(1); }
    ~PendingGuard() { gPending.fetch_sub(1); }
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;
};

} // namespace

Task<bool> Countdown::wait(int64_t seconds) {
    const uint64_t generation = gGeneration.load();
    const uint64_t finishGeneration = gFinishGeneration.load();
    PendingGuard pending;
    // Beyond a century the clock's nanoseconds would overflow; no countdown is meant to be that long.
    constexpr int64_t kLongest = int64_t(100) * 365 * 24 * 3600;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kLongest));
    for (;;) {
        if (gGeneration.load() != generation)
            co_return false;
        const bool cancelled = co_await isCancelled();
        if (cancelled)
            co_return false;
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || gFinishGeneration.load() != finishGeneration)
            co_return true;
        co_await sleep(std::min(left, kCheckSeconds));
    }
}

void Countdown::cancelAll() {
    gGeneration.fetch_add(1);
}

void Countdown::finishAllNow() {
    gFinishGeneration.fetch_add(1);
}

int64_t Countdown::pendingCount() {
    return gPending.load();
}

} // namespace kl
