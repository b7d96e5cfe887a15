// Costs of the runtime's hand-offs next to the plainest one between two threads.
//
// Each benchmark makes kRoundTrips round trips per iteration, every one of two hand-offs:
//   ConditionVariableRoundTrip  thread -> thread (condition variable) -> back (condition variable)
//   MainPoolHopRoundTrip        main actor (run-loop thread) -> pool -> main actor, inside one task
//   StreamHandOffRoundTrip      producer thread -> consuming task on the pool (stream) -> back (condition
//                               variable), so it differs from the first only in the forward hand-off
// The "vs_cv" counter and the last line give each one's time over the condition-variable round trip.

#include "Platform/Runtime/AsyncStream.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/MainRunLoopThread.h"
#include "Platform/Runtime/TaskHandle.h"
#include "bench/RatioReporter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

// The reported time of an iteration covers all of these trips: 5,000 us per iteration is 5 us per
// round trip. The many trips also spread the cost of the loop, and of the one task an iteration
// may spawn.
constexpr int kRoundTrips = 1000;

// Nanoseconds per round trip of the condition-variable baseline, once it has run.
double gBaselineNanoseconds = 0;

// A counter that only grows. Waiters name the total they need and take nothing away, so a post
// that comes before its wait is not lost.
class Signal {
public:
    void post() {
        {
            std::lock_guard lock(_mutex);
            ++_count;
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex. One wake-up is enough because every Signal here has a single waiting thread.
        _changed.notify_one();
    }
    // Returns at once if the total is already reached: after five posts, waitFor(3) does not
    // sleep. The predicate also absorbs spurious wake-ups.
    void waitFor(std::uint64_t count) {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _count >= count; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::uint64_t _count = 0;
};

// Times the scope it lives in, which must enclose the whole benchmark loop: the iteration count it
// divides by is complete only after the loop.
class RoundTripTimer {
public:
    explicit RoundTripTimer(benchmark::State& state)
        : _state(state) {}
    // Two iterations are 2,000 round trips; if they took 10,000,000 ns, the counter says 5,000 ns
    // each. Without a baseline, for example when a filter left it out, there is no vs_cv.
    ~RoundTripTimer() {
        const double total =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - _begin).count();
        const double perRoundTrip = total / static_cast<double>(_state.iterations() * kRoundTrips);
        _state.SetItemsProcessed(_state.iterations() * kRoundTrips);
        _state.counters["ns_per_round_trip"] = perRoundTrip;
        if (gBaselineNanoseconds > 0)
            _state.counters["vs_cv"] = perRoundTrip / gBaselineNanoseconds;
    }
    // Reads the clock without stopping it, so the value in the destructor comes out slightly
    // higher.
    double perRoundTrip() const {
        const double total =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - _begin).count();
        return total / static_cast<double>(_state.iterations() * kRoundTrips);
    }

private:
    benchmark::State& _state;
    // Set as the object is constructed, so whatever should stay out of the time has to be done
    // before the timer is declared.
    std::chrono::steady_clock::time_point _begin = std::chrono::steady_clock::now();
};

void ConditionVariableRoundTrip(benchmark::State& state) {
    Signal ping;
    Signal pong;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        for (std::uint64_t n = 1;; ++n) {
            ping.waitFor(n);
            if (stop)
                return;
            pong.post();
        }
    });
    // Runs on through all iterations because the signals are not reset: the third iteration's
    // first trip waits for 2,001.
    std::uint64_t n = 0;
    double perRoundTrip = 0;
    {
        RoundTripTimer timer(state);
        for (auto _ : state)
            for (int i = 0; i < kRoundTrips; ++i) {
                ping.post();
                pong.waitFor(++n);
            }
        // Taken inside the scope, while the timer still exists, and after the loop, when the
        // iteration count is final.
        perRoundTrip = timer.perRoundTrip();
    }
    gBaselineNanoseconds = perRoundTrip;
    // Replaces what the timer's destructor may have set against the baseline of an earlier,
    // shorter run of this function.
    state.counters["vs_cv"] = 1.0;
    // Set before the extra post, since the echo thread looks at it only after waking. The other
    // way round it could answer once more and then wait for a ping that doesn't come.
    stop = true;
    ping.post();
    // The thread uses both signals and the flag by reference, so it has to end before they do.
    echo.join();
}

kl::Task<void> hopBackAndForth(int count) {
    for (int i = 0; i < count; ++i) {
        co_await kl::resumeOn(kl::ConcurrentPool::shared());
        co_await kl::resumeOn(kl::MainActor::shared());
    }
}

// The benchmark's thread blocks in wait() while the task needs the main actor, so the two must be
// different threads; runBenchmarks gives the main actor its own.
void MainPoolHopRoundTrip(benchmark::State& state) {
    RoundTripTimer timer(state);
    for (auto _ : state)
        kl::spawn(kl::MainActor::shared(), hopBackAndForth, kRoundTrips).wait();
}

// `received` is a plain pointer: the caller keeps the Signal alive until this task has ended.
kl::Task<void> acknowledgeEach(kl::AsyncStream<int> stream, Signal* received) {
    for (;;) {
        auto element = co_await stream.next();
        if (!element)
            break;
        received->post();
    }
}

void StreamHandOffRoundTrip(benchmark::State& state) {
    auto [stream, producer] = kl::AsyncStream<int>::makeStream();
    Signal received;
    auto consumer = kl::spawn(kl::ConcurrentPool::shared(), acknowledgeEach, std::move(stream), &received);
    std::uint64_t n = 0;
    {
        RoundTripTimer timer(state);
        for (auto _ : state)
            for (int i = 0; i < kRoundTrips; ++i) {
                producer.yield(i);
                // Waiting for each answer keeps at most one element in the stream, so this
                // measures a hand-off and not a filling buffer.
                received.waitFor(++n);
            }
    }
    // Finishing the stream ends the consumer's loop; the wait then makes sure that it no longer
    // touches `received`.
    producer.finish();
    consumer.wait();
}

// Registered first, so that in the usual order the baseline exists when the other two compute
// vs_cv. Real time counts because much of the work happens on threads other than the benchmark's.
BENCHMARK(ConditionVariableRoundTrip)->UseRealTime()->MinTime(0.3)->Unit(benchmark::kMicrosecond);
BENCHMARK(MainPoolHopRoundTrip)->UseRealTime()->MinTime(0.3)->Unit(benchmark::kMicrosecond);
BENCHMARK(StreamHandOffRoundTrip)->UseRealTime()->MinTime(0.3)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return kl::bench::runBenchmarks(argc, argv, [](const kl::bench::RatioReporter& reporter) {
        // The baseline over itself is 1 if it ran and empty if a filter left it out; then there is
        // nothing to compare with.
        if (!reporter.ratio("ConditionVariableRoundTrip", "ConditionVariableRoundTrip"))
            return;
        std::string line = "Round trip over a condition-variable round trip:";
        for (const char* name : {"MainPoolHopRoundTrip", "StreamHandOffRoundTrip"})
            if (const auto ratio = reporter.ratio(name, "ConditionVariableRoundTrip")) {
                // A hop of 12 us over a baseline of 5 us adds " MainPoolHopRoundTrip 2.40x"; the
                // longest name has 22 characters, well within the buffer.
                char part[96];
                std::snprintf(part, sizeof part, " %s %.2fx", name, *ratio);
                line += part;
            }
        std::printf("%s\n", line.c_str());
    });
}
