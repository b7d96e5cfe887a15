// The preparation coordinator as its performer sees it: which flow actions it sends, in which order, and
// how its loop ends.

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "SettingsExtension/SettingsFlows/SettingsError.h"
#include "SettingsExtension/Utility/NetworkPreparationController.h"
#include "SettingsExtension/Utility/PreparationController.h"
#include "tests/Support/RecordingFlowPerformer.h"
#include "tests/Support/TaskFailure.h"
#include "tests/Support/TestWorld.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace kl::test {
namespace {

using Action = PreparationController::Action;
using Settings::FlowResponse;

// Both strings are compared whole with what RecordingFlowPerformer returns from
// actionDescriptions(), so rewording a description there means changing it here too.
constexpr char kDismiss[] = "Dismiss Current Sheet";
constexpr char kChoose[] = "Choose Destination Volume";

// The result is dereferenced at once, so these three entries must stay enough for fromDictionary
// to accept the record. Equal ids give equal records, which lets tests compare a flow's result
// with a freshly made record("NEW").
BackupDestination record(const std::string& id) {
    return *BackupDestination::fromDictionary(Dictionary{{kDestinationIDKey, id},
                                                         {kDestinationKindKey, kDestinationKindLocal},
                                                         {kDestinationVolumeUUIDKey, "U"}});
}

// The host and the name set here come back in the progress message "Mounting “Backups” from
// “nas.local”…", which a test below compares word for word.
VolumeViewModel share() {
    VolumeViewModel volume =
        VolumeViewModel::network(NetworkVolumeInfo{*URL::parse("smb://nas.local/Backups"), std::nullopt});
    volume.id = "smb://nas.local/Backups";
    volume.name = "Backups";
    return volume;
}

class PreparationControllerTest : public ::testing::Test {
protected:
    // Members are built in the order declared and destroyed in reverse: the queue comes before
    // everything else, and the world, configuration, performer and coordinator each come before
    // what is built from them. Keep that order when adding one.
    std::shared_ptr<ManualMainQueue> mainQueue = MainActor::installManualQueue();
    TestWorld world;
    std::shared_ptr<KLConfiguration> configuration = std::make_shared<KLConfiguration>(
        std::make_shared<WorldUserUtilities>(world.shared()), world.shared());
    std::shared_ptr<RecordingFlowPerformer> performer =
        std::make_shared<RecordingFlowPerformer>(configuration);
    std::shared_ptr<PreparationController> coordinator = PreparationController::init(performer);

    // Runs what is still queued while the fixture's members are alive, since gtest calls TearDown
    // before it destroys the fixture.
    void TearDown() override { MainActor::runUntilQuiescent(); }

    // Starts the flow at the given action and returns its handle without waiting. Tests read the
    // destination with wait(), or the error that ended the flow with failureOf().
    TaskHandle<std::optional<BackupDestination>> run(Action initial) {
        return spawn(MainActor::shared(), &PreparationController::run, coordinator, std::move(initial));
    }
    // Steps until `count` actions were sent (the loop runs on the pool) or a few seconds passed.
    void waitForActions(size_t count) {
        // The count is the total since the performer was made, not the number of new actions. 500
        // rounds with a 2 ms pause give at least a second if nothing comes; running out is not
        // reported, so the caller's next check has to notice it.
        for (int i = 0; i < 500 && performer->actions().size() < count; ++i) {
            MainActor::runUntilQuiescent();
            if (performer->actions().size() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

// Starting at ReportComplete skips choosing and preparing, so the list holds just the closing
// steps: dismiss, save in place of "OLD", then the backup request with its 60 seconds.
TEST_F(PreparationControllerTest, ACompletedDestinationIsSavedAndItsFirstBackupAskedForAMinuteLater) {
    auto handle = run(PreparationController::ReportComplete{record("NEW"), "OLD"});
    EXPECT_EQ(handle.wait(), record("NEW"));
    EXPECT_EQ(performer->actionDescriptions(),
              (std::vector<std::string>{kDismiss, "Save Destination NEW replacing: OLD",
                                        "Start Backup to NEW countdown:60.0 options:1"}));
}

TEST_F(PreparationControllerTest, TheFlowEndsWithItsFailureAfterTheSheetIsDismissed) {
    struct Case {
        const char* name;
        Action initial;
        std::vector<std::string> actions;
        // A plain function pointer is enough because the lambdas below capture nothing. It lets
        // one row accept any cancellation while the other compares with one exact error.
        bool (*expected)(const Error&);
    };
    // No answers are queued for either row. In the first, the chooser then ends in a cancellation;
    // in the second, the empty view model has no volume to prepare, so the flow fails before a
    // chooser and sends a single dismiss.
    const Case cases[] = {
        {"the user cancels the chooser",
         PreparationController::ChooseDestinationVolume{},
         {kDismiss, kChoose, kDismiss},
         [](const Error& e) { return isCancellation(e); }},
        {"a replaced destination without a volume",
         PreparationController::PrepareReplacementDestination{DestinationViewModel{}},
         {kDismiss},
         [](const Error& e) { return e == Settings::Error::volumeViewModelNotFound(false).bridged(); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Recorded actions add up in a performer, and a coordinator keeps to the performer it was
        // made with, so each row needs a new pair.
        performer = std::make_shared<RecordingFlowPerformer>(configuration);
        coordinator = PreparationController::init(performer);
        auto handle = run(row.initial);
        const Error failure = failureOf(handle);
        EXPECT_TRUE(row.expected(failure)) << failure.description();
        EXPECT_EQ(performer->actionDescriptions(), row.actions);
    }
}

// The two buttons give 1000 and 1001. An absent response and a performer that fails both give
// -1001: the EINVAL error is turned into that number and does not come out of wait().
TEST_F(PreparationControllerTest, AnAlertAnswersWithItsModalResponse) {
    struct Case {
        const char* name;
        std::optional<FlowResponse> response;
        bool fails;
        int64_t expected;
    };
    const Case cases[] = {
        {"first button", FlowResponse::firstButton(), false, 1000},
        {"second button", FlowResponse::secondButton(), false, 1001},
        {"third button", std::nullopt, false, -1001},
        {"no window", std::nullopt, true, -1001},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Answers are used in the order queued, and showAlert sends a dismiss before the alert.
        // The rows share one performer, so each has to use up exactly its two answers or the next
        // row would get a leftover.
        performer->queue(std::nullopt); // the dismiss before it
        if (row.fails)
            performer->queueFailure(kl_posixErrorWithCode(EINVAL));
        else
            performer->queue(row.response);
        // The coordinator is a parameter and not a capture because a coroutine's frame keeps its
        // own copy of by-value parameters, while captures stay in the lambda object, which may be
        // gone when the coroutine resumes.
        auto handle = spawn(
            MainActor::shared(),
            [](std::shared_ptr<PreparationController> coordinator) -> Task<int64_t> {
                ui::HostAlert alert;
                co_return co_await PreparationController::showAlert(std::move(coordinator), std::move(alert));
            },
            coordinator);
        EXPECT_EQ(handle.wait(), row.expected);
    }
}

// A share goes to the network preparation: on a server the world does not have, the user is told and
// chooses again.
TEST_F(PreparationControllerTest, AShareThatCannotBeReachedIsReportedAndTheUserChoosesAgain) {
    auto handle = run(PreparationController::PrepareDestination{share()});
    // The result is the cancellation of the second choice, not the mount error, which goes to the
    // user in the alert and does not end the flow.
    EXPECT_TRUE(isCancellation(failureOf(handle)));
    const auto actions = performer->actionDescriptions();
    // An assertion, because the lines below index the list. The alert and the chooser each follow
    // a dismiss, and one more dismiss closes the flow, which makes six with the progress sheet.
    ASSERT_EQ(actions.size(), 6u);
    EXPECT_EQ(actions[0], "Show Progress Sheet 0.0");
    EXPECT_EQ(actions[1], kDismiss);
    EXPECT_EQ(actions[2], "Casement Alert: style: 2 buttons: []");
    EXPECT_EQ(actions[3], kDismiss);
    EXPECT_EQ(actions[4], kChoose);
    EXPECT_EQ(actions[5], kDismiss);
    const auto* progress = performer->actions()[0].as<Settings::ReportProgress>();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->message, "Mounting “Backups” from “nas.local”…");
    const auto* alert = performer->actions()[2].as<Settings::ShowAlert>();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alert.messageText, "There was an error connecting to the selected network backup disk.");
    // The network controller outlives the failed attempt, but no mount point is left in it.
    ASSERT_TRUE(coordinator->networkPreparationController());
    EXPECT_FALSE(coordinator->networkPreparationController()->networkMountPointURL());
}

TEST_F(PreparationControllerTest, ReportsReachThePerformerInTheOrderMadeAndNotAfterTheFlow) {
    // While holding, the performer leaves each action unanswered until respond() or fail(), which
    // keeps the loop stuck on "zero" while the other reports are made.
    performer->setHolding(true);
    auto handle = run(PreparationController::ReportProgress{"zero", std::nullopt, nullptr});
    waitForActions(1);
    // Made from another thread while the loop is busy: they wait in the stream, in order.
    std::thread([this] {
        coordinator->reportProgressWithMessage("one", 0.25);
        coordinator->reportProgressWithMessage("two", 0.5);
        coordinator->reportFinishedPreparingDestination(record("NEW"), std::nullopt);
    }).join();
    // The join above means all three reports are in the stream before "zero" is answered. Each
    // round then waits for one more action and answers it: round 0 answers "zero", round 1 waits
    // for a total of two and answers "one". The limit of ten leaves room for the closing actions
    // and stops a flow that does not end.
    for (size_t answered = 0; !handle.isFinished() && answered < 10; ++answered) {
        waitForActions(answered + 1);
        // Nothing may be waiting if waitForActions ran out of time, so there is not always
        // something to answer.
        if (performer->waitingCount() > 0)
            performer->respond(std::nullopt);
        MainActor::runUntilQuiescent();
    }
    EXPECT_EQ(handle.wait(), record("NEW"));
    std::vector<std::string> messages;
    for (const auto& action : performer->actions())
        if (const auto* progress = action.as<Settings::ReportProgress>())
            messages.push_back(progress->message);
    EXPECT_EQ(messages, (std::vector<std::string>{"zero", "one", "two"}));

    // The coordinator is still alive here, yet neither a progress report nor a request to choose
    // may add to the count once its flow has ended.
    const size_t sent = performer->actions().size();
    coordinator->reportProgressWithMessage("late", std::nullopt);
    coordinator->chooseDestinationVolume();
    MainActor::runUntilQuiescent();
    EXPECT_EQ(performer->actions().size(), sent) << "nobody takes reports after the flow";
}

TEST_F(PreparationControllerTest, AnOptionsRequestNobodyCanAnswerEndsWithACancellation) {
    // No flow runs.
    std::promise<bool> cancelled;
    coordinator->requestDestinationOptions(
        "V", true, false,
        [&](std::optional<PreparationController::DestinationOptions> options, std::optional<Error> error) {
            // A promise takes one value and throws on a second, so the check also covers a handler
            // that is called twice. get() blocks until the handler has run.
            cancelled.set_value(!options && error && isCancellation(*error));
        });
    EXPECT_TRUE(cancelled.get_future().get());

    // A flow that fails while the request waits in the stream behind the chooser.
    performer->setHolding(true);
    // Action 1 is the dismiss and action 2 the chooser. With the chooser held, the loop cannot
    // reach the request made next, so it is still in the stream when the flow fails.
    auto handle = run(PreparationController::ChooseDestinationVolume{});
    waitForActions(1);
    performer->respond(std::nullopt); // the dismiss
    waitForActions(2);
    std::promise<bool> ended;
    coordinator->requestDestinationOptions(
        "V", true, false,
        [&](std::optional<PreparationController::DestinationOptions> options, std::optional<Error> error) {
            ended.set_value(!options && error && isCancellation(*error));
        });
    // The two sides end differently: the flow reports EIO itself, while the request left in the
    // stream is answered with a cancellation.
    performer->fail(kl_posixErrorWithCode(EIO)); // the chooser
    // The performer is still holding, so the flow cannot end before its third action, the closing
    // dismiss, is answered.
    waitForActions(3);
    performer->respond(std::nullopt); // the closing dismiss
    EXPECT_TRUE(failureOf(handle).is(kPOSIXErrorDomain, EIO));
    EXPECT_TRUE(ended.get_future().get());
}

TEST_F(PreparationControllerTest, WhileAddingIsLockedNoVolumeIsOffered) {
    ASSERT_TRUE(world->updateDescription(
        [](world::WorldDescription& description, Error*) {
            description.restrictedSettings = RestrictedSettingsOptions::kAddDestinations;
            return true;
        },
        nullptr));
    // Goes through the free function that starts a whole flow, not the fixture's coordinator. The
    // lock is already in the world's description by then.
    auto handle = spawn(MainActor::shared(), &kl::chooseAndPrepareDestination,
                        std::shared_ptr<SettingsFlowPerformer>(performer));
    const Error failure = failureOf(handle);
    EXPECT_EQ(failure.domain(), kConfigurationErrorDomain);
    const auto actions = performer->actionDescriptions();
    // Two actions, a dismiss and an alert, show that no chooser was offered.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0], kDismiss);
    EXPECT_TRUE(actions[1].starts_with("Casement Alert: style: 2"));
}

} // namespace
} // namespace kl::test
