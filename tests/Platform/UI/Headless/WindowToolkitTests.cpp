/*
 * Puts alerts, open panels and authorization prompts on a headless screen and checks both what the
 * screen shows and what the caller gets back. The fixture shows a small pane and makes a folder
 * with two files and a subfolder for the panels to choose from. The tests open a modal on the
 * screen's window, answer it by button title, key, path or response code, and read the result from
 * a callback or from a spawned task. An alert or panel spawned on a window gets a waitUntilIdle to
 * appear before the screen is asked about it.
 */
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/UI/HostAlert.h"
#include "Platform/UI/HostOpenPanel.h"
#include "Platform/UI/PromptRegistry.h"
#include "tests/Platform/UI/Headless/HeadlessTesting.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kl::ui {
namespace {

using testing::HeadlessTest;

// The button does nothing when pressed; it is there so that the prompt test has a control to reach
// for behind a prompt.
struct Blank {
    Node body(Context&) const {
        return VStack(Text("Pane"), Button("Press", [] {}));
    }
};

class WindowToolkitTest : public HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        screen->show(Blank{});
        // The process id keeps test processes that run side by side out of each other's folder.
        folder = std::filesystem::temp_directory_path() / ("kl-ui-panel-" + std::to_string(::getpid()));
        // Makes the folder and its subfolder in one call, so it has to come before the two files
        // are written.
        std::filesystem::create_directories(folder / "sub");
        std::ofstream(folder / "a.txt") << "a";
        std::ofstream(folder / "b.txt") << "b";
    }
    void TearDown() override {
        std::filesystem::remove_all(folder);
        HeadlessTest::TearDown();
    }
    std::string path(const char* name) const { return (folder / name).string(); }

    std::filesystem::path folder;
};

TEST_F(WindowToolkitTest, AlertSheetAnswersWithTheButtonsPosition) {
    HostAlert alert;
    alert.messageText = "Erase the disk?";
    alert.addButton("Erase").destructive = true;
    alert.addButton("Select Another");
    alert.addButton("Cancel");
    // The alert and the window go in as arguments, not captures: a coroutine keeps its parameters
    // in its own frame, while captures live in the lambda object, which may be gone when the task
    // resumes.
    auto answer = spawn(
        MainActor::shared(),
        [](HostAlert alert, std::shared_ptr<Window> window) -> Task<ModalResponse> {
            co_return co_await runAlertSheet(std::move(alert), std::move(window));
        },
        alert, std::static_pointer_cast<Window>(screen->window()));
    screen->waitUntilIdle();
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(), "Erase the disk?");
    // A title the alert does not have throws and leaves the sheet up, so the next line can still
    // answer it.
    EXPECT_THROW(screen->pressAlertButton("OK"), InspectorError);
    screen->pressAlertButton("Cancel");
    // Cancel was added third, and that position decides the answer, not the title.
    EXPECT_EQ(answer.wait(), kAlertThirdButtonReturn);
    EXPECT_FALSE(screen->hasAlert());
}

TEST_F(WindowToolkitTest, ErrorAlertShowsTheErrorsWords) {
    Dictionary info;
    info.set(kLocalizedDescriptionKey, "The disk is busy.");
    info.set(kLocalizedRecoverySuggestionKey, "Quit the program that uses it.");
    // No button is added here, yet the dump below lists an "OK" bound to Return; the description
    // becomes the message and the recovery suggestion the informative line.
    HostAlert alert = HostAlert::forError(Error("TestDomain", 1, info));
    alert.style = AlertStyle::critical;
    ModalResponse response = 0;
    alert.beginSheetModal(*screen->window(), [&](ModalResponse answer) { response = answer; });
    EXPECT_NE(screen->dump().find("alert sheet on window 1 \"The disk is busy.\" critical\n"
                                  "  informative \"Quit the program that uses it.\"\n"
                                  "  button \"OK\" key Return\n"),
              std::string::npos)
        << screen->dump();
    screen->pressKey("return");
    EXPECT_EQ(response, kAlertFirstButtonReturn);
}

struct PanelCase {
    const char* name;
    bool multiple, folders, files;
    std::vector<const char*> chosen;
    bool accepted;
};

class OpenPanelOptions : public WindowToolkitTest, public ::testing::WithParamInterface<PanelCase> {};

TEST_P(OpenPanelOptions, OnlyWhatThePanelAllowsCanBeChosen) {
    const auto& row = GetParam();
    HostOpenPanel panel;
    panel.allowsMultipleSelection = row.multiple;
    panel.canChooseDirectories = row.folders;
    panel.canChooseFiles = row.files;
    panel.shouldEnableURL = [](const URL& url) { return url.lastPathComponent() != "b.txt"; };
    std::optional<ModalResponse> response;
    std::vector<URL> urls;
    // The callback runs inside answerOpenPanel, so the checks below need no wait in between.
    panel.beginSheetModal(*screen->window(), [&](ModalResponse answer, std::vector<URL> chosen) {
        response = answer;
        urls = std::move(chosen);
    });
    std::vector<std::string> paths;
    for (const char* name : row.chosen)
        paths.push_back(path(name));
    if (row.accepted) {
        screen->answerOpenPanel(paths);
        EXPECT_EQ(response, kModalResponseOK);
        EXPECT_EQ(urls.size(), paths.size());
        EXPECT_FALSE(screen->hasOpenPanel());
    } else {
        EXPECT_THROW(screen->answerOpenPanel(paths), InspectorError);
        EXPECT_TRUE(screen->hasOpenPanel()) << "a refused choice leaves the panel open";
        // Still empty, which shows that the callback was not run at all; a plain response code
        // could not tell that apart from an answer.
        EXPECT_FALSE(response);
    }
}

// Each refused row leaves one reason to refuse. TwoWhenOneAllowed permits files and folders, so
// only the count of two can fail; FolderWhenFilesOnly permits several, so only the kind can. The
// names become test name suffixes, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenPanelOptions,
    ::testing::Values(PanelCase{"OneFile", false, false, true, {"a.txt"}, true},
                      PanelCase{"TwoWhenOneAllowed", false, true, true, {"a.txt", "sub"}, false},
                      PanelCase{"FilesAndFolder", true, true, true, {"a.txt", "sub"}, true},
                      PanelCase{"FolderWhenFilesOnly", true, false, true, {"sub"}, false},
                      PanelCase{"FileWhenFoldersOnly", true, true, false, {"a.txt"}, false},
                      PanelCase{"DisabledByDelegate", true, true, true, {"b.txt"}, false},
                      PanelCase{"Missing", true, true, true, {"none"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowToolkitTest, PanelEndsInEveryResponseAndWindowlessRunsAbort) {
    for (ModalResponse wanted :
         {kModalResponseCancel, kModalResponseStop, kModalResponseAbort, kModalResponseContinue}) {
        HostOpenPanel panel;
        auto result = spawn(MainActor::shared(), runOpenPanelSheet, panel,
                            std::static_pointer_cast<Window>(screen->window()));
        screen->waitUntilIdle();
        screen->answerOpenPanel(wanted);
        EXPECT_EQ(result.wait().response, wanted);
    }
    // With no window there is nothing to attach the sheet to, so the task ends with abort by
    // itself and nobody answers it.
    auto windowless =
        spawn(MainActor::shared(), runOpenPanelSheet, HostOpenPanel{}, std::shared_ptr<Window>());
    EXPECT_EQ(windowless.wait().response, kModalResponseAbort);
}

TEST_F(WindowToolkitTest, ModalOfAClosedWindowEndsItsTaskCancelled) {
    // Starts before the screen goes, so that the line logged while the alert is dropped is caught.
    log::ScopedCapture logs;
    auto alertOnClosingScreen = spawn(MainActor::shared(), runAlertSheet, HostAlert{},
                                      std::static_pointer_cast<Window>(screen->window()));
    screen->waitUntilIdle();
    ASSERT_TRUE(screen->hasAlert());
    // Destroying the screen drops the waiting continuation, and wait() below then throws. The
    // pointer is null from here on, so nothing further down may use the screen.
    screen.reset();
    try {
        alertOnClosingScreen.wait();
        ADD_FAILURE() << "the alert cannot be answered once its window has gone";
    } catch (const CancellationError&) {
    }
    EXPECT_TRUE(logs->contains("HostAlert.runSheetModal")) << "the dropped continuation is logged by name";
}

TEST_F(WindowToolkitTest, AuthorizationPromptsAreShownAndAnswered) {
    // Collects every answer, so the single entry checked below also proves that the prompt was
    // answered just once.
    std::vector<bool> answers;
    PromptRegistry::shared().add(screen->window()->number(), "Allow changes?", "Enter a password.",
                                 [&](bool allow) { answers.push_back(allow); });
    EXPECT_TRUE(screen->shows("Allow changes?"));
    EXPECT_NE(screen->dump().find("authorization prompt on window 1 \"Allow changes?\""), std::string::npos);
    // A key that means nothing to the prompt throws without answering it; Escape below still finds
    // it waiting and counts as a refusal.
    EXPECT_THROW(screen->pressKey("ctrl-x"), InspectorError);
    EXPECT_THROW(screen->button("Press").press(), InspectorError) << "the window is behind the prompt";
    screen->pressKey("escape");
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_THROW(screen->answerPrompt(true), InspectorError) << "nothing is waiting any more";
}

} // namespace
} // namespace kl::ui
