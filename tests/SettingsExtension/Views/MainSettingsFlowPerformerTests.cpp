// The main screen's contract as flow performer, action by action, through the test pane.
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Keelson/Countdown.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/LimitedKeelsondConnection.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Authorization/AuthorizationError.h"
#include "Platform/Services/IPC/IPCServer.h"
#include "SettingsExtension/SettingsFlows/SettingsError.h"
#include "SettingsExtension/Views/Authenticatable.h"
#include "tests/SettingsExtension/Views/MainSettingsTesting.h"
#include "tests/Support/RecordingDaemon.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace kl::test {
namespace {

using Settings::FlowAction;
using Settings::FlowResponse;
using Sheet = MainSettingsView::Sheet;

// Wraps the answer in an optional, the type that both the sheet's handler takes and a finished
// action yields, so one expression serves as input and as expected result.
std::optional<FlowResponse> options(std::optional<int64_t> quota, std::optional<std::string> password,
                                    std::optional<std::string> hint) {
    return FlowResponse::choseDestinationOptions(quota, std::move(password), std::move(hint));
}

// --- The destination options sheet: chooseDestinationOptions and updatePassword ---

struct OptionsSheetCase {
    // Doubles as the test's name suffix, so it may hold letters, digits and underscores but no
    // spaces.
    const char* name;
    FlowAction action;
    // This and the two flags below are what the presented sheet must carry for the action.
    std::string volumeViewModelID;
    bool requireHint;
    bool hasExistingPassword;
};

class DestinationOptionsActionTest : public MainSettingsTest,
                                     public ::testing::WithParamInterface<OptionsSheetCase> {};

TEST_P(DestinationOptionsActionTest, AuthenticatesThenWaitsForTheSheetsAnswer) {
    const OptionsSheetCase& row = GetParam();
    show(snapshotWith({}, 0, {localVolume("V1", "Backups")}));
    // Puts another sheet up first; without it the test could not show that the action clears an
    // earlier one.
    main().handleFooterAction(PaneFooter::Action::showOptions);
    screen->waitUntilIdle();
    ASSERT_EQ(sheetID(), "optionsSheet");

    auto handle = perform(row.action);
    // Lets the flow run as far as it can. It must then be suspended on the sheet, which the
    // unfinished handle confirms.
    screen->waitUntilIdle();
    EXPECT_FALSE(handle.isFinished());
    ASSERT_EQ(sheetID(), "destinationOptionsSheet") << "the earlier sheet is cleared first";
    // Held in a local because shown points into it, while calling the handler further down clears
    // the pane's own sheet.
    const auto presented = sheet();
    const auto* shown = presented->as<Sheet::DestinationOptions>();
    EXPECT_EQ(shown->volumeViewModelID, row.volumeViewModelID);
    EXPECT_EQ(shown->requireHint, row.requireHint);
    EXPECT_EQ(shown->hasExistingPassword, row.hasExistingPassword);
    const auto requests = std::static_pointer_cast<RecordingAuthorization>(authorization)->requests();
    // One prompt per action, and the size is asserted before requests[0] is read.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].windowID, screen->window()->number())
        << "the prompt is attached to the pane's window";

    // The quota is above 4,294,967,295, so it would not survive a trip through a 32-bit integer.
    shown->responseHandler(options(5'000'000'000, "secret", "a hint"));
    // Nothing is pumped between the call and this check, so the sheet has to be cleared inside the
    // handler itself and not by the resumed flow.
    EXPECT_EQ(sheetID(), "none") << "the handler clears the sheet before the flow goes on";
    EXPECT_EQ(handle.wait(), options(5'000'000'000, "secret", "a hint"));
}

INSTANTIATE_TEST_SUITE_P(
    Actions, DestinationOptionsActionTest,
    ::testing::Values(
        OptionsSheetCase{"ChooseDestinationOptions", FlowAction::chooseDestinationOptions("V1", true, false),
                         "V1", true, false},
        // The password of an existing destination: its ID names the sheet's volume.
        OptionsSheetCase{"UpdatePassword", FlowAction::updatePassword("D7"), "D7", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Cancel resolves the wait with an empty optional, which is distinct from a response whose quota,
// password and hint are all empty.
TEST_F(MainSettingsTest, CancellingTheOptionsSheetAnswersNothing) {
    show(snapshotWith({}, 0, {localVolume("V1", "Backups")}));
    auto handle = perform(FlowAction::chooseDestinationOptions("V1", false, false));
    // The action carries just the ID V1; the name comes from the matching volume in the snapshot.
    EXPECT_TRUE(screen->shows("Backups")) << "the sheet names the volume";
    screen->button("Cancel").press();
    EXPECT_EQ(handle.wait(), std::nullopt);
    EXPECT_EQ(sheetID(), "none");
}

TEST_F(MainSettingsTest, ARefusedAuthenticationShowsNoSheetAndFailsTheAction) {
    useAuthorization(std::make_shared<DenyingAuthorization>());
    log::ScopedCapture capture;
    show(snapshotWith());
    // A sheet is up before the action starts, so ending with none shows that it was cleared even
    // though the authentication then failed.
    main().handleFooterAction(PaneFooter::Action::showOptions);
    auto handle = perform(FlowAction::updatePassword("D1"));
    // The refusal reaches the caller as the action's error, not as an empty answer, so a flow can
    // tell it from a cancelled sheet.
    const Error failure = failureOf(handle);
    EXPECT_TRUE(failure.is(kAuthorizationErrorDomain, AuthorizationErrorCode::Denied))
        << failure.description();
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "none");
    EXPECT_TRUE(capture->contains("Failed to authenticate, error: "));
}

// --- A sheet that goes away while a flow waits on it ---

TEST_F(MainSettingsTest, ASheetClosedByTheToolkitEndsTheWaitOnce) {
    log::ScopedCapture capture;
    show(snapshotWith());
    auto handle = perform(FlowAction::chooseDestinationOptions("V1", false, false));
    screen->waitUntilIdle();
    // Keeps the sheet's value, and with it the response handler, usable after the sheet has left
    // the screen.
    const auto shown = sheet();
    // Layer 0 is the pane's window and layer 1 the sheet on top of it. The count is asserted
    // before the index is used.
    ASSERT_EQ(screen->screen().layers.size(), 2u);
    screen->screen().layers[1].close(); // the window closed it
    EXPECT_EQ(handle.wait(), std::nullopt);
    EXPECT_EQ(sheetID(), "none");
    // The sheet's own button pressed late does nothing more.
    shown->as<Sheet::DestinationOptions>()->responseHandler(options(1, std::nullopt, std::nullopt));
    screen->waitUntilIdle();
    // The close has already resumed the waiting flow. A suspended coroutine can be resumed just
    // once, so the late response must be dropped before it gets that far.
    EXPECT_FALSE(capture->contains("resumed twice"));
}

TEST_F(MainSettingsTest, ASheetReplacedByAnotherFlowsSheetEndsTheFirstWait) {
    show(snapshotWith());
    auto waiting = perform(FlowAction::chooseDestinationOptions("V1", false, false));
    screen->waitUntilIdle();
    auto other = perform(FlowAction::chooseDestinationOptions("V2", false, false));
    // Presenting V2 takes V1's sheet away, and the first flow gets the same empty answer as after
    // a cancel instead of waiting for ever.
    EXPECT_EQ(waiting.wait(), std::nullopt);
    // Gives the first flow time to finish. Its clean-up must not clear the sheet, which by now
    // belongs to the second flow.
    screen->waitUntilIdle();
    ASSERT_EQ(sheetID(), "destinationOptionsSheet");
    EXPECT_EQ(sheet()->as<Sheet::DestinationOptions>()->volumeViewModelID, "V2");
    EXPECT_FALSE(other.isFinished()) << "the new sheet is left alone";
    // Ends the second wait too, so that no flow is left suspended when the test is over.
    perform(FlowAction::dismissSheet()).wait();
    EXPECT_EQ(other.wait(), std::nullopt);
}

// --- Progress ---

TEST_F(MainSettingsTest, ProgressReportsUpdateTheSheetInPlace) {
    show(snapshotWith());
    // Both reports share this counter, so the final 1 shows that a single stop handler ran for the
    // press, not one for each report.
    auto stopped = std::make_shared<int>(0);
    auto first =
        perform(FlowAction::reportProgress("Erasing “Backups”…", std::nullopt, [stopped] { ++*stopped; }));
    // Unlike the options sheet, a progress report does not wait for the user: the action finishes
    // while its sheet stays up.
    EXPECT_EQ(first.wait(), std::nullopt) << "answers at once";
    screen->waitUntilIdle();
    ASSERT_EQ(screen->screen().layers.size(), 2u);
    // The layer's identity before the second report. Closing the sheet and opening another would
    // also leave two layers, but under a different ID.
    const ui::NodeId layer = screen->screen().layers[1].id;
    EXPECT_TRUE(screen->shows("Erasing “Backups”…"));

    perform(FlowAction::reportProgress("Preparing “Backups”…", 0.5, [stopped] { ++*stopped; })).wait();
    screen->waitUntilIdle();
    ASSERT_EQ(screen->screen().layers.size(), 2u);
    EXPECT_EQ(screen->screen().layers[1].id, layer) << "the same sheet, not a new one";
    EXPECT_TRUE(screen->shows("Preparing “Backups”…"));
    EXPECT_FALSE(screen->shows("Erasing “Backups”…"));
    // The first report had no fraction; the second brings 0.5, so the sheet must also change to a
    // measured bar in place.
    EXPECT_NE(screen->dump().find("progress 0.5 of 1"), std::string::npos) << screen->dump();
    screen->button("Cancel").press();
    EXPECT_EQ(*stopped, 1);
}

// --- Alerts ---

struct AlertCase {
    const char* name;
    // The title of the button to press; it has to match one of the three the test adds to the
    // alert.
    const char* pressed;
    // Empty for the third button: just the first two positions have an answer of their own.
    std::optional<FlowResponse> response;
};

class ShowAlertTest : public MainSettingsTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(ShowAlertTest, RunsOnTheWindowAndAnswersByButton) {
    show(snapshotWith());
    // Leaves a progress sheet up, so that the later check for none has something to prove.
    perform(FlowAction::reportProgress("Working", std::nullopt)).wait();
    ui::HostAlert alert;
    alert.messageText = "Erase “Backups”?";
    alert.addButton("Erase");
    alert.addButton("Cancel");
    alert.addButton("Other");
    auto handle = perform(FlowAction::showAlert(alert));
    // Asserted because the title and the button press below need an alert to act on.
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(), "Erase “Backups”?");
    EXPECT_EQ(sheetID(), "none") << "an alert clears the sheet";
    screen->pressAlertButton(GetParam().pressed);
    EXPECT_EQ(handle.wait(), GetParam().response);
}

INSTANTIATE_TEST_SUITE_P(Buttons, ShowAlertTest,
                         ::testing::Values(AlertCase{"First", "Erase", FlowResponse::firstButton()},
                                           AlertCase{"Second", "Cancel", FlowResponse::secondButton()},
                                           AlertCase{"Third", "Other", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainSettingsTest, AnAlertWithoutAWindowFails) {
    log::ScopedCapture capture;
    show(snapshotWith());
    // A reference of the test's own, taken while the pane is published. It keeps the performer
    // alive once the pane and then its screen are gone.
    auto performer = published->screen;
    screen->show(Blank{});
    screen->waitUntilIdle();
    screen.reset(); // the pane's window is gone
    ui::HostAlert alert;
    alert.messageText = "Nobody sees this";
    // The performer and the alert are passed as parameters, not captured. A coroutine copies its
    // parameters into its frame, while captures stay in the lambda object, which may be destroyed
    // before the coroutine resumes.
    auto handle = spawn(
        MainActor::shared(),
        [](std::shared_ptr<MainSettingsView> performer,
           ui::HostAlert alert) -> Task<std::optional<FlowResponse>> {
            FlowAction show = FlowAction::showAlert(std::move(alert));
            co_return co_await (*performer)(std::move(show));
        },
        performer, alert);
    // The failure is thrown to the caller; an empty answer would look the same as the alert's
    // third button.
    EXPECT_TRUE(failureOf(handle).is(kPOSIXErrorDomain, EINVAL));
    EXPECT_TRUE(capture->contains("No window to pop alert!"));
    // Gives the fixture a screen again, so that what runs after the test body does not meet a null
    // pointer.
    screen = std::make_unique<ui::HeadlessScreen>();
}

// --- Choosing the volume ---

TEST_F(MainSettingsTest, ChooseDestinationVolumeAnswersTheFirstResponseAndKeepsTheSheet) {
    show(snapshotWith({}, 0, {localVolume("V1", "Backups"), localVolume("V2", "Spare")}));
    main().handleFooterAction(PaneFooter::Action::showOptions);
    auto handle = perform(FlowAction::chooseDestinationVolume());
    screen->waitUntilIdle();
    ASSERT_EQ(sheetID(), "chooseDestinationSheet");
    // Copied out of the sheet, so that it can be called twice whatever becomes of the sheet
    // object.
    const auto chooser = sheet()->as<Sheet::ChooseDestination>()->handler;
    // The first call settles the wait with V1. The second finds it settled, and V2 must be dropped
    // without an error.
    chooser(FlowResponse::choseVolumeToSetUp(localVolume("V1", "Backups")));
    chooser(FlowResponse::choseVolumeToSetUp(localVolume("V2", "Spare")));
    EXPECT_EQ(handle.wait(), FlowResponse::choseVolumeToSetUp(localVolume("V1", "Backups")));
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "chooseDestinationSheet") << "until the next action replaces it";
    // Answering did not close this sheet, in contrast to the options sheet, so the test has to
    // dismiss it explicitly.
    perform(FlowAction::dismissSheet()).wait();
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "none");
}

// --- Saving a destination ---

class SaveDestinationTest : public MainSettingsTest {
protected:
    // Reads the live configuration in its stored order. Tests that compare whole vectors therefore
    // check the order as well as the contents.
    std::vector<std::string> storedIDs() const {
        std::vector<std::string> ids;
        for (const auto& destination : configuration->destinations())
            ids.push_back(destination.destinationID());
        return ids;
    }
    // A failed ASSERT returns from this helper alone; the calling test goes on with the failure
    // recorded.
    void store(const std::string& id) {
        Error error;
        ASSERT_TRUE(configuration->addDestination(destinationRecord(id), &error)) << error.description();
    }
};

TEST_F(SaveDestinationTest, WithoutASnapshotNothingIsSaved) {
    log::ScopedCapture capture;
    // Shows the pane with no snapshot at all, which is different from snapshotWith(), a snapshot
    // without volumes.
    show(std::nullopt);
    auto handle = perform(FlowAction::saveDestination(destinationRecord("NEW")));
    const Error failure = failureOf(handle);
    EXPECT_EQ(failure, Settings::Error::configurationInfoNotFound().bridged());
    EXPECT_TRUE(capture->contains("No configuration info to save destination!"));
    // The missing snapshot has to be noticed before the configuration is touched.
    EXPECT_TRUE(storedIDs().empty());
}

TEST_F(SaveDestinationTest, SavesAndTurnsTheStatusMenuOn) {
    show(snapshotWith());
    EXPECT_EQ(perform(FlowAction::saveDestination(destinationRecord("NEW"))).wait(), std::nullopt);
    EXPECT_EQ(storedIDs(), std::vector<std::string>{"NEW"});
    // Saving has a second effect besides the new record: it switches the status menu on.
    EXPECT_TRUE(configuration->menuExtraEnabled());
}

TEST_F(SaveDestinationTest, AReplacementRemovesTheOldOneFirst) {
    store("OLD");
    store("KEEP");
    show(snapshotWith());
    // The second argument names the destination to replace. OLD is taken out and NEW goes in at
    // the end, so KEEP moves up to first place.
    perform(FlowAction::saveDestination(destinationRecord("NEW"), std::string("OLD"))).wait();
    EXPECT_EQ(storedIDs(), (std::vector<std::string>{"KEEP", "NEW"}));
}

TEST_F(SaveDestinationTest, AFailedReplacementLeavesTheReplacedDestinationStored) {
    store("OLD");
    store("KEEP");
    show(snapshotWith());
    // KEEP is stored already: adding it again fails after OLD was removed.
    auto handle = perform(FlowAction::saveDestination(destinationRecord("KEEP"), std::string("OLD")));
    const Error failure = failureOf(handle);
    EXPECT_FALSE(failure.domain().empty()) << "the add's error";
    // Counted and not compared as a list, since a restored OLD need not return to its former
    // position. A count of 1 also rules out a duplicate.
    const auto ids = storedIDs();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "OLD"), 1) << "the replaced destination is back";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "KEEP"), 1);
    // The menu is turned on after a successful add, so a failed one has to leave it off.
    EXPECT_FALSE(configuration->menuExtraEnabled());
}

TEST_F(SaveDestinationTest, AReplacementWhileAddingIsLockedRemovesNothing) {
    store("OLD");
    // Comes after store(), which itself adds a destination and would be refused under this
    // restriction.
    restrict(RestrictedSettingsOptions::kAddDestinations);
    show(snapshotWith());
    // Removing is allowed, but neither the new destination nor the old one could be added afterwards.
    auto handle = perform(FlowAction::saveDestination(destinationRecord("NEW"), std::string("OLD")));
    EXPECT_TRUE(failureOf(handle).is(kConfigurationErrorDomain, ConfigurationErrorCode::SettingLocked))
        << failureOf(handle).description();
    // The lock has to be found before OLD is removed: the rollback that rescues a failed
    // replacement is an add as well, and would be refused too.
    EXPECT_EQ(storedIDs(), std::vector<std::string>{"OLD"});
    EXPECT_FALSE(configuration->menuExtraEnabled());
}

// The world's preferences, except that the status menu's key cannot be written.
class MenuExtraRefusingPreferences final : public UserUtilities {
public:
    // Wraps the real store and shares its ownership. The overrides below pass their calls on to it
    // unchanged, apart from the two that check the key.
    explicit MenuExtraRefusingPreferences(std::shared_ptr<UserUtilities> world)
        : _world(std::move(world)) {}
    bool setMachineString(std::string_view value, std::string_view key, std::string_view domain,
                          Error* error) override {
        return _world->setMachineString(value, key, domain, error);
    }
    bool setMachineDictionary(const Dictionary& value, std::string_view key, std::string_view domain,
                              Error* error) override {
        return _world->setMachineDictionary(value, key, domain, error);
    }
    bool setMachineArray(const Array& value, std::string_view key, std::string_view domain,
                         Error* error) override {
        return _world->setMachineArray(value, key, domain, error);
    }
    // This setter and setMachineData both check the key, so the refusal does not depend on which
    // of them the configuration uses to write a boolean.
    bool setMachineBOOLValue(bool value, std::string_view key, std::string_view domain,
                             Error* error) override {
        return refuses(key, error) ? false : _world->setMachineBOOLValue(value, key, domain, error);
    }
    bool setMachineIntValue(int64_t value, std::string_view key, std::string_view domain,
                            Error* error) override {
        return _world->setMachineIntValue(value, key, domain, error);
    }
    bool setMachineData(const Value& value, std::string_view key, std::string_view domain,
                        Error* error) override {
        return refuses(key, error) ? false : _world->setMachineData(value, key, domain, error);
    }
    bool setMachinePreferencesForDomain(std::string_view domain, Error* error) override {
        return _world->setMachinePreferencesForDomain(domain, error);
    }
    // Reads go to the wrapped store, so destinations written through this object can be read back
    // as usual.
    std::optional<Dictionary> machinePreferencesForDomain(std::string_view domain,
                                                          Error* error) const override {
        return _world->machinePreferencesForDomain(domain, error);
    }

private:
    // Returns true when the write must fail, and fills in the error in the same step. Callers may
    // pass a null error; the write is still refused.
    static bool refuses(std::string_view key, Error* error) {
        if (key != KLMenuExtraEnabledKey)
            return false;
        if (error)
            *error = kl_posixErrorWithCode(EROFS);
        return true;
    }
    std::shared_ptr<UserUtilities> _world;
};

TEST_F(SaveDestinationTest, AStatusMenuThatCannotBeTurnedOnIsLoggedAndTheSaveStands) {
    // Replaces the fixture's configuration before the pane is shown. storedIDs() reads the same
    // object, so the checks see what this save wrote.
    configuration = std::make_shared<KLConfiguration>(
        std::make_shared<MenuExtraRefusingPreferences>(std::make_shared<WorldUserUtilities>(world->shared())),
        world->shared());
    log::ScopedCapture capture;
    show(snapshotWith());
    // wait() returns normally, so a menu that could not be switched on does not turn a completed
    // save into a failed action.
    EXPECT_EQ(perform(FlowAction::saveDestination(destinationRecord("NEW"))).wait(), std::nullopt);
    EXPECT_EQ(storedIDs(), std::vector<std::string>{"NEW"});
    EXPECT_FALSE(configuration->menuExtraEnabled());
    const auto records = capture->recordsWithTag("SettingsFlow");
    // Exactly one record under this tag: the failure is logged once, and the save itself adds
    // nothing there.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_TRUE(records[0].message.starts_with("Failed to turn the status menu on, error: "))
        << records[0].message;
}

TEST_F(SaveDestinationTest, AReplacementThatCannotRemoveAddsNothing) {
    store("OLD");
    // Adding stays allowed here. Removal comes first in a replacement, so its refusal has to end
    // the action before NEW is added; otherwise both would be stored.
    restrict(RestrictedSettingsOptions::kRemoveDestinations);
    show(snapshotWith());
    auto handle = perform(FlowAction::saveDestination(destinationRecord("NEW"), std::string("OLD")));
    EXPECT_TRUE(failureOf(handle).is(kConfigurationErrorDomain, ConfigurationErrorCode::SettingLocked))
        << failureOf(handle).description();
    EXPECT_EQ(storedIDs(), std::vector<std::string>{"OLD"});
}

// --- Starting a backup, against a daemon of the test's own on the world's socket ---

class StartBackupTest : public MainSettingsTest {
protected:
    void SetUp() override {
        MainSettingsTest::SetUp();
        // Built on the fixture's world after the base set-up has run, and before the pane is
        // shown, so it is in place before a test can send a start.
        daemon = std::make_unique<test::RecordingDaemon>(**world);
        show(snapshotWith());
    }
    void TearDown() override {
        // Countdowns are kept outside the fixture, so one left running could fire during a later
        // test. The daemon goes last, after the pane has been torn down.
        Countdown::cancelAll();
        MainSettingsTest::TearDown();
        daemon.reset();
    }
    // The messages the daemon got, once `count` have come (or a few seconds have passed).
    std::vector<Dictionary> messages(size_t count) {
        // The callback drains the main actor during the wait, so a start still queued there gets
        // its chance to reach the daemon.
        return daemon->waitForMessages(count, [] { MainActor::runUntilQuiescent(); });
    }

    std::unique_ptr<test::RecordingDaemon> daemon;
};

TEST_F(StartBackupTest, WithoutACountdownTheBackupStartsAtOnce) {
    EXPECT_EQ(perform(FlowAction::startBackup("D1", std::nullopt, KLBackupOptions::suppressRotation)).wait(),
              std::nullopt);
    const auto sent = messages(1);
    ASSERT_EQ(sent.size(), 1u);
    // The expected message comes from the connection's own builder. The test thus pins the
    // destination and the options, not the layout of the message.
    EXPECT_EQ(sent[0],
              LimitedKeelsondConnection::startBackupMessage("D1", KLBackupOptions::suppressRotation));
}

TEST_F(StartBackupTest, ACountdownWhileAutomaticBackupsAreOffStartsNothing) {
    log::ScopedCapture capture;
    // The precondition of this test: no interval means that automatic backups are off, and a
    // countdown of 60 seconds is then not even begun.
    ASSERT_EQ(configuration->automaticBackupsInterval(), std::nullopt);
    perform(FlowAction::startBackup("D1", 60.0, KLBackupOptions::suppressRotation)).wait();
    MainActor::runUntilQuiescent();
    EXPECT_EQ(Countdown::pendingCount(), 0);
    // Asking for 0 messages is satisfied at once, so this reads what has already come. The drain
    // of the main actor above has to run before it.
    EXPECT_TRUE(messages(0).empty());
    EXPECT_FALSE(capture->contains("starts in"));
}

TEST_F(StartBackupTest, ACountdownIsPassedInWholeSecondsAndCanBeCancelled) {
    // An interval turns automatic backups on. Without it the countdown would be dropped, as in the
    // test above.
    ASSERT_TRUE(configuration->setAutomaticBackupsInterval(3600.0));
    ASSERT_TRUE(configuration->save());
    log::ScopedCapture capture;
    // 9.9 seconds becomes 9 in the log line below: the fraction is cut off, where rounding would
    // give 10.
    EXPECT_EQ(perform(FlowAction::startBackup("D1", 9.9, KLBackupOptions{})).wait(), std::nullopt)
        << "answers before the countdown";
    screen->waitUntilIdle();
    EXPECT_TRUE(capture->contains("Backup to D1 starts in 9 s"));
    EXPECT_EQ(Countdown::pendingCount(), 1);
    // Cancelled while still pending, then the main actor is drained, so a start that slipped
    // through would show up as a message.
    Countdown::cancelAll();
    MainActor::runUntilQuiescent();
    EXPECT_TRUE(messages(0).empty());
}

TEST_F(StartBackupTest, ARefusedStartIsNotReported) {
    // Takes the listener away after the pane is up, so the start fails at the connection.
    daemon.reset(); // nobody listens
    log::ScopedCapture capture;
    // The action still answers normally; the caller gets no error, and the user sees no alert
    // either.
    EXPECT_EQ(perform(FlowAction::startBackup("D1", std::nullopt, KLBackupOptions{})).wait(), std::nullopt);
    MainActor::runUntilQuiescent();
    screen->waitUntilIdle();
    EXPECT_FALSE(screen->hasAlert());
}

// --- The warning about volumes that can only keep existing backups ---

struct QuoinCase {
    const char* name;
    // Empty for a pane without a snapshot, where the volume cannot be looked up and no warning is
    // due.
    std::optional<IntegratedViewModel> snapshot;
    std::string volumeID;
    bool enableNewQuoinDestinations;
    // Expected twice over: whether an alert appears, and what the call returns once it has been
    // answered.
    bool warns;
    std::string explanation;
};

class QuoinWarningTest : public MainSettingsTest, public ::testing::WithParamInterface<QuoinCase> {};

TEST_P(QuoinWarningTest, WarnsOnlyAboutVolumesThatCanOnlyKeepExistingBackups) {
    const QuoinCase& row = GetParam();
    if (row.enableNewQuoinDestinations) {
        // The setting is written and saved before the pane is shown, and it lifts the warning for
        // a share that would otherwise get one.
        configuration->setRawValue(Value(true), KLEnableNewQuoinDestinationsKey);
        ASSERT_TRUE(configuration->save());
    }
    show(row.snapshot);
    // The pointer and the ID are parameters for the reason given at the earlier spawn: the
    // coroutine outlives this temporary lambda.
    auto handle = spawn(
        MainActor::shared(),
        [](std::shared_ptr<MainSettingsView> performer, std::string id) -> Task<bool> {
            co_return co_await performer->warnAboutQuoinObsoletionIfNeeded(std::move(id));
        },
        published->screen, row.volumeID);
    screen->waitUntilIdle();
    EXPECT_EQ(screen->hasAlert(), row.warns);
    // The alert has to be answered before wait() below, because the call stays suspended for as
    // long as the alert is open.
    if (row.warns) {
        EXPECT_EQ(screen->alertTitle(),
                  "“Archive” can only be used if it contains existing Keelson backups for this Varnet.");
        EXPECT_TRUE(screen->shows(row.explanation));
        screen->pressAlertButton("OK");
    }
    EXPECT_EQ(handle.wait(), row.warns);
}

const char kQuoinText[] = "This disk is shared with an old network protocol that will not be supported in "
                          "future. Choose a disk shared "
                          "over SMB.";

// The volume is found by its ID in the snapshot: V9 matches nothing, so the share that is listed
// does not cause a warning. An smb address is not enough either: the base station disk with flags
// 0 still warns, and the supportsSMB flag is what stops it.
INSTANTIATE_TEST_SUITE_P(
    Volumes, QuoinWarningTest,
    ::testing::Values(
        QuoinCase{"NoSnapshot", std::nullopt, "quoin://nas.local/Archive", false, false, ""},
        QuoinCase{"NotOffered", snapshotWith({}, 0, {quoinShare("Archive")}), "V9", false, false, ""},
        QuoinCase{"LocalVolume", snapshotWith({}, 0, {localVolume("V1", "Archive")}), "V1", false, false, ""},
        QuoinCase{"LegacyShare", snapshotWith({}, 0, {quoinShare("Archive")}), "quoin://nas.local/Archive",
                  false, true, kQuoinText},
        QuoinCase{"LegacyShareAllowed", snapshotWith({}, 0, {quoinShare("Archive")}),
                  "quoin://nas.local/Archive", true, false, ""},
        QuoinCase{"BaseStationWithoutSMB", snapshotWith({}, 0, {baseStationDisk("Archive", 0)}),
                  "smb://station.local/Archive", false, true, kQuoinText},
        QuoinCase{"BaseStationWithSMB",
                  snapshotWith({}, 0, {baseStationDisk("Archive", BrindleDiskFlags::supportsSMB)}),
                  "smb://station.local/Archive", false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Window lookup and authentication ---

TEST_F(MainSettingsTest, AuthenticationAttachesToTheSheetWhenOneIsShown) {
    show(snapshotWith());
    main().handleFooterAction(PaneFooter::Action::showOptions);
    screen->waitUntilIdle();
    auto handle = spawn(
        MainActor::shared(),
        [](ui::CurrentWindowAction window) -> Task<int> {
            // Returns a value, so the test also shows that the operation's result comes back
            // through the authentication.
            auto seven = [] { return 7; };
            co_return co_await authenticateUIOperation(std::move(window), seven);
        },
        main().withCurrentWindow());
    EXPECT_EQ(handle.wait(), 7);
    const auto requests = std::static_pointer_cast<RecordingAuthorization>(authorization)->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The main window is ruled out first, then the attached sheet is confirmed, so the prompt sits
    // on top of what the user is looking at.
    EXPECT_NE(requests[0].windowID, screen->window()->number());
    EXPECT_EQ(requests[0].windowID, screen->window()->attachedSheet()->number());
}

TEST_F(MainSettingsTest, WithoutAWindowTheOperationIsNotRun) {
    log::ScopedCapture capture;
    // Shared with the operation, so the flag can still be read after the coroutine and its lambda
    // are gone.
    auto ran = std::make_shared<bool>(false);
    auto handle = spawn(
        MainActor::shared(),
        [](std::shared_ptr<bool> ran) -> Task<void> {
            auto mark = [ran] { *ran = true; };
            // A default-made window action finds no window, and nothing is shown in this test, so
            // the lookup has to fail.
            auto authenticated = authenticateUIOperation(ui::CurrentWindowAction{}, std::move(mark));
            co_await std::move(authenticated);
        },
        ran);
    EXPECT_TRUE(failureOf(handle).is(kPOSIXErrorDomain, EINVAL));
    EXPECT_TRUE(failureOf(handle).userInfo().empty());
    // The window is looked up before the prompt and the operation: neither may happen when there
    // is nowhere to attach the prompt.
    EXPECT_FALSE(*ran);
    EXPECT_TRUE(capture->contains("Couldn't find window to authenticate operation!"));
    EXPECT_TRUE(std::static_pointer_cast<RecordingAuthorization>(authorization)->requests().empty());
}

TEST_F(MainSettingsTest, AnOperationThatFailsAfterAuthenticationPassesItsErrorOn) {
    show(snapshotWith());
    auto handle = spawn(
        MainActor::shared(),
        [](ui::CurrentWindowAction window) -> Task<void> {
            auto failing = []() -> Task<void> {
                // The co_return after this line is what makes the lambda a coroutine. The error is
                // therefore thrown inside the task and comes out where it is awaited, not from the
                // call that creates the task.
                throwError(kl_posixErrorWithCode(ENOSPC));
                co_return;
            };
            co_await authenticateUIOperation(std::move(window), failing);
        },
        main().withCurrentWindow());
    // The operation's own error arrives with its domain and code unchanged, so a caller can tell
    // it from a refused authentication, which has the authorization domain.
    EXPECT_TRUE(failureOf(handle).is(kPOSIXErrorDomain, ENOSPC));
}

} // namespace
} // namespace kl::test
