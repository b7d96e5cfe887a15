// The configuration's destinations, exclusions and options driven through AdminConfiguration, checked in
// the preference files another process would read.
#include "ModelTestSupport.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Authorization/AuthorizationError.h"

#include <fstream>
#include <iterator>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using kl::Dictionary;
using kl::Error;
using kl::Value;
using kl::test::ModelWorld;
using kl::test::runTask;
using kl::test::taskError;

kl::BackupDestination newDestination(ModelWorld& m, const kl::URL& mountPoint) {
    return m.newDestination(mountPoint);
}

const Value* storedDestination(const Dictionary& domain, const std::string& id) {
    if (const kl::Array* destinations = domain.value(kl::KLBackupDestinationsKey).array())
        for (const Value& entry : *destinations)
            if (entry[kl::kDestinationIDKey] == Value(id))
                return &entry;
    return nullptr;
}

TEST(BackupDestinationRecords, ALocalVolumeAndAMountedShareBecomeRecords) {
    ModelWorld m;
    auto local = newDestination(m, m.volumeURL("Backups"));
    EXPECT_FALSE(local.destinationID().empty());
    EXPECT_EQ(local.kind(), kl::BackupDestination::Kind::local);
    EXPECT_EQ(local.volumeUUID(), m.uuidOf(m.backupDisk, "Backups"));
    EXPECT_EQ(local.dictionary().value(kl::kDestinationTrustedUUIDsKey),
              Value(kl::Array{*local.volumeUUID()}));
    EXPECT_FALSE(local.networkURL());
    EXPECT_FALSE(local.dictionary().value(kl::kDestinationHostUUIDKey).isNull());

    auto share = newDestination(m, kl::URL::fileURL(m.shareMount.string(), true));
    EXPECT_EQ(share.kind(), kl::BackupDestination::Kind::network);
    ASSERT_TRUE(share.networkURL());
    EXPECT_EQ(share.networkURL()->absoluteString(), "smb://alex@nas.local/Backups");
    EXPECT_NE(share.destinationID(), local.destinationID());

    local.setQuotaGB(1.5);
    EXPECT_EQ(local.quotaBytes(), 1'500'000'000);
    local.setQuotaGB(0);
    EXPECT_FALSE(local.quotaBytes());
    local.setLastKnownEncryptionState(1);
    local.setLastKnownEncryptionState(7); // off the scale: ignored
    EXPECT_EQ(local.lastKnownEncryptionState(), 1);
}

TEST(BackupDestinationRecords, AnythingButAMountPointOfTheWorldIsRefused) {
    ModelWorld m;
    const kl::URL rows[] = {
        kl::URL::fileURL("/tmp", true), // outside the world
        kl::URL::fileURL((m.world->volumesDirectory() / "Data" / "Users").string(), true), // inside a volume
        kl::URL::fileURL((m.world->volumesDirectory() / "Backups" / ".." / "Data").string() + "/x", true),
        kl::URL::fileURL((m.world->volumesDirectory() / "Keelson HD").string(), true), // read-only
        *kl::URL::parse("smb://nas.local/Backups"),                                    // no file URL
    };
    for (const auto& url : rows) {
        Error error;
        EXPECT_FALSE(kl::BackupDestination::initNewDestinationWithMountPoint(url, *m.configuration, &error))
            << url.description();
        EXPECT_TRUE(
            error.is(kl::kBackupDestinationErrorDomain, kl::BackupDestinationErrorCode::NotAMountPoint))
            << url.description();
    }
}

TEST(ConfigurationDestinations, AddModifyAndRemoveReachTheFileAndPostTheChange) {
    ModelWorld m;
    auto destination = newDestination(m, m.volumeURL("Backups"));
    const std::string id = destination.destinationID();
    runTask([&] { return m.configuration->addNewDestination(destination, {}); });

    auto domain = m.storedDomain();
    const Value* stored = storedDestination(domain, id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, Value(destination.dictionary()));
    EXPECT_TRUE(kl::test::preferencesOnDisk(*m.world,
                                            kl::KLConfigurationChangedDomain)[kl::KLConfigurationChangedAtKey]
                    .date());

    // Adding the same record again is refused and changes nothing.
    Error again = taskError([&] { return m.configuration->addNewDestination(destination, {}); });
    EXPECT_TRUE(again.is(kl::kConfigurationErrorDomain, kl::ConfigurationErrorCode::InvalidValue));
    EXPECT_EQ(m.storedDomain(), domain);

    // The decisions written inside a modification, through the authenticator, in order.
    kl::DestinationViewModel model;
    model.id = model.destinationID = id;
    model.trustedUUIDs = {"AAAA"};
    int authenticated = 0;
    kl::KLConfiguration::Authenticator authenticator =
        [&authenticated](std::function<kl::Task<void>()> operation) {
            ++authenticated;
            return operation();
        };
    runTask([&] {
        return m.configuration->modifyDestination(model, authenticator, [](kl::DestinationViewModel& d) {
            d.inheritanceDecision = kl::KLInheritanceDecision::inherit;
            d.inheritanceHostUUID = std::nullopt;
            d.trustedUUIDs = {};
            d.markLastBackupSucceeded();
        });
    });
    EXPECT_EQ(authenticated, 1);
    stored = storedDestination(domain = m.storedDomain(), id);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)[kl::kDestinationInheritanceDecisionKey], Value(2));
    EXPECT_EQ((*stored)[kl::kDestinationTrustedUUIDsKey], Value(kl::Array{}));
    EXPECT_TRUE((*stored)[kl::kDestinationErrorAcknowledgedAtKey].date());
    EXPECT_EQ((*stored)[kl::kDestinationVolumeUUIDKey], Value(*destination.volumeUUID())); // kept

    // A refused authentication writes nothing.
    kl::KLConfiguration::Authenticator refusing = [](std::function<kl::Task<void>()>) -> kl::Task<void> {
        throw kl::ErrorException(Error(kl::kAuthorizationErrorDomain, -60005));
        co_return;
    };
    Error denied = taskError([&] {
        return m.configuration->modifyDestination(model, refusing, [](kl::DestinationViewModel& d) {
            d.healthCheckDecision = kl::KLHealthCheckDecision::startNewBackup;
        });
    });
    EXPECT_EQ(denied.code(), -60005);
    EXPECT_EQ(m.storedDomain(), domain);

    runTask([&] { return m.configuration->removeDestination(id, {}); });
    EXPECT_FALSE(m.storedDomain().contains(kl::KLBackupDestinationsKey)); // absent, not an empty list
    EXPECT_FALSE(m.configuration->backupDestinations());
    // Forgetting an unknown destination is no error.
    runTask([&] { return m.configuration->removeDestination("NOPE", {}); });
}

TEST(ConfigurationDestinations, AShareURLIsStoredWithoutItsPassword) {
    ModelWorld m;
    auto record = kl::BackupDestination::fromDictionary(
        Dictionary{{kl::kDestinationIDKey, "NET-1"},
                   {kl::kDestinationKindKey, kl::kDestinationKindNetwork},
                   {kl::kDestinationNetworkURLKey, "smb://alex:s3cr%40t@nas.local:445/Backups"}});
    ASSERT_TRUE(record);
    kl::log::ScopedCapture capture;
    runTask([&] { return m.configuration->addNewDestination(*record, {}); });

    const auto domain = m.storedDomain();
    const Value* stored = storedDestination(domain, "NET-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)[kl::kDestinationNetworkURLKey], Value("smb://alex@nas.local:445/Backups"));
    std::ifstream file(m.world->prefsDirectory() / (std::string(kl::KLDefaultsDomain) + ".plist"),
                       std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("s3cr"), std::string::npos);
    for (const auto& line : capture->records())
        EXPECT_EQ(line.message.find("s3cr"), std::string::npos) << line.message;
}

TEST(ConfigurationOptions, WriteStoresIntervalAndBatteryFlagWithTheirTypes) {
    ModelWorld m;
    kl::ConfigurationViewModel options;
    options.automaticBackupsInterval = 3600;
    options.flags.insert(kl::ConfigurationViewModel::Flags::backUpOnBattery);
    runTask([&] { return m.configuration->write(options); });
    auto domain = m.storedDomain();
    EXPECT_EQ(domain.value(kl::KLAutomaticBackupsIntervalKey).kind(),
              Value::Kind::Signed); // through the int setter
    EXPECT_EQ(domain.value(kl::KLAutomaticBackupsIntervalKey), Value(3600));
    EXPECT_EQ(domain.value(kl::KLBackUpOnBatteryKey), Value(true));

    options.automaticBackupsInterval.reset();
    options.flags.remove(kl::ConfigurationViewModel::Flags::backUpOnBattery);
    runTask([&] { return m.configuration->write(options); });
    domain = m.storedDomain();
    EXPECT_FALSE(domain.contains(kl::KLAutomaticBackupsIntervalKey));
    EXPECT_EQ(domain.value(kl::KLBackUpOnBatteryKey), Value(false));
}

TEST(ConfigurationExclusions, AllAndPerDestinationListsAreKeptApart) {
    ModelWorld m;
    auto destination = newDestination(m, m.volumeURL("Backups"));
    runTask([&] { return m.configuration->addNewDestination(destination, {}); });
    const auto data = m.world->volumesDirectory() / "Data";
    const auto downloads = kl::URL::fileURL((data / "Users" / "alex" / "Downloads").string(), true);
    const auto caches = kl::URL::fileURL((data / "Caches").string(), true);

    runTask([&] { return m.configuration->addExcludedURLs({downloads, caches, downloads}, std::nullopt); });
    runTask([&] { return m.configuration->addExcludedURLs({caches}, destination.destinationID()); });

    const auto domain = m.storedDomain();
    EXPECT_EQ(domain.value(kl::KLExcludedPathsKey), Value(kl::Array{downloads.path(), caches.path()}));
    EXPECT_EQ((*storedDestination(domain, destination.destinationID()))[kl::kDestinationExcludedPathsKey],
              Value(kl::Array{caches.path()}));

    EXPECT_EQ(m.configuration->exclusionStatusForURL(downloads), 1);
    EXPECT_EQ(m.configuration->exclusionStatusForURL(downloads.appendingPathComponent("film.mkv")), 1);
    EXPECT_EQ(m.configuration->exclusionStatusForURL(
                  kl::URL::fileURL((data / "Users" / "alex" / "Downloads2").string())),
              0); // a sibling whose name starts alike
    EXPECT_EQ(m.configuration->exclusionStatusForURL(kl::URL::fileURL(data.string(), true)), 0);

    runTask([&] { return m.configuration->removeExclusion(caches, std::nullopt); });
    EXPECT_EQ(m.configuration->excludedPaths(), std::vector<std::string>{downloads.path()});
    EXPECT_EQ(m.configuration->excludedPaths(destination.destinationID()),
              std::vector<std::string>{caches.path()});
    runTask([&] { return m.configuration->removeExclusion(caches, destination.destinationID()); });
    EXPECT_TRUE(m.configuration->excludedPaths(destination.destinationID()).empty());

    // Anything that names no absolute file path is refused whole: nothing of the batch is stored.
    const auto before = m.storedDomain();
    Error refused = taskError([&] {
        return m.configuration->addExcludedURLs({caches, *kl::URL::parse("https://example.org/x")},
                                                std::nullopt);
    });
    EXPECT_TRUE(refused.is(kl::kConfigurationErrorDomain, kl::ConfigurationErrorCode::InvalidValue));
    EXPECT_EQ(m.storedDomain(), before);
}

TEST(ConfigurationLocks, LockedSettingsAreRefusedByTheFrameworkAndNothingIsWritten) {
    ModelWorld m;
    auto destination = newDestination(m, m.volumeURL("Backups"));
    runTask([&] { return m.configuration->addNewDestination(destination, {}); });
    const std::string id = destination.destinationID();
    const auto url = kl::URL::fileURL((m.world->volumesDirectory() / "Data" / "Caches").string(), true);
    auto other = newDestination(m, kl::URL::fileURL(m.shareMount.string(), true));
    kl::ConfigurationViewModel hourly;
    hourly.automaticBackupsInterval = 3600;
    kl::ConfigurationViewModel battery;
    battery.flags.insert(kl::ConfigurationViewModel::Flags::backUpOnBattery);

    struct Row {
        const char* name;
        int64_t lock;
        std::function<kl::Task<void>()> write;
    };
    auto c = m.configuration;
    const Row rows[] = {
        {"adding a destination", 0x4, [&] { return c->addNewDestination(other, {}); }},
        {"removing a destination", 0x8, [&] { return c->removeDestination(id, {}); }},
        {"the backup frequency", 0x10, [&] { return c->write(hourly); }},
        {"backing up on battery", 0x20, [&] { return c->write(battery); }},
        {"exclusions of all destinations", 0x40, [&] { return c->addExcludedURLs({url}, std::nullopt); }},
        {"exclusions of one destination (exclusions lock)", 0x40,
         [&] { return c->addExcludedURLs({url}, id); }},
        {"exclusions of one destination (backup lock)", 0x1, [&] { return c->addExcludedURLs({url}, id); }},
        {"removing an exclusion", 0x40, [&] { return c->removeExclusion(url, std::nullopt); }},
    };
    for (const Row& row : rows) {
        kl::test::restrict(*m.world, row.lock);
        const auto before = m.storedDomain();
        Error error = taskError(row.write);
        EXPECT_TRUE(error.is(kl::kConfigurationErrorDomain, kl::ConfigurationErrorCode::SettingLocked))
            << row.name;
        EXPECT_EQ(m.storedDomain(), before) << row.name;
        // The same write goes through once the lock is open.
        kl::test::restrict(*m.world, 0);
        EXPECT_EQ(taskError(row.write), Error()) << row.name;
        if (row.lock == 0x8) // put the destination back for the rows after
            runTask([&] { return c->addNewDestination(destination, {}); });
    }

    // A destination's own exclusions written as part of its record are locked the same way.
    Dictionary record = c->destination(id)->dictionary();
    record.set(kl::kDestinationExcludedPathsKey, kl::Array{"/elsewhere"});
    const auto changed = kl::BackupDestination::fromDictionary(record);
    ASSERT_TRUE(changed);
    for (int64_t lock :
         {kl::RestrictedSettingsOptions::kExclusions, kl::RestrictedSettingsOptions::kBackupActions}) {
        kl::test::restrict(*m.world, lock);
        const auto before = m.storedDomain();
        Error error;
        EXPECT_FALSE(c->replaceDestination(*changed, &error)) << lock;
        EXPECT_TRUE(error.is(kl::kConfigurationErrorDomain, kl::ConfigurationErrorCode::SettingLocked))
            << lock;
        EXPECT_EQ(m.storedDomain(), before) << lock;
    }
    // Other keys of the record stay writable under those locks.
    record = c->destination(id)->dictionary();
    record.set(kl::kDestinationTrustedUUIDsKey, kl::Array{"BBBB"});
    EXPECT_TRUE(c->replaceDestination(*kl::BackupDestination::fromDictionary(record)));
    kl::test::restrict(*m.world, 0);
    EXPECT_TRUE(c->replaceDestination(*changed));
    EXPECT_EQ(c->excludedPaths(id), std::vector<std::string>{"/elsewhere"});
}

TEST(ConfigurationBadInput, ACorruptFileReadsAsEmptyIsLoggedOnceAndIsNotOverwritten) {
    ModelWorld m;
    const auto file = m.world->prefsDirectory() / (std::string(kl::KLDefaultsDomain) + ".plist");
    kl::test::TestWorld::writeFile(file, "<?xml version=\"1.0\"?><plist><dict><key>Destinations");
    kl::log::ScopedCapture capture;

    EXPECT_FALSE(m.configuration->backupDestinations());
    EXPECT_TRUE(m.configuration->destinations().empty());
    EXPECT_TRUE(m.configuration->excludedPaths().empty());
    const auto snapshot = kl::IntegratedViewModel::make(*m.configuration);
    EXPECT_TRUE(snapshot.destinationViewModels.empty());
    EXPECT_EQ(capture->count("Cannot read the configuration"), 1u);

    auto destination = newDestination(m, m.volumeURL("Backups"));
    Error error = taskError([&] { return m.configuration->addNewDestination(destination, {}); });
    EXPECT_NE(error, Error());
    std::ifstream in(file);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents, "<?xml version=\"1.0\"?><plist><dict><key>Destinations");
}

TEST(ConfigurationBadInput, ValuesOfTheWrongTypeReadAsAbsent) {
    ModelWorld m;
    m.service->setMachineData(Value("soon"), kl::KLExcludedPathsKey, kl::KLDefaultsDomain);
    m.service->setMachineData(Value(kl::Array{Value(1), Value("relative/path"), Value("/ok")}),
                              kl::KLExcludedPathsKey, kl::KLDefaultsDomain);
    EXPECT_EQ(m.configuration->excludedPaths(), std::vector<std::string>{"/ok"});
    m.service->setMachineData(
        Value(kl::Array{Value(Dictionary{{"DestinationID", "X"}, {"Kind", "Teleporter"}}),
                        Value(Dictionary{{"DestinationID", "Y"}})}),
        kl::KLBackupDestinationsKey, kl::KLDefaultsDomain);
    const auto records = m.configuration->destinations();
    ASSERT_EQ(records.size(), 1u); // the unknown kind is left out
    EXPECT_EQ(records.front().destinationID(), "Y");
    EXPECT_EQ(records.front().kind(), kl::BackupDestination::Kind::local);
}

TEST(HelperSuspension, HoldsForAWhileForALiveProcessAndEndsOnResume) {
    ModelWorld m;
    EXPECT_FALSE(m.configuration->isHelperActivitySuspended());
    ASSERT_TRUE(m.configuration->suspendHelperActivity());
    EXPECT_TRUE(m.configuration->isHelperActivitySuspended());
    const Value stamp = m.storedDomain().value(kl::KLHelperActivitySuspensionKey);
    EXPECT_EQ(stamp[kl::KLHelperActivitySuspensionPIDKey], Value(static_cast<int64_t>(::getpid())));

    // Past its time, or stamped by a process that is gone, it no longer holds.
    kl::Date::overrideNow(
        kl::Date::now().addingTimeInterval(kl::KLConfiguration::kHelperActivitySuspensionSeconds + 1));
    EXPECT_FALSE(m.configuration->isHelperActivitySuspended());
    kl::Date::overrideNow(std::nullopt);
    Dictionary dead = *stamp.dictionary();
    dead.set(kl::KLHelperActivitySuspensionPIDKey, int64_t{0x7ffffff0});
    m.service->setMachineData(Value(dead), kl::KLHelperActivitySuspensionKey, kl::KLDefaultsDomain);
    EXPECT_FALSE(m.configuration->isHelperActivitySuspended());

    ASSERT_TRUE(m.configuration->suspendHelperActivity());
    ASSERT_TRUE(m.configuration->resumeHelperActivity());
    EXPECT_FALSE(m.configuration->isHelperActivitySuspended());
    EXPECT_FALSE(m.storedDomain().contains(kl::KLHelperActivitySuspensionKey));
}

TEST(IncludedDisks, StoredSourcesElseTheComputersOwnDisk) {
    ModelWorld m;
    std::vector<std::string> names;
    for (const auto& disk : m.configuration->includedDisks())
        names.push_back(disk->volumeName());
    EXPECT_EQ(names, (std::vector<std::string>{"Keelson HD", "Data"}));

    ASSERT_TRUE(m.configuration->setIncludedVolumeUUIDs({m.uuidOf(m.media, "Media"), "0000-GONE"}));
    names.clear();
    for (const auto& disk : m.configuration->includedDisks())
        names.push_back(disk->volumeName());
    EXPECT_EQ(names, std::vector<std::string>{"Media"}); // a volume the world does not have is left out
}

} // namespace
