/*
 * Checks what launching the Brindle utility asks of the shared workspace and what it writes to the
 * log. Each test has a workspace in the shared slot before it calls the launch, then compares the
 * calls, files or log lines left behind. One fixture uses a recording workspace, whose exact call
 * list can be compared; the other runs the desktop workspace with small shell scripts as the URL
 * opener and the utility. Both clear the slot afterwards, because it outlives a single test.
 */
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Workspace/DesktopWorkspace.h"
#include "SettingsExtension/Utility/HostWorkspace.h"
#include "tests/Support/RecordingWorkspace.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kl::HostWorkspace;

// "LEVEL: message" for every record, so that a test sees any line the launch wrote, ours or another's.
std::vector<std::string> logLines(const kl::log::CaptureSink& sink) {
    std::vector<std::string> lines;
    for (const auto& record : sink.records()) {
        // The tag check sits here so that each comparison of lines covers it too. It has to be a
        // non-fatal EXPECT: the fatal ASSERT macros expand to a bare return, which a function with
        // a result cannot use.
        EXPECT_EQ(record.tag, "") << record.message;
        lines.push_back(std::to_string(record.loggingLevel) + ": " + record.message);
    }
    return lines;
}

// The member and the shared slot refer to the same object, so a test that replaces the member has
// to call setShared again, or the launch would still reach the old one.
class HostWorkspaceTest : public testing::Test {
protected:
    void SetUp() override { kl::Workspace::setShared(workspace); }
    void TearDown() override { kl::Workspace::setShared(nullptr); }

    std::shared_ptr<kl::test::RecordingWorkspace> workspace =
        std::make_shared<kl::test::RecordingWorkspace>();
};

// A given address, even an empty one, leads to a single openURL call and no lookup of the utility,
// since the whole call list is compared.
TEST_F(HostWorkspaceTest, AnAddressOpensTheUtilitysURLAfterOneNotice) {
    struct Row {
        const char* name;
        std::string_view address;
        const char* url;
    };
    const Row rows[] = {
        {"colons", "00:11:22:33:44:55", "brindleupdate://update?macaddr=00:11:22:33:44:55"},
        {"dashes and lower case", "aa-bb-cc-dd-ee-ff", "brindleupdate://update?macaddr=aa-bb-cc-dd-ee-ff"},
        // Whatever a base station claims stays one value of "macaddr".
        {"parameters and fragment", "00:11&action=reset#top",
         "brindleupdate://update?macaddr=00:11%26action%3Dreset%23top"},
        {"spaces, slashes and percent", "00 11/22?33%",
         "brindleupdate://update?macaddr=00%2011%2F22%3F33%25"},
        {"beyond ASCII", "00\u00B711", "brindleupdate://update?macaddr=00%C2%B711"},
        {"empty", "", "brindleupdate://update?macaddr="},
    };
    for (const Row& row : rows) {
        // A fresh recorder starts with an empty call list; without it the second row would also
        // see the first row's URL.
        workspace = std::make_shared<kl::test::RecordingWorkspace>();
        kl::Workspace::setShared(workspace);
        kl::log::ScopedCapture capture;

        HostWorkspace::launchBrindleUtilityForMACAddress(row.address);

        EXPECT_EQ(workspace->calls(), std::vector<std::string>{std::string("openURL ") + row.url})
            << row.name;
        // The notice carries the address as given: the third row logs 00:11&action=reset#top
        // although its URL has %26, %3D and %23.
        EXPECT_EQ(logLines(*capture),
                  std::vector<std::string>{"2: Launching Brindle Utility with macAddress " +
                                           std::string(row.address)})
            << row.name;
    }
}

TEST_F(HostWorkspaceTest, AFailedURLOpenGoesUnnoticed) {
    workspace->failOpeningURLs(kl::workspaceError(kl::WorkspaceErrorCode::OpenFailed, "no handler"));
    kl::log::ScopedCapture capture;

    HostWorkspace::launchBrindleUtilityForMACAddress("00:11:22:33:44:55");

    // The attempt is recorded although it fails, and the log holds the notice alone: the opening
    // error adds no line of its own.
    EXPECT_EQ(workspace->openedURLs().size(), 1u);
    EXPECT_EQ(logLines(*capture),
              std::vector<std::string>{"2: Launching Brindle Utility with macAddress 00:11:22:33:44:55"});
}

// Passing nullopt takes another path than an empty string: the launch looks the utility up by its
// bundle identifier and starts what it found, without opening a URL. A successful start writes no
// line, while a failed lookup or start writes one at level 1.
TEST_F(HostWorkspaceTest, WithoutAnAddressTheInstalledUtilityIsStarted) {
    const auto location = kl::URL::fileURL("/usr/share/applications/org.keelson.BrindleUtility.desktop");
    const auto failure = kl::workspaceError(kl::WorkspaceErrorCode::LaunchFailed, "no such program");
    struct Row {
        const char* name;
        bool installed;
        std::optional<kl::Error> openError;
        std::vector<std::string> calls;
        std::vector<std::string> lines;
    };
    // Spelled as the recorder writes its calls, so that a row can list them in order. A missing
    // utility ends after the find; the other rows go on to openApplication with the installed
    // location.
    const std::string find = "find " + std::string(HostWorkspace::kBrindleUtilityBundleIdentifier);
    const std::string open = "openApplication " + location.absoluteString();
    const Row rows[] = {
        {"not installed", false, std::nullopt, {find}, {"1: Failed to find Brindle Utility.app"}},
        {"started", true, std::nullopt, {find, open}, {}},
        {"failed to start",
         true,
         failure,
         {find, open},
         {"1: Failed to open Brindle Utility.app, error: " + failure.description()}},
    };
    for (const Row& row : rows) {
        workspace = std::make_shared<kl::test::RecordingWorkspace>();
        kl::Workspace::setShared(workspace);
        if (row.installed)
            workspace->install(std::string(HostWorkspace::kBrindleUtilityBundleIdentifier), location);
        // Rows without an error pass nullopt, which leaves the opening to succeed.
        workspace->failOpeningApplications(row.openError);
        kl::log::ScopedCapture capture;

        HostWorkspace::launchBrindleUtilityForMACAddress(std::nullopt);

        EXPECT_EQ(workspace->calls(), row.calls) << row.name;
        EXPECT_TRUE(workspace->openedURLs().empty()) << row.name;
        EXPECT_EQ(logLines(*capture), row.lines) << row.name;
    }
}

// The launch on the real desktop workspace: the utility's desktop entry in the user's applications folder,
// and an opener that records the URL it is handed.
class HostWorkspaceDesktopTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(world.root() / "home" / "applications");
        // The lookup is led to the test's own folder. XDG_DATA_DIRS is set as well, because an
        // unset value falls back to the system folders, where an installed utility could turn up.
        environment = {{"XDG_DATA_HOME", (world.root() / "home").string()},
                       {"XDG_DATA_DIRS", "/nonexistent"}};
        kl::DesktopWorkspace::Options options;
        options.opener = {recorder("opener", world.root() / "opened").string()};
        // The pointers returned lead into the fixture's map, so the map must outlive the workspace
        // and an entry must not change while its pointer is in use. Names the map lacks give
        // nullptr, as getenv does.
        options.environment = [this](const char* name) -> const char* {
            const auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        };
        kl::Workspace::setShared(std::make_shared<kl::DesktopWorkspace>(options));
    }
    // The environment lookup captures the fixture, so the slot has to let go of the workspace
    // before the fixture is destroyed.
    void TearDown() override { kl::Workspace::setShared(nullptr); }

    // A program that writes its arguments, one a line, to `record` once it has them all.
    fs::path recorder(const std::string& name, const fs::path& record) const {
        // The script writes to a .tmp file and then renames it, so a reader polling for the final
        // name finds complete contents. The quoted "$@" keeps each argument whole and printf
        // repeats its format for each: two arguments give two lines, one argument with a space
        // gives one.
        const fs::path script = world.root() / name;
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".tmp'\nmv '"
                              << record.string() << ".tmp' '" << record.string() << "'\n";
        // A newly created file lacks the execute bit, and without it the script cannot be started
        // by its path.
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }
    // The entry's file name is the bundle identifier plus .desktop, which ties it to the lookup.
    // The extra argument in Exec ends up in the "started" file and so shows that the entry's own
    // command line was run.
    void installUtility() const {
        const fs::path entry = world.root() / "home" / "applications" /
                               (std::string(HostWorkspace::kBrindleUtilityBundleIdentifier) + ".desktop");
        kl::test::TestWorld::writeFile(
            entry, "[Desktop Entry]\nType=Application\nName=Brindle Utility\nExec=" +
                       recorder("utility", world.root() / "started").string() + " --from-pane\n");
    }
    // The lines of a recorder's file once it is there; empty when it never came.
    static std::vector<std::string> waitForLines(const fs::path& path) {
        // The launched program is a separate process, so its file may appear after the launch has
        // returned. The steady clock keeps the ten-second limit independent of changes to the
        // system time.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    kl::test::TestWorld world;
    std::map<std::string, std::string> environment;
};

// In a shell the quote, semicolon and space would end or split a word. They arrive as %27, %3B and
// %20, and the single recorded line shows that the opener received one argument.
TEST_F(HostWorkspaceDesktopTest, TheOpenerGetsTheURLAsOneArgument) {
    HostWorkspace::launchBrindleUtilityForMACAddress("00:11:22:33:44:55'; touch x");

    EXPECT_EQ(waitForLines(world.root() / "opened"),
              std::vector<std::string>{"brindleupdate://update?macaddr=00:11:22:33:44:55%27%3B%20touch%20x"});
}

TEST_F(HostWorkspaceDesktopTest, WithoutAnAddressTheUtilitysEntryIsStarted) {
    installUtility();
    kl::log::ScopedCapture capture;

    HostWorkspace::launchBrindleUtilityForMACAddress(std::nullopt);

    EXPECT_EQ(waitForLines(world.root() / "started"), std::vector<std::string>{"--from-pane"});
    // Looked at after the wait, when the launch has done its work: this path must not open a URL
    // besides.
    EXPECT_FALSE(fs::exists(world.root() / "opened"));
    EXPECT_FALSE(capture->contains("Brindle Utility"));
}

TEST_F(HostWorkspaceDesktopTest, WithoutAnAddressOrAnEntryNothingStarts) {
    kl::log::ScopedCapture capture;

    HostWorkspace::launchBrindleUtilityForMACAddress(std::nullopt);

    EXPECT_EQ(logLines(*capture), std::vector<std::string>{"1: Failed to find Brindle Utility.app"});
}

} // namespace
