#pragma once

#include <coroutine>
#include <memory>
#include <type_traits>
#include <utility>

namespace kl {

// One unit of work for an executor: a coroutine to resume (no allocation) or any move-only callable.
// A job runs at most once; an executor that counts its jobs for quiescence marks them, and a marked job
// reports its end when it has run or when it is dropped unrun.
class Job {
    template <class T>
    struct IsCoroutineHandle : std::false_type {};
    template <class Promise>
    struct IsCoroutineHandle<std::coroutine_handle<Promise>> : std::true_type {};

public:
    Job() noexcept = default;
    template <class Promise>
    explicit Job(std::coroutine_handle<Promise> handle) noexcept
        : _handle(handle) {}

    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Job> && !IsCoroutineHandle<std::decay_t<F>>::value &&
             std::is_invocable_v<std::decay_t<F>&>) explicit Job(F&& callable)
        : _callable(std::make_unique<Callable<std::decay_t<F>>>(std::forward<F>(callable))) {}

    Job(Job&& other) noexcept
        : _handle(std::exchange(other._handle, {}))
        , _callable(std::move(other._callable))
        , _counted(std::exchange(other._counted, false)) {}
    Job& operator=(Job&& other) noexcept;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job();

    explicit operator bool() const noexcept { return _handle || _callable; }

    // Runs the job; an exception escaping a callable is logged, never propagated into the executor.
    void run() noexcept;

    // Ties the job to the runtime's activity count (see RuntimeActivity).
    void markCounted() noexcept;

private:
    struct CallableBase {
        virtual ~CallableBase() = default;
        virtual void invoke() = 0;
    };
    template <class F>
    struct Callable final : CallableBase {
        template <class G>
        explicit Callable(G&& g)
            : f(std::forward<G>(g)) {}
        void invoke() override { f(); }
        F f;
    };

    void release() noexcept;

    std::coroutine_handle<> _handle;
    std::unique_ptr<CallableBase> _callable;
    bool _counted = false;
};

} // namespace kl
