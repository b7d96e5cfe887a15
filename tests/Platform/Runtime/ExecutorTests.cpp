#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainRunLoopThread.h"
#include "Platform/Runtime/RuntimeActivity.h"
#include "tests/Platform/Runtime/RuntimeTesting.h"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kl::testing {
namespace {

TEST_F(RuntimeTest, ManualQueueRunsNothingUntilDrivenThenEverythingInOrder) {
    std::vector<int> order;
    mainActor().enqueue(Job([&] {
        order.push_back(1);
        EXPECT_TRUE(MainActor::shared().isCurrent());
        // Posted while draining: runs in the same drain, after what was queued before it.
        mainActor().enqueue(Job([&] { order.push_back(3); }));
    }));
    mainActor().enqueue(Job([&] { order.push_back(2); }));
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(MainActor::shared().isCurrent());
    EXPECT_EQ(mainQueue->pendingCount(), 2u);

    EXPECT_TRUE(mainQueue->runNext());
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(mainQueue->runUntilIdle(), 2u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(mainQueue->runUntilIdle(), 0u);
    EXPECT_FALSE(mainQueue->runNext());
}

TEST_F(RuntimeTest, NestedDrainingIsRefusedAndLogged) {
    log::ScopedCapture capture;
    std::size_t nested = 99;
    mainActor().enqueue(Job([&] { nested = mainQueue->runUntilIdle(); }));
    mainActor().enqueue(Job([] {}));
    EXPECT_EQ(mainQueue->runUntilIdle(), 2u);
    EXPECT_EQ(nested, 0u);
    EXPECT_EQ(capture->recordsWithTag("Runtime").size(), 1u);
}

TEST_F(RuntimeTest, AThrowingJobIsLoggedAndTheQueueGoesOn) {
    log::ScopedCapture capture;
    bool ranAfter = false;
    mainActor().enqueue(Job([] { throw std::runtime_error("boom"); }));
    mainActor().enqueue(Job([&] { ranAfter = true; }));
    mainQueue->runUntilIdle();
    EXPECT_TRUE(ranAfter);
    EXPECT_TRUE(capture->contains("boom"));
}

TEST_F(RuntimeTest, PoolRunsJobsAtTheSameTime) {
    ASSERT_GE(ConcurrentPool::shared().threadCount(), 2u);
    // Two jobs that each wait for the other: they finish only if they run at once.
    std::latch both(2);
    std::latch done(2);
    for (int i = 0; i < 2; ++i)
        pool().enqueue(Job([&] {
            EXPECT_TRUE(ConcurrentPool::shared().isCurrent());
            both.arrive_and_wait();
            done.count_down();
        }));
    done.wait();
}

TEST_F(RuntimeTest, RunUntilQuiescentFollowsWorkBetweenThePoolAndTheMainActor) {
    // pool -> main -> pool -> main, each step queued by the one before; no step is awaited by anyone.
    std::atomic<int> steps{0};
    pool().enqueue(Job([&] {
        ++steps;
        MainActor::shared().enqueue(Job([&] {
            ++steps;
            ConcurrentPool::shared().enqueue(Job([&] {
                ++steps;
                MainActor::shared().enqueue(Job([&] { ++steps; }));
            }));
        }));
    }));
    MainActor::runUntilQuiescent();
    EXPECT_EQ(steps.load(), 4);
    EXPECT_EQ(RuntimeActivity::pendingJobs(), 0u);
}

TEST_F(RuntimeTest, DroppedJobsDoNotKeepTheRuntimeBusy) {
    {
        auto doomed = MainActor::installManualQueue();
        mainActor().enqueue(Job([] { ADD_FAILURE() << "a dropped job ran"; }));
        EXPECT_EQ(RuntimeActivity::pendingJobs(), 1u);
        MainActor::install(mainQueue);
    }
    EXPECT_EQ(RuntimeActivity::pendingJobs(), 0u);
}

TEST_F(RuntimeTest, RunLoopThreadRunsJobsInOrderOnItsThread) {
    auto loop = std::make_shared<MainRunLoopThread>();
    MainActor::install(loop);
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 100; ++i)
        mainActor().enqueue(Job([&, i] {
            EXPECT_TRUE(MainActor::shared().isCurrent());
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        }));
    EXPECT_EQ(MainActor::runUntilIdle(), 0u) << "a thread of its own cannot be driven from here";
    MainActor::runUntilQuiescent();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    for (const auto& thread : threads) {
        EXPECT_EQ(thread, threads.front());
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    MainActor::install(mainQueue);
}

} // namespace
} // namespace kl::testing
