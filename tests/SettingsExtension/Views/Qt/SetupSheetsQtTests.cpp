// The setup sheets of the pane in real Qt windows: what a user sees on them and can press there, and the
// pictures of them that the docs show.
#include "Platform/Foundation/Error.h"
#include "Platform/Keelson/Countdown.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLCorvelEvent.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/Services/Authorization/AuthenticatedOperation.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/World.h"
#include "SettingsExtension/SettingsFlows/FlowAction.h"
#include "SettingsExtension/Utility/KeychainHelper.h"
#include "SettingsExtension/Utility/PreparationController.h"
#include "SettingsExtension/Views/MainSettingsView.h"
#include "tests/Platform/UI/Qt/QtTesting.h"
#include "tests/Support/AuthorizationFakes.h"
#include "tests/Support/DiskFixtures.h"
#include "tests/Support/RecordingFlowPerformer.h"
#include "tests/Support/SecretServiceSession.h"
#include "tests/Support/TestWorld.h"

#include <QAbstractButton>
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
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kl::test {
namespace {

namespace fs = std::filesystem;
using ui::testing::QtScreenTest;

constexpr char kOldDrive[] = "OLD DRIVE";

// What the pane controller publishes, as the test pane's state, and the screen it renders.
struct Published {
    ui::State<std::optional<IntegratedViewModel>> snapshot;
    ui::State<std::optional<KLCorvelEvent>> event;
    ui::State<std::optional<MainSettingsView::DeepLinkAnchorKey>> anchor;
    std::shared_ptr<MainSettingsView> screen;
};

// Shows the main screen attached here, so that the test keeps the performer that flows act on.
struct Pane {
    std::shared_ptr<KLConfiguration> configuration;
    std::optional<IntegratedViewModel> initialSnapshot;
    std::shared_ptr<Published> published;

    ui::Node body(ui::Context& context) const {
        published->snapshot = context.state<std::optional<IntegratedViewModel>>("snapshot", initialSnapshot);
        published->event = context.state<std::optional<KLCorvelEvent>>("event", std::nullopt);
        published->anchor =
            context.state<std::optional<MainSettingsView::DeepLinkAnchorKey>>("anchor", std::nullopt);
        MainSettingsView main(configuration, published->snapshot.binding(), published->event.binding(),
                              published->anchor.binding());
        published->screen = main.attached(context);
        return published->screen->content();
    }
};

struct Blank {
    ui::Node body(ui::Context&) const { return ui::Empty(); }
};

world::WorldDescription studio() {
    world::WorldDescription description;
    description.computerName = "Studio";
    return description;
}

// Where the pictures go: the build tree's screenshot folder, or here outside ctest.
fs::path screenshotPath(const std::string& name) {
    const char* binary = std::getenv("KL_BINARY_DIR");
    const fs::path folder = binary != nullptr && *binary != '\0' ? fs::path(binary) / "tests" / "screenshots"
                                                                 : fs::current_path();
    fs::create_directories(folder);
    return folder / name;
}

// Clicks a check box or radio button next to its indicator: a click in the middle of a stretched one misses.
void clickIndicator(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
}

// A window of the computer "Studio" with its internal disk, a container disk with films on it and an old
// drive of the legacy kind, the main screen on it, and an administrator who allows everything.
class SetupSheetsTest : public QtScreenTest {
protected:
    void SetUp() override {
        QtScreenTest::SetUp();
        screen->setTitle("Keelson");
        screen->resize(680, 560);
        world = std::make_unique<TestWorld>(studio());
        configuration = std::make_shared<KLConfiguration>(
            std::make_shared<WorldUserUtilities>(world->shared()), world->shared());
        AuthenticatedOperation::setBackend(std::make_shared<AllowingAuthorization>());

        addInternalDisk(*world);
        addMediaDisk(*world);
        addOldDrive(*world);

        show(Pane{configuration, IntegratedViewModel::make(*configuration, world->shared()), published});
    }
    void TearDown() override {
        // Taking the screen away ends every flow still waiting on one of its sheets.
        show(Blank{});
        published.reset();
        QtScreenTest::TearDown();
        AuthenticatedOperation::setBackend(nullptr);
        configuration.reset();
        world.reset();
    }

    fs::path volume(const std::string& name) const { return (*world)->volumesDirectory() / name; }

    VolumeViewModel availableVolume(const std::string& name) const {
        const auto snapshot = published->snapshot.get();
        if (snapshot && snapshot->availableVolumeViewModels)
            for (const VolumeViewModel& candidate : *snapshot->availableVolumeViewModels)
                if (candidate.name == name)
                    return candidate;
        throw std::runtime_error("no available volume " + name);
    }

    // Sends an action as a flow would, from a main-actor task.
    TaskHandle<std::optional<Settings::FlowResponse>> perform(Settings::FlowAction action) {
        return kl::test::perform(*published->screen, std::move(action));
    }

    std::string sheetID() const {
        const auto shown = published->screen->presentedSheet();
        return shown ? std::string(shown->id()) : std::string("none");
    }
    // The dialog of the one sheet shown over the window.
    QDialog* sheetDialog() const {
        const auto& layers = screen->screen().layers;
        if (layers.size() < 2)
            return nullptr;
        return qobject_cast<QDialog*>(screen->layerWidget(layers[1].id));
    }

    // Nothing on the sheet hangs over its edge or is cut short: a user reads every line in full.
    static void expectEverythingFits(QWidget* top) {
        ASSERT_NE(top, nullptr);
        for (QWidget* widget : top->findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(top) || widget->size().isEmpty())
                continue;
            const QString what = QString::fromLatin1(widget->metaObject()->className()) + " “" +
                                 ui::testing::QtScreenTest::textOf(widget) + "”";
            const QRect inTop(widget->mapTo(top, QPoint(0, 0)), widget->size());
            EXPECT_TRUE(top->rect().contains(inTop))
                << what.toStdString() << " at " << inTop.x() << "," << inTop.y() << " " << inTop.width()
                << "×" << inTop.height() << " outside " << top->width() << "×" << top->height();
            if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty()) {
                if (label->wordWrap()) {
                    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << what.toStdString();
                } else {
                    EXPECT_GE(label->width(), label->sizeHint().width()) << what.toStdString();
                }
            }
            if (auto* button = qobject_cast<QPushButton*>(widget)) {
                EXPECT_GE(button->width(), button->sizeHint().width()) << what.toStdString();
            }
        }
    }

    void saveShot(const std::string& name) {
        const fs::path path = screenshotPath(name);
        std::string error;
        ASSERT_TRUE(screen->saveScreenshot(path.string(), &error)) << error;
        const QImage image(QString::fromStdString(path.string()));
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), screen->windowWidget()->width());
        EXPECT_GE(image.height(), screen->windowWidget()->height());
    }

    std::unique_ptr<TestWorld> world;
    std::shared_ptr<KLConfiguration> configuration;
    std::shared_ptr<Published> published = std::make_shared<Published>();
};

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

    auto* done = find<QPushButton>("Done");
    ASSERT_NE(done, nullptr);
    QTest::mouseClick(done, Qt::LeftButton);
    settle();
    auto* missing = find<QLabel>("A password is required.");
    ASSERT_NE(missing, nullptr);
    const QColor color = missing->palette().color(QPalette::Active, QPalette::WindowText);
    EXPECT_GT(color.red(), 3 * color.green()) << "the warning is red";
    EXPECT_NE(find<QLabel>("A password hint is required."), nullptr);
    EXPECT_EQ(sheetID(), "destinationOptionsSheet") << "the sheet stays for the password";
    EXPECT_FALSE(answer.isFinished());
    saveShot("options-sheet.png");
    expectEverythingFits(sheet);
}

TEST_F(SetupSheetsTest, DecliningTheEraseOfAnOldDriveLeavesItAsItWas) {
    const VolumeViewModel oldDrive = availableVolume(kOldDrive);
    const KLDiskRef before = KLDisk::initWithMountPoint(volume(kOldDrive));
    ASSERT_TRUE(before);
    const std::string uuid = before->volumeUUID();
    auto flow = spawn(MainActor::shared(), &kl::prepareDestination,
                      std::shared_ptr<SettingsFlowPerformer>(published->screen), oldDrive);
    settle();
    ASSERT_EQ(sheetID(), "destinationOptionsSheet");

    auto* encrypt =
        qobject_cast<QCheckBox*>(screen->controlFor(nodeID(ui::NodeKind::toggle, "Encrypt Backup")));
    ASSERT_NE(encrypt, nullptr);
    ASSERT_TRUE(encrypt->isChecked());
    clickIndicator(encrypt);
    settle();
    EXPECT_FALSE(encrypt->isChecked());
    EXPECT_EQ(find<QLabel>("New Password"), nullptr) << "no password without encryption";
    QTest::mouseClick(find<QPushButton>("Done"), Qt::LeftButton);
    settle();

    const QString title = "Do you want to erase “OLD DRIVE” so it can be used for Keelson?";
    auto* box = find<QMessageBox>(title);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), screen->windowWidget()) << "on the window, the options sheet gone";
    EXPECT_EQ(sheetID(), "none");
    EXPECT_EQ(
        box->informativeText(),
        "Erasing will destroy all information on “OLD DRIVE” and can’t be undone.\n\nThe volume must be "
        "erased because it has an incompatible file system.");
    QStringList buttons;
    for (QAbstractButton* button : box->buttons())
        buttons.push_back(button->text());
    EXPECT_THAT(buttons, ::testing::UnorderedElementsAre("Erase “OLD DRIVE”", "Select A Different Volume"));
    saveShot("erase-alert.png");
    expectEverythingFits(box);

    QTest::mouseClick(find<QPushButton>("Select A Different Volume"), Qt::LeftButton);
    settle();
    EXPECT_EQ(find<QMessageBox>(title), nullptr);
    ASSERT_EQ(sheetID(), "chooseDestinationSheet") << "the user chooses again";
    QTest::mouseClick(find<QPushButton>("Cancel"), Qt::LeftButton);
    settle();
    ASSERT_TRUE(flow.isFinished());
    Error failure;
    try {
        flow.wait();
    } catch (const ErrorException& error) {
        failure = error.error();
    }
    EXPECT_TRUE(isCancellation(failure));
    EXPECT_EQ(sheetID(), "none");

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
    auto shown = perform(Settings::FlowAction::reportProgress("Preparing “Backups of Studio”…", 0.4));
    settle();
    ASSERT_TRUE(shown.isFinished());
    ASSERT_EQ(sheetID(), "preparationProgressSheet");
    QDialog* sheet = sheetDialog();
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(find<QLabel>("Preparing “Backups of Studio”…"), nullptr);
    std::vector<QProgressBar*> bars;
    for (QProgressBar* bar : sheet->findChildren<QProgressBar*>())
        if (bar->isVisibleTo(sheet))
            bars.push_back(bar);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0]->minimum(), 0);
    ASSERT_GT(bars[0]->maximum(), 0) << "a measured step, not a busy bar";
    EXPECT_EQ(100 * (bars[0]->value() - bars[0]->minimum()) / (bars[0]->maximum() - bars[0]->minimum()), 40);
    for (QAbstractButton* button : sheet->findChildren<QAbstractButton*>())
        EXPECT_FALSE(button->isVisibleTo(sheet)) << "nothing to cancel: " << button->text().toStdString();
    saveShot("progress-sheet.png");
    expectEverythingFits(sheet);

    auto cancelled = std::make_shared<int>(0);
    perform(Settings::FlowAction::reportProgress("Erasing “OLD DRIVE”…", std::nullopt,
                                                 [cancelled] { ++*cancelled; }));
    settle();
    EXPECT_EQ(sheetDialog(), sheet) << "updated in place";
    EXPECT_NE(find<QLabel>("Erasing “OLD DRIVE”…"), nullptr);
    EXPECT_EQ(bars[0]->maximum(), 0) << "unmeasured: Qt's busy bar";
    std::vector<QAbstractButton*> buttons;
    for (QAbstractButton* button : sheet->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(sheet))
            buttons.push_back(button);
    ASSERT_EQ(buttons.size(), 1u);
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    settle();
    EXPECT_EQ(*cancelled, 1);
}

// The journey a user makes in the window: the footer's button, the Media disk, a password and hint, Done;
// the flow ends with the destination saved and its backup volume beside the films.
TEST_F(SetupSheetsTest, TheMediaDiskIsSetUpInTheWindow) {
    SecretServiceSession::shared();
    QTest::mouseClick(find<QPushButton>("Add Backup Disk…"), Qt::LeftButton);
    settle();
    ASSERT_EQ(sheetID(), "chooseDestinationSheet");
    QTest::mouseClick(find<QLabel>("Media"), Qt::LeftButton);
    settle();
    auto* setUp = find<QPushButton>("Set Up Disk…");
    ASSERT_NE(setUp, nullptr);
    ASSERT_TRUE(setUp->isEnabled()) << "Media is selected";
    QTest::mouseClick(setUp, Qt::LeftButton);
    settle();
    ASSERT_EQ(sheetID(), "destinationOptionsSheet");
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
    for (int i = 0; i < 200 && configuration->destinations().empty(); ++i) {
        settle();
        QTest::qWait(5);
    }
    settle();
    EXPECT_EQ(sheetID(), "none");
    EXPECT_EQ(find<QMessageBox>(""), nullptr);
    const auto destinations = configuration->destinations();
    ASSERT_EQ(destinations.size(), 1u);
    const KLDiskRef made = KLDisk::initWithMountPoint(volume("Backups of Studio"));
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->isEncrypted());
    EXPECT_EQ(destinations.front().volumeUUID(), made->volumeUUID());
    EXPECT_TRUE(fs::exists(volume("Media") / "Films" / "list.txt"));
    KeychainHelper keychain;
    EXPECT_EQ(keychain.retrieveSyncableKeychainPasswordForAccount(destinations.front().destinationID()),
              "window-secret-77");
    keychain.deleteSyncableKeychainPasswordForAccount(destinations.front().destinationID());
    Countdown::cancelAll();
}

} // namespace
} // namespace kl::test
