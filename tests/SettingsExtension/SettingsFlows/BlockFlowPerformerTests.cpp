/*
 * Checks that a BlockFlowPerformer runs its block on the main actor and hands back the block's
 * answer or exception, and that the recording fake used by other tests answers as scripted.
 * Actions mostly start in a pool task, cross to the main actor for the block and return through
 * the task handle. The main queue is a manual one, and where a test calls wait() without turning
 * the queue first, it relies on wait() to let main actor jobs run.
 */
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Runtime/Continuation.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Runtime/TaskHandle.h"
#include "SettingsExtension/SettingsFlows/BlockFlowPerformer.h"
#include "SettingsExtension/SettingsFlows/SettingsError.h"
#include "tests/Support/RecordingFlowPerformer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kl::BlockFlowPerformer;
using kl::Task;
using kl::Settings::FlowAction;
using kl::Settings::FlowResponse;
using Response = std::optional<FlowResponse>;

// What the block saw of each call.
struct Seen {
    // Both lists grow together: entry i of each belongs to the same call.
    std::vector<std::string> actions;
    std::vector<bool> onMainActor;
};

class BlockFlowPerformerTest : public testing::Test {
protected:
    // Performs the action from a pool task, as a preparation loop does, and waits for the answer.
    static Response performFromPool(kl::SettingsFlowPerformer& performer, FlowAction action) {
        // The coroutine lambda captures nothing and takes the performer and the action as
        // arguments. Arguments are copied into the coroutine frame, while captures would live in
        // the lambda object, a temporary here. The performer travels as a pointer and must outlive
        // the wait.
        return kl::spawn(
                   kl::ConcurrentPool::shared(),
                   [](kl::SettingsFlowPerformer* performer, FlowAction action) -> Task<Response> {
                       co_return co_await (*performer)(std::move(action));
                   },
                   &performer, std::move(action))
            .wait();
    }

    // Installed during fixture construction, before a test body can spawn anything on the main
    // actor.
    std::shared_ptr<kl::ManualMainQueue> mainQueue = kl::MainActor::installManualQueue();
    std::shared_ptr<kl::KLConfiguration> configuration = std::make_shared<kl::KLConfiguration>();
};

TEST_F(BlockFlowPerformerTest, EveryActionReachesTheBlockOnTheMainActorAndItsAnswerComesBack) {
    // Declared before the performer, whose block keeps a reference to it.
    Seen seen;
    BlockFlowPerformer performer(configuration, [&seen](FlowAction action) -> Task<Response> {
        // The outer lambda returns as soon as the task is made. The inner coroutine still uses its
        // captures after that, so keepingAlive has to hold the inner lambda until the task is
        // over.
        return kl::keepingAlive(
            [&seen](FlowAction action) -> Task<Response> {
                seen.actions.push_back(action.description());
                seen.onMainActor.push_back(kl::MainActor::shared().isCurrent());
                // Alerts and other actions get different answers, so the two checks below show
                // that the answer really comes from the block.
                if (action.as<kl::Settings::ShowAlert>())
                    co_return FlowResponse::secondButton();
                co_return std::nullopt;
            },
            std::move(action));
    });
    EXPECT_EQ(performer.configuration(), configuration);

    EXPECT_EQ(performFromPool(performer, FlowAction::showAlert({})), FlowResponse::secondButton());
    EXPECT_EQ(performFromPool(performer, FlowAction::dismissSheet()), std::nullopt);
    EXPECT_EQ(seen.actions,
              (std::vector<std::string>{"Casement Alert: style: 0 buttons: []", "Dismiss Current Sheet"}));
    EXPECT_EQ(seen.onMainActor, (std::vector<bool>{true, true}));
}

TEST_F(BlockFlowPerformerTest, TheBlocksFailureComesBackUnchanged) {
    struct Row {
        const char* name;
        std::exception_ptr thrown;
    };
    const kl::Error refused("KLConfigurationErrorDomain", 1);
    // The two rows throw different exception types: a general framework error and a flow error
    // whose retry flag is set.
    const Row rows[] = {
        {"a framework error", std::make_exception_ptr(kl::ErrorException(refused))},
        {"a flow error", std::make_exception_ptr(kl::Settings::ErrorException(
                             kl::Settings::Error::volumeViewModelNotFound(true)))},
    };
    for (const Row& row : rows) {
        BlockFlowPerformer performer(configuration, [thrown = row.thrown](FlowAction) -> Task<Response> {
            return kl::keepingAlive(
                [](std::exception_ptr thrown) -> Task<Response> {
                    std::rethrow_exception(thrown);
                    // Not reached, but the co_return makes this lambda a coroutine. The exception
                    // is then stored in the task and thrown at the await, not out of the call that
                    // creates the task.
                    co_return std::nullopt;
                },
                thrown);
        });
        std::exception_ptr caught;
        try {
            performFromPool(performer, FlowAction::chooseDestinationVolume());
        } catch (...) {
            caught = std::current_exception();
        }
        ASSERT_TRUE(caught) << row.name;
        // Both readings are compared because the framework form alone has no retry flag. A flow
        // error flattened on the way would pass this check and fail the next one.
        EXPECT_EQ(kl::errorFromException(caught), kl::errorFromException(row.thrown)) << row.name;
        EXPECT_EQ(kl::Settings::Error::from(caught), kl::Settings::Error::from(row.thrown)) << row.name;
    }
}

TEST_F(BlockFlowPerformerTest, TheWarningIsNeverShownAndTheBlockNotAsked) {
    int calls = 0;
    BlockFlowPerformer performer(configuration, [&calls](FlowAction) -> Task<Response> {
        // Counted in the plain outer lambda, so a call shows up even if its task were never
        // awaited.
        ++calls;
        return kl::keepingAlive([]() -> Task<Response> { co_return std::nullopt; });
    });
    const bool warned = kl::spawn(
                            kl::MainActor::shared(),
                            [](BlockFlowPerformer* performer) -> Task<bool> {
                                co_return co_await performer->warnAboutQuoinObsoletionIfNeeded("VOL-1");
                            },
                            &performer)
                            .wait();
    EXPECT_FALSE(warned);
    EXPECT_EQ(calls, 0);
}

TEST_F(BlockFlowPerformerTest, AWaitingBlockOutlivesThePerformerThatStartedIt) {
    // Lives outside the performer, so the test can still resume the block after the performer is
    // gone.
    kl::Continuation<Response> answer;
    // The label is a captured string owned by the block. It is read after the resumption to show
    // that the captures outlived the performer that held the block.
    auto performer = std::make_unique<BlockFlowPerformer>(
        configuration, [&answer, label = std::string("kept alive")](FlowAction action) -> Task<Response> {
            return kl::keepingAlive(
                [&answer, label](FlowAction) -> Task<Response> {
                    // Suspends the block and passes its continuation out to the test, which
                    // decides when the answer comes.
                    Response response = co_await kl::withContinuation<Response>(
                        "test answer", [&answer](kl::Continuation<Response> c) { answer = c; });
                    EXPECT_EQ(label, "kept alive");
                    co_return response;
                },
                std::move(action));
        });
    auto handle = kl::spawn(
        kl::MainActor::shared(),
        [](BlockFlowPerformer* performer) -> Task<Response> {
            co_return co_await (*performer)(FlowAction::dismissSheet());
        },
        performer.get());
    // Runs the block up to its suspension. Without this, answer would still be empty and the
    // performer would be destroyed before the block had started.
    mainQueue->runUntilIdle();
    ASSERT_TRUE(answer);
    // The performer's call operator is suspended at this point, so whatever runs after the
    // resumption must not touch the performer.
    performer.reset();
    answer.resume(FlowResponse::firstButton());
    EXPECT_EQ(handle.wait(), FlowResponse::firstButton());
}

TEST_F(BlockFlowPerformerTest, TheRecordingFakeAnswersInOrderAndCanHoldAStep) {
    kl::test::RecordingFlowPerformer fake(configuration);
    // Scripted results are used first in, first out: the first call gets the button, the second
    // throws, and the third finds nothing queued and gets no response.
    fake.queue(FlowResponse::firstButton());
    fake.queueFailure(kl::cancellationError());
    EXPECT_EQ(performFromPool(fake, FlowAction::showAlert({})), FlowResponse::firstButton());
    EXPECT_THROW(performFromPool(fake, FlowAction::dismissSheet()), kl::ErrorException);
    EXPECT_EQ(performFromPool(fake, FlowAction::chooseDestinationVolume()), std::nullopt);

    fake.setHolding(true);
    // Started without waiting, because a held step finishes only after respond() and a wait here
    // would come too early.
    auto handle = kl::test::perform(fake, FlowAction::updatePassword("DEST"));
    mainQueue->runUntilIdle();
    EXPECT_EQ(fake.waitingCount(), 1u);
    EXPECT_FALSE(handle.isFinished());
    fake.respond(FlowResponse::choseDestinationOptions(std::nullopt, "pw", std::nullopt));
    EXPECT_EQ(handle.wait(), FlowResponse::choseDestinationOptions(std::nullopt, "pw", std::nullopt));
    // The record covers the failed, the unscripted and the held call too, in calling order.
    EXPECT_EQ(fake.actionDescriptions(),
              (std::vector<std::string>{"Casement Alert: style: 0 buttons: []", "Dismiss Current Sheet",
                                        "Choose Destination Volume", "Update password for DEST"}));
}

} // namespace
