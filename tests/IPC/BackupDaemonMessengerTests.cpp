/*
 * Checks the messages the messenger sends to the backup daemon and what becomes of the answers. A
 * recording daemon receives real IPC messages and replies as each row asks, while a manual main
 * queue lets the test decide when main-thread work runs. Password checks go through validate,
 * which drives that queue until the handler has been called. Captured log records are compared as
 * well, since failures are reported there. Backup, stop and health check requests expect no
 * answer; a password check must end with a code even when none comes.
 */
#include "IPC/BackupDaemonMessenger.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/IPC/IPCServer.h"
#include "tests/Support/RecordingDaemon.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kl::Dictionary;
using kl::Value;

// The log tag by which messengerLines picks out the messenger's own records, leaving out those
// that other parts log under their own tags.
constexpr char kKey[] = "BackupDaemonMessenger";

using FakeDaemon = kl::test::RecordingDaemon;

class BackupDaemonMessengerTest : public testing::Test {
protected:
    // Work for the main actor now waits until a test runs the queue. The short timeouts become the
    // defaults for connections, so the failure cases end quickly.
    void SetUp() override {
        mainQueue = kl::MainActor::installManualQueue();
        kl::IPCConnection::Options options;
        options.connectTimeout = 2s;
        options.sendTimeout = 2s;
        // Must stay below the one second that the silent daemon waits in a later test; otherwise
        // its answer would arrive in time and the case would test nothing.
        options.replyTimeout = 500ms;
        kl::IPCConnection::setDefaultOptions(options);
    }
    // The options are shared by the whole process, so they are put back to keep the short timeouts
    // from reaching other tests.
    void TearDown() override { kl::IPCConnection::setDefaultOptions({}); }

    // Asks for a password check and drives the main actor until the handler has run; the codes it was
    // given and whether each call came on the main thread.
    struct Outcome {
        // One entry per call of the handler, so a handler called twice shows up as two codes.
        std::vector<int32_t> results;
        // Combined with each call by a logical and: a single call from another thread makes it
        // false for good. It is also true when there was no call, so the results must be checked
        // too.
        bool onMainThread = true;
    };
    Outcome validate(const std::string& path = "/Volumes/Share/Mac.slabpack") {
        // Shared with the handler, so a call that comes after this function has given up still
        // writes to live memory.
        auto outcome = std::make_shared<Outcome>();
        // The messenger is a temporary that is gone after this statement, so the reply has to
        // reach the handler without it.
        BackupDaemonMessenger().validateKeychainPasswordForDiskImageURL(
            kl::URL::fileURL(path), [outcome](int32_t result) {
                outcome->results.push_back(result);
                outcome->onMainThread = outcome->onMainThread && kl::MainActor::shared().isCurrent();
            });
        // Far longer than the connection timeouts. If the handler never runs, the loop ends with
        // no results and the caller's comparison fails, instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (outcome->results.empty() && std::chrono::steady_clock::now() < deadline) {
            // The handler is expected on this thread, so nothing would happen if the loop merely
            // slept; it has to run the queue itself between the short pauses.
            mainQueue->runUntilIdle();
            std::this_thread::sleep_for(2ms);
        }
        // A second call would come soon after the first, if ever.
        std::this_thread::sleep_for(20ms);
        mainQueue->runUntilIdle();
        return *outcome;
    }

    // Keeps the order of the records and matches the level exactly. The tests read requests at
    // level 0 and failures at level 1.
    static std::vector<std::string> messengerLines(const kl::log::CaptureSink& sink, int level) {
        std::vector<std::string> lines;
        for (const auto& record : sink.recordsWithTag(kKey))
            if (record.loggingLevel == level)
                lines.push_back(record.message);
        return lines;
    }

    kl::test::TestWorld world;
    std::shared_ptr<kl::ManualMainQueue> mainQueue;
};

// Sends each kind of request to a fresh daemon and compares the message, the order of its keys and
// the log line.
TEST_F(BackupDaemonMessengerTest, EachRequestSendsItsIdAndKeysInOrder) {
    using Keys = std::vector<std::string>;
    struct Row {
        const char* name;
        std::function<void(const BackupDaemonMessenger&)> call;
        Dictionary expected;
        Keys order;
        std::string logLine;
    };
    // Each id packs the four letters of its variable's name as ASCII bytes, first letter highest:
    // b, k, u and p are 0x62, 0x6B, 0x75 and 0x70.
    const uint64_t bkup = 0x626B7570, canc = 0x63616E63, hchk = 0x6863686B;
    // A backup carries SuppressDestinationRotation only together with a destination ID, while a
    // health check carries it with or without one. An absent ID leaves out its key altogether and
    // is logged as (null).
    const Row rows[] = {
        {"a backup of the next destination", [](const auto& m) { m.startBackupAttempt(); },
         Dictionary{{kBackupMessageIdIPCKey, bkup}, {"ForceConsistencyScan", false}},
         Keys{kBackupMessageIdIPCKey, "ForceConsistencyScan"},
         "Messaging keelsond to start backup attempt for destination ID (null))"},
        {"a backup of one destination", [](const auto& m) { m.startBackupAttemptForDestinationID("DEST-1"); },
         Dictionary{{kBackupMessageIdIPCKey, bkup},
                    {"DestinationID", "DEST-1"},
                    {"SuppressDestinationRotation", true},
                    {"ForceConsistencyScan", false}},
         Keys{kBackupMessageIdIPCKey, "DestinationID", "SuppressDestinationRotation", "ForceConsistencyScan"},
         "Messaging keelsond to start backup attempt for destination ID DEST-1)"},
        {"a scanning backup of one destination",
         [](const auto& m) { m.startBackupAttemptForDestinationID("DEST-1", true); },
         Dictionary{{kBackupMessageIdIPCKey, bkup},
                    {"DestinationID", "DEST-1"},
                    {"SuppressDestinationRotation", true},
                    {"ForceConsistencyScan", true}},
         Keys{kBackupMessageIdIPCKey, "DestinationID", "SuppressDestinationRotation", "ForceConsistencyScan"},
         "Messaging keelsond to start backup attempt for destination ID DEST-1)"},
        {"a scanning backup without an ID",
         [](const auto& m) { m.startBackupAttemptForDestinationID(std::nullopt, true); },
         Dictionary{{kBackupMessageIdIPCKey, bkup}, {"ForceConsistencyScan", true}},
         Keys{kBackupMessageIdIPCKey, "ForceConsistencyScan"},
         "Messaging keelsond to start backup attempt for destination ID (null))"},
        {"stopping", [](const auto& m) { m.stopBackUpAttempt(); }, Dictionary{{kBackupMessageIdIPCKey, canc}},
         Keys{kBackupMessageIdIPCKey}, "Messaging keelsond to stop backup attempt"},
        {"a health check of one destination",
         [](const auto& m) { m.startHealthCheckForDestinationID("DEST-2"); },
         Dictionary{{kBackupMessageIdIPCKey, hchk},
                    {"DestinationID", "DEST-2"},
                    {"SuppressDestinationRotation", true}},
         Keys{kBackupMessageIdIPCKey, "DestinationID", "SuppressDestinationRotation"},
         "Messaging keelsond to start health check for destination ID DEST-2"},
        {"a health check without an ID",
         [](const auto& m) { m.startHealthCheckForDestinationID(std::nullopt); },
         Dictionary{{kBackupMessageIdIPCKey, hchk}, {"SuppressDestinationRotation", true}},
         Keys{kBackupMessageIdIPCKey, "SuppressDestinationRotation"},
         "Messaging keelsond to start health check for destination ID (null)"},
        {"a password check",
         [](const auto& m) {
             // The space and the # tell a path from a URL: the message must hold the plain path,
             // while the log shows the URL with %20 and %23.
             m.validateKeychainPasswordForDiskImageURL(kl::URL::fileURL("/mnt/My Share/Mac #1.slabpack"),
                                                       [](int32_t) {});
         },
         Dictionary{{kBackupMessageIdIPCKey, uint64_t{2000}},
                    {"DiskImagePath", "/mnt/My Share/Mac #1.slabpack"}},
         Keys{kBackupMessageIdIPCKey, "DiskImagePath"},
         "Messaging keelsond to validate keychain password for file:///mnt/My%20Share/Mac%20%231.slabpack"},
    };
    for (const Row& row : rows) {
        // A new daemon for each row starts with no messages, so the first one it records belongs
        // to this row.
        FakeDaemon daemon(*world, [](const Dictionary&) { return Dictionary{{"result", 0}}; });
        kl::log::ScopedCapture capture;
        // The messenger may go as soon as the call returns.
        row.call(BackupDaemonMessenger());
        // Sending goes on after the call has returned, so the test waits for the message to arrive
        // before it looks.
        const auto messages = daemon.waitForMessages(1);
        ASSERT_EQ(messages.size(), 1u) << row.name;
        EXPECT_EQ(messages[0], row.expected) << row.name << ": " << messages[0].description();
        EXPECT_EQ(messages[0].keys(), row.order) << row.name;
        // The wire keeps the number, not whether it was written as unsigned.
        EXPECT_EQ(messages[0].value(kBackupMessageIdIPCKey).uint64(),
                  row.expected.value(kBackupMessageIdIPCKey).uint64())
            << row.name;
        // The flags must travel as real Booleans, not as the numbers 0 and 1. A flag that is
        // absent is passed over here, because the comparison with the expected dictionary already
        // covers which keys are present.
        for (const char* flag : {"SuppressDestinationRotation", "ForceConsistencyScan"}) {
            if (const Value* value = messages[0].find(flag)) {
                EXPECT_EQ(value->kind(), Value::Kind::Boolean) << row.name << " " << flag;
            }
        }
        EXPECT_EQ(messengerLines(*capture, 0), std::vector<std::string>{row.logLine}) << row.name;
        const auto records = capture->recordsWithTag(kKey);
        ASSERT_FALSE(records.empty());
        // The record must name the messenger's own source file and a real line, not those of a
        // logging helper it goes through.
        EXPECT_NE(records[0].file.find("BackupDaemonMessenger.cpp"), std::string::npos);
        EXPECT_GT(records[0].line, 0u);
        // Runs what this row may have queued, such as the password handler, so that it doesn't
        // spill into the next row.
        mainQueue->runUntilIdle();
    }
}

// Replies with values of many kinds and sizes and checks that just whole numbers within the signed
// 32-bit range come through; the rest end as kNoReplyResult.
TEST_F(BackupDaemonMessengerTest, APasswordCheckReplyIsTakenOnlyAsASigned32BitCode) {
    struct Row {
        const char* name;
        std::optional<Value> result; // none: the key is missing
        int32_t expected;
    };
    // Zero is the code for a valid password, so a careless conversion would be costly: the string,
    // the Boolean and the real here would all turn into 0. The value 0x100000000 plus 7, cut to 32
    // bits, would pass for code 7. The number one below the smallest 32-bit value would wrap
    // around to the largest.
    const Row rows[] = {
        {"valid", Value(uint64_t{0}), 0},
        {"wrong password", Value(uint64_t{80}), 80},
        {"busy, as a signed number", Value(int64_t{16}), 16},
        {"the largest code", Value(uint64_t{std::numeric_limits<int32_t>::max()}),
         std::numeric_limits<int32_t>::max()},
        {"a negative code", Value(int64_t{-3}), -3},
        {"below the 32-bit range", Value(int64_t{std::numeric_limits<int32_t>::min()} - 1),
         BackupDaemonMessenger::kNoReplyResult},
        {"above the 32-bit range", Value(uint64_t{0x1'0000'0000} + 7), BackupDaemonMessenger::kNoReplyResult},
        {"far above", Value(std::numeric_limits<uint64_t>::max()), BackupDaemonMessenger::kNoReplyResult},
        {"missing", std::nullopt, BackupDaemonMessenger::kNoReplyResult},
        {"a string", Value("0"), BackupDaemonMessenger::kNoReplyResult},
        {"a Boolean", Value(false), BackupDaemonMessenger::kNoReplyResult},
        {"a real", Value(0.0), BackupDaemonMessenger::kNoReplyResult},
    };
    for (const Row& row : rows) {
        FakeDaemon daemon(*world, [&row](const Dictionary&) {
            // The extra key keeps the reply from being empty when the result is missing, so that
            // row tests a reply without a result and not the lack of a reply.
            Dictionary reply{{"Other", "kept apart"}};
            if (row.result)
                reply.set("result", *row.result);
            return reply;
        });
        const Outcome outcome = validate();
        // Compared as a list of one, which also proves that the handler ran exactly once.
        EXPECT_EQ(outcome.results, std::vector<int32_t>{row.expected}) << row.name;
        EXPECT_TRUE(outcome.onMainThread) << row.name;
    }
}

// Covers three ways to get no usable answer. Each must give one call with kNoReplyResult on the
// main thread and one failure line, so the caller is never left waiting.
TEST_F(BackupDaemonMessengerTest, APasswordCheckWithoutAReplyEndsWithANonZeroCode) {
    struct Row {
        const char* name;
        // A function instead of a ready daemon, so that each row's daemon starts in the loop and
        // is gone before the next row begins.
        std::function<std::unique_ptr<FakeDaemon>()> daemon;
    };
    const Row rows[] = {
        {"no daemon", [] { return nullptr; }},
        {
            "the daemon closes without replying",
            [this] {
                // Returning no dictionary makes the recording daemon close the connection without
                // a reply.
                return std::make_unique<FakeDaemon>(*world, [](const Dictionary&) { return std::nullopt; });
            },
        },
        {"the daemon says nothing in time",
         [this] {
             return std::make_unique<FakeDaemon>(*world, [](const Dictionary&) {
                 // One second is past the reply timeout of 500 ms, so the 0 that follows comes too
                 // late and must not count as a valid password.
                 std::this_thread::sleep_for(1s);
                 return Dictionary{{"result", 0}};
             });
         }},
    };
    for (const Row& row : rows) {
        const auto daemon = row.daemon();
        kl::log::ScopedCapture capture;
        const Outcome outcome = validate();
        EXPECT_EQ(outcome.results, std::vector<int32_t>{BackupDaemonMessenger::kNoReplyResult}) << row.name;
        EXPECT_TRUE(outcome.onMainThread) << row.name;
        // Exactly one line at the failure level: it names the service, and its error text has to
        // mention the socket, so a reader of the log can tell which connection failed.
        const auto failures = messengerLines(*capture, 1);
        ASSERT_EQ(failures.size(), 1u) << row.name;
        EXPECT_TRUE(failures[0].starts_with("IPC connection org.keelson.keelsond failed, error: "))
            << failures[0];
        EXPECT_NE(failures[0].find("keelsond.sock"), std::string::npos) << failures[0];
    }
}

// Without a handler there is nobody to tell about a failure, so the messenger logs its request and
// no failure of its own, unlike the password check above.
TEST_F(BackupDaemonMessengerTest, AFireAndForgetMessageToNoDaemonIsDroppedQuietly) {
    kl::log::ScopedCapture capture;
    BackupDaemonMessenger().stopBackUpAttempt();
    // There is no handler to wait for, so the test runs the main actor until nothing is left to do
    // before it reads the log.
    kl::MainActor::runUntilQuiescent();
    EXPECT_EQ(messengerLines(*capture, 0),
              std::vector<std::string>{"Messaging keelsond to stop backup attempt"});
    EXPECT_TRUE(messengerLines(*capture, 1).empty());
    // The transport says why.
    EXPECT_TRUE(capture->anyLineContains("keelsond.sock"));

    // The daemon that comes later still gets the next message.
    FakeDaemon daemon(*world);
    // The earlier failure must not stick: a new messenger has to connect afresh and deliver its
    // message now that a daemon is listening.
    BackupDaemonMessenger().stopBackUpAttempt();
    EXPECT_EQ(daemon.waitForMessages(1).size(), 1u);
}

} // namespace
