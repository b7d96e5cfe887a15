/*
 * Checks how a sleeping task ends, on the main actor and on the pool: its time runs out, or it is
 * cancelled. The tests all spawn one small coroutine that sleeps and then returns whether its task
 * was cancelled, and they collect the result through wait(). Cancellation leaves the sleep as an
 * exception, so the flag is returned only by sleeps that ran to their end.
 */
#include "Platform/Runtime/RuntimeActivity.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/Runtime/TaskHandle.h"
#include "tests/Platform/Runtime/RuntimeTesting.h"

#include <chrono>

#include <gtest/gtest.h>

namespace kl::testing {
namespace {

Task<bool> sleepBriefly(double seconds) {
    co_await sleep(seconds);
    co_return co_await isCancelled();
}

class SleepTest : public RuntimeTest, public ::testing::WithParamInterface<Where> {};

TEST_P(SleepTest, ATinySleepEnds) {
    EXPECT_FALSE(spawn(executorFor(GetParam()), sleepBriefly, 0.002).wait());
    EXPECT_FALSE(spawn(executorFor(GetParam()), sleepBriefly, 0.0).wait());
    // A zero or negative duration has to end normally, just like a short one.
    EXPECT_FALSE(spawn(executorFor(GetParam()), sleepBriefly, -1.0).wait());
}

TEST_P(SleepTest, CancellingDuringALongSleepEndsItAtOnce) {
    const auto begin = std::chrono::steady_clock::now();
    auto handle = spawn(executorFor(GetParam()), sleepBriefly, 3600.0);
    // On the main actor the task is asleep once the queue has run; on the pool it may be on its way there:
    // either way the cancellation ends it with CancellationError.
    mainQueue->runUntilIdle();
    handle.cancel();
    EXPECT_THROW(handle.wait(), CancellationError);
    // The 60 seconds leave room for a slow machine yet lie far below the 3600 asked for.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
}

INSTANTIATE_TEST_SUITE_P(Executors, SleepTest, ::testing::Values(Where::mainActor, Where::pool),
                         [](const auto& info) { return nameOf(info.param); });

TEST_F(RuntimeTest, ASleepInACancelledTaskThrowsAtOnce) {
    auto handle = spawn(mainActor(), sleepBriefly, 3600.0);
    // Nothing has driven the main queue yet, so the task reaches its sleep already cancelled.
    handle.cancel();
    EXPECT_THROW(handle.wait(), CancellationError);
}

TEST_F(RuntimeTest, ASleepingTaskDoesNotKeepTheRuntimeBusy) {
    auto handle = spawn(pool(), sleepBriefly, 3600.0);
    MainActor::runUntilQuiescent();
    // If a sleeper counted as a pending job, the drain above would last the whole hour.
    EXPECT_EQ(RuntimeActivity::pendingJobs(), 0u);
    EXPECT_FALSE(handle.isFinished());
    handle.cancel();
    EXPECT_THROW(handle.wait(), CancellationError);
}

} // namespace
} // namespace kl::testing
