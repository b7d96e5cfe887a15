// keelson-settings run by a user who is not root, on this machine's back end: the real program, headless with
// a script, as nobody with a home and a Secret Service of its own, prepares a loop disk through the real
// keelsond (root) while polkit on the private system bus answers by the test's rule. Skipped, with the
// reason, where the machine cannot run udisks2 and polkitd.
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/AdminConfiguration.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/DiskManagement/MachineContainer.h"
#include "Platform/Services/DiskManagement/MachineDiskBackend.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/World/World.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/Eventually.h"
#include "tests/Support/FileContents.h"
#include "tests/Support/KeelsondChild.h"
#include "tests/Support/MachineDisks.h"
#include "tests/Support/SecretServiceSession.h"
#include "tests/Support/TestWorld.h"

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
constexpr char kPassword[] = "machine-user-secret-6203";
constexpr char kEraseQuestion[] = "Do you want to erase “Photos” so it can be used for Keelson?";

// The test user's keychain for the whole program.
SecretServiceSession* testUsersKeychain(std::string* problem) {
    static std::string why;
    static const std::unique_ptr<SecretServiceSession> session =
        SecretServiceSession::startAs(MachineDisks::kTestUser, MachineDisks::kTestGroup, &why);
    *problem = why;
    return session.get();
}

// The user's choices in the pane up to the erase confirmation and its answer: the 2 GB disk, a password and
// half the disk as limit. The disk was plugged in before the pane started; its first snapshot shows it.
std::string journeyToTheErase() {
    return std::string("press \"Add Backup Disk…\"\n"
                       "expect \"Photos\"\n"
                       "expect \"2 GB, external disk\"\n"
                       "select \"Photos\"\n"
                       "press \"Set Up Disk…\"\n"
                       "expect \"Encrypt Backup\"\n"
                       "type \"New Password\" \"") +
           kPassword + "\"\ntype \"Re-enter Password\" \"" + kPassword +
           "\"\n"
           "type \"Hint\" \"the usual one\"\n"
           "choose \"Disk Usage Limit\" \"Custom\"\n"
           "slide \"Limit Space Used for Backups\" 0.5\n"
           "press \"Done\"\n"
           "expect \"" +
           kEraseQuestion +
           "\"\n"
           "alert \"Erase “Photos”\"\n"
           "wait\n"
           // The next snapshot of the configuration.
           "sleep 1\n";
}

class MachineUserPane : public ::testing::Test {
protected:
    void SetUp() override {
        std::string problem;
        service = MachineDisks::sharedWithPolkit(&problem);
        if (!service)
            GTEST_SKIP() << problem;
        keychain = testUsersKeychain(&problem);
        if (!keychain)
            GTEST_SKIP() << "no Secret Service for the test user: " << problem;
        ASSERT_FALSE(keelsondProgram().empty()) << "KL_BINARY_DIR names no build folder";
        settings = fs::path(keelsondProgram()).parent_path() / "keelson-settings";
        ASSERT_TRUE(fs::exists(settings)) << settings;
        Error error;
        backend = dm::MachineDiskBackend::connect(&error);
        ASSERT_TRUE(backend) << error.localizedDescription();

        // The machine's files in a folder of root's that the test user may read, as /etc and /var/lib are.
        char pattern[] = "/tmp/kl-machine-user-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder = pattern;
        fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
        paths = kl::world::MachinePaths::inFolder(folder);
        machine = world::World::machine(paths, &error);
        ASSERT_TRUE(machine) << error.localizedDescription();
        world::World::setCurrent(machine);
        dm::useDiskBackend(backend);

        // keelsond, root, with a folder of the test's as the data it backs up.
        data = folder / "data";
        fs::create_directories(data / "Users/ana");
        std::ofstream(data / "Users/ana/notes.txt") << "notes";
        std::ofstream(data / "Users/ana/photo.raw") << std::string(40'000, 'p');
        daemon = startKeelsondOnMachine(folder, data);
        ASSERT_GT(daemon, 0) << contentsOf(folder / "keelsond.stderr") << contentsOf(paths.log);
    }

    void TearDown() override {
        terminateChild(daemon);
        std::string problem;
        if (service) {
            EXPECT_TRUE(service->setTestUserAllowed(true, &problem)) << problem;
        }
        dm::useDiskBackend(nullptr);
        world::World::setCurrent(nullptr);
        disks.clear(); // detached before the client goes
        backend.reset();
        std::error_code code;
        if (!folder.empty())
            fs::remove_all(folder, code);
    }

    // A sparse loop disk with one ext4 file system over all of it, mounted for the test user (at
    // /media/nobody/LABEL) as the desktop mounts a USB disk that its user plugged in.
    LoopDisk* plugIn(int64_t size, const std::string& label) {
        std::string problem;
        auto disk = LoopDisk::attach(*service, size, &problem);
        EXPECT_TRUE(disk) << problem;
        if (!disk)
            return nullptr;
        EXPECT_TRUE(
            disk->runOnOwnDevice({"mkfs.ext4", "-q", "-F", "-L", label, disk->device()}, disk->device()));
        EXPECT_TRUE(eventually(
            [&] {
                const auto description = backend->describe(disk->name());
                return description && description->stringValue(kDSDescriptionVolumeNameKey) == label;
            },
            60s))
            << "udisks2 never showed " << label;
        std::string said;
        EXPECT_EQ(runAsTestUser({"udisksctl", "mount", "--no-user-interaction", "-b", disk->device()}, &said),
                  0)
            << said;
        EXPECT_TRUE(eventually([&] { return !mountPointOf(disk->name()).empty(); }, 60s));
        disks.push_back(std::move(disk));
        return disks.back().get();
    }

    fs::path mountPointOf(const std::string& device) const {
        const auto description = backend->describe(device);
        const URL* path = description ? description->value(kDSDescriptionVolumePathKey).url() : nullptr;
        return path ? fs::path(path->path()) : fs::path();
    }

    // A program run as the test user with its home, its XDG folders, its Secret Service and the private
    // system bus, and nothing else of this process's environment; standard error goes with the output.
    int runAsTestUser(const std::vector<std::string>& command, std::string* output) {
        std::vector<std::string> arguments{"env", "-i"};
        for (const std::string& entry : keychain->environment())
            arguments.push_back(entry);
        arguments.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + service->busAddress());
        // The sanitizers' settings of the run (suppressions among them) and the log level go along.
        for (const char* name :
             {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "KL_LOG_LEVEL"})
            if (const char* value = std::getenv(name))
                arguments.push_back(std::string(name) + "=" + value);
        arguments.insert(arguments.end(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
        arguments.insert(arguments.end(), command.begin(), command.end());
        return runProgram(asTestUser(arguments), output);
    }

    // keelson-settings on this machine (its files in the test's folder), headless with the script.
    int runPane(const std::string& script, const std::string& authorize, std::string* output) {
        const fs::path file = folder / "journey.uiscript";
        std::ofstream(file) << script;
        fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
        const int status = runAsTestUser({settings.string(), "--machine-root", folder.string(), "--authorize",
                                          authorize, "--headless", "--script", file.string()},
                                         output);
        // It holds the password, which no file of the machine's folder may.
        fs::remove(file);
        return status;
    }

    std::vector<BackupDestination> destinations() const { return AdminConfiguration().destinations(); }

    // No file of the machine's folder outside the system keychain holds the password.
    void expectNoPasswordOutsideTheKeychain() {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file() && entry.path().parent_path().filename() != "keychain") {
                EXPECT_EQ(contentsOf(entry.path()).find(kPassword), std::string::npos) << entry.path();
            }
        }
    }

    MachineDisks* service = nullptr;
    SecretServiceSession* keychain = nullptr;
    fs::path settings;
    std::shared_ptr<dm::MachineDiskBackend> backend;
    std::vector<std::unique_ptr<LoopDisk>> disks;
    fs::path folder;
    fs::path data;
    world::MachinePaths paths;
    std::shared_ptr<world::World> machine;
    pid_t daemon = -1;
};

TEST_F(MachineUserPane, TheUsersPaneErasesALoopDiskIntoAnEncryptedBackupVolumeThroughKeelsond) {
    LoopDisk* disk = plugIn(kTwoGB, "Photos");
    ASSERT_TRUE(disk);
    const fs::path photos = mountPointOf(disk->name());
    ASSERT_FALSE(photos.empty());
    std::ofstream(photos / "beach.jpg") << "not really a picture\n";

    std::string output;
    EXPECT_EQ(runPane(journeyToTheErase() + "expect-log \"Reporting preparation complete\"\n"
                                            "expect-no-log \"Reporting preparation error\"\n",
                      "auto", &output),
              0)
        << output << contentsOf(paths.log);
    EXPECT_EQ(output.find(kPassword), std::string::npos) << "no password in what the pane printed";

    // The disk: a GPT map, a container on its partition, the encrypted backup volume with its quota.
    const auto whole = backend->describe(disk->name());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->stringValue(kDSDescriptionPartitionSchemeKey), "GPT");
    std::string container;
    std::vector<std::string> members;
    ASSERT_EQ(backend->containerForPhysicalStore(disk->name() + "p1", container), 0) << output;
    ASSERT_EQ(backend->volumesForContainer(container, members), 0);
    ASSERT_EQ(members.size(), 1u) << ::testing::PrintToString(members);
    const auto member = backend->describe(members.front());
    ASSERT_TRUE(member);
    const std::string volumeUUID = member->stringValue(kDSDescriptionVolumeUUIDKey);
    const KLDiskRef volume = KLDisk::initWithVolumeUUID(volumeUUID);
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->isBramble());
    EXPECT_TRUE(volume->isEncrypted());
    EXPECT_TRUE(volume->isBackupVolume());
    ASSERT_TRUE(volume->quota());
    EXPECT_GT(*volume->quota(), kTwoGB / 4);
    EXPECT_LT(*volume->quota(), kTwoGB);
    EXPECT_FALSE(fs::exists(photos / "beach.jpg")) << "the disk was erased";

    // The password: in the system keychain (root's file, still 0600 root) for keelsond, and in the user's
    // Secret Service for the pane.
    EXPECT_EQ(sharedSystemKeychainConfig()->passwordForAccount(volumeUUID, dm::kMachineVolumePasswordService),
              kPassword);
    struct stat keychainFile {};
    ASSERT_EQ(::stat((paths.state / "keychain" / "System.keychain").c_str(), &keychainFile), 0);
    EXPECT_EQ(keychainFile.st_mode & 0777, 0600u);
    EXPECT_EQ(keychainFile.st_uid, 0u);
    std::string stored;
    EXPECT_EQ(runAsTestUser({"secret-tool", "lookup", "access-group", "org.keelson.settings"}, &stored), 0)
        << stored;
    EXPECT_EQ(stored, kPassword) << "the user's Secret Service keeps the password";
    expectNoPasswordOutsideTheKeychain();

    // The destination, in the machine's preferences (root's files, which keelsond writes for the pane).
    const auto saved = destinations();
    ASSERT_EQ(saved.size(), 1u) << output;
    const BackupDestination& destination = saved.front();
    EXPECT_EQ(destination.volumeUUID(), volumeUUID);
    stored.clear();
    EXPECT_EQ(runAsTestUser({"secret-tool", "lookup", "account", destination.destinationID()}, &stored), 0)
        << stored;
    EXPECT_EQ(stored, kPassword);

    // keelsond backs the folder up onto the new volume and locks it again afterwards.
    const auto entry = [&] {
        return destinationStatus(paths.state / "daemon" / "status.plist", destination.destinationID());
    };
    const auto before = entry()["LastBackupDate"].date();
    Error error;
    ASSERT_TRUE(askForBackup(paths.socket, destination.destinationID(), &error)) << error.description();
    ASSERT_TRUE(eventually([&] { return attemptEndedAfter(entry(), before); }, 120s))
        << entry().description();
    EXPECT_EQ(entry()["LastBackupResultCode"].int64(), 0) << entry().description() << contentsOf(paths.log);

    fs::path storePath;
    std::istringstream table(contentsOf("/proc/self/mounts"));
    for (std::string source, target, rest; table >> source >> target && std::getline(table, rest);)
        if (source == "/dev/" + disk->name() + "p1")
            storePath = target;
    ASSERT_FALSE(storePath.empty()) << "the container is not mounted";
    auto store = dm::MachineContainer::open(storePath, &error);
    ASSERT_TRUE(store) << error.localizedDescription();
    const auto backupVolume = store->volume(volumeUUID);
    ASSERT_TRUE(backupVolume);
    EXPECT_FALSE(backupVolume->unlocked) << "keelsond locks the volume after a backup";
    ASSERT_TRUE(store->unlockVolume(volumeUUID, kPassword, &error)) << error.localizedDescription();
    bool backedUp = false;
    for (const auto& item : fs::directory_iterator(backupVolume->path / "Backups.keelson"))
        backedUp = backedUp || contentsOf(item.path() / "data/Users/ana/notes.txt") == "notes";
    EXPECT_TRUE(backedUp) << "no snapshot holds the folder";
    EXPECT_TRUE(store->lockVolume(volumeUUID, &error)) << error.localizedDescription();
    EXPECT_EQ(contentsOf(paths.log).find(kPassword), std::string::npos) << "no password in keelsond's log";
}

TEST_F(MachineUserPane, RefusedByPolkitThePreparationEndsInItsErrorAlertAndLeavesTheDiskAsItWas) {
    LoopDisk* disk = plugIn(kTwoGB, "Photos");
    ASSERT_TRUE(disk);
    const fs::path photos = mountPointOf(disk->name());
    ASSERT_FALSE(photos.empty());
    std::ofstream(photos / "beach.jpg") << "not really a picture\n";
    std::string problem;
    ASSERT_TRUE(service->setTestUserAllowed(false, &problem)) << problem;

    // The pane's own check passes (--authorize allow): what refuses is keelsond's check of the pane's
    // process with polkit, which the pane cannot get around.
    std::string output;
    EXPECT_EQ(runPane(journeyToTheErase() +
                          "expect-log \"Reporting preparation error\"\n"
                          "expect-not \"" +
                          kEraseQuestion +
                          "\"\n"
                          "alert \"OK\"\n"
                          // Back in the chooser, which the user leaves: no flow outlives the run.
                          "expect \"Set Up Disk…\"\n"
                          "press \"Cancel\"\n"
                          "expect-not \"Set Up Disk…\"\n",
                      "allow", &output),
              0)
        << output << contentsOf(paths.log);

    EXPECT_TRUE(destinations().empty()) << "no destination";
    EXPECT_NE(contentsOf(paths.log).find("(uid 65534): not authorized"), std::string::npos)
        << "keelsond's own check refused: " << contentsOf(paths.log);
    // No half-made volume: the disk keeps its file system and its file, without a new map or container.
    const auto whole = backend->describe(disk->name());
    ASSERT_TRUE(whole);
    EXPECT_NE(whole->stringValue(kDSDescriptionPartitionSchemeKey), "GPT");
    EXPECT_FALSE(backend->describe(disk->name() + "p1").has_value());
    EXPECT_EQ(mountPointOf(disk->name()), photos);
    EXPECT_EQ(contentsOf(photos / "beach.jpg"), "not really a picture\n");
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(contentsOf(entry.path()).find(kPassword), std::string::npos) << entry.path();
        }
    }
}

} // namespace
} // namespace kl::test
