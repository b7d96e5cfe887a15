// keelsond as root on a world an unprivileged user (nobody) owns, attacked the way that user could: each test
// is an attack's steps, the attacker's own steps run in a child process with nobody's credentials.

#include "Daemon/SnapshotManifest.h"
#include "Daemon/SnapshotVerifier.h"
#include "IPC/BackupDaemonMessenger.h"
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/IPC/IPCServer.h"
#include "tests/Daemon/DaemonTesting.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kl::test::read;
using kl::test::write;
using namespace std::chrono_literals;
using kl::Dictionary;
using kl::Value;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct stat statOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info;
}

// Hands everything in the folder to nobody, links included (as themselves, never what they point to).
void giveToNobody(const fs::path& folder) {
    ASSERT_EQ(::lchown(folder.c_str(), kNobody, kNogroup), 0);
    for (const auto& item : fs::recursive_directory_iterator(folder))
        ASSERT_EQ(::lchown(item.path().c_str(), kNobody, kNogroup), 0) << item.path();
}

// The attacker: `steps` in a child process that runs as nobody (no groups); its exit status is what the
// steps return.
pid_t startAttacker(const std::function<int()>& steps) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(100);
        ::_exit(steps());
    }
    return child;
}

int attack(const std::function<int()>& steps) {
    const pid_t child = startAttacker(steps);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stopAttacker(pid_t attacker) {
    ::kill(attacker, SIGKILL);
    int status = 0;
    ::waitpid(attacker, &status, 0);
}

// Connects to the socket as whoever runs it; -1 when nobody listens.
int connectTo(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Watches files for being opened or read by anyone (the daemon, when it is led astray).
class OpenWatch {
public:
    explicit OpenWatch(const std::vector<fs::path>& paths)
        : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const auto& path : paths)
            ::inotify_add_watch(_fd, path.c_str(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch() { ::close(_fd); }
    size_t events() {
        alignas(inotify_event) char buffer[4096];
        ssize_t count;
        while ((count = ::read(_fd, buffer, sizeof buffer)) > 0)
            for (char* at = buffer; at < buffer + count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                ++_events;
                at += sizeof(inotify_event) + event->len;
            }
        return _events;
    }

private:
    int _fd;
    size_t _events = 0;
};

class ServerAttack : public ::testing::Test {
protected:
    static std::string program() {
        if (const char* chosen = std::getenv("KL_KEELSOND"))
            return chosen;
        const char* binary = std::getenv("KL_BINARY_DIR");
        return binary ? std::string(binary) + "/bin/keelsond" : std::string();
    }

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the attacks need root: the daemon runs as root, the attacker as nobody";
        if (program().empty() || !fs::exists(program()))
            GTEST_SKIP() << "keelsond is not built here";
        kl::MainActor::installManualQueue();
        const auto made = kl::test::backUpDataToBackups(world, configuration);
        source = made.source;
        destinationRoot = made.destinationRoot;
        destinationID = made.destinationID;
        ASSERT_FALSE(destinationID.empty());
        write(source / "Users/alex/notes.txt", "notes");
        kl::Error error;

        // Root's own things outside the world, in a folder only root enters.
        secrets = fs::temp_directory_path() / ("kl-secrets-" + std::to_string(::getpid()));
        fs::remove_all(secrets);
        fs::create_directories(secrets);
        ::chmod(secrets.c_str(), 0700);
        write(secrets / "secret", "hunter2");
        ::chmod((secrets / "secret").c_str(), 0640);

        giveToNobody(world.root());
        ::chmod(world.root().c_str(), 0755);
    }

    void TearDown() override {
        stop();
        if (!secrets.empty())
            fs::remove_all(secrets);
        kl::MainActor::installManualQueue();
    }

    // Starts keelsond (as root) without waiting; its standard output comes through `out`.
    pid_t spawn(int* out) const {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
            return -1;
        const std::string binary = program();
        const std::string root = world.root().string();
        const std::string errors = (world.root() / "keelsond.stderr").string();
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(pipeEnds[1], 1);
            const int errorFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
            if (errorFd >= 0)
                ::dup2(errorFd, 2);
            if (traced) {
                ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
                ::raise(SIGSTOP);
            }
            ::execl(binary.c_str(), binary.c_str(), "--world", root.c_str(), "--foreground",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        *out = pipeEnds[0];
        return child;
    }

    // Whether the daemon said it listens before it ended or the time ran out; closes `out`.
    static bool saysListening(int out, std::chrono::seconds limit = 20s) {
        std::string said;
        pollfd entry{out, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (said.find("listening") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (::poll(&entry, 1, 100) > 0) {
                char buffer[256];
                const ssize_t count = ::read(out, buffer, sizeof buffer);
                if (count <= 0)
                    break;
                said.append(buffer, static_cast<size_t>(count));
            }
        }
        ::close(out);
        return said.find("listening") != std::string::npos;
    }

    bool start() {
        int out = -1;
        pid = spawn(&out);
        return pid > 0 && saysListening(out);
    }

    // SIGTERM, and whether it ended within the limit (it is killed otherwise).
    bool stop(std::chrono::seconds limit = 60s) {
        if (pid <= 0)
            return true;
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
        return ended != 0;
    }

    Value entry() const {
        const auto bytes = kl::readWholeFile(world->root() / "daemon" / "status.plist");
        const Value status = bytes ? kl::PropertyList::read(*bytes).value_or(Value()) : Value();
        return status["Destinations"][destinationID];
    }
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
    bool waitForLog(const std::string& text, std::chrono::seconds limit = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read(world->logFilePath()).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    Dictionary message(uint64_t id, Dictionary rest = {}) const {
        Dictionary made{{kBackupMessageIdIPCKey, id}};
        for (const auto& [key, value] : rest)
            made.set(key, value);
        return made;
    }
    // The daemon's answer to a password check sent as whoever runs this.
    std::optional<int64_t> validate(const std::string& path) const {
        kl::Error error;
        const auto reply =
            kl::IPCConnection(world->socketPath())
                .sendWithReply(
                    message(kl::kKeelsondValidateKeychainPasswordMessage, {{"DiskImagePath", path}}), &error);
        return reply ? reply->value("result").int64() : std::nullopt;
    }

    kl::test::TestWorld world;
    kl::KLConfiguration configuration;
    fs::path source, destinationRoot, secrets;
    std::string destinationID;
    pid_t pid = -1;
    bool traced = false;
};

TEST_F(ServerAttack, ASocketSwappedForALinkAsTheDaemonStartsChangesNoOtherFile) {
    const fs::path socket = world->socketPath();
    const fs::path victim = secrets / "secret";
    const fs::path planted = world.root() / ".planted";
    // The racer: whenever the daemon's socket appears, a link to root's file takes its place.
    const pid_t racer = startAttacker([&] {
        for (;;) {
            struct stat info {};
            if (::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
                ::unlink(planted.c_str());
                if (::symlink(victim.c_str(), planted.c_str()) == 0)
                    ::rename(planted.c_str(), socket.c_str());
            }
        }
        return 0;
    });
    bool untouched = true;
    for (int attempt = 0; attempt < 40 && untouched; ++attempt) {
        ::unlink(socket.c_str());
        start();
        stop();
        const struct stat info = statOf(victim);
        untouched = info.st_uid == 0 && (info.st_mode & 07777) == 0640;
    }
    stopAttacker(racer);
    const struct stat info = statOf(victim);
    EXPECT_EQ(info.st_uid, 0u) << "root's file was given to the world's owner";
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "root's file had its mode changed";

    // Without the racer, the socket is the owner's and of the mode asked for from the start.
    ::unlink(socket.c_str());
    ASSERT_TRUE(start()) << read(world.root() / "keelsond.stderr");
    const struct stat made = statOf(socket);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    EXPECT_EQ(made.st_uid, kNobody);
    EXPECT_EQ(made.st_mode & 0777, 0600u);
    EXPECT_EQ(attack([&] { return validate(world.root().string() + "/volumes/None.slabpack") == 2 ? 0 : 1; }),
              0)
        << "the owner reaches the daemon through it";
}

TEST_F(ServerAttack, APlantedManifestRevealsNothingOutsideTheSnapshot) {
    ASSERT_TRUE(start()) << read(world.root() / "keelsond.stderr");
    // Root's store description elsewhere, which the attacker's store links to.
    write(secrets / "Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>HostUUID</key>"
                                  "<string>H</string></dict></plist>");
    OpenWatch watch({secrets, secrets / "secret", secrets / "Info.plist"});
    const fs::path snapshot = destinationRoot / "Backups.keelson" / "2026-01-01-000000";
    const std::vector<std::string> outside{
        (secrets / "secret").string(),                                           // absolute, there
        (secrets / "nothing").string(),                                          // absolute, not there
        "Data/../../../../../../../../../../.." + (secrets / "secret").string(), // upwards
        "./Data/secret",                                                         // a "." component
        "Link/secret",                                                           // through a planted link
    };
    // The attacker's snapshot: a list of root's files with a guess of their contents, and a link out.
    ASSERT_EQ(attack([&] {
                  fs::create_directories(snapshot / "Data");
                  fs::create_symlink(secrets / "Info.plist",
                                     destinationRoot / "Backups.keelson" / "Info.plist");
                  fs::create_directory_symlink(secrets, snapshot / "Link");
                  kl::daemon::FileDigester digester;
                  const std::string guess = "hunter2";
                  digester.update(std::span(reinterpret_cast<const uint8_t*>(guess.data()), guess.size()));
                  const auto digest = digester.finish();
                  kl::daemon::SnapshotManifest manifest;
                  for (const auto& path : outside)
                      manifest.entries.push_back({path, 7, 0, digest});
                  if (!manifest.write(snapshot / kl::daemon::SnapshotManifest::kFileName))
                      return 1;
                  return kl::IPCConnection(world->socketPath())
                                 .send(message(kl::kKeelsondStartHealthCheckMessage,
                                               {{"DestinationID", destinationID}}))
                             ? 0
                             : 2;
              }),
              0);
    ASSERT_TRUE(waitFor([](const Value& e) {
        return e["Phase"].isNull() && e["HealthCheck"]["Date"].date();
    })) << entry().description();
    const Value checked = entry();
    const Value& findings = checked["HealthCheck"]["Findings"];
    ASSERT_TRUE(findings.array()) << checked.description();
    const auto result = checked["HealthCheck"]["ResultCode"].int64();
    if (result == 2001) {
        // The store refuses a store folder the user made: nothing in it is read at all.
        EXPECT_THAT(findings.description(), ::testing::Not(::testing::HasSubstr(secrets.string())));
    } else {
        EXPECT_EQ(result, 501) << checked.description();
        // One finding per listed path, and the same whether root's file is there, matches the guess or not.
        for (const auto& path : outside) {
            std::vector<std::string> about;
            for (const Value& finding : *findings.array())
                if (finding.string() && finding.string()->find("“" + path + "”") != std::string::npos)
                    about.push_back(*finding.string());
            ASSERT_EQ(about.size(), 1u) << path << "\n" << findings.description();
            EXPECT_THAT(about[0], ::testing::AnyOf(::testing::HasSubstr("is not a place inside the backup"),
                                                   ::testing::HasSubstr("is missing")))
                << path;
            EXPECT_THAT(about[0], ::testing::Not(::testing::HasSubstr("wrong size")));
        }
        EXPECT_THAT(findings.description(), ::testing::HasSubstr("Info.plist cannot be read"))
            << "a linked Info.plist is no store's own";
    }
    EXPECT_EQ(watch.events(), 0u) << "the daemon opened root's files";
}

TEST_F(ServerAttack, ThePasswordCheckReadsNothingOutsideTheWorld) {
    ASSERT_TRUE(start()) << read(world.root() / "keelsond.stderr");
    // Root's image outside the world.
    const fs::path hidden = secrets / "Hidden.slabpack";
    write(hidden / "Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
    fs::create_directories(hidden / "Contents");
    OpenWatch watch({hidden, hidden / "Info.plist", hidden / "Contents"});

    // An image folder of the attacker's whose files are links to root's.
    const fs::path mine = destinationRoot / "Mine.slabpack";
    ASSERT_EQ(attack([&] {
                  fs::create_directories(mine);
                  fs::create_symlink(hidden / "Info.plist", mine / "Info.plist");
                  fs::create_symlink(hidden / "Info.plist", mine / "Attached.plist");
                  fs::create_directory_symlink(hidden / "Contents", mine / "Contents");
                  const auto result = validate(mine.string());
                  // Unreadable (5) or damaged (79): never an answer about root's file.
                  return result && (*result == 5 || *result == 79) ? 0 : 1;
              }),
              0)
        << read(world->logFilePath());
    EXPECT_EQ(watch.events(), 0u) << "the check read root's image through the links";

    // An image folder swapped for a link to root's image while checks run.
    const fs::path swapped = destinationRoot / "Swapped.slabpack";
    const pid_t swapper = startAttacker([&] {
        fs::create_directories(destinationRoot / "Real.slabpack");
        write(destinationRoot / "Real.slabpack" / "Info.plist", "not a property list");
        fs::create_directory_symlink(hidden, destinationRoot / "Link.slabpack");
        for (;;) {
            ::rename((destinationRoot / "Real.slabpack").c_str(), swapped.c_str());
            ::rename(swapped.c_str(), (destinationRoot / "Real.slabpack").c_str());
            ::rename((destinationRoot / "Link.slabpack").c_str(), swapped.c_str());
            ::rename(swapped.c_str(), (destinationRoot / "Link.slabpack").c_str());
        }
        return 0;
    });
    const int checked = attack([&] {
        int answered = 0;
        for (int round = 0; round < 300; ++round)
            answered += validate(swapped.string()).has_value() ? 1 : 0;
        return answered > 0 ? 0 : 1;
    });
    stopAttacker(swapper);
    EXPECT_EQ(checked, 0) << "the daemon answered the checks";
    EXPECT_EQ(watch.events(), 0u) << "a check read root's image after the swap";
}

TEST_F(ServerAttack, IdleConnectionsOfOneUserNeitherStallOthersNorPileUp) {
    ASSERT_TRUE(start()) << read(world.root() / "keelsond.stderr");
    // The attacker holds 200 connections that send nothing and reports how many the daemon left open.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const fs::path socket = world->socketPath();
    const pid_t holder = startAttacker([&] {
        std::vector<int> held;
        for (int index = 0; index < 200; ++index)
            if (const int fd = connectTo(socket); fd >= 0)
                held.push_back(fd);
        // Those over the limit are closed at once; the admitted ones wait (for up to the frame deadline).
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        size_t open = held.size();
        std::vector<bool> closed(held.size(), false);
        while (open > kl::IPCServer::kMaxConnectionsPerUser && std::chrono::steady_clock::now() < deadline) {
            for (size_t index = 0; index < held.size(); ++index) {
                pollfd entry{held[index], POLLIN, 0};
                if (!closed[index] && ::poll(&entry, 1, 0) > 0) {
                    closed[index] = true;
                    --open;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        const uint32_t count = static_cast<uint32_t>(open);
        [[maybe_unused]] const ssize_t written = ::write(report[1], &count, sizeof count);
        for (;;)
            ::pause();
        return 0;
    });
    ::close(report[1]);
    uint32_t leftOpen = 0;
    ASSERT_EQ(::read(report[0], &leftOpen, sizeof leftOpen), static_cast<ssize_t>(sizeof leftOpen));
    ::close(report[0]);
    EXPECT_LE(leftOpen, kl::IPCServer::kMaxConnectionsPerUser)
        << "one user holds more connections than allowed";

    // Root's check is answered while they wait: within one frame deadline (5 s), not after theirs ran out.
    auto channel = kl::IPCChannel::connect(socket, kl::IPCChannel::Clock::now() + 2s);
    ASSERT_TRUE(channel);
    const auto deadline = kl::IPCChannel::Clock::now() + 4s;
    ASSERT_TRUE(channel->sendFrame(message(kl::kKeelsondValidateKeychainPasswordMessage,
                                           {{"DiskImagePath", (destinationRoot / "None.slabpack").string()}}),
                                   deadline));
    channel->finishSending();
    kl::Error error;
    const auto reply = channel->receiveFrame(deadline, {}, &error);
    stopAttacker(holder);
    ASSERT_TRUE(reply) << "root waited behind the idle connections: " << error.description();
    EXPECT_EQ(reply->value("result").int64(), 2);
}

TEST_F(ServerAttack, SIGTERMWithIdleClientsStopsTheBackupAndEndsPromptly) {
    // A backup big enough to be running when the stop comes.
    { std::ofstream big(source / "big.bin", std::ios::binary); }
    fs::resize_file(source / "big.bin", 4'000'000'000);
    ::lchown((source / "big.bin").c_str(), kNobody, kNogroup);
    ASSERT_TRUE(start()) << read(world.root() / "keelsond.stderr");
    ASSERT_TRUE(kl::IPCConnection(world->socketPath())
                    .send(message(kl::kKeelsondStartBackupMessage, {{"DestinationID", destinationID}})));
    ASSERT_TRUE(waitFor([](const Value& e) {
        return e["Phase"]["Name"].string() && *e["Phase"]["Name"].string() == "Copying";
    })) << entry().description();

    // 40 clients that connect and say nothing: 20 of the owner's, 20 of root's.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const fs::path socket = world->socketPath();
    const pid_t holder = startAttacker([&] {
        std::vector<int> held;
        for (int index = 0; index < 20; ++index)
            held.push_back(connectTo(socket));
        [[maybe_unused]] const ssize_t written = ::write(ready[1], "x", 1);
        for (;;)
            ::pause();
        return 0;
    });
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::vector<int> rootHeld;
    for (int index = 0; index < 20; ++index)
        rootHeld.push_back(connectTo(socket));

    // Well within the unit's TimeoutStopSec (30 s); waiting out every idle client took 50.
    EXPECT_TRUE(stop(15s)) << "keelsond did not end within 15 s of SIGTERM";
    stopAttacker(holder);
    for (const int fd : rootHeld)
        ::close(fd);
    EXPECT_EQ(entry()["LastBackupResultCode"].int64(), 2006)
        << "the running backup was stopped: " << entry().description();
    std::vector<std::string> snapshots;
    for (const auto& item : fs::directory_iterator(destinationRoot / "Backups.keelson"))
        if (item.is_directory())
            snapshots.push_back(item.path().filename().string());
    EXPECT_THAT(snapshots, ::testing::IsEmpty()) << "no snapshot, complete or partial, is left";
}

TEST_F(ServerAttack, ClientValuesAreLoggedBoundedAndEscaped) {
    ASSERT_TRUE(start()) << read(world.root() / "keelsond.stderr");
    const size_t before = read(world->logFilePath()).size();
    const std::string forged = "\n2027-01-01 00:00:00.000 [keelsond] FORGED the backup was deleted\n";
    ASSERT_EQ(attack([&] {
                  const std::string path =
                      destinationRoot.string() + "/x" + forged + std::string(900'000, 'a') + ".slabpack";
                  const bool validated = validate(path).has_value();
                  const bool started =
                      kl::IPCConnection(world->socketPath())
                          .send(message(kl::kKeelsondStartBackupMessage,
                                        {{"DestinationID", "D" + forged + std::string(500'000, 'b')}}));
                  return validated && started ? 0 : 1;
              }),
              0);
    ASSERT_TRUE(waitForLog("No backup started"));
    const std::string log = read(world->logFilePath());
    EXPECT_LT(log.size() - before, 64'000u) << "a client's value filled the log";
    EXPECT_EQ(log.find("\n2027-01-01 00:00:00.000 [keelsond] FORGED"), std::string::npos)
        << "a client's value began a log line of its own";
    EXPECT_NE(log.find("\\n2027-01-01 00:00:00.000 [keelsond] FORGED"), std::string::npos)
        << "the value is still shown, escaped";
}

TEST_F(ServerAttack, ARestartRightAfterKillTakesTheSocketOverOnceTheOldProcessIsGone) {
    // The old daemon is traced, so that a SIGKILL leaves it ending but not yet gone: its socket still
    // open, as a process in the middle of its exit has it.
    traced = true;
    int out = -1;
    const pid_t old = spawn(&out);
    ASSERT_GT(old, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(old, &status, 0), old);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, old, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL), 0);
    ASSERT_EQ(::ptrace(PTRACE_CONT, old, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(old, &status, 0), old); // the stop after its exec
    ASSERT_EQ(::ptrace(PTRACE_CONT, old, nullptr, nullptr), 0);
    traced = false;
    ASSERT_TRUE(saysListening(out)) << read(world.root() / "keelsond.stderr");
    ::kill(old, SIGKILL);
    ASSERT_EQ(::waitpid(old, &status, 0), old);
    ASSERT_EQ(status >> 8, SIGTRAP | (PTRACE_EVENT_EXIT << 8)) << "held in the middle of its exit";

    // The new daemon waits for the old one instead of giving up; the old one then ends.
    pid = spawn(&out);
    const bool waited = waitForLog("Waiting for process " + std::to_string(old));
    ::ptrace(PTRACE_CONT, old, nullptr, nullptr);
    ::waitpid(old, &status, 0);
    EXPECT_TRUE(waited) << read(world->logFilePath());
    ASSERT_TRUE(saysListening(out)) << read(world.root() / "keelsond.stderr");
    EXPECT_EQ(attack([&] { return validate(destinationRoot.string() + "/None.slabpack") == 2 ? 0 : 1; }), 0);
}

// The same two checks in-process, for any user: what a path names is opened beneath the allowed folder only.
TEST(PasswordCheckPaths, AreOpenedOnceBeneathTheWorldAndNeverThroughALink) {
    kl::test::TestWorld world;
    kl::world::NewDisk backups;
    backups.mediaName = "Backup Disk";
    backups.volumes.push_back(kl::world::NewVolume{"Backups", "Plank Journaled"});
    world.addDisk(backups);
    const fs::path volume = world->volumesDirectory() / "Backups";
    const fs::path outside = world.root() / "outside";
    kl::Error error;
    ASSERT_TRUE(kl::KLDiskImage::create(kl::URL::fileURL(volume.string(), true),
                                        {"Plain", "HOST", "Backups of Plain", std::nullopt}, &error))
        << error.description();
    fs::create_directories(outside);
    fs::copy(volume / "Plain.slabpack", outside / "Elsewhere.slabpack", fs::copy_options::recursive);
    fs::create_directory_symlink(outside / "Elsewhere.slabpack", volume / "Link.slabpack");
    fs::create_directory_symlink(outside, volume / "Folder");
    fs::create_directories(volume / "Linked.slabpack");
    fs::create_symlink(outside / "Elsewhere.slabpack/Info.plist", volume / "Linked.slabpack/Info.plist");
    OpenWatch watch({outside, outside / "Elsewhere.slabpack", outside / "Elsewhere.slabpack/Info.plist"});

    auto daemon = kl::test::startedDaemon(world);
    ASSERT_TRUE(daemon);
    const std::string root = world->volumesDirectory().string();
    const struct {
        std::string path;
        int32_t result;
    } rows[] = {
        {root + "/Backups/Plain.slabpack", 0},
        {root + "/Backups/Plain.slabpack/", 0},
        {root + "/Backups/None.slabpack", 2},
        {root + "/Backups/Plain.slabpack/Info.plist", 2}, // a file, not an image folder
        {"/etc/Plain.slabpack", 22},
        {root + "/../outside/Elsewhere.slabpack", 22},
        {root + "/Backups/./Plain.slabpack", 22},
        {root + "/Backups/Link.slabpack", 22},             // the image folder a link
        {root + "/Backups/Folder/Elsewhere.slabpack", 22}, // a link on the way
        {root + "/Backups/Linked.slabpack", 5},            // its Info.plist a link
    };
    for (const auto& row : rows)
        EXPECT_EQ(daemon->validateDiskImagePassword(row.path), row.result) << row.path;
    EXPECT_EQ(watch.events(), 0u) << "a check read the image outside the volumes";
}

TEST(VerifierPaths, AManifestNamesFilesOfItsSnapshotOnly) {
    const fs::path folder = fs::temp_directory_path() / ("kl-verify-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const fs::path store = folder / "Backups.keelson";
    const fs::path snapshot = store / "2026-01-01-000000";
    const fs::path outside = folder / "outside";
    write(outside / "secret", "hunter2");
    write(snapshot / "Data/a.txt", "hunter2");
    write(store / "Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>HostUUID</key>"
                                "<string>H</string></dict></plist>");
    fs::create_directory_symlink(outside, snapshot / "Link");
    fs::create_symlink(outside / "secret", snapshot / "Data/linked.txt");
    ASSERT_EQ(::mkfifo((snapshot / "Data/fifo").c_str(), 0600), 0);
    OpenWatch watch({outside, outside / "secret"});

    kl::daemon::FileDigester digester;
    digester.update(std::span(reinterpret_cast<const uint8_t*>("hunter2"), 7));
    const auto digest = digester.finish();
    const struct {
        std::string path;
        const char* finding; // none: sound
    } rows[] = {
        {"Data/a.txt", nullptr},
        {(outside / "secret").string(), "is not a place inside the backup"},
        {"../../outside/secret", "is not a place inside the backup"},
        {"Data/../../../outside/secret", "is not a place inside the backup"},
        {"Data//a.txt", "is not a place inside the backup"},
        {"Data/a.txt/", "is not a place inside the backup"},
        {"Link/secret", "is missing"},
        {"Data/linked.txt", "is missing"},
        {"Data/fifo", "is missing"}, // and it does not hold the verification up
    };
    kl::daemon::SnapshotManifest manifest;
    for (const auto& row : rows)
        manifest.entries.push_back({row.path, 7, 0, digest});
    ASSERT_TRUE(manifest.write(snapshot / kl::daemon::SnapshotManifest::kFileName));

    const std::atomic<bool> cancelled{false};
    kl::Error error;
    const auto result =
        kl::daemon::SnapshotVerifier::verify(kl::daemon::SnapshotStore(store), cancelled, {}, &error);
    const size_t opened = watch.events();
    fs::remove_all(folder);
    EXPECT_EQ(opened, 0u) << "the verifier opened a file outside the snapshot";
    ASSERT_TRUE(result) << error.description();
    for (const auto& row : rows) {
        std::vector<std::string> about;
        for (const auto& finding : result->findings)
            if (finding.find("“" + row.path + "”") != std::string::npos)
                about.push_back(finding);
        if (!row.finding) {
            EXPECT_THAT(about, ::testing::IsEmpty()) << row.path;
            continue;
        }
        ASSERT_EQ(about.size(), 1u) << row.path << "\n" << ::testing::PrintToString(result->findings);
        EXPECT_THAT(about[0], ::testing::HasSubstr(row.finding)) << row.path;
    }
}

} // namespace
