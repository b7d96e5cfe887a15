// The configured destinations and the options sheet in a real Qt window: drops on the exclusions list, a
// row's context menu, and the pictures of them that the docs show.
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Services/Workspace/IconService.h"
#include "Platform/UI/Qt/QtWidgetTree.h"
#include "tests/SettingsExtension/Views/Qt/QtPaneTesting.h"
#include "tests/Support/RecordingDaemon.h"

#include <QAction>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QList>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kl::test {
namespace {

namespace fs = std::filesystem;

// These names are searched for on the screen, and the texts of the error, the menus and the alert
// repeat some of them literally. Renaming one means changing those strings too.
constexpr char kBusy[] = "Studio Backup";
constexpr char kFailed[] = "Travel Disk";
constexpr char kIdle[] = "Backups";
// In seconds: 24 × 60 × 60.
constexpr double kDay = 86400;

// The result is dereferenced at once, so the dictionary must satisfy fromDictionary. The volume
// UUID is derived from the id: \"B\" becomes \"UUID-B\", which keeps the volumes distinct.
BackupDestination storedDestination(const std::string& id) {
    return *BackupDestination::fromDictionary(Dictionary{{kDestinationIDKey, id},
                                                         {kDestinationKindKey, kDestinationKindLocal},
                                                         {kDestinationVolumeUUIDKey, "UUID-" + id}});
}

DestinationViewModel destination(std::string id, std::string name, std::string description) {
    DestinationViewModel model;
    // Copies the id before the next line moves it away; swapping the two would leave the model
    // with a moved-from id.
    model.id = id;
    model.destinationID = std::move(id);
    model.displayName = std::move(name);
    model.volumeDescription = std::move(description);
    model.icon = IconService::diskIcon(DiskIconKind::External);
    return model;
}

ExcludedItemViewModel excludedItem(const fs::path& path, std::optional<std::string> destinationUUID = {}) {
    ExcludedItemViewModel item;
    // The directory test asks the disk, so a folder has to exist by now to get a directory URL; a
    // missing path counts as a file.
    item.url = URL::fileURL(path.string(), fs::is_directory(path));
    item.displayName = path.filename().string();
    item.image = IconService::fileIcon(path);
    item.destinationUUID = std::move(destinationUUID);
    return item;
}

// The node of that kind in a layer's tree, depth first.
const ui::Node* findKind(const ui::Node& node, ui::NodeKind kind) {
    if (node.kind == kind)
        return &node;
    // A node is tested before its children and the children in order, so an outer match wins over
    // a nested one and the first sibling over later ones.
    for (const ui::Node& child : node.children)
        if (const ui::Node* found = findKind(child, kind))
            return found;
    return nullptr;
}

// Three destinations stored and shown: one backing up, one whose last backup failed, one idle with its
// history; a few items excluded from every backup and one from the idle destination alone.
class DestinationListQtTest : public QtPaneTest {
protected:
    void furnish() override {
        Error error;
        ASSERT_TRUE((*world)->updateDescription(
            [](world::WorldDescription& description, Error*) {
                // The options sheet test expects the battery checkbox, which needs a computer with
                // a battery as well as daily backups.
                description.battery = world::BatteryState{true, false};
                return true;
            },
            &error))
            << error.description();
        // These ids must match the ones in initialSnapshot: the rows come from the snapshot, while
        // forgetting a destination is checked against the configuration.
        for (const char* id : {"B", "E", "I"})
            ASSERT_TRUE(configuration->addDestination(storedDestination(id)));
        // Created as real folders, so that excludedItem sees directories.
        for (const char* name : {"Downloads", "Virtual Machines", "Caches"})
            fs::create_directories(home() / name);
        TestWorld::writeFile(home() / "Music" / "library.db", "music");
        TestWorld::writeFile(home() / "Movies" / "trip.mov", "movie");
    }

    std::optional<IntegratedViewModel> initialSnapshot() override {
        IntegratedViewModel snapshot;
        snapshot.configurationViewModel.automaticBackupsInterval = kDay;
        snapshot.configurationViewModel.enablePerDestinationExclusions = true;

        DestinationViewModel busy = destination("B", kBusy, "2 TB, external disk");
        BackupPhase phase;
        phase.name = BackupPhase::Name::copying;
        // Agrees with the byte counts below: 1.2 of 3.0 billion is 0.4. The row's line is checked
        // against the bytes and its bar against the fraction.
        phase.totalProgressBarFraction = 0.4;
        phase.bytesDone = 1'200'000'000;
        phase.bytesTotal = 3'000'000'000;
        busy.lastPhase = phase;

        DestinationViewModel failed = destination("E", kFailed, "500 GB, external disk");
        failed.lastBackupResultCode = 1008;
        failed.userVisibleError =
            Error("org.keelson.backup.error", 1008,
                  Dictionary{{kLocalizedDescriptionKey, "The disk “Travel Disk” was replaced."},
                             {kLocalizedRecoveryOptionsKey, Array{"Trust This Disk", "Not Now"}}});
        // This kind carries no date; the row is expected to say when the disk is connected
        // instead.
        failed.nextBackup = NextBackup{NextBackup::Kind::whenDestinationAvailable, std::nullopt};

        DestinationViewModel idle = destination("I", kIdle, "1 TB, external disk");
        // Read once, so the three dates keep exact distances: 90 days back, one hour back and one
        // day ahead.
        const Date now = Date::now();
        idle.oldestBackupDate = now.addingTimeInterval(-90 * kDay);
        idle.newestBackupDate = now.addingTimeInterval(-3600);
        idle.nextBackup = NextBackup{NextBackup::Kind::scheduled, now.addingTimeInterval(kDay)};

        // Keyed by id, which is how the progress test finds the busy destination again.
        for (const auto& shown : {busy, failed, idle})
            snapshot.destinationViewModels.set(shown.id, shown);
        // The first three have no destination and belong on the options sheet. The last two are
        // tied to \"I\" and belong on that destination's own sheet.
        snapshot.excludedItemViewModels = std::vector<ExcludedItemViewModel>{
            excludedItem(home() / "Downloads"), excludedItem(home() / "Virtual Machines"),
            excludedItem(home() / "Caches"), excludedItem(home() / "Music", "I"),
            excludedItem(home() / "Movies", "I")};
        snapshot.availableVolumeViewModels = std::vector<VolumeViewModel>{};
        return snapshot;
    }

    fs::path home() const { return world->root() / "home"; }

    // The first list of the layer: the options sheet's exclusions, or the main screen's destinations.
    QWidget* listOf(size_t layer) const {
        const auto& layers = screen->screen().layers;
        // A layer that is not open gives null, as does a layer without a list, so callers assert
        // on the result before using it.
        if (layers.size() <= layer)
            return nullptr;
        const ui::Node* list = findKind(layers[layer].root, ui::NodeKind::list);
        return list ? screen->widgetFor(list->nodeID) : nullptr;
    }

    // Files dragged in from a file manager and dropped on `target`; whether the drop was taken.
    bool drop(QWidget* target, const std::vector<fs::path>& paths) {
        QList<QUrl> urls;
        for (const auto& path : paths)
            urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path.string())));
        // Lives on the stack while the events keep only a pointer to it. That works because
        // sendEvent delivers before it returns; a posted event would outlive the data.
        QMimeData mime;
        mime.setUrls(urls);
        const QPoint where = target->rect().center();
        QDragEnterEvent enter(where, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        // Qt sends no drop to a widget that refused the drag, so a refused enter already counts as
        // a refused drop.
        if (!enter.isAccepted())
            return false;
        QDropEvent event(where, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
        // Lets the work queued by the drop run before the caller looks at its effects.
        settle();
        return event.isAccepted();
    }

    // Right-clicks the row that shows `name`; the menu that opened.
    QMenu* openContextMenuOf(const QString& name) {
        QLabel* label = find<QLabel>(name);
        if (label == nullptr)
            return nullptr;
        const QPoint where = label->rect().center();
        // Carries the position twice, within the label and on the screen. If the label ignores the
        // event, Qt passes it up through its parents, so the row can answer a click on its text.
        QContextMenuEvent event(QContextMenuEvent::Mouse, where, label->mapToGlobal(where));
        QApplication::sendEvent(label, &event);
        settle();
        // Null if no menu opened or if the open one is not a QMenu.
        return qobject_cast<QMenu*>(screen->openContextMenu());
    }
    // Keeps the menu's order, so comparing the list checks the order and the absence of further
    // entries too.
    static QStringList textsOf(QMenu* menu) {
        QStringList texts;
        for (QAction* action : menu->actions())
            texts.push_back(action->text());
        return texts;
    }
    // Matches the whole text, including the curly quotes around a destination's name, and gives
    // null if no entry has it.
    static QAction* actionOf(QMenu* menu, const QString& text) {
        for (QAction* action : menu->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }

    // Asks the configuration rather than the screen, so it proves that an exclusion was really
    // stored. Only a status of 1 counts.
    bool excluded(const fs::path& path) const {
        return configuration->exclusionStatusForURL(URL::fileURL(path.string(), fs::is_directory(path))) == 1;
    }
};

// What each row shows of its state: the running backup's bar and line, the failed one's error button, the
// idle one's history and next backup.
TEST_F(DestinationListQtTest, EachRowShowsItsDestinationsState) {
    for (const char* name : {kBusy, kFailed, kIdle})
        EXPECT_NE(find<QLabel>(name), nullptr) << name;
    EXPECT_NE(find<QLabel>("Backing up: 1.2 GB of 3 GB"), nullptr);
    const auto bars = all<QProgressBar>();
    // Also guards the bars[0] below.
    ASSERT_EQ(bars.size(), 1u) << "only the running backup has a bar";
    // An indeterminate Qt bar has equal ends, which would make the next line divide by zero.
    ASSERT_GT(bars[0]->maximum(), bars[0]->minimum());
    // Turns the value into a percentage, so the test does not depend on the bar's range. With a
    // range of 0 to 1000, a value of 400 gives 100 × 400 / 1000 = 40.
    EXPECT_EQ(100 * (bars[0]->value() - bars[0]->minimum()) / (bars[0]->maximum() - bars[0]->minimum()), 40);

    // Found by its node because it shows an icon, leaving no visible text to search for.
    auto* errorInfo =
        qobject_cast<QAbstractButton*>(screen->controlFor(nodeID(ui::NodeKind::button, "Error info")));
    ASSERT_NE(errorInfo, nullptr);
    EXPECT_TRUE(errorInfo->isVisible());
    EXPECT_FALSE(errorInfo->icon().isNull()) << "an icon, not a text";

    // Counts by prefix because the dates in the snapshot move with the day of the run. Only the
    // idle destination has such dates, so one label is expected.
    int histories = 0;
    for (QLabel* label : all<QLabel>())
        if (label->text().startsWith("Backups: "))
            ++histories;
    EXPECT_EQ(histories, 1);
    EXPECT_NE(find<QLabel>("Next backup: When the disk is connected"), nullptr);
    EXPECT_NE(find<QPushButton>("Options…"), nullptr);
    expectEverythingFits(screen->windowWidget());
}

// The docs' pictures of the main screen and the options sheet, in the language of the run
// (`LANGUAGE=de ./dev screenshots`): what they press is found by its translated text.
TEST_F(DestinationListQtTest, DocScreenshotsOfTheMainScreenAndTheOptionsSheet) {
    saveShot("main-screen.png");
    expectEverythingFits(screen->windowWidget());
    auto* options = find<QPushButton>(localized("Options…", "Options button"));
    ASSERT_NE(options, nullptr);
    QTest::mouseClick(options, Qt::LeftButton);
    // Waits for the sheet instead of assuming that it is up as soon as the click returns; a
    // picture taken too early would miss it.
    ASSERT_TRUE(waitUntil([&] { return sheetID() == "optionsSheet"; })) << sheetID();
    saveShot("options-sheet-frequency.png");
    expectEverythingFits(sheetDialog());
}

// Every control on the main screen, on the options sheet and on the forget alert has a name that a screen
// reader says; the alert's destructive button answers Ctrl-R, as it declares.
TEST_F(DestinationListQtTest, EveryControlHasANameAndTheForgetAlertAnswersCtrlR) {
    int named = 0;
    EXPECT_THAT(unnamedControls(screen->windowWidget(), &named), ::testing::IsEmpty()) << "the main screen";
    EXPECT_GE(named, 6) << "the list, its Add and Remove, a row's error button, Options…, Help";

    QTest::mouseClick(find<QPushButton>("Options…"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheetID() == "optionsSheet"; })) << sheetID();
    // Kept aside because each call writes a fresh count into named: the alert below expects
    // exactly 2 after at least 6 here.
    const int onMainScreen = named;
    EXPECT_THAT(unnamedControls(screen->windowWidget(), &named), ::testing::IsEmpty()) << "the options sheet";
    EXPECT_GT(named, onMainScreen) << "the sheet's picker, toggle, list and buttons too";
    // Goes to the widget with the focus, as a real key press would, so it also depends on where
    // the sheet puts the focus.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); // its Done
    ASSERT_TRUE(waitUntil([&] { return screen->screen().layers.size() == 1; }));

    // The idle row, selected, then Remove: the forget alert.
    QLabel* idle = find<QLabel>(kIdle);
    ASSERT_NE(idle, nullptr);
    // Selects the row by its label; the Remove button is checked to be enabled only after that.
    QTest::mouseClick(idle, Qt::LeftButton);
    settle();
    auto* remove = find<QPushButton>("Remove");
    ASSERT_NE(remove, nullptr);
    ASSERT_TRUE(remove->isEnabled());
    QTest::mouseClick(remove, Qt::LeftButton);
    settle();
    auto* alert = find<QMessageBox>("Are you sure you want to forget “Backups” as a backup destination?");
    ASSERT_NE(alert, nullptr);
    EXPECT_THAT(unnamedControls(alert, &named), ::testing::IsEmpty()) << "the forget alert";
    // An exact count, so a further button on the alert would fail here.
    EXPECT_EQ(named, 2) << "Forget Destination and Cancel";

    ASSERT_NE(QApplication::focusWidget(), nullptr);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::ControlModifier);
    // Looks in the configuration, since a row that vanished from the screen would not prove that
    // the destination was forgotten. The lambda reads it afresh on each call, as the wait below
    // needs.
    auto stored = [&] {
        for (const BackupDestination& destination : configuration->destinations())
            if (destination.destinationID() == "I")
                return true;
        return false;
    };
    EXPECT_TRUE(waitUntil([&] { return !stored(); })) << "Ctrl-R forgets the destination";
    EXPECT_EQ(find<QMessageBox>("Are you sure you want to forget “Backups” as a backup destination?"),
              nullptr);
}

// The running backup's progress moves on: its row's widgets show it, and the widgets of the other rows are
// not touched (neither updated nor laid out again).
TEST_F(DestinationListQtTest, AProgressUpdateTouchesTheWidgetsOfItsRowAlone) {
    // Finishes the work left from showing the window, which would otherwise be counted as updates
    // to the other rows.
    settle();
    // Gathers the ids of a row and everything below it. A key that matches no row gives an empty
    // set.
    auto rowNodes = [&](const std::string& key) {
        std::set<ui::NodeId> ids;
        const ui::Node* list = findKind(screen->screen().layers.front().root, ui::NodeKind::list);
        if (list == nullptr)
            return ids;
        // A lambda has no name for itself inside its own body, so it is passed in as self to
        // recurse.
        auto collect = [&ids](auto& self, const ui::Node& node) -> void {
            ids.insert(node.nodeID);
            for (const ui::Node& child : node.children)
                self(self, child);
        };
        for (const ui::Node& row : list->children)
            if (row.key == key)
                collect(collect, row);
        return ids;
    };
    // Built once, before the update, from the two rows that must stay as they are.
    const std::set<ui::NodeId> untouched = [&] {
        std::set<ui::NodeId> ids = rowNodes("E");
        ids.merge(rowNodes("I"));
        return ids;
    }();
    // With an empty set the loop at the end would pass without checking anything.
    ASSERT_FALSE(untouched.empty());
    const std::set<ui::NodeId> busyRow = rowNodes("B");

    std::vector<ui::NodeId> applied;
    // The observer is set for the whole widget tree class and writes to a local vector, so it must
    // be removed before this test returns.
    ui::WidgetTree::setApplyObserver([&applied](ui::NodeId id) { applied.push_back(id); });
    // Works on a copy, so the change reaches the screen only when the whole snapshot is published
    // again.
    std::optional<IntegratedViewModel> next = published->snapshot.get();
    DestinationViewModel& busy = *next->destinationViewModels.find("B");
    // Moves together with the bytes: 1.8 of 3.0 billion is 0.6, hence the 60 percent and the new
    // line checked below.
    busy.lastPhase->totalProgressBarFraction = 0.6;
    busy.lastPhase->bytesDone = 1'800'000'000;
    published->snapshot.set(std::move(next));
    settle();
    // Removed once the update has been applied, so later widget work is not recorded into the
    // vector.
    ui::WidgetTree::setApplyObserver(nullptr);

    EXPECT_NE(find<QLabel>("Backing up: 1.8 GB of 3 GB"), nullptr);
    const auto bars = all<QProgressBar>();
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(100 * (bars[0]->value() - bars[0]->minimum()) / (bars[0]->maximum() - bars[0]->minimum()), 60);
    // Shows that the observer did see the busy row change; without any recorded update the loop
    // below would prove nothing.
    EXPECT_TRUE(std::ranges::any_of(applied, [&](ui::NodeId id) { return busyRow.count(id) > 0; }));
    for (const ui::NodeId id : applied)
        EXPECT_EQ(untouched.count(id), 0u) << "a widget of an unchanged row was updated";
}

// A row's menu holds what fits its state; Back Up Now reaches the daemon for that destination.
TEST_F(DestinationListQtTest, TheContextMenuOfARowStartsItsBackup) {
    // Set up before the menu is used, so it is there to receive the message that the action sends.
    RecordingDaemon daemon(**world);
    QMenu* busy = openContextMenuOf(kBusy);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(textsOf(busy), QStringList{"Skip this Backup"});
    // Closed first, so that the next call returns the idle row's menu and not this one.
    busy->close();
    settle();

    QMenu* menu = openContextMenuOf(kIdle);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(textsOf(menu),
              (QStringList{"Back Up to “Backups” Now", "Exclude Items from Backups to “Backups”"}));
    QAction* backUp = actionOf(menu, "Back Up to “Backups” Now");
    ASSERT_NE(backUp, nullptr);
    ASSERT_TRUE(backUp->isEnabled());
    // trigger() runs the action without a click on the menu, so the menu has to be closed by hand.
    backUp->trigger();
    menu->close();
    // Settles the window while waiting, since the request may still be queued there.
    const auto messages = daemon.waitForMessages(1, [&] { settle(); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front().value(kBackupMessageIdIPCKey).uint64(), kKeelsondStartBackupMessage);
    EXPECT_EQ(screen->openContextMenu(), nullptr);
}

// Files dropped on the options sheet's list are excluded from every backup after one authorization, each
// once; once exclusions are locked a drop is refused.
TEST_F(DestinationListQtTest, FilesDroppedOnTheOptionsSheetAreExcludedAfterOneAuthorization) {
    QTest::mouseClick(find<QPushButton>("Options…"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheetID() == "optionsSheet"; })) << sheetID();
    // Layer 0 is the main screen with its destinations, layer 1 the sheet on top of it.
    QWidget* target = listOf(1);
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(target->acceptDrops());

    const fs::path photos = home() / "Photos.library", notes = home() / "notes.txt";
    TestWorld::writeFile(photos, "photos");
    TestWorld::writeFile(notes, "notes");
    // Counted relative to this point, so requests made earlier do not matter.
    const size_t before = authorization->requests().size();
    // photos is in the drop twice, to show that a repeated path is stored once.
    ASSERT_TRUE(drop(target, {photos, notes, photos}));
    ASSERT_TRUE(waitUntil([&] { return excluded(photos) && excluded(notes); }));
    EXPECT_EQ(authorization->requests().size(), before + 1) << "one drop, one authorization";
    // The drop's order is kept and the repeat is gone: photos, notes, photos becomes photos,
    // notes. The items that the fixture shows as excluded are not here because they exist only in
    // the snapshot.
    EXPECT_EQ(configuration->excludedPaths(), (std::vector<std::string>{photos.string(), notes.string()}));
    EXPECT_EQ(sheetID(), "optionsSheet");

    // Locked exclusions refuse the next drop without asking.
    auto locked = *published->snapshot.get();
    // Changes only the restrictions in a copy of the current snapshot, while the sheet stays open.
    locked.configurationViewModel.restrictedSettings =
        RestrictedSettingsOptions{RestrictedSettingsOptions::kExclusions};
    published->snapshot.set(std::move(locked));
    settle();
    const fs::path later = home() / "later.txt";
    TestWorld::writeFile(later, "later");
    // Looked up again because the new snapshot may have changed the widgets behind the list.
    target = listOf(1);
    ASSERT_NE(target, nullptr);
    // False whether the list refuses the drag on entry or the drop itself; the checks below make
    // sure that nothing was stored or asked for either way.
    EXPECT_FALSE(drop(target, {later}));
    settle();
    EXPECT_FALSE(excluded(later));
    EXPECT_EQ(authorization->requests().size(), before + 1);
}

// The options sheet with a few excluded items, daily backups and the battery row.
TEST_F(DestinationListQtTest, TheOptionsSheetShowsTheFrequencyAndTheExcludedItems) {
    QTest::mouseClick(find<QPushButton>("Options…"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheetID() == "optionsSheet"; })) << sheetID();
    QDialog* sheet = sheetDialog();
    ASSERT_NE(sheet, nullptr);
    for (const char* name : {"Downloads", "Virtual Machines", "Caches"})
        EXPECT_NE(find<QLabel>(name), nullptr) << name;
    // These two carry the idle destination's id in the snapshot, so this sheet must leave them
    // out.
    for (const char* name : {"Music", "Movies"})
        EXPECT_EQ(find<QLabel>(name), nullptr) << name << " is excluded from one destination only";
    auto* battery = find<QCheckBox>("Back up on battery power");
    ASSERT_NE(battery, nullptr) << "daily backups on a computer with a battery";
    EXPECT_FALSE(battery->isChecked());
    expectEverythingFits(sheet);
}

// A destination's own exclusions sheet opens from its row's menu and shows its items alone; Done closes it.
TEST_F(DestinationListQtTest, ADestinationsOwnExclusionsSheetOpensFromItsMenu) {
    QMenu* menu = openContextMenuOf(kIdle);
    ASSERT_NE(menu, nullptr);
    QAction* exclude = actionOf(menu, "Exclude Items from Backups to “Backups”");
    ASSERT_NE(exclude, nullptr);
    exclude->trigger();
    menu->close();
    // The null check comes first because the dialog may not exist yet in the early rounds of the
    // wait.
    ASSERT_TRUE(waitUntil([&] { return sheetDialog() != nullptr && sheetDialog()->isVisible(); }));
    QDialog* sheet = sheetDialog();
    // The title has straight quotes where the menu entry has curly ones, so the two texts cannot
    // be copied from each other.
    EXPECT_NE(find<QLabel>("Exclude from Backups to \"Backups\""), nullptr);
    for (const char* name : {"Music", "Movies"})
        EXPECT_NE(find<QLabel>(name), nullptr) << name;
    EXPECT_EQ(find<QLabel>("Downloads"), nullptr) << "every destination's items stay on the options sheet";
    saveShot("destination-exclusions-sheet.png");
    expectEverythingFits(sheet);

    QTest::mouseClick(find<QPushButton>("Done"), Qt::LeftButton);
    // A single remaining layer means that only the main screen is left.
    EXPECT_TRUE(waitUntil([&] { return screen->screen().layers.size() == 1; }));
}

} // namespace
} // namespace kl::test
