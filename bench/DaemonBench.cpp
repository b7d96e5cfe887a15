// The daemon's costs next to plain tools doing the same:
//   IncrementalSnapshot       a snapshot of an unchanged 10,000-file tree, every file shared with the
//   previous
//                             snapshot by hard link (scan, compare, link, manifest)
//   RsyncLinkDest             rsync -a --link-dest of the same tree against the same previous copy
//   ValidationRoundTrip       a disk-image password check through BackupDaemonMessenger to an in-process
//                             keelsond (connection, frame, handler, reply, hop to the main actor); the image
//                             is unencrypted, so the transport is what is measured
//   UnixSocketRoundTrip       connect, one byte each way, close, against a bare echo thread
// The last lines give the two ratios.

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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10'000;

// A 10,000-file tree (100 folders of 100 files of 1 KB) and a first snapshot of it, made once.
struct Tree {
    fs::path root = fs::temp_directory_path() / ("kl-daemon-bench-" + std::to_string(::getpid()));
    fs::path source = root / "source";
    fs::path ours = root / "ours";
    fs::path theirs = root / "theirs";
    kl::daemon::SnapshotStore store = kl::daemon::SnapshotStore::atRoot(ours);

    Tree() {
        fs::remove_all(root);
        const std::string contents(1024, 'k');
        for (int folder = 0; folder < kFiles / 100; ++folder) {
            const fs::path directory = source / ("folder" + std::to_string(folder));
            fs::create_directories(directory);
            for (int file = 0; file < 100; ++file)
                std::ofstream(directory / ("file" + std::to_string(file) + ".txt"), std::ios::binary)
                    << contents;
        }
        fs::create_directories(ours); // the volume; the store in it is the daemon's to make
        store.prepare({"BENCH-HOST", "Bench", {}});
        std::atomic<bool> cancelled{false};
        kl::daemon::SnapshotEngine(store).run(request(), cancelled, {});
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

// An in-process keelsond on a world of its own, with an unencrypted disk image on a volume.
struct Daemon {
    fs::path root = fs::temp_directory_path() / ("kl-daemon-bench-world-" + std::to_string(::getpid()));
    std::unique_ptr<kl::daemon::Keelsond> keelsond;
    fs::path image;

    Daemon() {
        fs::remove_all(root);
        kl::Error error;
        auto world = kl::world::World::create(root, {}, &error);
        kl::world::World::setCurrent(world);
        fs::create_directories(world->volumesDirectory() / "Share");
        auto created =
            kl::KLDiskImage::create(kl::URL::fileURL((world->volumesDirectory() / "Share").string(), true),
                                    {"Bench", "BENCH-HOST", "Backups", std::nullopt}, &error);
        if (created)
            image = created->url().path();
        auto listener = kl::IPCListener::listen(world->socketPath(), {}, &error);
        keelsond = kl::daemon::Keelsond::start(world, std::move(listener), &error);
        if (!keelsond)
            std::fprintf(stderr, "keelsond: %s\n", error.localizedDescription().c_str());
    }
    ~Daemon() {
        keelsond.reset();
        kl::world::World::setCurrent(nullptr);
        fs::remove_all(root);
    }
};

void ValidationRoundTrip(benchmark::State& state) {
    static Daemon daemon;
    std::mutex mutex;
    std::condition_variable done;
    for (auto _ : state) {
        std::optional<int32_t> result;
        BackupDaemonMessenger().validateKeychainPasswordForDiskImageURL(
            kl::URL::fileURL(daemon.image.string(), true), [&](int32_t code) {
                std::lock_guard lock(mutex);
                result = code;
                done.notify_one();
            });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return result.has_value(); });
        if (*result != 0) {
            state.SkipWithError("the check did not answer 0");
            break;
        }
    }
}
BENCHMARK(ValidationRoundTrip)->UseRealTime()->MinTime(1)->Unit(benchmark::kMicrosecond);

// A bare echo server: accept, read one byte, write it back, close.
struct Echo {
    fs::path path = fs::temp_directory_path() / ("kl-daemon-bench-echo-" + std::to_string(::getpid()));
    int fd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};

    Echo() {
        fs::remove(path);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 64);
        thread = std::thread([this] {
            for (;;) {
                const int client = ::accept(fd, nullptr, nullptr);
                if (client < 0 || stopping)
                    break;
                char byte = 0;
                if (::read(client, &byte, 1) == 1) [[maybe_unused]]
                    const ssize_t written = ::write(client, &byte, 1);
                ::close(client);
            }
        });
    }
    ~Echo() {
        stopping = true;
        ::shutdown(fd, SHUT_RDWR);
        thread.join();
        ::close(fd);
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

} // namespace

int main(int argc, char** argv) {
    // Every request logs a line; on a terminal that would be most of what is measured.
    kl::log::setStderrLevel(kl::log::Level::Error);
    // The messenger's replies go to the main actor.
    return kl::bench::runBenchmarks(argc, argv, [](const kl::bench::RatioReporter& reporter) {
        const auto say = [&](const char* what, const char* ours, const char* baseline) {
            if (const auto ratio = reporter.ratio(ours, baseline))
                std::printf("%s: %.2fx\n", what, *ratio);
        };
        say("Incremental snapshot of 10,000 files over rsync --link-dest", "IncrementalSnapshot",
            "RsyncLinkDest");
        say("Password validation round trip over a bare Unix-socket round trip", "ValidationRoundTrip",
            "UnixSocketRoundTrip");
    });
}
