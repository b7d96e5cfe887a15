/*
 * Runs the network connection calls against a real Samba server and real FUSE mounts. The server
 * is shared by the suite, while each test gets its own temporary folder, back end and sign-in
 * prompt. Calls such as NCOpenSessionAsync answer through callbacks on a manually driven main
 * queue, so a test starts a request, runs the queue until it is quiet and then reads the recorded
 * Reply. Results are checked from both ends: through the mount and in the folder that the server
 * shares. Teardown has to close the sessions and unmount before it deletes the folder.
 */
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Services/NetConnect/MachineNetBackend.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/Eventually.h"
#include "tests/Support/FileContents.h"
#include "tests/Support/MachineDisks.h"
#include "tests/Support/SambaServer.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace kl;
using namespace kl::test;
using kl::nc::MachineNetBackend;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The expected remount URL further down spells this name out, so the two have to change together.
constexpr char kUser[] = "alex";
// The space cannot stand in a URL as it is, so this password also exercises the percent-encoding
// in url().
constexpr char kPassword[] = "Tr0ub4dor&3 samba";
constexpr char kWrongPassword[] = "not the password";

bool mounted(const fs::path& point) {
    const std::string table = contentsOf("/proc/self/mountinfo");
    // The blanks on both sides make the whole path match: without them "/tmp/a" would also be
    // found in "/tmp/ab". The table writes a blank inside a path as \040, so a mount point must
    // not contain one.
    return table.find(" " + point.string() + " ") != std::string::npos;
}

// Stands in for the dialog: it keeps each request and its callback, and nothing proceeds until the
// test calls answer(). The requests stay as a history to count, while pending holds just the
// unanswered ones, oldest first.
class FakeSignInPrompt final : public SignInPrompt {
public:
    void promptForSignIn(const SignInRequest& request,
                         std::function<void(std::optional<SignInAnswer>)> answer) override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        pending.push_back(std::move(answer));
    }
    // Answers the oldest waiting request; nullopt means the user cancelled. Returns false when no
    // dialog is waiting, so a test can assert that one was.
    bool answer(std::optional<SignInAnswer> credentials) {
        std::function<void(std::optional<SignInAnswer>)> next;
        {
            std::lock_guard lock(mutex);
            if (pending.empty())
                return false;
            next = std::move(pending.front());
            pending.pop_front();
        }
        // Called with the mutex released: the callback may lead straight to another prompt, which
        // locks the same mutex and would deadlock.
        next(std::move(credentials));
        return true;
    }
    std::mutex mutex;
    std::vector<SignInRequest> requests;
    std::deque<std::function<void(std::optional<SignInAnswer>)>> pending;
};

// A status of 0 means success and is also the initial value, so arrived is needed to tell a
// success from no answer yet.
struct Reply {
    bool arrived = false;
    int32_t status = 0;
    Dictionary result;
};

// One Samba server for the suite (each test gets its own mounts and servers file).
class MachineNetConnectTest : public ::testing::Test {
protected:
    // Leaves server() empty and the reason in problem() if a requirement is missing or the server
    // does not start. SetUp then skips each test with that text.
    static void SetUpTestSuite() {
        // Mounting needs FUSE as well.
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            problem() = "network mount tests need FUSE (/dev/fuse is missing)";
        else if (::access("/usr/bin/fusermount3", X_OK) != 0)
            problem() = "network mount tests need fusermount3 (Debian's fuse3)";
        else
            server() = SambaServer::start(kUser, kPassword, &problem());
    }
    // Stops the server when the suite ends instead of leaving it to the destruction of static
    // objects at exit.
    static void TearDownTestSuite() { server().reset(); }
    static std::unique_ptr<SambaServer>& server() {
        static std::unique_ptr<SambaServer> instance;
        return instance;
    }
    static std::string& problem() {
        static std::string text;
        return text;
    }

    void SetUp() override {
        if (!server()) {
            GTEST_SKIP() << problem();
        }
        // A test that stopped the server and failed before restarting it must not take the
        // following tests down with it.
        if (!server()->running()) {
            ASSERT_TRUE(server()->restart(&problem())) << problem();
        }
        // From here on callbacks wait in the queue until a test calls runUntilQuiescent().
        mainQueue = MainActor::installManualQueue();
        // mkdtemp writes the final name over the X characters, so it needs a modifiable string,
        // and folder can be set only afterwards.
        std::string pattern = (fs::temp_directory_path() / "kl-net-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder = pattern;
        MachineNetBackend::Options options;
        options.mountsDirectory = folder / "mounts";
        options.serversFile = folder / "network-servers.plist";
        // Servers on the surrounding network would otherwise turn up in backend->servers(), where
        // a test expects exactly one entry.
        options.discover = false;
        backend = MachineNetBackend::create(options);
        nc::useNetBackend(backend);
        NCSetSignInPrompt(prompt);
    }
    void TearDown() override {
        // TearDown runs even after a skipped or failed SetUp, when there may be no back end to
        // take down.
        if (!backend)
            return;
        NCSetSignInPrompt(nullptr);
        // Sessions hold the back end; closed, they let it go, and with it whatever a failed test left
        // mounted.
        for (const NCRequestID id : sessions)
            NCCloseSessionAsync(id, MainActor::shared(), kNCDefaultRunLoopMode);
        nc::useNetBackend(nullptr);
        // Lets the closings queued above finish and drop their references, so that the reset below
        // can release the last one.
        MainActor::runUntilQuiescent();
        backend.reset(); // unmounts what a failed test left mounted
        std::error_code code;
        // Has to come after the unmounting: with a share still mounted in the folder, this would
        // delete the server's files through it. Errors go into the code and are ignored.
        fs::remove_all(folder, code);
    }

    std::string url(const std::string& share, bool withPassword, const char* password = kPassword) const {
        std::string text = server()->url(share);
        const std::string credentials =
            std::string(kUser) + (withPassword ? ":" + URL::percentEncodedUserInfo(password) : "") + "@";
        return text.insert(6, credentials);
    }
    // The callback holds a reference, so the Reply has to stay alive for as long as the callback
    // can still run.
    static NCCallback recorder(Reply& reply) {
        return [&reply](NCRequestID, const Dictionary& result, int32_t status) {
            reply.arrived = true;
            reply.status = status;
            reply.result = result;
        };
    }
    // Returns once the queue is quiet, which does not mean that the reply has arrived: with a
    // dialog it waits for prompt->answer(). A new session is forced so that the credentials are
    // checked afresh and no earlier sign-in is reused. The 0 expected here only says that the
    // request was accepted; the outcome comes in the reply.
    NCRequestID open(const std::string& text, const char* ui, Reply& reply) {
        NCRequestID id = 0;
        EXPECT_EQ(NCOpenSessionAsync(*URL::parse(text), MainActor::shared(), kNCDefaultRunLoopMode,
                                     Dictionary{{kNCForceNewSessionKey, true}, {kNCUIOptionKey, ui}},
                                     recorder(reply), &id),
                  0);
        MainActor::runUntilQuiescent();
        // Remembered for TearDown, which closes each of them, including those that the test has
        // closed itself.
        sessions.push_back(id);
        return id;
    }
    // Insists on a reply, so it suits sessions without a dialog. A test that expects the mount to
    // ask for an account calls NCMountAsync directly.
    Reply mount(NCRequestID session, const std::string& share) {
        Reply reply;
        EXPECT_EQ(NCMountAsync(session, share, std::nullopt, Dictionary{{kNCKeelsonMountKey, true}},
                               MainActor::shared(), kNCDefaultRunLoopMode, recorder(reply)),
                  0);
        MainActor::runUntilQuiescent();
        EXPECT_TRUE(reply.arrived);
        return reply;
    }
    // Signs in with the URL's password and mounts the share: the mount point, or empty.
    fs::path mountShare(const std::string& share, Reply* mountReply = nullptr) {
        Reply session;
        const NCRequestID id = open(url(share, true), kNCUIOptionNoUI, session);
        EXPECT_EQ(session.status, 0) << NCStatusDescription(session.status);
        const Reply reply = mount(id, share);
        // The returned path is empty for any failure, so a caller that wants the reason takes it
        // from here.
        if (mountReply)
            *mountReply = reply;
        // The session is closed right after mounting, and the tests go on using the share: the
        // mount does not depend on the session staying open.
        NCCloseSessionAsync(id, MainActor::shared(), kNCDefaultRunLoopMode);
        const std::string* path = reply.result.value(kNCMountPathKey).string();
        return reply.status == 0 && path ? fs::path(*path) : fs::path();
    }

    std::shared_ptr<ManualMainQueue> mainQueue;
    std::shared_ptr<FakeSignInPrompt> prompt = std::make_shared<FakeSignInPrompt>();
    std::shared_ptr<MachineNetBackend> backend;
    std::vector<NCRequestID> sessions;
    fs::path folder;
};

TEST_F(MachineNetConnectTest, SignInIsCheckedByTheServer) {
    struct Case {
        const char* name;
        const char* password;
        int32_t status;
    };
    for (const Case& row : {Case{"right password", kPassword, 0},
                            Case{"wrong password", kWrongPassword, kNCStatusAuthenticationFailed},
                            Case{"no password", "", kNCStatusAuthenticationFailed}}) {
        SCOPED_TRACE(row.name);
        Reply reply;
        // The URL names no share, so the outcome depends on the account alone, and without a
        // dialog a refusal comes back as a status.
        const NCRequestID id = open(url("", true, row.password), kNCUIOptionNoUI, reply);
        ASSERT_TRUE(reply.arrived);
        EXPECT_EQ(reply.status, row.status) << NCStatusDescription(reply.status);
        if (row.status == 0) {
            EXPECT_EQ(*reply.result.value(kNCUserNameKey).string(), kUser);
        }
        NCCloseSessionAsync(id, MainActor::shared(), kNCDefaultRunLoopMode);
    }
}

TEST_F(MachineNetConnectTest, TheDialogAsksAgainAfterAWrongPasswordAndTheServerAcceptsTheRightOne) {
    Reply reply;
    // The URL has a user but no password, and open() returns while the dialog is still waiting for
    // one.
    const NCRequestID id = open(url(SambaServer::kWritableShare, false), kNCUIOptionForceUI, reply);
    ASSERT_EQ(prompt->requests.size(), 1u);
    EXPECT_EQ(prompt->requests[0].suggestedUser, kUser);
    EXPECT_EQ(prompt->requests[0].serverName, server()->host());
    ASSERT_TRUE(prompt->answer(SignInAnswer{kUser, kWrongPassword}));
    MainActor::runUntilQuiescent();
    ASSERT_EQ(prompt->requests.size(), 2u) << "a refused password is asked for again";
    EXPECT_TRUE(prompt->requests[1].problem);
    // A wrong password is settled between the dialog and the server; the caller hears nothing
    // until the sign-in succeeds or ends.
    EXPECT_FALSE(reply.arrived);
    ASSERT_TRUE(prompt->answer(SignInAnswer{kUser, kPassword}));
    MainActor::runUntilQuiescent();
    ASSERT_TRUE(reply.arrived);
    EXPECT_EQ(reply.status, 0) << NCStatusDescription(reply.status);
    EXPECT_EQ(*reply.result.value(kNCPasswordKey).string(), kPassword);
    NCCloseSessionAsync(id, MainActor::shared(), kNCDefaultRunLoopMode);
}

TEST_F(MachineNetConnectTest, TheShareListComesFromTheServerAndSignedInServersAreOffered) {
    Reply reply;
    const NCRequestID id = open(url("", true), kNCUIOptionNoUI, reply);
    ASSERT_EQ(reply.status, 0);
    std::vector<std::string> shares;
    // The list is returned directly and not through the queue. Joining at once means that the
    // vector is complete before it is searched.
    std::thread([&] { EXPECT_EQ(NCCopyShareList(id, shares), 0); }).join();
    for (const char* share :
         {SambaServer::kWritableShare, SambaServer::kReadOnlyShare, SambaServer::kForbiddenShare})
        EXPECT_NE(std::find(shares.begin(), shares.end(), share), shares.end()) << share;
    EXPECT_EQ(std::find(shares.begin(), shares.end(), "IPC$"), shares.end()) << "no service shares";
    NCCloseSessionAsync(id, MainActor::shared(), kNCDefaultRunLoopMode);

    // Signing in twice to the same server must still give one entry, and it lists the mounted
    // share, not all those the server offers.
    ASSERT_FALSE(mountShare(SambaServer::kWritableShare).empty());
    const auto servers = backend->servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].host, server()->host());
    EXPECT_EQ(servers[0].port, server()->port());
    EXPECT_EQ(servers[0].shares, std::vector<std::string>{SambaServer::kWritableShare});
    EXPECT_FALSE(servers[0].discovered);
}

TEST_F(MachineNetConnectTest, AMountedShareIsAFileSystemForReal) {
    const fs::path point = mountShare(SambaServer::kWritableShare);
    ASSERT_FALSE(point.empty());
    EXPECT_EQ(point, backend->mountsDirectory() / SambaServer::kWritableShare);
    EXPECT_TRUE(mounted(point));
    const fs::path served = server()->shareFolder(SambaServer::kWritableShare);

    // The trailing slash is deliberate: a path inside or at the mount has to be recognised however
    // it is written.
    const auto info = NCMountInfoForPath(point.string() + "/");
    ASSERT_TRUE(info);
    // The user is part of the remount URL, but the password must not be.
    EXPECT_EQ(info->remountURL.absoluteString(),
              "smb://alex@127.0.0.1:" + std::to_string(server()->port()) + "/Backups");
    EXPECT_EQ(info->shareName, SambaServer::kWritableShare);
    EXPECT_EQ(info->access, world::AccessRight::ReadWrite);
    EXPECT_TRUE(info->supportsBackupDiskImages);
    EXPECT_TRUE(NCCheckAccess(point, kNCAccessRead | kNCAccessWrite | kNCAccessAppend));
    EXPECT_EQ(NCConfigureReconnect(point, false, false), 0);

    // Create, write, append, fsync, rename, mkdir, truncate, unlink: each reaches the server's folder.
    {
        // O_EXCL makes the call fail if the file is already there, so this is really a creation.
        const int fd = ::open((point / "notes.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, "first ", 6), 6);
        EXPECT_EQ(::fsync(fd), 0);
        ::close(fd);
        // Opened anew, so the position starts at 0 and only O_APPEND can put "second" behind
        // "first ".
        const int append = ::open((point / "notes.txt").c_str(), O_WRONLY | O_APPEND);
        EXPECT_EQ(::write(append, "second", 6), 6);
        ::close(append);
    }
    // Read from the server's own folder, so data that had stopped in a cache on the mount's side
    // would be missing.
    EXPECT_EQ(contentsOf(served / "notes.txt"), "first second");
    ASSERT_EQ(::mkdir((point / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::rename((point / "notes.txt").c_str(), (point / "folder" / "moved.txt").c_str()), 0);
    EXPECT_FALSE(fs::exists(served / "notes.txt"));
    EXPECT_EQ(contentsOf(point / "folder" / "moved.txt"), "first second");
    // A rename onto an existing file replaces it, as a file written beside and renamed into place needs.
    std::ofstream(point / "folder" / "old.txt") << "old";
    ASSERT_EQ(::rename((point / "folder" / "old.txt").c_str(), (point / "folder" / "moved.txt").c_str()), 0);
    EXPECT_EQ(contentsOf(served / "folder" / "moved.txt"), "old");
    std::ofstream(point / "folder" / "moved.txt") << "first second";
    // Cutting "first second" to 5 bytes leaves "first".
    ASSERT_EQ(::truncate((point / "folder" / "moved.txt").c_str(), 5), 0);
    EXPECT_EQ(contentsOf(served / "folder" / "moved.txt"), "first");
    ASSERT_EQ(::unlink((point / "folder" / "moved.txt").c_str()), 0);
    EXPECT_FALSE(fs::exists(served / "folder" / "moved.txt"));
    // rmdir works only on an empty folder, so this also confirms that both the renamed and the
    // deleted file are gone.
    EXPECT_EQ(::rmdir((point / "folder").c_str()), 0);
    // What the server's side writes shows through the mount.
    std::ofstream(served / "from-server.txt") << "hello";
    EXPECT_EQ(contentsOf(point / "from-server.txt"), "hello");

    // Its size and free room are the server's (the capacity checks read them).
    struct statvfs onMount {
    }, onServer{};
    ASSERT_EQ(::statvfs(point.c_str(), &onMount), 0);
    ASSERT_EQ(::statvfs(served.c_str(), &onServer), 0);
    // Blocks are counted in units of f_frsize, which may differ between the two sides, so the
    // totals are compared in bytes, with 1% to spare.
    const double mountBytes = static_cast<double>(onMount.f_blocks) * static_cast<double>(onMount.f_frsize);
    const double serverBytes =
        static_cast<double>(onServer.f_blocks) * static_cast<double>(onServer.f_frsize);
    EXPECT_NEAR(mountBytes / serverBytes, 1.0, 0.01);

    // A large sparse file: a 2 GiB image takes no room on the server until it is written.
    const fs::path image = point / "Studio.img";
    {
        const int fd = ::open(image.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // 2 shifted left by 30 is 2147483648, one more than a signed 32-bit number can hold, so a
        // size cut to 32 bits anywhere on the way would fail here.
        ASSERT_EQ(::ftruncate(fd, int64_t{2} << 30), 0);
        const char block[] = "end of the image";
        // The block is 17 bytes with its terminator, which is written and read back too, so the
        // string comparison below has an end. It starts 4096 bytes before the end of the file.
        EXPECT_EQ(::pwrite(fd, block, sizeof block, (int64_t{2} << 30) - 4096),
                  static_cast<ssize_t>(sizeof block));
        char back[sizeof block] = {};
        EXPECT_EQ(::pread(fd, back, sizeof back, (int64_t{2} << 30) - 4096),
                  static_cast<ssize_t>(sizeof back));
        EXPECT_STREQ(back, block);
        // Starts with a 1 so that a read which left the buffer untouched would not pass for zeros.
        // The offset of 1 MiB lies in the part never written.
        char zeros[16] = {1};
        EXPECT_EQ(::pread(fd, zeros, sizeof zeros, 1 << 20), 16);
        EXPECT_EQ(std::string(zeros, 16), std::string(16, '\0')) << "a hole reads as zeros";
        ::close(fd);
    }
    struct stat st {};
    ASSERT_EQ(::stat((served / "Studio.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, int64_t{2} << 30);
    // st_blocks counts units of 512 bytes. The limit is 16 MiB, far below the 2 GiB that a fully
    // allocated file would take.
    EXPECT_LT(st.st_blocks * 512, int64_t{16} << 20) << "the server keeps it sparse";

    // The daemon's images will be loop devices over such a file: attach one, write through it, read back.
    if (::access("/dev/loop-control", R_OK | W_OK) == 0) {
        std::string device;
        // losetup picks a free device and prints its name with a newline, which has to be stripped
        // before the name is opened.
        ASSERT_EQ(runProgram({"losetup", "--find", "--show", image.string()}, &device), 0);
        while (!device.empty() && device.back() == '\n')
            device.pop_back();
        ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
        const int fd = ::open(device.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'k');
        EXPECT_EQ(::pwrite(fd, block.data(), block.size(), 1 << 20), 4096);
        // Pushes the data out of the device's cache into the file behind it, so that the read on
        // the server's side below can find it.
        EXPECT_EQ(::fsync(fd), 0);
        ::close(fd);
        EXPECT_EQ(runProgram({"losetup", "--detach", device}), 0);
        // The kernel lets go of the file once nobody (udev's probe, say) has the device open any more, and
        // closes it a moment later still; until then the share is in use.
        const fs::path backing =
            fs::path("/sys/block") / fs::path(device).filename() / "loop" / "backing_file";
        // For /dev/loop3 this is /sys/block/loop3/loop/backing_file, an entry that exists only
        // while the device has a file attached.
        EXPECT_TRUE(eventually([&] { return !fs::exists(backing); }, 10s));
        const int check = ::open((served / "Studio.img").c_str(), O_RDONLY);
        std::string back(4096, '\0');
        EXPECT_EQ(::pread(check, back.data(), back.size(), 1 << 20), 4096);
        ::close(check);
        EXPECT_EQ(back, block) << "what the loop device wrote is in the file on the server";
    }

    int32_t unmounted = kNCStatusMountInUse;
    // Retries only while the mount is in use. Any other status, success or error, ends the wait at
    // once and is judged on the next line.
    EXPECT_TRUE(eventually([&] { return (unmounted = NCUnmount(point)) != kNCStatusMountInUse; }, 10s));
    ASSERT_EQ(unmounted, 0) << NCStatusDescription(unmounted);
    EXPECT_FALSE(mounted(point));
    EXPECT_FALSE(fs::exists(point)) << "the mount point goes with the mount";
    EXPECT_TRUE(fs::exists(served / "Studio.img")) << "the share keeps what was written";
    EXPECT_FALSE(NCMountInfoForPath(point));
    EXPECT_EQ(NCUnmount(point), kNCStatusNotMounted);
}

TEST_F(MachineNetConnectTest, AMountInUseStaysUnlessForced) {
    const fs::path point = mountShare(SambaServer::kWritableShare);
    ASSERT_FALSE(point.empty());
    const int fd = ::open((point / "open.txt").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The open descriptor is what keeps the mount busy.
    EXPECT_EQ(NCUnmount(point), kNCStatusMountInUse);
    EXPECT_TRUE(mounted(point));
    // The second argument forces the unmount although the file is still open.
    EXPECT_EQ(NCUnmount(point, 1), 0);
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return !mounted(point); }, 10s));
}

TEST_F(MachineNetConnectTest, SharesWithoutWriteOrAnyAccessGiveTheAccessErrors) {
    // Read-only: it mounts (read-only in the mount table too) but the capability check refuses it.
    const fs::path point = mountShare(SambaServer::kReadOnlyShare);
    ASSERT_FALSE(point.empty());
    const auto info = NCMountInfoForPath(point);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->access, world::AccessRight::ReadOnly);
    EXPECT_FALSE(info->supportsBackupDiskImages);
    EXPECT_TRUE(NCCheckAccess(point, kNCAccessRead));
    EXPECT_FALSE(NCCheckAccess(point, kNCAccessRead | kNCAccessWrite | kNCAccessAppend));
    // The same question put to the back end gives a status with the reason, where NCCheckAccess
    // answers just yes or no.
    EXPECT_EQ(backend->checkAccess(point, kNCAccessRead | kNCAccessWrite), kNCStatusAccessDenied);
    EXPECT_LT(::open((point / "new.txt").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    // Looked at on the server's side: neither the access checks nor the refused open may have left
    // a file.
    EXPECT_TRUE(fs::is_empty(server()->shareFolder(SambaServer::kReadOnlyShare))) << "no probe left behind";
    EXPECT_EQ(NCUnmount(point), 0);

    // No access at all: the mount itself is refused.
    Reply refused;
    EXPECT_TRUE(mountShare(SambaServer::kForbiddenShare, &refused).empty());
    EXPECT_EQ(refused.status, kNCStatusAccessDenied) << NCStatusDescription(refused.status);
    EXPECT_TRUE(fs::is_empty(backend->mountsDirectory())) << "a refused mount leaves no folder";
}

TEST_F(MachineNetConnectTest, AShareTheAccountMayNotUseAsksForAnotherAccountWhenTheSessionHasADialog) {
    Reply session;
    const NCRequestID id = open(url(SambaServer::kForbiddenShare, false), kNCUIOptionForceUI, session);
    // The server accepts this account for the session; it is the share that refuses it later.
    ASSERT_TRUE(prompt->answer(SignInAnswer{kUser, kPassword}));
    MainActor::runUntilQuiescent();
    ASSERT_EQ(session.status, 0);
    Reply reply;
    // The mount() helper is no use here, because the reply has to stay out while the dialog is
    // open.
    ASSERT_EQ(NCMountAsync(id, SambaServer::kForbiddenShare, std::nullopt, {}, MainActor::shared(),
                           kNCDefaultRunLoopMode, recorder(reply)),
              0);
    MainActor::runUntilQuiescent();
    ASSERT_EQ(prompt->requests.size(), 2u) << "the mount dialog";
    EXPECT_EQ(prompt->requests[1].shareName, SambaServer::kForbiddenShare);
    EXPECT_FALSE(reply.arrived);
    // No credentials stands for Cancel, which ends the mount with its own status instead of the
    // access error.
    ASSERT_TRUE(prompt->answer(std::nullopt));
    MainActor::runUntilQuiescent();
    ASSERT_TRUE(reply.arrived);
    EXPECT_EQ(reply.status, kNCStatusUserCancelled);
    EXPECT_TRUE(fs::is_empty(backend->mountsDirectory()));
}

TEST_F(MachineNetConnectTest, AStoppedServerIsUnavailableAndReachableAgainOnceRestarted) {
    const fs::path point = mountShare(SambaServer::kWritableShare);
    ASSERT_FALSE(point.empty());
    server()->stop();
    // A mount whose server went away answers with errors at once rather than hanging.
    std::error_code code;
    EXPECT_FALSE(fs::exists(point / "missing.txt", code));
    // For a file that is merely absent, exists() returns false and clears the code, so a set code
    // shows that the lookup itself failed.
    EXPECT_TRUE(code) << "the lost connection is an error, not an absent file";
    EXPECT_LT(::open((point / "written.txt").c_str(), O_WRONLY | O_CREAT, 0644), 0);

    Reply reply;
    open(url(SambaServer::kWritableShare, true), kNCUIOptionNoUI, reply);
    ASSERT_TRUE(reply.arrived);
    EXPECT_EQ(reply.status, kNCStatusServerNotFound) << NCStatusDescription(reply.status);
    // With the dialog: no password is asked for a server that is not there.
    Reply asked;
    open(url(SambaServer::kWritableShare, false), kNCUIOptionForceUI, asked);
    // The server has to be found missing before the dialog comes up, even though this session
    // demands one.
    EXPECT_TRUE(prompt->requests.empty());
    EXPECT_EQ(asked.status, kNCStatusServerNotFound);

    ASSERT_TRUE(server()->restart(&problem())) << problem();
    // The same mount reaches the server again.
    std::ofstream(point / "after-restart.txt") << "again";
    // Nothing was mounted again in between, so the write went through the mount made before the
    // stop.
    EXPECT_EQ(contentsOf(server()->shareFolder(SambaServer::kWritableShare) / "after-restart.txt"), "again");
    Reply session;
    open(url("", true), kNCUIOptionNoUI, session);
    EXPECT_EQ(session.status, 0);
    EXPECT_EQ(NCUnmount(point), 0);
}

TEST_F(MachineNetConnectTest, NoMountOutlivesItsOwner) {
    // The helper killed outright: fusermount3's watch (auto_unmount) takes the mount down.
    const fs::path killed = mountShare(SambaServer::kWritableShare);
    ASSERT_FALSE(killed.empty());
    const pid_t helper = backend->helperProcess(killed);
    // helperProcess() gives -1 when there is no helper, and kill() with -1 would signal every
    // process it may reach, so the test must stop here in that case.
    ASSERT_GT(helper, 0);
    ::kill(helper, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !mounted(killed); }, 10s)) << "no stale mount after a killed helper";
    // The mount is already gone, so there is nothing to unmount, but the leftover folder is
    // expected to be removed by now.
    EXPECT_EQ(NCUnmount(killed), kNCStatusNotMounted);
    EXPECT_FALSE(fs::exists(killed)) << "its mount point is removed once the helper is reaped";
    EXPECT_EQ(backend->helperProcess(killed), -1);

    // The owner gone (here: the back end that made the mount, as when the pane's process ends): the helper
    // sees its owner pipe close, unmounts and ends.
    const fs::path owned = mountShare(SambaServer::kReadOnlyShare);
    ASSERT_FALSE(owned.empty());
    const pid_t second = backend->helperProcess(owned);
    // The installed back end is a second reference; unless it is dropped first, the reset below
    // would not destroy the object.
    nc::useNetBackend(nullptr);
    backend.reset();
    EXPECT_FALSE(mounted(owned));
    // Signal 0 only asks whether the process exists. One that has ended but was not reaped still
    // exists, so this also shows that it was waited for.
    EXPECT_NE(::kill(second, 0), 0) << "the helper ended";
    // TearDown returns early without a back end and would leave the folder behind, so it gets a
    // new one.
    backend = MachineNetBackend::create(
        MachineNetBackend::Options{folder / "mounts", folder / "servers.plist", {}, false});
}

// The pane mounts as its user: the helper goes through the set-user-ID fusermount3, only that user reaches
// the mount (root neither), and closing the owner pipe takes it down again.
TEST_F(MachineNetConnectTest, AnUnprivilegedUserMountsForItselfOnly) {
    const char* binaries = std::getenv("KL_BINARY_DIR");
    ASSERT_TRUE(binaries) << "ctest sets KL_BINARY_DIR";
    const fs::path helper = fs::path(binaries) / "bin" / "keelson-smbfs";
    constexpr uid_t kNobody = 65534;
    // mkdtemp creates the folder for its owner only. Another user needs the execute bit to pass
    // through to the mount point, but not the right to list the folder.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path point = folder / "user-mount";
    ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
    // Handing the mount point to another user takes root's rights, so the test has to run with
    // them.
    ASSERT_EQ(::chown(point.c_str(), kNobody, kNobody), 0);

    // The URL carries no credentials and the user is an argument of its own. The password is
    // passed separately from the argument list, which other processes could read.
    const auto started =
        spawnOwnedHelper(asTestUser({helper.string(), "--url", server()->url(SambaServer::kWritableShare),
                                     "--mount-point", point.string(), "--user", kUser}),
                         kPassword);
    ASSERT_TRUE(started);
    ASSERT_EQ(started->written, static_cast<ssize_t>(std::strlen(kPassword)));
    EXPECT_GT(started->read, 0);
    EXPECT_EQ(started->said, "ready rw\n");

    EXPECT_TRUE(mounted(point));
    std::string said;
    // With "sh -c" the first argument after the script becomes $0, so the path reaches the script
    // without being pasted into its text.
    EXPECT_EQ(runProgram(asTestUser({"sh", "-c", "echo hello > \"$0/user.txt\" && cat \"$0/user.txt\"",
                                     point.string()}),
                         &said),
              0);
    EXPECT_EQ(said, "hello\n");
    EXPECT_EQ(contentsOf(server()->shareFolder(SambaServer::kWritableShare) / "user.txt"), "hello\n");
    EXPECT_NE(::access((point / "user.txt").c_str(), R_OK), 0) << "another user, root too, is kept out";

    ::close(started->owner);
    // Closing the owner descriptor is the only signal given; the helper has to notice it and
    // unmount by itself.
    EXPECT_TRUE(eventually([&] { return !mounted(point); }, 10s));
    int status = 0;
    // Waits for the helper to end and collects it, so no zombie remains.
    EXPECT_EQ(::waitpid(started->pid, &status, 0), started->pid);
}

TEST_F(MachineNetConnectTest, NoPasswordInAnyLogOrFile) {
    // Capturing starts before the first sign-in, so the refused attempt is covered as well.
    log::ScopedCapture logs;
    Reply wrong;
    open(url("", true, kWrongPassword), kNCUIOptionNoUI, wrong);
    EXPECT_EQ(wrong.status, kNCStatusAuthenticationFailed);
    const fs::path point = mountShare(SambaServer::kWritableShare);
    ASSERT_FALSE(point.empty());
    // The command line and the mount table are read while the share is mounted, because the helper
    // and its entry are gone after the unmount.
    const pid_t helper = backend->helperProcess(point);
    const std::string commandLine = contentsOf("/proc/" + std::to_string(helper) + "/cmdline");
    const std::string mountTable = contentsOf("/proc/self/mountinfo");
    ASSERT_EQ(NCUnmount(point), 0);

    for (const char* secret : {kPassword, kWrongPassword}) {
        SCOPED_TRACE(secret);
        for (const auto& record : logs->records())
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        EXPECT_EQ(commandLine.find(secret), std::string::npos) << "the helper's arguments";
        EXPECT_EQ(mountTable.find(secret), std::string::npos) << "the mount table";
        // Covers the test's own folder, with the servers file in it, and Samba's logs. The share
        // is unmounted by now, so the walk stays out of it.
        for (const fs::path& root : {folder, server()->logFolder()})
            for (const auto& entry : fs::recursive_directory_iterator(root))
                if (entry.is_regular_file()) {
                    EXPECT_EQ(contentsOf(entry.path()).find(secret), std::string::npos) << entry.path();
                }
    }
    EXPECT_FALSE(logs->records().empty()) << "the grep looked at something";
}

TEST(MachineNetDiscovery, AvahiAnnouncementsBecomeServersOnce) {
    // Escapes are a backslash and three decimal digits: \032 is character 32, a blank, and \059 is
    // a semicolon. The latter is also the field separator, so lines have to be split before the
    // escapes are decoded.
    const std::string output = "+;eth0;IPv4;Office\\032NAS;_smb._tcp;local\n"
                               "=;eth0;IPv4;Office\\032NAS;_smb._tcp;local;nas.local;192.168.1.20;445;\"\"\n"
                               "=;eth0;IPv6;Office\\032NAS;_smb._tcp;local;nas.local;fe80::1;445;\"\"\n"
                               "=;eth0;IPv4;Lab\\059Box;_smb._tcp;local;lab.local;192.168.1.30;4455;\"\"\n"
                               "=;eth0;IPv4;Printer;_ipp._tcp;local;printer.local;192.168.1.40;631;\"\"\n"
                               "=;broken\n";
    const auto servers = MachineNetBackend::parseAvahiBrowse(output);
    // Six lines give two servers: the "+" line has no host yet, the IPv6 line repeats the first
    // server, the printer is another service type and the last line has too few fields.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].displayName, "Office NAS");
    EXPECT_EQ(servers[0].host, "nas.local");
    // 445 is the standard SMB port, so it is dropped, while 4455 below is kept.
    EXPECT_FALSE(servers[0].port) << "the standard port is left out";
    EXPECT_TRUE(servers[0].discovered);
    EXPECT_EQ(servers[1].displayName, "Lab;Box");
    EXPECT_EQ(servers[1].port, 4455);
}

} // namespace
