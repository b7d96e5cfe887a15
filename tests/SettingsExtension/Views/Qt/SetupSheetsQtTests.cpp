// The setup sheets of the pane in real Qt windows: what a user sees on them and can press there, and the
// pictures of them that the docs show.
#include "Platform/Foundation/Error.h"
#include "Platform/Keelson/Countdown.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLCorvelEvent.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/Services/Authorization/AuthenticatedOperation.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/NetConnect/PromptRegistrySignInPrompt.h"
#include "Platform/Services/NetConnect/SignInPrompt.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/World.h"
#include "SettingsExtension/SettingsFlows/FlowAction.h"
#include "SettingsExtension/SettingsFlows/FlowResponse.h"
#include "SettingsExtension/Utility/KeychainHelper.h"
#include "SettingsExtension/Utility/PreparationController.h"
#include "SettingsExtension/Views/MainSettingsView.h"
#include "tests/SettingsExtension/Views/Qt/QtPaneTesting.h"
#include "tests/Support/AuthorizationFakes.h"
#include "tests/Support/DiskFixtures.h"
#include "tests/Support/DiskImageFixtures.h"
#include "tests/Support/RecordingDaemon.h"
#include "tests/Support/RecordingFlowPerformer.h"
#include "tests/Support/SecretServiceSession.h"
#include "tests/Support/TestWorld.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kl::test {
namespace {

namespace fs = std::filesystem;

// Runs the setup flows through real widgets: a test starts a flow with perform(), with spawn() or
// with a click on the footer's button, lets the window settle, then reads sheetID() and the
// widgets to see where the flow waits. Two fixtures build on each other: the first puts the disks
// in the world, the second adds a share, a sign-in prompt and a daemon. Input is followed by
// settle() or waitUntil() before its result is read, since flows go on in tasks. Most lookups go
// by the English text on screen, so only the docs' picture of the options sheet suits a run in
// another language.
constexpr char kOldDrive[] = "OLD DRIVE";

// The window with the computer's internal disk, a container disk with films on it and an old drive of the
// legacy kind.
class SetupSheetsTest : public QtPaneTest {
protected:
    // SetUp() calls this before it makes the first snapshot, so these disks are already among the
    // available volumes when the pane appears. A disk added later would need a new snapshot to be
    // found by availableVolume().
    void furnish() override {
        addInternalDisk(*world);
        addMediaDisk(*world);
        addOldDrive(*world);
    }

    // Only joins the path; whether the volume exists is for the caller to find out. `*world` is
    // the TestWorld, whose arrow operator leads on to the world itself.
    fs::path volume(const std::string& name) const { return (*world)->volumesDirectory() / name; }

    // Reads the snapshot that the pane shows, not the world, so a test hands the flow the same
    // model the screen works with. The first volume of that name wins and is returned as a copy,
    // which stays usable when the snapshot changes.
    VolumeViewModel availableVolume(const std::string& name) const {
        const auto snapshot = published->snapshot.get();
        if (snapshot && snapshot->availableVolumeViewModels)
            for (const VolumeViewModel& candidate : *snapshot->availableVolumeViewModels)
                if (candidate.name == name)
                    return candidate;
        // Also reached when there is no snapshot or it holds no list of volumes. The exception
        // ends the test here, before a flow could start on an empty model.
        throw std::runtime_error("no available volume " + name);
    }
};

// Presses Done with nothing typed: the sheet must name both missing entries and stay, and its flow
// must go on waiting.
TEST_F(SetupSheetsTest, TheOptionsSheetSaysAPasswordIsMissingAndWaits) {
    auto answer =
        perform(Settings::FlowAction::chooseDestinationOptions(availableVolume("Media").id, true, false));
    settle();
    ASSERT_EQ(sheetID(), "destinationOptionsSheet");
    QDialog* sheet = sheetDialog();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_NE(find<QLabel>("Media"), nullptr);

    // Custom brings the slider and the limit it stands for.
    auto* custom = find<QRadioButton>("Custom");
    ASSERT_NE(custom, nullptr);
    clickIndicator(custom);
    settle();
    EXPECT_TRUE(custom->isChecked());
    EXPECT_NE(find<QLabel>("Limit Space Used for Backups"), nullptr);
    EXPECT_FALSE(all<QSlider>().empty());
    int named = 0;
    // Done only after Custom is chosen, because the walk skips what is invisible and would
    // otherwise pass without having looked at the slider.
    EXPECT_THAT(unnamedControls(screen->windowWidget(), &named), ::testing::IsEmpty())
        << "the sheet with its slider";
    EXPECT_GE(named, 5) << "the fields, the quota picker, the slider, the buttons";

    auto* done = find<QPushButton>("Done");
    ASSERT_NE(done, nullptr);
    QTest::mouseClick(done, Qt::LeftButton);
    settle();
    auto* missing = find<QLabel>("A password is required.");
    ASSERT_NE(missing, nullptr);
    // Red has to outweigh green by more than three to one: pure red (255, 0, 0) passes with 255 >
    // 0, while grey (128, 128, 128) fails with 128 > 384 and black with 0 > 0. The Active group is
    // named so that the answer does not depend on whether the window is active.
    const QColor color = missing->palette().color(QPalette::Active, QPalette::WindowText);
    EXPECT_GT(color.red(), 3 * color.green()) << "the warning is red";
    EXPECT_NE(find<QLabel>("A password hint is required."), nullptr);
    EXPECT_EQ(sheetID(), "destinationOptionsSheet") << "the sheet stays for the password";
    // A sheet that is still up does not prove this: the flow could have been answered behind it.
    // The waiting task is ended when TearDown() takes the screen away.
    EXPECT_FALSE(answer.isFinished());
    expectEverythingFits(sheet);
}

// The docs' picture of the options sheet, in the language of the run (`LANGUAGE=de ./dev screenshots`):
// the sheet is found by its translated texts.
TEST_F(SetupSheetsTest, DocScreenshotOfTheDestinationOptionsSheet) {
    auto answer =
        perform(Settings::FlowAction::chooseDestinationOptions(availableVolume("Media").id, true, false));
    settle();
    ASSERT_EQ(sheetID(), "destinationOptionsSheet");
    auto* custom = find<QRadioButton>(localized("Custom", "quota picker option"));
    ASSERT_NE(custom, nullptr);
    clickIndicator(custom);
    settle();
    // Done is pressed with the fields still empty, so that the picture shows the warnings together
    // with the slider.
    auto* done = find<QPushButton>(localized("Done", "Button on destination set up sheet"));
    ASSERT_NE(done, nullptr);
    QTest::mouseClick(done, Qt::LeftButton);
    settle();
    EXPECT_NE(find<QLabel>(localized("A password is required.", "User did not enter a password")), nullptr);
    saveShot("options-sheet.png");
    // The dialog is looked up again here without a check of its own, because
    // expectEverythingFits() itself asserts that it is not null.
    expectEverythingFits(sheetDialog());
}

// Runs the whole of prepareDestination instead of a single action, because declining passes
// through four stops: the options sheet, the erase alert, the choice of a volume and its Cancel.
// What is on the drive is compared before and after.
TEST_F(SetupSheetsTest, DecliningTheEraseOfAnOldDriveLeavesItAsItWas) {
    const VolumeViewModel oldDrive = availableVolume(kOldDrive);
    const KLDiskRef before = KLDisk::initWithMountPoint(volume(kOldDrive));
    ASSERT_TRUE(before);
    // Noted before the flow starts, as the measure for the check at the end. The reference is
    // asserted first because it is dereferenced here.
    const std::string uuid = before->volumeUUID();
    // The screen itself is the flow's performer, which is why the sheets and alerts that the flow
    // asks for turn up in this window. The shared pointer lets the task hold on to the screen
    // while it waits.
    auto flow = spawn(MainActor::shared(), &kl::prepareDestination,
                      std::shared_ptr<SettingsFlowPerformer>(published->screen), oldDrive);
    settle();
    ASSERT_EQ(sheetID(), "destinationOptionsSheet");

    auto* encrypt =
        qobject_cast<QCheckBox*>(screen->controlFor(nodeID(ui::NodeKind::toggle, "Encrypt Backup")));
    ASSERT_NE(encrypt, nullptr);
    // The click below flips the toggle, whatever its state. Had it started off, the click would
    // turn encryption on, and Done would then wait for a password instead of leading to the erase
    // alert.
    ASSERT_TRUE(encrypt->isChecked());
    clickIndicator(encrypt);
    settle();
    EXPECT_FALSE(encrypt->isChecked());
    EXPECT_EQ(find<QLabel>("New Password"), nullptr) << "no password without encryption";
    // With encryption off there is no password to wait for, so this Done closes the sheet and the
    // flow goes on to ask about the erase.
    QTest::mouseClick(find<QPushButton>("Done"), Qt::LeftButton);
    settle();

    const QString title = "Do you want to erase “OLD DRIVE” so it can be used for Keelson?";
    auto* box = find<QMessageBox>(title);
    ASSERT_NE(box, nullptr);
    // QWidget::window() returns the widget itself if it is a window of its own, and otherwise its
    // nearest ancestor that is one. Equality therefore shows that the alert is embedded in the
    // pane's window and is neither free-standing nor part of a sheet's dialog.
    EXPECT_EQ(box->window(), screen->windowWidget()) << "on the window, the options sheet gone";
    EXPECT_EQ(sheetID(), "none");
    EXPECT_EQ(
        box->informativeText(),
        "Erasing will destroy all information on “OLD DRIVE” and can’t be undone.\n\nThe volume must be "
        "erased because it has an incompatible file system.");
    QStringList buttons;
    for (QAbstractButton* button : box->buttons())
        buttons.push_back(button->text());
    // Compared without regard to order: what counts is that these two choices are offered and no
    // third.
    EXPECT_THAT(buttons, ::testing::UnorderedElementsAre("Erase “OLD DRIVE”", "Select A Different Volume"));
    saveShot("erase-alert.png");
    expectEverythingFits(box);

    QTest::mouseClick(find<QPushButton>("Select A Different Volume"), Qt::LeftButton);
    settle();
    EXPECT_EQ(find<QMessageBox>(title), nullptr);
    ASSERT_EQ(sheetID(), "chooseDestinationSheet") << "the user chooses again";
    QTest::mouseClick(find<QPushButton>("Cancel"), Qt::LeftButton);
    settle();
    // Asserted before wait(), so that the call below only collects an outcome that is already
    // there.
    ASSERT_TRUE(flow.isFinished());
    // Stays default-constructed if the flow returns normally, and the cancellation check below
    // then has to fail. An exception of another type is not caught and fails the test by itself.
    Error failure;
    try {
        flow.wait();
    } catch (const ErrorException& error) {
        failure = error.error();
    }
    EXPECT_TRUE(isCancellation(failure));
    EXPECT_EQ(sheetID(), "none");

    // Read afresh from the mount point and not taken from `before`, so that the checks see the
    // disk as it is now. Volume, partition scheme, a file and the empty list of destinations
    // together show that nothing was erased and nothing saved.
    const KLDiskRef after = KLDisk::initWithMountPoint(volume(kOldDrive));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->volumeUUID(), uuid);
    EXPECT_EQ(after->partitionScheme(), "MBR");
    EXPECT_TRUE(fs::exists(volume(kOldDrive) / "Holiday 2019" / "readme.txt"));
    EXPECT_TRUE(configuration->destinations().empty());
}

// A step that cannot be stopped shows how far it is and no cancel button; the next report, of a step that
// can be stopped, updates the same sheet with one.
TEST_F(SetupSheetsTest, TheProgressSheetShowsHowFarAStepIsAndCancelsOnlyWhatCanBeStopped) {
    // Unlike the sheets that ask something, a progress report is finished as soon as it is shown.
    // A flow can therefore report and go on working while the sheet stays up.
    auto shown = perform(Settings::FlowAction::reportProgress("Preparing “Backups of Studio”…", 0.4));
    settle();
    ASSERT_TRUE(shown.isFinished());
    ASSERT_EQ(sheetID(), "preparationProgressSheet");
    QDialog* sheet = sheetDialog();
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(find<QLabel>("Preparing “Backups of Studio”…"), nullptr);
    std::vector<QProgressBar*> bars;
    // findChildren() also returns hidden widgets, so only those visible within the sheet are
    // counted. The same filter is used for the buttons below.
    for (QProgressBar* bar : sheet->findChildren<QProgressBar*>())
        if (bar->isVisibleTo(sheet))
            bars.push_back(bar);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0]->minimum(), 0);
    // Qt shows a busy bar when minimum and maximum are both 0. With the minimum at 0, this
    // assertion also keeps the division below from dividing by zero.
    ASSERT_GT(bars[0]->maximum(), 0) << "a measured step, not a busy bar";
    // Turns the value into a percentage, so the check holds for different ranges: 40 of 0 to 100
    // gives 4000 / 100 = 40, and 400 of 0 to 1000 gives 40000 / 1000 = 40. The division drops the
    // remainder, so 399 of 1000 would come out as 39 and fail.
    EXPECT_EQ(100 * (bars[0]->value() - bars[0]->minimum()) / (bars[0]->maximum() - bars[0]->minimum()), 40);
    for (QAbstractButton* button : sheet->findChildren<QAbstractButton*>())
        EXPECT_FALSE(button->isVisibleTo(sheet)) << "nothing to cancel: " << button->text().toStdString();
    saveShot("progress-sheet.png");
    expectEverythingFits(sheet);

    // Shared with the callback instead of captured by reference: the sheet is still up when the
    // test's body ends, and a callback it still holds must not point to a local that is gone.
    auto cancelled = std::make_shared<int>(0);
    perform(Settings::FlowAction::reportProgress("Erasing “OLD DRIVE”…", std::nullopt,
                                                 [cancelled] { ++*cancelled; }));
    settle();
    // Comparing the pointers tells an update from a new sheet of the same kind. The next lines
    // depend on it too, since they read the bar through the pointer taken from the first report.
    EXPECT_EQ(sheetDialog(), sheet) << "updated in place";
    EXPECT_NE(find<QLabel>("Erasing “OLD DRIVE”…"), nullptr);
    EXPECT_EQ(bars[0]->maximum(), 0) << "unmeasured: Qt's busy bar";
    std::vector<QAbstractButton*> buttons;
    for (QAbstractButton* button : sheet->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(sheet))
            buttons.push_back(button);
    // One visible button is all there may be, so it can be clicked without knowing its text.
    ASSERT_EQ(buttons.size(), 1u);
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    settle();
    EXPECT_EQ(*cancelled, 1);
}

// Return and Escape on each setup sheet, pressed wherever the keyboard focus is on it: what the sheet
// answers its flow with, or that it stays.
TEST_F(SetupSheetsTest, TheSetupSheetsAnswerReturnAndEscapeAsTheyDeclare) {
    // `response` and `answers` are separate because nullopt alone would be ambiguous. Escape gives
    // answers = true with nullopt: the flow ends without a response. Return with nothing chosen
    // gives answers = false: the flow has not ended, and `response` is not looked at.
    struct Case {
        const char* name;
        // A function and not a finished action, so that availableVolume() is asked when the case
        // runs and not while the table is being built.
        std::function<Settings::FlowAction()> action;
        const char* sheet;
        Qt::Key key;
        std::function<void()> before;        // what the user does first
        std::optional<std::size_t> response; // the response's case; nullopt: none
        bool answers;                        // false: the sheet stays and the flow waits
    };
    // The index is taken from a throwaway response, so the table does not depend on the order in
    // which the response's cases are declared. Only the index is compared, so the contents of
    // these samples do not matter.
    const std::size_t choseVolume = Settings::FlowResponse::choseVolumeToSetUp(VolumeViewModel{}).index();
    const std::size_t choseOptions =
        Settings::FlowResponse::choseDestinationOptions(std::nullopt, "", "").index();
    auto chooseMedia = [&] { QTest::mouseClick(find<QLabel>("Media"), Qt::LeftButton); };
    // Flips the toggle, and so relies on a freshly opened options sheet starting with encryption
    // on. Once it is off, Return has no password to ask for.
    auto noEncryption = [&] {
        clickIndicator(
            qobject_cast<QCheckBox*>(screen->controlFor(nodeID(ui::NodeKind::toggle, "Encrypt Backup"))));
    };
    // Both sheets get the same three trials: Return with the needed input missing, Return with
    // nothing missing, and Escape. On the choice sheet, Escape is pressed with Media already
    // selected, to show that a selection is not submitted by cancelling.
    const std::vector<Case> cases = {
        {"choose: Return with nothing chosen does nothing",
         &Settings::FlowAction::chooseDestinationVolume,
         "chooseDestinationSheet",
         Qt::Key_Return,
         {},
         std::nullopt,
         false},
        {"choose: Return sets up the chosen volume", &Settings::FlowAction::chooseDestinationVolume,
         "chooseDestinationSheet", Qt::Key_Return, chooseMedia, choseVolume, true},
        {"choose: Escape cancels", &Settings::FlowAction::chooseDestinationVolume, "chooseDestinationSheet",
         Qt::Key_Escape, chooseMedia, std::nullopt, true},
        {"options: Return without a password waits for it",
         [&] {
             return Settings::FlowAction::chooseDestinationOptions(availableVolume("Media").id, true, false);
         },
         "destinationOptionsSheet",
         Qt::Key_Return,
         {},
         std::nullopt,
         false},
        {"options: Return submits",
         [&] {
             return Settings::FlowAction::chooseDestinationOptions(availableVolume("Media").id, true, false);
         },
         "destinationOptionsSheet", Qt::Key_Return, noEncryption, choseOptions, true},
        {"options: Escape cancels",
         [&] {
             return Settings::FlowAction::chooseDestinationOptions(availableVolume("Media").id, true, false);
         },
         "destinationOptionsSheet",
         Qt::Key_Escape,
         {},
         std::nullopt,
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto answer = perform(test.action());
        settle();
        ASSERT_EQ(sheetID(), test.sheet);
        // A case written with {} holds an empty function, which tests as false here and would
        // throw if it were called.
        if (test.before) {
            test.before();
            settle();
        }
        // The key goes to the widget that has the focus, as from a real keyboard. That widget gets
        // it first, so a field or button that swallowed Return or Escape would be noticed here.
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        ASSERT_TRUE(sheetDialog()->isAncestorOf(focused)) << "the sheet has the keyboard";
        QTest::keyClick(focused, test.key);
        settle();
        // Checked before wait() is called, and wait() is called only in the cases that are meant
        // to answer. In the others it would be waiting for a response that nobody gives.
        EXPECT_EQ(answer.isFinished(), test.answers);
        if (test.answers) {
            const auto response = answer.wait();
            EXPECT_EQ(response ? std::optional<std::size_t>(response->index()) : std::nullopt, test.response);
        } else {
            EXPECT_EQ(sheetID(), test.sheet) << "the sheet stays";
        }
        // The cases share one window, and those that wait still have their sheet up at this point.
        // The next case must start from "none", or its own sheet could be mistaken for the one
        // left behind.
        perform(Settings::FlowAction::dismissSheet());
        settle();
        ASSERT_EQ(sheetID(), "none");
    }

    // The progress sheet's cancel button is its Escape.
    auto cancelled = std::make_shared<int>(0);
    perform(Settings::FlowAction::reportProgress("Erasing “OLD DRIVE”…", std::nullopt,
                                                 [cancelled] { ++*cancelled; }));
    settle();
    ASSERT_EQ(sheetID(), "preparationProgressSheet");
    // Sent to the main window and not to a widget on the sheet; it still has to reach the sheet's
    // cancel action, and exactly once.
    QTest::keyClick(screen->windowWidget(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(*cancelled, 1);
}

// The journey a user makes in the window: the footer's button, the Media disk, a password and hint, Done;
// the flow ends with the destination saved and its backup volume beside the films.
TEST_F(SetupSheetsTest, TheMediaDiskIsSetUpInTheWindow) {
    // Called for its effect, before the flow gets as far as storing the password that the end of
    // this test reads back.
    SecretServiceSession::shared();
    QTest::mouseClick(find<QPushButton>("Add Backup Disk…"), Qt::LeftButton);
    settle();
    ASSERT_EQ(sheetID(), "chooseDestinationSheet");
    QTest::mouseClick(find<QLabel>("Media"), Qt::LeftButton);
    settle();
    auto* setUp = find<QPushButton>("Set Up Disk…");
    ASSERT_NE(setUp, nullptr);
    // A click on a disabled button does nothing. Without this check, a selection that failed would
    // only show up later as a missing options sheet.
    ASSERT_TRUE(setUp->isEnabled()) << "Media is selected";
    QTest::mouseClick(setUp, Qt::LeftButton);
    settle();
    ASSERT_EQ(sheetID(), "destinationOptionsSheet");
    // Both fields get the same text, since the second confirms the first. Each field is looked up
    // just before typing, and the window settles after it so that the pane has taken the text in
    // before the next one is filled.
    for (const char* label : {"New Password", "Re-enter Password"}) {
        auto* field = qobject_cast<QLineEdit*>(screen->controlFor(nodeID(ui::NodeKind::secureField, label)));
        ASSERT_NE(field, nullptr) << label;
        QTest::keyClicks(field, "window-secret-77");
        settle();
    }
    auto* hint = qobject_cast<QLineEdit*>(screen->controlFor(nodeID(ui::NodeKind::textField, "Hint")));
    ASSERT_NE(hint, nullptr);
    QTest::keyClicks(hint, "the window one");
    settle();
    QTest::mouseClick(find<QPushButton>("Done"), Qt::LeftButton);
    // Waits for up to 200 rounds of 5 ms, about a second plus the time spent settling, and stops
    // as soon as a destination is saved. Running out is not reported here; the size check below
    // fails instead.
    for (int i = 0; i < 200 && configuration->destinations().empty(); ++i) {
        settle();
        QTest::qWait(5);
    }
    // The loop ends once the destination is there, which can be before the sheet has gone, so the
    // window gets one more turn.
    settle();
    EXPECT_EQ(sheetID(), "none");
    EXPECT_EQ(find<QMessageBox>(""), nullptr);
    const auto destinations = configuration->destinations();
    ASSERT_EQ(destinations.size(), 1u);
    // The new volume is named after the computer that the fixture calls "Studio". Finding it at
    // its mount point shows that it was really made, and its UUID then ties the saved destination
    // to it.
    const KLDiskRef made = KLDisk::initWithMountPoint(volume("Backups of Studio"));
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->isEncrypted());
    EXPECT_EQ(destinations.front().volumeUUID(), made->volumeUUID());
    EXPECT_TRUE(fs::exists(volume("Media") / "Films" / "list.txt"));
    KeychainHelper keychain;
    // The password is filed under the destination's ID, so this checks the text typed in the
    // window as well as the key it was saved under.
    EXPECT_EQ(keychain.retrieveSyncableKeychainPasswordForAccount(destinations.front().destinationID()),
              "window-secret-77");
    // Removed by hand because the secret service session is shared and this fixture's TearDown()
    // does not clear the keychain.
    keychain.deleteSyncableKeychainPasswordForAccount(destinations.front().destinationID());
    // Countdowns that the finished setup may have started must not fire once TearDown() has taken
    // the configuration and the world away.
    Countdown::cancelAll();
}

constexpr char kSharePassword[] = "s3cret"; // alex's account on the server
// The three passwords differ from one another, so a failing log check tells which of them was
// written out.
constexpr char kImagePassword[] = "image pass 9";
constexpr char kWrongPassword[] = "wrong one 3";

// The same window with the share "Backups" on the server "Office NAS", the sign-in dialog in the registry
// that the Qt screen shows, and a stand-in keelsond for the password check of an existing backup.
class ShareSetupSheetsTest : public SetupSheetsTest {
protected:
    // The disks come first, then the share, all before the first snapshot is made, so that
    // "Backups" is listed from the start. The prompt and the daemon have to be in place before a
    // flow mounts the share or checks a password.
    void furnish() override {
        SetupSheetsTest::furnish();
        SecretServiceSession::shared();
        world::ShareRecord backups;
        backups.name = "Backups";
        backups.access = {{"alex", world::AccessRight::ReadWrite}};
        addShare(*world, "nas.local", backups);
        // Set for the whole process and not just for this fixture, which is why TearDown() takes
        // it back.
        NCSetSignInPrompt(std::make_shared<PromptRegistrySignInPrompt>());
        daemon = std::make_unique<RecordingDaemon>(**world, &answerPasswordCheck);
    }
    // The order matters. Countdowns and the daemon stop while the world they work on still exists,
    // and the saved passwords are deleted while the configuration can still name its destinations.
    // The base class goes last, because it releases the configuration and the world.
    void TearDown() override {
        Countdown::cancelAll();
        daemon.reset();
        NCSetSignInPrompt(nullptr);
        for (const auto& destination : configuration->destinations())
            KeychainHelper().deleteSyncableKeychainPasswordForAccount(destination.destinationID());
        SetupSheetsTest::TearDown();
    }

    bool anythingMounted() const {
        // The existence check has to come first: fs::is_empty() throws for a folder that is not
        // there, as may be the case before anything has been mounted.
        return fs::exists((*world)->mountsDirectory()) && !fs::is_empty((*world)->mountsDirectory());
    }
    // This computer's image on the share "Backups".
    std::shared_ptr<KLDiskImage> addImage(const std::string& password) {
        return addThisComputersImage(*world, "nas.local", "Backups", password);
    }

    // The footer's button, the share's row, Set Up Disk…
    void chooseBackups() {
        // An ASSERT in a helper leaves only the helper, not the test. After a failure here the
        // caller goes on, and its own wait for the next dialog or alert then fails as well.
        QTest::mouseClick(find<QPushButton>("Add Backup Disk…"), Qt::LeftButton);
        settle();
        ASSERT_EQ(sheetID(), "chooseDestinationSheet");
        auto* row = find<QLabel>("Backups");
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton);
        settle();
        auto* setUp = find<QPushButton>("Set Up Disk…");
        ASSERT_NE(setUp, nullptr);
        ASSERT_TRUE(setUp->isEnabled()) << "Backups is selected";
        QTest::mouseClick(setUp, Qt::LeftButton);
        settle();
    }

    // The sign-in dialog: the one prompt dialog with a password field.
    QDialog* signInDialog() const {
        // The visible password field is what marks the dialog, as alerts have none. The options
        // sheet has such fields too, so this relies on modalWidgets() holding prompts and not
        // sheets; the check that no sign-in dialog is left once the options sheet is up depends on
        // that.
        for (QWidget* widget : screen->modalWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
                for (auto* edit : dialog->findChildren<QLineEdit*>())
                    if (edit->echoMode() == QLineEdit::Password)
                        return dialog;
        return nullptr;
    }
    // Goes by the accessible name, because the visible texts "Name" and "Password" are labels of
    // their own beside the fields. A field that a screen reader could not name would not be found.
    static QLineEdit* fieldOf(QDialog* dialog, const QString& label) {
        for (auto* edit : dialog->findChildren<QLineEdit*>())
            if (edit->accessibleName() == label)
                return edit;
        return nullptr;
    }
    // Searches below `top` only, since a text such as "Cancel" can be on a sheet and on an alert.
    // Hidden buttons are passed over, and the text has to match exactly.
    static QPushButton* buttonOf(QWidget* top, const QString& text) {
        for (auto* button : top->findChildren<QPushButton*>())
            if (button->isVisibleTo(top) && button->text() == text)
                return button;
        return nullptr;
    }

    // Types into the dialog as a user does, the proposed name replaced, and signs in.
    void signIn(const std::string& user, const std::string& password) {
        // The dialog appears only when the mount asks for an account, a moment after Set Up Disk…
        // is pressed, so settling once would not be enough.
        ASSERT_TRUE(waitUntil([&] { return signInDialog() != nullptr; })) << "no sign-in dialog";
        QDialog* dialog = signInDialog();
        QLineEdit* name = fieldOf(dialog, "Name");
        QLineEdit* secret = fieldOf(dialog, "Password");
        ASSERT_NE(name, nullptr);
        ASSERT_NE(secret, nullptr);
        // With the proposed name selected, the first key replaces it; otherwise the typed name
        // would be added to it and the server would be given an account it does not know.
        name->selectAll();
        QTest::keyClicks(name, QString::fromStdString(user));
        QTest::keyClicks(secret, QString::fromStdString(password));
        QTest::mouseClick(buttonOf(dialog, "Sign In"), Qt::LeftButton);
        settle();
    }

    QMessageBox* waitForAlert(const QString& title) {
        // The result is dropped on purpose: after a timeout the search below returns null, which
        // the callers assert on.
        waitUntil([&] { return find<QMessageBox>(title) != nullptr; });
        return find<QMessageBox>(title);
    }

    // The options sheet's Cancel chooses again; the choice's Cancel ends the flow, the share unmounted.
    void cancelToTheEnd() {
        // Expects the caller to have just pressed Cancel on the options sheet or on an alert, and
        // waits for the choice to come back before cancelling that as well.
        ASSERT_TRUE(waitUntil([&] { return sheetID() == "chooseDestinationSheet"; })) << sheetID();
        QTest::mouseClick(find<QPushButton>("Cancel"), Qt::LeftButton);
        // Both conditions are in one wait because unmounting runs on after the sheet has closed;
        // checked separately, the share could still be found mounted.
        EXPECT_TRUE(waitUntil([&] { return sheetID() == "none" && !anythingMounted(); }));
        EXPECT_TRUE(ui::PromptRegistry::shared().pending().empty());
        EXPECT_TRUE(configuration->destinations().empty());
    }

    std::unique_ptr<RecordingDaemon> daemon;
};

// The sign-in dialog over the progress sheet, as a user meets it: the server named, a name and an empty
// password; what is typed there signs in and the options sheet follows.
TEST_F(ShareSetupSheetsTest, TheSignInDialogShowsOverTheMountingSheetAndSignsIn) {
    // Opened before the share is chosen, so that everything logged while signing in falls within
    // the capture.
    log::ScopedCapture capture;
    chooseBackups();
    ASSERT_TRUE(waitUntil([&] { return signInDialog() != nullptr; })) << "no sign-in dialog";
    QDialog* dialog = signInDialog();
    EXPECT_EQ(sheetID(), "preparationProgressSheet");
    EXPECT_NE(find<QLabel>("Mounting “Backups” from “Office NAS”…"), nullptr);
    // The dialog belongs to the window and not to the progress sheet, so it does not depend on a
    // sheet that comes and goes with the flow.
    EXPECT_EQ(dialog->parentWidget(), screen->windowWidget());
    EXPECT_EQ(dialog->windowTitle(), "Sign In");
    std::vector<std::string> texts;
    for (auto* label : dialog->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(dialog))
            continue;
        // The picture's label has no text either, so an empty text alone is no fault. Only a label
        // with neither text nor picture would leave a gap in the dialog.
        if (label->text().isEmpty())
            EXPECT_FALSE(label->pixmap().isNull()) << "an empty line between the title and the fields";
        else
            texts.push_back(label->text().toStdString());
    }
    EXPECT_THAT(texts, ::testing::UnorderedElementsAre(
                           "Enter your name and password for the server “Office NAS”.", "Name", "Password"));
    QLineEdit* name = fieldOf(dialog, "Name");
    QLineEdit* password = fieldOf(dialog, "Password");
    ASSERT_NE(name, nullptr);
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(name->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(password->text().isEmpty());
    EXPECT_NE(buttonOf(dialog, "Cancel"), nullptr);
    auto* signInButton = buttonOf(dialog, "Sign In");
    ASSERT_NE(signInButton, nullptr);
    // The default button is the one that Return presses, so a user can sign in straight from the
    // password field.
    EXPECT_TRUE(signInButton->isDefault());
    saveShot("sign-in-prompt.png");
    expectEverythingFits(dialog);

    signIn("alex", kSharePassword);
    ASSERT_TRUE(waitUntil([&] { return sheetID() == "destinationOptionsSheet"; })) << sheetID();
    EXPECT_EQ(signInDialog(), nullptr);
    EXPECT_NE(find<QLabel>("New Password"), nullptr) << "a new backup's options";
    // Cancel on the options sheet leads back to the choice of a volume, which is where
    // cancelToTheEnd() takes over.
    QTest::mouseClick(find<QPushButton>("Cancel"), Qt::LeftButton);
    cancelToTheEnd();
    // The session that the dialog's answer opened is logged with its password masked, and nowhere in full.
    EXPECT_TRUE(capture->anyLineContains("\"UserName\": \"alex\", \"Password\": \"********\""));
    // This means something only together with the masked line found above: a capture that had
    // recorded nothing would pass it too.
    EXPECT_FALSE(capture->anyLineContains(kSharePassword));
}

// An existing encrypted backup of this computer: the alert asks whether to use or erase it; its Cancel
// chooses again and keeps the backup.
TEST_F(ShareSetupSheetsTest, AnExistingEncryptedBackupIsAskedAbout) {
    log::ScopedCapture capture;
    // The image has to be on the share before it is chosen, since the flow looks for an existing
    // backup once the share is mounted.
    auto image = addImage(kImagePassword);
    chooseBackups();
    signIn("alex", kSharePassword);
    const QString title = "“Backups” already contains an existing (encrypted) backup for this computer.";
    QMessageBox* box = waitForAlert(title);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->window(), screen->windowWidget());
    EXPECT_EQ(box->informativeText(),
              "Would you like to continue using the existing backup or erase the existing backup?");
    QStringList buttons;
    for (QAbstractButton* button : box->buttons())
        buttons.push_back(button->text());
    EXPECT_THAT(buttons,
                ::testing::UnorderedElementsAre("Use Existing Backup", "Erase Existing Backup", "Cancel"));
    ASSERT_NE(box->defaultButton(), nullptr);
    // Return on this alert therefore continues with the backup; erasing it takes a deliberate
    // click.
    EXPECT_EQ(box->defaultButton()->text(), "Use Existing Backup");
    auto* erase = buttonOf(box, "Erase Existing Backup");
    ASSERT_NE(erase, nullptr);
    const QColor color = erase->palette().color(QPalette::Active, QPalette::ButtonText);
    EXPECT_GT(color.red(), 3 * color.green()) << "erasing reads as destructive";
    EXPECT_EQ(signInDialog(), nullptr);
    saveShot("existing-backup-alert.png");
    expectEverythingFits(box);

    QTest::mouseClick(buttonOf(box, "Cancel"), Qt::LeftButton);
    settle();
    EXPECT_EQ(find<QMessageBox>(title), nullptr);
    cancelToTheEnd();
    // Looked for after the share has been unmounted, so the image is found in the server's own
    // folder and not through a mount.
    EXPECT_TRUE(fs::exists(image->url().path())) << "the existing backup is kept";
    EXPECT_FALSE(capture->anyLineContains(kSharePassword));
}

// The existing backup's password alone is asked for; a wrong one is said so and asked for again, the right
// one finishes with the share unmounted.
TEST_F(ShareSetupSheetsTest, TheExistingBackupsPasswordIsAskedForUntilItIsRight) {
    log::ScopedCapture capture;
    auto image = addImage(kImagePassword);
    chooseBackups();
    signIn("alex", kSharePassword);
    QMessageBox* box =
        waitForAlert("“Backups” already contains an existing (encrypted) backup for this computer.");
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(buttonOf(box, "Use Existing Backup"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheetID() == "destinationOptionsSheet"; })) << sheetID();
    QDialog* sheet = sheetDialog();
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(find<QLabel>("Backups"), nullptr);
    EXPECT_NE(find<QLabel>("Enter the password for the existing encrypted backup."), nullptr);
    EXPECT_EQ(find<QLabel>("New Password"), nullptr);
    // Walks over the visible widgets by type and not by text, so a toggle, slider or quota choice
    // under another label would be caught as well.
    for (QWidget* widget : sheet->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(sheet))
            continue;
        EXPECT_TRUE(qobject_cast<QCheckBox*>(widget) == nullptr &&
                    qobject_cast<QSlider*>(widget) == nullptr &&
                    qobject_cast<QRadioButton*>(widget) == nullptr)
            << "no encryption toggle and no limit: " << widget->metaObject()->className() << " "
            << textOf(widget).toStdString();
    }
    // Looked up anew at each use, because the wrong password closes this sheet and the flow opens
    // another. A pointer kept from the first sheet would not belong to the second.
    auto passwordField = [&] {
        return qobject_cast<QLineEdit*>(
            screen->controlFor(nodeID(ui::NodeKind::secureField, "Encryption Password")));
    };
    ASSERT_NE(passwordField(), nullptr);
    EXPECT_EQ(passwordField()->echoMode(), QLineEdit::Password);

    QTest::keyClicks(passwordField(), kWrongPassword);
    settle();
    saveShot("password-sheet.png");
    expectEverythingFits(sheet);
    QTest::mouseClick(find<QPushButton>("Done"), Qt::LeftButton);
    QMessageBox* wrong = waitForAlert("The password was incorrect.");
    ASSERT_NE(wrong, nullptr);
    expectEverythingFits(wrong);
    EXPECT_EQ(sheetID(), "none") << "the alert on the window, the sheet gone";
    // Dismissing the alert sends the flow back to ask again, on a new sheet and without signing in
    // to the server a second time.
    QTest::mouseClick(buttonOf(wrong, "OK"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheetID() == "destinationOptionsSheet"; })) << "asked again";
    ASSERT_NE(passwordField(), nullptr);
    EXPECT_TRUE(passwordField()->text().isEmpty()) << "the wrong password is not kept";
    QTest::keyClicks(passwordField(), kImagePassword);
    settle();
    QTest::mouseClick(find<QPushButton>("Done"), Qt::LeftButton);
    // The destination, the closed sheet and the unmounted share do not arrive at the same moment,
    // so all three are awaited together before anything is counted.
    ASSERT_TRUE(waitUntil(
        [&] { return !configuration->destinations().empty() && sheetID() == "none" && !anythingMounted(); }));
    EXPECT_EQ(screen->screen().layers.size(), 1u) << "nothing over the window";
    EXPECT_TRUE(screen->modalWidgets().empty());
    // The wrong password and the right one make one message each: a try is neither sent twice nor
    // settled without asking the daemon.
    EXPECT_EQ(daemon->messages().size(), 2u) << "one check a try";
    const auto destinations = configuration->destinations();
    ASSERT_EQ(destinations.size(), 1u);
    ASSERT_TRUE(destinations.front().networkURL());
    // The saved address keeps the name that was typed in the sign-in dialog but not its password.
    EXPECT_EQ(destinations.front().networkURL()->absoluteString(), "smb://alex@nas.local/Backups");
    EXPECT_EQ(destinations.front().lastKnownEncryptionState(), 2);
    EXPECT_TRUE(fs::exists(image->url().path())) << "the existing backup is kept";
    // The capture has been open since before the share was chosen, so it covers the sign-in and
    // both tries. The refused password must stay out of the log just like the two that were
    // accepted.
    for (const char* password : {kSharePassword, kWrongPassword, kImagePassword})
        EXPECT_FALSE(capture->anyLineContains(password)) << password;
}

} // namespace
} // namespace kl::test
