// ui-gallery: shows every node kind of the toolkit in a real window, or renders it offscreen into a PNG.
#include "Apps/UIGallery/GalleryView.h"
#include "Apps/UIScript/DemoView.h"
#include "Platform/UI/Qt/QtApplication.h"
#include "Platform/UI/Qt/QtScreen.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

namespace {

// A platform named in QT_QPA_PLATFORM counts as a display: the user chose where the window goes.
bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(name); value != nullptr && *value != 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app("Shows every node kind of the UI toolkit in a Qt window.");
    std::string screenshot;
    std::string viewName = "gallery";
    bool withSheet = false;
    int width = 1320;
    int height = 800;
    app.add_option("--screenshot", screenshot,
                   "render offscreen, save a PNG of the window with its sheets to this file and exit");
    app.add_option("--view", viewName,
                   "what to show: gallery (every node kind) or demo (the script runner's view)")
        ->check(CLI::IsMember({"gallery", "demo"}));
    app.add_flag("--sheet", withSheet, "open the gallery's sheet at start (always with --screenshot)");
    app.add_option("--width", width, "window width in pixels")->check(CLI::Range(200, 8000));
    app.add_option("--height", height, "window height in pixels")->check(CLI::Range(200, 8000));
    CLI11_PARSE(app, argc, argv);
    // Without a display the window would open nowhere and the program would wait for ever.
    if (screenshot.empty() && !hasDisplay()) {
        std::cerr
            << "ui-gallery: no display (DISPLAY and WAYLAND_DISPLAY are not set), so there is no window "
               "to show.\nRun it on a desktop, or render it offscreen into a picture: ui-gallery "
               "--screenshot FILE.png\n";
        return 2;
    }

    kl::ui::QtApplication::Options options;
    options.displayName = "Keelson UI Gallery";
    options.forceOffscreen = !screenshot.empty();
    kl::ui::QtApplication qt(argc, argv, options);
    int status = 0;
    {
        kl::ui::QtScreen screen;
        screen.resize(width, height);
        if (viewName == "demo")
            screen.show(kl::ui::demo::DemoView{});
        else
            screen.show(kl::ui::gallery::GalleryView{withSheet || !screenshot.empty()});
        if (!screenshot.empty()) {
            screen.waitUntilIdle();
            std::string error;
            if (!screen.saveScreenshot(screenshot, &error)) {
                std::cerr << "ui-gallery: " << error << "\n";
                status = 1;
            }
        } else {
            status = qt.exec();
        }
    }
    return status;
}
