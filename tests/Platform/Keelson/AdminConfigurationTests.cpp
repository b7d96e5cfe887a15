#include "KeelsonTestSupport.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Keelson/AdminConfiguration.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Preferences/PreferencesError.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "tests/Support/TestWorld.h"

#include <cerrno>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using kl::Dictionary;
using kl::Value;
using kl::test::RecordingUserUtilities;

TEST(AdminConfigurationSetterTable, EachKindOfValueGoesToItsSetterInTheBackupDomain) {
    const kl::Date date = kl::Date::fromTimeIntervalSince1970(1'800'000'000);
    const kl::URL url = kl::URL::fileURL("/tmp/x");
    struct Row {
        const char* name;
        Value value;
        const char* setter;
        Value written;
    };
    const Row rows[] = {
        {"string", "Studio", "String", "Studio"},
        {"dictionary", Dictionary{{"a", 1}}, "Dictionary", Dictionary{{"a", 1}}},
        {"array", kl::Array{"x", 2}, "Array", kl::Array{"x", 2}},
        {"Boolean true", true, "BOOL", true},
        {"Boolean false", false, "BOOL", false},
        {"integer 1 is no Boolean", 1, "Int", 1},
        {"integer 0 is no Boolean", 0, "Int", 0},
        {"negative integer", -3600, "Int", -3600},
        {"unsigned integer", uint64_t{7}, "Int", 7},
        {"real is truncated", 2.9, "Int", 2},
        {"negative real is truncated toward zero", -2.9, "Int", -2},
        {"date goes unchanged to data", date, "Data", date},
        {"bytes", kl::Data{1, 2}, "Data", kl::Data{1, 2}},
        {"URL goes unchanged to data", url, "Data", url},
        {"none goes to data as none", Value(), "Data", Value()},
    };
    for (const Row& row : rows) {
        auto service = std::make_shared<RecordingUserUtilities>();
        kl::AdminConfiguration configuration(service);
        configuration.setRawValue(row.value, "Key");
        ASSERT_EQ(service->calls.size(), 1u) << row.name;
        const auto& call = service->calls.front();
        EXPECT_EQ(call.operation, row.setter) << row.name;
        EXPECT_EQ(call.value, row.written) << row.name;
        EXPECT_EQ(call.value.kind(), row.written.kind()) << row.name;
        EXPECT_EQ(call.key, "Key") << row.name;
        EXPECT_EQ(call.domain, kl::KLDefaultsDomain) << row.name;
    }
}

TEST(AdminConfigurationSetterTable, NumbersWithoutAnIntegerValueAreNotWrittenAndFailTheSave) {
    for (const Value& value : {Value(std::nan("")), Value(std::numeric_limits<double>::infinity()),
                               Value(1e19), Value(std::numeric_limits<uint64_t>::max())}) {
        auto service = std::make_shared<RecordingUserUtilities>();
        kl::AdminConfiguration configuration(service);
        kl::log::ScopedCapture log;
        configuration.setRawValue(value, "Key");
        EXPECT_TRUE(service->calls.empty()) << value.description();
        kl::Error error;
        EXPECT_FALSE(configuration.save(&error)) << value.description();
        EXPECT_TRUE(error.is(kl::kConfigurationErrorDomain, kl::ConfigurationErrorCode::InvalidValue));
        // Reported once: the next save has nothing left to report.
        EXPECT_TRUE(configuration.save());
    }
}

TEST(AdminConfigurationSave, WritesTheDomainThenPostsTheChange) {
    auto service = std::make_shared<RecordingUserUtilities>();
    kl::AdminConfiguration configuration(service);
    kl::Error error;
    ASSERT_TRUE(configuration.save(&error));
    ASSERT_EQ(service->calls.size(), 2u);
    EXPECT_EQ(service->calls[0].operation, "SaveDomain");
    EXPECT_EQ(service->calls[0].domain, kl::kBackupPrefsPlist);
    EXPECT_EQ(service->calls[1].operation, "Data");
    EXPECT_EQ(service->calls[1].domain, kl::KLConfigurationChangedDomain);
    EXPECT_EQ(service->calls[1].value.kind(), Value::Kind::Date);
}

TEST(AdminConfigurationSave, AFailedDomainWriteIsReportedWithTheServiceError) {
    auto service = std::make_shared<RecordingUserUtilities>();
    kl::AdminConfiguration configuration(service);
    service->failure = kl::Error(kl::kPreferencesErrorDomain, kl::PreferencesErrorCode::WriteFailed);
    kl::log::ScopedCapture log;
    kl::Error error;
    EXPECT_FALSE(configuration.save(&error));
    EXPECT_EQ(error, *service->failure);
    // Other processes are still told to read again: what was written through before is on disk.
    ASSERT_EQ(service->calls.size(), 2u);
    EXPECT_EQ(service->calls[1].domain, kl::KLConfigurationChangedDomain);
}

// The configuration as the pane drives it, through the world's preference files.
class AdminConfigurationWorldTest : public testing::Test {
protected:
    Value onDisk() const { return kl::test::preferencesOnDisk(*world, kl::KLDefaultsDomain); }

    kl::test::TestWorld world;
    std::shared_ptr<kl::WorldUserUtilities> service =
        std::make_shared<kl::WorldUserUtilities>(world.shared());
    kl::AdminConfiguration configuration{service, world.shared()};
};

TEST_F(AdminConfigurationWorldTest, TypedWritesLandInThePreferenceFileWithTheirKinds) {
    const Dictionary destination{{kl::KLDestinationIDKey, "D1"}, {"Name", "Portable"}};
    ASSERT_TRUE(configuration.setAutomaticBackupsInterval(3600.0));
    ASSERT_TRUE(configuration.setBackUpOnBattery(true));
    ASSERT_TRUE(configuration.setMenuExtraEnabled(true));
    ASSERT_TRUE(configuration.setBackupDestinations(kl::Array{destination}));
    ASSERT_TRUE(configuration.setIncludedVolumeUUIDs({"UUID-1", "UUID-2"}));
    ASSERT_TRUE(configuration.save());

    const Value file = onDisk();
    EXPECT_EQ(file[kl::KLAutomaticBackupsIntervalKey], Value(3600));
    EXPECT_EQ(file[kl::KLAutomaticBackupsIntervalKey].kind(), Value::Kind::Signed);
    EXPECT_EQ(file[kl::KLBackUpOnBatteryKey].kind(), Value::Kind::Boolean);
    EXPECT_EQ(file[kl::KLMenuExtraEnabledKey], Value(true));
    EXPECT_EQ(file[kl::KLBackupDestinationsKey], Value(kl::Array{destination}));
    EXPECT_EQ(file[kl::KLIncludedVolumeUUIDsKey], Value(kl::Array{"UUID-1", "UUID-2"}));
    EXPECT_EQ(
        kl::test::preferencesOnDisk(*world, kl::KLConfigurationChangedDomain)[kl::KLConfigurationChangedAtKey]
            .kind(),
        Value::Kind::Date);

    // A fresh reader (another process would be one) sees the same.
    kl::KLConfiguration reader(std::make_shared<kl::WorldUserUtilities>(world.shared()), world.shared());
    EXPECT_EQ(reader.automaticBackupsInterval(), 3600.0);
    EXPECT_TRUE(reader.backUpOnBattery());
    EXPECT_TRUE(reader.menuExtraEnabled());
    ASSERT_TRUE(reader.backupDestinations());
    EXPECT_EQ(reader.backupDestinations()->size(), 1u);
    EXPECT_EQ(reader.includedVolumeUUIDs(), (std::vector<std::string>{"UUID-1", "UUID-2"}));
}

TEST_F(AdminConfigurationWorldTest, NoIntervalAndNoDestinationsAreStoredAsAbsentKeys) {
    ASSERT_TRUE(configuration.setAutomaticBackupsInterval(86400.0));
    ASSERT_TRUE(configuration.setBackupDestinations(kl::Array{Dictionary{{kl::KLDestinationIDKey, "D1"}}}));
    ASSERT_TRUE(configuration.setAutomaticBackupsInterval(std::nullopt));
    ASSERT_TRUE(configuration.setBackupDestinations(kl::Array{}));
    ASSERT_TRUE(configuration.save());
    EXPECT_EQ(onDisk(), Value(Dictionary{}));
    EXPECT_EQ(configuration.automaticBackupsInterval(), std::nullopt);
    EXPECT_EQ(configuration.backupDestinations(), std::nullopt);
}

TEST_F(AdminConfigurationWorldTest, AFailedSaveReturnsFalseWithThePreferenceError) {
    ASSERT_TRUE(world->setFault({"Preferences", "save", ENOSPC, 1}));
    kl::log::ScopedCapture log;
    kl::Error error;
    EXPECT_FALSE(configuration.save(&error));
    EXPECT_EQ(error.domain(), kl::kPreferencesErrorDomain);
    // Object-style code logs its failures at level 1 under its class name.
    const auto lines = log->recordsWithTag("AdminConfiguration");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].loggingLevel, 1);
    EXPECT_TRUE(lines[0].message.starts_with("Failed to save the machine preferences: "));
    EXPECT_NE(lines[0].file.find("AdminConfiguration.cpp"), std::string::npos);
    EXPECT_TRUE(configuration.save()) << "the fault was used up";
}

TEST_F(AdminConfigurationWorldTest, AFailedValueWriteFailsItsSetterAndTheNextSaveOnce) {
    ASSERT_TRUE(world->setFault({"Preferences", "set", EIO, 1}));
    kl::log::ScopedCapture log;
    kl::Error setError;
    // The pane ignores this setter's result; the save still tells.
    EXPECT_FALSE(configuration.setMenuExtraEnabled(true, &setError));
    EXPECT_EQ(setError.domain(), kl::kPreferencesErrorDomain);
    EXPECT_FALSE(configuration.menuExtraEnabled());
    kl::Error saveError;
    EXPECT_FALSE(configuration.save(&saveError));
    EXPECT_EQ(saveError, setError);
    EXPECT_TRUE(configuration.save());
}

TEST_F(AdminConfigurationWorldTest, ADamagedFileIsNotOverwritten) {
    const auto file = world->prefsDirectory() / (std::string(kl::KLDefaultsDomain) + ".plist");
    kl::test::TestWorld::writeFile(file, "not a property list");
    kl::log::ScopedCapture log;
    kl::Error error;
    EXPECT_FALSE(configuration.setAutomaticBackupsInterval(3600.0, &error));
    EXPECT_TRUE(error.is(kl::kPreferencesErrorDomain, kl::PreferencesErrorCode::Corrupt));
    EXPECT_FALSE(configuration.save());
    EXPECT_EQ(*kl::readWholeFile(file), std::vector<uint8_t>(std::string_view("not a property list").begin(),
                                                             std::string_view("not a property list").end()));
}

} // namespace
