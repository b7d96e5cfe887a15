#pragma once

#include "Platform/UI/Headless/HeadlessScreen.h"

#include <functional>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kl::ui {

// A script line that cannot run: bad quoting, an unknown command, wrong arguments, or an action or
// expectation that failed.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Drives a headless screen from a script: one command a line, `#` starts a comment, arguments are words
// or double-quoted strings (with \" \\ \n \t escapes). Every command first waits until idle. Titles match
// as the screen's finders match them: exactly, else as typed ("..." for "…", straight for curly quotes).
// docs/script.md is the user's description. The toolkit's commands:
//
//   wait  dump  sleep SECONDS  key KEY
//   press "TITLE"  select "ROW TEXT" …  toggle "LABEL"  type "LABEL" "TEXT"  choose "PICKER" "OPTION"
//   slide "LABEL" FRACTION  menu "ROW TEXT" "ITEM"  alert "BUTTON"  panel ok "PATH" …  panel cancel
//   drop "TARGET" "PATH" …  auth allow  auth deny  signin "USER" "PASSWORD"  signin cancel
//   expect "TEXT"  expect-not "TEXT"  expect-enabled "TITLE"  expect-disabled "TITLE"
//
// `auth` answers the oldest authorization prompt, `signin` the oldest sign-in prompt (PromptRegistry); a
// failing `signin` line, or a `type` line into a secure field, is reported with its secret masked.
//
// A host adds its own commands (addCommand); they run with the same waiting and error reporting.
class ScriptRunner {
public:
    using Arguments = std::vector<std::string>;
    using Handler = std::function<void(const Arguments& arguments, ScriptRunner& runner)>;

    explicit ScriptRunner(HeadlessScreen& screen);

    // `usage` is shown when the arguments do not fit: `press "TITLE"`. `minArguments`/`maxArguments`
    // bound the count (-1: no upper bound).
    void addCommand(std::string name, std::string usage, int minArguments, int maxArguments, Handler handler);

    // Runs every line. 0 when all succeed; otherwise 1, with "line N: TEXT", the error and the screen dump
    // written to `errors`. `dump` writes to `output`.
    int run(std::istream& script, std::ostream& output, std::ostream& errors);
    // A file, or standard input for "-"; 2 when the file cannot be read.
    int runFile(const std::string& path, std::ostream& output, std::ostream& errors);

    // Every command this runner knows, the host's included, in alphabetical order.
    std::vector<std::string> commandNames() const;

    HeadlessScreen& screen() { return _screen; }
    std::ostream& output() { return *_output; }

    // Words and quoted strings of one line, comments removed; throws ScriptError on an open quote.
    static Arguments split(std::string_view line);
    // A number argument; throws ScriptError naming `what` when it is none.
    static double number(const std::string& text, std::string_view what);

private:
    struct Command {
        std::string usage;
        int minArguments;
        int maxArguments;
        Handler handler;
    };
    void addToolkitCommands();
    void runLine(const Arguments& words);
    std::string shownLine(const std::string& line);

    HeadlessScreen& _screen;
    std::map<std::string, Command, std::less<>> _commands;
    std::ostream* _output = nullptr;
};

} // namespace kl::ui
