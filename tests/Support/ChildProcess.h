#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kl::test {

// A program the fixtures start: its stdin and stdout become pipes when asked for (else /dev/null, as is its
// stderr).
struct ChildProcess {
    pid_t pid = -1;
    int input = -1;  // write end of the child's stdin, when asked for
    int output = -1; // read end of the child's stdout, when asked for
};

// Starts a program (PATH searched) with the given environment, or this process's when none is given.
std::optional<ChildProcess> spawnChild(const std::vector<std::string>& arguments,
                                       const std::optional<std::vector<std::string>>& environment,
                                       bool pipeInput, bool pipeOutput);

// Starts a program (PATH searched) with its standard error appended to `errorFile`, and waits until its
// standard output says `word`: its pid, or -1 when it failed to start, ended, or did not say it within
// `patience` (then it is stopped).
pid_t spawnAndAwait(const std::vector<std::string>& arguments, const std::filesystem::path& errorFile,
                    std::string_view word, std::chrono::milliseconds patience = std::chrono::seconds(20));

// A helper that reads a secret on its standard input, says on its standard output when it is ready, and lives
// while its descriptor 3 stays open (keelson-smbfs as a user's pane starts it). Its standard error is
// /dev/null.
struct OwnedHelper {
    pid_t pid = -1;
    int owner = -1;       // write end of the child's descriptor 3: closing it tells the helper to end
    ssize_t written = -1; // what write() gave for the secret
    ssize_t read = -1;    // what read() gave for its first words
    std::string said;     // its first words
};

// Starts it (PATH searched), writes the secret, closes its standard input and reads what it says first;
// nullopt when it cannot be started.
std::optional<OwnedHelper> spawnOwnedHelper(const std::vector<std::string>& arguments,
                                            std::string_view secret);

// SIGTERM, then SIGKILL if it has not ended within `patience`; the child is reaped.
void terminateChild(pid_t pid, int patienceMilliseconds = 3000);

} // namespace kl::test
