/*
 * Runs main-actor jobs on one dedicated thread. post() appends to a deque under the mutex and
 * wakes the thread, which takes the oldest job and runs it. The destructor raises the stop flag
 * under the same mutex, wakes the thread and waits for it to end, unless the destructor is itself
 * running on that thread.
 */
#include "Platform/Runtime/MainRunLoopThread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace kl {

// Shared with the thread, so that a back end dropped from one of its own jobs can let the thread finish
// that job on its own.
struct MainRunLoopThread::Loop {
    std::mutex mutex;
    std::condition_variable available;
    std::deque<Job> jobs;
    bool stopping = false;
    std::atomic<std::thread::id> threadID;

    void run() {
        threadID = std::this_thread::get_id();
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                available.wait(lock, [&] { return stopping || !jobs.empty(); });
                // Tested before a job is taken, so stopping wins over a queue that still has jobs.
                if (stopping)
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Runs with the mutex released, because the job may post to this same loop.
            job.run();
        }
    }
};

MainRunLoopThread::MainRunLoopThread()
    : _loop(std::make_shared<Loop>())
    , _thread([loop = _loop] { loop->run(); }) {}

MainRunLoopThread::~MainRunLoopThread() {
    {
        std::lock_guard lock(_loop->mutex);
        _loop->stopping = true;
    }
    _loop->available.notify_all();
    // A thread cannot join itself; once detached, it keeps the loop alive through its own shared
    // pointer and leaves at the next stop check.
    if (std::this_thread::get_id() == _thread.get_id())
        _thread.detach();
    else
        _thread.join();
}

void MainRunLoopThread::post(Job job) {
    {
        std::lock_guard lock(_loop->mutex);
        _loop->jobs.push_back(std::move(job));
    }
    _loop->available.notify_one();
}

bool MainRunLoopThread::isMainThread() const {
    return std::this_thread::get_id() == _loop->threadID.load();
}

} // namespace kl
