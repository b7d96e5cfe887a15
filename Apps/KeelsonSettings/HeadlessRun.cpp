#include "Apps/KeelsonSettings/HostRuns.h"
#include "Platform/Keelson/Countdown.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/UI/Headless/HeadlessScreen.h"
#include "Platform/UI/Headless/ScriptRunner.h"

#include <iostream>

namespace kl::settingsapp {

namespace {

// What was logged since the script started, for expect-log.
class CaptureForScript {
public:
    CaptureForScript()
        : _sink(std::make_shared<log::CaptureSink>()) {
        log::addSink(_sink);
    }
    ~CaptureForScript() { log::removeSink(_sink); }
    CaptureForScript(const CaptureForScript&) = delete;
    CaptureForScript& operator=(const CaptureForScript&) = delete;
    const log::CaptureSink& operator*() const { return *_sink; }

private:
    std::shared_ptr<log::CaptureSink> _sink;
};

void addHostCommands(ui::ScriptRunner& runner, const std::shared_ptr<PaneHost>& host,
                     const std::shared_ptr<const CaptureForScript>& logs) {
    runner.addCommand("reveal", "reveal KEY", 1, 1, [host](const auto& arguments, auto&) {
        host->perform(HostRequest::reveal(arguments[0]));
    });
    runner.addCommand("event", "event FILE", 1, 1, [host](const auto& arguments, auto&) {
        Error error;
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
        if (!(**logs).contains(arguments[0]))
            throw ui::ScriptError("nothing logged contains “" + arguments[0] + "”");
    });
    runner.addCommand("expect-no-log", "expect-no-log \"TEXT\"", 1, 1, [logs](const auto& arguments, auto&) {
        if ((**logs).contains(arguments[0]))
            throw ui::ScriptError("a log line contains “" + arguments[0] + "”");
    });
    runner.addCommand("expect-log-count", "expect-log-count \"TEXT\" COUNT", 2, 2,
                      [logs](const auto& arguments, auto&) {
                          const double expected = ui::ScriptRunner::number(arguments[1], "count");
                          const size_t count = (**logs).count(arguments[0]);
                          if (static_cast<double>(count) != expected)
                              throw ui::ScriptError("“" + arguments[0] + "” was logged " +
                                                    std::to_string(count) + " times");
                      });
}

} // namespace

int runHeadless(const RunOptions& options) {
    MainActor::installManualQueue();
    const auto logs = std::make_shared<const CaptureForScript>();
    const int status = KLSettingsExtensionMain::main([&](const SettingsViewScene& scene) {
        auto host = std::make_shared<PaneHost>(scene);
        host->attach();
        int result = 0;
        {
            ui::HeadlessScreen screen;
            host->select();
            screen.show(host->rootView());
            for (const auto& request : options.requests)
                host->perform(request);
            if (!options.script.empty()) {
                ui::ScriptRunner runner(screen);
                addHostCommands(runner, host, logs);
                result = runner.runFile(options.script, std::cout, std::cerr);
            } else {
                std::cout << screen.dump();
            }
            host->unselect();
            screen.waitUntilIdle();
        }
        host->detach();
        return result;
    });
    MainActor::runUntilQuiescent();
    return status;
}

} // namespace kl::settingsapp
