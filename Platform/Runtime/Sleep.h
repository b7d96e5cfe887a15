#pragma once

#include "Platform/Runtime/Task.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace kl {

namespace detail {

// Shared by a sleeping task and the timer: whichever of the timer and a cancellation claims it first
// resumes the task.
struct SleepTicket {
    enum Outcome : int { pending, fired, cancelled };

    std::atomic<int> outcome{pending};
    Resumption resumption;
    Executor* executor = nullptr;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t sequence = 0;

    void claim(Outcome how) noexcept {
        int expected = pending;
        if (outcome.compare_exchange_strong(expected, how, std::memory_order_acq_rel))
            executor->enqueue(resumption.job());
    }
};

void scheduleSleep(const std::shared_ptr<SleepTicket>& ticket);
void unscheduleSleep(const std::shared_ptr<SleepTicket>& ticket);

struct SleepAwaitable {
    double seconds;

    class Awaiter {
    public:
        Awaiter(double seconds, TaskContext& context)
            : _seconds(seconds)
            , _executor(context.executor)
            , _token(&context.token) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;

        bool await_ready() const noexcept { return _token->isCancellationRequested() || !(_seconds > 0); }

        // Only when the task is destroyed while it sleeps (abandoned): the timer must not resume it.
        ~Awaiter() {
            if (!_ticket)
                return;
            if (_hooked)
                _token->state()->remove(_hook);
            int expected = SleepTicket::pending;
            if (_ticket->outcome.compare_exchange_strong(expected, SleepTicket::cancelled,
                                                         std::memory_order_acq_rel))
                unscheduleSleep(_ticket);
        }

        template <class Promise>
        bool await_suspend(std::coroutine_handle<Promise> handle) {
            auto ticket = std::make_shared<SleepTicket>();
            ticket->resumption = Resumption(handle);
            ticket->executor = _executor;
            ticket->deadline = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(_seconds));
            _ticket = ticket;
            if (auto* cancellation = _token->state()) {
                _hook.invoke = &Awaiter::cancelled;
                _hook.context = this;
                // Before the hook is linked: once it is, a cancellation may resume the task at once.
                _hooked = true;
                if (!cancellation->tryAdd(_hook)) {
                    _hooked = false;
                    return false;
                }
            }
            // A cancellation may resume the task from here on: only locals below.
            scheduleSleep(ticket);
            return true;
        }

        void await_resume() {
            if (std::exchange(_hooked, false))
                _token->state()->remove(_hook);
            const auto ticket = std::move(_ticket);
            if (ticket && ticket->outcome.load(std::memory_order_acquire) != SleepTicket::fired)
                unscheduleSleep(ticket);
            if (_token->isCancellationRequested() &&
                (!ticket || ticket->outcome.load(std::memory_order_acquire) != SleepTicket::fired))
                throw CancellationError();
        }

    private:
        static void cancelled(void* context) noexcept {
            static_cast<Awaiter*>(context)->_ticket->claim(SleepTicket::cancelled);
        }

        double _seconds;
        Executor* _executor;
        const CancellationToken* _token;
        std::shared_ptr<SleepTicket> _ticket;
        CancellationHook _hook;
        bool _hooked = false;
    };

    Awaiter bindContext(TaskContext& context) const { return Awaiter(seconds, context); }
};

} // namespace detail

// `co_await kl::sleep(seconds)`: suspends the task without holding a thread. Throws CancellationError at
// once when the task is cancelled before or during the sleep.
inline detail::SleepAwaitable sleep(double seconds) noexcept {
    return {seconds};
}

} // namespace kl
