#pragma once

#include "Platform/Runtime/Executor.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace kl {

// The shared concurrent executor: one process-wide pool of worker threads, sized from the hardware
// concurrency, that also serves as the global concurrent queue. Jobs start in the order queued; any number
// run at once.
class ConcurrentPool final : public Executor {
public:
    static ConcurrentPool& shared();

    void enqueue(Job job) override;
    bool isCurrent() const override;
    std::string_view name() const override { return "concurrent pool"; }

    std::size_t threadCount() const { return _threadCount; }

private:
    explicit ConcurrentPool(std::size_t threadCount);
    void work();

    std::size_t _threadCount;
    std::mutex _mutex;
    std::condition_variable _available;
    std::deque<Job> _jobs;
};

} // namespace kl
