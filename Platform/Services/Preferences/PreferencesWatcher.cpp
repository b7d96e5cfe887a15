/*
 * Reports which preference domains changed by watching their folder with inotify on a separate
 * thread. A shared state holds the descriptors and the thread, which maps the file name of an
 * event to a domain and passes it to `report`. The watcher form posts a job to an executor, while
 * the stream form yields straight from the thread. Both call watch, set `report` and then start
 * the thread, in that order, because the thread reads these members without a lock.
 */
#include "Platform/Services/Preferences/PreferencesWatcher.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/Preferences/PreferencesError.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace kl {

namespace fs = std::filesystem;

namespace {
constexpr char kLogKey[] = "PreferencesWatcher";
}

// The watching thread reads inotify events and hands each domain to `report`; destroying the state wakes
// the thread and waits for it.
struct PreferencesWatcher::State {
    // -1 means not opened, which lets the destructor clean up after a watch that failed halfway.
    int inotify = -1;
    int stop = -1;
    std::function<void(const std::string&)> report;
    std::thread thread;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        // The eventfd is never read, so it stays readable once written: a thread busy in `report`
        // still sees it at its next poll.
        if (stop >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(stop, &one, sizeof one);
        }
        if (thread.joinable()) {
            // The last owner can be the watching thread itself (a stream consumer that went away meanwhile).
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
        if (inotify >= 0)
            ::close(inotify);
        if (stop >= 0)
            ::close(stop);
    }

    // The folder watched, or an error that names it.
    bool watch(const fs::path& folder, Error* error) {
        std::error_code code;
        // The result is not checked here: a folder that is still missing makes inotify_add_watch
        // fail below, as IN_ONLYDIR does for a path that is no folder.
        fs::create_directories(folder, code);
        inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        stop = ::eventfd(0, EFD_CLOEXEC);
        // Writers rename finished files in (IN_MOVED_TO); a file written in place ends with IN_CLOSE_WRITE.
        const uint32_t mask = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
        if (inotify >= 0 && stop >= 0 && ::inotify_add_watch(inotify, folder.c_str(), mask) >= 0)
            return true;
        const Error posix = kl_posixErrorWithCode(errno);
        const Error made = preferencesError(PreferencesErrorCode::WriteFailed,
                                            "The preferences folder “" + folder.string() +
                                                "” cannot be watched: " + posix.localizedDescription(),
                                            &posix);
        KL_LOG_MESSAGE(1, kLogKey, "%@", made.localizedDescription());
        if (error)
            *error = made;
        return false;
    }

    void run() {
        // Aligned for the cast below. It must hold at least one whole event, a 16-byte header and
        // a name of up to 256 bytes with its terminator, or read would fail.
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            pollfd entries[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                KL_LOG_MESSAGE(1, kLogKey, "Watching the preferences stopped: %s", std::strerror(errno));
                return;
            }
            // Checked before reading, so events still queued at shutdown are dropped.
            if (entries[1].revents)
                return;
            const ssize_t length = ::read(inotify, buffer, sizeof buffer);
            if (length <= 0) {
                if (length < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                return;
            }
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // Events vary in size: a 16-byte header with a len of 16 moves the offset from 0
                // to 32. It advances before the checks, so that a `continue` cannot meet the same
                // event again.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    KL_LOG_MESSAGE(1, kLogKey, "Preference changes were missed (the event queue overflowed)");
                    continue;
                }
                if (event->mask & IN_IGNORED)
                    return; // the folder itself went away
                // Without a name the event concerns the folder itself, not a file in it.
                if (event->len == 0)
                    continue;
                // Names that map to no domain are skipped; two events for one domain give two
                // reports.
                if (const auto domain = WorldUserUtilities::domainForFileName(event->name))
                    report(*domain);
            }
        }
    }

    void startThread() {
        thread = std::thread([this] { run(); });
    }
};

PreferencesWatcher::PreferencesWatcher(std::shared_ptr<State> state, std::shared_ptr<std::atomic<bool>> alive)
    : _state(std::move(state))
    , _alive(std::move(alive)) {}

PreferencesWatcher::~PreferencesWatcher() {
    // The flag falls before the thread is stopped, so jobs queued in the meantime find it false.
    _alive->store(false);
    _state.reset();
}

std::unique_ptr<PreferencesWatcher> PreferencesWatcher::start(const fs::path& prefsDirectory,
                                                              Callback callback, Executor& executor,
                                                              Error* error) {
    auto state = std::make_shared<State>();
    if (!state->watch(prefsDirectory, error))
        return nullptr;
    // Jobs already queued when the watcher goes check the flag on the executor, so none of them calls back.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto shared = std::make_shared<Callback>(std::move(callback));
    // Runs on the watching thread. The job shares the flag and the callback, not the watcher; the
    // executor is held by reference and must outlive the watcher.
    state->report = [alive, shared, &executor](const std::string& domain) {
        executor.enqueue(Job([alive, shared, domain] {
            if (alive->load())
                (*shared)(domain);
        }));
    };
    state->startThread();
    return std::unique_ptr<PreferencesWatcher>(new PreferencesWatcher(std::move(state), std::move(alive)));
}

AsyncStream<std::string> PreferencesWatcher::changes(const fs::path& prefsDirectory) {
    auto parts = AsyncStream<std::string>::makeStream();
    const auto continuation = parts.continuation;
    auto state = std::make_shared<State>();
    // On failure the caller gets a stream that has already finished; the reason goes only to the
    // log.
    if (!state->watch(prefsDirectory, nullptr)) {
        continuation.finish();
        return std::move(parts.stream);
    }
    state->report = [continuation](const std::string& domain) { continuation.yield(domain); };
    state->startThread();
    // The stream owns the watcher: it stops when the consumer goes away.
    continuation.setOnTermination([state](StreamTermination) mutable { state.reset(); });
    return std::move(parts.stream);
}

} // namespace kl
