/*
 * Runs the pane without a window: the pane gets a host, is shown on a headless screen, takes the
 * command line's requests, and is then either driven by a script or printed as text. All of this
 * happens inside the extension's main callback, on a main actor whose queue is pumped by hand and
 * drained once more after the callback returns. A log capture made before the extension starts is
 * shared with the script commands, so their log expectations also cover start-up. Refused requests
 * are collected beside the pane and decide the exit status only when there is no script.
 */
#include "Apps/KeelsonSettings/HostRuns.h"
#include "Platform/Keelson/Countdown.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/UI/Headless/HeadlessScreen.h"
#include "Platform/UI/Headless/ScriptRunner.h"
#include "SettingsExtension/Extension/KLCorvelEventCEDesc.h"
#include "SettingsExtension/Views/MainSettingsView.h"

#include <iostream>

namespace kl::settingsapp {

namespace {

// What was logged since the script started, for expect-log.
class CaptureForScript {
public:
    CaptureForScript()
        : _sink(std::make_shared<log::CaptureSink>()) {
        // The destructor removes this same pointer, so capturing lasts exactly as long as this
        // object.
        log::addSink(_sink);
    }
    ~CaptureForScript() { log::removeSink(_sink); }
    // A copy would share the sink, and the first of the two to be destroyed would end the capture
    // for the other.
    CaptureForScript(const CaptureForScript&) = delete;
    CaptureForScript& operator=(const CaptureForScript&) = delete;
    const log::CaptureSink& operator*() const { return *_sink; }

private:
    std::shared_ptr<log::CaptureSink> _sink;
};

// The handlers index their arguments unchecked and rely on the counts registered with each
// command. They report failure by throwing ScriptError, and they hold the host and the log by
// shared pointer, so both live as long as the handlers do.
void addHostCommands(ui::ScriptRunner& runner, const std::shared_ptr<PaneHost>& host,
                     const std::shared_ptr<const CaptureForScript>& logs) {
    runner.addCommand("reveal", "reveal KEY", 1, 1, [host](const auto& arguments, auto&) {
        // Nothing comes back from perform, so a key the pane refuses does not fail this line; a
        // script can look for the refusal with expect-log.
        host->perform(HostRequest::reveal(arguments[0]));
    });
    runner.addCommand("event", "event FILE", 1, 1, [host](const auto& arguments, auto&) {
        Error error;
        // Decoding first makes a file that cannot be read or decoded fail its own script line,
        // before the pane gets any request.
        const auto descriptor = CEDescCodable::fromFile(arguments[0], &error);
        if (!descriptor)
            throw ui::ScriptError(error.localizedDescription());
        host->perform(HostRequest::openEvent(descriptor->bytes()));
    });
    // A first backup waits a minute; a script lets its countdown run out now instead.
    runner.addCommand("countdown", "countdown finish", 1, 1, [](const auto& arguments, auto&) {
        if (arguments[0] != "finish")
            throw ui::ScriptError("countdown knows only “finish”");
        Countdown::finishAllNow();
    });
    runner.addCommand("select-pane", "select-pane", 0, 0, [host](const auto&, auto&) { host->select(); });
    runner.addCommand("unselect-pane", "unselect-pane", 0, 0,
                      [host](const auto&, auto&) { host->unselect(); });
    runner.addCommand("expect-log", "expect-log \"TEXT\"", 1, 1, [logs](const auto& arguments, auto&) {
        // The first star opens the shared pointer, the second is CaptureForScript's operator and
        // yields the sink.
        if (!(**logs).contains(arguments[0]))
            throw ui::ScriptError("nothing logged contains “" + arguments[0] + "”");
    });
    runner.addCommand("expect-no-log", "expect-no-log \"TEXT\"", 1, 1, [logs](const auto& arguments, auto&) {
        if ((**logs).contains(arguments[0]))
            throw ui::ScriptError("a log line contains “" + arguments[0] + "”");
    });
    runner.addCommand("expect-log-count", "expect-log-count \"TEXT\" COUNT", 2, 2,
                      [logs](const auto& arguments, auto&) {
                          // The count is parsed as a floating-point number and compared as one, so
                          // 2 and 2.0 mean the same, while 2.5 equals no count and fails the line.
                          const double expected = ui::ScriptRunner::number(arguments[1], "count");
                          const size_t count = (**logs).count(arguments[0]);
                          if (static_cast<double>(count) != expected)
                              throw ui::ScriptError("“" + arguments[0] + "” was logged " +
                                                    std::to_string(count) + " times");
                      });
}

// Why the pane will refuse a request (it logs its own line for it as well); nullopt when it takes it.
std::optional<std::string> refusal(const HostRequest& request) {
    switch (request.kind) {
    case HostRequest::Kind::reveal:
        // This only looks the key up; revealing is left to perform, which the caller runs whatever
        // the answer here.
        if (MainSettingsView::deepLinkAnchorKey(request.key))
            return std::nullopt;
        return "--reveal “" + request.key + "” names no element of the pane (options, chooseDestination)";
    case HostRequest::Kind::event:
        try {
            // The built event is thrown away: the call is made only to see whether decoding or
            // recognising the bytes throws.
            KLCorvelEventWithCeDesc(CEDescCodable(request.event));
            return std::nullopt;
        } catch (...) {
            return "--open-event holds no event the pane knows: " +
                   currentExceptionError().localizedDescription();
        }
    }
    // Both kinds return above, so only a value outside the enum would get here.
    return std::nullopt;
}

} // namespace

std::string commandLineFooter() {
    // A raw string keeps the quotes and backslashes of the script syntax as typed. A closing
    // parenthesis directly followed by a double quote would end it early. The pane's own commands
    // listed here repeat the names in addHostCommands and have to be kept in step with them.
    return R"(A window is the only one of its world: a second invocation hands its --reveal and --open-event to it and exits. Headless runs and screenshots always run on their own.

Exit status: 0 when everything worked; 1 when a script line failed, when a headless run without a script had a --reveal or --open-event refused by the pane (the log says why), or when the world cannot be used; 2 for a wrong command line or a script or event file that cannot be read.

Scripts (--headless --script FILE, or - for standard input) drive the pane as a user would, one command a line; # starts a comment; an argument is a word or a "quoted string" (with \" \\ \n \t). Titles are matched as shown or as typed: "..." for "…", straight quotes for curly ones, a space for a no-break space. Each command first waits until the pane is idle. The first failing line ends the script with status 1, its line number, the error (naming the closest titles on screen) and the screen. A secure field's text and a sign-in password never appear in a report.
  press "TITLE"   toggle "LABEL"   type "LABEL" "TEXT" (a final \n presses Return)   choose "PICKER" "OPTION"
  slide "LABEL" FRACTION   select "ROW TEXT" ...   menu "ROW TEXT" "ITEM"   key return|escape|ctrl-KEY
  alert "BUTTON"   panel ok "PATH" ... | panel cancel   drop "TARGET" "PATH" ...
  auth allow|deny   signin "USER" "PASSWORD" | signin cancel
  expect "TEXT"   expect-not "TEXT"   expect-enabled "TITLE"   expect-disabled "TITLE"
  wait   sleep SECONDS (at most 86400)   dump
The pane's own: reveal KEY   event FILE   select-pane   unselect-pane   countdown finish
  expect-log "TEXT"   expect-no-log "TEXT"   expect-log-count "TEXT" COUNT (over what was logged since the start)
docs/script.md describes every command.)";
}

int runHeadless(const RunOptions& options) {
    // This comes before anything that could enqueue work, since the run relies on pumping the
    // queue itself.
    MainActor::installManualQueue();
    const auto logs = std::make_shared<const CaptureForScript>();
    const int status = KLSettingsExtensionMain::main([&](const SettingsViewScene& scene) {
        auto host = std::make_shared<PaneHost>(scene);
        host->attach();
        int result = 0;
        {
            // The inner block destroys the screen before detach, so the shown view goes while the
            // pane still has its host object.
            ui::HeadlessScreen screen;
            host->select();
            screen.show(host->rootView());
            std::vector<std::string> refused;
            for (const auto& request : options.requests) {
                // The reason is kept but the request is still performed, so the pane reacts and
                // logs as it would in a window. With one good and one unknown key and no script,
                // one reason is stored and the run ends with 1.
                if (auto why = refusal(request))
                    refused.push_back(std::move(*why));
                host->perform(request);
            }
            if (!options.script.empty()) {
                ui::ScriptRunner runner(screen);
                addHostCommands(runner, host, logs);
                // With a script its status alone counts; the collected refusals are neither
                // printed nor added to it.
                result = runner.runFile(options.script, std::cout, std::cerr);
            } else {
                std::cout << screen.dump();
                // Flushing puts the screen text ahead of the refusals on standard error when both
                // streams go to the same place.
                std::cout.flush();
                // With nothing else to do, a refused request is what the run did: a caller must see it.
                for (const auto& why : refused)
                    std::cerr << "keelson-settings: " << why << "\n";
                result = refused.empty() ? 0 : 1;
            }
            // The pane is left while its screen still exists, and the wait lets the work this
            // causes finish before the screen goes.
            host->unselect();
            screen.waitUntilIdle();
        }
        host->detach();
        return result;
    });
    // Work still queued after the callback would otherwise never run; the status is already
    // settled and does not change.
    MainActor::runUntilQuiescent();
    return status;
}

} // namespace kl::settingsapp
