// keelsond: the backup daemon of a world or of this machine. Serves the world's socket (or the one the
// service manager hands over), runs backups and verifications, and reports in WORLD/daemon/status.plist
// (/var/lib/keelson/daemon/status.plist on the machine).

#include "Daemon/Keelsond.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Keelson/Backends.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/IPC/IPCListener.h"
#include "Platform/Services/NetConnect/MachineNetBackend.h"
#include "Platform/Services/World/World.h"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kLogKey[] = "keelsond";

// The reason on the terminal once, in the program's own words; the log file keeps its record too.
int fail(const std::string& message) {
    std::cerr << "keelsond: " << message << "\n";
    kl::log::setStderrLevel(static_cast<kl::log::Level>(static_cast<int>(kl::log::Level::Error) + 1));
    KL_LOG_MESSAGE(1, kLogKey, "%@", message);
    return 1;
}

// Into the background: the parent returns at once, the child has no terminal and no standard streams.
bool daemonize() {
    // fork carries over just the calling thread, so this has to run before worker threads exist.
    // Open descriptors, such as the listening socket, stay usable in the child.
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    // _exit skips destructors, exit handlers and stdio flushing, so the parent does not tear down
    // its copy of what the child goes on using.
    if (child > 0)
        ::_exit(0);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // If the process began with a standard stream closed, open may have returned 0, 1 or 2
        // itself, and closing that would undo the redirection.
        if (null > 2)
            ::close(null);
    }
    return true;
}

// This machine with its files in one folder instead of the system's places (tests): only a folder of the
// daemon's own user that nobody else can write to, so that no one can lay links under a root daemon there.
std::shared_ptr<kl::world::World> openMachineIn(const std::filesystem::path& folder, kl::Error* error) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (error)
            *error = kl::Error(kl::kPOSIXErrorDomain, EPERM,
                               kl::Dictionary{{kl::kLocalizedDescriptionKey,
                                               "--machine-root needs a folder of this user that only it can "
                                               "write to, not a link: “" +
                                                   folder.string() + "”"}});
        return nullptr;
    }
    // Shares are mounted in the folder too, and only the servers signed in to there are known.
    kl::nc::MachineNetBackend::Options network;
    network.mountsDirectory = folder / "mounts";
    network.discover = false;
    const auto paths = kl::world::MachinePaths::inFolder(folder);
    network.serversFile = paths.preferences / "network-servers.plist";
    return kl::openMachine(paths, std::move(network), error);
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app("The backup daemon: runs backups and verifications of a world and answers the pane.");
    std::string worldOption;
    bool machine = false;
    bool foreground = false;
    app.add_option("--world", worldOption,
                   "The world directory (else KEELSON_WORLD, else $XDG_STATE_HOME/keelson; "
                   "/var/lib/keelson/world for root); keelson-world create-demo DIR makes one");
    app.add_flag("--machine", machine, "Back up this computer: its disks, shares and mount table");
    app.add_flag("--foreground", foreground, "Stay in the foreground and log to standard error too");
    std::string machineRoot;
    std::vector<std::string> machineFolders;
    app.add_option(
           "--machine-root", machineRoot,
           "Tests: this machine, with its preferences (DIR/etc), state (DIR/state), socket and log in "
           "DIR instead of the system's places")
        ->group("Testing");
    app.add_option("--machine-source", machineFolders,
                   "Tests: back up this folder instead of the machine's data volumes (repeatable)")
        ->group("Testing")
        ->type_name("DIR");
    CLI11_PARSE(app, argc, argv);
    if (app.count("--machine-root") || app.count("--machine-source"))
        machine = true;

    // The signals are taken by sigwait below, never by a worker thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    kl::Error error;
    if (app.count("--world") && machine) {
        std::cerr << "keelsond: --world and --machine cannot be given together: choose one back end\n";
        return 2;
    }
    const auto world =
        app.count("--machine-root")
            ? openMachineIn(machineRoot, &error)
            : kl::openBackend(app.count("--world") ? std::optional<std::string>(worldOption) : std::nullopt,
                              machine, &error);
    if (!world)
        return fail(error.localizedDescription());
    std::string logError;
    if (!world->logFilePath().empty() && !kl::log::openLogFile(world->logFilePath(), &logError))
        std::cerr << "keelsond: the log “" << world->logFilePath().string()
                  << "” cannot be opened: " << logError << "\n";

    std::unique_ptr<kl::IPCListener> listener;
    // Under the service manager (a socket handed over, or started as a unit) the daemon stays in the
    // foreground: systemd keeps track of the process it started, and stderr goes to the journal.
    bool managed = ::getenv("INVOCATION_ID") != nullptr;
    if (const auto fd = kl::IPCListener::activationSocket()) {
        managed = true;
        listener = kl::IPCListener::adopt(*fd, {}, &error);
    } else {
        // A root daemon of a user's world makes the socket as that user: theirs, and nothing in their folder
        // is followed or changed with root's rights.
        kl::IPCListener::Options options;
        struct stat owner {};
        if (world->isMachine())
            options.mode = 0666; // every local user's pane connects; the credential check admits
        else if (::geteuid() == 0 && ::stat(world->root().c_str(), &owner) == 0 && owner.st_uid != 0)
            options.owner = kl::IPCSocketOwner{owner.st_uid, owner.st_gid};
        listener = kl::IPCListener::listen(world->socketPath(), options, &error);
    }
    if (!listener)
        return fail("cannot listen: " + error.localizedDescription());

    if (managed)
        foreground = true;
    if (!foreground && !daemonize())
        return fail("cannot go into the background");

    std::vector<std::filesystem::path> folders(machineFolders.begin(), machineFolders.end());
    auto keelsond = kl::daemon::Keelsond::start(world, std::move(listener), &error, std::move(folders));
    if (!keelsond)
        return fail("cannot start: " + error.localizedDescription());
    KL_LOG_MESSAGE(0, kLogKey, "Listening on “%@”", keelsond->server().listener().path().string());
    if (foreground)
        std::cout << "keelsond " << ::getpid() << " listening" << std::endl;

    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0)
            continue;
        if (signal == SIGHUP) {
            keelsond->daemon().configurationChanged();
            continue;
        }
        KL_LOG_MESSAGE(0, kLogKey, "Stopping on signal %d", static_cast<int64_t>(signal));
        break;
    }
    keelsond.reset();
    return 0;
}
