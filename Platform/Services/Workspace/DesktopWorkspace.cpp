/*
 * Opens URLs and starts installed applications by spawning child processes directly. Both paths go
 * through start(), which gives back a pid and, on request, a pipe carrying the child's stderr; a
 * detached thread then calls waitFor(), so that the child is reaped without blocking the caller.
 * Looking up an application walks applicationFolders() in order of preference. An injected fault
 * is taken before any real work, and failures found before a child runs reach the completion
 * through the shared pool, not from inside the call.
 */
#include "Platform/Services/Workspace/DesktopWorkspace.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Services/Workspace/DesktopEntry.h"
#include "Platform/Services/World/World.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kl {

namespace fs = std::filesystem;

namespace {

// Holds what waitFor() must be given exactly once: it reaps the pid and closes `diagnostics`.
struct Started {
    pid_t pid = -1;
    int diagnostics = -1; // the child's stderr, when captured
};

// Starts the program with these arguments, no shell between. `ownSession`: the child leaves our session
// and process group, so that it lives on when this process goes.
std::optional<Started> start(const std::vector<std::string>& arguments, bool ownSession, bool captureErrors,
                             int* failure) {
    // Both ends are close-on-exec from the start, so a program spawned meanwhile by another thread
    // does not inherit them and hold the pipe open.
    int pipe[2] = {-1, -1};
    if (captureErrors && ::pipe2(pipe, O_CLOEXEC) != 0) {
        *failure = errno;
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 2 does not carry the close-on-exec flag, so it survives into the
    // new program while the original ends close there.
    if (captureErrors)
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownSession)
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // The pointers borrow the strings in `arguments`, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    Started started;
    // Searches PATH when argv[0] has no slash. The error number is the return value, not errno.
    const int result = posix_spawnp(&started.pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Our copy of the write end has to go whether or not the spawn worked, or a read would never
    // report end of file.
    if (captureErrors)
        ::close(pipe[1]);
    if (result != 0) {
        if (captureErrors)
            ::close(pipe[0]);
        *failure = result;
        return std::nullopt;
    }
    started.diagnostics = captureErrors ? pipe[0] : -1;
    return started;
}

// Waits for the child; its exit status (128 + signal when killed) and what it wrote on stderr. The pipe is
// read only after the child ended and without waiting: a program the opener started keeps the pipe open
// for as long as it runs.
int waitFor(const Started& started, std::string* diagnostics) {
    int status = 0;
    while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (started.diagnostics >= 0) {
        ::fcntl(started.diagnostics, F_SETFL, ::fcntl(started.diagnostics, F_GETFL) | O_NONBLOCK);
        char buffer[512];
        for (;;) {
            // Once 2048 bytes are kept, further output is read and dropped; with 2047 held, one
            // more full read still gives 2559. The loop ends at end of file or when the pipe is
            // empty but still held open, which shows as an error other than EINTR.
            const ssize_t got = ::read(started.diagnostics, buffer, sizeof buffer);
            if (got > 0 && diagnostics->size() < 2048)
                diagnostics->append(buffer, static_cast<size_t>(got));
            else if (got == 0 || (got < 0 && errno != EINTR))
                break;
        }
        ::close(started.diagnostics);
    }
    while (!diagnostics->empty() && (diagnostics->back() == '\n' || diagnostics->back() == ' '))
        diagnostics->pop_back();
    // An exit status of 3 gives 3, and a child killed by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes the fault set for this operation in the current world, if there is one. Values from 1 to
// 4095 pass unchanged, so 13 stays 13; 0, negative and larger values become EIO, so that the fault
// still shows as an error.
std::optional<int64_t> injectedErrno(std::string_view operation) {
    const auto world = world::World::current();
    if (!world)
        return std::nullopt;
    const auto fault = world->takeFault("Workspace", operation);
    if (!fault)
        return std::nullopt;
    return *fault > 0 && *fault < 4096 ? *fault : EIO;
}

// Queues the completion instead of calling it here, so it never runs on top of the caller's stack,
// where the caller may hold locks. An empty completion is dropped.
void completeOnPool(Workspace::Completion completion, std::optional<Error> error) {
    if (!completion)
        return;
    ConcurrentPool::shared().enqueue(
        Job([completion = std::move(completion), error = std::move(error)]() mutable {
            completion(std::move(error));
        }));
}

// The identifier becomes a file name below an applications folder, so it must be a single path
// component: a '/' could lead out of that folder.
bool isIdentifier(std::string_view identifier) {
    return !identifier.empty() && identifier.size() <= 255 && identifier.front() != '.' &&
           identifier.find('/') == std::string_view::npos && identifier.find('\0') == std::string_view::npos;
}

// The desktop file id of an entry below an applications folder: its relative path with '/' as '-'.
std::string desktopFileID(const fs::path& relative) {
    std::string id = relative.string();
    for (char& c : id)
        if (c == '/')
            c = '-';
    return id;
}

// Tries the file directly in the folder first, which spares the walk in the common case. Otherwise
// subfolders are searched by desktop file id, so "kde-editor.desktop" also finds
// "kde/editor.desktop". A missing folder or a failed walk gives nullopt.
std::optional<fs::path> findEntry(const fs::path& folder, const std::string& fileID) {
    std::error_code code;
    const fs::path direct = folder / fileID;
    if (fs::is_regular_file(direct, code))
        return direct;
    if (!fs::is_directory(folder, code))
        return std::nullopt;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, code);
    for (; !code && walk != fs::recursive_directory_iterator(); walk.increment(code)) {
        // Files directly in the folder have depth 0, so entries up to four subfolders down are
        // compared; deeper ones are passed over and not descended into.
        if (walk.depth() > 4) {
            walk.disable_recursion_pending();
            continue;
        }
        if (walk->is_regular_file(code) && desktopFileID(walk->path().lexically_relative(folder)) == fileID)
            return walk->path();
    }
    return std::nullopt;
}

} // namespace

DesktopWorkspace::DesktopWorkspace()
    : DesktopWorkspace(Options{}) {}

DesktopWorkspace::DesktopWorkspace(Options options)
    : _options(std::move(options)) {}

std::vector<fs::path> DesktopWorkspace::applicationFolders() const {
    const auto variable = [&](const char* name) -> std::string {
        const char* value = _options.environment ? _options.environment(name) : nullptr;
        return value ? value : "";
    };
    std::vector<fs::path> folders;
    std::string dataHome = variable("XDG_DATA_HOME");
    // A relative $XDG_DATA_HOME counts as unset. Without $HOME as well, the user's folder is left
    // out of the list.
    if (dataHome.empty() || dataHome.front() != '/') {
        const std::string home = variable("HOME");
        dataHome = home.empty() ? std::string() : home + "/.local/share";
    }
    if (!dataHome.empty())
        folders.push_back(fs::path(dataHome) / "applications");
    std::string_view dataDirs;
    // `dataDirs` is a view into this string, which therefore has to live until the loop ends.
    const std::string configured = variable("XDG_DATA_DIRS");
    dataDirs =
        configured.empty() ? std::string_view("/usr/local/share:/usr/share") : std::string_view(configured);
    // Empty and relative parts are skipped: "/a::b:/c" yields /a/applications and /c/applications.
    while (!dataDirs.empty()) {
        const size_t colon = dataDirs.find(':');
        const std::string_view folder = dataDirs.substr(0, colon);
        if (!folder.empty() && folder.front() == '/')
            folders.push_back(fs::path(folder) / "applications");
        dataDirs = colon == std::string_view::npos ? std::string_view() : dataDirs.substr(colon + 1);
    }
    return folders;
}

// False means that no opener was started; a completion still hears the reason. True says only that
// the opener runs, and its exit status decides later between success and OpenFailed.
bool DesktopWorkspace::openURL(const URL& url, Completion completion) {
    if (const auto injected = injectedErrno("openURL")) {
        completeOnPool(
            std::move(completion),
            workspaceError(WorkspaceErrorCode::OpenFailed,
                           "“" + url.description() + "” could not be opened: " +
                               kl_posixErrorWithCode(static_cast<int>(*injected)).localizedDescription()));
        return false;
    }
    std::vector<std::string> arguments = _options.opener;
    arguments.push_back(url.absoluteString());
    int failure = 0;
    // The opener stays in our session, and its stderr is captured to explain a failure.
    const auto started = start(arguments, false, true, &failure);
    if (!started) {
        const std::string reason = std::strerror(failure);
        KL_LOG_MESSAGE(1, std::nullopt, "Could not start %@ to open %@: %@", arguments.front(), url, reason);
        completeOnPool(std::move(completion),
                       workspaceError(WorkspaceErrorCode::OpenFailed,
                                      "“" + url.description() +
                                          "” could not be opened: " + arguments.front() + ": " + reason));
        return false;
    }
    // The opener may stay until the program it started ends: wait for it on a thread of its own.
    std::thread([started = *started, url, completion = std::move(completion), opener = arguments.front()] {
        // The thread is detached and may outlast both this call and the object, so it works on its
        // own copies and does not touch `this`.
        std::string diagnostics;
        const int status = waitFor(started, &diagnostics);
        std::optional<Error> error;
        if (status != 0) {
            KL_LOG_MESSAGE(1, std::nullopt, "%@ could not open %@ (status %d): %@", opener, url, status,
                           diagnostics);
            error = workspaceError(WorkspaceErrorCode::OpenFailed,
                                   "“" + url.description() + "” could not be opened" +
                                       (diagnostics.empty() ? std::string(".") : ": " + diagnostics));
        }
        if (completion)
            completion(std::move(error));
    }).detach();
    return true;
}

// Looks for "<identifier>.desktop" in each folder in turn. An entry that is damaged or not
// launchable ends the search with nullopt; later folders are not asked.
std::optional<URL> DesktopWorkspace::URLForApplicationWithBundleIdentifier(std::string_view identifier) {
    if (!isIdentifier(identifier))
        return std::nullopt;
    const std::string fileID = std::string(identifier) + ".desktop";
    for (const fs::path& folder : applicationFolders()) {
        const auto path = findEntry(folder, fileID);
        if (!path)
            continue;
        // The first entry decides: a hidden one in the user's folder removes the system's.
        const auto entry = DesktopEntry::load(*path);
        if (!entry || !entry->isLaunchableApplication())
            return std::nullopt;
        return URL::fileURL(path->string());
    }
    return std::nullopt;
}

// Checks from cheap to costly: file URL, readable entry, launchable entry, command line, then the
// spawn. Each failure ends the call with one completion carrying its own error.
void DesktopWorkspace::openApplicationAtURL(const URL& application,
                                            const WorkspaceOpenConfiguration& configuration,
                                            Completion completion) {
    if (const auto injected = injectedErrno("openApplication")) {
        completeOnPool(
            std::move(completion),
            workspaceError(WorkspaceErrorCode::LaunchFailed,
                           "The application could not be started: " +
                               kl_posixErrorWithCode(static_cast<int>(*injected)).localizedDescription()));
        return;
    }
    if (!application.isFileURL()) {
        completeOnPool(std::move(completion),
                       workspaceError(WorkspaceErrorCode::ApplicationNotFound,
                                      "“" + application.description() + "” is no application"));
        return;
    }
    Error error;
    const auto entry = DesktopEntry::load(application.path(), &error);
    if (!entry) {
        completeOnPool(std::move(completion), error);
        return;
    }
    if (!entry->isLaunchableApplication()) {
        completeOnPool(std::move(completion),
                       workspaceError(WorkspaceErrorCode::InvalidApplication,
                                      "“" + application.path() + "” is no application that can be started"));
        return;
    }
    // The entry's own command line decides where the configured URLs go among the arguments.
    const auto command = entry->commandLine(configuration.urls, &error);
    if (!command) {
        completeOnPool(std::move(completion), error);
        return;
    }
    int failure = 0;
    const auto started = start(*command, true, false, &failure);
    if (!started) {
        completeOnPool(
            std::move(completion),
            workspaceError(WorkspaceErrorCode::LaunchFailed,
                           "“" + command->front() + "” could not be started: " + std::strerror(failure)));
        return;
    }
    // Reaped when it ends, however long it runs.
    std::thread([started = *started] {
        // No pipe was captured for this child, so nothing is read and this string stays empty.
        std::string ignored;
        waitFor(started, &ignored);
    }).detach();
    // Success is reported as soon as the child exists; how it ends later is not passed on.
    completeOnPool(std::move(completion), std::nullopt);
}

} // namespace kl
