#pragma once

#include "Platform/Runtime/Cancellation.h"
#include "Platform/Runtime/CancellationError.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/TaskPriority.h"

#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

// Coroutine tasks.
//
// A Task<T> is lazy: it starts when it is awaited (or spawned, see TaskHandle.h) and hands its result or
// exception back to the awaiting task: at once when it finished without suspending, otherwise by symmetric
// transfer from its final suspension (or a hop, when the awaiter lives on another executor). The result
// lives in a value-or-exception slot that the awaiter reads or rethrows. Every task runs bound to an
// executor; the promise's await_transform binds each awaited thing to that executor and to the task's
// cancellation token, so after every suspension the task resumes on its own executor. An awaited task
// inherits the awaiter's executor, cancellation and priority; `co_await kl::resumeOn(executor)` moves the
// rest of the current task elsewhere, and when it finishes its awaiter resumes on the awaiter's own executor:
//
//     Task<Window> currentWindow() {
//         co_await kl::resumeOn(kl::MainActor::shared()); // a main-actor function
//         ...
//     }
//     // from the pool: hops to the main actor and back to the pool
//     Window window = co_await currentWindow();
//
// Only runtime awaitables can be awaited (they carry the executor along); adapt a callback with
// kl::withContinuation. Coroutine lambdas never capture: pass what they need as parameters, or hand a
// capturing callable to kl::keepingAlive or kl::spawn, which keep it inside the frame.
//
// g++ 12 mishandles temporaries with destructors in a co_await inside a condition: write
//     auto value = co_await stream.next();
//     if (!value) ...
// rather than `if (auto value = co_await stream.next())` or `while (co_await ...)`.

namespace kl {

template <class T = void>
class Task;

namespace detail {

// What a running task carries into everything it awaits.
struct TaskContext {
    Executor* executor = nullptr;
    CancellationToken token;
    TaskPriority priority = kDefaultTaskPriority;
};

// A runtime awaitable: turned into its awaiter with the awaiting task's context.
template <class A>
concept ContextAwaitable = requires(A&& awaitable, TaskContext& context) {
    std::forward<A>(awaitable).bindContext(context);
};

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {
    using Result = T;
};

template <class T>
struct ReadyAwaiter {
    T value;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    T await_resume() { return std::move(value); }
};

class TaskPromiseBase {
public:
    TaskContext context;
    // Who awaits this task and where it resumes; none for a spawned root, which frees itself at the end.
    std::coroutine_handle<> continuation;
    TaskPromiseBase* parent = nullptr;
    Executor* continuationExecutor = nullptr;
    // This task's own frame.
    std::coroutine_handle<> self;

    // Between the awaiter that starts the task and the task's end: whichever comes second continues the
    // awaiter, so a task that finishes before its awaiter has suspended costs no stack frame.
    enum HandOff : int { running, awaiterSuspended, finished };
    std::atomic<int> handOff{running};

    std::suspend_always initial_suspend() const noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> finished) const noexcept {
            auto& promise = finished.promise();
            const std::coroutine_handle<> next = promise.continuation;
            Executor* const target = promise.continuationExecutor;
            if (!next) {
                finished.destroy();
                return std::noop_coroutine();
            }
            // The awaiter is still starting this task, on its own executor: it goes on by itself.
            if (promise.handOff.exchange(HandOff::finished, std::memory_order_acq_rel) == HandOff::running)
                return std::noop_coroutine();
            if (target == nullptr || target->isCurrent())
                return next;
            // The awaiter may run and free this frame at once: nothing of it is touched after this.
            target->enqueue(promise.parent->resumption().job());
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() const noexcept { return {}; }

    Resumption resumption() noexcept { return Resumption(self, abandonWhenDropped()); }
    Resumption::Abandon abandonWhenDropped() noexcept { return {&TaskPromiseBase::abandon, this}; }

    // The job that would have resumed this task was dropped unrun: the task can never go on. Its root owns
    // the whole chain (each frame holds the awaiter that holds its child's frame), so destroying the root
    // destroys every frame of it; a spawned root then reports CancellationError to its handle.
    static void abandon(void* context) noexcept {
        auto* root = static_cast<TaskPromiseBase*>(context);
        for (; root->parent; root = root->parent) {
            // A parent may still be inside the await_suspend that started this child (on another thread, or
            // further up this very thread's stack, when the job was dropped from inside the child's own
            // suspension): the frames stay until it has marked itself suspended, so try again then.
            if (root->handOff.load(std::memory_order_acquire) == HandOff::running) {
                abandonLater(context);
                return;
            }
        }
        root->self.destroy();
    }
    // Runs abandon(context) again as a job of the shared pool.
    static void abandonLater(void* context) noexcept;

    template <class A>
    decltype(auto) await_transform(A&& awaitable) {
        if constexpr (ContextAwaitable<A>) {
            return std::forward<A>(awaitable).bindContext(context);
        } else if constexpr (IsTask<std::remove_cvref_t<A>>::value) {
            static_assert(kAlwaysFalse<A>, "awaiting consumes a task: co_await std::move(task)");
        } else {
            static_assert(kAlwaysFalse<A>,
                          "a kl::Task awaits only runtime awaitables (tasks, continuations, "
                          "streams, sleep, resumeOn); adapt callbacks with kl::withContinuation");
        }
    }
};

template <class T>
class TaskPromise final : public TaskPromiseBase {
public:
    Task<T> get_return_object() noexcept;

    template <class U = T>
    requires std::convertible_to<U&&, T>
    void return_value(U&& value) { _result.template emplace<1>(std::forward<U>(value)); }
    void unhandled_exception() noexcept { _result.template emplace<2>(std::current_exception()); }

    T takeResult() {
        if (_result.index() == 2)
            std::rethrow_exception(std::get<2>(_result));
        return std::move(std::get<1>(_result));
    }

private:
    std::variant<std::monostate, T, std::exception_ptr> _result;
};

template <>
class TaskPromise<void> final : public TaskPromiseBase {
public:
    Task<void> get_return_object() noexcept;

    void return_void() const noexcept {}
    void unhandled_exception() noexcept { _exception = std::current_exception(); }

    void takeResult() const {
        if (_exception)
            std::rethrow_exception(_exception);
    }

private:
    std::exception_ptr _exception;
};

} // namespace detail

template <class T>
class [[nodiscard]] Task {
    static_assert(!std::is_reference_v<T>, "a task returns values, not references");

public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    Task(Task&& other) noexcept
        : _handle(std::exchange(other._handle, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (_handle)
                _handle.destroy();
            _handle = std::exchange(other._handle, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (_handle)
            _handle.destroy();
    }

    explicit operator bool() const noexcept { return static_cast<bool>(_handle); }

    // Awaiting consumes the task: `co_await makeTask()` or `co_await std::move(task)`.
    class Awaiter {
    public:
        Awaiter(Handle handle, detail::TaskContext& awaiting) noexcept
            : _handle(handle)
            , _awaiting(&awaiting) {}
        Awaiter(Awaiter&& other) noexcept
            : _handle(std::exchange(other._handle, {}))
            , _awaiting(other._awaiting) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;
        Awaiter& operator=(Awaiter&&) = delete;
        ~Awaiter() {
            if (_handle)
                _handle.destroy();
        }

        bool await_ready() const noexcept { return !_handle; }
        template <class AwaitingPromise>
        bool await_suspend(std::coroutine_handle<AwaitingPromise> awaiting) noexcept {
            auto& promise = _handle.promise();
            promise.context = *_awaiting;
            promise.continuation = awaiting;
            promise.parent = &awaiting.promise();
            promise.continuationExecutor = _awaiting->executor;
            // The child starts on this thread and runs to its first suspension or its end. When it ended,
            // the awaiter goes on without suspending; otherwise the child's end resumes it. Symmetric
            // transfer alone would need a tail call that g++ does not make without optimisation, and a
            // loop over children that finish at once would overflow the stack.
            _handle.resume();
            return promise.handOff.exchange(detail::TaskPromiseBase::awaiterSuspended,
                                            std::memory_order_acq_rel) != detail::TaskPromiseBase::finished;
        }
        T await_resume() {
            if (!_handle)
                throw std::logic_error("awaited an empty kl::Task");
            return _handle.promise().takeResult();
        }

    private:
        Handle _handle;
        detail::TaskContext* _awaiting;
    };

    Awaiter bindContext(detail::TaskContext& awaiting) && noexcept {
        return Awaiter(std::exchange(_handle, {}), awaiting);
    }

    // For the runtime's own starters (spawn): takes the frame out of the task.
    Handle release() noexcept { return std::exchange(_handle, {}); }

private:
    friend promise_type;
    explicit Task(Handle handle) noexcept
        : _handle(handle) {}

    Handle _handle;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    const auto handle = std::coroutine_handle<TaskPromise<T>>::from_promise(*this);
    self = handle;
    return Task<T>(handle);
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    const auto handle = std::coroutine_handle<TaskPromise<void>>::from_promise(*this);
    self = handle;
    return Task<void>(handle);
}

struct IsCancelledAwaitable {
    ReadyAwaiter<bool> bindContext(TaskContext& context) const noexcept {
        return {context.token.isCancellationRequested()};
    }
};

struct CheckCancellationAwaitable {
    struct Awaiter {
        const CancellationToken* token;
        bool await_ready() const noexcept { return true; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        void await_resume() const {
            if (token->isCancellationRequested())
                throw CancellationError();
        }
    };
    Awaiter bindContext(TaskContext& context) const noexcept { return {&context.token}; }
};

struct CurrentTokenAwaitable {
    ReadyAwaiter<CancellationToken> bindContext(TaskContext& context) const { return {context.token}; }
};

struct CurrentExecutorAwaitable {
    ReadyAwaiter<Executor*> bindContext(TaskContext& context) const noexcept { return {context.executor}; }
};

struct CurrentPriorityAwaitable {
    ReadyAwaiter<TaskPriority> bindContext(TaskContext& context) const noexcept { return {context.priority}; }
};

struct ResumeOnAwaitable {
    Executor* target;

    struct Awaiter {
        Executor* target;
        bool await_ready() const { return target->isCurrent(); }
        template <class Promise>
        void await_suspend(std::coroutine_handle<Promise> handle) const {
            target->enqueue(Job(handle));
        }
        void await_resume() const noexcept {}
    };
    Awaiter bindContext(TaskContext& context) const noexcept {
        context.executor = target;
        return {target};
    }
};

} // namespace detail

// `co_await kl::isCancelled()`: whether the current task's cancellation was requested.
inline detail::IsCancelledAwaitable isCancelled() noexcept {
    return {};
}
// `co_await kl::checkCancellation()`: throws CancellationError when it was.
inline detail::CheckCancellationAwaitable checkCancellation() noexcept {
    return {};
}
// `co_await kl::currentCancellationToken()`: for registering a cancellation callback.
inline detail::CurrentTokenAwaitable currentCancellationToken() noexcept {
    return {};
}
// `co_await kl::currentExecutor()`: the executor the current task is bound to.
inline detail::CurrentExecutorAwaitable currentExecutor() noexcept {
    return {};
}
inline detail::CurrentPriorityAwaitable currentPriority() noexcept {
    return {};
}

// Binds the rest of the current task to `executor` and continues there (at once when already on it).
inline detail::ResumeOnAwaitable resumeOn(Executor& executor) noexcept {
    return {&executor};
}

// A task that owns `callable` and its arguments in its own frame and awaits the task the callable makes:
// the safe way to run a capturing lambda as a coroutine.
template <class F, class... Args>
requires detail::IsTask<std::invoke_result_t<F&, Args&&...>>::value auto keepingAlive(F callable,
                                                                                      Args... args)
    -> std::invoke_result_t<F&, Args&&...> {
    using Result = typename detail::IsTask<std::invoke_result_t<F&, Args&&...>>::Result;
    if constexpr (std::is_void_v<Result>) {
        co_await std::invoke(callable, std::move(args)...);
    } else {
        Result result = co_await std::invoke(callable, std::move(args)...);
        co_return std::move(result);
    }
}

} // namespace kl
