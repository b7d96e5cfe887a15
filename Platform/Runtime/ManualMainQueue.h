#pragma once

#include "Platform/Runtime/MainActor.h"

#include <deque>

namespace kl {

// A main-actor back end that runs only when asked: tests post work, check that nothing happened yet, then
// step the queue. The thread that drives it is the main thread for as long as it runs the jobs.
class ManualMainQueue final : public MainActorBackend {
public:
    ~ManualMainQueue() override;

    void post(Job job) override;
    bool isMainThread() const override;
    std::optional<std::size_t> runPendingHere() override;

    // Runs jobs until none are left, including jobs posted while it runs; returns how many ran.
    std::size_t runUntilIdle();
    // Runs the oldest job, if any.
    bool runNext();
    std::size_t pendingCount() const;

private:
    std::optional<std::size_t> drain(std::size_t limit);

    mutable std::mutex _mutex;
    std::deque<Job> _jobs;
    std::mutex _drainMutex;
};

} // namespace kl
