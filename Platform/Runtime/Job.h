#pragma once

#include <concepts>
#include <coroutine>
#include <memory>
#include <type_traits>
#include <utility>

namespace kl {

class Job;

// Where a suspended coroutine goes on: what a resource keeps until it resumes the coroutine (job()). For a
// runtime task it also knows how to abandon the task when that job is dropped unrun, its executor gone.
class Resumption {
public:
    struct Abandon {
        void (*call)(void* context) noexcept = nullptr;
        void* context = nullptr;
    };

    Resumption() noexcept = default;
    template <class Promise>
    explicit Resumption(std::coroutine_handle<Promise> handle) noexcept
        : _handle(handle) {
        if constexpr (!std::is_void_v<Promise>) {
            if constexpr (requires(Promise & promise) {
                              { promise.abandonWhenDropped() } -> std::same_as<Abandon>;
                          })
                _abandon = handle.promise().abandonWhenDropped();
        }
    }
    Resumption(std::coroutine_handle<> handle, Abandon abandon) noexcept
        : _handle(handle)
        , _abandon(abandon) {}

    explicit operator bool() const noexcept { return static_cast<bool>(_handle); }
    std::coroutine_handle<> handle() const noexcept { return _handle; }
    Job job() const noexcept;

private:
    friend class Job;
    std::coroutine_handle<> _handle;
    Abandon _abandon;
};

// One unit of work for an executor: a coroutine to resume (no allocation) or any move-only callable.
// A job runs at most once; an executor that counts its jobs for quiescence marks them, and a marked job
// reports its end when it has run or when it is dropped unrun. A runtime task whose job is dropped unrun
// can never go on: it is abandoned (its frames destroyed from its root, its handle told it was cancelled),
// so that nobody waits for it forever.
class Job {
    template <class T>
    struct IsCoroutineHandle : std::false_type {};
    template <class Promise>
    struct IsCoroutineHandle<std::coroutine_handle<Promise>> : std::true_type {};

public:
    Job() noexcept = default;
    template <class Promise>
    explicit Job(std::coroutine_handle<Promise> handle) noexcept
        : Job(Resumption(handle)) {}
    explicit Job(const Resumption& resumption) noexcept
        : _handle(resumption._handle)
        , _abandon(resumption._abandon) {}

    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Job> && !std::is_same_v<std::decay_t<F>, Resumption> &&
             !IsCoroutineHandle<std::decay_t<F>>::value &&
             std::is_invocable_v<std::decay_t<F>&>) explicit Job(F&& callable)
        : _callable(std::make_unique<Callable<std::decay_t<F>>>(std::forward<F>(callable))) {}

    Job(Job&& other) noexcept
        : _handle(std::exchange(other._handle, {}))
        , _abandon(std::exchange(other._abandon, {}))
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
    Resumption::Abandon _abandon;
    std::unique_ptr<CallableBase> _callable;
    bool _counted = false;
};

inline Job Resumption::job() const noexcept {
    return Job(*this);
}

} // namespace kl
