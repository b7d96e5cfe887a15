#include "Daemon/BackupError.h"
#include "Daemon/DaemonRequest.h"
#include "Daemon/StatusWriter.h"
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/KLDaemonProtocol.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using kl::Dictionary;
using kl::daemon::DaemonRequest;
using kl::daemon::DaemonRequestErrorCode;

struct ParseCase {
    std::string name;
    Dictionary message;
    std::optional<DaemonRequest> expected; // none: refused with `refusal`
    // Rows that end at std::nullopt, such as NegativeId or FlagAsInteger, are held to this
    // default. It is not looked at when `expected` is set.
    DaemonRequestErrorCode refusal = DaemonRequestErrorCode::WrongType;
    // GoogleTest finds this function through the argument's type and prints the row's name in a
    // failure instead of its raw bytes.
    friend void PrintTo(const ParseCase& row, std::ostream* out) { *out << row.name; }
};

constexpr uint64_t kBackup = kl::kKeelsondStartBackupMessage;
constexpr uint64_t kStop = kl::kKeelsondStopBackupMessage;
constexpr uint64_t kCheck = kl::kKeelsondStartHealthCheckMessage;
constexpr uint64_t kValidate = kl::kKeelsondValidateKeychainPasswordMessage;

class ParseRequest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRequest, AsTheMessengerSendsIt) {
    const auto& row = GetParam();
    kl::Error error;
    const auto request = kl::daemon::parseDaemonRequest(row.message, &error);
    if (row.expected) {
        // Must be an ASSERT, because the next line dereferences the request.
        ASSERT_TRUE(request) << error.description();
        EXPECT_EQ(*request, *row.expected) << kl::daemon::describeRequest(*request);
    } else {
        EXPECT_FALSE(request);
        // Domain and code must both match, so a message refused for another reason than the row
        // gives still fails.
        EXPECT_TRUE(error.is(kl::daemon::kDaemonRequestErrorDomain, row.refusal)) << error.description();
        EXPECT_FALSE(error.localizedDescription().empty());
    }
}

// The rows mark where a wrong type ends and an unknown value begins: an id of 7 is well typed but
// names no message, so it is UnknownID, while -1 and "bkup" are WrongType. A positive id stored as
// int64_t is accepted like an unsigned one, but the integer 1 does not pass for a boolean flag.
// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseRequest,
    ::testing::Values(
        ParseCase{"PlainStart",
                  {{kBackupMessageIdIPCKey, kBackup}, {"ForceConsistencyScan", false}},
                  kl::daemon::StartBackupRequest{}},
        ParseCase{"StartForADestination",
                  {{kBackupMessageIdIPCKey, kBackup},
                   {"DestinationID", "D1"},
                   {"SuppressDestinationRotation", true},
                   {"ForceConsistencyScan", true}},
                  kl::daemon::StartBackupRequest{"D1", true, true}},
        ParseCase{"Stop", {{kBackupMessageIdIPCKey, kStop}}, kl::daemon::StopRequest{}},
        ParseCase{"CheckWithoutDestination",
                  {{kBackupMessageIdIPCKey, kCheck}, {"SuppressDestinationRotation", true}},
                  kl::daemon::HealthCheckRequest{std::nullopt, true}},
        ParseCase{"Validate",
                  {{kBackupMessageIdIPCKey, kValidate}, {"DiskImagePath", "/w/mounts/B/Mac.slabpack"}},
                  kl::daemon::ValidatePasswordRequest{"/w/mounts/B/Mac.slabpack"}},
        ParseCase{"AnIdSentSigned", {{kBackupMessageIdIPCKey, int64_t(kStop)}}, kl::daemon::StopRequest{}},
        ParseCase{"UnknownKeysAreIgnored",
                  {{kBackupMessageIdIPCKey, kStop}, {"Extra", kl::Array{1, 2}}},
                  kl::daemon::StopRequest{}},
        ParseCase{"NoId", {{"DestinationID", "D1"}}, std::nullopt, DaemonRequestErrorCode::MissingID},
        ParseCase{"UnknownId",
                  {{kBackupMessageIdIPCKey, uint64_t(7)}},
                  std::nullopt,
                  DaemonRequestErrorCode::UnknownID},
        ParseCase{"NegativeId", {{kBackupMessageIdIPCKey, int64_t(-1)}}, std::nullopt},
        ParseCase{"IdAsString", {{kBackupMessageIdIPCKey, "bkup"}}, std::nullopt},
        ParseCase{
            "DestinationAsNumber", {{kBackupMessageIdIPCKey, kBackup}, {"DestinationID", 5}}, std::nullopt},
        ParseCase{
            "EmptyDestination", {{kBackupMessageIdIPCKey, kCheck}, {"DestinationID", ""}}, std::nullopt},
        ParseCase{
            "FlagAsInteger", {{kBackupMessageIdIPCKey, kBackup}, {"ForceConsistencyScan", 1}}, std::nullopt},
        ParseCase{"ValidateWithoutPath", {{kBackupMessageIdIPCKey, kValidate}}, std::nullopt},
        ParseCase{"ValidateARelativePath",
                  {{kBackupMessageIdIPCKey, kValidate}, {"DiskImagePath", "../../etc/shadow"}},
                  std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The status file: the framework reads it, so its form is the contract.
class StatusFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter separates tests within one process and the pid separates processes running
        // at once, so no two tests share a folder.
        static std::atomic<int> counter{0};
        folder = std::filesystem::temp_directory_path() /
                 ("kl-status-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // Gives a null Value both when the file is absent and when it does not parse.
    kl::Value read() const {
        const auto bytes = kl::readWholeFile(folder / "status.plist");
        return bytes ? kl::PropertyList::read(*bytes).value_or(kl::Value()) : kl::Value();
    }
    std::filesystem::path folder;
};

TEST_F(StatusFile, AcknowledgedErrorsGoAndEarlierPhasesAreDropped) {
    const kl::Date failed = kl::Date::fromTimeIntervalSince1970(1'700'000'000);
    {
        // The inner scope ends this writer before the next one opens the same file, as when one
        // daemon exits and another starts.
        kl::daemon::StatusWriter writer(folder / "status.plist");
        writer.update("D1", [&](Dictionary& entry) {
            entry.set("Phase", Dictionary{{"Activity", "Backup"}, {"Name", "Copying"}, {"Fraction", 0.5}});
            entry.set("LastBackupResultCode", 1008);
            entry.set("Error",
                      kl::daemon::statusErrorEntry(kl::daemon::untrustedDiskError("Backups"), failed));
        });
        // Read without a flush: an update that is not marked as progress is on disk when the call
        // returns.
        const kl::Value written = read();
        EXPECT_EQ(written["DaemonPID"].int64(), ::getpid());
        EXPECT_TRUE(written["UpdatedAt"].date());
        EXPECT_EQ(*written["Destinations"]["D1"]["Phase"]["Name"].string(), "Copying");
        const kl::Value& error = written["Destinations"]["D1"]["Error"];
        EXPECT_EQ(*error["Domain"].string(), "org.keelson.backup.error");
        EXPECT_EQ(error["Code"].int64(), 1008);
        ASSERT_TRUE(error["RecoveryOptions"].array());
        EXPECT_EQ(*error["RecoveryOptions"][0].string(), "Trust This Disk");
        EXPECT_EQ(*error["RecoveryOptions"][1].string(), "Back Up Later");
        EXPECT_EQ(error["Date"].date(), failed);
    }
    kl::daemon::StatusWriter next(folder / "status.plist");
    // Takes over the entries from the file but leaves out their phase, since the work it described
    // ended with the earlier process.
    next.loadPrevious();
    EXPECT_FALSE(next.entry("D1").contains("Phase")) << "a phase of a daemon that is gone";
    EXPECT_TRUE(next.entry("D1").contains("Error"));

    // Acknowledgements are compared with the error's date: one at 1,699,999,999 does not cover an
    // error at 1,700,000,000.
    next.setAcknowledgements({{"D1", failed.addingTimeInterval(-1)}});
    next.flush();
    EXPECT_TRUE(read()["Destinations"]["D1"]["Error"].dictionary()) << "acknowledged before it happened";
    // The same instant already counts as acknowledged, so the comparison includes equality.
    next.setAcknowledgements({{"D1", failed}});
    next.flush();
    EXPECT_TRUE(read()["Destinations"]["D1"]["Error"].isNull());
    // Clearing the error also sets the result code back from 1008 to 0.
    EXPECT_EQ(read()["Destinations"]["D1"]["LastBackupResultCode"].int64(), 0);

    // With nothing to retain every destination is removed, and the file changes without a flush.
    next.retain({});
    EXPECT_TRUE(read()["Destinations"].dictionary()->empty()) << "forgotten destinations go";
}

TEST_F(StatusFile, ProgressAloneIsWrittenAtMostEveryHundredMilliseconds) {
    // The writer's 100 ms are its own clock's: a round counts only when both updates provably fell within
    // them (a slow or busy machine may take longer between two lines), and is tried again otherwise.
    using Clock = std::chrono::steady_clock;
    bool judged = false;
    for (int round = 0; round < 50 && !judged; ++round) {
        std::filesystem::remove(folder / "status.plist");
        kl::daemon::StatusWriter writer(folder / "status.plist");
        const auto before = Clock::now();
        writer.update("D1", [](Dictionary& entry) { entry.set("Phase", Dictionary{{"Fraction", 0.1}}); });
        writer.update(
            "D1",
            [](Dictionary& entry) {
                entry.set("Phase", Dictionary{{"Fraction", 0.2}});
            },
            true);
        const auto after = Clock::now();
        const auto written = read()["Destinations"]["D1"]["Phase"]["Fraction"].real();
        if (after - before >= std::chrono::milliseconds(100))
            continue;
        judged = true;
        EXPECT_EQ(written, 0.1) << "progress alone was written within 100 ms of the last write";
        writer.flush();
        EXPECT_EQ(read()["Destinations"]["D1"]["Phase"]["Fraction"].real(), 0.2) << "flush writes what waits";
    }
    if (!judged)
        GTEST_SKIP() << "no two updates fell within 100 ms on this machine";
}

TEST(LoggableText, NoValueStartsALineOrFillsTheLog) {
    const struct {
        std::string name;
        std::string value;
        std::string shown;
    } rows[] = {
        {"plain", "/w/volumes/Backups/Studio.slabpack", "/w/volumes/Backups/Studio.slabpack"},
        {"UTF-8 stays", "Sicherungen für Jörg", "Sicherungen für Jörg"},
        {"line breaks", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"escapes stay apart from escaped", "a\\nb", "a\\\\nb"},
        {"control and delete", std::string("a\x1b[31m\x7f") + '\0' + "b", "a\\x1b[31m\\x7f\\x00b"},
        {"broken UTF-8", "a\xc3(\xff", "a\\xc3(\\xff"},
        {"overlong encoding of a slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"line separator", "a\u2028b", "a\\xe2\\x80\\xa8b"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(kl::daemon::loggableText(row.value), row.shown) << row.name;

    const std::string big = std::string(1'000'000, 'a');
    EXPECT_EQ(kl::daemon::loggableText(big, 8), "aaaaaaaa… (1000000 bytes)");
    // A cut never splits a character.
    EXPECT_EQ(kl::daemon::loggableText("aaaaaaaä", 8), "aaaaaaa… (9 bytes)");
    const std::string described = kl::daemon::describeRequest(
        kl::daemon::ValidatePasswordRequest{"/w/x\n2027-01-01 forged" + std::string(1'000'000, 'b')});
    EXPECT_LT(described.size(), 400u);
    EXPECT_EQ(described.find('\n'), std::string::npos);
}

} // namespace
