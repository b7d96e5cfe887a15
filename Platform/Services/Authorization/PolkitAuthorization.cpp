/*
 * Decides whether a process may perform an action by running pkcheck as a child and turning its
 * exit status into an error, or into none when it said yes. authorize builds the command line on
 * the caller's thread and queues a job; in that job, check runs the program, gathers what it wrote
 * on stderr and hands both to errorForExitStatus. Requests share no changing state: the options
 * are only read, and the other steps are static or free functions, so check can also be called
 * directly with arguments made for another process.
 */
#include "Platform/Services/Authorization/PolkitAuthorization.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Services/Authorization/AuthorizationError.h"

#include <algorithm>
#include <cctype>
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

// Runs the program with the arguments (no shell) and returns its exit status and what it wrote on stderr.
std::optional<int> run(const std::vector<std::string>& arguments, std::string* diagnostics) {
    int pipe[2];
    // Both ends close on exec, so the started program keeps only the copy that adddup2 makes on
    // descriptor 2.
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
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    // Besides the actions, the parent must give up its write end here; while it stayed open, the
    // read loop below would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    // posix_spawnp returns the error number itself, so the text comes from that value and not from
    // errno.
    if (spawned != 0) {
        ::close(pipe[0]);
        *diagnostics = std::strerror(spawned);
        return std::nullopt;
    }
    char buffer[512];
    // Reads on to end of file even when enough text is kept, because a child facing a full pipe
    // would block and never exit. Appending stops once 4096 bytes are held, so the text can reach
    // at most 4095 + 512 = 4607 bytes.
    for (;;) {
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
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
    // A child ended by a signal gets 128 plus its number, as in a shell: signal 9 gives 137, which
    // errorForExitStatus reports as Internal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

PolkitAuthorization::PolkitAuthorization()
    : PolkitAuthorization(Options{}) {}

PolkitAuthorization::PolkitAuthorization(Options options)
    : _options(std::move(options)) {}

std::optional<std::string> PolkitAuthorization::processStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    const size_t end = line.rfind(')'); // the command name may hold spaces and parentheses
    if (end == std::string::npos || end + 2 > line.size())
        return std::nullopt;
    // Skipping ") " leaves field 3, the state, as the first word. The loop leaves index at 23 only
    // after reading field 22; a shorter line stops it earlier and is refused below.
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    int index = 3;
    for (; index <= 22 && fields >> field; ++index) {
    }
    if (index != 23 || field.empty() || !std::all_of(field.begin(), field.end(), ::isdigit))
        return std::nullopt;
    return field;
}

std::vector<std::string> PolkitAuthorization::arguments(const std::string& program,
                                                        const std::string& actionID) {
    return arguments(program, actionID, ::getpid(), processStartTime(::getpid()).value_or("0"), ::getuid());
}

std::vector<std::string> PolkitAuthorization::arguments(const std::string& program,
                                                        const std::string& actionID, pid_t pid,
                                                        const std::string& startTime, uid_t uid) {
    // The process argument joins three values with commas: pid 412, start time 98765 and uid 1000
    // give "412,98765,1000".
    return {program,
            "--action-id",
            actionID,
            "--process",
            std::to_string(pid) + "," + startTime + "," + std::to_string(uid),
            "--allow-user-interaction"};
}

std::optional<Error> PolkitAuthorization::check(const std::vector<std::string>& arguments) {
    std::string diagnostics;
    const auto status = run(arguments, &diagnostics);
    // The two optionals mean opposite things: an empty status says the program never ran, while an
    // empty error from this method says the action is authorized.
    if (!status) {
        KLLog::error(kLogTag, "pkcheck could not be started: " + diagnostics);
        return authorizationError(AuthorizationErrorCode::Internal,
                                  "The system's authorization service is not available (" + diagnostics +
                                      ").");
    }
    auto error = errorForExitStatus(*status, diagnostics);
    if (error)
        KLLog::info(kLogTag,
                    "pkcheck answered " + std::to_string(*status) + ": " + error->localizedDescription());
    return error;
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
    // The job captures the arguments and the completion but not this object, so the back end may
    // be destroyed while a request is still queued.
    auto arguments = PolkitAuthorization::arguments(_options.pkcheck, request.actionID);
    ConcurrentPool::shared().enqueue(
        Job([arguments = std::move(arguments), completion = std::move(completion)] {
            completion(check(arguments));
        }));
}

} // namespace kl
