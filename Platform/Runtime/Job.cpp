/*
 * Gives each job its one end: running it resumes the coroutine or invokes the callable, while
 * dropping it unrun abandons the task behind it. Both paths empty the members as they go, so the
 * destructor after a run finds nothing left to release.
 */
#include "Platform/Runtime/Job.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/RuntimeActivity.h"

#include <exception>
#include <string>

namespace kl {

Job& Job::operator=(Job&& other) noexcept {
    if (this != &other) {
        // A job still held here counts as dropped unrun, so its task is abandoned before the new
        // one moves in.
        release();
        _handle = std::exchange(other._handle, {});
        _abandon = std::exchange(other._abandon, {});
        _callable = std::move(other._callable);
        _counted = std::exchange(other._counted, false);
    }
    return *this;
}

Job::~Job() {
    release();
}

void Job::release() noexcept {
    // A dropped coroutine job of a runtime task abandons the task; any other coroutine's frame belongs to
    // whoever resumes it.
    const auto abandon = std::exchange(_abandon, {});
    if (std::exchange(_handle, {}) && abandon.call) {
        KLLog::debug("Runtime",
                     "A task's job was dropped unrun (its executor went away); the task is abandoned");
        abandon.call(abandon.context);
    }
    _callable.reset();
    if (std::exchange(_counted, false))
        RuntimeActivity::jobFinished();
}

void Job::markCounted() noexcept {
    _counted = true;
}

void Job::run() noexcept {
    if (auto handle = std::exchange(_handle, {})) {
        _abandon = {};
        handle.resume();
    } else if (auto callable = std::move(_callable)) {
        try {
            callable->invoke();
        } catch (const std::exception& error) {
            KLLog::error("Runtime", std::string("A job ended with an exception: ") + error.what());
        } catch (...) {
            KLLog::error("Runtime", "A job ended with an exception of unknown type");
        }
    }
    // Reported last, so a job queued during the run is already counted: pending goes 1, 2, 1
    // instead of touching zero in between.
    if (std::exchange(_counted, false))
        RuntimeActivity::jobFinished();
}

} // namespace kl
