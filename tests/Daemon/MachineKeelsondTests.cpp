// keelsond on this machine: the real program with --machine and the test's own places, backing a folder up
// onto an encrypted container volume with a quota on a loop disk through udisks2.

#include "MachineDaemonTesting.h"
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Services/DiskManagement/MachineContainer.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/IPC/KLIPC.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "SettingsExtension/Utility/LastBackupErrorFollowUp.h"
#include "tests/Daemon/DaemonTesting.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/KeelsondChild.h"
#include "tests/Support/RecordingFlowPerformer.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kl::test {
namespace {

constexpr char kPassword[] = "a long password for the backups";
constexpr int64_t kQuota = 3'000'000;
constexpr size_t kBigFile = 1'200'000;

ino_t inode(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
}

class MachineKeelsond : public MachineBackupDiskTest {
protected:
    void SetUp() override {
        if (keelsondProgram().empty() || !fs::exists(keelsondProgram()))
            GTEST_SKIP() << "keelsond is not built here";
        MachineBackupDiskTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        char folder[] = "/tmp/keelson-machine-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        root = folder;
        Error error;
        machine = world::World::machine(kl::world::MachinePaths::inFolder(root), &error);
        ASSERT_TRUE(machine) << error.localizedDescription();
        world::World::setCurrent(machine);
        useThisBackend();
        data = root / "data";
        write(data / "Users/ana/notes.txt", "notes");
        write(data / "Users/ana/photo.raw", std::string(40'000, 'p'));
        write(data / "Users/ana/big.bin", std::string(kBigFile, 'a'));
        write(data / "Users/ana/Library/Caches/cache.db", "cached");
    }

    void TearDown() override {
        stop();
        world::World::setCurrent(nullptr);
        MachineBackupDiskTest::TearDown();
        if (!root.empty()) {
            if (HasFailure())
                std::cerr << "The daemon's log:\n"
                          << read(root / "keelson.log") << read(root / "keelsond.stderr");
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    }

    // The backup volume as the local preparation leaves it (mounted and unlocked), made the destination,
    // with its password where the daemon finds it.
    void prepareDestination() {
        made = makeBackupDisk("Backups of Test", kPassword, kQuota);
        ASSERT_TRUE(made);
        const auto backupPath = mountPointOf(made->backup);
        ASSERT_TRUE(backupPath);
        const auto description = DSDiskCopyDescription(made->backup);
        volumeUUID = stringOf(*description, kDSDescriptionVolumeUUIDKey);
        storeMount = mountPointOf(made->first)->parent_path().parent_path();
        Error error;
        auto destination = BackupDestination::initNewDestinationWithMountPoint(
            URL::fileURL(backupPath->string(), true), configuration, &error);
        ASSERT_TRUE(destination) << error.description();
        destinationID = destination->destinationID();
        ASSERT_TRUE(configuration.addDestination(*destination, &error)) << error.description();
        ASSERT_TRUE(configuration.addExcludedPaths(
            {URL::fileURL((data / "Users/ana/Library/Caches").string(), true)}, std::nullopt, &error));
        storePassword(kPassword);
    }

    void storePassword(const std::string& password) {
        int32_t status = 0;
        ASSERT_TRUE(sharedSystemKeychainConfig()->storeSystemKeychainPassword(
            password, volumeUUID, "Keelson encryption password", &status))
            << status;
    }

    void start() {
        pid = startKeelsondOnMachine(root, data, {"--machine"});
        ASSERT_GT(pid, 0) << "keelsond did not start: " << read(root / "keelsond.stderr");
    }

    void stop() {
        if (pid > 0) {
            EXPECT_TRUE(stopKeelsond(pid)) << "keelsond ends cleanly on SIGTERM";
        }
    }

    Value entry() const {
        return destinationStatus(root / "state" / "daemon" / "status.plist", destinationID);
    }

    // Asks for a backup over the socket, as the pane does, and waits for the attempt to end.
    Value backUp() {
        const auto before = entry()["LastBackupDate"].date();
        Error error;
        EXPECT_TRUE(kl::test::askForBackup(root / "keelsond.sock", destinationID, &error))
            << error.description();
        EXPECT_TRUE(eventually([&] { return attemptEndedAfter(entry(), before); }, 90s))
            << entry().description() << read(root / "keelson.log");
        return entry();
    }

    // Whether the container's file system is unmounted (and so the volume locked).
    bool storeIsUnmounted() const {
        const auto description = backend->describe(made->store->device());
        return description && stringOf(*description, kDSDescriptionMediaContentKey) != "ContainerStore";
    }

    // Runs `look` on the volume's folder, unlocked with the password or not, with the container mounted for
    // it when it is not; locks and unmounts again afterwards.
    void lookInside(bool unlock, const std::function<void(const fs::path& volume)>& look) {
        const bool mount = storeIsUnmounted();
        if (mount) {
            ASSERT_EQ(DSDiskMount(made->store), 0);
        }
        {
            Error error;
            auto container = dm::MachineContainer::open(storeMount, &error);
            ASSERT_TRUE(container) << error.localizedDescription();
            const auto volume = container->volume(volumeUUID);
            ASSERT_TRUE(volume);
            EXPECT_FALSE(volume->unlocked) << "the daemon locked it again";
            if (unlock) {
                ASSERT_TRUE(container->unlockVolume(volumeUUID, kPassword, &error))
                    << error.localizedDescription();
            }
            look(volume->path);
            if (unlock) {
                EXPECT_TRUE(container->lockVolume(volumeUUID, &error)) << error.localizedDescription();
            }
        }
        if (mount) {
            ASSERT_EQ(DSDiskUnmount(made->store), 0);
        }
    }

    static std::vector<fs::path> snapshotsIn(const fs::path& volume) {
        std::vector<fs::path> found;
        std::error_code code;
        for (const auto& item : fs::directory_iterator(volume / "Backups.keelson", code))
            if (item.is_directory() && !item.path().filename().string().starts_with("."))
                found.push_back(item.path());
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path root, data, storeMount;
    std::shared_ptr<world::World> machine;
    KLConfiguration configuration;
    std::optional<BackupDisk> made;
    std::string volumeUUID, destinationID;
    pid_t pid = -1;
};

TEST_F(MachineKeelsond, BacksUpOntoAnEncryptedVolumeItUnlocksAndLocksAgain) {
    prepareDestination();
    ASSERT_FALSE(HasFatalFailure());
    start();
    ASSERT_FALSE(HasFatalFailure());

    // The first backup onto the volume as the preparation left it: locked afterwards, the disk still
    // mounted as it was.
    Value result = backUp();
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0)
        << result.description() << read(root / "keelson.log");
    EXPECT_TRUE(result["Error"].isNull());
    EXPECT_FALSE(storeIsUnmounted()) << "what the daemon did not mount stays mounted";
    const std::string log = read(root / "keelson.log");
    EXPECT_EQ(log.find(kPassword), std::string::npos) << "no password in the log";

    // Locked, nothing of the backups can be read: the names are ciphertext, nothing opens.
    lookInside(false, [&](const fs::path& volume) {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(volume))
            names.push_back(item.path().filename().string());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_NE(names.front(), "Backups.keelson");
        EXPECT_FALSE(fs::exists(volume / "Backups.keelson"));
        const int fd = ::open((volume / names.front()).c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            // A locked folder opens, but lists only enciphered names and lets nothing in.
            EXPECT_LT(::openat(fd, "Info.plist", O_RDONLY), 0);
            ::close(fd);
        }
    });

    // With the password: the folder's files, without the excluded ones.
    fs::path first;
    lookInside(true, [&](const fs::path& volume) {
        const auto snapshots = snapshotsIn(volume);
        ASSERT_EQ(snapshots.size(), 1u);
        first = snapshots[0];
        EXPECT_EQ(read(first / "data/Users/ana/notes.txt"), "notes");
        EXPECT_EQ(read(first / "data/Users/ana/photo.raw").size(), 40'000u);
        EXPECT_FALSE(fs::exists(first / "data/Users/ana/Library/Caches")) << "excluded";
    });

    // Unplugged and plugged in again: the disk is not mounted. The second backup mounts it, unlocks the
    // volume, shares what did not change, and puts the disk back as it found it.
    ASSERT_EQ(DSDiskUnmount(made->store), 0);
    write(data / "Users/ana/notes.txt", "notes, edited");
    write(data / "Users/ana/big.bin", std::string(kBigFile, 'b'));
    result = backUp();
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0) << result.description();
    EXPECT_TRUE(storeIsUnmounted()) << "the daemon unmounts what it mounted";
    lookInside(true, [&](const fs::path& volume) {
        const auto snapshots = snapshotsIn(volume);
        ASSERT_EQ(snapshots.size(), 2u);
        EXPECT_EQ(inode(snapshots[0] / "data/Users/ana/photo.raw"),
                  inode(snapshots[1] / "data/Users/ana/photo.raw"));
        EXPECT_NE(inode(snapshots[0] / "data/Users/ana/notes.txt"),
                  inode(snapshots[1] / "data/Users/ana/notes.txt"));
        EXPECT_EQ(read(snapshots[1] / "data/Users/ana/notes.txt"), "notes, edited");
    });

    // The third does not fit under the volume's quota beside both: the oldest goes.
    write(data / "Users/ana/big.bin", std::string(kBigFile, 'c'));
    result = backUp();
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0) << result.description();
    lookInside(true, [&](const fs::path& volume) {
        const auto snapshots = snapshotsIn(volume);
        ASSERT_EQ(snapshots.size(), 2u) << "the oldest backup was deleted to stay under the quota";
        EXPECT_NE(snapshots[0], first);
        EXPECT_EQ(read(snapshots[1] / "data/Users/ana/big.bin"), std::string(kBigFile, 'c'));
    });

    // A verification reaches the volume the same way and leaves it as the backups do.
    const auto verifiedBefore = entry()["HealthCheck"]["Date"].date();
    Error error;
    ASSERT_TRUE(IPCConnection(root / "keelsond.sock")
                    .send(Dictionary{{kBackupMessageIdIPCKey, kKeelsondStartHealthCheckMessage},
                                     {kKeelsondDestinationIDKey, destinationID}},
                          &error))
        << error.description();
    ASSERT_TRUE(eventually(
        [&] {
            const Value e = entry();
            const auto date = e["HealthCheck"]["Date"].date();
            return e["Phase"].isNull() && date && (!verifiedBefore || *date > *verifiedBefore);
        },
        90s))
        << entry().description();
    EXPECT_EQ(entry()["HealthCheck"]["ResultCode"].int64(), 0) << entry().description();
    EXPECT_TRUE(storeIsUnmounted());

    // A wrong password in the system keychain: the Part's error, and the disk left as it was.
    storePassword("not the password");
    result = backUp();
    EXPECT_EQ(result["LastBackupResultCode"].int64(), 53) << result.description();
    EXPECT_EQ(result["Error"]["Code"].int64(), 53);
    const std::string* firstOption = result["Error"]["RecoveryOptions"][0].string();
    EXPECT_TRUE(firstOption && *firstOption == "Enter Password") << result.description();
    EXPECT_TRUE(storeIsUnmounted());
    storePassword(kPassword);

    // Unplugged while idle: not available, and still configured.
    ASSERT_TRUE(disk->detach());
    result = backUp();
    EXPECT_EQ(result["LastBackupResultCode"].int64(), 2001) << result.description();
    EXPECT_EQ(result["Error"]["Code"].int64(), 2001);
    KLConfiguration reread;
    ASSERT_EQ(reread.destinations().size(), 1u);
    EXPECT_EQ(reread.destinations().front().destinationID(), destinationID);
}

// "Enter Password" after the stored password was refused: the follow-up of the pane stores the one the user
// types where keelsond unlocks the volume with it, and the backup it starts gets onto the volume.
TEST_F(MachineKeelsond, EnterPasswordAfterARefusedPasswordLetsTheNextBackupUnlockTheVolume) {
    prepareDestination();
    ASSERT_FALSE(HasFatalFailure());
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(backUp()["LastBackupResultCode"].int64(), 0) << read(root / "keelson.log");
    storePassword("not the password");
    ASSERT_EQ(backUp()["LastBackupResultCode"].int64(), 53) << read(root / "keelson.log");

    // The destination as the pane shows it, and the user's answers to the alert and the password sheet.
    const auto mainQueue = MainActor::installManualQueue();
    const auto shared = std::make_shared<KLConfiguration>();
    const auto model = IntegratedViewModel::make(*shared, machine);
    const DestinationViewModel* shown = model.destinationViewModels.find(destinationID);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(shown->userVisibleError) << shown->description();
    EXPECT_EQ(shown->volumeUUID, volumeUUID);
    auto performer = std::make_shared<RecordingFlowPerformer>(shared);
    performer->queue(Settings::FlowResponse::firstButton());
    performer->queue(Settings::FlowResponse::choseDestinationOptions(std::nullopt, kPassword, std::nullopt));
    KLConfiguration::Authenticator authenticator = [](std::function<Task<void>()> operation) {
        return operation();
    };
    auto handle = spawn(MainActor::shared(), &kl::followUpAboutLastBackupError,
                        std::shared_ptr<SettingsFlowPerformer>(performer), *shown, authenticator);
    ASSERT_NO_THROW(handle.wait());
    const auto actions = performer->actionDescriptions();
    ASSERT_EQ(actions.size(), 3u) << ::testing::PrintToString(actions);
    EXPECT_EQ(actions[1], "Update password for " + destinationID);
    EXPECT_EQ(actions[2].rfind("Start Backup to " + destinationID, 0), 0u) << actions[2];
    EXPECT_EQ(sharedSystemKeychainConfig()->passwordForAccount(volumeUUID), kPassword);

    // The backup the follow-up asked for, as the main screen sends it.
    const Value result = backUp();
    EXPECT_EQ(result["LastBackupResultCode"].int64(), 0)
        << result.description() << read(root / "keelson.log");
    EXPECT_TRUE(result["Error"].isNull());
    lookInside(true, [&](const fs::path& volume) { EXPECT_EQ(snapshotsIn(volume).size(), 2u); });
    EXPECT_EQ(read(root / "keelson.log").find(kPassword), std::string::npos) << "no password in the log";
}

// Plugging the backup disk in starts a backup when one is due, never more often than the interval allows
// and never while automatic backups are off.
TEST_F(MachineKeelsond, ConnectingTheDiskStartsABackupOnlyWhenOneIsDue) {
    prepareDestination();
    ASSERT_FALSE(HasFatalFailure());
    constexpr double kHour = 3600;
    Error error;
    ASSERT_TRUE(configuration.setAutomaticBackupsInterval(kHour, &error)) << error.description();
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(backUp()["LastBackupResultCode"].int64(), 0) << read(root / "keelson.log");

    // Unplugs and plugs the disk in again, and waits until the daemon said what it made of it.
    const auto replug = [&](const std::string& verdict) {
        const auto count = [&](const std::string& line) {
            const std::string log = read(root / "keelson.log");
            size_t found = 0;
            for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
                ++found;
            return found;
        };
        const std::string gone = "The disk of " + destinationID + " was disconnected";
        const std::string back = "The disk of " + destinationID + " was connected: " + verdict;
        const size_t goneBefore = count(gone), backBefore = count(back);
        ASSERT_TRUE(disk->detach());
        ASSERT_TRUE(eventually([&] { return count(gone) > goneBefore; }, 60s)) << read(root / "keelson.log");
        std::string problem;
        ASSERT_TRUE(disk->reattach(&problem)) << problem;
        ASSERT_TRUE(eventually([&] { return count(back) > backBefore; }, 60s)) << read(root / "keelson.log");
    };
    const auto nothingStarts = [&](const std::optional<Date>& last) {
        std::this_thread::sleep_for(2s); // what would have started by now
        const Value now = entry();
        EXPECT_TRUE(now["Phase"].isNull()) << now.description();
        EXPECT_EQ(now["LastBackupDate"].date(), last) << now.description();
    };

    // Backed up a moment ago: not due.
    auto last = entry()["LastBackupDate"].date();
    replug("its next backup is not due yet");
    ASSERT_FALSE(HasFatalFailure());
    nothingStarts(last);

    // Automatic backups off: nothing, however long ago the last backup was.
    ASSERT_TRUE(configuration.setAutomaticBackupsInterval(std::nullopt, &error)) << error.description();
    replug("automatic backups are off");
    ASSERT_FALSE(HasFatalFailure());
    nothingStarts(last);

    // The last backup two days ago, an hour between backups: connecting the disk starts one.
    stop();
    const fs::path statusFile = root / "state" / "daemon" / "status.plist";
    const auto stored = readWholeFile(statusFile);
    ASSERT_TRUE(stored);
    auto status = PropertyList::read(*stored);
    ASSERT_TRUE(status && status->dictionary());
    Value* destinations = status->dictionary()->find("Destinations");
    Value* recorded = destinations && destinations->dictionary()
                          ? destinations->dictionary()->find(destinationID)
                          : nullptr;
    ASSERT_TRUE(recorded && recorded->dictionary()) << status->description();
    const Date twoDaysAgo = Date::now().addingTimeInterval(-2 * 24 * kHour);
    recorded->dictionary()->set("LastBackupDate", twoDaysAgo);
    recorded->dictionary()->set("NewestBackupDate", twoDaysAgo);
    const auto bytes = PropertyList::write(*status, PropertyListFormat::XML);
    ASSERT_TRUE(bytes && writeFileAtomically(statusFile, *bytes));
    ASSERT_TRUE(configuration.setAutomaticBackupsInterval(kHour, &error)) << error.description();
    start();
    ASSERT_FALSE(HasFatalFailure());
    replug("its backup is due");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return attemptEndedAfter(entry(), twoDaysAgo); }, 90s))
        << entry().description() << read(root / "keelson.log");
    EXPECT_EQ(entry()["LastBackupResultCode"].int64(), 0) << entry().description();
    EXPECT_NE(read(root / "keelson.log").find("Backing up to " + destinationID + " (automatic)"),
              std::string::npos);
    EXPECT_TRUE(storeIsUnmounted()) << "the daemon unmounts what it mounted";
    lookInside(true, [&](const fs::path& volume) { EXPECT_EQ(snapshotsIn(volume).size(), 2u); });

    // Backed up just now: plugging in once more starts nothing.
    last = entry()["LastBackupDate"].date();
    replug("its next backup is not due yet");
    ASSERT_FALSE(HasFatalFailure());
    nothingStarts(last);
}

} // namespace
} // namespace kl::test
