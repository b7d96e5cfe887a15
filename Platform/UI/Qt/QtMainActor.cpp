#include "Platform/UI/Qt/QtMainActor.h"

#include "Platform/Runtime/Job.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <deque>
#include <mutex>
#include <thread>

namespace kl::ui {

namespace {

// Code of the GUI thread that runs as the main actor: jobs, and widget handlers (Scope).
thread_local int mainActorDepth = 0;

const QEvent::Type kRunJobsEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

} // namespace

struct QtMainActor::State {
    // Lives on the GUI thread; each of its events runs the jobs queued when the event is handled.
    class Receiver final : public QObject {
    public:
        explicit Receiver(State& state)
            : _state(state) {}
        bool event(QEvent* event) override {
            if (event->type() != kRunJobsEvent)
                return QObject::event(event);
            _state.runQueued();
            return true;
        }

    private:
        State& _state;
    };

    std::mutex mutex;
    std::deque<Job> jobs;
    bool eventPosted = false;
    std::size_t ran = 0; // jobs run, for runPendingHere's count
    std::thread::id guiThread;
    Receiver* receiver = nullptr;

    void postEventLocked() {
        if (eventPosted || receiver == nullptr)
            return;
        eventPosted = true;
        QCoreApplication::postEvent(receiver, new QEvent(kRunJobsEvent));
    }

    // Runs the jobs queued now; jobs they post go to a later event, so that input and paint events
    // queued meanwhile are not starved.
    void runQueued() {
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex);
            eventPosted = false;
            count = jobs.size();
        }
        for (std::size_t i = 0; i < count; ++i) {
            Job job;
            {
                std::lock_guard lock(mutex);
                if (jobs.empty())
                    break;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            ++mainActorDepth;
            job.run();
            --mainActorDepth;
            ++ran;
        }
    }

    bool hasJobs() {
        std::lock_guard lock(mutex);
        return !jobs.empty();
    }
};

QtMainActor::QtMainActor()
    : _state(std::make_shared<State>()) {
    _state->guiThread = std::this_thread::get_id();
    _state->receiver = new State::Receiver(*_state);
}

QtMainActor::~QtMainActor() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(_state->mutex);
        dropped.swap(_state->jobs);
        delete _state->receiver; // its pending event goes with it
        _state->receiver = nullptr;
    }
}

void QtMainActor::post(Job job) {
    std::lock_guard lock(_state->mutex);
    _state->jobs.push_back(std::move(job));
    _state->postEventLocked();
}

bool QtMainActor::isMainThread() const {
    if (std::this_thread::get_id() != _state->guiThread)
        return false;
    return mainActorDepth > 0 || QThread::currentThread()->loopLevel() > 0;
}

std::optional<std::size_t> QtMainActor::runPendingHere() {
    if (std::this_thread::get_id() != _state->guiThread || isMainThread())
        return std::nullopt;
    const std::size_t before = _state->ran;
    do {
        _state->runQueued();
        // Widgets' own posted work (layouts, deferred deletes) may post jobs in turn.
        QCoreApplication::sendPostedEvents();
    } while (_state->hasJobs());
    return _state->ran - before;
}

QtMainActor::Scope::Scope() {
    ++mainActorDepth;
}
QtMainActor::Scope::~Scope() {
    --mainActorDepth;
}

} // namespace kl::ui
