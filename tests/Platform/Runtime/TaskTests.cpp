/*
 * Exercises coroutine tasks end to end: which executor they resume on after a suspension, and how
 * cancellation, priority, results and exceptions travel between tasks. Most tests spawn a
 * coroutine with a pointer to a report on the test's stack, drive the main queue by hand or
 * through wait(), and then read the report. Those reports are unguarded, so the test reads them
 * only once the task is finished or parked. Main-actor tasks do not move until the test thread
 * drives the queue, which lets a test look at the states in between.
 */
#include "Platform/Runtime/AsyncStream.h"
#include "Platform/Runtime/Continuation.h"
#include "Platform/Runtime/MainRunLoopThread.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/Runtime/TaskHandle.h"
#include "tests/Platform/Runtime/RuntimeTesting.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kl::testing {
namespace {

// What a task saw after each of its suspensions. Only the task writes it; the test reads it after wait().
struct Probe {
    std::vector<std::pair<std::string, bool>> onHomeExecutor;
    // Kept so that the test can join them: destroying a std::thread that is still joinable
    // terminates the process.
    std::vector<std::thread> resumers;

    // Has to be called from the task itself, directly after a suspension, because isCurrent()
    // answers for the calling thread.
    void record(const std::string& what, const Executor& home) {
        onHomeExecutor.emplace_back(what, home.isCurrent());
    }
    void joinResumers() {
        for (auto& thread : resumers)
            thread.join();
    }
};

// The child ends on the other executor and does not hop back, so returning home is left to the
// await in its caller.
Task<int> hopAwayAndReturn(Executor* other, int value) {
    co_await resumeOn(*other);
    co_return value;
}

// Each way of suspending adds its own number, so a lost or wrong value shows in the sum: 1 + 2 + 3
// + 4 + 5 = 15. The home executor is passed in to compare against after every step.
Task<int> suspendInEveryWay(Probe* probe, Executor* home, Executor* other) {
    int sum = 0;
    sum += co_await hopAwayAndReturn(other, 1);
    probe->record("a child task that moved to the other executor", *home);

    // The new thread may resume the continuation before or after the task has really suspended,
    // and both orders must deliver the 2.
    sum += co_await withContinuation<int>("resumed from a thread", [&](Continuation<int> continuation) {
        probe->resumers.emplace_back([continuation] { continuation.resume(2); });
    });
    probe->record("a continuation resumed from a plain thread", *home);

    // Here the order is fixed: resume() has already happened when the body returns, so the
    // suspension must notice it and not wait for another.
    co_await withContinuation<void>("resumed inside the body", [](Continuation<void> c) { c.resume(); });
    probe->record("a continuation resumed before the task suspended", *home);

    try {
        // The failure surfaces at this co_await, so the 3 is added in the handler. If the
        // exception were lost, the sum would come out wrong.
        co_await withThrowingContinuation<int>("failed from a thread", [&](ThrowingContinuation<int> c) {
            probe->resumers.emplace_back([c] { c.resumeThrowing(std::runtime_error("expected")); });
        });
    } catch (const std::runtime_error&) {
        sum += 3;
    }
    probe->record("a throwing continuation failed from a plain thread", *home);

    auto [stream, producer] = AsyncStream<int>::makeStream();
    // The thread gets its own copy of the producer, so it does not depend on the local one in the
    // coroutine frame.
    probe->resumers.emplace_back([producer = producer] { producer.yield(4); });
    const auto element = co_await stream.next();
    // A stream that ended without an element would add 0, and the final sum would be 11 instead of
    // 15.
    sum += element.value_or(0);
    probe->record("a stream element yielded from a plain thread", *home);

    co_await sleep(0.001);
    probe->record("a sleep", *home);

    auto elsewhere = spawn(*other, []() -> Task<int> { co_return 5; });
    sum += co_await elsewhere.value();
    probe->record("the value of a task spawned on the other executor", *home);

    // A counter-check: after this hop the task must not be at home. Without it, an isCurrent()
    // that returned true everywhere would pass the test.
    co_await resumeOn(*other);
    probe->record("an explicit hop away (expected false)", *home);
    co_await resumeOn(*home);
    probe->record("an explicit hop back", *home);
    co_return sum;
}

class ResumptionTest : public RuntimeTest, public ::testing::WithParamInterface<Where> {};

TEST_P(ResumptionTest, ResumesOnItsExecutorAfterEverySuspension) {
    Probe probe;
    Executor& home = executorFor(GetParam());
    // The coroutine gets plain pointers to locals of this test, which is sound because wait()
    // below does not return before the task has ended.
    auto handle = spawn(home, suspendInEveryWay, &probe, &home, &otherThan(GetParam()));
    EXPECT_EQ(handle.wait(), 15);
    // Joined only after wait(), since until then the task may still be adding threads to the
    // vector.
    probe.joinResumers();

    // One record for each record() call in the coroutine. The fixed number keeps the loop below
    // from passing on a list that is too short.
    ASSERT_EQ(probe.onHomeExecutor.size(), 9u);
    // The label carries the expectation: only the entry whose text contains "expected false" must
    // have been away from home.
    for (const auto& [what, onHome] : probe.onHomeExecutor)
        EXPECT_EQ(onHome, what.find("expected false") == std::string::npos) << "after " << what;
}

INSTANTIATE_TEST_SUITE_P(Executors, ResumptionTest, ::testing::Values(Where::mainActor, Where::pool),
                         [](const auto& info) { return nameOf(info.param); });

// A main-actor function: whoever calls it, it runs on the main actor.
Task<std::thread::id> mainActorWork(bool* wasOnMain) {
    // The function moves itself, so its caller needs no knowledge of where it has to run. Going
    // back is done by the caller's own co_await.
    co_await resumeOn(MainActor::shared());
    *wasOnMain = MainActor::shared().isCurrent();
    co_return std::this_thread::get_id();
}

struct HopReport {
    bool startedOnPool = false;
    bool wasOnMain = false;
    bool backOnPool = false;
    std::thread::id mainThread;
};

Task<void> hopFromPool(HopReport* report) {
    report->startedOnPool = ConcurrentPool::shared().isCurrent();
    report->mainThread = co_await mainActorWork(&report->wasOnMain);
    // Both halves count: the task must be on the pool again and must also have left the main
    // actor.
    report->backOnPool = ConcurrentPool::shared().isCurrent() && !MainActor::shared().isCurrent();
}

TEST_F(RuntimeTest, AwaitingAMainActorFunctionFromThePoolHopsThereAndBack) {
    HopReport report;
    auto handle = spawn(pool(), hopFromPool, &report);
    // Drains the main queue and waits for the pool as well, so the task is finished before wait()
    // is called and isFinished() can be asserted.
    MainActor::runUntilQuiescent();
    ASSERT_TRUE(handle.isFinished());
    handle.wait();
    EXPECT_TRUE(report.startedOnPool);
    EXPECT_TRUE(report.wasOnMain);
    EXPECT_TRUE(report.backOnPool);
    // The manual queue runs on the thread that drives it.
    EXPECT_EQ(report.mainThread, std::this_thread::get_id());
}

TEST_F(RuntimeTest, TheRunLoopThreadIsAMainActorOfItsOwn) {
    auto loop = std::make_shared<MainRunLoopThread>();
    MainActor::install(loop);
    HopReport report;
    // The manual queue is no longer the main actor here, so the loop's own thread has to run the
    // main-actor part while this thread waits.
    spawn(pool(), hopFromPool, &report).wait();
    EXPECT_TRUE(report.wasOnMain);
    EXPECT_TRUE(report.backOnPool);
    EXPECT_NE(report.mainThread, std::this_thread::get_id());
    // Puts the fixture's manual queue back. The checks above are EXPECTs, which do not return from
    // the test on failure, so this line is still reached.
    MainActor::install(mainQueue);
}

// The detour over the pool splits the function into two separate main-queue jobs, one for each
// step.
Task<void> mainActorStepsInOrder(std::vector<int>* steps) {
    steps->push_back(1);
    co_await resumeOn(ConcurrentPool::shared());
    co_await resumeOn(MainActor::shared());
    steps->push_back(2);
}

TEST_F(RuntimeTest, SpawnedTasksWaitForTheMainQueueToBeDriven) {
    std::vector<int> steps;
    auto handle = spawn(mainActor(), mainActorStepsInOrder, &steps);
    // spawn() only queues the task. Not even the part before its first suspension runs inside the
    // call.
    EXPECT_TRUE(steps.empty());
    // One job only: the pool may post the next step before a full drain would end.
    EXPECT_TRUE(mainQueue->runNext());
    EXPECT_EQ(steps, std::vector<int>{1});
    MainActor::runUntilQuiescent();
    EXPECT_EQ(steps, (std::vector<int>{1, 2}));
    EXPECT_TRUE(handle.isFinished());
}

struct CancellationReport {
    // Filled in by the child when it suspends, so that the test decides when the child goes on.
    Continuation<void> parked;
    bool childSawCancellation = false;
    bool sameToken = false;
};

// The child is held at its continuation while the test cancels the task. Once resumed, it can
// still ask isCancelled() and fetch its token without an exception, and only checkCancellation()
// throws.
Task<void> child(CancellationReport* report, CancellationToken parentToken) {
    co_await withContinuation<void>("parked child", [&](Continuation<void> c) { report->parked = c; });
    report->childSawCancellation = co_await isCancelled();
    const auto token = co_await currentCancellationToken();
    report->sameToken = token == parentToken;
    co_await checkCancellation();
    ADD_FAILURE() << "checkCancellation() did not throw";
}

Task<void> parent(CancellationReport* report) {
    const auto token = co_await currentCancellationToken();
    // The child is awaited, not spawned, so it has no handle of its own and its CancellationError
    // passes through here to the handle of the parent.
    co_await child(report, token);
}

TEST_F(RuntimeTest, AwaitedTasksShareTheSpawnedTasksCancellation) {
    CancellationReport report;
    auto handle = spawn(mainActor(), parent, &report);
    mainQueue->runUntilIdle();
    // Confirms that the child has reached its continuation. Without that, the cancellation would
    // not meet a suspended child and there would be nothing to resume.
    ASSERT_TRUE(report.parked);
    EXPECT_FALSE(handle.isCancelled());

    handle.cancel();
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_FALSE(handle.isFinished()) << "a continuation is not resumed by cancellation";
    report.parked.resume();
    EXPECT_THROW(handle.wait(), CancellationError);
    EXPECT_TRUE(report.childSawCancellation);
    EXPECT_TRUE(report.sameToken);
}

Task<int> one() {
    co_return 1;
}

// one() never suspends, so each co_await in the loop completes at once and control comes straight
// back here.
Task<int> countSynchronousChildren(int count) {
    int total = 0;
    for (int i = 0; i < count; ++i)
        total += co_await one();
    co_return total;
}

TEST_F(RuntimeTest, AwaitingChildTasksThatFinishAtOnceDoesNotGrowTheStack) {
    // Symmetric transfer: without it each child would leave frames on the stack and this would overflow.
    EXPECT_EQ(spawn(mainActor(), countSynchronousChildren, 200'000).wait(), 200'000);
}

Task<std::unique_ptr<int>> makeBox(int value) {
    co_return std::make_unique<int>(value);
}

// The exception is thrown on a pool thread, so it has to be stored and thrown again where the
// awaiter resumes.
Task<void> failAfterSuspending() {
    co_await resumeOn(ConcurrentPool::shared());
    throw std::runtime_error("disk went away");
}

// Builds one string in three parts: "7" from the box, " caught disk went away" from the handler,
// and " on main" from the executor check.
Task<std::string> collectOutcomes() {
    std::string outcomes;
    auto box = co_await makeBox(7);
    outcomes += std::to_string(*box);
    try {
        co_await failAfterSuspending();
    } catch (const std::runtime_error& error) {
        outcomes += std::string(" caught ") + error.what();
    }
    // Asked after the failed await, because a child that throws must bring its caller home just as
    // one that returns does.
    const bool onMain = MainActor::shared().isCurrent();
    outcomes += onMain ? " on main" : " elsewhere";
    co_return outcomes;
}

TEST_F(RuntimeTest, ValuesAndExceptionsReachTheAwaiter) {
    EXPECT_EQ(spawn(mainActor(), collectOutcomes).wait(), "7 caught disk went away on main");
    EXPECT_THROW(spawn(pool(), failAfterSuspending).wait(), std::runtime_error);
    EXPECT_EQ(*spawn(pool(), makeBox, 3).wait(), 3) << "a move-only result is handed over once";
}

TEST_F(RuntimeTest, SpawnKeepsACapturingLambdaAliveForItsCoroutine) {
    auto shared = std::make_shared<std::string>("captured");
    // Watches the string without owning it, so it shows whether the lambda's capture is still
    // alive.
    std::weak_ptr<std::string> watch = shared;
    auto handle =
        spawn(mainActor(), [text = std::move(shared), suffix = std::string("!")]() -> Task<std::string> {
            // These suspensions make the body read its captures long after the spawn() statement
            // has ended. A body that ran straight through would not show whether the callable was
            // kept.
            co_await resumeOn(ConcurrentPool::shared());
            co_await sleep(0.001);
            co_await resumeOn(MainActor::shared());
            co_return *text + suffix;
        });
    // The lambda passed in was a temporary, gone by now; its copy lives in the task.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(handle.wait(), "captured!");
    // The handle still exists here, so the release must come with the end of the task and not with
    // the end of the handle.
    EXPECT_TRUE(watch.expired()) << "the frame releases the callable when the task ends";
}

Task<int> addWithCapturedHelper(int base) {
    int offset = base * 2;
    // Captures live in the lambda object and not in the coroutine frame, so the object must
    // outlive the suspension inside it. For a base of 5 the offset is 10, and 5 + 10 gives the 15
    // the test expects.
    co_return co_await keepingAlive(
        [offset](int value) -> Task<int> {
            co_await resumeOn(ConcurrentPool::shared());
            co_return value + offset;
        },
        base);
}

TEST_F(RuntimeTest, KeepingAliveRunsACapturingLambdaInsideATask) {
    EXPECT_EQ(spawn(mainActor(), addWithCapturedHelper, 5).wait(), 15);
}

Task<std::pair<TaskPriority, TaskPriority>> priorities() {
    const auto own = co_await currentPriority();
    // The inner task is given no priority, so what it reports can only come from the task awaiting
    // it.
    auto inherited =
        co_await keepingAlive([]() -> Task<TaskPriority> { co_return co_await currentPriority(); });
    co_return std::pair{own, inherited};
}

TEST_F(RuntimeTest, PriorityIsRecordedAndInherited) {
    for (const auto priority : {TaskPriority::userInitiated, TaskPriority::medium, TaskPriority::utility,
                                TaskPriority::background}) {
        auto handle = spawn(pool(), priority, priorities);
        EXPECT_EQ(handle.priority(), priority) << taskPriorityName(priority);
        EXPECT_EQ(handle.wait(), std::pair(priority, priority)) << taskPriorityName(priority);
    }
    // Without a priority argument the handle reports medium.
    EXPECT_EQ(spawn(pool(), priorities).priority(), TaskPriority::medium);
}

// The handle is taken by value, so the coroutine frame keeps its own copy while it waits.
Task<int> awaitValue(TaskHandle<int> handle) {
    co_return co_await handle.value() * 2;
}

TEST_F(RuntimeTest, ManyTasksAwaitOneHandle) {
    // The shared pointer goes in as an argument and not as a capture, so the source's coroutine
    // frame owns a share of the gate.
    std::shared_ptr<Continuation<int>> gate = std::make_shared<Continuation<int>>();
    auto source = spawn(
        pool(),
        [](std::shared_ptr<Continuation<int>> gate) -> Task<int> {
            co_return co_await withContinuation<int>("gate", [&](Continuation<int> c) { *gate = c; });
        },
        gate);
    std::vector<TaskHandle<int>> awaiting;
    // Odd numbers go to the pool and even ones to the main actor, four awaiters each.
    for (int i = 0; i < 8; ++i)
        awaiting.push_back(spawn(i % 2 ? pool() : mainActor(), awaitValue, source));
    MainActor::runUntilQuiescent();
    // Shows that the source is parked at the gate. The eight awaiters therefore had to suspend,
    // and none found a value ready.
    ASSERT_TRUE(*gate);
    for (const auto& handle : awaiting)
        EXPECT_FALSE(handle.isFinished());
    // A single resume has to wake all eight, each returning 21 * 2 = 42, while the source's value
    // stays readable for the wait() at the end.
    gate->resume(21);
    for (const auto& handle : awaiting)
        EXPECT_EQ(handle.wait(), 42);
    EXPECT_EQ(source.wait(), 21);
}

} // namespace
} // namespace kl::testing
