#pragma once

#include <cstddef>
#include <cstdint>

namespace kl {

// Counts the jobs that executors have queued or are running, so that tests and script runners can wait for
// the runtime to go quiet without sleeping. Tasks suspended on a continuation, a stream or a sleep hold no
// job and are not counted. Executors outside the runtime that want to be waited for call jobQueued() and
// mark their jobs counted (Job::markCounted), which reports the end.
class RuntimeActivity {
public:
    static std::size_t pendingJobs() noexcept;

    // A number that changes whenever a main-actor job is posted, a spawned task finishes or the count
    // drops to zero; pair it with waitForChange to sleep until something happened.
    static std::uint64_t generation() noexcept;
    static void waitForChange(std::uint64_t seenGeneration);

    static void jobQueued() noexcept;
    static void jobFinished() noexcept;
    static void notifyChange() noexcept;
};

} // namespace kl
