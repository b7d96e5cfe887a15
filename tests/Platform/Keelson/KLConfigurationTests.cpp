/*
 * Checks how a configuration reads its preferences domain and which writes it refuses. The fixture
 * pairs a fresh world with a configuration; tests put a property list straight onto disk, read it
 * through the typed getters, and compare the file before and after a refused write. Bad values are
 * expected to read as absent or be skipped, with one log message however often they are read,
 * while setters reject them with an error. The last test lets a forked process write and waits for
 * the watcher to report it before reading.
 */
#include "KeelsonTestSupport.h"
#include "Platform/Keelson/AdminConfiguration.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Services/Preferences/PreferencesWatcher.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "tests/Support/TestWorld.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kl::Dictionary;
using kl::RestrictedSettingsOptions;
using kl::Value;

// The smallest entry that counts as a destination: an ID and nothing else. Passing "" gives the
// empty-ID case.
Dictionary destination(const char* id) {
    return Dictionary{{kl::KLDestinationIDKey, id}};
}

class KLConfigurationTest : public testing::Test {
protected:
    // Writes the file directly and so bypasses the setters, which would refuse several of the
    // values these tests need to have on disk.
    void writeDomain(const Dictionary& contents) {
        ASSERT_TRUE(world->writePropertyList(
            world->prefsDirectory() / (std::string(kl::KLDefaultsDomain) + ".plist"), contents));
    }
    // Reads the file rather than asking the configuration, so a comparison shows what was really
    // written.
    Value onDisk() const { return kl::test::preferencesOnDisk(*world, kl::KLDefaultsDomain); }

    // Declared before the configuration because that member's initializer uses the world.
    kl::test::TestWorld world;
    kl::AdminConfiguration configuration{std::make_shared<kl::WorldUserUtilities>(world.shared()),
                                         world.shared()};
};

TEST_F(KLConfigurationTest, AnEmptyDomainReadsAsTheDefaults) {
    EXPECT_EQ(configuration.automaticBackupsInterval(), std::nullopt);
    EXPECT_FALSE(configuration.backUpOnBattery());
    EXPECT_EQ(configuration.backupDestinations(), std::nullopt);
    EXPECT_TRUE(configuration.includedVolumeUUIDs().empty());
    EXPECT_EQ(configuration.backupQoS(), kl::KLBackupQoS::Utility);
    EXPECT_FALSE(configuration.menuExtraEnabled());
    // The same missing key is asked for with both fallbacks; getting false and then true shows
    // that the caller's fallback is returned and not a fixed default.
    EXPECT_FALSE(configuration.boolForKey(kl::KLEnableNewQuoinDestinationsKey, false));
    EXPECT_TRUE(configuration.boolForKey(kl::KLEnableNewQuoinDestinationsKey, true));
    EXPECT_TRUE(configuration.restrictedSettings().isEmpty());
}

TEST_F(KLConfigurationTest, ValuesOfTheWrongTypeReadAsAbsentAndAreLoggedOncePerKey) {
    // Three keys hold a value of the wrong type. The QoS value has the right type but is not a
    // known level, and the UUID list is an array with one bad element, 7, beside a good one.
    writeDomain(Dictionary{{kl::KLAutomaticBackupsIntervalKey, "hourly"},
                           {kl::KLBackupDestinationsKey, 5},
                           {kl::KLEnableNewQuoinDestinationsKey, 1}, // an integer is no Boolean
                           {kl::KLBackupQoSKey, 99},
                           {kl::KLIncludedVolumeUUIDsKey, kl::Array{"U1", 7}}});
    kl::log::ScopedCapture log;
    // The second pass reads the same values again, so that the counts after the loop can show
    // repeated messages being held back.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(configuration.automaticBackupsInterval(), std::nullopt);
        EXPECT_EQ(configuration.backupDestinations(), std::nullopt);
        EXPECT_FALSE(configuration.boolForKey(kl::KLEnableNewQuoinDestinationsKey, false));
        EXPECT_EQ(configuration.backupQoS(), kl::KLBackupQoS::Utility);
        // One bad element does not spoil the list: 7 is dropped and "U1" stays.
        EXPECT_EQ(configuration.includedVolumeUUIDs(), std::vector<std::string>{"U1"});
    }
    for (const char* key : {kl::KLAutomaticBackupsIntervalKey, kl::KLBackupDestinationsKey,
                            kl::KLEnableNewQuoinDestinationsKey})
        EXPECT_EQ(log->count("configuration's " + std::string(key) + ":"), 1u) << key;
    EXPECT_EQ(log->count("unknown value 99"), 1u);
    EXPECT_EQ(log->count("no UUID"), 1u);
}

TEST_F(KLConfigurationTest, ADamagedFileReadsAsEmptyIsReportedOnceAndIsLeftAlone) {
    const auto file = world->prefsDirectory() / (std::string(kl::KLDefaultsDomain) + ".plist");
    kl::test::TestWorld::writeFile(file, "<plist>broken");
    kl::log::ScopedCapture log;
    EXPECT_EQ(configuration.automaticBackupsInterval(), std::nullopt);
    EXPECT_EQ(configuration.backupDestinations(), std::nullopt);
    EXPECT_FALSE(configuration.menuExtraEnabled());
    // Three getters have read the damaged file by now, yet one message is expected.
    EXPECT_EQ(log->count("Cannot read the configuration"), 1u);
    EXPECT_TRUE(kl::readWholeFile(file).has_value());
    // Compares the size with that of the text written above, which would reveal a file that had
    // been reset or rewritten with other contents of a different length.
    EXPECT_EQ(kl::readWholeFile(file)->size(), std::string_view("<plist>broken").size());

    // Once repaired it is read again, and a new damage is reported again.
    writeDomain(Dictionary{{kl::KLMenuExtraEnabledKey, true}});
    EXPECT_TRUE(configuration.menuExtraEnabled());
    // The good read in between matters: it ends the first damage, so this one counts as new and
    // the total goes from 1 to 2.
    kl::test::TestWorld::writeFile(file, "broken again");
    EXPECT_FALSE(configuration.menuExtraEnabled());
    EXPECT_EQ(log->count("Cannot read the configuration"), 2u);
}

TEST_F(KLConfigurationTest, DestinationsWithoutAnIdAreSkippedOnReadAndRefusedOnWrite) {
    // Of the three entries only D1 survives the read: the second has no ID and "D2" is a plain
    // string instead of a dictionary.
    writeDomain(Dictionary{
        {kl::KLBackupDestinationsKey, kl::Array{destination("D1"), Dictionary{{"Name", "x"}}, "D2"}}});
    kl::log::ScopedCapture log;
    ASSERT_TRUE(configuration.backupDestinations());
    EXPECT_EQ(*configuration.backupDestinations(), kl::Array{destination("D1")});

    // Still holds the malformed entries, since reading skips them without cleaning the file. The
    // final comparison covers the four rows and the two setters after them.
    const Value before = onDisk();
    struct Row {
        const char* name;
        kl::Array destinations;
    };
    const Row rows[] = {
        {"no ID", {Dictionary{{"Name", "x"}}}},
        {"empty ID", {destination("")}},
        {"not a dictionary", {"D3"}},
        {"the same ID twice", {destination("D3"), destination("D3")}},
    };
    // Unlike reading, writing is all or nothing: in the last row D3 is valid by itself, but its
    // repetition gets the whole list refused.
    for (const Row& row : rows) {
        kl::Error error;
        EXPECT_FALSE(configuration.setBackupDestinations(row.destinations, &error)) << row.name;
        EXPECT_TRUE(error.is(kl::kConfigurationErrorDomain, kl::ConfigurationErrorCode::InvalidValue))
            << row.name;
    }
    kl::Error error;
    // A negative interval and an empty UUID are refused in the same way, and leave the file as it
    // was.
    EXPECT_FALSE(configuration.setAutomaticBackupsInterval(-1.0, &error));
    EXPECT_FALSE(configuration.setIncludedVolumeUUIDs({""}, &error));
    EXPECT_EQ(onDisk(), before);
}

TEST_F(KLConfigurationTest, LockedSettingsAreRefusedWithAnErrorAndNothingIsWritten) {
    ASSERT_TRUE(configuration.setBackupDestinations(kl::Array{destination("D1")}));
    struct Row {
        const char* name;
        int64_t locks;
        // Takes the configuration by its base class, so the generic lambdas in the table all
        // convert to one type. The result is what the setter returned.
        std::function<bool(kl::KLConfiguration&, kl::Error*)> write;
        bool refused;
    };
    // Destination locks are judged by comparing IDs with the stored list, which is D1 at the start
    // of each row. Replacing D1 by D2 therefore counts as a removal, while D1 with a new quota is
    // neither an addition nor a removal.
    const Row rows[] = {
        {"frequency", RestrictedSettingsOptions::kBackupFrequency,
         [](auto& c, auto* e) { return c.setAutomaticBackupsInterval(3600.0, e); }, true},
        {"turning automatic backups off is a frequency change too",
         RestrictedSettingsOptions::kBackupFrequency,
         [](auto& c, auto* e) { return c.setAutomaticBackupsInterval(std::nullopt, e); }, true},
        {"battery", RestrictedSettingsOptions::kBackUpOnBattery,
         [](auto& c, auto* e) { return c.setBackUpOnBattery(true, e); }, true},
        {"adding a destination", RestrictedSettingsOptions::kAddDestinations,
         [](auto& c, auto* e) {
             return c.setBackupDestinations(kl::Array{destination("D1"), destination("D2")}, e);
         },
         true},
        {"removing a destination", RestrictedSettingsOptions::kRemoveDestinations,
         [](auto& c, auto* e) { return c.setBackupDestinations(std::nullopt, e); }, true},
        {"replacing one is refused while removing is locked", RestrictedSettingsOptions::kRemoveDestinations,
         [](auto& c, auto* e) { return c.setBackupDestinations(kl::Array{destination("D2")}, e); }, true},
        {"changing a destination adds and removes none",
         RestrictedSettingsOptions::kAddDestinations | RestrictedSettingsOptions::kRemoveDestinations,
         [](auto& c, auto* e) {
             return c.setBackupDestinations(
                 kl::Array{Dictionary{{kl::KLDestinationIDKey, "D1"}, {"Quota", 5}}}, e);
         },
         false},
        {"another bit locks nothing else", RestrictedSettingsOptions::kBackUpOnBattery,
         [](auto& c, auto* e) { return c.setAutomaticBackupsInterval(86400.0, e); }, false},
        {"the menu extra is never locked", 0x7f,
         [](auto& c, auto* e) { return c.setMenuExtraEnabled(true, e); }, false},
    };
    kl::log::ScopedCapture log;
    for (const Row& row : rows) {
        // The order is essential: locks left by the previous row would refuse the reset to D1, so
        // they are lifted first, and the row's own locks are set after it. The file is then
        // recorded for comparison.
        kl::test::restrict(*world, 0);
        ASSERT_TRUE(configuration.setBackupDestinations(kl::Array{destination("D1")}));
        kl::test::restrict(*world, row.locks);
        const Value before = onDisk();
        kl::Error error;
        EXPECT_EQ(row.write(configuration, &error), !row.refused) << row.name;
        if (row.refused) {
            EXPECT_TRUE(error.is(kl::kConfigurationErrorDomain, kl::ConfigurationErrorCode::SettingLocked))
                << row.name;
            EXPECT_FALSE(error.localizedDescription().empty()) << row.name;
            EXPECT_EQ(onDisk(), before) << row.name;
        }
    }
    // The last row's locks, 0x7f, are still in force because nothing lifts them after the loop.
    EXPECT_EQ(configuration.restrictedSettings().rawValue, 0x7f);
    EXPECT_TRUE(log->contains("Refusing to change a locked setting: adding destinations"));
}

TEST_F(KLConfigurationTest, AWriteByAnotherProcessIsSeenThroughTheWatcher) {
    // With a manual queue the watcher's callback runs when this thread drives the queue, so the
    // vector of changed domains needs no lock.
    auto mainQueue = kl::MainActor::installManualQueue();
    std::vector<std::string> changed;
    // Started before the fork, so that the child's write cannot come before the watching begins.
    auto watcher = kl::PreferencesWatcher::start(
        world->prefsDirectory(),
        [&](const std::string& domain) {
            if (kl::KLConfiguration::isConfigurationDomain(domain))
                changed.push_back(domain);
        },
        kl::MainActor::shared());
    ASSERT_TRUE(watcher);

    // The daemon or a second pane: a process of its own with its own configuration object.
    const pid_t child = ::fork();
    if (child == 0) {
        kl::AdminConfiguration writer(std::make_shared<kl::WorldUserUtilities>(world.shared()),
                                      world.shared());
        // The child saves explicitly and then leaves with _exit, which skips the destructors and
        // gtest's own ending; those belong to the parent, whose world is still in use.
        const bool ok = writer.setAutomaticBackupsInterval(604800.0) && writer.save();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // Waits for the posted change in particular; another configuration domain reported earlier
    // does not end the loop.
    while (std::find(changed.begin(), changed.end(), kl::KLConfigurationChangedDomain) == changed.end()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the posted change was not seen";
        // Runs the callbacks that are due; without this call nothing would be added to the vector
        // and the deadline would pass.
        mainQueue->runUntilIdle();
        std::this_thread::sleep_for(5ms);
    }
    // Read through the object made before the fork, so it must pick up the other process's value:
    // 604800 seconds, or 7 days of 86400.
    EXPECT_EQ(configuration.automaticBackupsInterval(), 604800.0);
}

} // namespace
