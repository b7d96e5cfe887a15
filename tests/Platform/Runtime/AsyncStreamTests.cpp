#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/AsyncStream.h"
#include "Platform/Runtime/TaskHandle.h"
#include "tests/Platform/Runtime/RuntimeTesting.h"

#include <atomic>
#include <latch>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kl::testing {
namespace {

// What a consuming task read, and how the stream ended for it.
struct Reading {
    std::vector<int> elements;
    std::string end;
    bool waiting = false;
};

template <class Stream>
Task<void> readAll(Stream* stream, Reading* reading) {
    try {
        for (;;) {
            reading->waiting = true;
            auto element = co_await stream->next();
            reading->waiting = false;
            if (!element)
                break;
            reading->elements.push_back(*element);
        }
        reading->end = "ended";
    } catch (const std::runtime_error& error) {
        reading->waiting = false;
        reading->end = std::string("threw ") + error.what();
    }
}

struct Terminations {
    std::atomic<int> finished{0};
    std::atomic<int> cancelled{0};

    std::function<void(StreamTermination)> callback() {
        return
            [this](StreamTermination how) { ++(how == StreamTermination::finished ? finished : cancelled); };
    }
};

TEST_F(RuntimeTest, BufferedElementsArriveInOrderThenTheFinishEndsTheIteration) {
    auto [stream, producer] = AsyncStream<int>::makeStream();
    Terminations terminations;
    producer.setOnTermination(terminations.callback());
    EXPECT_TRUE(producer.yield(1));
    EXPECT_TRUE(producer.yield(2));

    Reading reading;
    auto handle = spawn(mainActor(), readAll<AsyncStream<int>>, &stream, &reading);
    mainQueue->runUntilIdle();
    EXPECT_EQ(reading.elements, (std::vector<int>{1, 2}));
    EXPECT_TRUE(reading.waiting);

    EXPECT_TRUE(producer.yield(3));
    producer.finish();
    EXPECT_FALSE(producer.yield(4));
    producer.finish();
    handle.wait();
    EXPECT_EQ(reading.elements, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(reading.end, "ended");
    EXPECT_EQ(terminations.finished.load(), 1);
    EXPECT_EQ(terminations.cancelled.load(), 0);

    int late = 0;
    producer.setOnTermination([&](StreamTermination how) { late += how == StreamTermination::finished; });
    EXPECT_EQ(late, 1) << "set after the end, the callback runs at once";
}

TEST_F(RuntimeTest, CancellingTheConsumerEndsTheIterationWhileItWaits) {
    auto [stream, producer] = AsyncStream<int>::makeStream();
    Terminations terminations;
    producer.setOnTermination(terminations.callback());
    Reading reading;
    auto handle = spawn(mainActor(), readAll<AsyncStream<int>>, &stream, &reading);
    producer.yield(1);
    mainQueue->runUntilIdle();
    ASSERT_TRUE(reading.waiting);

    handle.cancel();
    EXPECT_EQ(terminations.cancelled.load(), 1) << "the stream ends with the cancellation, not later";
    EXPECT_FALSE(producer.yield(2));
    mainQueue->runUntilIdle();
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(reading.elements, std::vector<int>{1});
    EXPECT_EQ(reading.end, "ended");
    producer.finish();
    EXPECT_EQ(terminations.finished.load(), 0);
    EXPECT_EQ(terminations.cancelled.load(), 1);
}

TEST_F(RuntimeTest, AConsumerCancelledBeforeItStartsReadsNothing) {
    auto [stream, producer] = AsyncStream<int>::makeStream();
    Terminations terminations;
    producer.setOnTermination(terminations.callback());
    producer.yield(1);
    Reading reading;
    auto handle = spawn(mainActor(), readAll<AsyncStream<int>>, &stream, &reading);
    handle.cancel();
    mainQueue->runUntilIdle();
    EXPECT_TRUE(handle.isFinished());
    EXPECT_TRUE(reading.elements.empty()) << "buffered elements are dropped for a cancelled consumer";
    EXPECT_EQ(terminations.cancelled.load(), 1);
}

TEST_F(RuntimeTest, AYieldAfterTheConsumerHasGoneReportsFalse) {
    Terminations terminations;
    AsyncStream<int>::Continuation producer;
    {
        AsyncStream<int> stream([&](AsyncStream<int>::Continuation c) {
            producer = c;
            c.setOnTermination(terminations.callback());
        });
        EXPECT_TRUE(producer.yield(1));
    }
    EXPECT_EQ(terminations.cancelled.load(), 1);
    EXPECT_FALSE(producer.yield(2));
    producer.finish();
    EXPECT_EQ(terminations.finished.load(), 0);
}

TEST_F(RuntimeTest, TheLastProducerGoingFinishesTheStream) {
    Terminations terminations;
    Reading reading;
    auto stream = [&] {
        auto [stream, producer] = AsyncStream<int>::makeStream();
        producer.setOnTermination(terminations.callback());
        std::thread([copy = producer] { copy.yield(7); }).join();
        return std::move(stream);
    }();
    EXPECT_EQ(terminations.finished.load(), 1);
    spawn(mainActor(), readAll<AsyncStream<int>>, &stream, &reading).wait();
    EXPECT_EQ(reading.elements, std::vector<int>{7});
    EXPECT_EQ(reading.end, "ended");
}

struct FailingCase {
    const char* name;
    bool prepend;
    bool failAtEnd;
    std::vector<int> elements;
    std::string end;
};

class FailingStreamTest : public RuntimeTest, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(FailingStreamTest, EndsAsItsProducerSays) {
    const auto& row = GetParam();
    auto [original, producer] = AsyncThrowingStream<int>::makeStream();
    producer.yield(1);
    AsyncThrowingStream<int> stream = row.prepend ? std::move(original).prepending(0) : std::move(original);
    Reading reading;
    auto handle = spawn(mainActor(), readAll<AsyncThrowingStream<int>>, &stream, &reading);
    mainQueue->runUntilIdle();
    producer.yield(2);
    if (row.failAtEnd)
        producer.finish(std::make_exception_ptr(std::runtime_error("share unmounted")));
    else
        producer.finish();
    handle.wait();
    EXPECT_EQ(reading.elements, row.elements);
    EXPECT_EQ(reading.end, row.end);

    Reading again;
    spawn(mainActor(), readAll<AsyncThrowingStream<int>>, &stream, &again).wait();
    EXPECT_EQ(again.end, "ended") << "the error is thrown once";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FailingStreamTest,
    ::testing::Values(FailingCase{"Finished", false, false, {1, 2}, "ended"},
                      FailingCase{
                          "FailedAfterTheBufferedElements", false, true, {1, 2}, "threw share unmounted"},
                      FailingCase{"PrependedThenFinished", true, false, {0, 1, 2}, "ended"},
                      FailingCase{"PrependedThenFailed", true, true, {0, 1, 2}, "threw share unmounted"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, PrependingMakesAFailingStreamOfAPlainOne) {
    auto [plain, producer] = AsyncStream<int>::makeStream();
    producer.finish();
    AsyncThrowingStream<int> stream = std::move(plain).prepending(5);
    Reading reading;
    spawn(mainActor(), readAll<AsyncThrowingStream<int>>, &stream, &reading).wait();
    EXPECT_EQ(reading.elements, std::vector<int>{5});
    EXPECT_EQ(reading.end, "ended");
}

TEST_F(RuntimeTest, ASecondConsumerIsRefusedAndLogged) {
    log::ScopedCapture capture;
    auto [stream, producer] = AsyncStream<int>::makeStream();
    Reading first;
    Reading second;
    auto firstHandle = spawn(mainActor(), readAll<AsyncStream<int>>, &stream, &first);
    mainQueue->runUntilIdle();
    auto secondHandle = spawn(mainActor(), readAll<AsyncStream<int>>, &stream, &second);
    mainQueue->runUntilIdle();
    EXPECT_TRUE(secondHandle.isFinished());
    EXPECT_EQ(capture->recordsWithTag("AsyncStream").size(), 1u);
    producer.yield(1);
    producer.finish();
    firstHandle.wait();
    EXPECT_EQ(first.elements, std::vector<int>{1});
}

Task<std::map<int, std::vector<int>>> readTagged(AsyncStream<std::pair<int, int>> stream) {
    std::map<int, std::vector<int>> byProducer;
    for (;;) {
        auto element = co_await stream.next();
        if (!element)
            break;
        byProducer[element->first].push_back(element->second);
    }
    co_return byProducer;
}

TEST_F(RuntimeTest, ManyProducersOnManyThreads) {
    constexpr int kProducers = 8;
    constexpr int kEach = 2000;
    auto [stream, producer] = AsyncStream<std::pair<int, int>>::makeStream();
    Terminations terminations;
    producer.setOnTermination(terminations.callback());
    auto consumer = spawn(pool(), readTagged, std::move(stream));

    std::latch start(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&start, p, producer = producer] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(producer.yield({p, i}));
        });
    for (auto& thread : producers)
        thread.join();
    producer.finish();

    const auto byProducer = consumer.wait();
    ASSERT_EQ(byProducer.size(), static_cast<std::size_t>(kProducers));
    for (const auto& [p, values] : byProducer) {
        ASSERT_EQ(values.size(), static_cast<std::size_t>(kEach)) << "producer " << p;
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(values[i], i) << "each producer's elements keep their order";
    }
    EXPECT_EQ(terminations.finished.load(), 1);
}

Task<int> countUntilEnd(AsyncStream<int> stream, std::shared_ptr<std::latch> started) {
    int count = 0;
    started->count_down();
    for (;;) {
        auto element = co_await stream.next();
        if (!element)
            break;
        ++count;
    }
    co_return count;
}

TEST_F(RuntimeTest, CancellationRacingProducersEndsTheStreamOnce) {
    for (int round = 0; round < 40; ++round) {
        auto [stream, producer] = AsyncStream<int>::makeStream();
        Terminations terminations;
        producer.setOnTermination(terminations.callback());
        auto started = std::make_shared<std::latch>(1);
        auto consumer = spawn(pool(), countUntilEnd, std::move(stream), started);
        std::atomic<int> accepted{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back([&accepted, producer = producer] {
                for (int i = 0; i < 500; ++i)
                    if (producer.yield(i))
                        ++accepted;
            });
        started->wait();
        consumer.cancel();
        for (auto& thread : producers)
            thread.join();
        const int read = consumer.wait();
        EXPECT_LE(read, accepted.load());
        EXPECT_FALSE(producer.yield(-1));
        EXPECT_EQ(terminations.cancelled.load(), 1);
        EXPECT_EQ(terminations.finished.load(), 0);
    }
}

// The stream belongs to someone else than its consumer (a member of an object that goes away while the task
// waits on it): the consumer goes on with the end, and cancelling it afterwards touches nothing freed.
TEST_F(RuntimeTest, DestroyingAStreamWhileItsConsumerWaitsEndsTheIteration) {
    for (const bool cancelAfterwards : {false, true}) {
        SCOPED_TRACE(cancelAfterwards ? "then cancelled" : "not cancelled");
        auto parts = std::make_unique<AsyncStream<int>::Parts>(AsyncStream<int>::makeStream());
        auto producer = parts->continuation;
        Terminations terminations;
        producer.setOnTermination(terminations.callback());
        Reading reading;
        auto handle = spawn(mainActor(), readAll<AsyncStream<int>>, &parts->stream, &reading);
        EXPECT_TRUE(producer.yield(1));
        mainQueue->runUntilIdle();
        ASSERT_TRUE(reading.waiting);

        parts.reset();
        if (cancelAfterwards)
            handle.cancel();
        mainQueue->runUntilIdle();
        EXPECT_TRUE(handle.isFinished());
        EXPECT_EQ(reading.elements, (std::vector<int>{1}));
        EXPECT_EQ(reading.end, "ended");
        EXPECT_FALSE(producer.yield(2));
        EXPECT_EQ(terminations.cancelled.load(), 1);
    }
}

} // namespace
} // namespace kl::testing
