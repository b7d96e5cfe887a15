#pragma once

#include <memory>
#include <string>

namespace kl::ui {

// The process's Qt application, set up for the toolkit: the offscreen platform when there is no display,
// one style and font everywhere, the freedesktop icon theme, our application icon, and the main actor on
// Qt's event loop. Make one on the main thread before any QtScreen; it undoes all of it when it goes.
class QtApplication {
public:
    struct Options {
        std::string applicationName = "keelson-settings";
        std::string displayName = "Keelson Settings";
        // The installed desktop entry's name (without .desktop): how the shell matches windows to it.
        std::string desktopFileName = "org.keelson.settings";
        bool forceOffscreen = false; // render without a display even when there is one
        bool installMainActor = true;
    };

    QtApplication(int& argc, char** argv);
    QtApplication(int& argc, char** argv, Options options);
    ~QtApplication(); // puts a manual main queue back; jobs still queued for Qt are dropped
    QtApplication(const QtApplication&) = delete;
    QtApplication& operator=(const QtApplication&) = delete;

    // Runs Qt's event loop until quit() or the last window closes; the exit code.
    int exec();
    static void quit(int code = 0);

    // Whether windows are drawn offscreen (no display, or forced).
    static bool isOffscreen();

private:
    void installQtTranslation();

    struct State;
    std::unique_ptr<State> _state;
};

} // namespace kl::ui
