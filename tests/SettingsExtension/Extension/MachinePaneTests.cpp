// The pane on this machine's back end: a real loop disk through udisks2 (a private system bus), the
// framework's real snapshot stream, and a user's local setup driven by a headless script as the journeys on
// a world are. Skipped, with the reason, where the machine cannot run udisks2.
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/AdminConfiguration.h"
#include "Platform/Keelson/Countdown.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Keelson/KLFileSizeString.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/Authorization/AuthenticatedOperation.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/DiskManagement/MachineContainer.h"
#include "Platform/Services/DiskManagement/MachineDiskBackend.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/IPC/KLIPC.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/World/World.h"
#include "Platform/UI/Headless/HeadlessScreen.h"
#include "Platform/UI/Headless/ScriptRunner.h"
#include "SettingsExtension/Extension/SettingsPaneController.h"
#include "SettingsExtension/Extension/SettingsPaneView.h"
#include "SettingsExtension/Utility/KeychainHelper.h"
#include "tests/SettingsExtension/Extension/MachinePaneTesting.h"
#include "tests/Support/AuthorizationFakes.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/FileContents.h"
#include "tests/Support/KeelsondChild.h"
#include "tests/Support/MachineDisks.h"
#include "tests/Support/SecretServiceSession.h"
#include "tests/Support/TestWorld.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kTwoGB = 2LL * 1000 * 1000 * 1000;
constexpr char kPassword[] = "machine-secret-5127";

std::string text(const Dictionary& description, std::string_view key) {
    return description.stringValue(key);
}

class MachinePane : public MachinePaneTest {
protected:
    void SetUp() override {
        std::string problem;
        service = MachineDisks::shared(&problem);
        if (!service)
            GTEST_SKIP() << problem;
        if (!userKeychain(&problem))
            GTEST_SKIP() << "no Secret Service for the user's keychain: " << problem;
        Error error;
        backend = dm::MachineDiskBackend::connect(&error);
        ASSERT_TRUE(backend) << error.localizedDescription();

        // The machine's files in folders of the test's own.
        char pattern[] = "/tmp/kl-machine-pane-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder = pattern;
        paths = kl::world::MachinePaths::inFolder(folder);
        machine = world::World::machine(paths, &error);
        ASSERT_TRUE(machine) << error.localizedDescription();
        world::World::setCurrent(machine);
        dm::useDiskBackend(backend);
        MainActor::installManualQueue();
        AuthenticatedOperation::setBackend(std::make_shared<AllowingAuthorization>());
    }

    void TearDown() override {
        Countdown::cancelAll();
        screen.reset();
        if (service) {
            MainActor::runUntilQuiescent();
            IntegratedViewModel::stopStreams(2s);
            AuthenticatedOperation::setBackend(nullptr);
        }
        for (const auto& destination : destinations())
            KeychainHelper().deleteSyncableKeychainPasswordForAccount(destination.destinationID());
        dm::useDiskBackend(nullptr);
        world::World::setCurrent(nullptr);
        disks.clear(); // detached before the client goes
        backend.reset();
        std::error_code code;
        if (!folder.empty())
            fs::remove_all(folder, code);
    }

    // A sparse loop disk with one ext4 file system over all of it, mounted, as a USB disk a user plugged in.
    LoopDisk* plugIn(int64_t size, const std::string& label) {
        std::string problem;
        auto disk = LoopDisk::attach(*service, size, &problem);
        EXPECT_TRUE(disk) << problem;
        if (!disk)
            return nullptr;
        EXPECT_TRUE(
            disk->runOnOwnDevice({"mkfs.ext4", "-q", "-F", "-L", label, disk->device()}, disk->device()));
        const auto session = DSSessionCreate(backend);
        EXPECT_TRUE(eventually([&] {
            const auto description = backend->describe(disk->name());
            return description && text(*description, kDSDescriptionVolumeNameKey) == label;
        })) << "udisks2 never showed "
            << label;
        EXPECT_EQ(DSDiskMount(DSDiskCreateFromDeviceName(session, disk->name())), 0);
        disks.push_back(std::move(disk));
        return disks.back().get();
    }

    fs::path mountPointOf(const std::string& device) const {
        const auto description = backend->describe(device);
        const URL* path = description ? description->value(kDSDescriptionVolumePathKey).url() : nullptr;
        return path ? fs::path(path->path()) : fs::path();
    }

    // Ends the setup flow the test left open (the chooser, the options sheet), as a user who cancels does:
    // a flow still waiting would outlive the test.
    void cancelSetup() {
        for (int i = 0; i < 3 && screen && screen->shows("Cancel"); ++i) {
            screen->button("Cancel").press();
            screen->waitUntilIdle();
        }
        EXPECT_FALSE(screen->shows("Cancel")) << screen->dump();
    }

    std::vector<BackupDestination> destinations() const {
        if (!machine)
            return {};
        return AdminConfiguration().destinations();
    }

    // The user's choices up to the erase confirmation: the disk, a password and half the disk as limit.
    void chooseAndFillOptions(const std::string& name) {
        run("press \"Add Backup Disk…\"\n"
            "select \"" +
            name +
            "\"\n"
            "press \"Set Up Disk…\"\n"
            "expect \"Encrypt Backup\"\n"
            "type \"New Password\" \"" +
            kPassword +
            "\"\n"
            "type \"Re-enter Password\" \"" +
            kPassword +
            "\"\n"
            "type \"Hint\" \"the usual one\"\n"
            "choose \"Disk Usage Limit\" \"Custom\"\n"
            "slide \"Limit Space Used for Backups\" 0.5\n"
            "press \"Done\"\n");
    }

    // Starts the real keelsond on this test's machine places with a folder of the test's as the data to back
    // up, asks it for two backups over its socket as the pane does, and looks into the volume afterwards
    // with the password.
    void backUpWithKeelsond(const BackupDestination& destination, const std::string& volumeUUID,
                            const std::string& partition) {
        ASSERT_FALSE(keelsondProgram().empty());
        const fs::path data = folder / "data";
        fs::create_directories(data / "Users/ana");
        std::ofstream(data / "Users/ana/notes.txt") << "notes";
        std::ofstream(data / "Users/ana/photo.raw") << std::string(40'000, 'p');
        const pid_t daemon = startKeelsondOnMachine(folder, data);
        const auto stopDaemon = [&] { terminateChild(daemon); };
        ASSERT_GT(daemon, 0) << contentsOf(folder / "keelsond.stderr") << contentsOf(paths.log);
        const auto entry = [&] {
            return destinationStatus(paths.state / "daemon" / "status.plist", destination.destinationID());
        };
        for (int attempt = 1; attempt <= 2; ++attempt) {
            if (attempt == 2)
                std::ofstream(data / "Users/ana/notes.txt") << "notes, edited";
            const auto before = entry()["LastBackupDate"].date();
            Error error;
            EXPECT_TRUE(askForBackup(paths.socket, destination.destinationID(), &error))
                << error.description();
            const bool ended = eventually([&] { return attemptEndedAfter(entry(), before); }, 120s);
            EXPECT_TRUE(ended && entry()["LastBackupResultCode"].int64() == 0)
                << "backup " << attempt << ": " << entry().description() << contentsOf(paths.log);
        }
        stopDaemon();
        EXPECT_EQ(contentsOf(paths.log).find(kPassword), std::string::npos)
            << "no password in keelsond's log";

        // The container's file system, still mounted as keelsond found it.
        fs::path store;
        std::istringstream table(contentsOf("/proc/self/mounts"));
        for (std::string source, target, rest; table >> source >> target && std::getline(table, rest);)
            if (source == "/dev/" + partition)
                store = target;
        ASSERT_FALSE(store.empty()) << "keelsond unmounted the container it found mounted";
        Error error;
        auto container = dm::MachineContainer::open(store, &error);
        ASSERT_TRUE(container) << error.localizedDescription();
        const auto volume = container->volume(volumeUUID);
        ASSERT_TRUE(volume);
        EXPECT_FALSE(volume->unlocked) << "keelsond locks the volume after a backup";
        EXPECT_FALSE(fs::exists(volume->path / "Backups.keelson")) << "locked, its names are ciphertext";
        ASSERT_TRUE(container->unlockVolume(volumeUUID, kPassword, &error)) << error.localizedDescription();
        std::vector<fs::path> snapshots;
        for (const auto& item : fs::directory_iterator(volume->path / "Backups.keelson"))
            if (item.is_directory() && !item.path().filename().string().starts_with("."))
                snapshots.push_back(item.path());
        std::sort(snapshots.begin(), snapshots.end());
        ASSERT_EQ(snapshots.size(), 2u);
        struct stat first {
        }, second{};
        ASSERT_EQ(::stat((snapshots[0] / "data/Users/ana/photo.raw").c_str(), &first), 0);
        ASSERT_EQ(::stat((snapshots[1] / "data/Users/ana/photo.raw").c_str(), &second), 0);
        EXPECT_EQ(first.st_ino, second.st_ino) << "an unchanged file is shared by hard link";
        EXPECT_EQ(contentsOf(snapshots[1] / "data/Users/ana/notes.txt"), "notes, edited");
        EXPECT_TRUE(container->lockVolume(volumeUUID, &error)) << error.localizedDescription();
    }

    log::ScopedCapture logs;
    MachineDisks* service = nullptr;
    std::shared_ptr<dm::MachineDiskBackend> backend;
    std::vector<std::unique_ptr<LoopDisk>> disks;
    fs::path folder;
    world::MachinePaths paths;
    std::shared_ptr<world::World> machine;
};

TEST_F(MachinePane, ALoopDiskIsErasedIntoAnEncryptedBackupVolumeAndForgettingItLeavesTheVolume) {
    // Plugged in while the pane is open: only the disk service says so, no file of the machine changes.
    showPane();
    LoopDisk* disk = plugIn(kTwoGB, "Photos");
    ASSERT_TRUE(disk);
    const fs::path photos = mountPointOf(disk->name());
    ASSERT_FALSE(photos.empty());
    std::ofstream(photos / "beach.jpg") << "not really a picture\n";

    ASSERT_TRUE(eventuallyOffered("Photos")) << screen->dump();
    run("press \"Add Backup Disk…\"\n"
        "expect \"Photos\"\n"
        "expect \"2 GB, external disk\"\n"
        "press \"Cancel\"\n");

    chooseAndFillOptions("Photos");
    ASSERT_TRUE(screen->hasAlert()) << screen->dump();
    EXPECT_EQ(screen->alertTitle(), "Do you want to erase “Photos” so it can be used for Keelson?");
    screen->pressAlertButton("Erase “Photos”");
    ASSERT_TRUE(eventually([&] { return !destinations().empty() || screen->hasAlert(); })) << screen->dump();
    ASSERT_FALSE(screen->hasAlert()) << screen->alertTitle() << "\n" << screen->dump();

    // The disk: a GPT map, a container on its partition, the encrypted backup volume with its quota.
    const auto whole = backend->describe(disk->name());
    ASSERT_TRUE(whole);
    EXPECT_EQ(text(*whole, kDSDescriptionPartitionSchemeKey), "GPT");
    const auto destinationsSaved = destinations();
    ASSERT_EQ(destinationsSaved.size(), 1u);
    const BackupDestination& destination = destinationsSaved.front();
    ASSERT_TRUE(destination.volumeUUID());
    const KLDiskRef volume = KLDisk::initWithVolumeUUID(*destination.volumeUUID());
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->isBramble());
    EXPECT_EQ(volume->fileSystemType(), "bramble");
    EXPECT_EQ(volume->container(), disk->name() + "p1@") << "a container on the partition";
    EXPECT_TRUE(volume->isEncrypted());
    EXPECT_EQ(volume->wholeDisk(), disk->name());
    EXPECT_TRUE(volume->isBackupVolume());
    ASSERT_TRUE(volume->quota());
    EXPECT_GT(*volume->quota(), kTwoGB / 4);
    EXPECT_LT(*volume->quota(), kTwoGB);
    EXPECT_FALSE(fs::exists(photos / "beach.jpg")) << "the disk was erased";
    EXPECT_EQ(destination.lastKnownEncryptionState(), 1);

    // Where the machine keeps things: its preferences in the test's folder, the password in the keychains.
    EXPECT_TRUE(fs::exists(paths.preferences / "org.keelson.backup.plist"));
    EXPECT_EQ(KeychainHelper().retrieveSyncableKeychainPasswordForAccount(destination.destinationID()),
              kPassword);
    // keelsond's copy, to unlock the volume without the user: the system keychain in the state folder.
    EXPECT_EQ(sharedSystemKeychainConfig()->passwordForAccount(*destination.volumeUUID(),
                                                               dm::kMachineVolumePasswordService),
              kPassword);
    struct stat keychain {};
    ASSERT_EQ(::stat((paths.state / "keychain" / "System.keychain").c_str(), &keychain), 0);
    EXPECT_EQ(keychain.st_mode & 0777, 0600u);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().parent_path().filename() != "keychain") {
            EXPECT_EQ(contentsOf(entry.path()).find(kPassword), std::string::npos) << entry.path();
        }
    }
    EXPECT_FALSE(logs->anyLineContains(kPassword));

    // keelsond, as root on this machine with the same places, backs a folder up onto the new volume twice:
    // what did not change is shared by hard link, and the volume is locked again afterwards.
    backUpWithKeelsond(destination, *destination.volumeUUID(), disk->name() + "p1");
    // Locked again between backups, the volume is still there for the pane.
    const std::string connected =
        KLFileSizeString(static_cast<uint64_t>(*volume->quota())) + ", external disk";
    EXPECT_TRUE(eventually([&] { return screen->shows(connected); })) << screen->dump();
    EXPECT_FALSE(screen->shows("Not connected")) << screen->dump();

    // Unplugged while idle: still configured, shown as not connected.
    ASSERT_TRUE(destination.volumeName());
    ASSERT_TRUE(screen->shows(*destination.volumeName())) << screen->dump();
    ASSERT_TRUE(disk->detach());
    EXPECT_TRUE(eventually([&] { return screen->shows("Not connected"); })) << screen->dump();
    EXPECT_EQ(destinations().size(), 1u);

    // Forgotten: the configuration lets it go, the disk keeps the volume.
    run("select \"" + *destination.volumeName() +
        "\"\n"
        "press \"Remove\"\n"
        "alert \"Forget Destination\"\n"
        "wait\n");
    EXPECT_TRUE(eventually([&] { return destinations().empty(); })) << screen->dump();
    std::string problem;
    ASSERT_TRUE(disk->reattach(&problem)) << problem;
    const std::string partition = disk->name() + "p1";
    ASSERT_TRUE(eventually([&] {
        backend->settle();
        return backend->describe(partition).has_value();
    })) << "no "
        << partition << " among " << ::testing::PrintToString(backend->devices()) << [&] {
               std::string out, more;
               runProgram({"sfdisk", "-l", disk->device()}, &out);
               runProgram({"ls", "/sys/block/" + disk->name()}, &more);
               return out + more;
           }();
    ASSERT_EQ(DSDiskMount(DSDiskCreateFromDeviceName(DSSessionCreate(backend), partition)), 0);
    std::string container;
    std::vector<std::string> members;
    ASSERT_EQ(backend->containerForPhysicalStore(partition, container), 0);
    ASSERT_EQ(backend->volumesForContainer(container, members), 0);
    bool kept = false;
    for (const std::string& member : members)
        if (const auto description = backend->describe(member))
            kept = kept || text(*description, kDSDescriptionVolumeUUIDKey) == *destination.volumeUUID();
    EXPECT_TRUE(kept) << "the backup volume is gone from the disk";
}

TEST_F(MachinePane, ADiskDetachedDuringThePreparationEndsInTheErrorAlertAndNoDestination) {
    LoopDisk* disk = plugIn(kTwoGB, "Photos");
    ASSERT_TRUE(disk);
    std::ofstream(mountPointOf(disk->name()) / "beach.jpg") << "not really a picture\n";
    showPane();
    ASSERT_TRUE(eventuallyOffered("Photos")) << screen->dump();
    chooseAndFillOptions("Photos");
    ASSERT_TRUE(screen->hasAlert()) << screen->dump();

    // Unplugged once the new partition map is on the disk: in the middle of the preparation.
    const fs::path partition = fs::path("/sys/block") / disk->name() / (disk->name() + "p1");
    std::atomic<bool> detached{false};
    std::thread unplug([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(partition) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        detached = disk->detach();
    });
    screen->pressAlertButton("Erase “Photos”");
    const bool alerted = eventually([&] { return detached && screen->hasAlert(); });
    unplug.join();
    ASSERT_TRUE(detached);
    ASSERT_TRUE(alerted) << screen->dump();
    EXPECT_NE(screen->alertTitle(), "Do you want to erase “Photos” so it can be used for Keelson?");
    EXPECT_EQ(screen->alertButtons(), std::vector<std::string>{"OK"});
    screen->pressAlertButton("OK");
    // Back in the chooser, which no longer offers the disk that went.
    EXPECT_TRUE(eventually([&] { return screen->shows("Set Up Disk…") && !screen->shows("Photos"); }))
        << screen->dump();
    cancelSetup();
    EXPECT_TRUE(destinations().empty());
    EXPECT_TRUE(logs->anyLineContains("Reporting preparation error")) << "the Part's error path";
}

TEST_F(MachinePane, ABackupVolumeOnTheDiskOfTheDataBeingBackedUpIsWarnedAbout) {
    if (::access("/usr/sbin/sgdisk", X_OK) != 0)
        GTEST_SKIP() << "sgdisk (gdisk) makes the two partitions of this test";
    std::string problem;
    auto made = LoopDisk::attach(*service, 512LL * 1024 * 1024, &problem);
    ASSERT_TRUE(made) << problem;
    LoopDisk* disk = made.get();
    disks.push_back(std::move(made));
    // One disk, two partitions: the data being backed up and a spare one.
    ASSERT_TRUE(disk->runOnOwnDevice({"/usr/sbin/sgdisk", "-n", "1:0:+200M", "-n", "2:0:0", disk->device()},
                                     disk->device()));
    ASSERT_TRUE(disk->runOnOwnDevice({"partx", "-a", disk->device()}, disk->device()));
    const auto session = DSSessionCreate(backend);
    std::vector<std::string> uuids;
    for (const std::string label : {"Data", "Spare"}) {
        const std::string partition = disk->device() + (label == "Data" ? "p1" : "p2");
        ASSERT_TRUE(disk->runOnOwnDevice({"mkfs.ext4", "-q", "-F", "-L", label, partition}, partition));
        const std::string name = fs::path(partition).filename().string();
        ASSERT_TRUE(eventually([&] {
            const auto description = backend->describe(name);
            return description && text(*description, kDSDescriptionVolumeNameKey) == label;
        })) << "udisks2 never showed "
            << label;
        ASSERT_EQ(DSDiskMount(DSDiskCreateFromDeviceName(session, name)), 0);
        std::ofstream(mountPointOf(name) / "kept.txt") << label << "\n";
        uuids.push_back(text(*backend->describe(name), kDSDescriptionVolumeUUIDKey));
    }
    AdminConfiguration configuration;
    ASSERT_TRUE(configuration.setIncludedVolumeUUIDs({uuids.front()}));
    ASSERT_TRUE(configuration.save());

    showPane();
    run("press \"Add Backup Disk…\"\n"
        "select \"Spare\"\n"
        "press \"Set Up Disk…\"\n");
    ASSERT_TRUE(screen->hasAlert()) << screen->dump();
    EXPECT_EQ(screen->alertTitle(),
              "Are you sure you want to back up to the same device your original data is on?");
    EXPECT_TRUE(
        screen->shows("The volume “Spare” you have chosen for storing backups is on the same device as the "
                      "volume “Data” which is being backed up.\n\nTo fully protect your data, you should "
                      "back up to a volume on a different device."))
        << screen->dump();
    screen->pressAlertButton("Select a different volume");
    screen->waitUntilIdle();
    cancelSetup();
    EXPECT_TRUE(destinations().empty());
}

TEST_F(MachinePane, ADiskSmallerThanTheRecommendedCapacityShowsTheWarning) {
    // What is backed up: a volume whose 1.5 GB file (sparse, so the test stays fast) asks for 3 GB.
    // A label of its own: the pane keeps a volume's measure for a while by its mount point.
    LoopDisk* data = plugIn(256LL * 1024 * 1024, "Films");
    ASSERT_TRUE(data);
    {
        std::ofstream big(mountPointOf(data->name()) / "film.mkv");
        big.seekp(1'500'000'000 - 1);
        big.put('x');
    }
    const auto described = backend->describe(data->name());
    ASSERT_TRUE(described);
    AdminConfiguration configuration;
    ASSERT_TRUE(configuration.setIncludedVolumeUUIDs({text(*described, kDSDescriptionVolumeUUIDKey)}));
    ASSERT_TRUE(configuration.save());
    ASSERT_TRUE(plugIn(kTwoGB, "Photos"));
    // Twice what is backed up; measured now, the pane's snapshots have it from the start.
    EXPECT_EQ(IntegratedViewModel::make(configuration, machine).recommendedDestinationCapacity,
              3'000'000'000u);

    showPane();
    ASSERT_TRUE(eventuallyOffered("Photos")) << screen->dump();
    run("press \"Add Backup Disk…\"\n"
        "select \"Photos\"\n"
        "press \"Set Up Disk…\"\n"
        "expect \"A disk larger than 3 GB is recommended for backing up this Varnet.\"\n");
    cancelSetup();
}

} // namespace
} // namespace kl::test
