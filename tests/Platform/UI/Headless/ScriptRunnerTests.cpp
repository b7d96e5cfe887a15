/*
 * Feeds short text scripts to ScriptRunner and checks its status, its output and its error report.
 * The tables for split call it directly and need no screen; the other tests show a small view on a
 * HeadlessScreen, pass the script in as a stream and compare what comes back. A status of 0 means
 * that the script ran to its end, 1 that it stopped at a failing line, whose report names the line
 * and then shows the screen. Within one test the screen keeps its state from run to run, and the
 * prompt tests also share the registry of the whole program, which their fixture empties
 * afterwards.
 */
#include "Platform/UI/Headless/ScriptRunner.h"
#include "Platform/UI/PromptRegistry.h"
#include "tests/Platform/UI/Headless/HeadlessTesting.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kl::ui {
namespace {

using testing::HeadlessTest;

// The name becomes the end of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores; GoogleTest refuses others. The same goes for the other case
// tables here.
struct SplitCase {
    const char* name;
    const char* line;
    // The command comes first, then its arguments with quotes and escapes resolved; empty for a
    // line that holds no command.
    std::vector<std::string> words;
};

class ScriptSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ScriptSplit, WordsAndQuotedArguments) {
    EXPECT_EQ(ScriptRunner::split(GetParam().line), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptSplit,
    ::testing::Values(SplitCase{"Blank", "   ", {}}, SplitCase{"Comment", "# press \"x\"", {}},
                      SplitCase{"Quoted", "type \"New Password\" \"a b\"", {"type", "New Password", "a b"}},
                      SplitCase{"TrailingComment", "wait # settle", {"wait"}},
                      SplitCase{"HashInQuotes", "expect \"#1\"", {"expect", "#1"}},
                      SplitCase{
                          "Escapes", R"(type "Hint" "say \"hi\"\\\n")", {"type", "Hint", "say \"hi\"\\\n"}},
                      SplitCase{"Empty", "expect \"\"", {"expect", ""}},
                      SplitCase{"Unicode", "press \"Set Up Disk…\"", {"press", "Set Up Disk…"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A closing quote has to end the line or be followed by a blank. Here "Done"x is refused rather
// than read as one word or two.
TEST(ScriptSplitTest, OpenOrGluedQuotesAreErrors) {
    EXPECT_THROW(ScriptRunner::split("press \"Done"), ScriptError);
    EXPECT_THROW(ScriptRunner::split("press \"Done\"x"), ScriptError);
}

// The button goes disabled once the count reaches 2, so a script can press it twice and the third
// press has to fail.
struct Counter {
    Node body(Context& context) const {
        auto count = context.state<int>("count", 0);
        return VStack(Text("Count " + std::to_string(count.get())),
                      Button("Add", [count] { count.set(count.get() + 1); }).disabled(count.get() >= 2));
    }
};

class ScriptRunnerTest : public HeadlessTest {
protected:
    // Clears both streams first, so that output and errors hold the text of the latest run only.
    // The view is not shown again: the count goes on from where the previous run left it.
    int run(const std::string& script) {
        std::istringstream input(script);
        output.str("");
        errors.str("");
        return runner->run(input, output, errors);
    }
    // The base class has to go first, since it makes the screen that the view and the runner need.
    void SetUp() override {
        HeadlessTest::SetUp();
        screen->show(Counter{});
        runner = std::make_unique<ScriptRunner>(*screen);
    }
    // The runner was built on *screen, so it goes before the base class destroys the screen.
    void TearDown() override {
        runner.reset();
        HeadlessTest::TearDown();
    }
    std::unique_ptr<ScriptRunner> runner;
    std::ostringstream output, errors;
};

// Two presses take the count from 0 to 2, which disables the button; the blank line and the
// comment between them do nothing. The output is compared whole, so the commands other than dump
// must print nothing there.
TEST_F(ScriptRunnerTest, RunsEveryLineAndDumpsOnRequest) {
    EXPECT_EQ(
        run("expect \"Count 0\"\npress \"Add\"\n\n# comment\npress \"Add\"\nexpect-disabled \"Add\"\ndump\n"),
        0)
        << errors.str();
    EXPECT_EQ(output.str(), "window 1\n  vstack\n    text \"Count 2\"\n    button \"Add\" disabled\n");
    EXPECT_EQ(errors.str(), "");
}

struct FailureCase {
    const char* name;
    const char* script;
    const char* report; // the first two lines of the error report
};

// ScriptRunnerTest already derives from ::testing::Test. WithParamInterface adds just the
// parameter, where TestWithParam would bring in a second Test base.
class ScriptFailures : public ScriptRunnerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ScriptFailures, StopAtTheFailingLineWithItsNumberTextAndTheScreen) {
    EXPECT_EQ(run(GetParam().script), 1);
    const std::string report = errors.str();
    // Compares only as many characters as the case gives, because the dump of the screen follows
    // them. The whole report is printed when they differ.
    EXPECT_EQ(report.substr(0, std::string(GetParam().report).size()), GetParam().report) << report;
    EXPECT_NE(report.find("window 1\n  vstack\n"), std::string::npos) << "the screen follows";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptFailures,
    ::testing::Values(
        FailureCase{
            "Expectation", "press \"Add\"\nexpect \"Count 5\"\npress \"Add\"\n",
            "line 2: expect \"Count 5\"\nerror: expected “Count 5” on screen; the closest: “Count 1”, "
            "“Add”\n"},
        FailureCase{"UnknownCommand", "frobnicate\n",
                    "line 1: frobnicate\nerror: unknown command “frobnicate”\n"},
        FailureCase{"Usage", "press\n", "line 1: press\nerror: usage: press \"TITLE\"\n"},
        FailureCase{"Disabled", "press \"Add\"\npress \"Add\"\npress \"Add\"\n",
                    "line 3: press \"Add\"\nerror: cannot press button “Add”: it is disabled\n"},
        FailureCase{"NoAlert", "alert \"OK\"\n", "line 1: alert \"OK\"\nerror: no alert on screen\n"},
        FailureCase{"NoPrompt", "auth allow\n",
                    "line 1: auth allow\nerror: no authorization prompt is waiting\n"},
        FailureCase{"BadNumber", "sleep soon\n",
                    "line 1: sleep soon\nerror: the seconds must be a number, not “soon”\n"},
        FailureCase{"ExpectNot", "expect-not \"Count 0\"\n",
                    "line 1: expect-not \"Count 0\"\nerror: expected no “Count 0”"}),
    [](const auto& info) { return std::string(info.param.name); });

// Titles as the pane writes them: an ellipsis, curly quotes, an apostrophe, a narrow no-break space.
struct Typographic {
    Node body(Context& context) const {
        auto pressed = context.state<int>("pressed", 0);
        auto asking = context.state<bool>("asking", true);
        // The alert is bound to this value: it comes up once "Erase…" is pressed, so a script has
        // to press that before it can use alert.
        auto erasing = context.state<bool>("erasing", false);
        // Set only by the action of "Don’t Erase", so the text "Kept" proves that this action ran
        // and not just that the alert went away.
        auto kept = context.state<bool>("kept", false);
        auto frequency = context.state<int>("frequency", 0);
        return VStack(Text("Back up to “Office NAS”"), Text("Today, 9:41\u202FAM"),
                      Text("Pressed " + std::to_string(pressed.get())),
                      Text(kept.get() ? "Kept" : "Not kept"),
                      Button("Add Backup Disk…", [pressed] { pressed.set(pressed.get() + 1); }),
                      Button("Options…", [] {}), Toggle("Don’t ask again", asking.binding()),
                      Picker(Text("Frequency"), frequency.binding(), {{"Hourly", 0}, {"Daily", 1}}),
                      Button("Erase…", [erasing] { erasing.set(true); }))
            .alert("Erase “Backups”?", erasing.binding(),
                   {AlertAction{"Erase", ButtonRole::destructive, {}, [] {}},
                    AlertAction{"Don’t Erase", ButtonRole::cancel, {}, [kept] { kept.set(true); }}});
    }
};

struct LineCase {
    const char* name;
    const char* script;
    const char* report; // empty: the script succeeds; else the start of its error report
};

// Builds on HeadlessTest and not on ScriptRunnerTest, whose SetUp would show Counter.
class ScriptLines : public HeadlessTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ScriptLines, FindTitlesAsTypedAndSayWhatIsThereInstead) {
    screen->show(Typographic{});
    // A local runner is gone when the body ends, before TearDown destroys the screen it works on.
    ScriptRunner runner(*screen);
    std::istringstream script(GetParam().script);
    std::ostringstream output, errors;
    const int status = runner.run(script, output, errors);
    const std::string report = GetParam().report;
    if (report.empty()) {
        EXPECT_EQ(status, 0) << errors.str();
    } else {
        EXPECT_EQ(status, 1);
        // Compares only the start. A case that ends in a comma and a blank fixes which title is
        // closest and leaves the rest of the list open.
        EXPECT_EQ(errors.str().substr(0, report.size()), report) << errors.str();
    }
}

// In the scripts \\\" reaches the runner as \", which split turns into a plain quote. The sleep
// cases tell two refusals apart: 1e308 fits a double but lies above 86400, so it fails the range,
// while 1e400 overflows a double and is refused as no number, as are nan and inf.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptLines,
    ::testing::Values(
        LineCase{"ThreeDotsPressTheEllipsis", "press \"Add Backup Disk...\"\nexpect \"Pressed 1\"\n", ""},
        LineCase{"TheEllipsisItself", "press \"Add Backup Disk…\"\nexpect \"Pressed 1\"\n", ""},
        LineCase{"StraightQuotesInAText", "expect \"Back up to \\\"Office NAS\\\"\"\n", ""},
        LineCase{"AnApostrophe", "toggle \"Don't ask again\"\n", ""},
        LineCase{"ASpaceForANoBreakSpace", "expect \"Today, 9:41 AM\"\n", ""},
        LineCase{
            "AnAlertButtonAsTyped",
            "press \"Erase...\"\nexpect \"Erase \\\"Backups\\\"?\"\nalert \"Don't Erase\"\nexpect \"Kept\"\n",
            ""},
        LineCase{"ExpectNotSeesTheTypedForm", "expect-not \"Options...\"\n",
                 "line 1: expect-not \"Options...\"\nerror: expected no “Options...” on screen\n"},
        LineCase{
            "AMissingButtonListsTheClosest", "press \"Add Disk\"\n",
            "line 1: press \"Add Disk\"\nerror: no button “Add Disk” on screen; the closest: “Add Backup "
            "Disk…”, "},
        LineCase{"AMissingToggle", "toggle \"Encrypt\"\n",
                 "line 1: toggle \"Encrypt\"\nerror: no toggle “Encrypt” on screen; the closest: “Don’t ask "
                 "again”\n"},
        LineCase{
            "NothingOfThatKind", "slide \"Limit\" 0.5\n",
            "line 1: slide \"Limit\" 0.5\nerror: no slider “Limit” on screen; the screen shows no slider\n"},
        LineCase{"AMissingText", "expect \"Pressed 2\"\n",
                 "line 1: expect \"Pressed 2\"\nerror: expected “Pressed 2” on screen; the closest: “Pressed "
                 "0”, "},
        LineCase{"AMissingOption", "choose \"Frequency\" \"Weekly\"\n",
                 "line 1: choose \"Frequency\" \"Weekly\"\nerror: picker “Frequency” has no option “Weekly”; "
                 "its options: “Hourly”, “Daily”\n"},
        LineCase{"AMissingAlertButton", "press \"Erase…\"\nalert \"Cancel\"\n",
                 "line 2: alert \"Cancel\"\nerror: the alert “Erase “Backups”?” has no button “Cancel”; its "
                 "buttons: “Erase”, “Don’t Erase”\n"},
        LineCase{"PressingAnAlertsButton", "press \"Erase…\"\npress \"Erase\"\n",
                 "line 2: press \"Erase\"\nerror: no button “Erase” on screen; the closest: “Erase…”, "},
        LineCase{"SleepZero", "sleep 0\n", ""},
        LineCase{"SleepTooLong", "sleep 1e308\n",
                 "line 1: sleep 1e308\nerror: the seconds must be from 0 to 86400, not “1e308”\n"},
        LineCase{"SleepNegative", "sleep -1\n",
                 "line 1: sleep -1\nerror: the seconds must be from 0 to 86400, not “-1”\n"},
        LineCase{"SleepBeyondDouble", "sleep 1e400\n",
                 "line 1: sleep 1e400\nerror: the seconds must be a number, not “1e400”\n"},
        LineCase{"SleepNotANumber", "sleep nan\n",
                 "line 1: sleep nan\nerror: the seconds must be a number, not “nan”\n"},
        LineCase{"SleepInfinite", "sleep inf\n",
                 "line 1: sleep inf\nerror: the seconds must be a number, not “inf”\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The alert shows a curly apostrophe and the script types a straight one. The button is still
// recognized, and the report repeats the title as typed, so that its advice can be copied into the
// script. The advice is looked for anywhere in the report, not at its start.
TEST_F(HeadlessTest, PressingAButtonOfAnAlertSaysToAnswerTheAlert) {
    screen->show(Typographic{});
    ScriptRunner runner(*screen);
    std::istringstream script("press \"Erase…\"\npress \"Don't Erase\"\n");
    std::ostringstream output, errors;
    EXPECT_EQ(runner.run(script, output, errors), 1);
    EXPECT_NE(
        errors.str().find("“Don't Erase” is a button of the alert: answer it with alert \"Don't Erase\""),
        std::string::npos)
        << errors.str();
}

// The screen checks the range itself, for callers that do not come through a script. NaN needs its
// own case: it compares false with every number, so a test for "below 0 or above the limit" alone
// would let it pass.
TEST_F(HeadlessTest, SleepingRefusesWhatNoClockHolds) {
    for (const double seconds : {1e308, -1.0, std::nan(""), HUGE_VAL})
        EXPECT_THROW(screen->sleep(seconds), InspectorError) << seconds;
    EXPECT_NO_THROW(screen->sleep(0));
}

// Gives the scripts a secure field to fill and a button that can never be pressed.
struct Secret {
    Node body(Context& context) const {
        auto password = context.state<std::string>("password", "");
        return VStack(SecureField(Text("Password"), password.binding()), Button("Never", [] {}).disabled());
    }
};

// The first script leaves the text in the field before a later line fails. Both the repeated line
// and the screen printed after it could therefore give the text away.
TEST_F(HeadlessTest, AFailingScriptNeverShowsWhatWasTypedIntoASecureField) {
    screen->show(Secret{});
    ScriptRunner runner(*screen);
    std::istringstream script(
        "type \"Password\" \"hunter2\"\ntype \"Password\" \"hunter2\" extra\npress \"Never\"\n");
    std::ostringstream output, errors;
    EXPECT_EQ(runner.run(script, output, errors), 1);
    EXPECT_EQ(errors.str().find("hunter2"), std::string::npos) << errors.str();
    std::istringstream typing("type \"Password\" \"hunter2\"\ntype \"Nowhere\" \"hunter2\"\n");
    // The streams are not cleared between these two runs, so the search below covers both reports.
    EXPECT_EQ(runner.run(typing, output, errors), 1);
    EXPECT_EQ(errors.str().find("hunter2"), std::string::npos) << errors.str();
    // Only the typed text is masked. The field's title stays readable, since the user needs it to
    // see what went wrong.
    EXPECT_NE(errors.str().find("line 2: type \"Nowhere\" \"********\""), std::string::npos) << errors.str();
}

class ScriptPromptTest : public ScriptRunnerTest {
protected:
    using Values = PromptRegistry::Values;
    // The registry outlives the test, and the handlers of its prompts capture this fixture. A
    // prompt left waiting would call into a destroyed object, and would be the oldest one for the
    // next test to answer.
    void TearDown() override {
        for (const auto& prompt : PromptRegistry::shared().pending())
            PromptRegistry::shared().remove(prompt.id);
        ScriptRunnerTest::TearDown();
    }
    // Adds a sign-in prompt on window 0 whose answer is appended to signIns. The user field starts
    // with "alex" and the password field is secure and empty; passwordOnly leaves the user field
    // out.
    void signInPrompt(bool passwordOnly = false) {
        PromptRegistry::Request request{
            PromptRegistry::Kind::signIn, 0, "Sign in to “NAS”", "Try again.", {}};
        if (!passwordOnly)
            request.fields.push_back({"user", "Name", "alex", false});
        request.fields.push_back({"password", "Password", "", true});
        PromptRegistry::shared().add(
            request, [this](std::optional<Values> values) { signIns.push_back(std::move(values)); });
    }
    // One entry for each answered prompt, in the order of the answers; nullopt stands for a
    // cancelled one.
    std::vector<std::optional<Values>> signIns;
    std::vector<bool> authorizations;
};

// The prompts wait in the order sign-in, authorization, password-only sign-in. So auth has to pass
// over an older sign-in prompt, and the second signin reaches the password-only one, where
// "ignored" is dropped because there is no user field.
TEST_F(ScriptPromptTest, AuthAndSigninEachAnswerTheOldestPromptOfTheirKind) {
    signInPrompt();
    PromptRegistry::shared().add(1, "Allow changes?", "",
                                 [this](bool allow) { authorizations.push_back(allow); });
    signInPrompt(true);

    ASSERT_EQ(run("dump\n"), 0) << errors.str();
    EXPECT_NE(output.str().find("sign-in prompt on window 0 \"Sign in to “NAS”\"\n"
                                "  message \"Try again.\"\n"
                                "  field \"Name\" = \"alex\"\n"
                                "  secure field \"Password\"\n"),
              std::string::npos)
        << output.str();
    // What a prompt's plain field holds counts as text on the screen, so expect finds "alex".
    EXPECT_EQ(run("expect \"alex\"\nauth allow\nsignin \"sam\" \"secret\"\nsignin \"ignored\" \"pw\"\n"), 0)
        << errors.str();
    EXPECT_EQ(authorizations, std::vector<bool>{true});
    ASSERT_EQ(signIns.size(), 2u);
    EXPECT_EQ(signIns[0], (Values{{"user", "sam"}, {"password", "secret"}}));
    EXPECT_EQ(signIns[1], (Values{{"password", "pw"}})) << "a password-only prompt takes no user";
    EXPECT_EQ(output.str().find("secret"), std::string::npos);

    signInPrompt();
    PromptRegistry::shared().add(1, "Allow changes?", "",
                                 [this](bool allow) { authorizations.push_back(allow); });
    EXPECT_EQ(run("auth deny\nsignin cancel\n"), 0) << errors.str();
    EXPECT_EQ(authorizations, (std::vector<bool>{true, false}));
    EXPECT_EQ(signIns.back(), std::nullopt);

    signInPrompt();
    EXPECT_EQ(run("key escape\n"), 0) << errors.str();
    EXPECT_EQ(signIns.back(), std::nullopt) << "Escape cancels the sign-in prompt on top";
}

TEST_F(ScriptPromptTest, AFailingSigninLineNeverShowsThePassword) {
    // In signin the first of several arguments is the user and stays readable; what follows is
    // masked. A lone argument may be a password put in the wrong place, so it is masked too, while
    // the word cancel is not. When the quotes are broken the arguments cannot be told apart, and
    // everything after the command is hidden.
    const struct {
        const char* script;
        const char* report;
    } cases[] = {
        {"signin \"alex\" \"secret\"\n",
         "line 1: signin \"alex\" \"********\"\nerror: no sign-in prompt is waiting\n"},
        {"signin \"secret\"\n",
         "line 1: signin \"********\"\nerror: usage: signin \"USER\" \"PASSWORD\" | signin cancel\n"},
        {"signin \"alex\" \"secret\" \"secret\"\n",
         "line 1: signin \"alex\" \"********\" \"********\"\nerror: usage:"},
        {"signin cancel\n", "line 1: signin cancel\nerror: no sign-in prompt is waiting\n"},
        {"signin \"alex\" \"secret\n", "line 1: signin ********\nerror: a quoted argument is not closed\n"},
        {"  signin \"alex\" \"sec\"ret\"\n",
         "line 1: signin ********\nerror: a quoted argument must be followed by a blank\n"},
        {"type \"Password\" \"secret\n", "line 1: type ********\nerror: a quoted argument is not closed\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.script), 1) << c.script;
        EXPECT_EQ(errors.str().substr(0, std::string(c.report).size()), c.report) << errors.str();
        EXPECT_EQ(errors.str().find("secret"), std::string::npos) << errors.str();
    }
    // Only an authorization prompt is waiting at this point, and signin must not answer it.
    PromptRegistry::shared().add(1, "Allow changes?", "",
                                 [this](bool allow) { authorizations.push_back(allow); });
    EXPECT_EQ(run("signin \"alex\" \"secret\"\n"), 1) << "an authorization prompt is no sign-in prompt";
    signInPrompt();
    EXPECT_EQ(run("key return\n"), 1) << "Return does not sign in without a password";
    EXPECT_EQ(errors.str().find("secret"), std::string::npos) << errors.str();
    // Neither failed line may have answered a prompt. Both are still waiting here, and TearDown
    // removes them.
    EXPECT_TRUE(signIns.empty());
    EXPECT_TRUE(authorizations.empty());
}

// A command a user cannot read about is a command nobody uses.
TEST_F(ScriptRunnerTest, TheUsersDescriptionHasEveryCommand) {
    std::ifstream file(std::string(KL_SOURCE_DIR) + "/docs/script.md");
    ASSERT_TRUE(file);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto names = runner->commandNames();
    // Without a lower bound an empty list of names would pass, as the loop below would check
    // nothing.
    EXPECT_GE(names.size(), 20u);
    // Looks for the start of a table row with the name in code style. The closing backtick is left
    // out because the arguments may follow the name.
    for (const std::string& name : names)
        EXPECT_NE(text.find("| `" + name), std::string::npos) << name << " has no row in docs/script.md";
}

TEST_F(ScriptRunnerTest, HostCommandsRunLikeTheToolkitsOwn) {
    std::vector<std::string> seen;
    // The two numbers are the fewest and the most arguments, so a bare event fails with the usage
    // text. The arguments do not include the command: for event open, arguments[0] is "open". The
    // handler refers to the local seen, while the runner lives until TearDown, so event must not
    // run after this body.
    runner->addCommand("event", "event NAME", 1, 1,
                       [&](const ScriptRunner::Arguments& arguments, ScriptRunner& runner) {
                           seen.push_back(arguments[0]);
                           runner.screen().button("Add").press();
                       });
    EXPECT_EQ(run("event open\nexpect \"Count 1\"\nevent\n"), 1);
    EXPECT_EQ(seen, std::vector<std::string>{"open"});
    // The expected text is 39 characters long, 14 for the first line and 25 for the second, line
    // breaks included. A change to the text has to change the number too.
    EXPECT_EQ(errors.str().substr(0, 39), "line 3: event\nerror: usage: event NAME\n");
}

} // namespace
} // namespace kl::ui
