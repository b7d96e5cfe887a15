/*
 * Tests the bridge from callback code to coroutines: a task waits on a continuation, and code
 * outside the task resumes it, drops it or throws. The waiting tasks park their continuation in an
 * object owned by the test, which first drives the executor until the task is suspended and then
 * acts on the parked copy. Misuse is observed through captured log records with the tag
 * "Continuation", the outcome of the wait through the task handle.
 */
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/Continuation.h"
#include "Platform/Runtime/TaskHandle.h"
#include "tests/Platform/Runtime/RuntimeTesting.h"

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kl::testing {
namespace {

// Holds a continuation outside the coroutine that waits on it. The task gets only a pointer, so
// this object must outlive the moment the task parks.
template <class C>
struct Parked {
    C continuation;
};

Task<int> waitForValue(Parked<Continuation<int>>* parked) {
    co_return co_await withContinuation<int>("currentWindow()",
                                             [&](Continuation<int> c) { parked->continuation = c; });
}

Task<int> waitForValueOrError(Parked<ThrowingContinuation<int>>* parked) {
    co_return co_await withThrowingContinuation<int>(
        "authenticateUIOperation(_:)", [&](ThrowingContinuation<int> c) { parked->continuation = c; });
}

TEST_F(RuntimeTest, ASecondResumeIsLoggedAndIgnored) {
    log::ScopedCapture capture;
    Parked<Continuation<int>> parked;
    auto handle = spawn(mainActor(), waitForValue, &parked);
    // Runs the task up to its suspension; before that `parked.continuation` is still empty and
    // there is nothing to resume.
    mainQueue->runUntilIdle();
    parked.continuation.resume(1);
    // Copies share one wait, so resuming through the copy counts as the second resume: 2 is
    // discarded and the task returns 1.
    auto copy = parked.continuation;
    copy.resume(2);
    EXPECT_EQ(handle.wait(), 1);

    Parked<ThrowingContinuation<int>> throwing;
    auto failing = spawn(mainActor(), waitForValueOrError, &throwing);
    mainQueue->runUntilIdle();
    // An error uses up the single resume just as a value does, so the 3 that follows is logged and
    // ignored.
    throwing.continuation.resumeThrowing(std::runtime_error("denied"));
    throwing.continuation.resume(3);
    EXPECT_THROW(failing.wait(), std::runtime_error);

    const auto records = capture->recordsWithTag("Continuation");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_NE(records[0].message.find("'currentWindow()'"), std::string::npos) << records[0].message;
    EXPECT_NE(records[1].message.find("'authenticateUIOperation(_:)'"), std::string::npos)
        << records[1].message;
}

TEST_F(RuntimeTest, RacingResumesFromManyThreadsLetExactlyOneThrough) {
    log::ScopedCapture capture;
    Parked<Continuation<int>> parked;
    auto handle = spawn(pool(), waitForValue, &parked);
    // The task runs on a pool thread, so this thread waits for it to park before reading the
    // continuation.
    MainActor::runUntilQuiescent();
    ASSERT_TRUE(parked.continuation);

    std::latch start(8);
    std::vector<std::thread> resumers;
    for (int i = 0; i < 8; ++i)
        resumers.emplace_back([&, i, c = parked.continuation] {
            start.arrive_and_wait();
            c.resume(100 + i);
        });
    for (auto& thread : resumers)
        thread.join();
    const int value = handle.wait();
    // The winner may be any of the eight values 100 to 107; the other seven resumes each leave a
    // record.
    EXPECT_GE(value, 100);
    EXPECT_LT(value, 108);
    EXPECT_EQ(capture->recordsWithTag("Continuation").size(), 7u);
}

Task<std::string> dropInsideTheBody() {
    try {
        // The body lets its only argument go unused, so the last copy dies without a resume and
        // the await throws CancellationError.
        co_await withContinuation<int>("dropped at once", [](Continuation<int>) {});
    } catch (const CancellationError&) {
        co_return "cancelled";
    }
    co_return "resumed";
}

TEST_F(RuntimeTest, ADroppedContinuationIsLoggedWithItsNameAndEndsTheWaitWithCancellation) {
    log::ScopedCapture capture;
    EXPECT_EQ(spawn(mainActor(), dropInsideTheBody).wait(), "cancelled");

    // Dropped later, from another thread, by the last of its copies.
    Parked<ThrowingContinuation<int>> parked;
    auto handle = spawn(pool(), waitForValueOrError, &parked);
    MainActor::runUntilQuiescent();
    ASSERT_TRUE(parked.continuation);
    auto copy = parked.continuation;
    parked.continuation = {};
    EXPECT_FALSE(handle.isFinished()) << "a copy still holds it";
    // Moving the copy leaves the thread with the last one; assigning an empty continuation there
    // drops it on that thread.
    std::thread([c = std::move(copy)]() mutable { c = {}; }).join();
    EXPECT_THROW(handle.wait(), CancellationError);

    const auto records = capture->recordsWithTag("Continuation");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].message.find("'dropped at once'"), std::string::npos) << records[0].message;
    EXPECT_NE(records[1].message.find("'authenticateUIOperation(_:)'"), std::string::npos)
        << records[1].message;
    EXPECT_NE(records[1].message.find("without being resumed"), std::string::npos);
}

Task<std::string> throwInsideTheBody() {
    try {
        co_await withContinuation<int>("failing body", [](Continuation<int> c) {
            // This copy is destroyed while the exception unwinds. The task must still see the
            // runtime_error, not the cancellation a dropped continuation gives.
            auto keep = c;
            throw std::runtime_error("no window");
        });
    } catch (const std::runtime_error& error) {
        co_return error.what();
    }
    co_return "resumed";
}

TEST_F(RuntimeTest, AnExceptionFromTheBodyReachesTheTask) {
    log::ScopedCapture capture;
    EXPECT_EQ(spawn(mainActor(), throwInsideTheBody).wait(), "no window");
}

} // namespace
} // namespace kl::testing
