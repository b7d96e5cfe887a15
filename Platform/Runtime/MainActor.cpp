#include "Platform/Runtime/MainActor.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Runtime/RuntimeActivity.h"

namespace kl {

MainActor& MainActor::shared() {
    // Never destroyed, like the pool: late jobs at exit must still find it.
    static MainActor* instance = [] {
        auto* actor = new MainActor;
        actor->_backend = std::make_shared<ManualMainQueue>();
        return actor;
    }();
    return *instance;
}

void MainActor::enqueue(Job job) {
    if (!job)
        return;
    RuntimeActivity::jobQueued();
    job.markCounted();
    backend()->post(std::move(job));
    // After the post, so that whoever wakes up on the change finds the job queued.
    RuntimeActivity::notifyChange();
}

bool MainActor::isCurrent() const {
    return backend()->isMainThread();
}

void MainActor::install(std::shared_ptr<MainActorBackend> backend) {
    if (!backend)
        return;
    auto& actor = shared();
    std::shared_ptr<MainActorBackend> previous;
    {
        std::lock_guard lock(actor._mutex);
        previous = std::exchange(actor._backend, std::move(backend));
    }
    // `previous` goes here, outside the lock: dropping its jobs may run destructors that post again.
}

std::shared_ptr<ManualMainQueue> MainActor::installManualQueue() {
    auto queue = std::make_shared<ManualMainQueue>();
    install(queue);
    return queue;
}

std::shared_ptr<MainActorBackend> MainActor::backend() {
    auto& actor = shared();
    std::lock_guard lock(actor._mutex);
    return actor._backend;
}

std::size_t MainActor::runUntilIdle() {
    return backend()->runPendingHere().value_or(0);
}

void MainActor::runUntilQuiescent() {
    if (shared().isCurrent() || ConcurrentPool::shared().isCurrent()) {
        KLLog::error("Runtime",
                     "runUntilQuiescent() called from a runtime job would wait for itself; ignored");
        return;
    }
    for (;;) {
        const auto seen = RuntimeActivity::generation();
        const bool drove = backend()->runPendingHere().has_value();
        if (RuntimeActivity::pendingJobs() == 0)
            return;
        if (drove) {
            // Wake for new main-actor work or for the count reaching zero.
            RuntimeActivity::waitForChange(seen);
        } else {
            const auto now = RuntimeActivity::generation();
            if (RuntimeActivity::pendingJobs() != 0)
                RuntimeActivity::waitForChange(now);
        }
    }
}

} // namespace kl
