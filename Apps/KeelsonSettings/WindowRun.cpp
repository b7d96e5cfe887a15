#include "Apps/KeelsonSettings/FirstPaintProbe.h"
#include "Apps/KeelsonSettings/HostRuns.h"
#include "Apps/KeelsonSettings/InstanceChannel.h"
#include "Apps/KeelsonSettings/WindowSelection.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/World/World.h"
#include "Platform/UI/Headless/HeadlessScreen.h"
#include "Platform/UI/Qt/QtApplication.h"
#include "Platform/UI/Qt/QtScreen.h"

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QSocketNotifier>
#include <QWidget>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace kl::settingsapp {

namespace {

constexpr char kTag[] = "keelson-settings";

// Until the pane has its first snapshot it shows little; a picture of that would say nothing.
void waitForFirstSnapshot(ui::QtScreen& screen, const SettingsViewScene& scene) {
    // If the protocol object is not this controller type, the cast gives null and one wait for
    // idle has to do.
    const auto controller = std::dynamic_pointer_cast<SettingsPaneController>(scene.settingsProtocolObject);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    screen.waitUntilIdle();
    // Polls every 10 ms, letting the screen work off what is pending each time. After ten seconds
    // it gives up without an error, and the picture is taken as things stand.
    while (controller && !controller->integratedViewModel() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        screen.waitUntilIdle();
    }
}

// The screen as text, from the headless inspector showing the same pane.
std::string screenAsText(const std::shared_ptr<PaneHost>& host) {
    ui::HeadlessScreen headless;
    headless.show(host->rootView());
    headless.waitUntilIdle();
    return headless.dump();
}

// Whether there is a screen to show a window on. A platform named in QT_QPA_PLATFORM is the user's choice
// and is honoured as one (a window on the offscreen platform runs like any other).
bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(name); value && *value)
            return true;
    return false;
}

// Where the window's size is kept between runs: the user's state folder, as the base-directory rules
// place what a program remembers of its last run (window layouts among it). Not in the world: the window
// is the host's, whichever world it shows. Empty when there is no home to keep it in.
std::string windowStateFile() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::filesystem::path folder;
    if (state != nullptr && *state == '/')
        folder = state;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        folder = std::filesystem::path(home) / ".local" / "state";
    else
        return {};
    return (folder / "keelson-settings" / "window.conf").string();
}

// SIGINT, SIGTERM and SIGHUP end the event loop, so that the pane is left and the instance socket removed
// as on a closed window.
class QuitOnSignals {
public:
    // Needs the Qt application to exist, since it creates a notifier. If the pipe cannot be made,
    // no handler is installed and the signals keep the effect they had.
    QuitOnSignals() {
        // Non-blocking on both ends: the handler cannot hang on a full pipe, and the draining loop
        // below ends once nothing is left to read.
        if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action {};
        // A signal handler may do very little, and write() is among the calls allowed there. The
        // byte wakes the event loop, where logging and quitting are possible. A failed write on a
        // full pipe loses nothing, as bytes are already waiting.
        action.sa_handler = [](int) {
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(gPipe[1], &byte, 1);
        };
        ::sigemptyset(&action.sa_mask);
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            ::sigaction(signal, &action, nullptr);
        _notifier = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
        QObject::connect(_notifier.get(), &QSocketNotifier::activated, [] {
            char bytes[16];
            // Empties the pipe, so several signals in a row lead to one quit.
            while (::read(gPipe[0], bytes, sizeof bytes) > 0) {
            }
            KLLog::info(kTag, "Quitting on a signal");
            ui::QtApplication::quit(0);
        });
    }
    ~QuitOnSignals() {
        if (!_notifier)
            return;
        // The handlers go first, so that no signal writes to a closed descriptor, then the
        // notifier, then the pipe it watches. The signals return to their default action, not to
        // an earlier handler.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            ::sigaction(signal, &action, nullptr);
        _notifier.reset();
        ::close(gPipe[0]);
        ::close(gPipe[1]);
    }
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

private:
    // Static because the handler is a plain function without captures; hence only one object of
    // this class may exist at a time.
    static inline int gPipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> _notifier;
};

} // namespace

int runWindow(int& argc, char** argv, const RunOptions& options) {
    const bool noDisplay = options.screenshot.empty() && !hasDisplay();
    ui::QtApplication::Options qtOptions;
    qtOptions.applicationName = "keelson-settings";
    qtOptions.displayName = "Keelson";
    qtOptions.forceOffscreen = !options.screenshot.empty();
    ui::QtApplication qt(argc, argv, qtOptions);
    // The first snapshot is read while the window is made.
    SettingsPaneController::prepareFirstSnapshot();
    const bool interactive = options.screenshot.empty() && !noDisplay;
    const std::string screenshot =
        noDisplay ? (options.world->root() / "keelson-settings.png").string() : options.screenshot;

    return KLSettingsExtensionMain::main([&](const SettingsViewScene& scene) {
        auto host = std::make_shared<PaneHost>(scene);

        std::unique_ptr<InstanceChannel> channel;
        if (interactive) {
            std::weak_ptr<PaneHost> weakHost = host;
            auto claimed = InstanceChannel::handOverOrServe(
                options.world->root(), options.requests, [weakHost](std::vector<HostRequest> requests) {
                    MainActor::shared().enqueue(Job([weakHost, requests = std::move(requests)] {
                        if (auto host = weakHost.lock())
                            for (const auto& request : requests)
                                host->perform(request);
                        for (QWidget* widget : QApplication::topLevelWidgets())
                            if (widget->isWindow() && widget->isVisible() && !widget->parentWidget()) {
                                widget->showNormal();
                                widget->raise();
                                widget->activateWindow();
                            }
                    }));
                });
            switch (claimed.outcome) {
            case InstanceChannel::Outcome::handedOver:
                std::cout << "keelson-settings: handed over to the window already open for "
                          << options.world->root().string() << "\n";
                return 0;
            case InstanceChannel::Outcome::failed:
                // A window without the hand-over still works; later invocations open their own.
                KLLog::error(kTag,
                             "Could not make this the world's only window: " + claimed.error.description());
                break;
            case InstanceChannel::Outcome::serving:
                channel = std::move(claimed.channel);
                break;
            }
        }

        host->attach();
        int status = 0;
        {
            ui::QtScreen screen("Keelson");
            screen.resize(options.width, options.height);
            // A window the user sizes keeps its size; one sized on the command line, or for a picture, not.
            const RunOptions defaults;
            if (interactive && options.width == defaults.width && options.height == defaults.height)
                if (const std::string file = windowStateFile(); !file.empty())
                    screen.rememberSize(file);
            host->select();
            screen.show(host->rootView());
            installFirstPaintProbe(screen.windowWidget(), scene, screen.host());
            const WindowSelection selection(screen.windowWidget(), host);
            for (const auto& request : options.requests)
                host->perform(request);

            if (interactive) {
                const QuitOnSignals quitOnSignals;
                status = qt.exec();
            } else {
                waitForFirstSnapshot(screen, scene);
                std::string error;
                if (!screen.saveScreenshot(screenshot, &error)) {
                    std::cerr << "keelson-settings: " << error << "\n";
                    status = 1;
                } else if (noDisplay) {
                    std::cout << "keelson-settings: no display, so the pane was rendered offscreen.\n"
                              << "Screenshot: " << screenshot << "\n"
                              << "The screen as text:\n"
                              << screenAsText(host);
                }
            }
            channel.reset();
            host->unselect();
            screen.waitUntilIdle();
        }
        // The screen cancelled the pane's tasks as it went; let them end while the main actor still runs.
        MainActor::runUntilQuiescent();
        host->detach();
        return status;
    });
}

} // namespace kl::settingsapp
