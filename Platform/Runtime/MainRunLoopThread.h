#pragma once

#include "Platform/Runtime/MainActor.h"

#include <memory>
#include <thread>

namespace kl {

// A main-actor back end with a thread of its own, for programs without a window:
// MainActor::install(std::make_shared<MainRunLoopThread>()).
class MainRunLoopThread final : public MainActorBackend {
public:
    MainRunLoopThread();
    // Stops after the job that is running; jobs still queued are dropped.
    ~MainRunLoopThread() override;

    void post(Job job) override;
    bool isMainThread() const override;

private:
    struct Loop;
    std::shared_ptr<Loop> _loop;
    std::thread _thread;
};

} // namespace kl
