#pragma once

#include "Platform/Runtime/Task.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Async streams: an unbounded buffer fed by producers on any thread and read by one consuming task.
//
//     auto [stream, continuation] = kl::AsyncStream<int>::makeStream();
//     continuation.yield(1);                  // from any thread; false once the stream has ended
//     for (;;) {
//         auto value = co_await stream.next();
//         if (!value) break;                   // finished, or the consuming task was cancelled
//     }
//
// Producers (the continuation and its copies) hold only a weak reference to the buffer, so a yield after
// the consumer has gone reports false and grows nothing. When the last producer goes, the stream finishes.
// The on-termination callback runs once, when the stream ends for whatever reason: finished (by a
// producer), or cancelled (the consumer went away, or its task was cancelled). Cancelling the consuming
// task ends the iteration at once, even while it waits: next() gives nullopt and buffered elements are
// dropped, so a cancelled consumer does not go on with work queued before the cancellation.
// AsyncThrowingStream can also be finished with an error, which next() throws once the buffered elements
// have been read.

namespace kl {

enum class StreamTermination { finished, cancelled };

namespace detail {

void logConcurrentNext();

template <class T>
struct StreamWaiter {
    Resumption resumption;
    Executor* executor = nullptr;
    std::optional<T> element;
};

template <class T>
class StreamState {
public:
    using Callback = std::function<void(StreamTermination)>;

    std::mutex mutex;
    std::deque<T> buffer;
    bool finished = false;  // by a producer; buffered elements are still read
    bool cancelled = false; // by the consumer; nothing more is read
    std::exception_ptr error;
    bool errorDelivered = false;
    std::optional<StreamTermination> terminatedAs;
    Callback onTermination;
    StreamWaiter<T>* waiting = nullptr;
    std::atomic<int> producers{0};

    bool yield(T&& element) {
        std::unique_lock lock(mutex);
        if (finished || cancelled)
            return false;
        if (auto* waiter = std::exchange(waiting, nullptr)) {
            waiter->element.emplace(std::move(element));
            const auto resumption = waiter->resumption;
            auto* const executor = waiter->executor;
            lock.unlock();
            executor->enqueue(resumption.job());
            return true;
        }
        buffer.push_back(std::move(element));
        return true;
    }

    void finish(std::exception_ptr failure) {
        std::unique_lock lock(mutex);
        if (finished || cancelled)
            return;
        finished = true;
        error = std::move(failure);
        auto callback = terminateLocked(StreamTermination::finished);
        auto* waiter = std::exchange(waiting, nullptr);
        lock.unlock();
        if (callback)
            callback(StreamTermination::finished);
        if (waiter)
            waiter->executor->enqueue(waiter->resumption.job());
    }

    // The consumer's task was cancelled while `self` waited, or (`self` null) the stream itself went away:
    // nothing more is read. Returns the waiter it took out, if any, for the caller to resume.
    StreamWaiter<T>* cancel(StreamWaiter<T>* self = nullptr) {
        std::deque<T> dropped;
        Callback callback;
        StreamWaiter<T>* waiter = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!self || waiting == self)
                waiter = std::exchange(waiting, nullptr);
            if (!cancelled) {
                cancelled = true;
                dropped.swap(buffer);
                callback = terminateLocked(StreamTermination::cancelled);
            }
        }
        dropped.clear();
        if (callback)
            callback(StreamTermination::cancelled);
        return waiter;
    }

    void setOnTermination(Callback callback) {
        std::unique_lock lock(mutex);
        if (terminatedAs) {
            const auto reason = *terminatedAs;
            lock.unlock();
            if (callback)
                callback(reason);
            return;
        }
        onTermination = std::move(callback);
    }

private:
    Callback terminateLocked(StreamTermination reason) {
        if (terminatedAs)
            return {};
        terminatedAs = reason;
        return std::exchange(onTermination, {});
    }
};

template <class T, bool Throwing>
class BasicStream;

// The producer end, shared by any number of threads.
template <class T, bool Throwing>
class StreamContinuation {
public:
    StreamContinuation() = default;
    StreamContinuation(const StreamContinuation& other)
        : _state(other._state) {
        retain();
    }
    StreamContinuation(StreamContinuation&& other) noexcept
        : _state(std::move(other._state)) {}
    StreamContinuation& operator=(const StreamContinuation& other) {
        if (this != &other) {
            release();
            _state = other._state;
            retain();
        }
        return *this;
    }
    StreamContinuation& operator=(StreamContinuation&& other) noexcept {
        if (this != &other) {
            release();
            _state = std::move(other._state);
        }
        return *this;
    }
    ~StreamContinuation() { release(); }

    // Appends the element; false when the stream has ended or its consumer has gone.
    bool yield(T element) const {
        auto state = _state.lock();
        return state && state->yield(std::move(element));
    }

    void finish() const {
        if (auto state = _state.lock())
            state->finish(nullptr);
    }

    void finish(std::exception_ptr error) const requires Throwing {
        if (auto state = _state.lock())
            state->finish(std::move(error));
    }

    // Runs once when the stream ends; at once (on this thread) when it has ended already.
    void setOnTermination(std::function<void(StreamTermination)> callback) const {
        if (auto state = _state.lock())
            state->setOnTermination(std::move(callback));
        else if (callback)
            callback(StreamTermination::cancelled);
    }

private:
    friend class BasicStream<T, Throwing>;
    explicit StreamContinuation(const std::shared_ptr<StreamState<T>>& state)
        : _state(state) {
        retain();
    }

    void retain() const {
        if (auto state = _state.lock())
            state->producers.fetch_add(1);
    }
    void release() {
        if (auto state = _state.lock(); state && state->producers.fetch_sub(1) == 1)
            state->finish(nullptr);
        _state.reset();
    }

    std::weak_ptr<StreamState<T>> _state;
};

template <class T, bool Throwing>
class BasicStream {
public:
    using Continuation = StreamContinuation<T, Throwing>;

    struct Parts {
        BasicStream stream;
        Continuation continuation;
    };

    static Parts makeStream() {
        auto state = std::make_shared<StreamState<T>>();
        Continuation continuation(state);
        return {BasicStream(std::move(state)), std::move(continuation)};
    }

    BasicStream() = default;
    // Calls `build` at once with the producer end.
    template <class Build>
    requires std::invocable<Build&, Continuation>
    explicit BasicStream(Build&& build)
        : _state(std::make_shared<StreamState<T>>()) {
        build(Continuation(_state));
    }
    BasicStream(BasicStream&&) noexcept = default;
    BasicStream& operator=(BasicStream&& other) noexcept {
        if (this != &other) {
            consumerGone();
            _state = std::move(other._state);
        }
        return *this;
    }
    ~BasicStream() { consumerGone(); }

    class NextAwaitable;
    // `co_await stream.next()`: the next element, or nullopt once the stream has ended or the awaiting
    // task is cancelled. A throwing stream finished with an error throws it (once).
    NextAwaitable next() { return NextAwaitable(_state); }

    class NextAwaitable {
    public:
        explicit NextAwaitable(std::shared_ptr<StreamState<T>> state)
            : _state(std::move(state)) {}

        // Shares the buffer with the stream: the stream may go away while its consumer waits, which then
        // goes on with nullopt.
        class Awaiter : StreamWaiter<T> {
        public:
            Awaiter(std::shared_ptr<StreamState<T>> state, TaskContext& context)
                : _state(std::move(state))
                , _token(&context.token) {
                this->executor = context.executor;
            }
            Awaiter(const Awaiter&) = delete;
            Awaiter& operator=(const Awaiter&) = delete;
            // Only when the task is destroyed while it waits (abandoned): nothing may resume it afterwards.
            ~Awaiter() {
                if (!_suspended)
                    return;
                if (_hooked)
                    _token->state()->remove(_hook);
                {
                    std::lock_guard lock(_state->mutex);
                    if (_state->waiting == this)
                        _state->waiting = nullptr;
                }
            }

            bool await_ready() const noexcept { return _state == nullptr; }

            template <class Promise>
            bool await_suspend(std::coroutine_handle<Promise> handle) {
                StreamState<T>* const state = _state.get();
                if (_token->isCancellationRequested()) {
                    state->cancel(this);
                    return false;
                }
                std::unique_lock lock(state->mutex);
                if (state->cancelled)
                    return false;
                if (!state->buffer.empty()) {
                    this->element.emplace(std::move(state->buffer.front()));
                    state->buffer.pop_front();
                    return false;
                }
                if (state->finished)
                    return false;
                if (state->waiting) {
                    logConcurrentNext();
                    return false;
                }
                this->resumption = Resumption(handle);
                if (auto* cancellation = _token->state()) {
                    _hook.invoke = &Awaiter::cancelled;
                    _hook.context = this;
                    _hooked = true;
                    if (!cancellation->tryAdd(_hook)) {
                        _hooked = false;
                        lock.unlock();
                        state->cancel(this);
                        return false;
                    }
                }
                state->waiting = this;
                _suspended = true;
                // From here a producer or a cancellation may resume the task on another thread.
                return true;
            }

            std::optional<T> await_resume() {
                _suspended = false;
                if (std::exchange(_hooked, false))
                    _token->state()->remove(_hook);
                if (this->element)
                    return std::move(this->element);
                if (!_state)
                    return std::nullopt;
                std::lock_guard lock(_state->mutex);
                if constexpr (Throwing) {
                    if (!_state->cancelled && _state->error && !_state->errorDelivered) {
                        _state->errorDelivered = true;
                        std::rethrow_exception(_state->error);
                    }
                }
                return std::nullopt;
            }

        private:
            static void cancelled(void* context) noexcept {
                auto* self = static_cast<Awaiter*>(context);
                if (auto* waiter = self->_state->cancel(self))
                    waiter->executor->enqueue(waiter->resumption.job());
            }

            std::shared_ptr<StreamState<T>> _state;
            const CancellationToken* _token;
            CancellationHook _hook;
            bool _hooked = false;
            bool _suspended = false;
        };

        Awaiter bindContext(TaskContext& context) && { return Awaiter(std::move(_state), context); }

    private:
        std::shared_ptr<StreamState<T>> _state;
    };

    // A throwing stream whose first element is `first`, followed by what this stream has not yielded yet
    // and everything its producers yield from now on; it ends as this one does.
    BasicStream<T, true> prepending(T first) && {
        if (_state) {
            std::lock_guard lock(_state->mutex);
            if (!_state->cancelled)
                _state->buffer.push_front(std::move(first));
        }
        return BasicStream<T, true>(std::move(_state));
    }

private:
    template <class, bool>
    friend class BasicStream;
    explicit BasicStream(std::shared_ptr<StreamState<T>> state)
        : _state(std::move(state)) {}

    // A consumer still waiting (the stream destroyed under it) goes on with nullopt.
    void consumerGone() {
        if (_state) {
            if (auto* waiter = _state->cancel())
                waiter->executor->enqueue(waiter->resumption.job());
        }
        _state.reset();
    }

    std::shared_ptr<StreamState<T>> _state;
};

} // namespace detail

template <class T>
using AsyncStream = detail::BasicStream<T, false>;
template <class T>
using AsyncThrowingStream = detail::BasicStream<T, true>;

} // namespace kl
