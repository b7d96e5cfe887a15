// The daemon's costs next to plain tools doing the same:
//   IncrementalSnapshot       a snapshot of an unchanged 10,000-file tree, every file shared with the
//                             previous snapshot by hard link (scan, compare, link, manifest)
//   RsyncLinkDest             rsync -a --link-dest of the same tree against the same previous copy
//   QuotaIncrementalSnapshot  the same in a store of five snapshots with a quota, which must not cost more
//   FullSnapshot              a first snapshot of the tree (copy, digest, manifest, flushed to the disk)
//   RsyncAndSync              rsync -a of the same tree into an empty folder, then sync
//   LargeFileSnapshot         a first snapshot of one 64 MB file (copied in the kernel, digested from the
//                             copy)
//   CpAndSync                 cp of the same file, then sync
//   ValidationRoundTrip       a disk-image password check through BackupDaemonMessenger, called and
//                             answered on the main thread, to an in-process keelsond (connection, frame,
//                             handler, reply, hop to the main actor); the image is unencrypted, so the
//                             transport is what is measured
//   ValidationRoundTripToKeelsond   the same to keelsond as a program of its own, a second process
//   UnixSocketRoundTrip       connect, one byte each way, close, against a bare echo process
// The last lines give the ratios, and the daemon's memory over successive backups of a larger tree, made in
// a process of its own. Options (before Google Benchmark's own):
//   --tree-files=N      files of the tree the snapshots are timed on (10,000)
//   --memory-files=N    files of the tree whose backups are weighed (50,000; 0 leaves it out)
//   --memory-backups=N  backups in a row, the first one full (10)

#include "Daemon/Keelsond.h"
#include "Daemon/SnapshotEngine.h"
#include "IPC/BackupDaemonMessenger.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/MainRunLoopThread.h"
#include "Platform/Services/IPC/IPCListener.h"
#include "Platform/Services/World/World.h"
#include "bench/RatioReporter.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;

struct Settings {
    int treeFiles = 10'000;
    int memoryFiles = 50'000;
    int memoryBackups = 10;
};

Settings& settings() {
    static Settings shared;
    return shared;
}

// Folders of 100 files; every `fullEvery`-th file holds 1 KB, the others `bytes`.
void makeTree(const fs::path& source, int files, size_t bytes, int fullEvery) {
    const std::string full(1024, 'k'), small(bytes, 's');
    for (int folder = 0; folder * 100 < files; ++folder) {
        const fs::path directory = source / ("folder" + std::to_string(folder));
        fs::create_directories(directory);
        for (int file = 0; file < 100 && folder * 100 + file < files; ++file)
            std::ofstream(directory / ("file" + std::to_string(file) + ".txt"), std::ios::binary)
                << ((folder * 100 + file) % fullEvery == 0 ? full : small);
    }
}

// The timed tree (100 folders of 100 files of 1 KB for 10,000) and a first snapshot of it, made once; a
// second store holds five snapshots of it.
struct Tree {
    fs::path root = fs::temp_directory_path() / ("kl-daemon-bench-" + std::to_string(::getpid()));
    fs::path source = root / "source";
    fs::path ours = root / "ours";
    fs::path quota = root / "quota";
    fs::path full = root / "full";
    fs::path theirs = root / "theirs";
    kl::daemon::SnapshotStore store = kl::daemon::SnapshotStore::atRoot(ours);
    kl::daemon::SnapshotStore quotaStore = kl::daemon::SnapshotStore::atRoot(quota);
    kl::daemon::SnapshotStore fullStore = kl::daemon::SnapshotStore::atRoot(full);

    Tree() {
        fs::remove_all(root);
        makeTree(source, settings().treeFiles, 1024, 1);
        std::atomic<bool> cancelled{false};
        for (auto* each : {&store, &quotaStore, &fullStore}) {
            fs::create_directories(each->directory().parent_path()); // the volume; the store is the daemon's
            each->prepare({"BENCH-HOST", "Bench", {}});
        }
        kl::daemon::SnapshotEngine(store).run(request(), cancelled, {});
        for (int snapshot = 0; snapshot < 5; ++snapshot) {
            auto earlier = request();
            earlier.date = kl::Date::now().addingTimeInterval(-3600.0 * (5 - snapshot));
            kl::daemon::SnapshotEngine(quotaStore).run(earlier, cancelled, {});
        }
        fs::create_directories(theirs);
        run("rsync -a '" + source.string() + "/' '" + (theirs / "previous").string() + "/'");
    }
    ~Tree() { fs::remove_all(root); }

    kl::daemon::SnapshotRequest request() const {
        kl::daemon::SnapshotRequest request;
        request.sources.push_back({"Data", source, {}});
        return request;
    }
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "failed: %s\n", command.c_str());
    }
};

Tree& tree() {
    static Tree shared;
    return shared;
}

void IncrementalSnapshot(benchmark::State& state) {
    Tree& t = tree();
    std::atomic<bool> cancelled{false};
    int64_t linked = 0;
    for (auto _ : state) {
        kl::daemon::SnapshotRequest request = t.request();
        request.date = kl::Date::now().addingTimeInterval(3600); // a name after the first snapshot's
        kl::Error error;
        const auto result = kl::daemon::SnapshotEngine(t.store).run(request, cancelled, {}, &error);
        state.PauseTiming();
        if (!result) {
            state.SkipWithError(error.localizedDescription().c_str());
            break;
        }
        linked = result->filesLinked;
        t.store.remove(result->snapshot);
        state.ResumeTiming();
    }
    state.counters["linked"] = static_cast<double>(linked);
}
BENCHMARK(IncrementalSnapshot)->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);

// With a quota the store's usage is asked for before the copy: from the manifests, not by walking.
void QuotaIncrementalSnapshot(benchmark::State& state) {
    Tree& t = tree();
    std::atomic<bool> cancelled{false};
    for (auto _ : state) {
        kl::daemon::SnapshotRequest request = t.request();
        request.date = kl::Date::now().addingTimeInterval(3600);
        request.quotaBytes = int64_t(1) << 50;
        kl::Error error;
        const auto result = kl::daemon::SnapshotEngine(t.quotaStore).run(request, cancelled, {}, &error);
        state.PauseTiming();
        if (!result) {
            state.SkipWithError(error.localizedDescription().c_str());
            break;
        }
        t.quotaStore.remove(result->snapshot);
        state.ResumeTiming();
    }
}
BENCHMARK(QuotaIncrementalSnapshot)->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);

void FullSnapshot(benchmark::State& state) {
    Tree& t = tree();
    std::atomic<bool> cancelled{false};
    for (auto _ : state) {
        kl::Error error;
        const auto result = kl::daemon::SnapshotEngine(t.fullStore).run(t.request(), cancelled, {}, &error);
        state.PauseTiming();
        if (!result) {
            state.SkipWithError(error.localizedDescription().c_str());
            break;
        }
        t.fullStore.remove(result->snapshot);
        ::sync(); // the deletion's writes are not the next copy's
        state.ResumeTiming();
    }
}
BENCHMARK(FullSnapshot)->UseRealTime()->MinTime(3)->Unit(benchmark::kMillisecond);

void RsyncAndSync(benchmark::State& state) {
    Tree& t = tree();
    const std::string command =
        "rsync -a '" + t.source.string() + "/' '" + (t.theirs / "full").string() + "/' && sync";
    for (auto _ : state) {
        Tree::run(command);
        state.PauseTiming();
        fs::remove_all(t.theirs / "full");
        ::sync();
        state.ResumeTiming();
    }
}
BENCHMARK(RsyncAndSync)->UseRealTime()->MinTime(3)->Unit(benchmark::kMillisecond);

struct LargeFile {
    fs::path root = fs::temp_directory_path() / ("kl-daemon-bench-large-" + std::to_string(::getpid()));
    kl::daemon::SnapshotStore store = kl::daemon::SnapshotStore::atRoot(root / "volume");

    LargeFile() {
        fs::remove_all(root);
        fs::create_directories(root / "source");
        std::string block(1024 * 1024, '\0');
        for (size_t index = 0; index < block.size(); ++index)
            block[index] = static_cast<char>((index * 2654435761u) >> 13);
        std::ofstream file(root / "source" / "large.bin", std::ios::binary);
        for (int megabyte = 0; megabyte < 64; ++megabyte)
            file << block;
        fs::create_directories(root / "volume");
        store.prepare({"BENCH-HOST", "Bench", {}});
    }
    ~LargeFile() { fs::remove_all(root); }
};

LargeFile& largeFile() {
    static LargeFile shared;
    return shared;
}

void LargeFileSnapshot(benchmark::State& state) {
    LargeFile& large = largeFile();
    std::atomic<bool> cancelled{false};
    for (auto _ : state) {
        kl::daemon::SnapshotRequest request;
        request.sources.push_back({"Data", large.root / "source", {}});
        kl::Error error;
        const auto result = kl::daemon::SnapshotEngine(large.store).run(request, cancelled, {}, &error);
        state.PauseTiming();
        if (!result) {
            state.SkipWithError(error.localizedDescription().c_str());
            break;
        }
        large.store.remove(result->snapshot);
        ::sync();
        state.ResumeTiming();
    }
}
BENCHMARK(LargeFileSnapshot)->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);

void CpAndSync(benchmark::State& state) {
    LargeFile& large = largeFile();
    const std::string command = "cp '" + (large.root / "source" / "large.bin").string() + "' '" +
                                (large.root / "copy.bin").string() + "' && sync";
    for (auto _ : state) {
        Tree::run(command);
        state.PauseTiming();
        fs::remove(large.root / "copy.bin");
        ::sync();
        state.ResumeTiming();
    }
}
BENCHMARK(CpAndSync)->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);

void RsyncLinkDest(benchmark::State& state) {
    Tree& t = tree();
    const std::string command = "rsync -a --link-dest='" + (t.theirs / "previous").string() + "' '" +
                                t.source.string() + "/' '" + (t.theirs / "next").string() + "/'";
    for (auto _ : state) {
        Tree::run(command);
        state.PauseTiming();
        fs::remove_all(t.theirs / "next");
        state.ResumeTiming();
    }
}
BENCHMARK(RsyncLinkDest)->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);

// The pane's main thread, as the benchmark's own thread: the reply's hop to the main actor wakes this
// thread, which runs the handler, as the window's event loop would. (A main actor on a thread of its own
// would add a hand-off the pane does not have: from that thread to the one that waits.)
class BenchMainThread final : public kl::MainActorBackend {
public:
    void post(kl::Job job) override {
        {
            std::lock_guard lock(_mutex);
            _jobs.push_back(std::move(job));
        }
        _available.notify_one();
    }
    bool isMainThread() const override { return std::this_thread::get_id() == _owner; }
    // Sleeps until jobs come and runs them, until `done` holds.
    void runUntil(const std::function<bool()>& done) {
        while (!done()) {
            kl::Job job;
            {
                std::unique_lock lock(_mutex);
                _available.wait(lock, [&] { return !_jobs.empty(); });
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            job.run();
        }
    }

private:
    std::thread::id _owner = std::this_thread::get_id();
    std::mutex _mutex;
    std::condition_variable _available;
    std::deque<kl::Job> _jobs;
};

// A world with an unencrypted disk image on a volume, removed with the object.
struct BenchWorld {
    fs::path root;
    std::shared_ptr<kl::world::World> world;
    fs::path image;

    explicit BenchWorld(const std::string& name)
        : root(fs::temp_directory_path() / ("kl-daemon-bench-" + name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(root);
        kl::Error error;
        world = kl::world::World::create(root, {}, &error);
        if (!world) {
            std::fprintf(stderr, "world: %s\n", error.localizedDescription().c_str());
            return;
        }
        // The image is made on a volume of the current world.
        kl::world::World::setCurrent(world);
        fs::create_directories(world->volumesDirectory() / "Share");
        auto created =
            kl::KLDiskImage::create(kl::URL::fileURL((world->volumesDirectory() / "Share").string(), true),
                                    {"Bench", "BENCH-HOST", "Backups", std::nullopt}, &error);
        if (created)
            image = created->url().path();
        else
            std::fprintf(stderr, "disk image: %s\n", error.localizedDescription().c_str());
        kl::world::World::setCurrent(nullptr);
    }
    ~BenchWorld() { fs::remove_all(root); }
};

// An in-process keelsond.
struct Daemon {
    BenchWorld place{"world"};
    std::unique_ptr<kl::daemon::Keelsond> keelsond;

    Daemon() {
        kl::Error error;
        auto listener = kl::IPCListener::listen(place.world->socketPath(), {}, &error);
        keelsond = kl::daemon::Keelsond::start(place.world, std::move(listener), &error);
        if (!keelsond)
            std::fprintf(stderr, "keelsond: %s\n", error.localizedDescription().c_str());
    }
    ~Daemon() { keelsond.reset(); }
};

// keelsond as the program, a second process, on a world of its own.
struct DaemonProcess {
    BenchWorld place{"process"};
    pid_t pid = -1;

    DaemonProcess() {
        const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "keelsond";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        const std::string binary = program.string(), root = place.root.string();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execl(binary.c_str(), binary.c_str(), "--world", root.c_str(), "--foreground",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // It says so once it listens.
        std::string said;
        char buffer[256];
        ssize_t count;
        while (said.find("listening") == std::string::npos &&
               (count = ::read(out[0], buffer, sizeof buffer)) > 0)
            said.append(buffer, static_cast<size_t>(count));
        ::close(out[0]);
        if (said.find("listening") == std::string::npos)
            std::fprintf(stderr, "%s did not start\n", binary.c_str());
    }
    ~DaemonProcess() {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// Password checks of the world's image through the messenger, called and answered on the main thread.
void validateThroughMessenger(benchmark::State& state, BenchWorld& place) {
    if (place.image.empty()) {
        state.SkipWithError("no disk image");
        return;
    }
    kl::world::World::setCurrent(place.world);
    const auto previous = kl::MainActor::backend();
    const auto mainThread = std::make_shared<BenchMainThread>();
    kl::MainActor::install(mainThread);
    const kl::URL url = kl::URL::fileURL(place.image.string(), true);
    for (auto _ : state) {
        std::optional<int32_t> result;
        BackupDaemonMessenger().validateKeychainPasswordForDiskImageURL(url,
                                                                        [&](int32_t code) { result = code; });
        mainThread->runUntil([&] { return result.has_value(); });
        if (*result != 0) {
            state.SkipWithError("the check did not answer 0");
            break;
        }
    }
    kl::MainActor::install(previous);
    kl::world::World::setCurrent(nullptr);
}

void ValidationRoundTrip(benchmark::State& state) {
    static Daemon daemon;
    validateThroughMessenger(state, daemon.place);
}
BENCHMARK(ValidationRoundTrip)->UseRealTime()->MinTime(1)->Unit(benchmark::kMicrosecond);

void ValidationRoundTripToKeelsond(benchmark::State& state) {
    static DaemonProcess daemon;
    validateThroughMessenger(state, daemon.place);
}
BENCHMARK(ValidationRoundTripToKeelsond)->UseRealTime()->MinTime(1)->Unit(benchmark::kMicrosecond);

// A bare echo server in a process of its own: accept, read one byte, write it back, close.
struct Echo {
    fs::path path = fs::temp_directory_path() / ("kl-daemon-bench-echo-" + std::to_string(::getpid()));
    pid_t pid = -1;

    Echo() {
        fs::remove(path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 64);
        pid = ::fork();
        if (pid == 0) {
            // Only system calls here: the parent has other threads.
            for (;;) {
                const int client = ::accept(fd, nullptr, nullptr);
                if (client < 0)
                    ::_exit(0);
                char byte = 0;
                if (::read(client, &byte, 1) == 1) [[maybe_unused]]
                    const ssize_t written = ::write(client, &byte, 1);
                ::close(client);
            }
        }
        ::close(fd);
    }
    ~Echo() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        fs::remove(path);
    }
};

void UnixSocketRoundTrip(benchmark::State& state) {
    static Echo echo;
    for (auto _ : state) {
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, echo.path.c_str(), echo.path.native().size() + 1);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            state.SkipWithError("no connection");
            ::close(client);
            break;
        }
        char byte = 'x';
        [[maybe_unused]] const ssize_t written = ::write(client, &byte, 1);
        [[maybe_unused]] const ssize_t got = ::read(client, &byte, 1);
        ::close(client);
    }
}
BENCHMARK(UnixSocketRoundTrip)->UseRealTime()->MinTime(1)->Unit(benchmark::kMicrosecond);

int64_t statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field))
            return std::atoll(line.c_str() + std::strlen(field));
    return -1;
}

// Successive backups of a tree of small files, each on a fresh thread and followed by what the daemon
// does when an activity ends, as keelsond runs them; in a child process, so that nothing else counts.
void weighBackups(int files, int backups) {
    const fs::path root =
        fs::temp_directory_path() / ("kl-daemon-bench-memory-" + std::to_string(::getpid()));
    fs::remove_all(root);
    std::printf("Making a tree of %d files for the memory figures…\n", files);
    std::fflush(stdout);
    // Mostly empty files (one in 16 holds 1 KB): what a file costs the daemon is not its contents.
    makeTree(root / "source", files, 0, 16);
    fs::create_directories(root / "volume");
    const pid_t child = ::fork();
    if (child == 0) {
        auto store = kl::daemon::SnapshotStore::atRoot(root / "volume");
        store.prepare({"BENCH-HOST", "Bench", {}});
        const int64_t before = statusKilobytes("VmRSS:");
        std::vector<int64_t> after;
        for (int backup = 0; backup < backups; ++backup) {
            std::thread activity([&] {
                kl::daemon::SnapshotRequest request;
                request.sources.push_back({"Data", root / "source", {}});
                request.date = kl::Date::now().addingTimeInterval(backup);
                std::atomic<bool> cancelled{false};
                kl::Error error;
                if (!kl::daemon::SnapshotEngine(store).run(request, cancelled, {}, &error))
                    std::fprintf(stderr, "backup failed: %s\n", error.localizedDescription().c_str());
                kl::daemon::SnapshotEngine::returnFreedMemory();
            });
            activity.join();
            after.push_back(statusKilobytes("VmRSS:"));
        }
        std::printf(
            "Daemon memory over %d backups of %d files: before %.1f MB, peak %.1f MB (target <= 64 MB)\n",
            backups, files, before / 1024.0, statusKilobytes("VmHWM:") / 1024.0);
        std::printf("  resident after each backup (MB):");
        for (const int64_t kilobytes : after)
            std::printf(" %.1f", kilobytes / 1024.0);
        std::printf("\n");
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(root);
}

// Takes this program's own options out of the arguments.
void readSettings(int& argc, char** argv) {
    int kept = 1;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        const auto value = [&](std::string_view option, int& into) {
            if (!argument.starts_with(option))
                return false;
            into = std::atoi(argv[index] + option.size());
            return true;
        };
        if (!value("--tree-files=", settings().treeFiles) &&
            !value("--memory-files=", settings().memoryFiles) &&
            !value("--memory-backups=", settings().memoryBackups))
            argv[kept++] = argv[index];
    }
    argc = kept;
}

} // namespace

int main(int argc, char** argv) {
    readSettings(argc, argv);
    if (settings().memoryFiles > 0)
        weighBackups(settings().memoryFiles, settings().memoryBackups);
    // Every request logs a line; on a terminal that would be most of what is measured.
    kl::log::setStderrLevel(kl::log::Level::Error);
    // The messenger's replies go to the main actor.
    return kl::bench::runBenchmarks(argc, argv, [](const kl::bench::RatioReporter& reporter) {
        const auto say = [&](const char* what, const char* ours, const char* baseline) {
            if (const auto ratio = reporter.ratio(ours, baseline))
                std::printf("%s: %.2fx\n", what, *ratio);
        };
        const std::string files = std::to_string(settings().treeFiles) + " files";
        say(("Incremental snapshot of " + files + " over rsync --link-dest (target <= 0.5)").c_str(),
            "IncrementalSnapshot", "RsyncLinkDest");
        say(("Incremental snapshot of " + files +
             " with a quota and five snapshots over one without (target ~1)")
                .c_str(),
            "QuotaIncrementalSnapshot", "IncrementalSnapshot");
        say(("Full snapshot of " + files + " over rsync -a and sync (target <= 1)").c_str(), "FullSnapshot",
            "RsyncAndSync");
        say("Full snapshot of one 64 MB file over cp and sync (no target: the SHA-256 digest is most of it)",
            "LargeFileSnapshot", "CpAndSync");
        say("Password validation round trip to an in-process keelsond over a bare Unix-socket round trip",
            "ValidationRoundTrip", "UnixSocketRoundTrip");
        say("Password validation round trip to a keelsond process over a bare Unix-socket round trip (target "
            "5x)",
            "ValidationRoundTripToKeelsond", "UnixSocketRoundTrip");
    });
}
