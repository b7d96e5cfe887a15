#include "Platform/Runtime/RuntimeActivity.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kl {

namespace {

struct Activity {
    std::atomic<std::size_t> pending{0};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<int> waiters{0};
    std::mutex mutex;
    std::condition_variable changed;
};

Activity& activity() {
    // Never destroyed: pool threads may still report while the process exits.
    static Activity* instance = new Activity;
    return *instance;
}

} // namespace

std::size_t RuntimeActivity::pendingJobs() noexcept {
    return activity().pending.load();
}

std::uint64_t RuntimeActivity::generation() noexcept {
    return activity().generation.load();
}

void RuntimeActivity::waitForChange(std::uint64_t seenGeneration) {
    auto& a = activity();
    a.waiters.fetch_add(1);
    {
        std::unique_lock lock(a.mutex);
        a.changed.wait(lock, [&] { return a.generation.load() != seenGeneration; });
    }
    a.waiters.fetch_sub(1);
}

void RuntimeActivity::jobQueued() noexcept {
    activity().pending.fetch_add(1);
}

void RuntimeActivity::jobFinished() noexcept {
    if (activity().pending.fetch_sub(1) == 1)
        notifyChange();
}

void RuntimeActivity::notifyChange() noexcept {
    auto& a = activity();
    a.generation.fetch_add(1);
    // The waiter registers before it checks the generation under the mutex (both sequentially
    // consistent), so either it sees the new generation or we see it waiting.
    if (a.waiters.load() > 0) {
        std::lock_guard lock(a.mutex);
        a.changed.notify_all();
    }
}

} // namespace kl
