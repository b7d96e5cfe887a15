/*
 * Checks how a cancellation source, its tokens and scoped registrations behave together. A
 * registration ties a callback to a token for as long as the registration object lives, so the
 * tests steer the outcome by when they create and destroy it relative to the request. The first
 * two tests stay on one thread; the last two use latches and atomic flags to bring removal and
 * registration up against a request made on a different thread.
 */
#include "Platform/Runtime/Cancellation.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kl {
namespace {

TEST(Cancellation, CallbacksRunOnceOnTheFirstRequest) {
    CancellationSource source;
    const auto token = source.token();
    int early = 0;
    int removed = 0;
    CancellationRegistration first(token, [&] { ++early; });
    std::optional<CancellationRegistration> second(std::in_place, token, [&] { ++removed; });
    // Removed before the request, so its callback must stay silent and `removed` must stay 0.
    second.reset();

    EXPECT_FALSE(token.isCancellationRequested());
    EXPECT_TRUE(source.requestCancellation());
    EXPECT_FALSE(source.requestCancellation());
    EXPECT_TRUE(token.isCancellationRequested());
    EXPECT_EQ(early, 1);
    EXPECT_EQ(removed, 0);

    int late = 0;
    CancellationRegistration after(token, [&] { ++late; });
    EXPECT_EQ(late, 1) << "registering on a cancelled token calls back at once";

    CancellationToken never;
    EXPECT_FALSE(never.canBeCancelled());
    CancellationRegistration ignored(never, [] { ADD_FAILURE(); });
}

TEST(Cancellation, ACallbackMayRemoveItsOwnRegistration) {
    CancellationSource source;
    std::optional<CancellationRegistration> registration;
    int calls = 0;
    // The optional lets the callback destroy the very object that holds it. A removal that waited
    // here for the running callback would wait for itself and hang.
    registration.emplace(source.token(), [&] {
        ++calls;
        registration.reset();
    });
    source.requestCancellation();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(registration);
}

TEST(Cancellation, RemovingWaitsForACallbackRunningOnAnotherThread) {
    CancellationSource source;
    std::latch entered(1);
    std::atomic<bool> proceed{false};
    std::atomic<bool> callbackReturned{false};
    auto registration = std::make_unique<CancellationRegistration>(source.token(), [&] {
        entered.count_down();
        while (!proceed)
            std::this_thread::yield();
        callbackReturned = true;
    });
    std::thread canceller([&] { source.requestCancellation(); });
    // Without this wait the remover could unregister before the callback began, and
    // `callbackReturned` would then rightly be false.
    entered.wait();

    std::atomic<bool> sawReturned{false};
    std::thread remover([&] {
        registration.reset();
        sawReturned = callbackReturned.load();
    });
    // Give a faulty remover the time to return early; a correct one blocks until `proceed`.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    proceed = true;
    remover.join();
    canceller.join();
    EXPECT_TRUE(sawReturned);
}

TEST(Cancellation, RegistrationsRaceWithTheRequest) {
    for (int round = 0; round < 50; ++round) {
        CancellationSource source;
        std::atomic<int> calls{0};
        std::atomic<int> keptCalls{0};
        std::atomic<bool> requested{false};
        std::vector<std::thread> threads;
        // Eight workers plus this thread, so the registrations and the request start together.
        std::latch start(9);
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < 20; ++i) {
                    CancellationRegistration registration(source.token(), [&] { ++calls; });
                }
                CancellationRegistration kept(source.token(), [&] { ++keptCalls; });
                // Keeps `kept` registered until the request has been made; leaving earlier could
                // destroy it uncalled and bring `keptCalls` below 8.
                while (!requested)
                    std::this_thread::yield();
            });
        start.arrive_and_wait();
        source.requestCancellation();
        requested = true;
        for (auto& thread : threads)
            thread.join();
        // Each kept registration was called exactly once, by the request or at registration.
        EXPECT_EQ(keptCalls.load(), 8);
        EXPECT_LE(calls.load(), 8 * 20);
    }
}

} // namespace
} // namespace kl
