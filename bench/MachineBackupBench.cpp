// Backups onto a real disk: a loop disk prepared as the local setup prepares a backup disk (a GPT map with a
// container, whose first volume is plain, and an encrypted backup volume added beside it), and keelsond's
// snapshot engine writing into each volume next to rsync writing into other folders of the same volume:
//   FirstBackup/V          a first snapshot of the tree (copy, digest, manifest, flushed)
//   RsyncAndSync/V         rsync -a of the tree into an empty folder, then sync -f of the volume
//   IncrementalBackup/V    a snapshot after 1% of the small files and one large file changed: those copied,
//                          everything else linked to the first snapshot
//   RsyncLinkDestAndSync/V rsync -a --link-dest against a copy of the tree as it was, then sync -f
// V is Plain or Encrypted (ext4's native encryption, as a password-protected destination is). The tree holds
// 10,000 small files (512 bytes to 8 KB in 100 folders) and four files of 16 MB; it lives outside the disk.
// Nothing is dropped from the caches: both sides read the same warm tree, and each iteration's cleanup is
// flushed before the next one is timed. Needs root, loop devices and udisks2 (the test fixture starts a
// private udisksd); without them the program says why and does nothing. Options (before Google
// Benchmark's own):
//   --tree-files=N   small files of the tree (10,000)

#include "Daemon/SnapshotEngine.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/DiskManagement/DMBramble.h"
#include "Platform/Services/DiskManagement/DMManager.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/DiskManagement/MachineDiskBackend.h"
#include "bench/RatioReporter.h"
#include "tests/Support/MachineDisks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kDiskSize = 4LL * 1024 * 1024 * 1024; // sparse: only what is written takes room
constexpr int kLargeFiles = 4;
constexpr size_t kLargeFileSize = 16 * 1024 * 1024;
constexpr char kPassword[] = "a benchmark's long password";

struct Settings {
    int treeFiles = 10'000;
};

Settings& settings() {
    static Settings shared;
    return shared;
}

// Waits for a manager's one finished callback (delivered on udisks2's worker thread: the session is not
// scheduled on a run loop).
class FinishedDelegate final : public DMAsyncDelegate {
public:
    void dmAsyncStartedForDisk(const DSDiskRef&) override {}
    void dmAsyncProgressForDisk(const DSDiskRef&, bool, float) override {}
    void dmAsyncMessageForDisk(const DSDiskRef&, const std::string&, const kl::Dictionary&) override {}
    void dmAsyncFinishedForDisk(const DSDiskRef&, int32_t mainError, int32_t,
                                const std::optional<kl::Dictionary>& dictionary) override {
        std::lock_guard lock(_mutex);
        _error = mainError;
        _result = dictionary;
        _finished = true;
        _changed.notify_all();
    }

    // The result keys; throws with the error when the operation failed or never finished.
    kl::Dictionary wait(const char* what) {
        std::unique_lock lock(_mutex);
        if (!_changed.wait_for(lock, 120s, [&] { return _finished; }))
            throw std::runtime_error(std::string(what) + " did not finish");
        if (_error != 0 || !_result)
            throw std::runtime_error(std::string(what) +
                                     " failed: " + DMUnlocalizedTechnicalErrorString(_error));
        return *_result;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _finished = false;
    int32_t _error = 0;
    std::optional<kl::Dictionary> _result;
};

// Runs one disk operation through a manager on the session and returns its result keys.
kl::Dictionary runOperation(const DSSessionRef& session, const char* what,
                            const std::function<int32_t(const std::shared_ptr<DMManager>&)>& start) {
    auto manager = DMManager::create();
    auto delegate = std::make_shared<FinishedDelegate>();
    manager->setDefaultDSSession(session);
    manager->setDelegate(delegate);
    if (const int32_t problem = start(manager); problem != 0)
        throw std::runtime_error(std::string(what) +
                                 " did not start: " + DMUnlocalizedTechnicalErrorString(problem));
    kl::Dictionary result = delegate->wait(what);
    manager->done();
    return result;
}

fs::path mountPointOf(const DSDiskRef& volume) {
    const auto description = DSDiskCopyDescription(volume);
    const kl::Value* path = description ? description->find(kDSDescriptionVolumePathKey) : nullptr;
    if (!path || !path->url())
        throw std::runtime_error("the volume " + volume->device() + " is not mounted");
    return path->url()->path();
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

std::string shellQuoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// What syncfs(2) does for the snapshot engine: everything written on the volume's file system reaches the
// disk, and nothing of another file system is waited for.
void syncVolume(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

void writeFile(const fs::path& path, size_t bytes, uint32_t seed) {
    std::string contents(bytes, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& byte : contents) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    std::ofstream(path, std::ios::binary) << contents;
}

// One volume with the places each side writes to.
struct Volume {
    fs::path root;
    kl::daemon::SnapshotStore firstStore = kl::daemon::SnapshotStore::atRoot(root / "first");
    kl::daemon::SnapshotStore incrementalStore = kl::daemon::SnapshotStore::atRoot(root / "incremental");
    fs::path rsyncFolder = root / "rsync";

    explicit Volume(fs::path volumeRoot)
        : root(std::move(volumeRoot)) {}
};

// The disk, its two volumes and the tree, made once; removed (the disk detached) when the program ends.
struct Bench {
    kl::test::MachineDisks* service = nullptr;
    std::shared_ptr<kl::dm::MachineDiskBackend> backend;
    std::unique_ptr<kl::test::LoopDisk> disk;
    DSSessionRef session;
    fs::path source;
    fs::path sourceRoot;
    std::optional<Volume> plain, encrypted;

    // Null with the reason when the machine cannot run it.
    static std::unique_ptr<Bench> make(std::string* problem) {
        std::unique_ptr<Bench> bench(new Bench);
        bench->service = kl::test::MachineDisks::shared(problem);
        if (!bench->service)
            return nullptr;
        kl::Error error;
        bench->backend = kl::dm::MachineDiskBackend::connect(&error);
        if (!bench->backend) {
            *problem = "udisks2: " + error.localizedDescription();
            return nullptr;
        }
        bench->disk = kl::test::LoopDisk::attach(*bench->service, kDiskSize, problem);
        if (!bench->disk)
            return nullptr;
        try {
            bench->prepare();
        } catch (const std::exception& failure) {
            *problem = failure.what();
            return nullptr;
        }
        return bench;
    }

    ~Bench() {
        std::error_code ignored;
        if (!sourceRoot.empty())
            fs::remove_all(sourceRoot, ignored);
        session.reset();
        disk.reset(); // unmounts and detaches while udisksd still runs
        backend.reset();
    }

    kl::daemon::SnapshotRequest request() const {
        kl::daemon::SnapshotRequest request;
        request.sources.push_back({"Data", source, {}});
        return request;
    }

private:
    Bench() = default;

    void prepare() {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!backend->describe(disk->name()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(25ms);
        session = DSSessionCreate(backend);
        const DSDiskRef whole = DSDiskCreateFromDeviceName(session, disk->device());
        if (!whole || !disk->owns(whole->device()))
            throw std::runtime_error("udisks2 never showed " + disk->device());

        // The local setup's preparation: a GPT map with a container whose one volume is plain, and an
        // encrypted backup volume beside it.
        std::printf("Preparing %s: a container and an encrypted backup volume…\n", disk->device().c_str());
        std::fflush(stdout);
        const kl::Dictionary map = runOperation(session, "Partitioning", [&](const auto& manager) {
            return manager->partitionDisk(whole, DMPartitionScheme::GPT, "Bramble", "Keelson Backups");
        });
        const auto entries = DSDisksFromValue(session, *map.find(kDMNewMapEntriesDSDiskRefsKey));
        if (entries.empty())
            throw std::runtime_error("the new map has no partition");
        auto manager = DMManager::create();
        manager->setDefaultDSSession(session);
        DMBramble bramble(manager);
        DSDiskRef container;
        std::vector<DSDiskRef> volumes;
        if (bramble.containerForPhysicalStore(entries.back(), &container) != 0 ||
            bramble.volumesForContainer(container, &volumes) != 0 || volumes.size() != 1)
            throw std::runtime_error("the new container does not hold one volume");
        plain.emplace(mountPointOf(volumes.front()));

        const std::string password = kPassword;
        const kl::Dictionary options{
            {kDMVolumeRoleBackupKey, true},
            {kDMVolumeCryptoPassdataKey, kl::Data(password.begin(), password.end())}};
        const kl::Dictionary added = runOperation(session, "Adding the encrypted volume", [&](const auto& m) {
            return DMBramble(m).addVolumeToContainer(
                container, DMFilesystem::filesystemForPersonality("Bramble"), "Encrypted Backups", options);
        });
        const DSDiskRef secret = DSDiskFromValue(session, *added.find(kDMNewDiskDSDiskRefKey));
        const auto description = secret ? DSDiskCopyDescription(secret) : std::nullopt;
        const kl::Value* isEncrypted =
            description ? description->find(kDSDescriptionVolumeEncryptedKey) : nullptr;
        if (!isEncrypted || !isEncrypted->boolean().value_or(false))
            throw std::runtime_error("the added volume is not encrypted");
        encrypted.emplace(mountPointOf(secret));

        makeTree();
        // What each incremental side starts from: a first snapshot and a copy of the tree as it was.
        std::atomic<bool> cancelled{false};
        for (Volume* volume : {&*plain, &*encrypted}) {
            for (auto* store : {&volume->firstStore, &volume->incrementalStore}) {
                fs::create_directories(store->directory().parent_path());
                store->prepare({"BENCH-HOST", "Bench", {}});
            }
            kl::Error error;
            if (!kl::daemon::SnapshotEngine(volume->incrementalStore).run(request(), cancelled, {}, &error))
                throw std::runtime_error("the first snapshot failed: " + error.localizedDescription());
            fs::create_directories(volume->rsyncFolder);
            run("rsync -a " + shellQuoted(source.string() + "/") + " " +
                shellQuoted(volume->rsyncFolder / "previous"));
        }
        changeTree();
        for (Volume* volume : {&*plain, &*encrypted})
            syncVolume(volume->root);
    }

    // Folders of 100 files from 512 bytes to 8 KB, and the large files at the top; all dated a day back, so
    // that a changed file differs in its time even at rsync's one-second resolution.
    void makeTree() {
        sourceRoot = service->folder() / "tree";
        source = sourceRoot / "source";
        std::printf("Making a tree of %d files and %d of %zu MB…\n", settings().treeFiles, kLargeFiles,
                    kLargeFileSize >> 20);
        std::fflush(stdout);
        const auto dayBack = fs::file_time_type::clock::now() - 24h;
        for (int index = 0; index < settings().treeFiles; ++index) {
            const fs::path folder = source / ("folder" + std::to_string(index / 100));
            if (index % 100 == 0)
                fs::create_directories(folder);
            const fs::path file = folder / ("file" + std::to_string(index % 100) + ".txt");
            writeFile(file, 512 + static_cast<size_t>(index * 7919 % 16) * 512, static_cast<uint32_t>(index));
            fs::last_write_time(file, dayBack);
        }
        for (int index = 0; index < kLargeFiles; ++index) {
            const fs::path file = source / ("large" + std::to_string(index) + ".bin");
            writeFile(file, kLargeFileSize, static_cast<uint32_t>(1'000'000 + index));
            fs::last_write_time(file, dayBack);
        }
    }

    // Since the first backup: every hundredth small file and one large file were written again.
    void changeTree() {
        for (int index = 0; index < settings().treeFiles; index += 100)
            writeFile(source / ("folder" + std::to_string(index / 100)) / "file0.txt", 2048,
                      static_cast<uint32_t>(2'000'000 + index));
        writeFile(source / "large0.bin", kLargeFileSize, 3'000'000);
    }
};

Bench* bench = nullptr;

Volume& volumeOf(bool encrypted) {
    return encrypted ? *bench->encrypted : *bench->plain;
}

void FirstBackup(benchmark::State& state, bool encrypted) {
    Volume& volume = volumeOf(encrypted);
    std::atomic<bool> cancelled{false};
    int64_t copied = 0;
    for (auto _ : state) {
        kl::Error error;
        const auto result =
            kl::daemon::SnapshotEngine(volume.firstStore).run(bench->request(), cancelled, {}, &error);
        state.PauseTiming();
        if (!result) {
            state.SkipWithError(error.localizedDescription().c_str());
            break;
        }
        copied = result->filesCopied;
        volume.firstStore.remove(result->snapshot);
        syncVolume(volume.root); // the deletion's writes are not the next copy's
        state.ResumeTiming();
    }
    state.counters["copied"] = static_cast<double>(copied);
}

void RsyncAndSync(benchmark::State& state, bool encrypted) {
    Volume& volume = volumeOf(encrypted);
    const fs::path target = volume.rsyncFolder / "full";
    const std::string command = "rsync -a " + shellQuoted(bench->source.string() + "/") + " " +
                                shellQuoted(target) + " && sync -f " + shellQuoted(volume.root);
    for (auto _ : state) {
        run(command);
        state.PauseTiming();
        fs::remove_all(target);
        syncVolume(volume.root);
        state.ResumeTiming();
    }
}

void IncrementalBackup(benchmark::State& state, bool encrypted) {
    Volume& volume = volumeOf(encrypted);
    std::atomic<bool> cancelled{false};
    int64_t copied = 0, linked = 0;
    for (auto _ : state) {
        kl::daemon::SnapshotRequest request = bench->request();
        request.date = kl::Date::now().addingTimeInterval(3600); // a name after the first snapshot's
        kl::Error error;
        const auto result =
            kl::daemon::SnapshotEngine(volume.incrementalStore).run(request, cancelled, {}, &error);
        state.PauseTiming();
        if (!result) {
            state.SkipWithError(error.localizedDescription().c_str());
            break;
        }
        copied = result->filesCopied;
        linked = result->filesLinked;
        volume.incrementalStore.remove(result->snapshot);
        syncVolume(volume.root);
        state.ResumeTiming();
    }
    state.counters["copied"] = static_cast<double>(copied);
    state.counters["linked"] = static_cast<double>(linked);
}

void RsyncLinkDestAndSync(benchmark::State& state, bool encrypted) {
    Volume& volume = volumeOf(encrypted);
    const fs::path target = volume.rsyncFolder / "next";
    const std::string command = "rsync -a --link-dest=" + shellQuoted(volume.rsyncFolder / "previous") + " " +
                                shellQuoted(bench->source.string() + "/") + " " + shellQuoted(target) +
                                " && sync -f " + shellQuoted(volume.root);
    for (auto _ : state) {
        run(command);
        state.PauseTiming();
        fs::remove_all(target);
        syncVolume(volume.root);
        state.ResumeTiming();
    }
}

void registerBenchmarks() {
    for (const auto& [name, function, seconds] :
         {std::tuple{"FirstBackup", &FirstBackup, 3.0}, std::tuple{"RsyncAndSync", &RsyncAndSync, 3.0},
          std::tuple{"IncrementalBackup", &IncrementalBackup, 2.0},
          std::tuple{"RsyncLinkDestAndSync", &RsyncLinkDestAndSync, 2.0}}) {
        for (const auto& [volume, encrypted] : {std::pair{"Plain", false}, std::pair{"Encrypted", true}})
            benchmark::RegisterBenchmark((std::string(name) + "/" + volume).c_str(), function, encrypted)
                ->UseRealTime()
                ->MinTime(seconds)
                ->Unit(benchmark::kMillisecond);
    }
}

// Takes this program's own options out of the arguments.
void readSettings(int& argc, char** argv) {
    int kept = 1;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument.starts_with("--tree-files="))
            settings().treeFiles = std::max(100, std::atoi(argv[index] + 13));
        else
            argv[kept++] = argv[index];
    }
    argc = kept;
}

} // namespace

int main(int argc, char** argv) {
    readSettings(argc, argv);
    kl::log::setStderrLevel(kl::log::Level::Error);
    std::string problem;
    auto made = Bench::make(&problem);
    if (!made) {
        std::printf("MachineBackupBench skipped: %s\n", problem.c_str());
        return 0;
    }
    bench = made.get();
    registerBenchmarks();
    const int status = kl::bench::runBenchmarks(argc, argv, [](const kl::bench::RatioReporter& reporter) {
        const auto say = [&](const std::string& what, const std::string& ours, const std::string& baseline) {
            if (const auto ratio = reporter.ratio(ours, baseline))
                std::printf("%s: %.2fx\n", what.c_str(), *ratio);
        };
        const std::string tree =
            std::to_string(settings().treeFiles) + " files and " + std::to_string(kLargeFiles) + " of 16 MB";
        for (const char* volume : {"Plain", "Encrypted"}) {
            const std::string suffix = std::string("/") + volume;
            const std::string on = std::string(" on the loop disk's ") +
                                   (std::string(volume) == "Plain" ? "plain" : "encrypted") + " volume";
            say("First backup of " + tree + on + " over rsync -a and sync", "FirstBackup" + suffix,
                "RsyncAndSync" + suffix);
            say("Incremental backup (1% changed)" + on + " over rsync -a --link-dest and sync",
                "IncrementalBackup" + suffix, "RsyncLinkDestAndSync" + suffix);
        }
        say("First backup on the encrypted volume over the plain one", "FirstBackup/Encrypted",
            "FirstBackup/Plain");
        say("Incremental backup on the encrypted volume over the plain one", "IncrementalBackup/Encrypted",
            "IncrementalBackup/Plain");
    });
    bench = nullptr;
    made.reset();
    return status;
}
