#include "SettingsExtension/Extension/SettingsPaneView.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/Job.h"
#include "SettingsExtension/Extension/SettingsPaneController.h"
#include "SettingsExtension/Views/MainSettingsView.h"

#include <cstdint>

namespace kl {

namespace {

// The view's observation of its controller: kept in the view's state, so that it ends when the view leaves
// the tree.
struct ControllerObservation {
    std::shared_ptr<SettingsPaneController> controller;
    std::unique_ptr<ObjectWillChangePublisher::Subscription> subscription;
};

// Lets the other jobs of the task's executor run before the task goes on, without any delay.
struct YieldToExecutor {
    struct Awaiter {
        Executor* executor;
        bool await_ready() const noexcept { return executor == nullptr; }
        template <class Promise>
        void await_suspend(std::coroutine_handle<Promise> handle) const {
            executor->enqueue(Job(handle));
        }
        void await_resume() const noexcept {}
    };
    Awaiter bindContext(detail::TaskContext& context) const noexcept { return {context.executor}; }
};

} // namespace

ui::Node SettingsPaneView::body(ui::Context& context) const {
    const auto& controller = settingsPaneController;
    auto revision = context.state<uint64_t>("controllerRevision", 0);
    // The record is filled in place: a body must not write state, and it is nothing the screen shows.
    auto observation = context.state<std::shared_ptr<ControllerObservation>>(
        "controllerObservation", std::make_shared<ControllerObservation>());
    ControllerObservation& held = *observation.get();
    if (held.controller != controller) {
        held.subscription.reset();
        held.controller = controller;
        held.subscription = controller->objectWillChange().subscribe(
            [revision] { revision.update([](uint64_t& value) { ++value; }); });
    }

    return ui::view(MainSettingsView(controller->configuration(), controller->integratedViewModelBinding(),
                                     controller->pendingCorvelEventBinding(),
                                     controller->deepLinkAnchorKeyBinding()))
        // Keyed by the controller, so that a view given another one reads that one's stream.
        .task(reinterpret_cast<std::uintptr_t>(controller.get()), TaskPriority::userInitiated,
              [controller] { return monitorModelStream(controller); });
}

Task<void> SettingsPaneView::monitorModelStream(std::shared_ptr<SettingsPaneController> controller) {
    // No co_await inside a condition: g++ 12 destroys the temporaries of such an expression twice.
    for (;;) {
        const bool cancelled = co_await isCancelled();
        if (cancelled)
            break;
        std::exception_ptr failure;
        {
            auto stream = controller->makeModelStream();
            try {
                for (;;) {
                    auto snapshot = co_await stream.next();
                    if (!snapshot)
                        break;
                    controller->setIntegratedViewModel(std::move(*snapshot));
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            const Error error = errorFromException(failure);
            const bool gone = co_await isCancelled();
            // A stream that gives up because the view went away is no failure worth a line.
            if (isCancellation(error) && gone)
                break;
            KLLog::error("SettingsPaneView",
                         "Failed to monitor changes! " + error.description() + ". Restarting stream...");
        }
        // A stream that ends as soon as it starts would otherwise hold the main actor for good.
        co_await YieldToExecutor{};
    }
}

} // namespace kl
