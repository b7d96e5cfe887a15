/*
 * Reads a script a line at a time and turns each line into actions on a HeadlessScreen. A line is
 * split into words, its first word is looked up in a table of commands, the argument count is
 * checked, the screen is brought to idle, and the command's handler runs. The constructor fills
 * the table with the toolkit's commands, and a host can add more to the same table before running.
 * Handlers report trouble by throwing, and the first failure ends the run with the line, the error
 * and a dump of the screen. Secrets are masked when a failing line is echoed.
 */
#include "Platform/UI/Headless/ScriptRunner.h"

#include "Platform/UI/Headless/TitleMatching.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

namespace kl::ui {

namespace {

std::string inQuotes(std::string_view text) {
    return "“" + std::string(text) + "”";
}

// Copies the arguments from index `from` on. `from` must not exceed the size; the callers see to
// that by checking the count first or by their minimum count.
std::vector<std::string> rest(const ScriptRunner::Arguments& arguments, std::size_t from) {
    return {arguments.begin() + static_cast<long>(from), arguments.end()};
}

// Used on lines that split refuses, so it looks at blanks only and ignores quotes. The result is a
// view into `line` and is empty for a blank line.
std::string_view firstWord(std::string_view line) {
    const auto start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return {};
    line.remove_prefix(start);
    return line.substr(0, line.find_first_of(" \t\r"));
}

// "; the closest: …" for an expectation that saw nothing by that text.
std::string closestTexts(HeadlessScreen& screen, std::string_view text) {
    const auto closest = screen.closestTexts(text);
    return closest.empty() ? std::string("; the screen shows no text")
                           : "; the closest: " + quotedList(closest);
}

} // namespace

ScriptRunner::ScriptRunner(HeadlessScreen& screen)
    : _screen(screen) {
    addToolkitCommands();
}

// Assigning through the map replaces a command of the same name. As the toolkit's commands go in
// during construction, a host that adds "press" later gets its own handler in place of the
// toolkit's.
void ScriptRunner::addCommand(std::string name, std::string usage, int minArguments, int maxArguments,
                              Handler handler) {
    _commands[std::move(name)] = Command{std::move(usage), minArguments, maxArguments, std::move(handler)};
}

// The order comes from the map, which keeps its keys sorted.
std::vector<std::string> ScriptRunner::commandNames() const {
    std::vector<std::string> names;
    for (const auto& [name, command] : _commands)
        names.push_back(name);
    return names;
}

// Scans once from left to right, taking either a quoted string or a run of non-blanks each time
// round. A carriage return counts as a blank, so scripts with CRLF line ends read the same. A
// blank or comment line gives no words, which run relies on to skip it.
ScriptRunner::Arguments ScriptRunner::split(std::string_view line) {
    Arguments words;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // Only a # at the start of a word opens a comment: a#b stays one word, and a # inside
        // quotes is plain text.
        if (c == '#')
            break;
        std::string word;
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\' && i < line.size()) {
                    const char escaped = line[i++];
                    d = escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
                }
                word += d;
            }
            if (!closed)
                throw ScriptError("a quoted argument is not closed");
            // Without this, "a"b would silently become two arguments, a and b.
            if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                throw ScriptError("a quoted argument must be followed by a blank");
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                word += line[i++];
        }
        // Reached for "" as well, so an empty quoted string counts as an argument.
        words.push_back(std::move(word));
    }
    return words;
}

double ScriptRunner::number(const std::string& text, std::string_view what) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so 5s is refused although 5 parses. from_chars also accepts
    // inf and nan, hence the finite test.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        throw ScriptError(std::string(what) + " must be a number, not " + inQuotes(text));
    return value;
}

// Needs at least one word. The name and count are checked before waiting, so a misspelt line fails
// without running the main actor.
void ScriptRunner::runLine(const Arguments& words) {
    const auto found = _commands.find(words.front());
    if (found == _commands.end())
        throw ScriptError("unknown command " + inQuotes(words.front()));
    const Command& command = found->second;
    const Arguments arguments(words.begin() + 1, words.end());
    const int count = static_cast<int>(arguments.size());
    if (count < command.minArguments || (command.maxArguments >= 0 && count > command.maxArguments))
        throw ScriptError("usage: " + command.usage);
    // Handlers thus start from a settled screen, and those that read it, such as expect, see the
    // outcome of the line before.
    _screen.waitUntilIdle();
    command.handler(arguments, *this);
}

std::string ScriptRunner::shownLine(const std::string& line) {
    // What was typed into a secure field stays out of the report.
    Arguments words;
    // The line is split again rather than handed over as words, because the failure being reported
    // may be that it does not split.
    try {
        words = split(line);
    } catch (const ScriptError&) {
        // Unsplit, a line cannot tell where its password is: only the command is shown.
        const std::string_view command = firstWord(line);
        if (command == "signin" || command == "type")
            return std::string(command) + " ********";
        return line;
    }
    // Everything after the user name may be a password, even on a line with the wrong count.
    if (words.size() >= 2 && words[0] == "signin" && !(words.size() == 2 && words[1] == "cancel")) {
        std::string shown = "signin";
        // The user name is shown only when something follows it: signin "ann" "x" "y" is shown as
        // signin "ann" "********" "********", while a lone argument is masked because it may be
        // the password.
        for (std::size_t i = 1; i < words.size(); ++i)
            shown += i == 1 && words.size() > 2 ? " \"" + words[1] + "\"" : " \"********\"";
        return shown;
    }
    if (words.size() >= 3 && words[0] == "type") {
        // The finder would otherwise wait until idle, running the main actor in the middle of a
        // failure report. With waiting off it reads the last render, and the caller's setting is
        // put back afterwards.
        const bool saved = _screen.waitsUntilIdle();
        _screen.setWaitsUntilIdle(false);
        bool secure = false;
        try {
            secure = _screen.field(words[1]).node().kind == NodeKind::secureField;
        } catch (const InspectorError&) {
            secure = true; // not found: better hidden than shown
        }
        _screen.setWaitsUntilIdle(saved);
        if (secure)
            return "type \"" + words[1] + "\" \"********\"";
    }
    return line;
}

// Blank and comment lines count towards the line number, so it matches what an editor shows.
int ScriptRunner::run(std::istream& script, std::ostream& output, std::ostream& errors) {
    // Must be set before any handler runs, since output() dereferences it.
    _output = &output;
    std::string line;
    int lineNumber = 0;
    while (std::getline(script, line)) {
        ++lineNumber;
        try {
            const Arguments words = split(line);
            if (words.empty())
                continue;
            runLine(words);
        } catch (const std::exception& failure) {
            errors << "line " << lineNumber << ": " << shownLine(line) << "\n";
            errors << "error: " << failure.what() << "\n";
            // The dump may throw too; catching that here keeps the first error as the reported one
            // and the result at 1.
            try {
                errors << _screen.dump();
            } catch (const std::exception& dumpFailure) {
                errors << "(no dump: " << dumpFailure.what() << ")\n";
            }
            errors.flush();
            return 1;
        }
    }
    // Lets the work started by the last command finish before success is returned.
    _screen.waitUntilIdle();
    return 0;
}

int ScriptRunner::runFile(const std::string& path, std::ostream& output, std::ostream& errors) {
    if (path == "-")
        return run(std::cin, output, errors);
    std::ifstream file(path);
    if (!file) {
        errors << "cannot read the script " << path << "\n";
        return 2;
    }
    return run(file, output, errors);
}

void ScriptRunner::addToolkitCommands() {
    // Nothing to do in the handler, as runLine has already waited until idle.
    addCommand("wait", "wait", 0, 0, [](const Arguments&, ScriptRunner&) {});
    addCommand("dump", "dump", 0, 0, [](const Arguments&, ScriptRunner& runner) {
        runner.output() << runner.screen().dump();
        runner.output().flush();
    });
    addCommand("sleep", "sleep SECONDS", 1, 1, [](const Arguments& arguments, ScriptRunner& runner) {
        const double seconds = number(arguments[0], "the seconds");
        // Both ends are allowed, so 0 and 86400 pass. Checking here lets the message quote the
        // number as the script wrote it.
        if (seconds < 0 || seconds > HeadlessScreen::kLongestSleep)
            throw ScriptError("the seconds must be from 0 to " +
                              std::to_string(static_cast<int>(HeadlessScreen::kLongestSleep)) + ", not " +
                              inQuotes(arguments[0]));
        runner.screen().sleep(seconds);
    });
    addCommand(
        "key", "key return|escape|ctrl-KEY", 1, 1,
        [](const Arguments& arguments, ScriptRunner& runner) { runner.screen().pressKey(arguments[0]); });
    addCommand("press", "press \"TITLE\"", 1, 1, [](const Arguments& arguments, ScriptRunner& runner) {
        HeadlessScreen& screen = runner.screen();
        try {
            screen.button(arguments[0]).press();
        } catch (const InspectorError& failure) {
            // The first thing a script gets wrong: an alert's buttons are answered with `alert`.
            if (screen.hasAlert() && findTitle(screen.alertButtons(), arguments[0]))
                throw ScriptError(std::string(failure.what()) + "; " + inQuotes(arguments[0]) +
                                  " is a button of the alert: answer it with alert \"" + arguments[0] + "\"");
            throw;
        }
    });
    // The first row replaces the selection and the later ones extend it: select "A" "B" calls
    // select(false) on A, then select(true) on B.
    addCommand("select", "select \"ROW TEXT\" …", 1, -1,
               [](const Arguments& arguments, ScriptRunner& runner) {
                   for (std::size_t i = 0; i < arguments.size(); ++i)
                       runner.screen().row(arguments[i]).select(i > 0);
               });
    addCommand("toggle", "toggle \"LABEL\"", 1, 1, [](const Arguments& arguments, ScriptRunner& runner) {
        runner.screen().toggle(arguments[0]).toggle();
    });
    // split has already turned \n into a newline. For "disk\n" the newline is taken off, disk is
    // typed and Return follows; only one trailing newline is removed.
    addCommand("type", "type \"LABEL\" \"TEXT\" (a final \\n presses Return)", 2, 2,
               [](const Arguments& arguments, ScriptRunner& runner) {
                   std::string text = arguments[1];
                   const bool submit = !text.empty() && text.back() == '\n';
                   if (submit)
                       text.pop_back();
                   auto field = runner.screen().field(arguments[0]);
                   field.type(text);
                   if (submit)
                       field.submit();
               });
    addCommand("choose", "choose \"PICKER\" \"OPTION\"", 2, 2,
               [](const Arguments& arguments, ScriptRunner& runner) {
                   runner.screen().picker(arguments[0]).choose(arguments[1]);
               });
    addCommand("slide", "slide \"LABEL\" FRACTION", 2, 2,
               [](const Arguments& arguments, ScriptRunner& runner) {
                   runner.screen().slider(arguments[0]).slide(number(arguments[1], "the fraction"));
               });
    addCommand("menu", "menu \"ROW TEXT\" \"ITEM\"", 2, 2,
               [](const Arguments& arguments, ScriptRunner& runner) {
                   runner.screen().row(arguments[0]).pressContextMenuItem(arguments[1]);
               });
    addCommand("alert", "alert \"BUTTON\"", 1, 1, [](const Arguments& arguments, ScriptRunner& runner) {
        runner.screen().pressAlertButton(arguments[0]);
    });
    // The two forms take different counts, which one minimum and maximum cannot express, so the
    // handler checks them itself: panel ok needs a path and panel cancel takes nothing more.
    addCommand("panel", "panel ok \"PATH\" … | panel cancel", 1, -1,
               [](const Arguments& arguments, ScriptRunner& runner) {
                   if (arguments[0] == "ok") {
                       if (arguments.size() < 2)
                           throw ScriptError("usage: panel ok \"PATH\" …");
                       runner.screen().answerOpenPanel(rest(arguments, 1));
                   } else if (arguments[0] == "cancel" && arguments.size() == 1) {
                       runner.screen().answerOpenPanel(kModalResponseCancel);
                   } else {
                       throw ScriptError("usage: panel ok \"PATH\" … | panel cancel");
                   }
               });
    // A refusal comes back as false rather than as an exception, so it is turned into an error to
    // stop the script.
    addCommand("drop", "drop \"TARGET\" \"PATH\" …", 2, -1,
               [](const Arguments& arguments, ScriptRunner& runner) {
                   if (!runner.screen().dropTarget(arguments[0]).drop(rest(arguments, 1)))
                       throw ScriptError("the drop target " + inQuotes(arguments[0]) + " refused the drop");
               });
    // Checking both words keeps a typo such as alow from being answered as a denial.
    addCommand("auth", "auth allow|deny", 1, 1, [](const Arguments& arguments, ScriptRunner& runner) {
        if (arguments[0] != "allow" && arguments[0] != "deny")
            throw ScriptError("usage: auth allow|deny");
        runner.screen().answerPrompt(arguments[0] == "allow");
    });
    // The count decides first: with two arguments the first is the user name, even if it reads
    // cancel.
    addCommand("signin", "signin \"USER\" \"PASSWORD\" | signin cancel", 1, 2,
               [](const Arguments& arguments, ScriptRunner& runner) {
                   if (arguments.size() == 2)
                       runner.screen().answerSignIn(arguments[0], arguments[1]);
                   else if (arguments[0] == "cancel")
                       runner.screen().cancelSignIn();
                   else
                       throw ScriptError("usage: signin \"USER\" \"PASSWORD\" | signin cancel");
               });
    addCommand("expect", "expect \"TEXT\"", 1, 1, [](const Arguments& arguments, ScriptRunner& runner) {
        if (!runner.screen().shows(arguments[0]))
            throw ScriptError("expected " + inQuotes(arguments[0]) + " on screen" +
                              closestTexts(runner.screen(), arguments[0]));
    });
    addCommand("expect-not", "expect-not \"TEXT\"", 1, 1,
               [](const Arguments& arguments, ScriptRunner& runner) {
                   if (runner.screen().shows(arguments[0]))
                       throw ScriptError("expected no " + inQuotes(arguments[0]) + " on screen");
               });
    // control looks in any layer, so a button beneath a sheet can be checked too.
    addCommand("expect-enabled", "expect-enabled \"TITLE\"", 1, 1,
               [](const Arguments& arguments, ScriptRunner& runner) {
                   if (!runner.screen().control(arguments[0]).isEnabled())
                       throw ScriptError(inQuotes(arguments[0]) + " is disabled");
               });
    // A title that is not found fails with the finder's error instead of passing as disabled.
    addCommand("expect-disabled", "expect-disabled \"TITLE\"", 1, 1,
               [](const Arguments& arguments, ScriptRunner& runner) {
                   if (runner.screen().control(arguments[0]).isEnabled())
                       throw ScriptError(inQuotes(arguments[0]) + " is enabled");
               });
}

} // namespace kl::ui
