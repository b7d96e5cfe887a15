/*
 * Starts external programs as child processes and blocks the calling thread until they end. One
 * function discards all output; the other hands an open file to the child as descriptor 3 and
 * drains its standard output through a pipe. Both describe the child's descriptors as spawn
 * actions and share the helper that reaps it.
 */
#include "Platform/Services/DiskManagement/MachineTool.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kl::dm {

namespace {

// A child ended by a signal has no exit status and gives -1; a signal that merely interrupts the
// wait repeats it.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pointers borrow the strings' storage, so the arguments must outlive the vector unchanged;
// exec finds the end by the closing null.
std::vector<char*> argumentVector(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

int runMachineTool(const std::vector<std::string>& arguments) {
    std::vector<char*> argv = argumentVector(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return started;
    return waitFor(pid);
}

int runMachineToolOnFile(const std::vector<std::string>& arguments, int file, std::string& output,
                         size_t limit) {
    output.clear();
    // dup2 onto itself would keep the close-on-exec flag: a descriptor 3 is handed over as a copy.
    const int source = file == 3 ? ::fcntl(file, F_DUPFD_CLOEXEC, 4) : file;
    if (source < 0)
        return errno;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        const int failure = errno;
        if (source != file)
            ::close(source);
        return failure;
    }
    std::vector<char*> argv = argumentVector(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pipe's write end may itself be descriptor 3, so it must be copied to 1 before the file
    // takes 3 over.
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // dup2 leaves the copy open across the exec; the original keeps its close-on-exec flag.
    posix_spawn_file_actions_adddup2(&actions, source, 3);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (source != file)
        ::close(source);
    if (started != 0) {
        ::close(pipe[0]);
        return started;
    }
    bool stopped = false;
    char buffer[16384];
    // End-of-file can arrive only because the parent's own copy of the write end is closed by now.
    for (;;) {
        const ssize_t count = ::read(pipe[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        // Checked before appending: with a limit of 20000, 16384 bytes kept and 5000 more read
        // make 21384, so the tool is killed and the 16384 stay.
        if (output.size() + static_cast<size_t>(count) > limit) {
            ::kill(pid, SIGKILL);
            stopped = true;
            break;
        }
        output.append(buffer, static_cast<size_t>(count));
    }
    ::close(pipe[0]);
    // A killed child is waited for too, or it would remain a zombie.
    const int status = waitFor(pid);
    return stopped ? -1 : status;
}

} // namespace kl::dm
