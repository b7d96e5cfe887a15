// The password check of an image on a share that a pane which is not root mounted for itself: keelsond
// in-process on a machine, a real Samba server on the loopback address, the share mounted by keelson-smbfs
// as the user nobody (a FUSE mount that lets nobody else in, root included), and the check asked for by a
// process of nobody's over the daemon's socket.

#include "Daemon/FileDescriptor.h"
#include "Daemon/Keelsond.h"
#include "Daemon/OpenAsUser.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/DiskManagement/MachineDiskImage.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/NetConnect/MachineNetBackend.h"
#include "Platform/Services/NetConnect/NetBackend.h"
#include "Platform/Services/World/World.h"
#include "tests/Daemon/DaemonTesting.h"
#include "tests/Platform/Services/DiskManagement/MachineDiskTesting.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/MachineDisks.h"
#include "tests/Support/PeerAuthorizerFakes.h"
#include "tests/Support/SambaServer.h"

#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

namespace kl::test {
namespace {

constexpr char kUser[] = "ana";
constexpr char kSharePassword[] = "share sign-in 4Hq8v";
// It differs from the share's password so that a search of the log for this one cannot hit the
// other, and so that neither can stand in for the other in a sign-in.
constexpr char kImagePassword[] = "image password Zt61m";
constexpr char kImage[] = "Harbour.slabpack";
// The image records this UUID in its encryption info and the system keychain holds the password
// under it. Both must carry the same value, or the password cannot be found from the image.
constexpr char kImageUUID[] = "A1B2C3D4-0000-4000-8000-0000000000C1";
// Serves as user id and as group id alike: for the mount point, for the process that asks, and for
// opening the image.
constexpr uid_t kNobody = 65534;

// SetUp builds from the bottom up: the Samba server, the world, the image with its stored
// password, the network backend and last the daemon. A test then calls mountAsNobody and sends its
// requests with checkAsNobody. TearDown starts with the daemon and ends with the server, because a
// mount of the share needs its server for as long as it exists.
class MachineUserImage : public ::testing::Test {
protected:
    // What the computer cannot offer leads to a skip; once the Samba server runs, a step that goes
    // wrong fails the test. GoogleTest calls TearDown after a skip as well, so TearDown has to
    // cope with members that were not set yet.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (loop devices, mounts)";
        if (!fs::exists("/dev/fuse") || !fs::exists("/dev/loop-control"))
            GTEST_SKIP() << "needs /dev/fuse and /dev/loop-control";
        const char* binaries = std::getenv("KL_BINARY_DIR");
        if (!binaries)
            GTEST_SKIP() << "ctest sets KL_BINARY_DIR";
        helper = fs::path(binaries) / "bin" / "keelson-smbfs";
        if (!fs::exists(helper))
            GTEST_SKIP() << "keelson-smbfs is not built here";
        std::string problem;
        server = SambaServer::start(kUser, kSharePassword, &problem);
        if (!server)
            GTEST_SKIP() << problem;

        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal. The new folder has mode 0700; the permissions set below make it
        // 0711, which lets others pass through without listing it.
        char folder[] = "/tmp/keelson-userimage-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        root = folder;
        // nobody reaches the daemon's socket and its own mount point through it.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        Error error;
        machine = world::World::machine(kl::world::MachinePaths::inFolder(root), &error);
        ASSERT_TRUE(machine) << error.localizedDescription();
        world::World::setCurrent(machine);
        ASSERT_TRUE(log::openLogFile(machine->logFilePath()));

        // The computer's encrypted image on the share, its password in the system keychain under its UUID.
        const daemon::FileDescriptor share(::open(shareFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(share);
        dm::MachineDiskImage::Options options;
        options.size = 64LL * 1024 * 1024;
        options.volumeName = "Backups";
        options.password = kImagePassword;
        options.info = Dictionary{{kDiskImageEncryptionInfoKey,
                                   Dictionary{{kDiskImageEncryptionUUIDKey, std::string(kImageUUID)}}}};
        ASSERT_TRUE(dm::MachineDiskImage::create(share.get(), kImage, options, &error))
            << error.description();
        ASSERT_TRUE(
            sharedSystemKeychainConfig()->storeSystemKeychainPassword(kImagePassword, kImageUUID, kImage));

        // The mounts and the servers file are kept below the test's own folder, away from those of
        // the computer. The backend is put in use before the daemon starts.
        nc::MachineNetBackend::Options network;
        network.mountsDirectory = root / "mounts";
        network.serversFile = root / "etc" / "network-servers.plist";
        network.helper = helper;
        network.discover = false;
        backend = nc::MachineNetBackend::create(network);
        nc::useNetBackend(backend);

        IPCListener::Options listening;
        // Connecting to a Unix socket needs write permission on it, and the process that asks runs
        // as nobody.
        listening.mode = 0666;
        auto listener = IPCListener::listen(machine->socketPath(), listening, &error);
        ASSERT_TRUE(listener) << error.localizedDescription();
        // The test keeps its own reference to the authorizer, so it can change the answer and read
        // the recorded peers while the daemon is running.
        keelsond = daemon::Keelsond::start(machine, std::move(listener), &error, {}, authorizer);
        ASSERT_TRUE(keelsond) << error.localizedDescription();
    }

    // The daemon goes first, so nothing answers requests while the rest is taken apart. Nobody's
    // mount has to be gone before the folder is removed, since its mount point lies inside that
    // folder.
    void TearDown() override {
        keelsond.reset();
        unmountNobodys();
        nc::useNetBackend(nullptr);
        backend.reset();
        log::openLogFile({});
        world::World::setCurrent(nullptr);
        // Still empty when SetUp skipped before making the folder. The log is printed before
        // remove_all, which deletes it along with everything else.
        if (!root.empty()) {
            if (HasFailure())
                std::cerr << "The daemon's log:\n" << read(root / "keelson.log");
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
        server.reset();
    }

    // The folder the server itself serves from, reached without SMB. Root can work on the image
    // here although it is kept out of nobody's mount.
    fs::path shareFolder() const { return server->shareFolder(SambaServer::kWritableShare); }

    // The share mounted by keelson-smbfs running as nobody, as the pane of a user mounts it for itself.
    void mountAsNobody() {
        nobodysMount = root / "nobody" / SambaServer::kWritableShare;
        fs::create_directories(nobodysMount);
        // A user who is not root can only mount FUSE on a folder he may write to, so the folder
        // and its parent are handed over before the helper starts.
        ASSERT_EQ(::chown(nobodysMount.parent_path().c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(nobodysMount.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(nobodysMount.c_str(), 0700), 0);
        // The name the mount is to have in the mount table: it carries the user and the port, but
        // no password. The password is passed to spawnOwnedHelper separately, outside the argument
        // list.
        const std::string source = "smb://" + std::string(kUser) +
                                   "@127.0.0.1:" + std::to_string(server->port()) + "/" +
                                   SambaServer::kWritableShare;
        const auto started = spawnOwnedHelper(
            asTestUser({helper.string(), "--url", server->url(SambaServer::kWritableShare), "--mount-point",
                        nobodysMount.string(), "--fsname", source, "--user", kUser}),
            kSharePassword);
        ASSERT_TRUE(started);
        nobodysHelper = started->pid;
        nobodysOwner = started->owner;
        ASSERT_EQ(started->written, static_cast<ssize_t>(std::strlen(kSharePassword)));
        EXPECT_GT(started->read, 0);
        // The helper has to report itself ready before the mount table is read; otherwise the
        // lookup below could come too early.
        ASSERT_EQ(started->said, "ready rw\n");
        const auto info = NCMountInfoForPath(nobodysMount);
        ASSERT_TRUE(info);
        ASSERT_EQ(info->owner, std::optional<uid_t>(kNobody));
        // FUSE refuses every user but the one who mounted, root included, unless told otherwise.
        // Without this precondition the test would prove nothing, since a daemon that opened the
        // path as root would succeed too.
        ASSERT_NE(::access((nobodysMount / kImage).c_str(), R_OK), 0) << "root is kept out of nobody's mount";
    }

    // Closing the owner descriptor is what makes the helper unmount and end. The mount must first
    // vanish from the mount table, then the process is reaped. Both members go back to -1, so a
    // call without a mount, or a second one, does nothing.
    void unmountNobodys() {
        if (nobodysOwner >= 0)
            ::close(nobodysOwner);
        nobodysOwner = -1;
        if (nobodysHelper > 0) {
            EXPECT_TRUE(eventually([&] { return !NCMountInfoForPath(nobodysMount); }));
            int status = 0;
            ::waitpid(nobodysHelper, &status, 0);
        }
        nobodysHelper = -1;
    }

    // The password check asked for by a process of nobody's: the result, or -1 for no reply.
    int64_t checkAsNobody(const fs::path& path) {
        const fs::path socket = machine->socketPath();
        const Dictionary message{{kBackupMessageIdIPCKey, kKeelsondValidateKeychainPasswordMessage},
                                 {kKeelsondDiskImagePathKey, path.string()}};
        // The result is a 64-bit number and an exit status keeps only 8 bits, so the result
        // travels through a pipe. The exit status tells only whether the child got that far: 3
        // when the ids could not be changed, 4 when the result could not be written.
        int results[2];
        EXPECT_EQ(::pipe2(results, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        EXPECT_GE(child, 0);
        if (child == 0) {
            ::close(results[0]);
            // Groups go first and the user id last, because a process that has given up root may
            // no longer change its groups. Setting the real, effective and saved ids together
            // leaves no way back to root.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0)
                ::_exit(3);
            // The connection is made after the change of user, so the daemon sees nobody as its
            // peer and not the root process that forked.
            const auto reply = IPCConnection(socket).sendWithReply(message);
            const int64_t result = reply && reply->find(kKeelsondResultKey)
                                       ? reply->find(kKeelsondResultKey)->int64().value_or(-1)
                                       : -1;
            ::_exit(::write(results[1], &result, sizeof result) == sizeof result ? 0 : 4);
        }
        ::close(results[1]);
        int64_t result = -1;
        // The parent has closed its own writing end, so a child that ends without writing gives
        // end of file here instead of a read that never returns.
        if (::read(results[0], &result, sizeof result) != sizeof result)
            result = -1;
        ::close(results[0]);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return result;
    }

    // Nothing the check attached or mounted is left.
    void expectNothingLeft() {
        const daemon::FileDescriptor share(::open(shareFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A file system still mounted would hold its loop device.
        EXPECT_FALSE(dm::MachineDiskImage::isAttached(share.get(), kImage)) << "detached after the check";
    }

    fs::path helper, root, nobodysMount;
    std::unique_ptr<SambaServer> server;
    std::shared_ptr<world::World> machine;
    std::shared_ptr<nc::MachineNetBackend> backend;
    // Made with the fixture, before SetUp hands it to the daemon. Each request adds a peer to its
    // list, which the tests count.
    std::shared_ptr<FakePeerAuthorizer> authorizer = std::make_shared<FakePeerAuthorizer>();
    std::unique_ptr<daemon::Keelsond> keelsond;
    pid_t nobodysHelper = -1;
    // The descriptor that keeps nobody's mount alive; -1 when there is none.
    int nobodysOwner = -1;
};

TEST_F(MachineUserImage, TheImageOnTheUsersOwnMountIsOpenedAsTheUserAndChecked) {
    mountAsNobody();
    // An ASSERT inside mountAsNobody only leaves that function, so the test has to stop by itself
    // when the mount failed.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(checkAsNobody(nobodysMount / kImage), kKeelsondResultValid);
    ASSERT_EQ(authorizer->peers().size(), 1u) << "asked polkit about the peer";
    EXPECT_EQ(authorizer->peers()[0].uid, kNobody);
    expectNothingLeft();

    // Only the keychain changes, not the image, so the different result must come from trying the
    // stored password. The right one is put back afterwards for the cases that follow.
    ASSERT_TRUE(
        sharedSystemKeychainConfig()->storeSystemKeychainPassword("not the password", kImageUUID, kImage));
    EXPECT_EQ(checkAsNobody(nobodysMount / kImage), kKeelsondResultAuthenticationError);
    expectNothingLeft();
    ASSERT_TRUE(
        sharedSystemKeychainConfig()->storeSystemKeychainPassword(kImagePassword, kImageUUID, kImage));

    // Attached already through the same mount (root may not stat the file there: the kernel's own record of
    // it tells): busy, and left as it was.
    {
        int failure = 0;
        const auto opened =
            daemon::FileOpenedAsUser::open(nobodysMount.string(), kImage, kNobody, kNobody, &failure);
        ASSERT_TRUE(opened) << std::strerror(failure);
        Error error;
        // The image is opened as nobody, and binding the loop device is left to that same opened
        // file through the callback. This gives the attachment the user's view of the file, as a
        // check would have it.
        auto attached = dm::MachineDiskImage::attachFile(
            opened->file(), kImage, false,
            [&](int device, bool readOnly) { return opened->bindLoopDevice(device, readOnly); }, &error);
        ASSERT_TRUE(attached) << error.description();
        EXPECT_EQ(checkAsNobody(nobodysMount / kImage), kKeelsondResultBusy);
        // Unlocking works only if the check left this attachment in place, so it proves more than
        // the busy result alone.
        EXPECT_TRUE(attached->unlock(kImagePassword, &error)) << "still attached: " << error.description();
        EXPECT_TRUE(attached->detach(&error)) << error.description();
    }
    expectNothingLeft();

    // What is not an image of that mount is not opened as anything.
    write(shareFolder() / "notes.slabpack", "not an image");
    ASSERT_EQ(::mkdir((shareFolder() / "Folder.slabpack").c_str(), 0755), 0);
    // The path with ".." leads to the very image that was found valid above, so its refusal is
    // about the form of the path and not the file. The folder has an image's extension but is no
    // regular file.
    const struct {
        fs::path path;
        int64_t result;
    } cases[] = {
        {nobodysMount / "Nobody.slabpack", kKeelsondResultNotFound},
        {nobodysMount / "notes.slabpack", 79}, // a damaged image: the image's own code
        {nobodysMount / "Folder.slabpack", kKeelsondResultInvalidArgument},
        {nobodysMount / ".." / SambaServer::kWritableShare / kImage, kKeelsondResultInvalidArgument},
        {shareFolder() / kImage, kKeelsondResultInvalidArgument}, // the server's own file, on no mount
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.path.string());
        EXPECT_EQ(checkAsNobody(item.path), item.result);
    }
    expectNothingLeft();
    EXPECT_EQ(read(root / "keelson.log").find(kImagePassword), std::string::npos);
}

TEST_F(MachineUserImage, AnotherUsersMountIsRefusedAndSoIsAPeerPolkitRefuses) {
    mountAsNobody();
    ASSERT_FALSE(HasFatalFailure());
    // Root's own mount of the same share: root could reach it, nobody may not have it checked.
    Dictionary mounted;
    // The backend mounts in the test's own process, which is root, and returns the chosen mount
    // point in the dictionary.
    ASSERT_EQ(backend->mount(*URL::parse(server->url(SambaServer::kWritableShare)),
                             SambaServer::kWritableShare, kUser, kSharePassword, std::nullopt, mounted),
              0);
    const fs::path rootsMount = *mounted.value(kNCMountPathKey).string();
    EXPECT_EQ(checkAsNobody(rootsMount / kImage), kKeelsondResultInvalidArgument);
    expectNothingLeft();

    authorizer->answer("not allowed by polkit");
    EXPECT_EQ(checkAsNobody(nobodysMount / kImage), kKeelsondResultNotPermitted);
    // Two peers for two requests: polkit was also asked for the first one, which was then refused
    // because of its path.
    EXPECT_EQ(authorizer->peers().size(), 2u);
    EXPECT_THAT(read(root / "keelson.log"), ::testing::HasSubstr("not allowed by polkit"));
    EXPECT_EQ(read(root / "keelson.log").find("cannot be opened as uid"), std::string::npos)
        << "nothing was opened for it";
    expectNothingLeft();
    // Unmounted while the backend and the server are both still there; TearDown drops them
    // afterwards.
    EXPECT_EQ(backend->unmount(rootsMount, 0), 0);
}

} // namespace
} // namespace kl::test
