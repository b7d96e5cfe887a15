/*
 * Checks what the settings pane's header and footer show and send, and how the Help button finds
 * and opens its page. The header and footer tests are tables: a row builds one view, shows it on
 * the headless screen and compares texts, button state and the actions recorded in a shared
 * vector. The help tests point KL_HELP_DIR at a temporary folder and install a recording
 * Workspace, so a press on Help leaves a URL to inspect. Both settings are process-wide, so they
 * are made before anything is shown and cleared after each test.
 */
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Workspace/Workspace.h"
#include "SettingsExtension/Views/PaneFooter.h"
#include "SettingsExtension/Views/PaneHeaderSection.h"
#include "SettingsExtension/Views/PaneHelp.h"
#include "tests/Platform/UI/Headless/HeadlessTesting.h"
#include "tests/Support/RecordingWorkspace.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kl {
namespace {

using ui::InspectorError;
using ui::testing::HeadlessTest;

// The adjacent literals join into one string that is searched for whole, so the space at the end
// of each piece matters.
constexpr char kDescription[] =
    "Keelson backs up your computer and keeps local snapshots and hourly backups for the past 24 hours, "
    "daily "
    "backups for the past month and weekly backups for all previous months. The oldest backups and any local "
    "snapshots are deleted as space is needed.";
constexpr char kNotice[] = "Some settings are managed by a configuration profile.";

// An absent restrictedSettings and a present value of 0 are separate inputs; both expect no
// notice.
struct HeaderCase {
    const char* name;
    std::optional<RestrictedSettingsOptions> restrictedSettings;
    bool showsNotice;
};

class PaneHeaderTest : public HeadlessTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(PaneHeaderTest, ShowsTheTextsAndTheNoticeOnlyWhenSomethingIsLocked) {
    screen->show(PaneHeaderSection{GetParam().restrictedSettings});
    EXPECT_TRUE(screen->shows("Keelson"));
    EXPECT_TRUE(screen->shows(kDescription));
    // Comparing for equality catches a notice shown without cause as well as a missing one.
    EXPECT_EQ(screen->shows(kNotice), GetParam().showsNotice) << screen->dump();
}

// The notice is expected for a value with a bit set, whether the bit has a named flag or is the
// raw 0x200. The lambda's result becomes part of the test name, so row names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Restrictions, PaneHeaderTest,
    ::testing::Values(HeaderCase{"NoSnapshot", std::nullopt, false},
                      HeaderCase{"NothingLocked", RestrictedSettingsOptions{0}, false},
                      HeaderCase{"AddingLocked",
                                 RestrictedSettingsOptions{RestrictedSettingsOptions::kAddDestinations},
                                 true},
                      HeaderCase{"ExclusionsLocked",
                                 RestrictedSettingsOptions{RestrictedSettingsOptions::kExclusions}, true},
                      HeaderCase{"UnknownBit", RestrictedSettingsOptions{0x200}, true}),
    [](const auto& info) { return std::string(info.param.name); });

using Actions = std::shared_ptr<std::vector<PaneFooter::Action>>;

// The callback holds its own reference to the vector, so an action sent late still has somewhere
// to go.
PaneFooter footer(bool hasDestinations, bool restrictAdd, const Actions& actions) {
    return PaneFooter{hasDestinations, restrictAdd,
                      [actions](PaneFooter::Action action) { actions->push_back(action); }};
}

// Rows must keep enabled and sends in step: a disabled button cannot send, so enabled false goes
// with an empty sends.
struct FooterCase {
    const char* name;
    bool hasDestinations;
    bool restrictAdd;
    const char* shown;
    const char* absent;
    bool enabled;
    std::optional<PaneFooter::Action> sends;
};

class PaneFooterTest : public HeadlessTest, public ::testing::WithParamInterface<FooterCase> {};

TEST_P(PaneFooterTest, OffersAddingOrTheOptionsByWhetherDestinationsExist) {
    const FooterCase& row = GetParam();
    auto actions = std::make_shared<std::vector<PaneFooter::Action>>();
    screen->show(footer(row.hasDestinations, row.restrictAdd, actions));
    EXPECT_FALSE(screen->shows(row.absent));
    // The other label must be missing as a control too, not merely as text; looking it up is
    // expected to throw.
    EXPECT_THROW(screen->control(row.absent), InspectorError);
    EXPECT_EQ(screen->control(row.shown).isEnabled(), row.enabled);
    // Pressing a disabled button is expected to throw, and the comparison below then shows that no
    // action got out.
    if (row.enabled)
        screen->button(row.shown).press();
    else
        EXPECT_THROW(screen->button(row.shown).press(), InspectorError);
    // Holds no action or one, so comparing whole vectors also catches an action sent twice. The
    // NoDestinations row expects just addABackupDisk, its locked twin an empty vector.
    std::vector<PaneFooter::Action> expected;
    if (row.sends)
        expected.push_back(*row.sends);
    EXPECT_EQ(*actions, expected);
}

// The rows cover all four combinations of the two flags. hasDestinations alone picks the label;
// restrictAdd changes the outcome only when there are no destinations.
INSTANTIATE_TEST_SUITE_P(
    Buttons, PaneFooterTest,
    ::testing::Values(FooterCase{"NoDestinations", false, false, "Add Backup Disk…", "Options…", true,
                                 PaneFooter::Action::addABackupDisk},
                      FooterCase{"NoDestinationsAddingLocked", false, true, "Add Backup Disk…", "Options…",
                                 false, std::nullopt},
                      FooterCase{"Destinations", true, false, "Options…", "Add Backup Disk…", true,
                                 PaneFooter::Action::showOptions},
                      // The lock is about adding: the options stay reachable.
                      FooterCase{"DestinationsAddingLocked", true, true, "Options…", "Add Backup Disk…", true,
                                 PaneFooter::Action::showOptions}),
    [](const auto& info) { return std::string(info.param.name); });

// A help folder of the test's own, found first through KL_HELP_DIR.
class PaneHelpTest : public HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        folder = std::filesystem::temp_directory_path() / ("kl-help-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the page before a test reads it.
        std::ofstream(folder / "index.html") << "<html><body id=\"settings-pane\"></body></html>\n";
        ::setenv("KL_HELP_DIR", folder.c_str(), 1);
        workspace = std::make_shared<test::RecordingWorkspace>();
        Workspace::setShared(workspace);
    }
    // Clears the process-wide settings first, so that later tests do not inherit a recording
    // workspace or a path to a deleted folder.
    void TearDown() override {
        Workspace::setShared(nullptr);
        ::unsetenv("KL_HELP_DIR");
        std::filesystem::remove_all(folder);
        HeadlessTest::TearDown();
    }

    std::filesystem::path folder;
    std::shared_ptr<test::RecordingWorkspace> workspace;
};

TEST_F(PaneHelpTest, TheHelpButtonOpensTheShippedHelpPageAtThePaneTopic) {
    screen->show(footer(true, false, std::make_shared<std::vector<PaneFooter::Action>>()));
    screen->button("Help").press();
    // Stops the test here if nothing was opened, because front() on an empty vector is undefined.
    ASSERT_EQ(workspace->openedURLs().size(), 1u);
    const URL opened = workspace->openedURLs().front();
    EXPECT_TRUE(opened.isFileURL());
    EXPECT_EQ(opened.path(), (folder / "index.html").string());
    EXPECT_EQ(opened.fragment(), std::optional<std::string>("settings-pane"));
}

// No browser, no opener: the user is told in the window where the page is, and the log has the details.
TEST_F(PaneHelpTest, AHelpPageNoBrowserCanShowIsAnAlertAndALogLine) {
    // Has to exist before the press, or the log lines it looks for would already have gone by.
    log::ScopedCapture capture;
    workspace->failOpeningURLs(
        workspaceError(WorkspaceErrorCode::OpenFailed, "xdg-open: No such file or directory"));
    screen->show(footer(true, false, std::make_shared<std::vector<PaneFooter::Action>>()));
    screen->button("Help").press();
    // The recorder counts the attempt even though it was told to fail.
    EXPECT_EQ(workspace->openedURLs().size(), 1u);
    EXPECT_TRUE(capture->contains("Failed to open the help page"));
    EXPECT_TRUE(capture->contains("xdg-open: No such file or directory"));
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(), "The help page can’t be opened.");
    // Built at run time because the folder name contains the process id.
    const std::string text = "No web browser could be started to show it. You can open “" +
                             (folder / "index.html").string() + "” in a web browser yourself.";
    EXPECT_TRUE(screen->shows(text)) << screen->dump();
    screen->pressAlertButton("OK");
    EXPECT_FALSE(screen->hasAlert());

    // The same screen is pressed again with the failure lifted, which shows that the earlier alert
    // leaves nothing behind.
    workspace->failOpeningURLs(std::nullopt);
    screen->button("Help").press();
    EXPECT_FALSE(screen->hasAlert()) << "a page that opened needs no word";
}

TEST_F(PaneHelpTest, AMissingHelpPageIsNamedAsSuch) {
    // Without a URL the title stays the same as when no browser starts, but the suggestion speaks
    // of the installation instead.
    const Error missing = PaneHelp::openFailedError(std::nullopt);
    EXPECT_EQ(missing.localizedDescription(), "The help page can’t be opened.");
    EXPECT_EQ(missing.localizedRecoverySuggestion(),
              std::optional<std::string>("The help page is not installed with this copy of Keelson."));
}

TEST_F(PaneHelpTest, TheURLNamesOnlyAPageThatExistsAndOnlyAPlainAnchor) {
    // The folder without a page comes first, so the search has to go on to the second one.
    const std::vector<std::filesystem::path> folders{folder / "absent", folder};
    const auto url = PaneHelp::helpURL("settings-pane", folders);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), (folder / "index.html").string()) << "the first folder that holds the page";
    // This anchor holds a quote, a question mark and a hash. The page is still found, but the
    // anchor is dropped whole, and no part of it may turn up as a query.
    const auto odd = PaneHelp::helpURL("x\"?q=1#y", folders);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->fragment(), std::nullopt);
    EXPECT_EQ(odd->query(), std::nullopt);
    EXPECT_EQ(PaneHelp::helpURL("settings-pane", {folder / "absent"}), std::nullopt);
}

} // namespace
} // namespace kl
