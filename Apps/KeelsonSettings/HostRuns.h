#pragma once

#include "Apps/KeelsonSettings/PaneHost.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl::world {
class World;
}

namespace kl::settingsapp {

struct RunOptions {
    std::shared_ptr<world::World> world;
    std::vector<HostRequest> requests; // handed to the pane once it is shown
    std::string script;                // headless: a script file, "-" for standard input
    std::string screenshot;            // a picture of the window, then exit
    int width = 760;
    int height = 620;
};

// The pane on the headless screen: runs the script, or prints the screen. Besides the toolkit's commands a
// script has the host's: `reveal KEY`, `event FILE`, `select-pane`, `unselect-pane`, `countdown finish`, and
// `expect-log "TEXT"`, `expect-no-log "TEXT"`, `expect-log-count "TEXT" N` over what was logged since the run
// started (docs/script.md). The exit status: the script's; without a script 1 when the pane refused a
// request (an unknown anchor, an event it cannot decode), else 0.
int runHeadless(const RunOptions& options);

// The end of --help: the single window, the exit status and the script language in brief.
std::string commandLineFooter();

// The pane in a Qt window. Offscreen (forced by a screenshot, or when there is no display) it saves a
// picture and exits; without a display it also prints the screen as text. A window takes part in the world's
// single instance: when another window of the same world runs, the requests go to it and this one exits.
int runWindow(int& argc, char** argv, const RunOptions& options);

} // namespace kl::settingsapp
