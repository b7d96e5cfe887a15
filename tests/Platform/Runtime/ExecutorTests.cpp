/*
 * Tests the executors that jobs and tasks run on: the hand-driven main queue, the concurrent pool
 * and a main run loop with its own thread. Jobs are enqueued through the fixture's accessors, and
 * the tests then drive the manual queue step by step or wait until the runtime is quiescent. Some
 * tests install another main back end in place of the fixture's queue and must put that queue back
 * before they end. Tasks that lose their back end are watched through counters that their
 * coroutine frames update.
 */
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/AsyncStream.h"
#include "Platform/Runtime/MainRunLoopThread.h"
#include "Platform/Runtime/RuntimeActivity.h"
#include "Platform/Runtime/TaskHandle.h"
#include "tests/Platform/Runtime/RuntimeTesting.h"

#include <atomic>
#include <chrono>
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

    // The first job queues a third while it runs, so two remain afterwards and the drain that
    // follows reports 2.
    EXPECT_TRUE(mainQueue->runNext());
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(mainQueue->runUntilIdle(), 2u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(mainQueue->runUntilIdle(), 0u);
    EXPECT_FALSE(mainQueue->runNext());
}

TEST_F(RuntimeTest, NestedDrainingIsRefusedAndLogged) {
    log::ScopedCapture capture;
    // A start value the refused call cannot return, so that 0 afterwards proves the nested call
    // came back with nothing run.
    std::size_t nested = 99;
    mainActor().enqueue(Job([&] { nested = mainQueue->runUntilIdle(); }));
    mainActor().enqueue(Job([] {}));
    // The outer drain is not disturbed by the refusal: it counts both the job that tried to nest
    // and the empty one after it.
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
    // On a single thread the first job would block at `both` forever, so the test stops here
    // instead of hanging.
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
    // The jobs refer to latches on this stack, so the test may not return before both have counted
    // down.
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
    // The nested jobs capture `steps` by reference, so this wait also keeps the counter alive
    // until the last of them has run.
    MainActor::runUntilQuiescent();
    EXPECT_EQ(steps.load(), 4);
    EXPECT_EQ(RuntimeActivity::pendingJobs(), 0u);
}

TEST_F(RuntimeTest, DroppedJobsDoNotKeepTheRuntimeBusy) {
    {
        auto doomed = MainActor::installManualQueue();
        mainActor().enqueue(Job([] { ADD_FAILURE() << "a dropped job ran"; }));
        EXPECT_EQ(RuntimeActivity::pendingJobs(), 1u);
        // Once the fixture's queue is installed again, `doomed` goes at the end of the scope and
        // takes its unrun job along, which brings the pending count from 1 to 0.
        MainActor::install(mainQueue);
    }
    EXPECT_EQ(RuntimeActivity::pendingJobs(), 0u);
}

// What a task that never gets to go on left behind: its frames' locals are destroyed with it.
struct Trace {
    std::atomic<int> alive{0};
    std::atomic<bool> wentOn{false};
};
// Counts itself in `alive` for as long as the frame holding it exists. Copying is deleted so that
// each increment is matched by one decrement.
struct Local {
    explicit Local(Trace* trace)
        : trace(trace) {
        ++trace->alive;
    }
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;
    ~Local() { --trace->alive; }
    Trace* trace;
};

// Suspends between the two marks: `alive` has risen, but `wentOn` is set only if the main actor
// runs the queued hop.
Task<int> hopToTheMainActor(Trace* trace) {
    Local local(trace);
    co_await resumeOn(MainActor::shared());
    trace->wentOn = true;
    co_return 1;
}
// Adds a frame above the child's, so `alive` stands at 2 during the hop and returns to 0 only if
// parent and child are both destroyed.
Task<int> awaitAHop(Trace* trace) {
    Local local(trace);
    const int value = co_await hopToTheMainActor(trace);
    co_return value + 1;
}
Task<int> readAStream(AsyncStream<int>* stream, Trace* trace) {
    Local local(trace);
    auto element = co_await stream->next();
    trace->wentOn = true;
    co_return element.value_or(-1);
}
// Needs no Local: its start is what gets dropped, so `wentOn` staying false is the whole check.
Task<int> nothingToDo(Trace* trace) {
    trace->wentOn = true;
    co_return 0;
}

// Polls because a pool thread queues the hop in its own time, and gives up after 10 seconds rather
// than hang. The ASSERT needs a void function and leaves only this helper, not the calling test.
void waitUntilQueued(const ManualMainQueue& queue) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.pendingCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(queue.pendingCount(), 1u);
}

// A back end replaced while jobs wait in it: those jobs never run, and the tasks they would have resumed
// end as cancelled, with their frames destroyed, so that nobody waits for them forever. Cancelling such a
// task afterwards touches nothing of it.
TEST_F(RuntimeTest, TasksWhoseJobsAreDroppedWithTheBackEndEndCancelled) {
    enum class Dropped { theStart, aHopInsideAChild, aStreamsElement };
    for (const auto dropped : {Dropped::theStart, Dropped::aHopInsideAChild, Dropped::aStreamsElement}) {
        SCOPED_TRACE(static_cast<int>(dropped));
        Trace trace;
        auto [stream, producer] = AsyncStream<int>::makeStream();
        auto doomed = MainActor::installManualQueue();
        TaskHandle<int> handle;
        switch (dropped) {
        case Dropped::theStart:
            // Nothing drives `doomed` here, so the job that would start the task is still queued
            // when the queue goes.
            handle = spawn(mainActor(), nothingToDo, &trace);
            break;
        case Dropped::aHopInsideAChild:
            handle = spawn(pool(), awaitAHop, &trace);
            waitUntilQueued(*doomed);
            break;
        case Dropped::aStreamsElement:
            handle = spawn(mainActor(), readAStream, &stream, &trace);
            // Runs the task as far as its wait on the stream. The yield below then queues the job
            // that would resume it, and that job is the one to be dropped.
            doomed->runUntilIdle();
            ASSERT_EQ(trace.alive.load(), 1) << "waiting on the stream";
            EXPECT_TRUE(producer.yield(5));
            ASSERT_EQ(doomed->pendingCount(), 1u);
            break;
        }
        // The replacement goes in first, so that resetting `doomed` afterwards releases the queue
        // together with the job waiting in it.
        MainActor::install(mainQueue);
        doomed.reset();
        handle.cancel();
        EXPECT_THROW(handle.wait(), CancellationError);
        EXPECT_FALSE(trace.wentOn.load());
        EXPECT_EQ(trace.alive.load(), 0) << "the abandoned frames are destroyed";
    }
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
    // Restores the fixture's queue so that TearDown settles and checks the back end it expects.
    MainActor::install(mainQueue);
}

} // namespace
} // namespace kl::testing
