/*
 * Starts child processes for tests with posix_spawnp, wiring their standard descriptors through
 * file actions. One way in hands the pipes to the caller, one waits for a word on the child's
 * output, and one passes a secret and keeps an ownership pipe open. The parent closes its copies
 * of the child's pipe ends after the spawn, so that end-of-file can pass between the two. A
 * returned pid is the caller's to reap, which terminateChild does.
 */
#include "tests/Support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kl::test {

std::optional<ChildProcess> spawnChild(const std::vector<std::string>& arguments,
                                       const std::optional<std::vector<std::string>>& environment,
                                       bool pipeInput, bool pipeOutput) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec keeps the original pipe descriptors out of the started program; the copies
    // dup2 makes lack the flag, so they survive the exec.
    if ((pipeInput && ::pipe2(in, O_CLOEXEC) != 0) || (pipeOutput && ::pipe2(out, O_CLOEXEC) != 0))
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeInput)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (pipeOutput)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    // The pointers borrow the strings' storage, so `arguments` must outlive the spawn call. It
    // needs at least one entry, since argv[0] names the program.
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // An empty vector gives the child an empty environment; only nullopt passes on this process's
    // own.
    if (environment) {
        for (const auto& entry : *environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    ChildProcess child;
    const int result = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(),
                                    environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeInput)
        ::close(in[0]);
    if (pipeOutput)
        ::close(out[1]);
    // posix_spawnp returns the error number itself, so anything but 0 is a failure.
    if (result != 0) {
        if (pipeInput)
            ::close(in[1]);
        if (pipeOutput)
            ::close(out[0]);
        return std::nullopt;
    }
    child.input = pipeInput ? in[1] : -1;
    child.output = pipeOutput ? out[0] : -1;
    return child;
}

pid_t spawnAndAwait(const std::vector<std::string>& arguments, const std::filesystem::path& errorFile,
                    std::string_view word, std::chrono::milliseconds patience) {
    int out[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (result != 0) {
        ::close(out[0]);
        return -1;
    }
    std::string said;
    pollfd entry{out[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Searching all the text so far finds a word split between reads, such as "rea" then "dy". The
    // 100 ms poll lets the deadline be checked while the child is silent.
    while (said.find(word) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&entry, 1, 100) > 0) {
            char buffer[256];
            const ssize_t count = ::read(out[0], buffer, sizeof buffer);
            if (count <= 0)
                break;
            said.append(buffer, static_cast<size_t>(count));
        }
    }
    ::close(out[0]);
    // The text decides, not the way the loop ended: a child that spoke and then exited still
    // counts as started.
    if (said.find(word) == std::string::npos) {
        terminateChild(pid);
        return -1;
    }
    return pid;
}

std::optional<OwnedHelper> spawnOwnedHelper(const std::vector<std::string>& arguments,
                                            std::string_view secret) {
    int input[2] = {-1, -1}, output[2] = {-1, -1}, owner[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(owner, O_CLOEXEC) != 0) {
        // Descriptors still at -1 were never opened: if the second pipe fails, only the first
        // one's two are closed.
        for (const int fd : {input[0], input[1], output[0], output[1], owner[0], owner[1]})
            if (fd >= 0)
                ::close(fd);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, owner[0], 3);
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    OwnedHelper helper;
    const int result = posix_spawnp(&helper.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(owner[0]);
    if (result != 0) {
        ::close(input[1]);
        ::close(output[0]);
        ::close(owner[1]);
        return std::nullopt;
    }
    // The caller must close this end; until then the helper sees no end-of-file on descriptor 3.
    helper.owner = owner[1];
    helper.written = ::write(input[1], secret.data(), secret.size());
    ::close(input[1]);
    char ready[64] = {};
    // Blocks until the helper writes or closes its output. The spare byte keeps the text
    // null-terminated, so at most 63 bytes are taken.
    helper.read = ::read(output[0], ready, sizeof ready - 1);
    ::close(output[0]);
    helper.said = ready;
    return helper;
}

void terminateChild(pid_t pid, int patienceMilliseconds) {
    // kill() treats 0 and -1 as groups of processes, so the -1 of a failed start must stop here.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // The default 3000 allows 300 checks, 10 ms apart. waitpid gives 0 while the child runs, so
    // any other result means it is reaped or cannot be waited for.
    for (int waited = 0; waited < patienceMilliseconds; waited += 10) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace kl::test
