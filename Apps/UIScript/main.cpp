// ui-script: runs a script against the toolkit's demo view on the headless screen and prints what it shows.
#include "Apps/UIScript/DemoView.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/UI/Headless/HeadlessScreen.h"
#include "Platform/UI/Headless/ScriptRunner.h"

#include <CLI/CLI.hpp>
#include <iostream>

// Runs the script against a fresh screen and returns the runner's status, or 2 for a wrong command
// line.
int main(int argc, char** argv) {
    CLI::App app("Runs a UI script (one command a line) against the demo view, headless.");
    std::string script;
    bool dumpAtEnd = false;
    app.add_option("script", script, "the script file, or - for standard input")->required();
    app.add_flag("--dump", dumpAtEnd, "print the screen after the last command");
    app.footer(
        "Exit status: 0 when every line succeeded, 1 at the first failing line, 2 when the script cannot "
        "be read or the command line is wrong. docs/script.md describes the commands.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;
    }

    // The queue must be in place before the screen and the view are made, since they may already
    // post work to it.
    kl::MainActor::installManualQueue();
    int status = 0;
    {
        kl::ui::HeadlessScreen screen;
        screen.show(kl::ui::demo::DemoView{});
        kl::ui::ScriptRunner runner(screen);
        status = runner.runFile(script, std::cout, std::cerr);
        // After a failing line nothing is dumped, and the runner's status is returned unchanged.
        if (status == 0 && dumpAtEnd)
            std::cout << screen.dump();
    }
    // The inner block has ended, so the runner and the screen are gone before the remaining queued
    // work is run.
    kl::MainActor::runUntilQuiescent();
    return status;
}
