// keelsond itself: the real program on a test world, driven over its socket as the pane drives it.

#include "IPC/BackupDaemonMessenger.h"
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Keelson/URLAdditions.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/IPC/IPCError.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "tests/Daemon/DaemonTesting.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/DiskFixtures.h"
#include "tests/Support/KeelsondChild.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that keelsond
// inherits the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using kl::test::read;
using kl::test::write;
using namespace std::chrono_literals;
using kl::Dictionary;
using kl::Value;

// The result code of a backup ended by a stop message. It comes without an Error entry.
constexpr int64_t kCancelled = 2006;

// Counts matches that do not overlap, because the search resumes behind each match: "aa" occurs
// twice in "aaaa", at 0 and 2. `part` must not be empty, or the search would never move on.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Uses lstat, so a symbolic link reports its own inode and not its target's. Equal numbers within
// one volume mean two names for the same stored file.
ino_t inode(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
}

class Keelsond : public ::testing::Test {
protected:
    static std::string program() { return kl::test::keelsondProgram(); }

    void SetUp() override {
        if (program().empty() || !fs::exists(program()))
            GTEST_SKIP() << "keelsond is not built here";
        kl::MainActor::installManualQueue();
        const auto made = kl::test::backUpDataToBackups(world, configuration);
        source = made.source;
        destinationRoot = made.destinationRoot;
        destinationID = made.destinationID;
        ASSERT_FALSE(destinationID.empty());
        write(source / "Users/alex/notes.txt", "notes");
        write(source / "Users/alex/photo.raw", std::string(40'000, 'p'));
        write(source / "Users/alex/Library/Caches/cache.db", "cached");
        write(source / "Users/alex/skip-here.txt", "excluded from this destination only");
        kl::Error error;
        ASSERT_TRUE(configuration.addExcludedPaths(
            {kl::URL::fileURL((source / "Users/alex/Library/Caches").string(), true)}, std::nullopt, &error))
            << error.description();
        ASSERT_TRUE(configuration.addExcludedPaths(
            {kl::URL::fileURL((source / "Users/alex/skip-here.txt").string())}, destinationID, &error))
            << error.description();
        start();
    }

    void TearDown() override {
        if (pid > 0) {
            EXPECT_TRUE(kl::test::stopKeelsond(pid)) << "keelsond ends cleanly on SIGTERM";
        }
        kl::MainActor::installManualQueue();
    }

    // Starts keelsond and waits until it says it listens.
    void start() {
        pid = kl::test::spawnAndAwait({program(), "--world", world.root().string(), "--foreground"},
                                      world.root() / "keelsond.stderr", "listening");
        ASSERT_GT(pid, 0) << "keelsond did not start: " << read(world.root() / "keelsond.stderr");
    }

    Value entry() const {
        return kl::test::destinationStatus(world->root() / "daemon" / "status.plist", destinationID);
    }

    // Polls the status until the condition holds (the daemon rewrites it at every change).
    bool waitFor(const std::function<bool(const Value& entry)>& condition,
                 std::chrono::seconds limit = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition(entry()))
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // An attempt that ended after `since`.
    bool waitForAttemptAfter(std::optional<kl::Date> since) const {
        return waitFor([&](const Value& e) { return kl::test::attemptEndedAfter(e, since); });
    }
    bool waitForLog(const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read(world->logFilePath()).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::vector<fs::path> snapshots() const {
        std::vector<fs::path> found;
        std::error_code code;
        // With the error code passed in, a folder that does not exist yet gives an empty loop
        // instead of an exception.
        for (const auto& item : fs::directory_iterator(destinationRoot / "Backups.keelson", code))
            if (item.is_directory() && !item.path().filename().string().starts_with("."))
                found.push_back(item.path());
        // Directory order is arbitrary. Snapshot names follow the time they were made, so after
        // sorting index 0 is the oldest.
        std::sort(found.begin(), found.end());
        return found;
    }
    // The counterpart of snapshots(): entries starting with a dot, files as well as folders, which
    // a finished or cancelled backup should not leave behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        std::error_code code;
        for (const auto& item : fs::directory_iterator(destinationRoot / "Backups.keelson", code))
            if (item.path().filename().string().starts_with("."))
                found.push_back(item.path().filename().string());
        return found;
    }

    // Builds a message by hand, so a test can send what it likes, such as the unknown id 42 or a
    // number for DestinationID.
    Dictionary raw(uint64_t id, Dictionary rest = {}) const {
        Dictionary message{{kBackupMessageIdIPCKey, id}};
        for (const auto& [key, value] : rest)
            message.set(key, value);
        return message;
    }
    // A password check through the messenger: the handler's code, delivered on the main actor.
    int32_t validate(const fs::path& image) const {
        std::optional<int32_t> result;
        BackupDaemonMessenger().validateKeychainPasswordForDiskImageURL(
            kl::URL::fileURL(image.string(), true), [&](int32_t code) {
                EXPECT_TRUE(kl::MainActor::shared().isCurrent());
                result = code;
            });
        // The answer is delivered through the manual queue, so this thread has to keep running it;
        // a plain blocking wait would never see `result` filled.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!result && std::chrono::steady_clock::now() < deadline) {
            kl::MainActor::runUntilIdle();
            std::this_thread::sleep_for(2ms);
        }
        // -1 stands for no answer within 30 seconds and differs from the codes the tests expect:
        // 0, 2, 22 and 80.
        return result.value_or(-1);
    }

    kl::test::TestWorld world;
    kl::KLConfiguration configuration;
    fs::path source, destinationRoot;
    std::string destinationID;
    // Stays -1 until posix_spawn fills it in; TearDown uses that to tell whether there is a daemon
    // to stop.
    pid_t pid = -1;
};

TEST_F(Keelsond, BacksUpSharesUnchangedFilesAndVerifies) {
    // First backup, as the pane's messenger sends it.
    BackupDaemonMessenger().startBackupAttemptForDestinationID(destinationID);
    ASSERT_TRUE(waitForAttemptAfter(std::nullopt)) << entry().description();
    EXPECT_EQ(entry()["LastBackupResultCode"].int64(), 0) << entry().description();
    EXPECT_TRUE(entry()["Error"].isNull());
    ASSERT_EQ(snapshots().size(), 1u);
    const fs::path first = snapshots()[0] / "Data";
    EXPECT_EQ(read(first / "Users/alex/notes.txt"), "notes");
    EXPECT_EQ(read(first / "Users/alex/photo.raw").size(), 40'000u);
    EXPECT_FALSE(fs::exists(first / "Users/alex/Library/Caches")) << "excluded from every destination";
    EXPECT_FALSE(fs::exists(first / "Users/alex/skip-here.txt")) << "excluded from this destination";
    EXPECT_TRUE(fs::exists(first / "Users/alex/Library")) << "only the excluded folder is left out";
    EXPECT_EQ(entry()["NewestBackupDate"].date(), entry()["OldestBackupDate"].date());
    const Value info =
        kl::PropertyList::read(read(destinationRoot / "Backups.keelson/Info.plist")).value_or(Value());
    EXPECT_EQ(*info["HostUUID"].string(), kl::KLSystemInformation::hostUUID());

    // Second backup, a bare frame this time, within the same second or not (the store names it after the
    // first either way): unchanged files are the same inodes.
    write(source / "Users/alex/notes.txt", "notes, edited");
    const auto firstAttempt = entry()["LastBackupDate"].date();
    ASSERT_TRUE(kl::IPCConnection(world->socketPath())
                    .send(raw(kl::kKeelsondStartBackupMessage, {{"DestinationID", destinationID},
                                                                {"SuppressDestinationRotation", true},
                                                                {"ForceConsistencyScan", false}})));
    ASSERT_TRUE(waitForAttemptAfter(firstAttempt)) << entry().description();
    EXPECT_EQ(entry()["LastBackupResultCode"].int64(), 0) << entry().description();
    ASSERT_EQ(snapshots().size(), 2u);
    const fs::path second = snapshots()[1] / "Data";
    EXPECT_EQ(inode(first / "Users/alex/photo.raw"), inode(second / "Users/alex/photo.raw"));
    EXPECT_NE(inode(first / "Users/alex/notes.txt"), inode(second / "Users/alex/notes.txt"));
    EXPECT_EQ(read(second / "Users/alex/notes.txt"), "notes, edited");
    EXPECT_EQ(read(first / "Users/alex/notes.txt"), "notes");
    EXPECT_LT(*entry()["OldestBackupDate"].date(), *entry()["NewestBackupDate"].date());

    // Verification: sound, then damaged.
    BackupDaemonMessenger().startHealthCheckForDestinationID(destinationID);
    ASSERT_TRUE(waitFor([](const Value& e) {
        return e["Phase"].isNull() && e["HealthCheck"]["Date"].date();
    })) << entry().description();
    EXPECT_EQ(entry()["HealthCheck"]["ResultCode"].int64(), 0) << entry().description();
    const auto checked = entry()["HealthCheck"]["Date"].date();
    {
        std::fstream file(second / "Users/alex/notes.txt", std::ios::in | std::ios::out | std::ios::binary);
        file << "NOTES";
    }
    BackupDaemonMessenger().startHealthCheckForDestinationID(destinationID);
    ASSERT_TRUE(waitFor([&](const Value& e) {
        return e["Phase"].isNull() && e["HealthCheck"]["Date"].date() &&
               *e["HealthCheck"]["Date"].date() > *checked;
    })) << entry().description();
    EXPECT_EQ(entry()["HealthCheck"]["ResultCode"].int64(), 501);
    ASSERT_TRUE(entry()["HealthCheck"]["Findings"].array());
    EXPECT_THAT(*entry()["HealthCheck"]["Findings"][0].string(), ::testing::HasSubstr("notes.txt"));
    EXPECT_EQ(entry()["Error"]["Code"].int64(), 501);
    ASSERT_TRUE(entry()["Error"]["RecoveryOptions"].array());
    EXPECT_EQ(*entry()["Error"]["RecoveryOptions"][0].string(), "Back Up Later");
    EXPECT_EQ(*entry()["Error"]["RecoveryOptions"][1].string(), "Start New Backup");
}

TEST_F(Keelsond, ACancelledBackupLeavesNoPartialSnapshot) {
    // Big enough that the stop arrives while it copies.
    { std::ofstream big(source / "big.bin", std::ios::binary); }
    // Extending the empty file sets its size without writing 1.5 GB here; the added part reads as
    // zeros. The daemon still has all those bytes to go through.
    fs::resize_file(source / "big.bin", 1'500'000'000);
    BackupDaemonMessenger().startBackupAttempt();
    // The phase the pane shows while it runs: copying, with its progress.
    ASSERT_TRUE(waitFor([](const Value& e) {
        // The name is tested for presence before it is dereferenced, since there is no phase until
        // the daemon has begun.
        return e["Phase"]["Name"].string() && *e["Phase"]["Name"].string() == "Copying" &&
               e["Phase"]["Fraction"].real();
    })) << entry().description();
    // One copy for all the checks below, so that they describe the same moment while the daemon
    // keeps rewriting the file.
    const Value phase = entry()["Phase"];
    EXPECT_EQ(*phase["Activity"].string(), "Backup");
    EXPECT_GE(*phase["Fraction"].real(), 0.0);
    EXPECT_LT(*phase["Fraction"].real(), 1.0);
    // At least, not exactly: the small files from SetUp may count towards the total too.
    EXPECT_GE(phase["BytesTotal"].int64(), 1'500'000'000);
    EXPECT_TRUE(phase["StartedAt"].date());
    // What the pane's stream makes of it: the destination's phase with its progress and text.
    const auto snapshot = kl::IntegratedViewModel::make(configuration, world.shared());
    const auto* shown = snapshot.destinationViewModels.find(destinationID);
    // Must stop the test here, because the following lines go through the pointer.
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(shown->lastPhase.has_value()) << shown->description();
    EXPECT_TRUE(shown->lastPhase->totalProgressBarFraction.has_value());
    EXPECT_FALSE(shown->lastPhase->phaseDescription(kl::UIComponent::settings).empty());
    // Has to arrive while the copy is still running; a backup that had already finished would
    // report 0 and leave a snapshot.
    BackupDaemonMessenger().stopBackUpAttempt();
    ASSERT_TRUE(waitForAttemptAfter(std::nullopt)) << entry().description();
    EXPECT_EQ(entry()["LastBackupResultCode"].int64(), kCancelled) << entry().description();
    EXPECT_TRUE(entry()["Error"].isNull()) << "a stop the user asked for is no error";
    // Neither a finished snapshot nor a dot-named working entry may remain after the stop.
    EXPECT_TRUE(snapshots().empty());
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(Keelsond, AnInjectedFailureReachesThePaneAsTheDaemonsStatus) {
    // As `keelson-world set-fault keelsond backup 1008` injects it, into the running daemon.
    ASSERT_TRUE(world->setFault({"keelsond", "backup", 1008, 1}));
    BackupDaemonMessenger().startBackupAttemptForDestinationID(destinationID);
    ASSERT_TRUE(waitForAttemptAfter(std::nullopt)) << entry().description();
    EXPECT_EQ(entry()["LastBackupResultCode"].int64(), 1008) << entry().description();
    EXPECT_FALSE(fs::exists(destinationRoot / "Backups.keelson")) << "the failed attempt wrote nothing";
    const auto snapshot = kl::IntegratedViewModel::make(configuration, world.shared());
    const auto* shown = snapshot.destinationViewModels.find(destinationID);
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(shown->userVisibleError) << shown->description();
    EXPECT_EQ(shown->userVisibleError->code(), 1008);
    EXPECT_EQ(shown->userVisibleError->localizedRecoveryOptions(),
              (std::vector<std::string>{"Trust This Disk", "Back Up Later"}));

    // The fault is used up: the next backup is a real one.
    const auto failed = entry()["LastBackupDate"].date();
    BackupDaemonMessenger().startBackupAttemptForDestinationID(destinationID);
    ASSERT_TRUE(waitForAttemptAfter(failed)) << entry().description();
    EXPECT_EQ(entry()["LastBackupResultCode"].int64(), 0) << entry().description();
    EXPECT_TRUE(entry()["Error"].isNull());
    EXPECT_EQ(snapshots().size(), 1u);
}

TEST_F(Keelsond, ChecksTheSystemKeychainsPasswordOfADiskImage) {
    kl::Error error;
    const auto image =
        kl::KLDiskImage::create(kl::URL::fileURL(destinationRoot.string(), true),
                                {"Studio", "HOST", "Backups of Studio", std::string("right one")}, &error);
    ASSERT_TRUE(image) << error.description();
    const auto info = image->imageInfoOpenEncryption(false, &error);
    ASSERT_TRUE(info) << error.description();
    // The stored password is looked up by the image's own encryption UUID together with a service
    // name made from the computer's name.
    const std::string uuid =
        *info->value(kl::kDiskImageEncryptionInfoKey)[kl::kDiskImageEncryptionUUIDKey].string();
    const std::string service = kl::KLSystemInformation::computerName() + ".slabpack";
    // Written to by this process and read by the daemon in its own, which works because both use
    // the same world.
    kl::WorldSystemKeychain keychain(world.shared());
    const fs::path path = image->url().path();

    EXPECT_EQ(validate(path), 80) << "no password stored yet";
    ASSERT_TRUE(keychain.storeSystemKeychainPassword("right one", uuid, service));
    EXPECT_EQ(validate(path), 0);
    // Stored under the same UUID and service as the right password, so the daemon now finds this
    // one. A wrong password gives 80, just as a missing one does.
    ASSERT_TRUE(keychain.storeSystemKeychainPassword("wrong one", uuid, service));
    EXPECT_EQ(validate(path), 80);
    // An image that does not exist gives 2, so it can be told from a password problem. The next
    // path exists but lies outside the allowed places and gives 22.
    EXPECT_EQ(validate(destinationRoot / "Nobody.slabpack"), 2);
    EXPECT_EQ(validate("/etc"), 22) << "only images on the world's volumes and shares";
    // Both passwords have been through the daemon by now, one accepted and one rejected, and
    // neither may appear in its log.
    const std::string log = read(world->logFilePath());
    EXPECT_EQ(log.find("right one"), std::string::npos);
    EXPECT_EQ(log.find("wrong one"), std::string::npos);
}

TEST_F(Keelsond, MountsANewNetworkDestinationMakesItsImageAndUnmountsIt) {
    // As the pane leaves a new network destination: recorded while mounted, passwords stored, unmounted.
    kl::test::addShare(world, "nas.local",
                       {.name = "Backups", .access = {{"alex", kl::world::AccessRight::ReadWrite}}});
    const fs::path mountPoint = kl::test::mountShare(world, "nas.local", "Backups", "Backups");
    kl::Error error;
    auto destination = kl::BackupDestination::initNewDestinationWithMountPoint(
        kl::URL::fileURL(mountPoint.string(), true), configuration, &error);
    ASSERT_TRUE(destination) << error.description();
    destination->setLastKnownEncryptionState(2);
    ASSERT_TRUE(configuration.addDestination(*destination, &error)) << error.description();
    const std::string networkID = destination->destinationID();
    kl::WorldSystemKeychain keychain(world.shared());
    ASSERT_EQ(keychain.storeKeyInSystemKeychain(
                  "s3cret", "alex", *kl_URLForRemounting(kl::URL::fileURL(mountPoint.string(), true)),
                  "Keelson Network Password"),
              0);
    ASSERT_TRUE(
        keychain.storeSystemKeychainPassword("image secret", networkID, "Keelson encryption password"));
    ASSERT_EQ(NCUnmount(mountPoint), 0);

    BackupDaemonMessenger().startBackupAttemptForDestinationID(networkID);
    const auto networkEntry = [&] {
        return kl::test::destinationStatus(world->root() / "daemon" / "status.plist", networkID);
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(networkEntry()["LastBackupDate"].date() && networkEntry()["Phase"].isNull()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(networkEntry()["LastBackupResultCode"].int64(), 0) << networkEntry().description();

    EXPECT_FALSE(kl::world::loadServer(*world, "nas.local")->share("Backups")->mount) << "unmounted again";
    const fs::path stored = kl::world::shareStorePath(*world, "nas.local", "Backups");
    const auto image = kl::KLDiskImage::diskImageAtURL(kl::URL::fileURL(
        (stored / kl::KLDiskImage::fileNameForComputerName(kl::KLSystemInformation::computerName())).string(),
        true));
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->isEncrypted());
    const auto contents = image->attach(std::string("image secret"), &error);
    ASSERT_TRUE(contents) << error.description();
    std::vector<fs::path> inside;
    for (const auto& item : fs::directory_iterator(fs::path(contents->path()) / "Backups.keelson"))
        if (item.is_directory() && !item.path().filename().string().starts_with("."))
            inside.push_back(item.path());
    image->detach();
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(read(inside[0] / "Data/Users/alex/notes.txt"), "notes");

    // The log says what was done, and names no password.
    ASSERT_TRUE(waitForLog("Unmounted the share “Backups”"));
    const std::string log = read(world->logFilePath());
    EXPECT_NE(log.find("smb://alex:********@nas.local/"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("image secret"), std::string::npos);
}

// Sends raw bytes as a client would, and reads whatever comes back until the daemon closes.
std::string exchange(const fs::path& socket, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Adding one copies the terminating zero as well. The path must fit into sun_path, which holds
    // 108 bytes on Linux.
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // Not an empty string, because the caller takes an empty reply as the expected silence and
        // a failed connection must not pass for it.
        return "no connection";
    }
    [[maybe_unused]] const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    ::shutdown(fd, SHUT_WR);
    // The write side has been shut down, so the daemon sees the end of the input, while this side
    // can still receive an answer until the daemon closes.
    std::string reply;
    char buffer[512];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
        reply.append(buffer, static_cast<size_t>(count));
    ::close(fd);
    return reply;
}

// Puts the body's length in front as four bytes, highest first. The 29 characters of "certainly
// not a property list" give 00 00 00 1D.
std::string frame(const std::string& body) {
    std::string bytes;
    const uint32_t size = static_cast<uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<char>((size >> shift) & 0xFF));
    return bytes + body;
}

std::string binaryPlist(const Value& value) {
    const auto bytes = kl::PropertyList::write(value, kl::PropertyListFormat::Binary);
    return std::string(bytes->begin(), bytes->end());
}

TEST_F(Keelsond, RefusesMalformedFramesAndOtherUsersAndKeepsServing) {
    const fs::path socket = world->socketPath();
    // Each row gets one step further before it is refused: the length, the property list, its
    // top-level type, the message id, and last the type of a value. Four FF bytes announce a body
    // of 4,294,967,295 bytes that never follows.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"bad length", "\xFF\xFF\xFF\xFF"},
        {"not a property list", frame("certainly not a property list")},
        {"not a dictionary", frame(binaryPlist(Value(kl::Array{1, 2})))},
        {"unknown id", frame(binaryPlist(Value(raw(42))))},
        {"wrong value type",
         frame(binaryPlist(Value(raw(kl::kKeelsondStartBackupMessage, {{"DestinationID", 7}}))))},
    };
    for (const auto& [what, bytes] : bad)
        EXPECT_EQ(exchange(socket, bytes), "") << what << ": no reply";
    EXPECT_TRUE(waitForLog("Unknown message id 42"));
    EXPECT_TRUE(waitForLog("“DestinationID” is"));
    // Read only after the waits above have seen the text from the last bad frame, so the earlier
    // refusals can be counted too.
    const std::string log = read(world->logFilePath());
    EXPECT_GE(occurrences(log, "Refused a message from process"), 5u) << log;
    EXPECT_TRUE(entry()["LastBackupDate"].isNull()) << "the wrongly typed start started nothing";

    // Only root can switch to another user id, so the rest of this branch cannot run otherwise.
    if (::geteuid() == 0) {
        // A client that really runs as another user: the kernel says who it is.
        ::chmod(world.root().c_str(), 0755);
        ::chmod(socket.c_str(), 0666);
        // The modes set just above let any user reach the socket, so a refusal has to come from
        // the daemon's own look at the peer and not from file permissions.
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first, because after giving up root the process may no longer change
            // it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            kl::IPCConnection client(socket);
            kl::Error error;
            // The exit status carries the outcome to the parent: 0 for no reply, 1 for a reply, 2
            // when the switch of user failed. Leaving through _exit keeps the child from running
            // the destructors and exit handlers it inherited from the test process.
            const auto reply = client.sendWithReply(
                Dictionary{{kBackupMessageIdIPCKey, kl::kKeelsondValidateKeychainPasswordMessage},
                           {"DiskImagePath", "/nowhere.slabpack"}},
                &error);
            ::_exit(reply ? 1 : 0);
        }
        int exitStatus = 0;
        ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
        EXPECT_EQ(WEXITSTATUS(exitStatus), 0) << "the other user got no answer";
        EXPECT_TRUE(waitForLog("of user 65534"));
    } else {
        std::cout << "(the refused peer runs only as root; the admission rule is unit-tested)\n";
    }

    // Still serving.
    EXPECT_EQ(validate(destinationRoot / "Nobody.slabpack"), 2);
}

} // namespace
