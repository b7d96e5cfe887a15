/*
 * Finishes a spawned task and releases whoever waits for it: markFinished sets the flag under the
 * mutex that addWaiter and wait also take, then wakes blocked threads and enqueues suspended tasks
 * on their own executors.
 */
#include "Platform/Runtime/TaskHandle.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/RuntimeActivity.h"

namespace kl::detail {

void SpawnStateBase::wait() const {
    if (MainActor::shared().isCurrent())
        KLLog::error("Runtime", "wait() blocks the main actor; a task that needs it will never finish");
    for (;;) {
        // Read before the checks below, so that a change after them ends waitForChange at once
        // instead of being missed.
        const auto seen = RuntimeActivity::generation();
        if (isFinished())
            return;
        const bool drove = MainActor::backend()->runPendingHere().has_value();
        if (isFinished())
            return;
        if (!drove) {
            std::unique_lock lock(mutex);
            _finishedCondition.wait(lock, [&] { return _finished; });
            return;
        }
        // Wakes for new main-actor work and for the end of a spawned task.
        RuntimeActivity::waitForChange(seen);
    }
}

bool SpawnStateBase::addWaiter(Waiter waiter) {
    std::lock_guard lock(mutex);
    if (_finished)
        return false;
    _waiters.push_back(waiter);
    return true;
}

void SpawnStateBase::markFinished() {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex);
        _finished = true;
        // Under the same lock as the flag: a waiter is either in this list or refused by
        // addWaiter, never lost.
        waiters.swap(_waiters);
    }
    _finishedCondition.notify_all();
    for (const auto& waiter : waiters)
        waiter.executor->enqueue(waiter.resumption.job());
    RuntimeActivity::notifyChange();
}

} // namespace kl::detail
