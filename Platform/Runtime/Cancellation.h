#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kl {

namespace detail {

// A callback linked into a cancellation state without allocating; runtime awaiters embed one.
struct CancellationHook {
    void (*invoke)(void* context) noexcept = nullptr;
    void* context = nullptr;
    CancellationHook* previous = nullptr;
    CancellationHook* next = nullptr;
    bool linked = false;
    bool* removedWhileRunning = nullptr;
};

class CancellationState {
public:
    bool isRequested() const noexcept { return _requested.load(std::memory_order_acquire); }

    // Runs every hook on the calling thread, outside the lock; true for the first request only.
    bool request() noexcept;

    // Links the hook unless cancellation was already requested (then it returns false and runs nothing).
    bool tryAdd(CancellationHook& hook) noexcept;

    // Unlinks the hook. When the hook is running on another thread this waits for it to return, so that
    // afterwards it is guaranteed not to run; a hook may remove itself from inside its own callback.
    void remove(CancellationHook& hook) noexcept;

private:
    void unlink(CancellationHook& hook) noexcept;

    std::atomic<bool> _requested{false};
    std::mutex _mutex;
    std::condition_variable _hookReturned;
    CancellationHook* _head = nullptr;
    CancellationHook* _running = nullptr;
    std::thread::id _requester;
};

} // namespace detail

// Observes one cancellation source; cheap to copy. A default token is never cancelled.
class CancellationToken {
public:
    CancellationToken() = default;

    bool isCancellationRequested() const noexcept { return _state && _state->isRequested(); }
    bool canBeCancelled() const noexcept { return _state != nullptr; }

    friend bool operator==(const CancellationToken&, const CancellationToken&) = default;

    detail::CancellationState* state() const noexcept { return _state.get(); }

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state)
        : _state(std::move(state)) {}

    std::shared_ptr<detail::CancellationState> _state;
};

// Requests cancellation; every spawned task owns one, and the tasks it awaits share its token.
class CancellationSource {
public:
    CancellationSource()
        : _state(std::make_shared<detail::CancellationState>()) {}

    CancellationToken token() const { return CancellationToken(_state); }
    // Runs the registered callbacks on this thread; true for the first request only.
    bool requestCancellation() const noexcept { return _state->request(); }
    bool isCancellationRequested() const noexcept { return _state->isRequested(); }

private:
    std::shared_ptr<detail::CancellationState> _state;
};

// Calls back once when cancellation is requested (at once, on this thread, when it already was). Once the
// destructor (or reset) has returned, the callback will not run and is not running.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(const CancellationToken& token, std::function<void()> callback);
    ~CancellationRegistration() { reset(); }
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;

    void reset() noexcept;

private:
    static void invoke(void* context) noexcept;

    CancellationToken _token;
    std::function<void()> _callback;
    detail::CancellationHook _hook;
};

} // namespace kl
