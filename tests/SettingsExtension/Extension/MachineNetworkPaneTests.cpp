// The pane's network journey on this machine's back end: a real Samba server on the loopback address, the
// sign-in checked by it, the share mounted through keelson-smbfs for the pane's checks, and the real keelsond
// backing up into the computer's image on the share; driven by headless script lines as the journeys on a
// world are. Skipped, with the reason, where the machine cannot run Samba, FUSE or udisks2.
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/AdminConfiguration.h"
#include "Platform/Keelson/Countdown.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/Authorization/AuthenticatedOperation.h"
#include "Platform/Services/DiskManagement/DiskBackend.h"
#include "Platform/Services/DiskManagement/MachineDiskBackend.h"
#include "Platform/Services/DiskManagement/MachineDiskImage.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/IPC/KLIPC.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/NetConnect/MachineNetBackend.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "Platform/Services/NetConnect/PromptRegistrySignInPrompt.h"
#include "Platform/Services/World/World.h"
#include "Platform/UI/Headless/HeadlessScreen.h"
#include "Platform/UI/Headless/ScriptRunner.h"
#include "Platform/UI/PromptRegistry.h"
#include "SettingsExtension/Extension/SettingsPaneController.h"
#include "SettingsExtension/Extension/SettingsPaneView.h"
#include "SettingsExtension/Utility/KeychainHelper.h"
#include "tests/SettingsExtension/Extension/MachinePaneTesting.h"
#include "tests/Support/AuthorizationFakes.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/FileContents.h"
#include "tests/Support/KeelsondChild.h"
#include "tests/Support/MachineDisks.h"
#include "tests/Support/SambaServer.h"
#include "tests/Support/SecretServiceSession.h"
#include "tests/Support/TestWorld.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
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

constexpr char kUser[] = "ana";
constexpr char kSharePassword[] = "share sign-in Qp47z";
constexpr char kImagePassword[] = "image password Hv82m";
// The share as its clients see it: 4 GiB, so that the slider's middle is a quota of 2 GB whatever this
// machine's disk.
constexpr int64_t kShareMiB = 4096;

ino_t inode(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
}

class MachineNetworkPane : public MachinePaneTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (loop devices, mounts)";
        if (keelsondProgram().empty() || !fs::exists(keelsondProgram()))
            GTEST_SKIP() << "keelsond is not built here";
        if (!fs::exists("/dev/fuse") || !fs::exists("/dev/loop-control"))
            GTEST_SKIP() << "needs /dev/fuse and /dev/loop-control";
        std::string problem;
        service = MachineDisks::shared(&problem);
        if (!service)
            GTEST_SKIP() << problem;
        if (!userKeychain(&problem))
            GTEST_SKIP() << "no Secret Service for the user's keychain: " << problem;
        server = SambaServer::start(kUser, kSharePassword, &problem, kShareMiB);
        if (!server)
            GTEST_SKIP() << problem;
        Error error;
        disks = dm::MachineDiskBackend::connect(&error);
        ASSERT_TRUE(disks) << error.localizedDescription();

        // The machine's files in folders of the test's own, shared with the keelsond it starts.
        char pattern[] = "/tmp/kl-machine-net-pane-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder = pattern;
        paths = kl::world::MachinePaths::inFolder(folder);
        machine = world::World::machine(paths, &error);
        ASSERT_TRUE(machine) << error.localizedDescription();
        world::World::setCurrent(machine);
        dm::useDiskBackend(disks);
        // As keelsond --machine-root has it: the servers signed in to in etc/, mounts in mounts/.
        nc::MachineNetBackend::Options options;
        options.mountsDirectory = folder / "mounts";
        options.serversFile = paths.preferences / "network-servers.plist";
        options.discover = false;
        network = nc::MachineNetBackend::create(options);
        nc::useNetBackend(network);
        // The server the user added before: the chooser offers its shares.
        for (const char* share : {SambaServer::kWritableShare, SambaServer::kReadOnlyShare})
            ASSERT_TRUE(network->addServer(*URL::parse(server->url(share)), &error)) << error.description();
        NCSetSignInPrompt(std::make_shared<PromptRegistrySignInPrompt>());
        MainActor::installManualQueue();
        AuthenticatedOperation::setBackend(std::make_shared<AllowingAuthorization>());

        data = folder / "data";
        fs::create_directories(data / "Users/ana");
        std::ofstream(data / "Users/ana/notes.txt") << "notes";
        std::ofstream(data / "Users/ana/photo.raw") << std::string(40'000, 'p');
    }

    void TearDown() override {
        stopDaemon();
        Countdown::cancelAll();
        screen.reset();
        if (disks) {
            MainActor::runUntilQuiescent();
            IntegratedViewModel::stopStreams(2s);
            AuthenticatedOperation::setBackend(nullptr);
        }
        NCSetSignInPrompt(nullptr);
        for (const auto& destination : destinations())
            KeychainHelper().deleteSyncableKeychainPasswordForAccount(destination.destinationID());
        for (const auto& id : forgotten)
            KeychainHelper().deleteSyncableKeychainPasswordForAccount(id);
        nc::useNetBackend(nullptr);
        network.reset();
        dm::useDiskBackend(nullptr);
        world::World::setCurrent(nullptr);
        disks.reset();
        if (!folder.empty()) {
            if (HasFailure())
                std::cerr << "keelsond's log:\n"
                          << contentsOf(paths.log) << contentsOf(folder / "keelsond.stderr");
            std::error_code code;
            fs::remove_all(folder, code);
        }
        server.reset();
    }

    // The share chosen in the chooser, and the sign-in: `attempts` are the passwords typed one after the
    // other into the dialog the network service shows again after a refused one.
    void chooseAndSignIn(const std::string& share, const std::vector<std::string>& attempts) {
        run("press \"Add Backup Disk…\"\n"
            "select \"" +
            share +
            "\"\n"
            "press \"Set Up Disk…\"\n"
            "expect \"Mounting “" +
            share + "” from “" + server->host() + "”…\"\n");
        for (const std::string& password : attempts) {
            // The server answers from the network service's thread.
            ASSERT_TRUE(eventually([&] {
                return ui::PromptRegistry::shared().oldest(ui::PromptRegistry::Kind::signIn).has_value();
            })) << screen->dump();
            run("signin \"" + std::string(kUser) + "\" \"" + password + "\"\n");
        }
    }

    // Waits while the progress sheet shows and the share is checked, for what the preparation asks next.
    bool eventuallyAsked(const std::string& text) {
        return eventually([&] { return screen->shows(text); }, 120s);
    }

    std::vector<BackupDestination> destinations() const {
        if (!machine)
            return {};
        return AdminConfiguration().destinations();
    }

    bool nothingMounted() const {
        return contentsOf("/proc/self/mountinfo").find((folder / "mounts").string()) == std::string::npos;
    }

    void startDaemon() {
        daemon = startKeelsondOnMachine(folder, data);
        ASSERT_GT(daemon, 0) << contentsOf(folder / "keelsond.stderr") << contentsOf(paths.log);
    }

    void stopDaemon() {
        if (daemon > 0) {
            EXPECT_TRUE(stopKeelsond(daemon)) << "keelsond ends cleanly on SIGTERM";
        }
    }

    // Asks the running keelsond for a backup of the destination as the pane does, and waits for its end.
    Value backUp(const std::string& destinationID) {
        const auto entry = [&] {
            return destinationStatus(paths.state / "daemon" / "status.plist", destinationID);
        };
        const auto before = entry()["LastBackupDate"].date();
        Error error;
        EXPECT_TRUE(askForBackup(paths.socket, destinationID, &error)) << error.description();
        EXPECT_TRUE(eventually([&] { return attemptEndedAfter(entry(), before); }, 180s))
            << entry().description() << contentsOf(paths.log);
        return entry();
    }

    fs::path shareFolder() const { return server->shareFolder(SambaServer::kWritableShare); }
    std::string imageName() const {
        return KLDiskImage::fileNameForComputerName(KLSystemInformation::computerName());
    }

    // The snapshots in the image on the server's disk, attached here and opened with its password.
    std::vector<fs::path>
    snapshotsInImage(const std::function<void(const std::vector<fs::path>&)>& look = {}) {
        const int share = ::open(shareFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Error error;
        auto image = dm::MachineDiskImage::attach(share, imageName(), false, &error);
        ::close(share);
        EXPECT_TRUE(image) << error.description();
        if (!image)
            return {};
        EXPECT_TRUE(image->isEncrypted());
        EXPECT_FALSE(image->isUnlocked()) << "keelsond locked it again";
        EXPECT_TRUE(image->unlock(kImagePassword, &error)) << error.description();
        std::vector<fs::path> found;
        std::error_code code;
        for (const auto& item : fs::directory_iterator(image->contents() / "Backups.keelson", code))
            if (item.is_directory() && !item.path().filename().string().starts_with("."))
                found.push_back(item.path());
        std::sort(found.begin(), found.end());
        if (look)
            look(found);
        EXPECT_TRUE(image->detach(&error)) << error.description();
        return found;
    }

    // Every file of the test's machine and the server's logs, outside the keychain and the backed-up data.
    void expectNoPasswordOutsideTheKeychain() {
        std::error_code code;
        for (auto it = fs::recursive_directory_iterator(folder, code);
             it != fs::recursive_directory_iterator(); it.increment(code)) {
            if (it->path() == paths.state / "keychain" || it->path() == data ||
                it->path() == folder / "mounts") {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file())
                continue;
            for (const char* secret : {kSharePassword, kImagePassword})
                EXPECT_FALSE(fileContains(it->path(), secret)) << it->path() << " holds a password";
        }
        for (const auto& log : fs::directory_iterator(server->logFolder(), code))
            EXPECT_FALSE(fileContains(log.path(), kSharePassword)) << log.path();
        for (const char* secret : {kSharePassword, kImagePassword, "wrong sign-in", "not the password"})
            EXPECT_FALSE(logs->anyLineContains(secret)) << "the pane's log holds " << secret;
    }

    log::ScopedCapture logs;
    MachineDisks* service = nullptr;
    std::unique_ptr<SambaServer> server;
    std::shared_ptr<dm::MachineDiskBackend> disks;
    std::shared_ptr<nc::MachineNetBackend> network;
    fs::path folder, data;
    world::MachinePaths paths;
    std::shared_ptr<world::World> machine;
    pid_t daemon = -1;
    std::vector<std::string> forgotten;
};

TEST_F(MachineNetworkPane, ANewEncryptedImageIsBackedUpIntoAndUsedAgainWhenTheShareIsSetUpAgain) {
    startDaemon();
    ASSERT_FALSE(HasFatalFailure());
    showPane();
    ASSERT_TRUE(eventuallyOffered(SambaServer::kWritableShare)) << screen->dump();

    // The server refuses the wrong password and the dialog comes again; no image there yet, so the options
    // of a new one are asked for: no hint for a network backup, and about half the share as the limit.
    chooseAndSignIn(SambaServer::kWritableShare, {"wrong sign-in", kSharePassword});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventuallyAsked("Encrypt Backup")) << screen->dump();
    EXPECT_FALSE(screen->hasAlert()) << screen->alertTitle();
    run("expect-not \"Hint\"\n"
        "type \"New Password\" \"" +
        std::string(kImagePassword) +
        "\"\n"
        "type \"Re-enter Password\" \"" +
        kImagePassword +
        "\"\n"
        "choose \"Disk Usage Limit\" \"Custom\"\n"
        "slide \"Limit Space Used for Backups\" 0.5\n"
        "press \"Done\"\n");
    ASSERT_TRUE(eventually([&] { return !destinations().empty() || screen->hasAlert(); })) << screen->dump();
    ASSERT_FALSE(screen->hasAlert()) << screen->alertTitle() << "\n" << screen->dump();

    const auto saved = destinations();
    ASSERT_EQ(saved.size(), 1u);
    const BackupDestination first = saved.front();
    const std::string shareURL = "smb://" + std::string(kUser) + "@" + server->host() + ":" +
                                 std::to_string(server->port()) + "/" + SambaServer::kWritableShare;
    EXPECT_EQ(first.kind(), BackupDestination::Kind::network);
    ASSERT_TRUE(first.networkURL());
    EXPECT_EQ(first.networkURL()->absoluteString(), shareURL);
    EXPECT_EQ(first.lastKnownEncryptionState(), 2);
    EXPECT_EQ(first.quotaBytes(), std::optional<int64_t>(2'000'000'000))
        << "the slider's middle of 4 GiB, in whole GB";
    // keelsond's passwords in the system keychain: the share's sign-in under the remounting URL, the new
    // image's under the destination; the user's copy of the image's in the Secret Service.
    const auto keychain = sharedSystemKeychainConfig();
    EXPECT_EQ(keychain->passwordForServer(*first.networkURL(), kUser),
              std::optional<std::string>(kSharePassword));
    EXPECT_EQ(keychain->passwordForAccount(first.destinationID()),
              std::optional<std::string>(kImagePassword));
    EXPECT_EQ(KeychainHelper().retrieveSyncableKeychainPasswordForAccount(first.destinationID()),
              kImagePassword);
    EXPECT_TRUE(eventually([&] { return nothingMounted(); })) << "the pane's mount ends with the setup";
    EXPECT_FALSE(fs::exists(shareFolder() / imageName())) << "keelsond makes the image, at the first backup";

    // The first backup makes the image (the quota's size, sparse); the second shares what did not change.
    Value result = backUp(first.destinationID());
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0) << result.description() << contentsOf(paths.log);
    EXPECT_EQ(fs::file_size(shareFolder() / imageName()), 2'000'000'000u);
    std::ofstream(data / "Users/ana/notes.txt") << "notes, edited";
    result = backUp(first.destinationID());
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0) << result.description() << contentsOf(paths.log);
    snapshotsInImage([](const std::vector<fs::path>& snapshots) {
        ASSERT_EQ(snapshots.size(), 2u);
        EXPECT_EQ(inode(snapshots[0] / "data/Users/ana/photo.raw"),
                  inode(snapshots[1] / "data/Users/ana/photo.raw"))
            << "an unchanged file is shared by hard link";
        EXPECT_EQ(contentsOf(snapshots[1] / "data/Users/ana/notes.txt"), "notes, edited");
    });

    // Forgotten, then set up again on the same share: the image there is this computer's.
    run("select \"" + std::string(SambaServer::kWritableShare) +
        "\"\n"
        "press \"Remove\"\n"
        "alert \"Forget Destination\"\n");
    ASSERT_TRUE(eventually([&] { return destinations().empty(); })) << screen->dump();
    forgotten.push_back(first.destinationID());
    chooseAndSignIn(SambaServer::kWritableShare, {kSharePassword});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return screen->hasAlert(); }, 120s)) << screen->dump();
    EXPECT_EQ(screen->alertTitle(),
              "“" + std::string(SambaServer::kWritableShare) +
                  "” already contains an existing (encrypted) backup for this computer.");
    run("alert \"Use Existing Backup\"\n");
    ASSERT_TRUE(eventuallyAsked("Encryption Password")) << screen->dump();

    // keelsond checks each password against the image on the pane's mount: a wrong one is refused and
    // asked for again, and leaves nothing where keelsond would use it.
    run("type \"Encryption Password\" \"not the password\"\n"
        "press \"Done\"\n");
    ASSERT_TRUE(eventually([&] { return screen->hasAlert(); }, 120s)) << screen->dump();
    EXPECT_EQ(screen->alertTitle(), "The password was incorrect.");
    run("alert \"OK\"\n");
    ASSERT_TRUE(eventuallyAsked("Encryption Password")) << screen->dump();
    run("type \"Encryption Password\" \"" + std::string(kImagePassword) +
        "\"\n"
        "press \"Done\"\n");
    ASSERT_TRUE(eventually([&] { return !destinations().empty() || screen->hasAlert(); }, 120s))
        << screen->dump();
    ASSERT_FALSE(screen->hasAlert()) << screen->alertTitle() << "\n" << screen->dump();
    EXPECT_TRUE(eventually([&] { return nothingMounted(); })) << "the pane's mount ends with the setup";

    const auto again = destinations();
    ASSERT_EQ(again.size(), 1u);
    const BackupDestination& second = again.front();
    EXPECT_NE(second.destinationID(), first.destinationID());
    EXPECT_EQ(second.lastKnownEncryptionState(), 2);
    const std::string* imageUUID = second.dictionary().value(kDestinationDiskImageKeychainUUIDKey).string();
    ASSERT_TRUE(imageUUID && !imageUUID->empty()) << second.dictionary().description();
    EXPECT_EQ(keychain->passwordForAccount(*imageUUID, imageName()),
              std::optional<std::string>(kImagePassword));

    // The backups are kept: the next one adds to them. The existing backup was taken without a limit (its
    // sheet asks none), so the image grows to the share's size at that backup.
    EXPECT_FALSE(second.quotaBytes());
    result = backUp(second.destinationID());
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0) << result.description() << contentsOf(paths.log);
    EXPECT_EQ(snapshotsInImage().size(), 3u);
    EXPECT_EQ(fs::file_size(shareFolder() / imageName()), static_cast<uintmax_t>(kShareMiB) << 20);
    stopDaemon();
    expectNoPasswordOutsideTheKeychain();
}

TEST_F(MachineNetworkPane, ErasingTheExistingBackupLeavesRoomForANewImageWithTheNewPassword) {
    // This computer's image from an earlier setup, as keelsond made it, with a password long forgotten.
    {
        dm::MachineDiskImage::Options options;
        options.size = 64 * 1024 * 1024;
        options.volumeName = "Backups of " + KLSystemInformation::computerName();
        options.password = "forgotten long ago";
        options.info =
            Dictionary{{kDiskImageImageUUIDKey, "0D1B6C55-0000-4000-8000-0000000000E1"},
                       {kDiskImageComputerNameKey, KLSystemInformation::computerName()},
                       {kDiskImageEncryptionInfoKey,
                        Dictionary{{kDiskImageIsEncryptedKey, true},
                                   {kDiskImageEncryptionUUIDKey, "0D1B6C55-0000-4000-8000-0000000000E2"}}}};
        const int share = ::open(shareFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Error error;
        ASSERT_TRUE(dm::MachineDiskImage::create(share, imageName(), options, &error)) << error.description();
        ::close(share);
    }
    startDaemon();
    ASSERT_FALSE(HasFatalFailure());
    showPane();
    ASSERT_TRUE(eventuallyOffered(SambaServer::kWritableShare)) << screen->dump();
    chooseAndSignIn(SambaServer::kWritableShare, {kSharePassword});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return screen->hasAlert(); }, 120s)) << screen->dump();
    EXPECT_EQ(screen->alertTitle(),
              "“" + std::string(SambaServer::kWritableShare) +
                  "” already contains an existing (encrypted) backup for this computer.");
    run("alert \"Erase Existing Backup\"\n");
    ASSERT_TRUE(eventuallyAsked("Encrypt Backup")) << screen->dump();
    EXPECT_TRUE(fs::exists(shareFolder() / imageName())) << "erased only once the new options are given";
    run("type \"New Password\" \"" + std::string(kImagePassword) +
        "\"\n"
        "type \"Re-enter Password\" \"" +
        kImagePassword +
        "\"\n"
        "choose \"Disk Usage Limit\" \"Custom\"\n"
        "slide \"Limit Space Used for Backups\" 0.5\n"
        "press \"Done\"\n");
    ASSERT_TRUE(eventually([&] { return !destinations().empty() || screen->hasAlert(); })) << screen->dump();
    ASSERT_FALSE(screen->hasAlert()) << screen->alertTitle() << "\n" << screen->dump();
    EXPECT_TRUE(eventually([&] { return nothingMounted(); })) << "the pane's mount ends with the setup";
    EXPECT_TRUE(fs::is_empty(shareFolder())) << "the old image is gone, and nothing of it is left aside";

    // The first backup makes the new image, which the new password opens.
    const BackupDestination destination = destinations().front();
    const Value result = backUp(destination.destinationID());
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0) << result.description() << contentsOf(paths.log);
    EXPECT_EQ(fs::file_size(shareFolder() / imageName()), 2'000'000'000u);
    EXPECT_EQ(snapshotsInImage().size(), 1u);
    stopDaemon();
    expectNoPasswordOutsideTheKeychain();
}

TEST_F(MachineNetworkPane, AReadOnlyShareGivesTheAccessErrorAndIsLeftAsItWas) {
    showPane();
    ASSERT_TRUE(eventuallyOffered(SambaServer::kReadOnlyShare)) << screen->dump();
    chooseAndSignIn(SambaServer::kReadOnlyShare, {kSharePassword});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return screen->hasAlert(); }, 120s)) << screen->dump();
    EXPECT_EQ(screen->alertTitle(),
              "The selected network backup disk does not allow reading, writing and appending.");
    EXPECT_TRUE(screen->shows("Please connect as a different user or contact your network administrator."))
        << screen->dump();
    run("alert \"OK\"\n");
    EXPECT_TRUE(eventually([&] { return screen->shows("Set Up Disk…"); })) << "back in the chooser";
    run("press \"Cancel\"\n");
    EXPECT_TRUE(destinations().empty());
    EXPECT_TRUE(eventually([&] { return nothingMounted(); })) << "the pane's mount ends with the setup";
    EXPECT_TRUE(fs::is_empty(server->shareFolder(SambaServer::kReadOnlyShare)));
    EXPECT_FALSE(sharedSystemKeychainConfig()->passwordForServer(
        *URL::parse("smb://" + std::string(kUser) + "@" + server->host() + ":" +
                    std::to_string(server->port()) + "/" + SambaServer::kReadOnlyShare),
        kUser))
        << "no sign-in is kept for a share that cannot hold backups";
    expectNoPasswordOutsideTheKeychain();
}

} // namespace
} // namespace kl::test
