#pragma once

// keelsond as a child of a test: the built program, asked over its socket as the pane asks it, its status
// file read, and stopped as the service manager stops it.

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/IPC/KLIPC.h"
#include "tests/Support/ChildProcess.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kl::test {

// KL_BINARY_DIR/bin/keelsond; empty when the tests were not given the build folder.
inline std::string keelsondProgram() {
    const char* binary = std::getenv("KL_BINARY_DIR");
    return binary ? std::string(binary) + "/bin/keelsond" : std::string();
}

// keelsond in the foreground on a machine whose files are in `root` (as MachinePaths::inFolder lays them out)
// and whose data is `source`, its standard error appended to root/keelsond.stderr: its pid once it listens,
// or -1. `launcher` goes before the program (a namespace of its own), `options` after the machine's.
inline pid_t startKeelsondOnMachine(const std::filesystem::path& root, const std::filesystem::path& source,
                                    const std::vector<std::string>& options = {},
                                    const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> command = launcher;
    const std::vector<std::string> daemon{keelsondProgram(),  "--machine-root", root.string(),
                                          "--machine-source", source.string(),  "--foreground"};
    command.insert(command.end(), daemon.begin(), daemon.end());
    command.insert(command.end(), options.begin(), options.end());
    return spawnAndAwait(command, root / "keelsond.stderr", "listening");
}

// SIGTERM and the end: whether it ended cleanly (status 0). Nothing for -1; the pid is -1 afterwards.
inline bool stopKeelsond(pid_t& pid) {
    if (pid <= 0)
        return true;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The destination's entry in keelsond's status file (null when there is none).
inline Value destinationStatus(const std::filesystem::path& statusFile, const std::string& destinationID) {
    const auto bytes = readWholeFile(statusFile);
    const Value status = bytes ? PropertyList::read(*bytes).value_or(Value()) : Value();
    return status["Destinations"][destinationID];
}

// Asks keelsond for a backup of the destination, as the pane does.
inline bool askForBackup(const std::filesystem::path& socket, const std::string& destinationID,
                         Error* error) {
    return IPCConnection(socket).send(Dictionary{{kBackupMessageIdIPCKey, kKeelsondStartBackupMessage},
                                                 {kKeelsondDestinationIDKey, destinationID},
                                                 {kKeelsondSuppressDestinationRotationKey, true}},
                                      error);
}

// Whether the entry says an attempt ended after `before`: no phase, and a later last backup date.
inline bool attemptEndedAfter(const Value& entry, const std::optional<Date>& before) {
    const auto last = entry["LastBackupDate"].date();
    return entry["Phase"].isNull() && last && (!before || *last > *before);
}

} // namespace kl::test
