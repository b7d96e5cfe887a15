#include "Platform/Runtime/Sleep.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kl::detail {

namespace {

// One thread that wakes sleeping tasks at their deadlines. A sleeping task holds no job, so it does not
// keep the runtime from being quiescent.
class SleepTimer {
public:
    static SleepTimer& shared() {
        // Never destroyed: its thread may be waiting while the process exits.
        static SleepTimer* timer = new SleepTimer;
        return *timer;
    }

    void schedule(const std::shared_ptr<SleepTicket>& ticket) {
        {
            std::lock_guard lock(_mutex);
            ticket->sequence = ++_sequence;
            _tickets.emplace(Key{ticket->deadline, ticket->sequence}, ticket);
        }
        _changed.notify_one();
    }

    void unschedule(const std::shared_ptr<SleepTicket>& ticket) {
        std::lock_guard lock(_mutex);
        _tickets.erase(Key{ticket->deadline, ticket->sequence});
    }

private:
    using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

    SleepTimer() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::unique_lock lock(_mutex);
        for (;;) {
            if (_tickets.empty()) {
                _changed.wait(lock);
                continue;
            }
            const auto first = _tickets.begin();
            // A copy: the ticket may be unscheduled while we wait.
            const auto deadline = first->first.first;
            if (deadline > std::chrono::steady_clock::now()) {
                _changed.wait_until(lock, deadline);
                continue;
            }
            auto ticket = std::move(first->second);
            _tickets.erase(first);
            lock.unlock();
            ticket->claim(SleepTicket::fired);
            ticket.reset();
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<Key, std::shared_ptr<SleepTicket>> _tickets;
    std::uint64_t _sequence = 0;
};

} // namespace

void scheduleSleep(const std::shared_ptr<SleepTicket>& ticket) {
    SleepTimer::shared().schedule(ticket);
}

void unscheduleSleep(const std::shared_ptr<SleepTicket>& ticket) {
    SleepTimer::shared().unschedule(ticket);
}

} // namespace kl::detail
