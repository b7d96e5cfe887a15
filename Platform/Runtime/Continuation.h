#pragma once

#include "Platform/Runtime/Task.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// One-shot continuations: the bridge from a callback to a suspended task.
//
//     Window window = co_await kl::withContinuation<Window>("currentWindow()", [&](kl::Continuation<Window>
//     c) {
//         withCurrentWindow([c](Window w) { c.resume(w); });
//     });
//
// The body runs at once, on the task's thread, before the task suspends. A continuation is copyable (so
// that it fits any callback) and shares one state: the first resume wins, from any thread, and the task
// resumes on its own executor. A second resume is a programming error: it is logged with the
// continuation's name and ignored. When the last copy goes without a resume that is logged with the name
// too, and the waiting task is resumed with CancellationError, of either kind: a dropped continuation
// means the operation was abandoned, and the task must neither hang unseen nor go on with a value
// nobody gave it. Cancelling the waiting task does not resume a continuation; the body decides.

namespace kl {

namespace detail {

void logContinuationResumedTwice(std::string_view name);
void logContinuationDropped(std::string_view name);
void logContinuationEmpty();

template <class T>
struct ContinuationState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    enum Phase : int { notSet, waiterPresent, set };

    explicit ContinuationState(std::string name)
        : name(std::move(name)) {}

    const std::string name;
    std::atomic<bool> claimed{false};
    std::atomic<int> phase{notSet};
    Resumption waiter;
    Executor* executor = nullptr;
    std::optional<Stored> value;
    std::exception_ptr error;

    // Claims the one resume; false (logged) for every later one.
    bool claim() {
        if (!claimed.exchange(true, std::memory_order_acq_rel))
            return true;
        logContinuationResumedTwice(name);
        return false;
    }

    // After the outcome is stored: whoever comes second of the resumer and the suspending task lets the
    // task go on.
    void complete() noexcept {
        if (phase.exchange(set, std::memory_order_acq_rel) == waiterPresent)
            executor->enqueue(waiter.job());
    }
};

// The shared owner of a continuation's copies; the last copy to go checks that it was resumed.
template <class T>
struct ContinuationOwner {
    explicit ContinuationOwner(std::shared_ptr<ContinuationState<T>> state)
        : state(std::move(state)) {}
    ContinuationOwner(const ContinuationOwner&) = delete;
    ContinuationOwner& operator=(const ContinuationOwner&) = delete;

    const std::shared_ptr<ContinuationState<T>> state;

    ~ContinuationOwner() {
        if (state->claimed.exchange(true, std::memory_order_acq_rel))
            return;
        logContinuationDropped(state->name);
        state->error = std::make_exception_ptr(CancellationError());
        state->complete();
    }
};

template <class T>
class ContinuationBase {
public:
    // False for a default-made continuation, which resumes nothing.
    explicit operator bool() const noexcept { return _owner != nullptr; }

    const std::string& name() const {
        static const std::string none;
        return _owner ? _owner->state->name : none;
    }

protected:
    ContinuationBase() = default;
    explicit ContinuationBase(std::shared_ptr<ContinuationState<T>> state)
        : _owner(std::make_shared<ContinuationOwner<T>>(std::move(state))) {}

    ContinuationState<T>* claim() const {
        if (!_owner) {
            logContinuationEmpty();
            return nullptr;
        }
        auto* state = _owner->state.get();
        return state->claim() ? state : nullptr;
    }

    template <class... V>
    void resumeReturning(V&&... value) const {
        if (auto* state = claim()) {
            state->value.emplace(std::forward<V>(value)...);
            state->complete();
        }
    }
    void resumeWithError(std::exception_ptr error) const {
        if (auto* state = claim()) {
            state->error = std::move(error);
            state->complete();
        }
    }

private:
    std::shared_ptr<ContinuationOwner<T>> _owner;
};

template <class T, class ContinuationType, class Body>
class ContinuationAwaitable {
public:
    ContinuationAwaitable(std::string name, Body body)
        : _name(std::move(name))
        , _body(std::move(body)) {}

    class Awaiter {
    public:
        Awaiter(std::string name, Body body, Executor* executor)
            : _state(std::make_shared<ContinuationState<T>>(std::move(name)))
            , _body(std::move(body))
            , _executor(executor) {}

        bool await_ready() const noexcept { return false; }
        template <class Promise>
        bool await_suspend(std::coroutine_handle<Promise> handle) {
            auto state = _state;
            state->waiter = Resumption(handle);
            state->executor = _executor;
            _body(ContinuationType(state));
            // Resumed (or dropped) inside the body already: go on without suspending.
            int expected = ContinuationState<T>::notSet;
            return state->phase.compare_exchange_strong(expected, ContinuationState<T>::waiterPresent,
                                                        std::memory_order_acq_rel);
        }
        T await_resume() {
            if (_state->error)
                std::rethrow_exception(_state->error);
            if constexpr (!std::is_void_v<T>)
                return std::move(*_state->value);
        }

    private:
        std::shared_ptr<ContinuationState<T>> _state;
        Body _body;
        Executor* _executor;
    };

    Awaiter bindContext(TaskContext& context) && {
        return Awaiter(std::move(_name), std::move(_body), context.executor);
    }

private:
    std::string _name;
    Body _body;
};

} // namespace detail

// Resumed with a value (or nothing, for void).
template <class T>
class Continuation : public detail::ContinuationBase<T> {
public:
    Continuation() = default;
    explicit Continuation(std::shared_ptr<detail::ContinuationState<T>> state)
        : detail::ContinuationBase<T>(std::move(state)) {}

    template <class U = T>
    requires(!std::is_void_v<U> && std::convertible_to<U&&, T>) void resume(U&& value) const {
        this->resumeReturning(std::forward<U>(value));
    }
    void resume() const requires std::is_void_v<T> { this->resumeReturning(); }
};

// Resumed with a value or with an error, which the awaiting task rethrows.
template <class T>
class ThrowingContinuation : public detail::ContinuationBase<T> {
public:
    ThrowingContinuation() = default;
    explicit ThrowingContinuation(std::shared_ptr<detail::ContinuationState<T>> state)
        : detail::ContinuationBase<T>(std::move(state)) {}

    template <class U = T>
    requires(!std::is_void_v<U> && std::convertible_to<U&&, T>) void resume(U&& value) const {
        this->resumeReturning(std::forward<U>(value));
    }
    void resume() const requires std::is_void_v<T> { this->resumeReturning(); }
    void resumeThrowing(std::exception_ptr error) const { this->resumeWithError(std::move(error)); }
    template <class E>
    requires(!std::is_same_v<std::decay_t<E>, std::exception_ptr>) void resumeThrowing(E&& error) const {
        this->resumeWithError(std::make_exception_ptr(std::forward<E>(error)));
    }
};

template <class T, class Body>
requires std::invocable < std::decay_t<Body>
&, Continuation < T >> auto withContinuation(std::string name, Body&& body) {
    return detail::ContinuationAwaitable<T, Continuation<T>, std::decay_t<Body>>(std::move(name),
                                                                                 std::forward<Body>(body));
}

template <class T, class Body>
requires std::invocable < std::decay_t<Body>
&, ThrowingContinuation < T >> auto withThrowingContinuation(std::string name, Body&& body) {
    return detail::ContinuationAwaitable<T, ThrowingContinuation<T>, std::decay_t<Body>>(
        std::move(name), std::forward<Body>(body));
}

} // namespace kl
