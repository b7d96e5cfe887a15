// The configured destinations on the main screen: their rows and context menus, the add and remove
// buttons, forgetting, and the requests a row sends on to the daemon.

#include "Platform/Keelson/Countdown.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Log/LogRecord.h"
#include "tests/SettingsExtension/Views/MainSettingsTesting.h"
#include "tests/Support/RecordingDaemon.h"

#include <gtest/gtest.h>

namespace kl::test {
namespace {

using Kind = DestinationViewModel::Kind;

// Without a running activity the destination is idle. With one it gets a phase a quarter of the
// way through, named verifying for a health check and copying for any other activity.
DestinationViewModel destination(std::string id, std::string name, Kind::Value kind = Kind::Value::local,
                                 std::optional<BackupPhase::Activity> running = std::nullopt) {
    DestinationViewModel model = destinationViewModel(std::move(id), std::move(name));
    model.volumeDescription = "500 GB, external disk";
    model.kind.value = kind;
    if (running) {
        BackupPhase phase;
        phase.activity = *running;
        phase.name = *running == BackupPhase::Activity::healthCheck ? BackupPhase::Name::verifying
                                                                    : BackupPhase::Name::copying;
        // A starting point that a test can move on: the rendering test below raises it to 0.75 and
        // looks for the bar at that value.
        phase.totalProgressBarFraction = 0.25;
        model.lastPhase = phase;
    }
    return model;
}

// Offers two ways to a screen: present() shows a snapshot only, which is enough for what a row
// displays, while showDestinations() also stores the destinations, which the tests that read or
// change the configuration need.
class DestinationListTest : public MainSettingsTest {
protected:
    // A fresh pane on the snapshot (the shown pane keeps its first snapshot as its state).
    void present(IntegratedViewModel snapshot) {
        // Showing something else first removes the old pane together with its state; without this
        // the next show would keep the first snapshot. The new Published likewise cuts the link to
        // the previous one.
        screen->show(Blank{});
        published = std::make_shared<Published>();
        show(std::move(snapshot));
    }
    // The destinations stored and shown.
    void showDestinations(std::vector<DestinationViewModel> destinations, int64_t restricted = 0) {
        // Stored before the snapshot is shown, and before the list is moved into it. A failed
        // ASSERT leaves only this helper, not the test that called it.
        for (const auto& shown : destinations)
            ASSERT_TRUE(configuration->addDestination(destinationRecord(shown.destinationID)));
        show(snapshotWith(std::move(destinations), restricted));
    }
};

TEST_F(DestinationListTest, EachRowOffersWhatFitsItsState) {
    struct Case {
        const char* name;
        DestinationViewModel shown;
        int64_t restricted;
        std::vector<std::string> items;
        std::vector<std::string> enabled;
    };
    DestinationViewModel blocked = destination("B", "Busy Disk");
    // Stands for another destination being busy: this one has no phase of its own, yet no backup
    // may be started on it.
    blocked.flags.rawValue = DestinationViewModel::Flags::disableBackupStarts;
    const std::string excludeMedia = "Exclude Items from Backups to “Media”";
    const std::string excludeBackups = "Exclude Items from Backups to “Backups”";
    const std::string excludeBusy = "Exclude Items from Backups to “Busy Disk”";
    // The kind and the running activity decide which items exist; locks and the busy flag only
    // decide which of them can be pressed. So a network disk with backing up locked still lists
    // its three items but enables none, while a lock on exclusions leaves “Back Up to “Media” Now”
    // usable. A local disk that is verifying has no items at all.
    const Case cases[] = {
        {"idle local",
         destination("L", "Media"),
         0,
         {"Back Up to “Media” Now", excludeMedia},
         {"Back Up to “Media” Now", excludeMedia}},
        {"backing up",
         destination("L", "Media", Kind::Value::local, BackupPhase::Activity::backup),
         0,
         {"Skip this Backup"},
         {"Skip this Backup"}},
        {"local verifying",
         destination("L", "Media", Kind::Value::local, BackupPhase::Activity::healthCheck),
         0,
         {},
         {}},
        {"idle network",
         destination("N", "Backups", Kind::Value::network),
         0,
         {"Back Up to “Backups” Now", excludeBackups, "Verify Backups"},
         {"Back Up to “Backups” Now", excludeBackups, "Verify Backups"}},
        {"network verifying",
         destination("N", "Backups", Kind::Value::network, BackupPhase::Activity::healthCheck),
         0,
         {"Skip Verification"},
         {"Skip Verification"}},
        {"another destination is busy", blocked, 0, {"Back Up to “Busy Disk” Now", excludeBusy}, {}},
        {"backing up is locked",
         destination("N", "Backups", Kind::Value::network),
         RestrictedSettingsOptions::kBackupActions,
         {"Back Up to “Backups” Now", excludeBackups, "Verify Backups"},
         {}},
        {"exclusions are locked",
         destination("L", "Media"),
         RestrictedSettingsOptions::kExclusions,
         {"Back Up to “Media” Now", excludeMedia},
         {"Back Up to “Media” Now"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each case needs a fresh pane, because a shown pane would go on with the snapshot of the
        // case before.
        present(snapshotWith({row.shown}, row.restricted));
        auto shown = screen->row(row.shown.displayName);
        EXPECT_EQ(shown.contextMenuItems(), row.items);
        for (const auto& item : row.items) {
            // Enabled items are passed over, since pressing one would carry out its request; a
            // disabled item shows itself by the exception it throws.
            const bool enabled = std::ranges::count(row.enabled, item) > 0;
            if (enabled)
                continue;
            EXPECT_THROW(shown.pressContextMenuItem(item), ui::InspectorError) << item << " is disabled";
        }
        EXPECT_TRUE(screen->shows("500 GB, external disk"));
    }
}

// What a row asks for reaches the daemon.
TEST_F(DestinationListTest, RowRequestsGoToTheDaemon) {
    // Created before the first press so that it is there to receive what the row sends.
    RecordingDaemon daemon(**world);
    show(snapshotWith({destination("N", "Backups", Kind::Value::network)}));
    screen->row("Backups").pressContextMenuItem("Verify Backups");
    screen->row("Backups").pressContextMenuItem("Back Up to “Backups” Now");
    // The callback lets the screen finish its pending work while the daemon waits for the
    // messages.
    const auto messages = daemon.waitForMessages(2, [&] { screen->waitUntilIdle(); });
    ASSERT_EQ(messages.size(), 2u);
    std::vector<uint64_t> ids;
    for (const auto& message : messages)
        ids.push_back(message.value(kBackupMessageIdIPCKey).uint64().value_or(0));
    // The two requests may arrive in either order, so both lists are sorted before they are
    // compared.
    std::ranges::sort(ids);
    std::vector<uint64_t> expected{kKeelsondStartBackupMessage, kKeelsondStartHealthCheckMessage};
    std::ranges::sort(expected);
    EXPECT_EQ(ids, expected);

    // The pane is shown again with a running backup, because “Skip this Backup” is only in the
    // menu of a destination that is backing up.
    present(snapshotWith({destination("N", "Backups", Kind::Value::network, BackupPhase::Activity::backup)}));
    screen->row("Backups").pressContextMenuItem("Skip this Backup");
    // The count includes the two messages from before, so the third is the new one and is found at
    // the back.
    const auto stopped = daemon.waitForMessages(3, [&] { screen->waitUntilIdle(); });
    ASSERT_EQ(stopped.size(), 3u);
    EXPECT_EQ(stopped.back().value(kBackupMessageIdIPCKey).uint64(), kKeelsondStopBackupMessage);
}

TEST_F(DestinationListTest, TheRemoveButtonNeedsAnIdleSelectedDestinationAndAnOpenLock) {
    struct Case {
        const char* name;
        std::vector<DestinationViewModel> shown;
        int64_t restricted;
        const char* select; // none: nothing selected
        bool enabled;
    };
    const Case cases[] = {
        {"nothing selected", {destination("A", "Alpha")}, 0, nullptr, false},
        {"an idle one", {destination("A", "Alpha")}, 0, "Alpha", true},
        {"one backing up",
         {destination("A", "Alpha", Kind::Value::local, BackupPhase::Activity::backup)},
         0,
         "Alpha",
         false},
        {"removing is locked",
         {destination("A", "Alpha")},
         RestrictedSettingsOptions::kRemoveDestinations,
         "Alpha",
         false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh pane also starts without a selection, which the “nothing selected” case relies
        // on.
        present(snapshotWith(row.shown, row.restricted));
        if (row.select)
            screen->row(row.select).select();
        EXPECT_EQ(screen->button("Remove").isEnabled(), row.enabled);
        // Neither a running backup, a missing selection nor the lock on removing may affect
        // adding; the lock on adding is tried separately after the loop.
        EXPECT_TRUE(screen->button("Add").isEnabled());
    }
    present(snapshotWith({destination("A", "Alpha")}, RestrictedSettingsOptions::kAddDestinations));
    EXPECT_FALSE(screen->button("Add").isEnabled()) << "adding is locked";
}

// Forgetting asks first; the last destination takes the status menu with it, one of several does not.
TEST_F(DestinationListTest, ForgettingAsksAndTheLastOneTurnsTheStatusMenuOff) {
    // Turned on first, so that its going off at the end can only come from forgetting the last
    // destination.
    ASSERT_TRUE(configuration->setMenuExtraEnabled(true));
    showDestinations({destination("A", "Alpha"), destination("B", "Beta")});
    screen->row("Alpha").select();
    screen->button("Remove").press();
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(), "Are you sure you want to forget “Alpha” as a backup destination?");
    EXPECT_TRUE(screen->shows("Existing backups will not be deleted."));
    EXPECT_EQ(screen->alertButtons(), (std::vector<std::string>{"Forget Destination", "Cancel"}));
    screen->pressAlertButton("Cancel");
    screen->waitUntilIdle();
    EXPECT_EQ(configuration->destinations().size(), 2u);

    // The row is still selected after the cancelled alert, so Remove can be pressed again without
    // selecting it a second time.
    screen->button("Remove").press();
    screen->pressAlertButton("Forget Destination");
    screen->waitUntilIdle();
    ASSERT_EQ(configuration->destinations().size(), 1u);
    EXPECT_EQ(configuration->destinations().front().destinationID(), "B");
    EXPECT_TRUE(configuration->menuExtraEnabled()) << "one is left";

    // Forgetting changed the configuration, but the snapshot on screen is made by the test, so
    // Beta alone is presented to match what is stored.
    present(snapshotWith({destination("B", "Beta")}));
    screen->row("Beta").select();
    screen->button("Remove").press();
    screen->pressAlertButton("Forget Destination");
    screen->waitUntilIdle();
    EXPECT_TRUE(configuration->destinations().empty());
    EXPECT_FALSE(configuration->menuExtraEnabled());
}

TEST_F(DestinationListTest, ARefusedAuthenticationForgetsNothing) {
    showDestinations({destination("A", "Alpha")});
    // Put in place before the button is pressed. The alert still appears and can be confirmed; the
    // refusal takes effect after that, before the destination is removed.
    useAuthorization(std::make_shared<DenyingAuthorization>());
    // Has to exist before the attempt, or the logged failure would not be captured.
    log::ScopedCapture capture;
    screen->row("Alpha").select();
    screen->button("Remove").press();
    screen->pressAlertButton("Forget Destination");
    screen->waitUntilIdle();
    EXPECT_EQ(configuration->destinations().size(), 1u);
    EXPECT_TRUE(capture->contains("Failed to authenticate, error: "));
}

// A destination's own exclusions: the sheet steps aside for the file picker and comes back whatever the
// picker's outcome; what is chosen is excluded from that destination alone, and its backup starts again a
// minute later.
TEST_F(DestinationListTest, ADestinationsOwnExclusionsComeFromItsSheetAndThePicker) {
    RecordingDaemon daemon(**world);
    // The picker is answered with this file, so it is created in the test world's home folder
    // first.
    TestWorld::writeFile(world->root() / "home" / "big.iso", "big");
    showDestinations({destination("A", "Alpha")});
    const std::string exclude = "Exclude Items from Backups to “Alpha”";
    EXPECT_EQ(screen->row("Alpha").contextMenuItems(),
              (std::vector<std::string>{"Back Up to “Alpha” Now", exclude}));

    // The cancelled round comes first and must leave no trace: the check after the loop expects
    // exactly one excluded path, the one from the second round.
    for (const bool choose : {false, true}) {
        SCOPED_TRACE(choose ? "chosen" : "cancelled");
        screen->row("Alpha").pressContextMenuItem(exclude);
        ASSERT_TRUE(screen->shows("Exclude from Backups to \"Alpha\""));
        screen->button("Add").press();
        screen->waitUntilIdle();
        ASSERT_TRUE(screen->hasOpenPanel());
        // The sheet has to be gone while the picker is open and back once it is answered, so its
        // title is checked on both sides of the answer, for a cancel as well as for a choice.
        EXPECT_FALSE(screen->shows("Exclude from Backups to \"Alpha\"")) << "the sheet stepped aside";
        if (choose)
            screen->answerOpenPanel({(world->root() / "home" / "big.iso").string()});
        else
            screen->answerOpenPanel(ui::kModalResponseCancel);
        screen->waitUntilIdle();
        EXPECT_TRUE(screen->shows("Exclude from Backups to \"Alpha\"")) << "and came back";
        screen->button("Done").press();
        screen->waitUntilIdle();
    }
    // With an id the call returns that destination's own exclusions, without one the exclusions
    // that hold for all destinations. The path must be in the first list and not in the second.
    EXPECT_EQ(configuration->excludedPaths("A"),
              std::vector<std::string>{(world->root() / "home" / "big.iso").string()});
    EXPECT_TRUE(configuration->excludedPaths().empty()) << "not for every destination";
    const auto messages = daemon.waitForMessages(1, [&] { screen->waitUntilIdle(); });
    ASSERT_FALSE(messages.empty());
    // Excluding an item first stops the backup; the new start is not sent at once but waits in a
    // countdown, which is why one is pending below.
    EXPECT_EQ(messages.front().value(kBackupMessageIdIPCKey).uint64(), kKeelsondStopBackupMessage);
    EXPECT_EQ(Countdown::pendingCount(), 1) << "the backup starts again a minute later";
    // The pending start would otherwise outlive this test and could reach a later one.
    Countdown::cancelAll();
    screen->sleep(0.1);

    // The item is still in the menu under the lock but cannot be pressed, in keeping with the
    // table of menus above.
    present(snapshotWith({destination("A", "Alpha")}, RestrictedSettingsOptions::kExclusions));
    EXPECT_THROW(screen->row("Alpha").pressContextMenuItem(exclude), ui::InspectorError)
        << "exclusions are locked";
}

// A failed backup's error button leads to its recovery: here, trusting the disk again and backing up.
TEST_F(DestinationListTest, TheErrorButtonLeadsToTheErrorsRecovery) {
    RecordingDaemon daemon(**world);
    DestinationViewModel failed = destination("E", "Errant");
    failed.lastBackupResultCode = 1008;
    // The alert is built from this error: its description becomes the title and its recovery
    // options become the buttons, in the same order.
    failed.userVisibleError =
        Error("org.keelson.backup.error", 1008,
              Dictionary{{kLocalizedDescriptionKey, "The disk “Errant” was replaced."},
                         {kLocalizedRecoveryOptionsKey, Array{"Trust This Disk", "Not Now"}}});
    showDestinations({failed});
    screen->button("Error info").press();
    screen->waitUntilIdle();
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(), "The disk “Errant” was replaced.");
    EXPECT_EQ(screen->alertButtons(), (std::vector<std::string>{"Trust This Disk", "Not Now"}));
    screen->pressAlertButton("Trust This Disk");
    screen->waitUntilIdle();
    // Read again from the configuration, because the recovery changes the stored record and not
    // the view model made above.
    const auto stored = configuration->destination("E");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->dictionary().value(kDestinationErrorAcknowledgedAtKey).isNull())
        << "the error is acknowledged";
    // Choosing the recovery does two things, acknowledging the error and asking for a new backup;
    // exactly one message, a start, is expected for the second.
    const auto messages = daemon.waitForMessages(1, [&] { screen->waitUntilIdle(); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front().value(kBackupMessageIdIPCKey).uint64(), kKeelsondStartBackupMessage);
}

TEST_F(DestinationListTest, TheAddButtonStartsTheSetupBehindOneAuthentication) {
    // Kept in a variable so that the requests it was asked for can be counted after the button is
    // pressed.
    auto recording = std::make_shared<AllowingAuthorization>();
    useAuthorization(recording);
    showDestinations({destination("A", "Alpha")});
    screen->button("Add").press();
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "chooseDestinationSheet");
    // Opening the sheet costs one authentication, neither none nor one for each step on the way.
    EXPECT_EQ(recording->requests().size(), 1u);
    screen->button("Cancel").press();
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "none");
}

// A new snapshot in which some destinations changed: their rows show the change, and a row whose
// destination did not change is taken whole from the last render, not rendered again.
TEST_F(DestinationListTest, ANewSnapshotRendersOnlyTheRowsWhoseDestinationChanged) {
    // Given a running backup so that it has a phase, which the progress change below writes to.
    const DestinationViewModel media =
        destination("M", "Media", Kind::Value::local, BackupPhase::Activity::backup);
    const DestinationViewModel backups = destination("B", "Backups", Kind::Value::network);
    const DestinationViewModel archive = destination("A", "Archive");
    showDestinations({media, backups, archive});
    // Looks for the id of the row's node among the nodes reused by the last render, so it speaks
    // of that render only and has to be called before the next one.
    auto reused = [&](const char* name) {
        const auto& nodes = screen->host().reusedInLastRender();
        return std::ranges::count(nodes, screen->row(name).id()) > 0;
    };

    // A changed copy, so the first snapshot's model stays as it was and the two snapshots really
    // differ.
    DestinationViewModel advanced = media;
    advanced.lastPhase->totalProgressBarFraction = 0.75;
    DestinationViewModel described = backups;
    described.volumeDescription = "400 GB, network disk";
    // Set on the published snapshot instead of calling present(): a fresh pane would have no
    // earlier render from which to take a row.
    published->snapshot.set(snapshotWith({advanced, described, archive}));
    screen->waitUntilIdle();

    EXPECT_TRUE(screen->shows("400 GB, network disk"));
    bool progressShown = false;
    auto findProgress = [&](const ui::Node& node) {
        // Once true the flag stays true, whatever nodes are visited later. Comparing with == is
        // sound because 0.75 has an exact binary form.
        progressShown = progressShown || (node.kind == ui::NodeKind::progress && node.value == 0.75);
        return false;
    };
    ui::visitVisible(screen->row("Media").node(), findProgress);
    EXPECT_TRUE(progressShown) << "the running backup's bar moved on";
    EXPECT_FALSE(reused("Media"));
    EXPECT_FALSE(reused("Backups"));
    EXPECT_TRUE(reused("Archive")) << "the unchanged row is not rendered again";

    // A destination added: the rows that were there stay as they were.
    published->snapshot.set(snapshotWith({advanced, described, archive, destination("N", "New Disk")}));
    screen->waitUntilIdle();
    EXPECT_TRUE(screen->row("New Disk").exists());
    EXPECT_FALSE(reused("New Disk"));
    // Adding a row must not disturb its neighbours, so even the two that changed in the previous
    // step are now taken from the last render.
    for (const char* name : {"Media", "Backups", "Archive"})
        EXPECT_TRUE(reused(name)) << name;

    // A change that every row shows (a lock on backing up) renders every row again.
    published->snapshot.set(snapshotWith({advanced, described, archive, destination("N", "New Disk")},
                                         RestrictedSettingsOptions::kBackupActions));
    screen->waitUntilIdle();
    // Archive is in the list too: its destination is the same in all three snapshots, but its menu
    // depends on the lock, so reusing the row would leave items enabled that are now locked.
    for (const char* name : {"Media", "Backups", "Archive", "New Disk"})
        EXPECT_FALSE(reused(name)) << name;
}

// The exclusions sheet of a row reads the destination's exclusions of the snapshot shown, not those of the
// render that opened it.
TEST_F(DestinationListTest, AnOpenExclusionsSheetShowsTheExclusionsOfEachNewSnapshot) {
    showDestinations({destination("A", "Alpha"), destination("B", "Beta")});
    // Opened on a snapshot that was given no exclusions, so whatever appears in the sheet later
    // must come from a newer snapshot.
    screen->row("Alpha").pressContextMenuItem("Exclude Items from Backups to “Alpha”");
    ASSERT_TRUE(screen->shows("Exclude from Backups to \"Alpha\""));

    // The destination id decides which sheet an item belongs to; the name is both the end of the
    // path and the text looked for on screen.
    auto item = [](const std::string& name, const std::string& destinationID) {
        ExcludedItemViewModel excluded;
        excluded.url = URL::fileURL("/home/" + name, false);
        excluded.destinationUUID = destinationID;
        excluded.displayName = name;
        return excluded;
    };
    IntegratedViewModel snapshot = snapshotWith({destination("A", "Alpha"), destination("B", "Beta")});
    // One item for each destination, so that the sheet must filter: “movies” belongs to A and is
    // shown, “games” belongs to B and is not.
    snapshot.excludedItemViewModels =
        std::vector<ExcludedItemViewModel>{item("movies", "A"), item("games", "B")};
    published->snapshot.set(snapshot);
    screen->waitUntilIdle();
    EXPECT_TRUE(screen->shows("movies"));
    EXPECT_FALSE(screen->shows("games")) << "another destination's exclusion";

    // Replaces the whole list, so the open sheet has to drop “movies” as well as add “music”.
    snapshot.excludedItemViewModels = std::vector<ExcludedItemViewModel>{item("music", "A")};
    published->snapshot.set(snapshot);
    screen->waitUntilIdle();
    EXPECT_TRUE(screen->shows("music"));
    EXPECT_FALSE(screen->shows("movies"));
}

} // namespace
} // namespace kl::test
