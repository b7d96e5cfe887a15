/*
 * Runs the desktop workspace against real child processes and desktop entry files under a test
 * world's root. The fixture sets up a user and a system data folder and gives the workspace a
 * lookup into its own environment map. Shell scripts stand in for the URL opener and for
 * applications: they write the arguments they get to a file, which the test reads back once the
 * completion, or a polled file, shows that it is there. Two further tests start no process: one
 * splits Exec lines, the other checks the recording double that keeps a log of calls.
 */
#include "Platform/Services/Workspace/DesktopEntry.h"
#include "Platform/Services/Workspace/DesktopWorkspace.h"
#include "tests/Support/RecordingWorkspace.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kl::WorkspaceErrorCode;

// The outcome of one completion.
class Outcome {
public:
    // The callback holds a pointer to this object, so an Outcome must live until its completion
    // has run. Notifying under the lock keeps wait() from returning, and a local Outcome from
    // being destroyed, while notify_all is still at work.
    kl::Workspace::Completion completion() {
        return [this](std::optional<kl::Error> error) {
            std::lock_guard lock(_mutex);
            _error = std::move(error);
            _done = true;
            _changed.notify_all();
        };
    }
    // The error, or none; fails the test when nothing came.
    std::optional<kl::Error> wait() {
        std::unique_lock lock(_mutex);
        // The predicate also covers a completion that ran before wait() was called; without it
        // that notification would be lost and the wait would run its full ten seconds. A timeout
        // records a failure and goes on to return an empty error.
        EXPECT_TRUE(_changed.wait_for(lock, 10s, [&] { return _done; })) << "no completion";
        return _error;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    // Kept apart from _error because success also leaves _error empty: only this flag tells
    // "succeeded" from "not called yet".
    bool _done = false;
    std::optional<kl::Error> _error;
};

class DesktopWorkspaceTest : public testing::Test {
protected:
    void SetUp() override {
        home = world.root() / "home";
        system = world.root() / "system";
        fs::create_directories(home / "applications");
        fs::create_directories(system / "applications");
        // XDG_DATA_DIRS is a colon-separated list. Its second folder does not exist, so a lookup
        // has to get past it without failing.
        environment = {{"XDG_DATA_HOME", home.string()},
                       {"XDG_DATA_DIRS", system.string() + ":/nonexistent"}};
    }

    kl::DesktopWorkspace workspace(std::vector<std::string> opener = {"xdg-open"}) {
        kl::DesktopWorkspace::Options options;
        options.opener = std::move(opener);
        // The lookup captures the fixture and reads its map when called, so the workspace must not
        // outlive the test. It returns null for a name that is not set, as getenv does.
        options.environment = [this](const char* name) -> const char* {
            const auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        };
        return kl::DesktopWorkspace(options);
    }

    // A program that writes its arguments, one a line, to `record`, then exits with `status`.
    fs::path recorder(const std::string& name, const fs::path& record, int status = 0,
                      const std::string& extra = "") const {
        const fs::path script = world.root() / name;
        // Writes to a .tmp file and renames it at the end, so a record that exists is complete.
        // `extra` runs between the two steps, and its effects are in place before the record
        // appears. printf repeats its format for each argument, so {"--flag", "x"} gives two
        // lines; with no arguments it still prints one empty line.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".tmp'\n"
                              << extra << "mv '" << record.string() << ".tmp' '" << record.string()
                              << "'\nexit " << status << "\n";
        // The stream above is a temporary, closed at the end of its statement. That matters
        // because Linux refuses to run a file that is still open for writing.
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }
    // A file that cannot be opened gives an empty list, so the comparison in the test fails rather
    // than this helper.
    static std::vector<std::string> lines(const fs::path& path) {
        std::ifstream in(path);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }
    // Waits for a file that a started program writes.
    static bool appears(const fs::path& path) {
        // 500 attempts with 10 ms between them give a started program about five seconds.
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (fs::exists(path))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Creates missing parent folders, which entries in subfolders such as org/keelson need, and
    // replaces an entry that is already there.
    void writeEntry(const fs::path& path, const std::string& text) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    kl::test::TestWorld world;
    fs::path home;
    fs::path system;
    // Pointers handed out by the lookup point into these strings. Adding other names leaves them
    // valid; changing or erasing the entry itself does not.
    std::map<std::string, std::string> environment;
};

TEST_F(DesktopWorkspaceTest, AURLReachesTheOpenerAsOneArgumentThatNoShellReads) {
    const fs::path record = world.root() / "opened";
    const fs::path marker = world.root() / "pwned";
    auto desktop = workspace({recorder("opener", record).string(), "--flag"});
    // What a shell would run: `touch <marker>` ($IFS splits it), between the semicolons.
    const std::string hostile = "https://example.org/a%20b?q=1;touch$IFS" + marker.string() + ";&x='y'";
    const auto url = kl::URL::parse("brindleupdate://update?macaddr=00:11:22:33:44:55");
    const auto odd = kl::URL::parse(hostile);
    ASSERT_TRUE(url && odd);

    Outcome outcome;
    ASSERT_TRUE(desktop.openURL(*url, outcome.completion()));
    EXPECT_FALSE(outcome.wait());
    // Read at once, without polling. This relies on the completion coming after the opener has
    // exited, when its record is already in place.
    EXPECT_EQ(lines(record),
              (std::vector<std::string>{"--flag", "brindleupdate://update?macaddr=00:11:22:33:44:55"}));

    // With the first record gone, whatever is read next can only come from the second run.
    fs::remove(record);
    Outcome second;
    ASSERT_TRUE(desktop.openURL(*odd, second.completion()));
    EXPECT_FALSE(second.wait());
    // Compared with the parsed URL's own text and not with `hostile`, so the test does not depend
    // on how parsing writes characters such as quotes.
    EXPECT_EQ(lines(record), (std::vector<std::string>{"--flag", odd->absoluteString()}));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(DesktopWorkspaceTest, AnOpenerThatFailsOrIsMissingIsReported) {
    const auto url = *kl::URL::parse("https://example.org/help");
    auto failing = workspace(
        {recorder("failing", world.root() / "ignored", 4, "echo 'no handler for https' >&2\n").string()});
    Outcome failed;
    // The return value tells whether the opener was started; its exit status, 4 here, arrives
    // later through the completion.
    EXPECT_TRUE(failing.openURL(url, failed.completion())) << "handed over; the opener itself failed";
    const auto error = failed.wait();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kl::kWorkspaceErrorDomain, WorkspaceErrorCode::OpenFailed));
    // The text that the script wrote to standard error becomes part of the error's description.
    EXPECT_NE(error->localizedDescription().find("no handler for https"), std::string::npos);

    auto missing = workspace({(world.root() / "no-such-opener").string()});
    Outcome notStarted;
    // When nothing could be started the result is false, and the completion still runs with an
    // error.
    EXPECT_FALSE(missing.openURL(url, notStarted.completion()));
    EXPECT_TRUE(notStarted.wait());

    // The last number is how often the fault strikes: once, for the next openURL.
    ASSERT_TRUE(world->setFault({"Workspace", "openURL", EACCES, 1}));
    const fs::path record = world.root() / "never";
    auto faulty = workspace({recorder("opener", record).string()});
    Outcome injected;
    EXPECT_FALSE(faulty.openURL(url, injected.completion()));
    EXPECT_TRUE(injected.wait());
    // Gives a script that was started by mistake time to write its record before the check that
    // there is none.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(DesktopWorkspaceTest, ApplicationsAreFoundByIdentifierInTheDataFoldersInOrder) {
    // The `true` in Exec is the program of that name, not a boolean.
    const std::string application = "[Desktop Entry]\nType=Application\nName=Brindle Utility\nExec=true\n";
    writeEntry(system / "applications/org.keelson.BrindleUtility.desktop", application);
    // In an identifier a subfolder's slash becomes a dash, so org/keelson/Nested.desktop is found
    // as org-keelson-Nested.
    writeEntry(system / "applications/org/keelson/Nested.desktop", application);
    writeEntry(system / "applications/org.keelson.Masked.desktop", application);
    // A hidden entry in the user's folder masks the system entry of the same name: the search ends
    // there and does not go on to the system folder.
    writeEntry(home / "applications/org.keelson.Masked.desktop", application + "Hidden=true\n");
    writeEntry(system / "applications/org.keelson.Link.desktop",
               "[Desktop Entry]\nType=Link\nURL=https://x\n");
    writeEntry(system / "applications/org.keelson.Missing.desktop",
               application + "TryExec=/nonexistent/program\n");
    writeEntry(system / "applications/org.keelson.Damaged.desktop", "Type=Application\nExec=true\n");
    auto desktop = workspace();

    EXPECT_EQ(desktop.URLForApplicationWithBundleIdentifier("org.keelson.BrindleUtility"),
              kl::URL::fileURL((system / "applications/org.keelson.BrindleUtility.desktop").string()));
    EXPECT_EQ(desktop.URLForApplicationWithBundleIdentifier("org-keelson-Nested"),
              kl::URL::fileURL((system / "applications/org/keelson/Nested.desktop").string()));
    // The identifier with ".." would lead to an entry that does exist if it were simply joined to
    // the folder, so its refusal is not just a file that was not found.
    for (const char* absent :
         {"org.keelson.Masked", "org.keelson.Link", "org.keelson.Missing", "org.keelson.Damaged",
          "org.keelson.NotInstalled", "", "../applications/org.keelson.BrindleUtility", ".hidden"})
        EXPECT_EQ(desktop.URLForApplicationWithBundleIdentifier(absent), std::nullopt) << absent;

    // The user's own entry comes first.
    writeEntry(home / "applications/org.keelson.BrindleUtility.desktop", application);
    // The same workspace object sees the entry written after its earlier lookup, so that first
    // answer must not be kept and reused.
    EXPECT_EQ(desktop.URLForApplicationWithBundleIdentifier("org.keelson.BrindleUtility"),
              kl::URL::fileURL((home / "applications/org.keelson.BrindleUtility.desktop").string()));
}

TEST_F(DesktopWorkspaceTest, OpeningAnApplicationRunsItsExecLineWithoutAShellInASessionOfItsOwn) {
    const fs::path record = world.root() / "launched";
    // Field 6 of /proc/<pid>/stat is the session ID. cut counts fields by spaces, so the script's
    // name must not contain one.
    const fs::path program =
        recorder("brindle", record, 0,
                 "cut -d' ' -f6 /proc/$$/stat > '" + (world.root() / "session").string() + "'\n");
    // The quoted argument is unescaped in stages. The file holds \\$HOME; the entry's string rules
    // turn that into \$HOME, and the Exec quoting rules then give $HOME, which no shell expands.
    writeEntry(system / "applications/org.keelson.BrindleUtility.desktop",
               "[Desktop Entry]\nType=Application\nName=Brindle Utility\nName[de]=Brindle-Dienstprogramm\n"
               "Icon=brindle\nExec=" +
                   program.string() + " --name %c %i \"quoted \\\\$HOME arg\" %U 100%%\n");
    auto desktop = workspace();
    const auto location = desktop.URLForApplicationWithBundleIdentifier("org.keelson.BrindleUtility");
    ASSERT_TRUE(location);
    Outcome outcome;
    kl::WorkspaceOpenConfiguration configuration;
    configuration.urls = {kl::URL::fileURL("/tmp/a file;rm -rf"), *kl::URL::parse("https://example.org/")};
    desktop.openApplicationAtURL(*location, configuration, outcome.completion());
    EXPECT_FALSE(outcome.wait());
    // The completion reports the launch, not the program's end, so the record has to be polled
    // for.
    ASSERT_TRUE(appears(record));
    // %c gives the untranslated Name, %i becomes the two arguments --icon and brindle, %U gives
    // one argument for each URL, and %% a single percent sign. The first URL's space and semicolon
    // do not split it.
    EXPECT_EQ(lines(record), (std::vector<std::string>{
                                 "--name", "Brindle Utility", "--icon", "brindle", "quoted $HOME arg",
                                 configuration.urls[0].absoluteString(), "https://example.org/", "100%"}));
    ASSERT_TRUE(appears(world.root() / "session"));
    EXPECT_NE(lines(world.root() / "session").front(), std::to_string(::getsid(0)));
}

TEST_F(DesktopWorkspaceTest, ApplicationsThatCannotStartAreErrors) {
    auto desktop = workspace();
    // The first four entries are refused for what they contain; the last is well formed, and the
    // failure comes from starting its program.
    const struct {
        const char* name;
        std::string entry;
        WorkspaceErrorCode code;
    } cases[] = {
        {"no group", "Type=Application\nExec=true\n", WorkspaceErrorCode::InvalidApplication},
        {"hidden", "[Desktop Entry]\nType=Application\nExec=true\nHidden=true\n",
         WorkspaceErrorCode::InvalidApplication},
        {"open quote", "[Desktop Entry]\nType=Application\nExec=true \"open\n",
         WorkspaceErrorCode::InvalidApplication},
        {"unknown code", "[Desktop Entry]\nType=Application\nExec=true %z\n",
         WorkspaceErrorCode::InvalidApplication},
        {"missing program", "[Desktop Entry]\nType=Application\nExec=/nonexistent/program\n",
         WorkspaceErrorCode::LaunchFailed},
    };
    for (const auto& c : cases) {
        const fs::path path = system / "applications" / (std::string(c.name) + ".desktop");
        writeEntry(path, c.entry);
        Outcome outcome;
        // The entry is opened by its URL, without a lookup by identifier first, so opening has to
        // make its own check for Hidden and the missing group.
        desktop.openApplicationAtURL(kl::URL::fileURL(path.string()), {}, outcome.completion());
        const auto error = outcome.wait();
        ASSERT_TRUE(error) << c.name;
        EXPECT_TRUE(error->is(kl::kWorkspaceErrorDomain, c.code)) << c.name << ": " << error->description();
    }
    Outcome notAFile;
    desktop.openApplicationAtURL(*kl::URL::parse("https://example.org/app.desktop"), {},
                                 notAFile.completion());
    EXPECT_TRUE(notAFile.wait()->is(kl::kWorkspaceErrorDomain, WorkspaceErrorCode::ApplicationNotFound));

    const fs::path good = system / "applications/good.desktop";
    writeEntry(good, "[Desktop Entry]\nType=Application\nExec=true\n");
    // The fault strikes once. The first launch fails although the entry is good, and the second
    // launch of the same entry succeeds.
    ASSERT_TRUE(world->setFault({"Workspace", "openApplication", EPERM, 1}));
    Outcome injected;
    desktop.openApplicationAtURL(kl::URL::fileURL(good.string()), {}, injected.completion());
    EXPECT_TRUE(injected.wait()->is(kl::kWorkspaceErrorDomain, WorkspaceErrorCode::LaunchFailed));
    Outcome then;
    desktop.openApplicationAtURL(kl::URL::fileURL(good.string()), {}, then.completion());
    EXPECT_FALSE(then.wait());
}

TEST(DesktopEntryTest, ExecLinesSplitByTheQuotingRules) {
    // An empty result stands for a line with no usable command: an unclosed quote or nothing but
    // spaces. Quotes join with the text next to them, so x"y z" is the one argument xy z, and ""
    // is kept as an empty argument where extra spaces produce none.
    const struct {
        const char* exec;
        std::optional<std::vector<std::string>> arguments;
    } cases[] = {
        {"brindle", std::vector<std::string>{"brindle"}},
        {"  brindle   --a  b ", std::vector<std::string>{"brindle", "--a", "b"}},
        {"brindle \"two words\" x\"y z\"", std::vector<std::string>{"brindle", "two words", "xy z"}},
        {R"(brindle "a \"quote\" \$ \` \\ end")",
         std::vector<std::string>{"brindle", R"(a "quote" $ ` \ end)"}},
        {"brindle \"\"", std::vector<std::string>{"brindle", ""}},
        {"brindle \"unclosed", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kl::DesktopEntry::splitExec(c.exec), c.arguments) << c.exec;
}

TEST(RecordingWorkspaceTest, RemembersTheConversationInOrder) {
    kl::test::RecordingWorkspace workspace;
    workspace.install("org.keelson.BrindleUtility", kl::URL::fileURL("/apps/brindle.desktop"));
    EXPECT_TRUE(workspace.openURL(*kl::URL::parse("https://example.org/")));
    const auto location = workspace.URLForApplicationWithBundleIdentifier("org.keelson.BrindleUtility");
    ASSERT_TRUE(location);
    // The recording double is given no completion here and still has to log the call.
    workspace.openApplicationAtURL(*location, {}, nullptr);
    EXPECT_EQ(workspace.URLForApplicationWithBundleIdentifier("org.keelson.Other"), std::nullopt);
    // The lookup that found nothing is logged too, as the last entry.
    EXPECT_EQ(
        workspace.calls(),
        (std::vector<std::string>{"openURL https://example.org/", "find org.keelson.BrindleUtility",
                                  "openApplication file:///apps/brindle.desktop", "find org.keelson.Other"}));
}

} // namespace
