/*
 * Asks polkit for permission by running pkcheck as a child process and turning its exit status
 * into an optional Error, where no error means authorized. authorize() builds the argument list on
 * the calling thread and hands the rest to the shared pool, because run() blocks until the child
 * ends, which can take as long as a user needs to answer a prompt. The job captures the arguments
 * and the completion by value and nothing of the object itself, so it does not depend on the back
 * end still existing when it runs.
 */
#include "Platform/Services/Authorization/PolkitAuthorization.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Services/Authorization/AuthorizationError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kl {

namespace {

constexpr char kLogTag[] = "PolkitAuthorization";

// Field 22 of /proc/self/stat: when the process started, in clock ticks since boot.
std::string processStartTime() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    const size_t end = line.rfind(')'); // the command name may hold spaces and parentheses
    if (end == std::string::npos)
        return "0";
    // In "1234 (my (app)) S 1 ..." the last ')' closes the name; skipping it and the space after
    // it starts the stream at "S", which is field 3.
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    // Counting starts at 3 to match that, so twenty reads leave field 22 in `field`.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
    }
    return field.empty() ? "0" : field;
}

// Runs the program with the arguments (no shell) and returns its exit status and what it wrote on stderr.
std::optional<int> run(const std::vector<std::string>& arguments, std::string* diagnostics) {
    int pipe[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as
    // descriptor 2 does not carry the flag and stays open.
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    // posix_spawnp returns its error number instead of setting errno, so strerror gets `spawned`
    // below. argv only borrows the strings of `arguments`.
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        *diagnostics = std::strerror(spawned);
        return std::nullopt;
    }
    // The read loop ends at end of file, which can come only because the parent has closed its own
    // copy of the write end.
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        // Output past the limit is read and dropped, since a full pipe would block the child. The
        // size is tested before appending, so the text can reach 4095 + 512 = 4607 bytes.
        if (got > 0 && diagnostics->size() < 4096)
            diagnostics->append(buffer, static_cast<size_t>(got));
        else if (got == 0 || (got < 0 && errno != EINTR))
            break;
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    while (!diagnostics->empty() && (diagnostics->back() == '\n' || diagnostics->back() == ' '))
        diagnostics->pop_back();
    // A child killed by signal 9 gives 137, which errorForExitStatus() reports as Internal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

PolkitAuthorization::PolkitAuthorization()
    : PolkitAuthorization(Options{}) {}

PolkitAuthorization::PolkitAuthorization(Options options)
    : _options(std::move(options)) {}

std::vector<std::string> PolkitAuthorization::arguments(const std::string& program,
                                                        const std::string& actionID) {
    // The process is one comma-separated argument: pid 1234 started at tick 567890 under uid 1000
    // gives "1234,567890,1000".
    return {program,
            "--action-id",
            actionID,
            "--process",
            std::to_string(::getpid()) + "," + processStartTime() + "," + std::to_string(::getuid()),
            "--allow-user-interaction"};
}

std::optional<Error> PolkitAuthorization::errorForExitStatus(int status, const std::string& diagnostics) {
    const std::string detail = diagnostics.empty() ? std::string() : " (" + diagnostics + ")";
    switch (status) {
    case 0:
        return std::nullopt;
    case 1:
        return authorizationError(AuthorizationErrorCode::Denied,
                                  "You are not allowed to change these settings." + detail);
    case 2:
        return authorizationError(AuthorizationErrorCode::InteractionNotAllowed,
                                  "No authentication agent could ask for an administrator's password." +
                                      detail);
    case 3:
        return authorizationError(AuthorizationErrorCode::Canceled, "The authentication was cancelled.");
    default:
        return authorizationError(AuthorizationErrorCode::Internal,
                                  "The system could not check the authorization." + detail);
    }
}

void PolkitAuthorization::authorize(const AuthorizationRequest& request, AuthorizationCompletion completion) {
    auto arguments = PolkitAuthorization::arguments(_options.pkcheck, request.actionID);
    ConcurrentPool::shared().enqueue(
        Job([arguments = std::move(arguments), completion = std::move(completion)] {
            std::string diagnostics;
            const auto status = run(arguments, &diagnostics);
            if (!status) {
                KLLog::error(kLogTag, "pkcheck could not be started: " + diagnostics);
                completion(authorizationError(AuthorizationErrorCode::Internal,
                                              "The system's authorization service is not available (" +
                                                  diagnostics + ")."));
                // Each path calls the completion once; going on from here would also dereference
                // an empty status.
                return;
            }
            auto error = errorForExitStatus(*status, diagnostics);
            // Logged before the completion, because the error is moved away there.
            if (error)
                KLLog::info(kLogTag, "pkcheck answered " + std::to_string(*status) + ": " +
                                         error->localizedDescription());
            completion(std::move(error));
        }));
}

} // namespace kl
