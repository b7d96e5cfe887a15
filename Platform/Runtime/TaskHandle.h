#pragma once

#include "Platform/Runtime/Task.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Unstructured tasks: kl::spawn(executor, priority, callable, args...) starts a root task on the executor
// (always by enqueueing it, never inline) and returns its handle. The callable and the arguments are
// copied into the task's frame, so a capturing lambda stays alive for as long as its coroutine runs. The
// root owns a cancellation source; every task it awaits shares its token.

namespace kl {

namespace detail {

class SpawnStateBase {
public:
    explicit SpawnStateBase(TaskPriority priority)
        : priority(priority) {}
    virtual ~SpawnStateBase() = default;

    const CancellationSource source;
    const TaskPriority priority;

    bool isFinished() const {
        std::lock_guard lock(mutex);
        return _finished;
    }

    // Blocks the calling thread until the task has finished, driving the main actor meanwhile when it
    // can be driven from this thread (the manual queue of a test).
    void wait() const;

    struct Waiter {
        Resumption resumption;
        Executor* executor;
    };
    // False when the task finished already: the caller goes on without suspending.
    bool addWaiter(Waiter waiter);

protected:
    // Call with the result stored: wakes the awaiting tasks and the blocked threads.
    void markFinished();

    mutable std::mutex mutex;

private:
    mutable std::condition_variable _finishedCondition;
    bool _finished = false;
    std::vector<Waiter> _waiters;
};

template <class R>
class SpawnState final : public SpawnStateBase {
public:
    using SpawnStateBase::SpawnStateBase;

    template <class... V>
    void succeed(V&&... value) {
        {
            std::lock_guard lock(mutex);
            _result.template emplace<1>(std::forward<V>(value)...);
        }
        markFinished();
    }
    void fail(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex);
            _result.template emplace<2>(std::move(error));
        }
        markFinished();
    }

    // Copies a copyable result for every reader; a move-only one can be taken once.
    R result() {
        std::lock_guard lock(mutex);
        if (_result.index() == 2)
            std::rethrow_exception(std::get<2>(_result));
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_copy_constructible_v<R>) {
            return std::get<1>(_result);
        } else {
            if (_taken)
                throw std::logic_error("the move-only result of this task was taken already");
            _taken = true;
            return std::move(std::get<1>(_result));
        }
    }

private:
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    std::variant<std::monostate, Stored, std::exception_ptr> _result;
    bool _taken = false;
};

// A spawned task's hold on its state, in the root's frame: a root destroyed before it finished (abandoned,
// see Job) ends the task with CancellationError.
template <class R>
class SpawnCompletion {
public:
    explicit SpawnCompletion(std::shared_ptr<SpawnState<R>> state) noexcept
        : _state(std::move(state)) {}
    SpawnCompletion(SpawnCompletion&& other) noexcept = default;
    SpawnCompletion(const SpawnCompletion&) = delete;
    SpawnCompletion& operator=(const SpawnCompletion&) = delete;
    SpawnCompletion& operator=(SpawnCompletion&&) = delete;
    ~SpawnCompletion() {
        if (_state && !_state->isFinished())
            _state->fail(std::make_exception_ptr(CancellationError()));
    }

    SpawnState<R>* operator->() const noexcept { return _state.get(); }

private:
    std::shared_ptr<SpawnState<R>> _state;
};

template <class R, class F, class... Args>
Task<void> runSpawned(SpawnCompletion<R> state, F callable, Args... args) {
    try {
        if constexpr (IsTask<F>::value) {
            if constexpr (std::is_void_v<R>) {
                co_await std::move(callable);
                state->succeed();
            } else {
                R result = co_await std::move(callable);
                state->succeed(std::move(result));
            }
        } else if constexpr (std::is_void_v<R>) {
            co_await std::invoke(callable, std::move(args)...);
            state->succeed();
        } else {
            R result = co_await std::invoke(callable, std::move(args)...);
            state->succeed(std::move(result));
        }
    } catch (...) {
        state->fail(std::current_exception());
    }
}

template <class F, class... Args>
struct SpawnResult {
    using Type = typename IsTask<std::invoke_result_t<F&, Args&&...>>::Result;
};
template <class R>
struct SpawnResult<Task<R>> {
    using Type = R;
};

template <class F, class... Args>
concept Spawnable = IsTask<F>::value || IsTask<std::invoke_result_t<F&, Args&&...>>::value;

} // namespace detail

// A handle that cancels and observes a spawned task of any result type.
class AnyTaskHandle {
public:
    AnyTaskHandle() = default;
    explicit AnyTaskHandle(std::shared_ptr<detail::SpawnStateBase> state)
        : _state(std::move(state)) {}

    explicit operator bool() const noexcept { return _state != nullptr; }

    void cancel() const noexcept {
        if (_state)
            _state->source.requestCancellation();
    }
    bool isCancelled() const noexcept { return _state && _state->source.isCancellationRequested(); }
    bool isFinished() const { return _state && _state->isFinished(); }
    TaskPriority priority() const { return _state ? _state->priority : kDefaultTaskPriority; }

protected:
    std::shared_ptr<detail::SpawnStateBase> _state;
};

template <class R>
class TaskHandle : public AnyTaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::SpawnState<R>> state)
        : AnyTaskHandle(state) {}

    // `co_await handle.value()`: the task's result, or its exception. Waiting does not pass the waiter's
    // cancellation on to the task: cancel the handle for that.
    class ValueAwaitable {
    public:
        explicit ValueAwaitable(std::shared_ptr<detail::SpawnState<R>> state)
            : _state(std::move(state)) {}

        struct Awaiter {
            std::shared_ptr<detail::SpawnState<R>> state;
            Executor* executor;

            bool await_ready() const { return state->isFinished(); }
            template <class Promise>
            bool await_suspend(std::coroutine_handle<Promise> handle) {
                auto keep = state;
                return keep->addWaiter({Resumption(handle), executor});
            }
            R await_resume() { return state->result(); }
        };
        Awaiter bindContext(detail::TaskContext& context) && { return {std::move(_state), context.executor}; }

    private:
        std::shared_ptr<detail::SpawnState<R>> _state;
    };

    ValueAwaitable value() const { return ValueAwaitable(typedState()); }

    // Blocks until the task has finished and returns its result (or rethrows). From a plain thread; with
    // the manual main queue it runs the queue meanwhile, so tasks that hop to the main actor get on.
    R wait() const {
        auto state = typedState();
        state->wait();
        return state->result();
    }

private:
    std::shared_ptr<detail::SpawnState<R>> typedState() const {
        if (!_state)
            throw std::logic_error("used an empty kl::TaskHandle");
        return std::static_pointer_cast<detail::SpawnState<R>>(_state);
    }
};

template <class F, class... Args>
requires detail::Spawnable<std::decay_t<F>, std::decay_t<Args>...>
auto spawn(Executor& executor, TaskPriority priority, F&& callable, Args&&... args)
    -> TaskHandle<typename detail::SpawnResult<std::decay_t<F>, std::decay_t<Args>...>::Type> {
    using R = typename detail::SpawnResult<std::decay_t<F>, std::decay_t<Args>...>::Type;
    auto state = std::make_shared<detail::SpawnState<R>>(priority);
    auto root =
        detail::runSpawned<R>(detail::SpawnCompletion<R>(state), std::decay_t<F>(std::forward<F>(callable)),
                              std::decay_t<Args>(std::forward<Args>(args))...)
            .release();
    auto& promise = root.promise();
    promise.context = {&executor, state->source.token(), priority};
    executor.enqueue(Job(root));
    return TaskHandle<R>(std::move(state));
}

template <class F, class... Args>
requires(!std::is_same_v<std::decay_t<F>, TaskPriority> &&
         detail::Spawnable<std::decay_t<F>, std::decay_t<Args>...>) auto spawn(Executor& executor,
                                                                               F&& callable, Args&&... args) {
    return spawn(executor, kDefaultTaskPriority, std::forward<F>(callable), std::forward<Args>(args)...);
}

} // namespace kl
