// The backup core framework's view-model stream: how long a configuration write takes to reach the next
// snapshot (target: 10 ms), and how long one snapshot of a large configuration takes to build.
#include "Platform/Keelson/AdminConfiguration.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/World.h"
#include "Platform/Services/World/WorldBuilder.h"
#include "bench/TemporaryWorld.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;

// A world in a temporary folder with the computer's disk and one backup disk.
struct BenchWorld : kl::bench::TemporaryWorld {
    std::shared_ptr<kl::AdminConfiguration> configuration;

    // The base has already made the world when this body runs, so the disks can be added to it
    // directly. The configuration comes last and shares ownership of that world.
    BenchWorld()
        : TemporaryWorld("kl-bench") {
        kl::world::addDisk(*world, {.mediaName = "Internal SSD",
                                    .internal = true,
                                    .layout = kl::world::NewDisk::Layout::Container,
                                    .volumes = {{.name = "Data"}}});
        kl::world::addDisk(*world, {.mediaName = "Backup Disk",
                                    .volumes = {{.name = "Backups", .personality = "Plank Journaled"}}});
        configuration =
            std::make_shared<kl::AdminConfiguration>(std::make_shared<kl::WorldUserUtilities>(world), world);
    }
};

// Hands each snapshot of a stream to the benchmark's thread.
struct Reader {
    std::mutex mutex;
    std::condition_variable changed;
    // Empty until the first snapshot arrives, then only the newest one: a waiter that wakes late
    // skips those in between. Guarded by `mutex`, as is `count`.
    std::optional<kl::IntegratedViewModel> latest;
    uint64_t count = 0;

    // The coroutine keeps its own copy of the `reader` pointer, so the mutex and the condition
    // variable live as long as it runs. It ends when the stream yields an empty value.
    static kl::Task<void> read(kl::AsyncThrowingStream<kl::IntegratedViewModel> stream,
                               std::shared_ptr<Reader> reader) {
        for (;;) {
            auto snapshot = co_await stream.next();
            if (!snapshot)
                break;
            // The one before goes after the lock is let go: the benchmark's thread waits for the lock.
            {
                std::lock_guard lock(reader->mutex);
                std::swap(reader->latest, snapshot);
                ++reader->count;
                reader->changed.notify_all();
            }
        }
    }
};

// Writes `count` destination records and `exclusions` excluded paths into the machine preferences.
bool fill(BenchWorld& bench, int count, int exclusions) {
    // The ids are made from the index, not taken from the world's disks: 7 gives
    // 00000000-0000-4000-8000-000000000007, which is 36 characters and fits the buffer with its
    // terminator.
    kl::Array destinations;
    for (int i = 0; i < count; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        destinations.emplace_back(kl::Dictionary{{"DestinationID", std::string(id)},
                                                 {"Kind", "Local"},
                                                 {"VolumeUUID", std::string(id)},
                                                 {"VolumeName", "Disk " + std::to_string(i)},
                                                 {"LastBackupResultCode", 0}});
    }
    kl::Array excluded;
    // Only path strings are made here; no such files are created.
    for (int i = 0; i < exclusions; ++i)
        excluded.emplace_back(
            (bench.world->volumesDirectory() / "Data" / "Users" / ("item" + std::to_string(i))).string());
    auto& service = *bench.configuration;
    // Both lists are set before the single save, whose result tells the caller whether the
    // configuration was written.
    service.setRawValue(kl::Value(std::move(destinations)), kl::KLBackupDestinationsKey);
    service.setRawValue(kl::Value(std::move(excluded)), kl::KLExcludedPathsKey);
    return service.save();
}

// Arguments: destinations, exclusions.
void BM_ConfigurationWriteToNextSnapshot(benchmark::State& state) {
    BenchWorld bench;
    if (!fill(bench, static_cast<int>(state.range(0)), static_cast<int>(state.range(1))))
        state.SkipWithError("could not write the configuration");
    auto reader = std::make_shared<Reader>();
    // The reader runs on the pool because this thread blocks on the condition variable below.
    auto task = kl::spawn(kl::ConcurrentPool::shared(), &Reader::read,
                          kl::IntegratedViewModel::integratedViewModels(bench.configuration), reader);
    {
        // Waiting for the first snapshot keeps the stream's start-up out of the first timed
        // iteration.
        std::unique_lock lock(reader->mutex);
        reader->changed.wait(lock, [&] { return reader->count > 0; });
    }
    bool battery = false;
    for (auto _ : state) {
        // Flipping the flag makes each write differ from the one before (true, false, true), so a
        // leftover snapshot with the previous write's value cannot end the wait.
        battery = !battery;
        const auto start = std::chrono::steady_clock::now();
        bench.configuration->setBackUpOnBattery(battery);
        bench.configuration->save();
        std::unique_lock lock(reader->mutex);
        // The wait looks at the flag's value rather than at `count`, since a new snapshot need not
        // carry this write. The condition is tested before sleeping, so a snapshot that arrived
        // during the save is not missed.
        reader->changed.wait(lock, [&] {
            return reader->latest && reader->latest->configurationViewModel.flags.contains(
                                         kl::ConfigurationViewModel::Flags::backUpOnBattery) == battery;
        });
        // In seconds, as manual timing expects; the span covers setting the value, saving,
        // building the snapshot and waking this thread.
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Cancelling only asks the reader to stop; waiting for it makes sure it has ended before
    // `bench` and its world are destroyed.
    task.cancel();
    task.wait();
}
BENCHMARK(BM_ConfigurationWriteToNextSnapshot)
    ->Args({1, 0})
    ->Args({1000, 10000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

void BM_SnapshotOf1000DestinationsAnd10000Exclusions(benchmark::State& state) {
    BenchWorld bench;
    if (!fill(bench, 1000, 10000))
        state.SkipWithError("could not write the configuration");
    // Stays 0 when the write failed, because the loop then runs no iterations.
    size_t shown = 0;
    for (auto _ : state) {
        // Built directly, without the stream or a write. The snapshot dies at the end of the
        // loop's body, so its destruction is timed too.
        auto snapshot = kl::IntegratedViewModel::make(*bench.configuration, bench.world);
        shown = snapshot.destinationViewModels.size() + snapshot.excludedItemViewModels->size();
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["items"] = static_cast<double>(shown);
}
BENCHMARK(BM_SnapshotOf1000DestinationsAnd10000Exclusions)->Unit(benchmark::kMillisecond);

} // namespace

// Outside the unnamed namespace, because it defines the program's `main`.
BENCHMARK_MAIN();
