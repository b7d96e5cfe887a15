#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Log/LogRecord.h"
#include "tests/SettingsExtension/Views/MainSettingsTesting.h"

#include <filesystem>

namespace kl::test {
namespace {

using ui::InspectorError;

constexpr char kHeaderTitle[] = "Keelson";
// The layout rows expect this text and the next one on some screens and rule them out on others.
// If the wording here drifted from the screen's, the rows that rule them out would still pass but
// prove nothing.
constexpr char kNotice[] = "Some settings are managed by a configuration profile.";
constexpr char kNotRecommended[] = "This backup disk is not recommended";

// --- Layout ---

struct LayoutCase {
    // Becomes the last part of the test's name, so it has to be unique among the rows and made of
    // letters and digits.
    const char* name;
    // Empty stands for the time before a snapshot has arrived, which is not the same as a snapshot
    // without destinations.
    std::optional<IntegratedViewModel> snapshot;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
    std::optional<bool> addEnabled; // the add button's state, when it is shown
};

class MainSettingsLayoutTest : public MainSettingsTest, public ::testing::WithParamInterface<LayoutCase> {};

// The screen is shown as a view of its own here, so published->screen stays null and main() or
// sheet() must not be called.
TEST_P(MainSettingsLayoutTest, ShowsWhatTheSnapshotHas) {
    const LayoutCase& row = GetParam();
    show(row.snapshot, false);
    // Plain text is looked for first, and only a label ending in the ellipsis, such as "Options…",
    // may be found as a control instead. control() throws for a label it can't find, so a missing
    // button ends the row with an InspectorError, while a missing plain text merely fails the
    // expectation.
    for (const auto& text : row.shown)
        EXPECT_TRUE(screen->shows(text) || (text.ends_with("…") && screen->control(text).exists()))
            << text << "\n"
            << screen->dump();
    for (const auto& text : row.absent) {
        // A label has to be missing both as text and as a control; one check alone would let the
        // other form through.
        EXPECT_FALSE(screen->shows(text)) << text << "\n" << screen->dump();
        EXPECT_THROW(screen->control(text), InspectorError) << text;
    }
    // Rows without the add button leave this empty, since looking the button up there would throw.
    if (row.addEnabled) {
        EXPECT_EQ(screen->control("Add Backup Disk…").isEnabled(), *row.addEnabled);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, MainSettingsLayoutTest,
    ::testing::Values(
        // Before the first snapshot only the header is there.
        LayoutCase{"NoSnapshot",
                   std::nullopt,
                   {kHeaderTitle},
                   {"Add Backup Disk…", "Options…", "Backup Disks", kNotice}},
        LayoutCase{"NoDestinations",
                   snapshotWith(),
                   {kHeaderTitle, "Add Backup Disk…"},
                   {"Options…", "Backup Disks", kNotRecommended},
                   true},
        LayoutCase{"AddingLocked",
                   snapshotWith({}, RestrictedSettingsOptions::kAddDestinations),
                   {kHeaderTitle, kNotice, "Add Backup Disk…"},
                   {"Options…"},
                   false},
        LayoutCase{
            "Destinations",
            snapshotWith({destinationViewModel("D1", "Backups"), destinationViewModel("D2", "Archive")}),
            {"Options…", "Backups", "Archive", "Add", "Remove"},
            {"Add Backup Disk…", kNotRecommended, kNotice, "Backup Disks"}},
        LayoutCase{"ALegacyProtocolDestination",
                   snapshotWith({destinationViewModel("D1", "Archive", quoinShare("Archive"))}),
                   {kNotRecommended, "Learn More…", "Options…", "Archive"},
                   {}},
        LayoutCase{"ACistern",
                   snapshotWith({destinationViewModel(
                       "D1", "Old Station", baseStationDisk("Old Station", BrindleDiskFlags::isCistern))}),
                   {kNotRecommended,
                    "This base station is too old to keep backups safe. Choose another backup disk."},
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing steps the queue after set(), so the lookups themselves have to see the new state. The
// footer passes through three stages: no button, then the add button, then the options button in
// its place.
TEST_F(MainSettingsTest, ASnapshotArrivingLaterShowsTheFooter) {
    show(std::nullopt, false);
    EXPECT_THROW(screen->control("Add Backup Disk…"), InspectorError);
    published->snapshot.set(snapshotWith());
    EXPECT_TRUE(screen->control("Add Backup Disk…").isEnabled());
    published->snapshot.set(snapshotWith({destinationViewModel("D1", "Backups")}));
    EXPECT_TRUE(screen->control("Options…").exists());
    EXPECT_THROW(screen->control("Add Backup Disk…"), InspectorError);
}

// --- Footer and deep links ---

TEST_F(MainSettingsTest, TheFooterOpensTheOptionsAndTheirDoneButtonClosesThem) {
    show(snapshotWith({destinationViewModel("D1", "Backups")}), false);
    screen->button("Options…").press();
    EXPECT_TRUE(screen->button("Done").exists());
    EXPECT_THROW(screen->button("Options…").press(), InspectorError) << "the pane is under the sheet";
    screen->button("Done").press();
    // Finding the button again is the proof that the sheet is gone, because a control under a
    // sheet can't be reached.
    EXPECT_NO_THROW(screen->button("Options…"));
}

TEST_F(MainSettingsTest, AddingABackupDiskShowsTheChooseSheetAndCancelEndsTheFlow) {
    show(snapshotWith(), false);
    screen->button("Add Backup Disk…").press();
    EXPECT_TRUE(screen->button("Set Up Disk…").exists());
    EXPECT_TRUE(screen->shows("No Available Keelson Destinations")) << "the snapshot offers no volume";
    screen->button("Cancel").press();
    EXPECT_THROW(screen->control("Set Up Disk…"), InspectorError);
    // The add button works again only if cancelling ended the flow and left no sheet above the
    // pane.
    EXPECT_TRUE(screen->button("Add Backup Disk…").isEnabled());
}

TEST_F(MainSettingsTest, AnOptionsAnchorPresentsTheOptionsAndIsConsumed) {
    show(snapshotWith());
    published->anchor.set(Anchor::options);
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "optionsSheet");
    // An options anchor is cleared as soon as its sheet is up, unlike a chooseDestination anchor,
    // which stays until its flow ends.
    EXPECT_EQ(published->anchor.get(), std::nullopt);
    EXPECT_TRUE(screen->button("Done").exists());
}

TEST_F(MainSettingsTest, WithoutASnapshotTheOptionsSheetIsEmpty) {
    show(std::nullopt);
    published->anchor.set(Anchor::options);
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "optionsSheet");
    // Layer 0 is the pane and layer 1 the sheet above it. The count is asserted first so that the
    // index below stays in range.
    ASSERT_EQ(screen->screen().layers.size(), 2u);
    EXPECT_TRUE(screen->screen().layers[1].root.children.empty()) << screen->dump();
    EXPECT_EQ(published->anchor.get(), std::nullopt);
}

TEST_F(MainSettingsTest, AChooseDestinationAnchorStaysWhileItsFlowRunsAndStartsOnlyOneFlow) {
    log::ScopedCapture capture;
    show(snapshotWith());
    published->anchor.set(Anchor::chooseDestination);
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "chooseDestinationSheet");
    // Kept for comparison, because the sheet's ID alone can't tell this sheet from a second one of
    // the same kind.
    const auto first = sheet();
    EXPECT_EQ(published->anchor.get(), Anchor::chooseDestination) << "set while the flow runs";

    // Revealing it again meanwhile starts nothing new: the same sheet stays.
    published->anchor.set(Anchor::chooseDestination);
    screen->waitUntilIdle();
    ASSERT_TRUE(sheet());
    EXPECT_TRUE(sheet()->isSamePresentation(*first));

    // Cancelling ends the flow, and that end clears the anchor. The log check afterwards would
    // catch a flow that was completed a second time by the repeated anchor.
    screen->button("Cancel").press();
    EXPECT_EQ(sheetID(), "none");
    EXPECT_EQ(published->anchor.get(), std::nullopt);
    EXPECT_FALSE(capture->contains("resumed twice"));
}

// The replaced flow ends while the newer anchor is already set. If its cleanup cleared whatever
// anchor it found, the options request would be lost before it was applied.
TEST_F(MainSettingsTest, ANewerAnchorReplacesARunningOneAndIsApplied) {
    show(snapshotWith());
    published->anchor.set(Anchor::chooseDestination);
    screen->waitUntilIdle();
    ASSERT_EQ(sheetID(), "chooseDestinationSheet");
    published->anchor.set(Anchor::options);
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "optionsSheet") << "the ended flow must not clear the anchor that replaced it";
    // Empty because the options anchor was consumed, not because the ended flow cleared it: the
    // options sheet is up.
    EXPECT_EQ(published->anchor.get(), std::nullopt);
}

// This flow starts from the footer and so has no anchor of its own. Its late end must leave the
// newer sheet alone, just as an anchored flow must leave the newer anchor alone.
TEST_F(MainSettingsTest, AnOptionsAnchorDuringAnAddStartedFromTheFooterShowsTheOptions) {
    show(snapshotWith());
    main().handleFooterAction(PaneFooter::Action::addABackupDisk);
    screen->waitUntilIdle();
    ASSERT_EQ(sheetID(), "chooseDestinationSheet");
    published->anchor.set(Anchor::options);
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "optionsSheet") << "the add flow that the options ended must not close them";
    EXPECT_EQ(published->anchor.get(), std::nullopt);
}

TEST(DeepLinkAnchorKey, RawValuesMatchExactly) {
    EXPECT_EQ(MainSettingsView::deepLinkAnchorKey("options"), Anchor::options);
    EXPECT_EQ(MainSettingsView::deepLinkAnchorKey("chooseDestination"), Anchor::chooseDestination);
    // Near misses in letter case and a trailing space are refused: there is no trimming or case
    // folding.
    for (const char* other : {"Options", "", "choosedestination", "options "})
        EXPECT_EQ(MainSettingsView::deepLinkAnchorKey(other), std::nullopt) << other;
    // The round trip covers the whole key list, so a listed key whose raw value can't be read back
    // fails here.
    for (Anchor key : MainSettingsView::kAllDeepLinkAnchorKeys)
        EXPECT_EQ(MainSettingsView::deepLinkAnchorKey(MainSettingsView::rawValue(key)), key);
}

// --- The options sheet ---

class OptionsSheetTest : public MainSettingsTest {
protected:
    // The base class installs an authorization that allows requests, so the holding one has to
    // replace it afterwards and before the first edit. The snapshot needs a destination, or the
    // footer would offer no options button to press.
    void SetUp() override {
        MainSettingsTest::SetUp();
        holding = std::make_shared<HoldingAuthorization>();
        useAuthorization(holding);
        show(snapshotWith({destinationViewModel("D1", "Backups")}));
        screen->button("Options…").press();
    }
    // Reads the screen's copy of the interval, not the saved one, which comes from configuration.
    // It needs a published snapshot, as it dereferences it unchecked.
    std::optional<double> localInterval() {
        return published->snapshot.get()->configurationViewModel.automaticBackupsInterval;
    }

    // Keeps authentication requests pending until a test calls allow() or deny(), which makes the
    // time before the answer observable.
    std::shared_ptr<HoldingAuthorization> holding;
};

TEST_F(OptionsSheetTest, AnEditShowsAtOnceAndIsSavedAsMadeAfterAuthentication) {
    main().automaticBackupsIntervalBinding().set(3600.0);
    EXPECT_EQ(localInterval(), 3600.0) << "the screen shows the edit at once";
    screen->waitUntilIdle();
    ASSERT_EQ(holding->heldCount(), 1u);
    EXPECT_EQ(configuration->automaticBackupsInterval(), std::nullopt)
        << "nothing is written before authentication";

    // A snapshot arriving while the prompt is up does not drop the edit.
    published->snapshot.set(snapshotWith({destinationViewModel("D1", "Backups")}));
    // The replacing snapshot is built without the 3600.0 edit, so a save that merely read the
    // current state after authentication would lose it.
    screen->waitUntilIdle();
    holding->allow();
    // The answer only releases the waiting save; the main-actor queue has to run before the
    // configuration is read.
    MainActor::runUntilQuiescent();
    screen->waitUntilIdle();
    EXPECT_EQ(configuration->automaticBackupsInterval(), 3600.0);
    EXPECT_EQ(sheetID(), "optionsSheet");
}

TEST_F(OptionsSheetTest, TheBatteryFlagIsSavedThroughItsBinding) {
    ConfigurationViewModel::Flags flags;
    flags.insert(ConfigurationViewModel::Flags::backUpOnBattery);
    // The binding takes the whole flag set, not a single flag, so a caller that changes one flag
    // must start from the current set.
    main().configurationViewModelFlagsBinding().set(flags);
    EXPECT_TRUE(published->snapshot.get()->configurationViewModel.flags.contains(
        ConfigurationViewModel::Flags::backUpOnBattery));
    screen->waitUntilIdle();
    holding->allow();
    MainActor::runUntilQuiescent();
    EXPECT_TRUE(configuration->backUpOnBattery());
}

TEST_F(OptionsSheetTest, ARefusedAuthenticationWritesNothingAndShowsTheStoredValueAgain) {
    log::ScopedCapture capture;
    main().automaticBackupsIntervalBinding().set(86400.0);
    screen->waitUntilIdle();
    EXPECT_EQ(localInterval(), 86400.0) << "shown at once, while the prompt is up";
    holding->deny();
    MainActor::runUntilQuiescent();
    screen->waitUntilIdle();
    EXPECT_EQ(configuration->automaticBackupsInterval(), std::nullopt);
    EXPECT_EQ(localInterval(), std::nullopt) << "the stored value again";
    EXPECT_TRUE(capture->contains("Failed to authenticate, error: "));
    EXPECT_FALSE(capture->contains("Failed to save Keelson settings"));
}

TEST_F(OptionsSheetTest, AFailedWriteFromTheSaveHookIsLogged) {
    // The restriction goes into the world's description and not into the published snapshot, so
    // the edit and its authentication go through and the failure comes from the write itself.
    restrict(RestrictedSettingsOptions::kBackupFrequency);
    log::ScopedCapture capture;
    main().automaticBackupsIntervalBinding().set(3600.0);
    screen->waitUntilIdle();
    holding->allow();
    MainActor::runUntilQuiescent();
    screen->waitUntilIdle();
    EXPECT_EQ(configuration->automaticBackupsInterval(), std::nullopt);
    const auto records = capture->recordsWithTag("MainSettingsView");
    // Exactly one record also rules out a failure that is logged twice, and the assertion guards
    // the index below.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].message.starts_with("Failed to save Keelson settings, error: "))
        << records[0].message;
}

TEST_F(OptionsSheetTest, DismissingKeepsWhatWasSaved) {
    main().automaticBackupsIntervalBinding().set(604800.0);
    screen->waitUntilIdle();
    holding->allow();
    MainActor::runUntilQuiescent();
    screen->button("Done").press();
    EXPECT_EQ(sheetID(), "none");
    EXPECT_EQ(configuration->automaticBackupsInterval(), 604800.0);
}

TEST_F(OptionsSheetTest, ExclusionsAreAddedAndRemovedForEveryDestination) {
    const URL item = URL::fileURL(((*world)->root() / "Notes").string(), true);
    main().handleOptionsAction({OptionsViewAction::AddExcludedURLs{{item}}});
    MainActor::runUntilQuiescent();
    EXPECT_EQ(configuration->exclusionStatusForURL(item), 1);

    // Only the URL is filled in, so removal has to find the exclusion by it.
    ExcludedItemViewModel shown;
    shown.url = item;
    main().handleOptionsAction({OptionsViewAction::RemoveExcludedItemViewModel{shown}});
    MainActor::runUntilQuiescent();
    EXPECT_EQ(configuration->exclusionStatusForURL(item), 0);
    EXPECT_EQ(holding->heldCount(), 0u) << "the options view authenticates before it sends these";
}

TEST_F(OptionsSheetTest, AFailedExclusionChangeIsLoggedAndChangesNothing) {
    log::ScopedCapture capture;
    // A web URL can't be excluded as a file path, which makes the change fail without any
    // restriction or refusal.
    main().handleOptionsAction({OptionsViewAction::AddExcludedURLs{{*URL::parse("https://example.org/x")}}});
    MainActor::runUntilQuiescent();
    EXPECT_TRUE(configuration->excludedPaths().empty());
    EXPECT_TRUE(capture->contains("Failed to save Keelson settings, error: "));
}

TEST_F(OptionsSheetTest, TheFilePickerExcludesWhatIsChosen) {
    const auto folder = (*world)->root() / "Pictures";
    std::filesystem::create_directories(folder);
    main().handleOptionsAction({OptionsViewAction::ShowOpenPanel{}});
    // Asserted because the panel is read and answered right after this.
    ASSERT_TRUE(screen->hasOpenPanel());
    EXPECT_EQ(screen->openPanel().effectivePrompt(), "Exclude");
    EXPECT_TRUE(screen->openPanel().allowsMultipleSelection);
    screen->answerOpenPanel({folder.string()});
    MainActor::runUntilQuiescent();
    EXPECT_EQ(configuration->exclusionStatusForURL(URL::fileURL(folder.string(), true)), 1);
}

TEST_F(OptionsSheetTest, SaveWritesTheSnapshotAndLeavesTheSheetOpen) {
    // Publishing a changed snapshot directly goes round the bindings, so no save starts until the
    // Save action is sent.
    auto snapshot = *published->snapshot.get();
    snapshot.configurationViewModel.automaticBackupsInterval = 86400.0;
    published->snapshot.set(snapshot);
    screen->waitUntilIdle();
    // The holding authorization is not answered in this test, so the write below also shows that
    // Save doesn't wait for it.
    main().handleOptionsAction({OptionsViewAction::Save{}});
    MainActor::runUntilQuiescent();
    EXPECT_EQ(configuration->automaticBackupsInterval(), 86400.0);
    EXPECT_EQ(sheetID(), "optionsSheet");
}

} // namespace
} // namespace kl::test
