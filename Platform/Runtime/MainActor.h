#pragma once

#include "Platform/Runtime/Executor.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace kl {

class ManualMainQueue;

// What the main actor runs on: a manual queue in tests, a run-loop thread in programs without a window,
// the window system's event loop in the app. Jobs run one at a time, in the order posted.
class MainActorBackend {
public:
    virtual ~MainActorBackend() = default;

    // Safe from any thread; never runs the job inline.
    virtual void post(Job job) = 0;

    // Whether the caller is running as one of this back end's jobs.
    virtual bool isMainThread() const = 0;

    // Runs what is queued on the calling thread until nothing is left (jobs posted meanwhile included) and
    // says how many ran; nullopt when this back end cannot be driven from here (it has a thread of its own,
    // or it is already running on this thread).
    virtual std::optional<std::size_t> runPendingHere() { return std::nullopt; }
};

// The main actor: the process-wide serial executor of the user interface. Its back end can be replaced;
// until one is installed it is a ManualMainQueue, so nothing runs unless someone drives it.
class MainActor final : public Executor {
public:
    static MainActor& shared();

    void enqueue(Job job) override;
    bool isCurrent() const override;
    std::string_view name() const override { return "main actor"; }

    // Jobs still queued in the previous back end are dropped with it.
    static void install(std::shared_ptr<MainActorBackend> backend);
    static std::shared_ptr<ManualMainQueue> installManualQueue();
    static std::shared_ptr<MainActorBackend> backend();

    // Drives a back end that can be driven from this thread (the manual queue); returns the jobs run.
    static std::size_t runUntilIdle();

    // Returns once no main-actor job is pending and no pool job is queued or running, driving the main
    // actor meanwhile when it can be driven from this thread. Tasks that wait on a continuation, a stream
    // or a sleep do not keep it waiting. Call it from a plain thread (a test's), not from a job.
    static void runUntilQuiescent();

private:
    MainActor() = default;

    mutable std::mutex _mutex;
    std::shared_ptr<MainActorBackend> _backend;
};

} // namespace kl
