// What the framework says to the daemon and hears from the host: backup starts after a countdown, host
// events, and this computer's identity.
#include "ModelTestSupport.h"
#include "Platform/Keelson/Countdown.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Keelson/KLCorvelEvent.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Keelson/LimitedKeelsondConnection.h"
#include "Platform/Services/IPC/IPCError.h"
#include "Platform/Services/IPC/IPCListener.h"
#include "Platform/Services/IPC/IPCServer.h"
#include "tests/Support/RecordingDaemon.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using kl::Dictionary;
using kl::Error;
using kl::Value;
using kl::test::runTask;
using kl::test::taskError;

TEST(DaemonProtocol, MessageIdsArePackedBigEndFirst) {
    EXPECT_EQ(kl::kKeelsondStartBackupMessage, 1651209584u);
    EXPECT_EQ(kl::kKeelsondStopBackupMessage, 1667329635u);
    EXPECT_EQ(kl::kKeelsondStartHealthCheckMessage, 1751345259u);
    EXPECT_EQ(kl::kKeelsondValidateKeychainPasswordMessage, 2000u);
}

using kl::test::RecordingDaemon;

TEST(LimitedKeelsondConnection, SendsBkupWithTheOptions) {
    kl::test::TestWorld world;
    RecordingDaemon daemon(*world);
    runTask([] {
        return kl::LimitedKeelsondConnection::startBackup("DEST-1", std::nullopt,
                                                          kl::KLBackupOptions::suppressRotation);
    });
    // Each start is a connection of its own, served by any of the daemon's workers: the first must have
    // arrived for the order to be known.
    ASSERT_EQ(daemon.waitForMessages(1).size(), 1u);
    runTask([] {
        return kl::LimitedKeelsondConnection::startBackup("DEST-2", 0,
                                                          kl::KLBackupOptions::forceConsistencyScan);
    });
    const auto messages = daemon.waitForMessages(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (Dictionary{{kBackupMessageIdIPCKey, kl::kKeelsondStartBackupMessage},
                                       {"DestinationID", "DEST-1"},
                                       {"SuppressDestinationRotation", true},
                                       {"ForceConsistencyScan", false}}));
    EXPECT_EQ(messages[1], (Dictionary{{kBackupMessageIdIPCKey, kl::kKeelsondStartBackupMessage},
                                       {"DestinationID", "DEST-2"},
                                       {"ForceConsistencyScan", true}}));
    EXPECT_EQ(messages[0].value(kBackupMessageIdIPCKey).uint64(), 0x626B7570u);
}

TEST(LimitedKeelsondConnection, FailsWhenNoDaemonListensOrBackupsAreLocked) {
    kl::test::TestWorld world;
    Error unreachable =
        taskError([] { return kl::LimitedKeelsondConnection::startBackup("D", std::nullopt, {}); });
    EXPECT_EQ(unreachable.domain(), kl::kIPCErrorDomain);

    RecordingDaemon daemon(*world);
    kl::test::restrict(*world, kl::RestrictedSettingsOptions::kBackupActions);
    Error locked =
        taskError([] { return kl::LimitedKeelsondConnection::startBackup("D", std::nullopt, {}); });
    EXPECT_TRUE(locked.is(kl::kConfigurationErrorDomain, kl::ConfigurationErrorCode::SettingLocked));
    EXPECT_TRUE(daemon.messages().empty());

    // A profile that locks backups while a countdown runs stops that backup too.
    kl::test::restrict(*world, 0);
    auto counting = kl::spawn(kl::ConcurrentPool::shared(),
                              [] { return kl::LimitedKeelsondConnection::startBackup("D", 1, {}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kl::Countdown::pendingCount() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(kl::Countdown::pendingCount(), 1);
    kl::test::restrict(*world, kl::RestrictedSettingsOptions::kBackupActions);
    try {
        counting.wait();
        ADD_FAILURE() << "a backup locked during its countdown was still sent";
    } catch (const kl::ErrorException& failure) {
        EXPECT_TRUE(
            failure.error().is(kl::kConfigurationErrorDomain, kl::ConfigurationErrorCode::SettingLocked));
    }
    EXPECT_TRUE(daemon.messages().empty());
}

TEST(LimitedKeelsondConnection, CancelAllStopsPendingCountdownsAndNothingIsSent) {
    kl::test::TestWorld world;
    RecordingDaemon daemon(*world);
    auto first = kl::spawn(kl::ConcurrentPool::shared(), [] {
        return kl::LimitedKeelsondConnection::startBackup("A", 60, kl::KLBackupOptions::suppressRotation);
    });
    auto second = kl::spawn(kl::ConcurrentPool::shared(), [] {
        return kl::LimitedKeelsondConnection::startBackup("B", 60, kl::KLBackupOptions::suppressRotation);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kl::Countdown::pendingCount() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(kl::Countdown::pendingCount(), 2);
    kl::Countdown::cancelAll();
    for (auto* task : {&first, &second}) {
        try {
            task->wait();
            ADD_FAILURE() << "a cancelled countdown still sent";
        } catch (const kl::ErrorException& failure) {
            EXPECT_TRUE(failure.error().is(kl::kFoundationErrorDomain, kl::FoundationErrorCode::Cancelled));
        }
    }
    EXPECT_EQ(kl::Countdown::pendingCount(), 0);
    EXPECT_TRUE(daemon.messages().empty());

    // Even a countdown too long for the clock waits and is cancelled like any other.
    auto endless = kl::spawn(kl::ConcurrentPool::shared(), [] {
        return kl::LimitedKeelsondConnection::startBackup("Z", std::numeric_limits<int64_t>::max(), {});
    });
    while (kl::Countdown::pendingCount() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(kl::Countdown::pendingCount(), 1);
    kl::Countdown::cancelAll();
    EXPECT_THROW(endless.wait(), kl::ErrorException);
    EXPECT_TRUE(daemon.messages().empty());

    // A countdown that runs out sends.
    runTask([] { return kl::LimitedKeelsondConnection::startBackup("C", 1, {}); });
    ASSERT_EQ(daemon.waitForMessages(1).size(), 1u);
    EXPECT_EQ(daemon.messages()[0].value("DestinationID"), Value("C"));
}

TEST(KLCorvelEvent, DecodesTheDictionaryForm) {
    const kl::Date date = kl::Date::fromTimeIntervalSince1970(1'800'000'000);
    struct Row {
        const char* name;
        Dictionary dictionary;
        std::optional<kl::KLCorvelEvent> expected;
    };
    const Row rows[] = {
        {"show settings", {{"Event", "ShowSettings"}}, kl::KLCorvelEvent::showSettings()},
        {"set up a volume",
         {{"Event", "SetUp"}, {"VolumeID", "UUID-1"}, {"Date", date}},
         kl::KLCorvelEvent::setUp("UUID-1", date)},
        {"show an error",
         {{"Event", "ShowError"}, {"DestinationID", "D"}},
         kl::KLCorvelEvent::showErrorForDestinationID("D")},
        {"empty", {}, std::nullopt},
        {"unknown event", {{"Event", "Explode"}}, std::nullopt},
        {"event of the wrong type", {{"Event", 1}}, std::nullopt},
        {"set up without a volume", {{"Event", "SetUp"}}, std::nullopt},
        {"set up with an empty volume", {{"Event", "SetUp"}, {"VolumeID", ""}}, std::nullopt},
        {"error without a destination", {{"Event", "ShowError"}, {"VolumeID", "x"}}, std::nullopt},
        {"a date that is no date", {{"Event", "ShowSettings"}, {"Date", "today"}}, std::nullopt},
    };
    for (const Row& row : rows) {
        Error error;
        auto event = kl::KLCorvelEvent::fromDictionary(row.dictionary, &error);
        EXPECT_EQ(event, row.expected) << row.name;
        if (!row.expected) {
            EXPECT_TRUE(error.is(kl::kCorvelEventErrorDomain, kl::KLCorvelEvent::Error::invalidDictionary))
                << row.name;
            EXPECT_THROW(kl::KLCorvelEvent{row.dictionary}, kl::ErrorException) << row.name;
        } else {
            EXPECT_EQ(kl::KLCorvelEvent(event->dictionary()), *event) << row.name; // round trip
        }
    }
    EXPECT_EQ(kl::KLCorvelEvent::setUp("UUID-1").description(), "setUp(volumeID: UUID-1)");
    EXPECT_FALSE(
        kl::KLCorvelEvent::makeError(kl::KLCorvelEvent::Error::invalidSize).localizedDescription().empty());
}

TEST(KLSystemInformation, HostUUIDFromTheWorldElseTheMachineID) {
    kl::test::TestWorld world;
    const auto machineID = world.root() / "machine-id";
    kl::test::TestWorld::writeFile(machineID, "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(kl::KLSystemInformation::hostUUID(world.shared().get(), machineID),
              "01234567-89AB-CDEF-0123-456789ABCDEF");

    auto description = world->readPropertyList(world->descriptionPath());
    ASSERT_TRUE(description);
    description->dictionary()->set("HostUUID", "HOST-FROM-WORLD");
    ASSERT_TRUE(world->writePropertyList(world->descriptionPath(), *description));
    EXPECT_EQ(kl::KLSystemInformation::hostUUID(world.shared().get(), machineID), "HOST-FROM-WORLD");

    // Without either, a stable UUID made from the computer's name.
    const auto made = kl::KLSystemInformation::hostUUID(nullptr, world.root() / "missing");
    EXPECT_EQ(made.size(), 36u);
    EXPECT_EQ(made, kl::KLSystemInformation::hostUUID(nullptr, world.root() / "missing"));
}

} // namespace
