#pragma once

#include "Platform/Runtime/MainActor.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace kl::ui {

// The main actor on Qt's event loop: jobs are posted as events to an object of the GUI thread and run
// there one at a time, in order. Make it on the GUI thread once the QApplication exists, and replace it
// (MainActor::install) before the QApplication goes.
//
// The GUI thread counts as the main actor while it runs a job, while Qt's event loop runs (widgets'
// handlers), and inside a Scope; outside those (a test driving Qt by hand) it can drive the queue itself
// (runPendingHere), so that MainActor::runUntilQuiescent works in tests without an event loop.
class QtMainActor final : public MainActorBackend {
public:
    QtMainActor();
    ~QtMainActor() override; // jobs still queued are dropped
    QtMainActor(const QtMainActor&) = delete;
    QtMainActor& operator=(const QtMainActor&) = delete;

    void post(Job job) override;
    bool isMainThread() const override;
    // Runs queued jobs and Qt's posted events on the GUI thread until no job is left.
    std::optional<std::size_t> runPendingHere() override;

    // Marks code of the GUI thread that runs outside a job as running on the main actor: the back end's
    // widget handlers, when a test sends events to widgets without an event loop.
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

private:
    struct State;
    std::shared_ptr<State> _state;
};

} // namespace kl::ui
