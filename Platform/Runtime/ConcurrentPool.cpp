#include "Platform/Runtime/ConcurrentPool.h"

#include "Platform/Runtime/RuntimeActivity.h"

#include <algorithm>
#include <thread>

namespace kl {

namespace {
thread_local const ConcurrentPool* currentPool = nullptr;
}

ConcurrentPool& ConcurrentPool::shared() {
    // Never destroyed and its threads never joined: a job may still be running while the process exits,
    // and it must not find the pool gone.
    static ConcurrentPool* pool = new ConcurrentPool(std::max(2u, std::thread::hardware_concurrency()));
    return *pool;
}

ConcurrentPool::ConcurrentPool(std::size_t threadCount)
    : _threadCount(threadCount) {
    for (std::size_t i = 0; i < threadCount; ++i)
        std::thread([this] { work(); }).detach();
}

void ConcurrentPool::enqueue(Job job) {
    if (!job)
        return;
    RuntimeActivity::jobQueued();
    job.markCounted();
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    _available.notify_one();
}

bool ConcurrentPool::isCurrent() const {
    return currentPool == this;
}

void ConcurrentPool::work() {
    currentPool = this;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(_mutex);
            _available.wait(lock, [&] { return !_jobs.empty(); });
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        job.run();
    }
}

} // namespace kl
