// keelsond on this machine backing up to a network destination: the real program with --machine-root, a
// real Samba server on the loopback address, the share mounted by the daemon through keelson-smbfs with the
// sign-in of the system keychain, and the computer's encrypted image file on it.

#include "Daemon/FileDescriptor.h"
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/WorldVolumes.h"
#include "Platform/Services/DiskManagement/DiskBackend.h"
#include "Platform/Services/DiskManagement/MachineDiskImage.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/IPC/KLIPC.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/NetConnect/MachineNetBackend.h"
#include "Platform/Services/NetConnect/NetBackend.h"
#include "Platform/Services/World/World.h"
#include "tests/Daemon/DaemonTesting.h"
#include "tests/Platform/Services/DiskManagement/MachineDiskTesting.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/FileContents.h"
#include "tests/Support/KeelsondChild.h"
#include "tests/Support/SambaServer.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Each test runs keelsond as a child process and judges it from outside: by its status file, its
// log, the mount table and the image file in the server's own folder. SetUp prepares a temporary
// machine root, the Samba server, the destination record and both passwords. A test then calls
// start, and backUp notes the last attempt's date, asks over the socket and polls the status file
// until a later attempt has ended. Between backups, lookInside attaches the image in the test
// process to check its snapshots. Daemon and test share the configuration, keychain and files
// under one root, so a setting changed here reaches the daemon's next backup.
extern char** environ;

namespace kl::test {
namespace {

constexpr char kUser[] = "ana";
// Both passwords are searched for as plain bytes in files and logs at the end of the long tests,
// so they have to be strings that would not turn up there by chance.
constexpr char kSharePassword[] = "share sign-in 7fK2q";
constexpr char kImagePassword[] = "image password Lw93x";
// Text of a backed-up file that must never appear in the image file in the clear.
constexpr char kSecretText[] = "The harbour master's ledger: 41 boats, 3 moorings free.";
// The snapshot counts depend on this size: two 200 MiB versions of the big file fit into 512 MiB,
// three (600 MiB) do not.
constexpr int64_t kQuota = 512LL * 1024 * 1024;

// Equal numbers for two paths in one file system mean hard links to the same file, which is how a
// test tells that an unchanged file was shared between snapshots instead of copied. Compare
// numbers from one attached image only, since inode numbers are unique only within a file system.
ino_t inode(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
}

// The test process plays both the pane, which saves settings and passwords, and an observer on the
// server's side. The current world is global to the process, so TearDown clears it before the next
// test builds its own.
class MachineNetwork : public ::testing::Test {
protected:
    // What the machine lacks skips the test; once the server runs, a problem is a failure.
    // TearDown runs after a skip too, so it has to cope with no daemon, an empty root and a null
    // server.
    void SetUp() override {
        if (keelsondProgram().empty() || !fs::exists(keelsondProgram()))
            GTEST_SKIP() << "keelsond is not built here";
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (loop devices, mounts)";
        if (!fs::exists("/dev/fuse") || !fs::exists("/dev/loop-control"))
            GTEST_SKIP() << "needs /dev/fuse and /dev/loop-control";
        if (!fs::exists("/usr/bin/unshare"))
            GTEST_SKIP() << "needs unshare (util-linux) to give each daemon a computer name";
        // A UTS namespace separates only the kernel's host name. Files in /etc are still shared by
        // both daemons, so a name from there could not differ between them.
        if (read("/etc/machine-info").find("PRETTY_HOSTNAME=") != std::string::npos)
            GTEST_SKIP() << "a pretty host name in /etc/machine-info would name both computers alike";
        std::string problem;
        if (!MachineDisks::shared(&problem))
            GTEST_SKIP() << problem;
        server = SambaServer::start(kUser, kSharePassword, &problem);
        if (!server)
            GTEST_SKIP() << problem;

        // mkdtemp replaces the X's in place, so this has to be a writable array. root is assigned
        // only after it succeeded, which keeps TearDown from removing anything when no folder was
        // made.
        char folder[] = "/tmp/keelson-network-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        root = folder;
        Error error;
        machine = world::World::machine(kl::world::MachinePaths::inFolder(root), &error);
        ASSERT_TRUE(machine) << error.localizedDescription();
        // The keychain and the configuration used below are not handed a world, so the current one
        // has to be set before them.
        world::World::setCurrent(machine);
        data = root / "data";
        write(data / "Users/ana/ledger.txt", kSecretText);
        // No test changes this file after the first backup, so the second snapshot can be checked
        // for sharing it.
        write(data / "Users/ana/photo.raw", std::string(40'000, 'p'));

        // The destination as the pane saves it on a machine: the share's URL with the account, the sign-in
        // under that URL and the image's creation password under the destination ID, both in the system
        // keychain; the image itself is the daemon's to make.
        shareURL = "smb://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(server->port()) + "/" +
                   SambaServer::kWritableShare;
        // One ID links three things: the destination's record, its entry in the daemon's status
        // file and the keychain item with the creation password.
        destinationID = "5B1B7E55-0000-4000-8000-00000000A001";
        // The record starts without a keychain UUID for the image. The first backup adds it, and
        // the first test reads it back from the configuration.
        const auto destination = BackupDestination::fromDictionary(
            Dictionary{{kDestinationIDKey, destinationID},
                       {kDestinationKindKey, kDestinationKindNetwork},
                       {kDestinationNetworkURLKey, shareURL},
                       {kDestinationVolumeNameKey, SambaServer::kWritableShare},
                       {kDestinationEncryptionStateKey, int64_t{2}},
                       {kDestinationQuotaKey, kQuota}},
            &error);
        ASSERT_TRUE(destination) << error.description();
        ASSERT_TRUE(configuration.addDestination(*destination, &error)) << error.description();
        const auto keychain = sharedSystemKeychainConfig();
        // The two store calls report differently: this one returns a status where 0 is success,
        // the one below a bool.
        ASSERT_EQ(keychain->storeKeyInSystemKeychain(kSharePassword, kUser, *URL::parse(shareURL),
                                                     "Keelson Network Password"),
                  0);
        ASSERT_TRUE(keychain->storeSystemKeychainPassword(kImagePassword, destinationID,
                                                          "Keelson encryption password"));
    }

    // The order matters: the daemon ends first, as it works in root and on the server's share, the
    // logs are read before their folder is deleted, and the server goes last. Errors while
    // deleting are ignored so that a leftover does not hide the test's own result.
    void TearDown() override {
        stop();
        world::World::setCurrent(nullptr);
        if (!root.empty()) {
            if (HasFailure())
                std::cerr << "The daemon's log:\n"
                          << read(root / "keelson.log") << read(root / "keelsond.stderr");
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
        server.reset();
    }

    // keelsond as the computer `name`: a host name of its own in a UTS namespace of its own.
    void start(const std::string& name) {
        // The shell takes `name` as $0 and the words after it as "$@". For "Harbour" it sets that
        // host name inside the new namespace, leaving the real one alone, and then exec puts
        // keelsond in the shell's place, so no shell stays between the test and the daemon it
        // signals.
        pid = startKeelsondOnMachine(
            root, data, {},
            {"/usr/bin/unshare", "--uts", "--", "/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"", name});
        ASSERT_GT(pid, 0) << "keelsond did not start: " << read(root / "keelsond.stderr");
    }

    // Does nothing while pid is -1, so TearDown may call it for a test that was skipped before a
    // daemon started.
    void stop() {
        if (pid > 0) {
            EXPECT_TRUE(stopKeelsond(pid)) << "keelsond ends cleanly on SIGTERM";
        }
    }

    // Reads the status file anew on each call. A value kept from an earlier call does not change,
    // so polling has to call this again.
    Value entry() const {
        return destinationStatus(root / "state" / "daemon" / "status.plist", destinationID);
    }

    void askForBackup() {
        Error error;
        // The qualified name is needed: inside the class, the member of the same name hides the
        // free function. Success means that the request was delivered, not that the backup is
        // done.
        EXPECT_TRUE(kl::test::askForBackup(root / "keelsond.sock", destinationID, &error))
            << error.description();
    }

    // `before` is the attempt date read ahead of the request, empty when there was no backup yet.
    // A failed attempt ends the wait as well, so callers check the result code themselves. After
    // 180 seconds the expectation fails, but the entry is still returned for the caller's
    // messages.
    Value waitForTheEnd(const std::optional<Date>& before) {
        EXPECT_TRUE(eventually([&] { return attemptEndedAfter(entry(), before); }, 180s))
            << entry().description() << read(root / "keelson.log");
        return entry();
    }

    Value backUp() {
        // Has to be read before asking. Read afterwards, it could already be the new attempt's
        // date, and the wait would then look for yet another attempt until it times out.
        const auto before = entry()["LastBackupDate"].date();
        askForBackup();
        return waitForTheEnd(before);
    }

    fs::path shareFolder() const { return server->shareFolder(SambaServer::kWritableShare); }

    // Nothing the daemon mounted or attached is left once it is idle.
    void expectNothingLeft(const std::string& imageName) {
        const daemon::FileDescriptor folder(
            ::open(shareFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Detaching is polled for, as it may finish a little after the status file reports the end
        // of the attempt.
        EXPECT_TRUE(eventually([&] { return !dm::MachineDiskImage::isAttached(folder.get(), imageName); }))
            << "the image is detached after the backup";
        // The daemon has a UTS namespace of its own but shares the mount namespace with the test,
        // so its mounts would show up in this process's table.
        EXPECT_EQ(read("/proc/self/mountinfo").find((root / "mounts").string()), std::string::npos)
            << "the share is unmounted after the backup";
    }

    // Runs `look` on the image's backups folder (the server's own file, attached here and unlocked).
    void lookInside(const std::string& imageName, const std::function<void(const fs::path&)>& look) {
        const daemon::FileDescriptor folder(
            ::open(shareFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Error error;
        auto image = dm::MachineDiskImage::attach(folder.get(), imageName, false, &error);
        ASSERT_TRUE(image) << error.description();
        EXPECT_TRUE(image->isEncrypted());
        // Checked before unlocking: an image the daemon had left open would make the unlock below
        // prove nothing about the password.
        EXPECT_FALSE(image->isUnlocked()) << "the daemon locked it again";
        ASSERT_TRUE(image->unlock(kImagePassword, &error)) << error.description();
        // An ASSERT inside `look` leaves only that callback, so the image is still detached
        // afterwards and the next backup can attach it.
        look(image->contents() / "Backups.keelson");
        EXPECT_TRUE(image->detach(&error)) << error.description();
    }

    // 200 MiB that differ from those of another version.
    void writeBigFile(char version) {
        // Truncating replaces the earlier version, so the file stays at 200 MiB however often it
        // is written.
        std::ofstream big(data / "Users/ana/big.bin", std::ios::binary | std::ios::trunc);
        std::string block(1 << 20, version);
        for (int mib = 0; mib < 200; ++mib) {
            // Every 64th byte takes the low eight bits of mib + i: in block 3, offset 64 gets 67
            // and offset 256 gets 3 again. Each block thus starts with its own number, 0 to 199,
            // and no two blocks are alike, while the bytes between keep the version letter.
            for (size_t i = 0; i < block.size(); i += 64)
                block[i] = static_cast<char>(mib + i);
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    // Byte 0 holds the block number in both writers' files, so the version letter is read from
    // byte 1. A missing or too short file gives 0, which matches no version.
    static char versionOf(const fs::path& bigFile) {
        std::ifstream in(bigFile, std::ios::binary);
        char bytes[2] = {};
        in.read(bytes, 2);
        return bytes[1];
    }

    // Sorted by name, and the tests take the first as the oldest, so snapshot names have to sort
    // by time. Names with a leading dot are not counted as snapshots. A folder that cannot be
    // opened gives an empty list, which then fails the caller's count.
    static std::vector<fs::path> snapshotsIn(const fs::path& backups) {
        std::vector<fs::path> found;
        std::error_code code;
        for (const auto& item : fs::directory_iterator(backups, code))
            if (item.is_directory() && !item.path().filename().string().starts_with("."))
                found.push_back(item.path());
        std::sort(found.begin(), found.end());
        return found;
    }

    // Every file the daemon and the test's machine wrote, outside the keychain.
    void expectNoPasswordOutsideTheKeychain() {
        std::error_code code;
        // Call this after stop: the daemon then writes no more files, and no share is mounted
        // below root for the walk to enter.
        for (auto it = fs::recursive_directory_iterator(root, code); it != fs::recursive_directory_iterator();
             it.increment(code)) {
            if (it->path() == root / "state" / "keychain" || it->path() == data) {
                // `continue` alone would pass over the folder's own entry but still descend into
                // it on the next increment.
                it.disable_recursion_pending();
                continue;
            }
            // Folders and the daemon's socket also lie under root and have no contents to search.
            if (!it->is_regular_file())
                continue;
            for (const char* secret : {kSharePassword, kImagePassword})
                EXPECT_FALSE(fileContains(it->path(), secret)) << it->path() << " holds a password";
        }
        // The server was started before root existed, so its logs lie elsewhere and need a pass of
        // their own.
        for (const auto& log : fs::directory_iterator(server->logFolder(), code))
            EXPECT_FALSE(fileContains(log.path(), kSharePassword)) << log.path();
    }

    // The shares a machine world lists: the one the daemon signed in to (from the servers it remembers, by
    // a URL without a password), and once mounted here, with its mount point and the account in its URL.
    void expectTheSharesAreListed() {
        // Needs an earlier sign-in by the daemon, which left the server in the file named below,
        // and a stopped daemon, as the test now mounts in the daemon's own mounts folder.
        Error error;
        auto disks = dm::MachineDiskBackend::connect(&error);
        ASSERT_TRUE(disks) << error.localizedDescription();
        // WorldVolumes::load is not given the back ends, so both are installed for the whole
        // process and taken out again at the end.
        dm::useDiskBackend(disks);
        nc::MachineNetBackend::Options options;
        options.mountsDirectory = root / "mounts";
        options.serversFile = root / "etc" / "network-servers.plist";
        // Without discovery, the share can be known only from the remembered servers file.
        options.discover = false;
        auto network = nc::MachineNetBackend::create(options);
        nc::useNetBackend(network);
        const std::string plainURL =
            "smb://127.0.0.1:" + std::to_string(server->port()) + "/" + SambaServer::kWritableShare;
        auto volumes = WorldVolumes::load(*machine, &error);
        ASSERT_TRUE(volumes) << error.localizedDescription();
        // Looked up by the URL with the account, although the entry found carries the one without
        // it: the account does not count when matching.
        const auto* share = volumes->shareWithURL(*URL::parse(shareURL));
        ASSERT_TRUE(share);
        EXPECT_EQ(share->share.name, SambaServer::kWritableShare);
        EXPECT_EQ(share->urlForRemounting.absoluteString(), plainURL);
        EXPECT_FALSE(share->mountPoint);

        Dictionary mounted;
        ASSERT_EQ(network->mount(*URL::parse(plainURL), SambaServer::kWritableShare, kUser, kSharePassword,
                                 std::nullopt, mounted),
                  0);
        // A loaded list does not follow later mounts, so it is loaded again. `share` pointed into
        // the old list and has to be looked up anew.
        volumes = WorldVolumes::load(*machine, &error);
        ASSERT_TRUE(volumes) << error.localizedDescription();
        share = volumes->shareWithURL(*URL::parse(shareURL));
        ASSERT_TRUE(share);
        ASSERT_TRUE(share->mountPoint);
        EXPECT_EQ(share->mountPoint->string(), *mounted.value(kNCMountPathKey).string());
        EXPECT_EQ(share->urlForRemounting.absoluteString(), shareURL);
        EXPECT_EQ(volumes->shareMountedAt(*share->mountPoint), share);
        EXPECT_EQ(share->urlForRemounting.absoluteString().find(kSharePassword), std::string::npos);
        EXPECT_EQ(network->unmount(*share->mountPoint, 0), 0);
        nc::useNetBackend(nullptr);
        dm::useDiskBackend(nullptr);
    }

    // The daemon's password check of an image on a share mounted by someone else (here the test, as root).
    void expectThePasswordCheck(const std::string& imageName, const std::string& imageUUID) {
        // Needs a running daemon. Its mounts folder and servers file are separate from the
        // daemon's, so this mount is not mistaken for one the daemon left in root / "mounts".
        nc::MachineNetBackend::Options options;
        options.mountsDirectory = root / "check-mounts";
        options.serversFile = root / "check-servers.plist";
        options.discover = false;
        auto network = nc::MachineNetBackend::create(options);
        const std::string plainURL =
            "smb://127.0.0.1:" + std::to_string(server->port()) + "/" + SambaServer::kWritableShare;
        Dictionary mounted;
        ASSERT_EQ(network->mount(*URL::parse(plainURL), SambaServer::kWritableShare, kUser, kSharePassword,
                                 std::nullopt, mounted),
                  0);
        const fs::path mountPoint = *mounted.value(kNCMountPathKey).string();
        const auto check = [&](const fs::path& path) {
            Error error;
            const auto reply = IPCConnection(root / "keelsond.sock")
                                   .sendWithReply(Dictionary{{kBackupMessageIdIPCKey,
                                                              kKeelsondValidateKeychainPasswordMessage},
                                                             {kKeelsondDiskImagePathKey, path.string()}},
                                                  &error);
            EXPECT_TRUE(reply) << error.description();
            // A failed request or a reply without a number becomes -1, so an empty optional is
            // never read.
            const auto result = reply ? reply->value(kKeelsondResultKey).int64() : std::nullopt;
            return result.value_or(-1);
        };
        EXPECT_EQ(check(mountPoint / imageName), kKeelsondResultValid);
        const auto keychain = sharedSystemKeychainConfig();
        // Replaces the stored password while the image stays as it is. The check has to notice the
        // mismatch by trying the password on the image, not merely by finding a keychain item. The
        // right one is put back before the remaining checks.
        ASSERT_TRUE(keychain->storeSystemKeychainPassword("not the password", imageUUID, imageName));
        EXPECT_EQ(check(mountPoint / imageName), kKeelsondResultAuthenticationError);
        ASSERT_TRUE(keychain->storeSystemKeychainPassword(kImagePassword, imageUUID, imageName));
        EXPECT_EQ(check(mountPoint / "Nobody.slabpack"), kKeelsondResultNotFound);
        EXPECT_EQ(check(shareFolder() / imageName), kKeelsondResultInvalidArgument) << "not on a share";
        // As text this path begins with the mount point, but ".." leads out of it, so comparing
        // prefixes alone would wrongly accept it.
        EXPECT_EQ(check(mountPoint / ".." / imageName), kKeelsondResultInvalidArgument);
        const daemon::FileDescriptor folder(
            ::open(shareFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Comes before unmounting, since an image still attached from the share would keep the
        // mount in use.
        EXPECT_FALSE(dm::MachineDiskImage::isAttached(folder.get(), imageName)) << "detached after the check";
        EXPECT_EQ(network->unmount(mountPoint, 0), 0);
    }

    std::unique_ptr<SambaServer> server;
    // `data` is the tree being backed up. It lies inside root, so the password search leaves it
    // out explicitly.
    fs::path root, data;
    std::shared_ptr<world::World> machine;
    // Also shows what the daemon recorded, such as the UUID of an image it made.
    KLConfiguration configuration;
    std::string shareURL, destinationID;
    pid_t pid = -1;
};

// One long test because each step builds on the state before it: the second backup needs the first
// snapshot, the health check needs both, and the second computer has to find the first one's image
// already on the share.
TEST_F(MachineNetwork, BacksUpIntoTheComputersEncryptedImageOnTheShare) {
    start("Harbour");
    // An ASSERT inside start returns from start only. Without this line the test would go on and
    // wait for a daemon that is not running.
    ASSERT_FALSE(HasFatalFailure());

    // The first backup mounts the share, makes the image with the creation password, and takes it all down
    // again afterwards.
    Value result = backUp();
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0)
        << result.description() << read(root / "keelson.log");
    const fs::path image = shareFolder() / "Harbour.slabpack";
    struct stat info {};
    ASSERT_EQ(::lstat(image.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "one file per computer";
    EXPECT_EQ(info.st_size, kQuota) << "sized to the quota";
    // st_blocks counts units of 512 bytes whatever the file system's block size. A quarter of the
    // quota is 128 MiB, so the file may occupy fewer than 262,144 of them.
    EXPECT_LT(static_cast<int64_t>(info.st_blocks) * 512, kQuota / 4) << "and sparse";
    expectNothingLeft("Harbour.slabpack");
    const auto recorded = configuration.destination(destinationID);
    ASSERT_TRUE(recorded);
    const std::string* keychainUUID =
        recorded->dictionary().value(kDestinationDiskImageKeychainUUIDKey).string();
    ASSERT_TRUE(keychainUUID && !keychainUUID->empty()) << "the image's password is kept under its UUID";
    // Copied for later, because the record has a single UUID field and the second computer's image
    // puts its own there.
    const std::string harbourUUID = *keychainUUID;
    // The item is found by the image's UUID as account and its file name as service, and it holds
    // the same password as the creation item.
    EXPECT_EQ(sharedSystemKeychainConfig()->passwordForAccount(*keychainUUID, "Harbour.slabpack"),
              std::optional<std::string>(kImagePassword));
    EXPECT_FALSE(fileContains(image, kSecretText)) << "the backups are encrypted inside the image";

    fs::path first;
    lookInside("Harbour.slabpack", [&](const fs::path& backups) {
        const auto snapshots = snapshotsIn(backups);
        ASSERT_EQ(snapshots.size(), 1u);
        first = snapshots[0];
        EXPECT_EQ(read(first / "data/Users/ana/ledger.txt"), kSecretText);
    });

    // The second shares what did not change.
    write(data / "Users/ana/notes.txt", "new notes");
    result = backUp();
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0) << result.description();
    expectNothingLeft("Harbour.slabpack");
    lookInside("Harbour.slabpack", [&](const fs::path& backups) {
        const auto snapshots = snapshotsIn(backups);
        ASSERT_EQ(snapshots.size(), 2u);
        // Both snapshots are read during one attach, so their inode numbers belong to the same
        // file system and can be compared.
        EXPECT_EQ(inode(snapshots[0] / "data/Users/ana/photo.raw"),
                  inode(snapshots[1] / "data/Users/ana/photo.raw"));
        EXPECT_EQ(read(snapshots[1] / "data/Users/ana/notes.txt"), "new notes");
    });

    // Verifying opens the image as a backup does, finds both backups whole, and takes it all down again.
    Error error;
    ASSERT_TRUE(IPCConnection(root / "keelsond.sock")
                    .send(Dictionary{{kBackupMessageIdIPCKey, kKeelsondStartHealthCheckMessage},
                                     {kKeelsondDestinationIDKey, destinationID}},
                          &error))
        << error.description();
    EXPECT_TRUE(eventually(
        [&] {
            // Both conditions are judged on one reading of the status file. No health check ran
            // before, so any date found here is this one's.
            const Value checked = entry();
            return checked["Phase"].isNull() && !checked["HealthCheck"]["Date"].isNull();
        },
        180s))
        << entry().description() << read(root / "keelson.log");
    EXPECT_EQ(entry()["HealthCheck"]["ResultCode"].int64(), 0) << entry().description();
    expectNothingLeft("Harbour.slabpack");

    // Another computer on the same share gets an image of its own; the first one's is left as it was.
    stop();
    // Same root, configuration and keychain as before; only the host name differs, and the image's
    // file name follows it.
    start("Lighthouse");
    ASSERT_FALSE(HasFatalFailure());
    result = backUp();
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0) << result.description();
    EXPECT_TRUE(fs::is_regular_file(shareFolder() / "Lighthouse.slabpack"));
    expectNothingLeft("Lighthouse.slabpack");
    lookInside("Lighthouse.slabpack",
               [&](const fs::path& backups) { EXPECT_EQ(snapshotsIn(backups).size(), 1u); });
    lookInside("Harbour.slabpack",
               [&](const fs::path& backups) { EXPECT_EQ(snapshotsIn(backups).size(), 2u); });
    // The daemon runs as Lighthouse here and still checks Harbour's image: the request names a
    // path, not a computer.
    expectThePasswordCheck("Harbour.slabpack", harbourUUID);

    // Neither the image's own password nor the creation password opens it: 53, and nothing stays attached
    // or mounted.
    const auto keychain = sharedSystemKeychainConfig();
    const auto lighthouse = configuration.destination(destinationID);
    ASSERT_TRUE(lighthouse);
    const std::string* lighthouseUUID =
        lighthouse->dictionary().value(kDestinationDiskImageKeychainUUIDKey).string();
    ASSERT_TRUE(lighthouseUUID && *lighthouseUUID != harbourUUID);
    // Both stored passwords are replaced, the image's own here and the creation password below, so
    // that neither is left to open the image.
    ASSERT_TRUE(keychain->storeSystemKeychainPassword("not it", *lighthouseUUID, "Lighthouse.slabpack"));
    ASSERT_TRUE(
        keychain->storeSystemKeychainPassword("not it", destinationID, "Keelson encryption password"));
    result = backUp();
    EXPECT_EQ(result["LastBackupResultCode"].int64(), 53) << result.description();
    expectNothingLeft("Lighthouse.slabpack");

    // The checks that follow use the daemon's mounts folder and walk its files, so it has to have
    // ended.
    stop();
    expectTheSharesAreListed();
    expectNoPasswordOutsideTheKeychain();
}

// The destination is pointed at the other share before the daemon starts, keeping its ID, so
// status and creation password are still found under it.
TEST_F(MachineNetwork, AReadOnlyShareIsReportedAndGetsNoImage) {
    const std::string archiveURL = "smb://" + std::string(kUser) +
                                   "@127.0.0.1:" + std::to_string(server->port()) + "/" +
                                   SambaServer::kReadOnlyShare;
    Error error;
    auto destination = configuration.destination(destinationID);
    ASSERT_TRUE(destination);
    Dictionary record = destination->dictionary();
    record.set(kDestinationNetworkURLKey, archiveURL);
    const auto changed = BackupDestination::fromDictionary(record, &error);
    ASSERT_TRUE(changed && configuration.replaceDestination(*changed, &error)) << error.description();
    // Sign-ins are kept per URL, so the one SetUp stored for the writable share would not serve
    // this one.
    ASSERT_EQ(sharedSystemKeychainConfig()->storeKeyInSystemKeychain(
                  kSharePassword, kUser, *URL::parse(archiveURL), "Keelson Network Password"),
              0);
    start("Harbour");
    ASSERT_FALSE(HasFatalFailure());
    const Value result = backUp();
    EXPECT_EQ(result["LastBackupResultCode"].int64(), 2004) << result.description();
    EXPECT_NE(result.description().find("read-only"), std::string::npos) << result.description();
    // Looked at in the server's own folder, so a partly made image or a temporary file would be
    // noticed too.
    EXPECT_TRUE(fs::is_empty(server->shareFolder(SambaServer::kReadOnlyShare)));
    EXPECT_EQ(read("/proc/self/mountinfo").find((root / "mounts").string()), std::string::npos);
}

TEST_F(MachineNetwork, AServerGoneDuringABackupLeavesTheEarlierOnesAndTheNextBackupSucceeds) {
    start("Harbour");
    ASSERT_FALSE(HasFatalFailure());
    Value result = backUp();
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0)
        << result.description() << read(root / "keelson.log");

    // A big file keeps the next backup copying long enough to pull the server away under it.
    writeBigFile('a');
    // The steps of backUp are written out here, because the server has to be stopped between the
    // request and the wait. The date is again read before asking.
    const auto before = entry()["LastBackupDate"].date();
    askForBackup();
    ASSERT_TRUE(eventually(
        [&] {
            const Value phase = entry()["Phase"];
            // The phase has no name while the daemon is idle, so the pointer is tested before it
            // is read.
            return phase["Name"].string() && *phase["Name"].string() == "Copying";
        },
        120s))
        << entry().description();
    server->stop();
    result = waitForTheEnd(before);
    EXPECT_EQ(result["LastBackupResultCode"].int64(), 2001)
        << result.description() << read(root / "keelson.log");
    EXPECT_FALSE(result["Error"].isNull()) << "the destination is reported unavailable";
    EXPECT_NE(read(root / "keelson.log").find("went away during the backup"), std::string::npos);
    expectNothingLeft("Harbour.slabpack");

    std::string problem;
    // The destination's URL holds the port chosen in SetUp, so the next backup can succeed only if
    // the server comes back on that same port.
    ASSERT_TRUE(server->restart(&problem)) << problem;
    lookInside("Harbour.slabpack", [&](const fs::path& backups) {
        const auto snapshots = snapshotsIn(backups);
        ASSERT_EQ(snapshots.size(), 1u) << "the interrupted backup left no snapshot";
        EXPECT_EQ(read(snapshots[0] / "data/Users/ana/ledger.txt"), kSecretText);
    });

    result = backUp();
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0)
        << result.description() << read(root / "keelson.log");
    EXPECT_TRUE(result["Error"].isNull());
    lookInside("Harbour.slabpack", [&](const fs::path& backups) {
        const auto snapshots = snapshotsIn(backups);
        ASSERT_EQ(snapshots.size(), 2u);
        EXPECT_EQ(fs::file_size(snapshots[1] / "data/Users/ana/big.bin"), 200u << 20);
    });

    // Two more versions of the big file do not fit in the image beside both: the oldest backups go, and the
    // backup does not fail on a full image.
    for (char version : {'x', 'y'}) {
        // With 'x', the versions 'a' and 'x' take 400 of the 512 MiB and fit. With 'y' a third 200
        // MiB would make 600. Deleting the very first snapshot frees almost nothing, as it has no
        // big file, so the one with 'a' has to go too, leaving 'x' and 'y'.
        writeBigFile(version);
        result = backUp();
        ASSERT_EQ(result["LastBackupResultCode"].int64(), 0)
            << result.description() << read(root / "keelson.log");
    }
    lookInside("Harbour.slabpack", [&](const fs::path& backups) {
        const auto snapshots = snapshotsIn(backups);
        ASSERT_EQ(snapshots.size(), 2u) << "the oldest ones were deleted to stay under the quota";
        EXPECT_EQ(versionOf(snapshots[0] / "data/Users/ana/big.bin"), 'x');
        EXPECT_EQ(versionOf(snapshots[1] / "data/Users/ana/big.bin"), 'y');
    });
    stop();
    expectNoPasswordOutsideTheKeychain();
}

TEST_F(MachineNetwork, TheImageGrowsToARaisedQuotaAndItsBackupsStayUnderALoweredOne) {
    // Called while the daemon runs, so the daemon has to read the configuration again for its next
    // backup. The image's recorded UUID survives, because the existing record is changed and not
    // built anew.
    const auto setQuota = [&](int64_t bytes) {
        Error error;
        auto destination = configuration.destination(destinationID);
        ASSERT_TRUE(destination);
        Dictionary record = destination->dictionary();
        record.set(kDestinationQuotaKey, bytes);
        const auto changed = BackupDestination::fromDictionary(record, &error);
        ASSERT_TRUE(changed && configuration.replaceDestination(*changed, &error)) << error.description();
    };
    // What the image's file system holds in all, its own metadata included.
    const auto fileSystemSize = [&] {
        const daemon::FileDescriptor folder(
            ::open(shareFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Error error;
        auto image = dm::MachineDiskImage::attach(folder.get(), "Harbour.slabpack", true, &error);
        // ASSERT cannot be used in a lambda that returns a value, so a failed attach is noted and
        // gives 0, which fails the caller's comparison as well.
        EXPECT_TRUE(image) << error.description();
        return image ? image->fileSystemSize() : 0;
    };
    const auto writeFile = [&](char version) {
        std::ofstream file(data / "Users/ana/film.bin", std::ios::binary | std::ios::trunc);
        std::string block(1 << 20, version);
        for (int mib = 0; mib < 100; ++mib) {
            // Numbers the blocks 0 to 99 so that they differ, and leaves byte 1 to the version
            // letter that versionOf reads.
            block[0] = static_cast<char>(mib);
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    };
    start("Harbour");
    ASSERT_FALSE(HasFatalFailure());
    Value result = backUp();
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0)
        << result.description() << read(root / "keelson.log");
    const fs::path image = shareFolder() / "Harbour.slabpack";
    EXPECT_EQ(fs::file_size(image), static_cast<uintmax_t>(kQuota));

    // Raised: the next backup's attach lengthens the file (sparse still) and grows its file system.
    constexpr int64_t kRaised = 1024LL * 1024 * 1024;
    setQuota(kRaised);
    writeFile('a');
    result = backUp();
    ASSERT_EQ(result["LastBackupResultCode"].int64(), 0)
        << result.description() << read(root / "keelson.log");
    EXPECT_EQ(fs::file_size(image), static_cast<uintmax_t>(kRaised));
    struct stat info {};
    ASSERT_EQ(::stat(image.c_str(), &info), 0);
    // Half of the raised length is 512 MiB, far above the roughly 100 MiB of film stored so far,
    // so only a file filled out in full would fail this.
    EXPECT_LT(static_cast<int64_t>(info.st_blocks) * 512, kRaised / 2) << "still sparse";
    // The file system must come within 1 MiB of the file's length. Had only the file been
    // lengthened, it would still be near the old 512 MiB.
    EXPECT_GT(fileSystemSize(), kRaised - 1024 * 1024) << "the file system fills the longer file";
    EXPECT_NE(read(root / "keelson.log").find("grew from"), std::string::npos);
    lookInside("Harbour.slabpack", [&](const fs::path& backups) {
        const auto snapshots = snapshotsIn(backups);
        ASSERT_EQ(snapshots.size(), 2u) << "the backups made before are kept";
        EXPECT_EQ(read(snapshots[0] / "data/Users/ana/ledger.txt"), kSecretText);
    });

    // Lowered below what three versions of the film take (the raised one held them all): the file keeps
    // its length (a mounted file system does not shrink), and the oldest backups go to stay under the new
    // limit.
    setQuota(250LL * 1024 * 1024);
    // Under 250 MiB, 'a' and 'b' fit with 200 MiB, but 'c' would bring the films to 300. The first
    // snapshot has no film and frees little, so the one with 'a' goes as well, and 'b' and 'c'
    // remain.
    for (char version : {'b', 'c'}) {
        writeFile(version);
        result = backUp();
        ASSERT_EQ(result["LastBackupResultCode"].int64(), 0)
            << result.description() << read(root / "keelson.log");
    }
    // The limit thus acts through deleted snapshots, not through the file's length, which stays at
    // 1 GiB.
    EXPECT_EQ(fs::file_size(image), static_cast<uintmax_t>(kRaised));
    lookInside("Harbour.slabpack", [&](const fs::path& backups) {
        const auto snapshots = snapshotsIn(backups);
        ASSERT_EQ(snapshots.size(), 2u) << "the two oldest went";
        EXPECT_EQ(versionOf(snapshots[0] / "data/Users/ana/film.bin"), 'b');
        EXPECT_EQ(versionOf(snapshots[1] / "data/Users/ana/film.bin"), 'c');
    });
    stop();
    expectNoPasswordOutsideTheKeychain();
}

} // namespace
} // namespace kl::test
