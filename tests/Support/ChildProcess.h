#pragma once

#include <optional>
#include <string>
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

// SIGTERM, then SIGKILL if it has not ended within `patience`; the child is reaped.
void terminateChild(pid_t pid, int patienceMilliseconds = 3000);

} // namespace kl::test
