#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace kl {

class Workspace;

// The help page the pane ships and how the footer's help button opens it.
struct PaneHelp {
    // The topic of the settings pane on the help page.
    static constexpr char kPaneAnchor[] = "settings-pane";

    // Folders that may hold index.html, most wanted first, as the translations are looked for: KL_HELP_DIR,
    // the program's ../share/keelson-settings/help, the source tree's docs/help (development builds), the
    // build's installation prefix, then /usr/local and /usr.
    static std::vector<std::filesystem::path> searchPath();
    // The file URL of the help page with the anchor as its fragment; absent when no help page is found.
    static std::optional<URL> helpURL(std::string_view anchor);
    static std::optional<URL> helpURL(std::string_view anchor,
                                      const std::vector<std::filesystem::path>& folders);
    // Opens the help page at the anchor through the workspace. When there is no page or nothing could open it
    // (no browser, no opener), the failure is logged (tag "PaneHelp") and `failed` gets the error to show the
    // user, on the main actor.
    static void open(std::string_view anchor, Workspace& workspace,
                     std::function<void(const Error&)> failed = nullptr);
    // That error: the help page could not be shown, and where it is when there is one.
    static Error openFailedError(const std::optional<URL>& page);
};

} // namespace kl
