// keelson-settings: the host settings window that loads the Keelson pane, for a world.
#include "Apps/KeelsonSettings/HostAuthorization.h"
#include "Apps/KeelsonSettings/HostRuns.h"
#include "Platform/Keelson/Backends.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Authorization/AuthenticatedOperation.h"
#include "Platform/Services/NetConnect/PromptRegistrySignInPrompt.h"
#include "Platform/Services/World/World.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>
#include <unistd.h>

namespace {

using namespace kl;
using namespace kl::settingsapp;
namespace fs = std::filesystem;

// Returns the status it was given, so that main can print the reason and leave in one statement.
// The default 1 is for a start that failed; callers pass 2 for mistakes in what the command line
// asked for.
int fail(const std::string& text, int status = 1) {
    std::cerr << "keelson-settings: " << text << "\n";
    return status;
}

// What a start without --world or --machine works on.
std::string plainStartBackend() {
    // Both flags are false because neither option was given. The choice then rests on whether this
    // is an installed program.
    const auto backend = world::chooseBackend(false, false, world::isInstalledProgram());
    if (backend == world::Backend::Machine)
        return "Back end: this machine (a start without --world or --machine).";
    // The directory chooser gets no name, as in a start without --world. An empty result becomes
    // advice in the help text instead of an error, so --help still works where no world can be
    // chosen.
    const auto choice = world::chooseWorldDirectory(std::nullopt);
    return choice ? "Back end: the world at " + choice->directory.string() +
                        " (a start without --world or --machine)."
                  : "Back end: no world can be chosen; give --world DIR.";
}

// This machine with the machine's files in one folder instead of the system's places (tests), as keelsond's
// --machine-root has them; a user's pane logs in its own state folder, as on the machine.
std::shared_ptr<world::World> openMachineIn(const fs::path& folder, Error* error) {
    world::MachinePaths paths = world::MachinePaths::inFolder(folder);
    // Root keeps the log path inside the folder, with the other machine files. Other users take
    // the path from the system's set instead.
    if (::geteuid() != 0)
        paths.log = world::MachinePaths::system().log;
    nc::MachineNetBackend::Options network;
    // With discovery off, the network back end of a test start does not search for servers around
    // it.
    network.discover = false;
    return openMachine(paths, std::move(network), error);
}

} // namespace

// Works in a fixed order: parse, refuse options that contradict each other, open the back end,
// open its log, read the events, install authorization and sign-in, run, then take the installed
// parts down again. The steps up to the run return at once on failure, before there is anything to
// take down.
int main(int argc, char** argv) {
    CLI::App app{"The Keelson backup settings, in a window of their own."};
    std::string worldOption;
    bool machine = false;
    std::vector<std::string> reveals;
    std::vector<std::string> eventFiles;
    bool headless = false;
    std::string authorize = "auto";
    RunOptions options;
    app.add_option(
        "--world", worldOption,
        "The world directory (else KEELSON_WORLD, else $XDG_STATE_HOME/keelson; /var/lib/keelson/world "
        "for root); it must hold a world: keelson-world create-demo DIR makes one");
    app.add_flag("--machine", machine, "Work on this computer: its disks, shares and system service");
    app.add_option("--reveal", reveals, "Open the pane on an element: options, chooseDestination")
        ->type_name("KEY");
    app.add_option(
           "--open-event", eventFiles,
           "Open the pane with the event whose descriptor data is this file's bytes (a property list)")
        ->type_name("FILE");
    app.add_flag("--headless", headless, "Run without a window, on the inspector's screen");
    app.add_option("--script", options.script, "With --headless: run this UI script (- for standard input)")
        ->type_name("FILE|-");
    app.add_option("--screenshot", options.screenshot,
                   "Save a picture of the window to this PNG file and exit")
        ->type_name("FILE");
    app.add_option("--authorize", authorize,
                   "How administrator operations are authorized: polkit, prompt (the world's administrator "
                   "password, else an allow-or-deny prompt), allow, deny; default (auto): polkit on this "
                   "machine (--machine); on a world polkit when it is set up, else prompt")
        ->check(CLI::IsMember({"auto", "polkit", "prompt", "allow", "deny"}))
        ->capture_default_str();
    std::string machineRoot;
    app.add_option("--machine-root", machineRoot,
                   "Tests: this machine, with its preferences (DIR/etc), state (DIR/state) and keelsond's "
                   "socket in DIR instead of the system's places, as keelsond --machine-root has them")
        ->group("Testing")
        ->type_name("DIR");
    app.add_option("--width", options.width, "Window width in pixels")->check(CLI::Range(320, 8000));
    app.add_option("--height", options.height, "Window height in pixels")->check(CLI::Range(240, 8000));
    // Worked out only when --help asks for it, not at every start.
    app.footer([] { return plainStartBackend() + "\n"; });
    app.footer(commandLineFooter());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version end with 0; every mistake on the command line with 2.
        return app.exit(error) == 0 ? 0 : 2;
    }
    // These two checks join options that are each valid alone, which the parser's checks do not
    // cover. They end with 2, like a parse error.
    if (!options.script.empty() && !headless)
        return fail("--script needs --headless", 2);
    if (headless && !options.screenshot.empty())
        return fail("--screenshot draws the window; it does not go with --headless", 2);

    Error error;
    // This must come before the check below, so that --machine-root together with --world is
    // refused just as --machine is.
    if (app.count("--machine-root"))
        machine = true;
    if (app.count("--world") && machine)
        return fail("--world and --machine cannot be given together: choose one back end", 2);
    // Whether --world was given is asked by count, not by looking for an empty text. Without it
    // openBackend receives no value and makes the choice itself.
    options.world =
        app.count("--machine-root")
            ? openMachineIn(machineRoot, &error)
            : openBackend(app.count("--world") ? std::optional<std::string>(worldOption) : std::nullopt,
                          machine, &error);
    if (!options.world)
        return fail(error.localizedDescription());
    std::string logProblem;
    std::error_code folderProblem;
    // The result of making the folder is not reported here. If the folder is missing afterwards,
    // opening the log fails and that message is shown. A log that cannot be opened does not stop
    // the program.
    if (options.world->isMachine())
        fs::create_directories(options.world->logFilePath().parent_path(), folderProblem);
    if (!log::openLogFile(options.world->logFilePath(), &logProblem))
        std::cerr << "keelson-settings: the log goes to standard error only: " << logProblem << "\n";

    // Read every event before anything is shown, so that a bad file changes nothing.
    for (const auto& file : eventFiles) {
        const auto descriptor = CEDescCodable::fromFile(file, &error);
        if (!descriptor)
            return fail(error.localizedDescription(), 2);
        // Requests keep this order whatever the order on the command line: first the events, then
        // the elements to reveal. With --reveal options --open-event a.plist the pane gets the
        // event first.
        options.requests.push_back(HostRequest::openEvent(descriptor->bytes()));
    }
    for (const auto& key : reveals)
        options.requests.push_back(HostRequest::reveal(key));

    // The result is used without a test because the option's own check has limited the word to the
    // five listed, and the default is one of them.
    const auto authorization = *parseAuthorizationChoice(authorize);
    AuthenticatedOperation::setBackend(authorizationBackend(authorization, options.world));
    KLLog::info("keelson-settings", "Back end " + world::describeBackend(*options.world) +
                                        ", authorization by " + describe(authorization, options.world));
    // The prompt and the authorization back end are set through program-wide functions, so both
    // must be in place before a window or script can start an operation that asks for them.
    NCSetSignInPrompt(std::make_shared<PromptRegistrySignInPrompt>());

    // The status is kept, not returned directly, because the steps below have to run after both
    // kinds of run.
    const int status = headless ? runHeadless(options) : runWindow(argc, argv, options);
    // Before this program's objects go: a walk of a large volume is not waited for without end.
    IntegratedViewModel::stopStreams(std::chrono::seconds(5));
    // Cleared in the reverse of the order they were set in, so that neither global setting still
    // holds its object when main has returned.
    NCSetSignInPrompt(nullptr);
    AuthenticatedOperation::setBackend(nullptr);
    return status;
}
