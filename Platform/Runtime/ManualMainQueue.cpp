/*
 * Holds posted jobs until a thread drives them through drain(), which the run methods share with
 * different limits. One mutex guards the deque and is held only briefly, so posting works while a
 * job runs; the other is held for the whole drive. A thread-local pointer names the queue that the
 * current thread is driving, and isMainThread() compares against it.
 */
#include "Platform/Runtime/ManualMainQueue.h"

#include "Platform/Log/KLLog.h"

#include <string>

namespace kl {

namespace {
thread_local const ManualMainQueue* drivingQueue = nullptr;
}

ManualMainQueue::~ManualMainQueue() {
    // Declared outside the locked block, so the jobs are destroyed after the mutex is released.
    std::deque<Job> dropped;
    {
        std::lock_guard lock(_mutex);
        dropped.swap(_jobs);
    }
    if (!dropped.empty())
        KLLog::debug("Runtime", "A manual main queue was dropped with " + std::to_string(dropped.size()) +
                                    " jobs that never ran");
}

void ManualMainQueue::post(Job job) {
    std::lock_guard lock(_mutex);
    _jobs.push_back(std::move(job));
}

bool ManualMainQueue::isMainThread() const {
    return drivingQueue == this;
}

std::optional<std::size_t> ManualMainQueue::runPendingHere() {
    return drain(SIZE_MAX);
}

std::size_t ManualMainQueue::runUntilIdle() {
    const auto ran = drain(SIZE_MAX);
    if (!ran)
        KLLog::error("Runtime", "runUntilIdle() while the main queue is already being run; ignored");
    return ran.value_or(0);
}

bool ManualMainQueue::runNext() {
    return drain(1).value_or(0) == 1;
}

std::size_t ManualMainQueue::pendingCount() const {
    std::lock_guard lock(_mutex);
    return _jobs.size();
}

std::optional<std::size_t> ManualMainQueue::drain(std::size_t limit) {
    // A nested run from inside a job would break the one-at-a-time order; so would a second driver.
    if (drivingQueue == this)
        return std::nullopt;
    std::unique_lock driving(_drainMutex, std::try_to_lock);
    if (!driving.owns_lock())
        return std::nullopt;
    // Saved and put back at the end, since a job of one queue may drive a different queue on the
    // same thread.
    const auto* outer = std::exchange(drivingQueue, this);
    std::size_t ran = 0;
    // The deque is looked at again on each pass: with no real limit, two queued jobs of which one
    // posts a third give 3, while a limit of 1 leaves the rest queued.
    while (ran < limit) {
        Job job;
        {
            std::lock_guard lock(_mutex);
            if (_jobs.empty())
                break;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        job.run();
        ++ran;
    }
    drivingQueue = outer;
    return ran;
}

} // namespace kl
