// The daemon in-process: the checks before a backup whose errors the pane follows up, the schedule, and
// network destinations.

#include "Daemon/BackupDaemon.h"
#include "Daemon/BackupError.h"
#include "Daemon/Keelsond.h"
#include "Daemon/SnapshotEngine.h"
#include "Daemon/SnapshotStore.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/IPC/IPCServer.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/WorldBuilder.h"
#include "tests/Daemon/DaemonTesting.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kl::test::write;
using namespace std::chrono_literals;
using kl::Dictionary;
using kl::Value;
using kl::daemon::BackupDaemon;
using kl::daemon::SnapshotStore;

// Two paths on one file system with the same number are hard links to one file, which is how the
// tests tell a shared file from a fresh copy. lstat looks at a symbolic link itself, not at what
// it points to.
ino_t inode(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
}

// A world with two disks: the volume Data is the source, the volume Backups the usual destination.
// A test adds destinations to the configuration, starts the daemon, backs up and then compares
// three things: the status entry, the stored destination record and the snapshots on disk. Tests
// play the user's decisions by editing the destination's record between two backups, while the
// same daemon keeps running.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        kl::world::NewDisk data;
        data.volumes.push_back(kl::world::NewVolume{"Data", "Plank Journaled"});
        const auto disk = world.addDisk(data);
        kl::world::NewDisk backups;
        backups.volumes.push_back(kl::world::NewVolume{"Backups", "Plank Journaled"});
        world.addDisk(backups);
        source = world->volumesDirectory() / "Data";
        destinationRoot = world->volumesDirectory() / "Backups";
        write(source / "a.txt", "alpha");
        write(source / "b.txt", "bravo");
        // The included volume is named by the UUID its disk was given when it was added. A
        // partition may carry no volume, so those are passed over.
        for (const auto& partition : disk.partitions) {
            if (partition.volume) {
                ASSERT_TRUE(configuration.setIncludedVolumeUUIDs({partition.volume->uuid}));
            }
        }
    }
    // Ends the daemon while the world and the configuration it works on still exist, whatever the
    // test left it doing.
    void TearDown() override { daemon.reset(); }

    // A destination on the volume mounted at `mountPoint` (a local volume or a share).
    std::string addDestination(const fs::path& mountPoint) {
        kl::Error error;
        auto destination = kl::BackupDestination::initNewDestinationWithMountPoint(
            kl::URL::fileURL(mountPoint.string(), true), configuration, &error);
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so does not
        // compile in a function returning a string.
        EXPECT_TRUE(destination) << error.description();
        EXPECT_TRUE(configuration.addDestination(*destination, &error)) << error.description();
        return destination->destinationID();
    }
    // Edits a copy of the record, parses it back and replaces the stored destination, so nothing
    // changes until the edited record has proved readable. The id must be one the configuration
    // holds, since the lookup is dereferenced. A failing ASSERT leaves this helper, not the test
    // that called it.
    void change(const std::string& id, const std::function<void(Dictionary&)>& edit) {
        Dictionary record = configuration.destination(id)->dictionary();
        edit(record);
        kl::Error error;
        const auto destination = kl::BackupDestination::fromDictionary(record, &error);
        ASSERT_TRUE(destination) << error.description();
        ASSERT_TRUE(configuration.replaceDestination(*destination, &error)) << error.description();
    }
    void startDaemon() {
        daemon = kl::test::startedDaemon(world);
        ASSERT_TRUE(daemon);
    }
    Dictionary backUp(const std::string& id) { return kl::test::backUpToTheEnd(*daemon, id); }
    // An entry without an error, or an error without options, gives an empty list, so callers can
    // compare without looking first. The order is kept, and the tests check it too.
    static std::vector<std::string> options(const Dictionary& entry) {
        std::vector<std::string> result;
        if (const kl::Array* list = entry.value("Error")["RecoveryOptions"].array())
            for (const auto& item : *list)
                result.push_back(*item.string());
        return result;
    }
    // Made anew at each call, so tests see what the destination holds now. A snapshot fetched
    // earlier stays the one it was, which lets a test compare old with new.
    SnapshotStore store() const { return SnapshotStore::atRoot(destinationRoot); }

    // Declared first and therefore destroyed last, after the configuration and the daemon that
    // depend on it.
    kl::test::TestWorld world;
    kl::KLConfiguration configuration;
    fs::path source, destinationRoot;
    std::unique_ptr<BackupDaemon> daemon;
};

// Runs three backups to one disk: one of this computer's own, one refused with 1003 because the
// store's info now names another host, and one after the decision 2, which continues the other
// computer's chain.
TEST_F(Daemon, AnotherComputersBackupsWaitForADecision) {
    const std::string id = addDestination(destinationRoot);
    startDaemon();
    ASSERT_EQ(backUp(id).value("LastBackupResultCode").int64(), 0);
    const auto theirs = store().newest();
    ASSERT_TRUE(theirs);
    // The same disk, now holding another computer's backups.
    ASSERT_TRUE(store().writeInfo({"OTHER-HOST", "Old Laptop", {}}));

    Dictionary entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), 1003);
    EXPECT_EQ(options(entry), (std::vector<std::string>{"Start New Backup", "Inherit Backups"}));
    EXPECT_THAT(*entry.value("Error")["Description"].string(), ::testing::HasSubstr("Old Laptop"));
    EXPECT_EQ(store().snapshots().size(), 1u) << "nothing written before the decision";

    // "Inherit": the chain goes on, sharing the old computer's files.
    change(id, [](Dictionary& record) { record.set(kl::kDestinationInheritanceDecisionKey, 2); });
    entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), 0) << entry.description();
    EXPECT_TRUE(entry.value("Error").isNull());
    ASSERT_EQ(store().snapshots().size(), 2u);
    // The source file did not change between the two backups, so an inherited chain links it
    // instead of copying it: same inode in both snapshots.
    EXPECT_EQ(inode(theirs->path / "Data/a.txt"), inode(store().newest()->path / "Data/a.txt"));
    const auto info = store().readInfo();
    ASSERT_TRUE(info);
    // Inheriting rewrites the store's owner: this computer becomes the host, and the former one
    // moves to the list of previous hosts.
    EXPECT_EQ(info->hostUUID, kl::KLSystemInformation::hostUUID());
    EXPECT_EQ(info->previousHostUUIDs, std::vector<std::string>{"OTHER-HOST"});
}

// The counterpart of inheriting: decision 3 keeps the other computer's snapshot, giving two in the
// store, but copies each file anew. The unchanged a.txt therefore has a different inode in the new
// snapshot.
TEST_F(Daemon, StartingANewBackupBesideAnotherComputersSharesNothing) {
    const std::string id = addDestination(destinationRoot);
    startDaemon();
    backUp(id);
    const auto theirs = store().newest();
    ASSERT_TRUE(store().writeInfo({"OTHER-HOST", "Old Laptop", {}}));
    change(id, [](Dictionary& record) { record.set(kl::kDestinationInheritanceDecisionKey, 3); });
    EXPECT_EQ(backUp(id).value("LastBackupResultCode").int64(), 0);
    ASSERT_EQ(store().snapshots().size(), 2u) << "the other computer's backups stay";
    EXPECT_NE(inode(theirs->path / "Data/a.txt"), inode(store().newest()->path / "Data/a.txt"));
}

TEST_F(Daemon, AContainerVolumesQuotaDeletesTheOldestBackups) {
    kl::world::NewDisk disk;
    disk.mediaName = "Shared Disk";
    disk.layout = kl::world::NewDisk::Layout::Container;
    kl::world::NewVolume volume{"Quota Backups", "Bramble", {"Backup"}};
    // Two backups of a 60,000 byte file take about 120,000 and fit. A third would bring it to
    // about 180,000, so the oldest has to go, which leaves about 120,000 again.
    volume.quota = 150'000;
    disk.volumes.push_back(volume);
    world.addDisk(disk);
    const std::string id = addDestination(world->volumesDirectory() / "Quota Backups");
    // The fixture's store() looks at the volume Backups, so this destination needs a store of its
    // own.
    const auto quotaStore = SnapshotStore::atRoot(world->volumesDirectory() / "Quota Backups");
    startDaemon();
    std::vector<std::string> kept;
    for (const char contents : {'x', 'y', 'z'}) {
        // The whole file changes in each round, so no snapshot can share it with the one before
        // and each costs its full size.
        kl::test::write(source / "big.bin", std::string(60'000, contents));
        ASSERT_EQ(backUp(id).value("LastBackupResultCode").int64(), 0);
    }
    const auto snapshots = quotaStore.snapshots();
    ASSERT_EQ(snapshots.size(), 2u) << "the third backup would not fit beside both under the quota";
    EXPECT_LE(quotaStore.usedBytes(), 150'000);
    // Snapshots are listed oldest first: the last holds the z of the third round and the first the
    // y of the second, so it was the x that was deleted.
    EXPECT_EQ(kl::test::read(snapshots.back().path / "Data/big.bin"), std::string(60'000, 'z'));
    EXPECT_EQ(kl::test::read(snapshots.front().path / "Data/big.bin"), std::string(60'000, 'y'));
}

TEST_F(Daemon, ADifferentDiskUnderTheNameIsBackedUpToOnlyWhenTrusted) {
    const std::string id = addDestination(destinationRoot);
    // The destination was made on another disk of the same name.
    change(id, [](Dictionary& record) {
        // Both the expected volume and the trusted list name a UUID that the mounted disk does not
        // have. The name still matches, which must not be enough.
        record.set(kl::kDestinationVolumeUUIDKey, "00000000-0000-0000-0000-000000000001");
        record.set(kl::kDestinationTrustedUUIDsKey, kl::Array{Value("00000000-0000-0000-0000-000000000001")});
    });
    startDaemon();
    Dictionary entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), 1008);
    EXPECT_EQ(options(entry), (std::vector<std::string>{"Trust This Disk", "Back Up Later"}));
    EXPECT_FALSE(store().exists()) << "nothing written to an untrusted disk";

    // "Trust This Disk" clears the trusted UUIDs: the disk found is adopted.
    change(id, [](Dictionary& record) { record.set(kl::kDestinationTrustedUUIDsKey, kl::Array{}); });
    entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), 0) << entry.description();
    EXPECT_EQ(store().snapshots().size(), 1u);
    // Read again from the configuration, because the daemon itself has updated the record: the
    // UUID of the disk it found replaces the old one and becomes the single trusted entry.
    const auto record = configuration.destination(id)->dictionary();
    const std::string found = *record.value(kl::kDestinationVolumeUUIDKey).string();
    EXPECT_NE(found, "00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(record.value(kl::kDestinationTrustedUUIDsKey), Value(kl::Array{Value(found)}));
}

TEST_F(Daemon, DamagedBackupsAreNotBuiltUponUntilTheUserDecides) {
    const std::string id = addDestination(destinationRoot);
    startDaemon();
    backUp(id);
    const auto first = store().newest();
    {
        // Opening for reading and writing keeps the file in place, and ALPHA is as long as alpha,
        // so the damage does not show in the size. The block closes the file, which flushes the
        // write before the health check reads it.
        std::fstream file(first->path / "Data/a.txt", std::ios::in | std::ios::out | std::ios::binary);
        file << "ALPHA";
    }
    ASSERT_TRUE(daemon->startHealthCheck({id, true}));
    daemon->waitUntilIdle();
    Dictionary entry = daemon->status().entry(id);
    EXPECT_EQ(entry.value("HealthCheck")["ResultCode"].int64(), 501);
    EXPECT_EQ(options(entry), (std::vector<std::string>{"Back Up Later", "Start New Backup"}));

    // The failed check is remembered: an ordinary backup now ends with the same 501 and adds no
    // snapshot, so the damage cannot spread into a new one through shared files.
    entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), 501);
    EXPECT_EQ(store().snapshots().size(), 1u);

    // "Start New Backup": a full copy, nothing shared with the damaged snapshot.
    change(id, [](Dictionary& record) { record.set(kl::kDestinationHealthCheckDecisionKey, 1); });
    entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), 0) << entry.description();
    ASSERT_EQ(store().snapshots().size(), 2u);
    // b.txt was never damaged and has not changed, yet it is copied anew too: the new snapshot
    // shares nothing with the one that failed its check.
    EXPECT_NE(inode(first->path / "Data/b.txt"), inode(store().newest()->path / "Data/b.txt"));
    // The new copy comes from the source, so it holds the original text and not the damaged one.
    std::ifstream copy(store().newest()->path / "Data/a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "alpha");
}

// Every path below `root` with its modification time: what a failed attempt must leave as it was.
std::map<std::string, fs::file_time_type> contents(const fs::path& root) {
    std::map<std::string, fs::file_time_type> found;
    std::error_code code;
    // With the error code, a root that cannot be opened gives an empty map instead of an
    // exception. Symbolic links are entered with a fixed time, since last_write_time follows a
    // link and would throw on one that leads nowhere.
    for (auto it = fs::recursive_directory_iterator(root, code); it != fs::recursive_directory_iterator();
         it.increment(code))
        found.emplace(fs::relative(it->path(), root).string(),
                      fs::symlink_status(it->path()).type() == fs::file_type::symlink
                          ? fs::file_time_type{}
                          : it->last_write_time());
    return found;
}

// For each code, a fault is set for one use, a backup fails with it, and the next backup must
// succeed. The failure is checked in the daemon's status entry, on the disk, and in the view model
// built from both the configuration and the world.
TEST_F(Daemon, AnInjectedFailureIsReportedAsTheRealOneWritingNothing) {
    struct Case {
        int64_t code;
        std::string description; // a part of it
        std::vector<std::string> options;
    };
    // The code 4242 has no text of its own and shows the general message, which quotes the number.
    // The 2002 case offers no options, which is why a missing recovery suggestion is accepted for
    // it further down.
    const std::vector<Case> cases = {
        {53, "The backup disk image on “Backups” could not be opened", {"Enter Password", "Back Up Later"}},
        {501, "The backups on “Backups” are damaged.", {"Back Up Later", "Start New Backup"}},
        {1003, "“Backups” holds the backups of another computer.", {"Start New Backup", "Inherit Backups"}},
        {1004, "The base station holding “Backups”", {"Open Base Station Utility", "Back Up Later"}},
        {1008, "The disk named “Backups” is not the disk", {"Trust This Disk", "Back Up Later"}},
        {2002, "does not have enough space", {}},
        {4242, "The backup to “Backups” failed (error 4242).", {"Back Up Later", "Back Up Now"}},
    };
    const std::string id = addDestination(destinationRoot);
    startDaemon();
    // A first real backup, so that the destination already has contents a failed attempt could
    // disturb.
    ASSERT_EQ(backUp(id).value("LastBackupResultCode").int64(), 0);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.code);
        const auto before = contents(destinationRoot);
        // Counted anew for each case, because each ends with a successful backup: the first case
        // starts from 1 snapshot and the seventh from 7.
        const size_t snapshots = store().snapshots().size();
        ASSERT_TRUE(world->setFault({"keelsond", "backup", test.code, 1}));

        Dictionary entry = backUp(id);
        EXPECT_EQ(entry.value("LastBackupResultCode").int64(), test.code);
        EXPECT_EQ(entry.value("Error")["Domain"], Value(kl::daemon::kBackupErrorDomain));
        EXPECT_EQ(entry.value("Error")["Code"].int64(), test.code);
        ASSERT_TRUE(entry.value("Error")["Description"].string()) << entry.description();
        EXPECT_THAT(*entry.value("Error")["Description"].string(), ::testing::HasSubstr(test.description));
        EXPECT_TRUE(entry.value("Error")["RecoverySuggestion"].string() || test.options.empty());
        EXPECT_EQ(options(entry), test.options);
        // Compares paths and modification times, so a file added, removed or rewritten shows, and
        // so does a directory whose entries were changed.
        EXPECT_EQ(contents(destinationRoot), before) << "the failed attempt wrote to the destination";
        EXPECT_EQ(world->faults()->size(), 0u) << "the fault is used up";

        // What the pane's follow-up is given.
        const auto model = kl::IntegratedViewModel::make(configuration, world.shared());
        const auto* shown = model.destinationViewModels.find(id);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->lastBackupResultCode, test.code);
        ASSERT_TRUE(shown->userVisibleError) << shown->description();
        EXPECT_EQ(shown->userVisibleError->code(), test.code);
        EXPECT_EQ(shown->userVisibleError->localizedDescription(),
                  *entry.value("Error")["Description"].string());
        EXPECT_EQ(shown->userVisibleError->localizedRecoveryOptions(), test.options);

        // The fault was set for one use and is spent, so this backup runs for real and also clears
        // the error from the entry.
        entry = backUp(id);
        EXPECT_EQ(entry.value("LastBackupResultCode").int64(), 0) << entry.description();
        EXPECT_TRUE(entry.value("Error").isNull());
        EXPECT_EQ(store().snapshots().size(), snapshots + 1);
    }
}

TEST_F(Daemon, AnInjectedFailureOfOneDestinationLeavesTheOthers) {
    const std::string id = addDestination(destinationRoot);
    startDaemon();
    // A name after the dot limits the fault to the destination with that id. This one matches
    // nobody here, so it neither fires nor is used up.
    ASSERT_TRUE(world->setFault({"keelsond", "backup.SOMEONE-ELSE", 1008, 1}));
    EXPECT_EQ(backUp(id).value("LastBackupResultCode").int64(), 0);
    EXPECT_EQ(world->faults()->size(), 1u) << "another destination's fault stays";

    // This destination's own fault, twice; its own comes before one for any destination.
    ASSERT_TRUE(world->setFault({"keelsond", "backup." + id, 501, 2}));
    ASSERT_TRUE(world->setFault({"keelsond", "backup", 1003, 1}));
    // The destination's own fault is used twice, then the general one once, and then nothing is
    // left that applies: 501, 501, 1003, 0. With the successful backup at the start, that makes
    // two snapshots.
    EXPECT_EQ(backUp(id).value("LastBackupResultCode").int64(), 501);
    EXPECT_EQ(backUp(id).value("LastBackupResultCode").int64(), 501);
    EXPECT_EQ(backUp(id).value("LastBackupResultCode").int64(), 1003);
    EXPECT_EQ(backUp(id).value("LastBackupResultCode").int64(), 0);
    EXPECT_EQ(store().snapshots().size(), 2u);
}

// The requests go through handle, the way they come from clients, and not through startBackup
// directly. Refusal is checked by the answer, by the empty store and by one log line for each of
// the two requests.
TEST_F(Daemon, AManagedProfileLockingBackupsRefusesEveryClientsStarts) {
    const std::string id = addDestination(destinationRoot);
    startDaemon();
    world->updateDescription([](kl::world::WorldDescription& description, kl::Error*) {
        description.restrictedSettings = kl::RestrictedSettingsOptions::kBackupActions;
        return true;
    });
    kl::log::ScopedCapture log;
    EXPECT_FALSE(daemon->handle(kl::daemon::StartBackupRequest{id, true, false}));
    EXPECT_FALSE(daemon->handle(kl::daemon::HealthCheckRequest{id, true}));
    daemon->waitUntilIdle();
    EXPECT_TRUE(store().snapshots().empty());
    EXPECT_EQ(log->count("locked by a managed profile"), 2u);
}

// Holds a backup when its copy starts, until the test lets it go on.
class CopyGate {
public:
    // Must be called before the backup starts. Clearing the arrival as well keeps waitForArrival
    // from returning because of an earlier backup.
    void arm() {
        std::lock_guard lock(_mutex);
        _holding = true;
        _arrived = false;
    }
    void release() {
        std::lock_guard lock(_mutex);
        _holding = false;
        _changed.notify_all();
    }
    // Returns at once if the backup has already arrived. If no backup ever reaches its copying
    // step, it waits without end.
    void waitForArrival() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _arrived; });
    }
    // Called by the daemon with the progress of a backup. Steps other than copying pass straight
    // through, and so does copying when the gate is not armed, so one gate serves held and
    // ordinary backups alike.
    void observe(const kl::daemon::SnapshotProgress& progress) {
        if (progress.step != kl::daemon::SnapshotProgress::Step::Copying)
            return;
        std::unique_lock lock(_mutex);
        _arrived = true;
        _changed.notify_all();
        _changed.wait(lock, [this] { return !_holding; });
    }

private:
    // Guards both flags. The test and the held backup wait on the same condition for different
    // things, so waking notifies all and each waiter checks its own flag again.
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _holding = false, _arrived = false;
};

TEST_F(Daemon, OneActivityAtATime) {
    const std::string id = addDestination(destinationRoot);
    CopyGate gate;
    // Built by hand instead of with startDaemon in order to pass the observer. It refers to the
    // local gate, so the daemon must be idle before the test body returns.
    daemon = std::make_unique<BackupDaemon>(BackupDaemon::Options{
        world.shared(), world.root() / "no-power-supply",
        [&gate](const kl::daemon::SnapshotProgress& progress) { gate.observe(progress); }});
    ASSERT_TRUE(daemon->start());
    kl::Error error;
    gate.arm();
    ASSERT_TRUE(daemon->startBackup({id, true, false}, &error)) << error.description();
    // From here on the backup is known to be in the middle of its copy, so the two refusals below
    // do not depend on timing.
    gate.waitForArrival();
    EXPECT_FALSE(daemon->startBackup({id, true, false}, &error));
    EXPECT_TRUE(error.is(kl::daemon::kBackupErrorDomain, kl::daemon::BackupErrorCode::Busy));
    EXPECT_FALSE(daemon->startHealthCheck({id, true}, &error));
    EXPECT_TRUE(error.is(kl::daemon::kBackupErrorDomain, kl::daemon::BackupErrorCode::Busy));
    // Stop comes before release: the other way round, this small copy could finish before the stop
    // was noticed, and end with 0 instead of 2006.
    daemon->stopActivity();
    gate.release();
    daemon->waitUntilIdle();
    EXPECT_EQ(daemon->status().entry(id).value("LastBackupResultCode").int64(), 2006);
    // The interrupted copy does not count as a snapshot.
    EXPECT_TRUE(store().snapshots().empty());
    // Started right after the last one ended: busy until this one ends, whatever the last one's thread does.
    gate.arm();
    ASSERT_TRUE(daemon->startBackup({id, true, false}, &error)) << error.description();
    EXPECT_TRUE(daemon->isBusy());
    EXPECT_FALSE(daemon->startBackup({id, true, false}, &error));
    daemon->stopActivity();
    gate.release();
    daemon->waitUntilIdle();
    EXPECT_EQ(daemon->status().entry(id).value("LastBackupResultCode").int64(), 2006);
    // Stopped and idle: the next request is served.
    EXPECT_EQ(backUp(id).value("LastBackupResultCode").int64(), 0);
}

TEST_F(Daemon, RotationPicksTheDestinationThatWaitedLongest) {
    kl::world::NewDisk second;
    second.volumes.push_back(kl::world::NewVolume{"Second", "Plank Journaled"});
    world.addDisk(second);
    const std::string one = addDestination(destinationRoot);
    const std::string two = addDestination(world->volumesDirectory() / "Second");
    startDaemon();
    backUp(one);
    kl::Error error;
    // No destination is named and the second value is false, which lets the daemon rotate. With
    // true, as below, it does not.
    ASSERT_TRUE(daemon->startBackup({std::nullopt, false, false}, &error)) << error.description();
    daemon->waitUntilIdle();
    EXPECT_TRUE(daemon->status().entry(two).value("LastBackupDate").date()) << "never backed up: its turn";
    // Without rotation the daemon stays with the one backed up last.
    ASSERT_TRUE(daemon->startBackup({std::nullopt, true, false}, &error)) << error.description();
    daemon->waitUntilIdle();
    // Had the daemon rotated again, the first destination would have been backed up last and its
    // date would be the later one.
    EXPECT_GT(*daemon->status().entry(two).value("LastBackupDate").date(),
              *daemon->status().entry(one).value("LastBackupDate").date());
    EXPECT_FALSE(daemon->startBackup({"no-such-destination", true, false}, &error));
    EXPECT_TRUE(error.is(kl::daemon::kBackupErrorDomain, kl::daemon::BackupErrorCode::UnknownDestination));
}

TEST_F(Daemon, AutomaticBackupsRunOnTheIntervalAndWaitOnBattery) {
    const std::string id = addDestination(destinationRoot);
    ASSERT_TRUE(configuration.setAutomaticBackupsInterval(3));
    ASSERT_TRUE(world->updateDescription([](kl::world::WorldDescription& description, kl::Error*) {
        description.battery = kl::world::BatteryState{true, true};
        return true;
    }));
    // Capturing begins before the daemon starts, so its message about the battery cannot be
    // missed.
    kl::log::ScopedCapture capture;
    const kl::Date started = kl::Date::now();
    startDaemon();
    // One deadline of 20 seconds covers both waits, so a daemon that never acts fails the test
    // instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!capture->contains("waits for mains power") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const auto next = daemon->status().entry(id).value("NextBackupDate").date();
    ASSERT_TRUE(next);
    // The start was noted before the daemon ran, so the first automatic backup is planned at least
    // the whole interval of 3 seconds after it.
    EXPECT_GE(next->timeIntervalSince(started), 3);
    EXPECT_TRUE(capture->contains("waits for mains power"));
    EXPECT_TRUE(daemon->status().entry(id).value("LastBackupDate").isNull()) << "no backup on battery";

    // Allowed on battery: the configuration change is seen and the backup runs.
    ASSERT_TRUE(configuration.setBackUpOnBattery(true));
    // Saving is what the running daemon notices. It is not restarted or told in any other way.
    ASSERT_TRUE(configuration.save());
    while (daemon->status().entry(id).value("LastBackupDate").isNull() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    daemon->waitUntilIdle();
    EXPECT_EQ(daemon->status().entry(id).value("LastBackupResultCode").int64(), 0);
    EXPECT_EQ(store().snapshots().size(), 1u) << "the next one comes an interval after this one ended";
}

TEST_F(Daemon, ANetworkDestinationIsBackedUpIntoItsDiskImage) {
    // A mounted share holding this computer's encrypted image, whose password is in the system keychain.
    ASSERT_TRUE(kl::world::addServer(*world, kl::world::NewServer{"nas.local", "NAS"}));
    kl::world::ShareRecord share;
    share.name = "Backups";
    share.supportsBackupDiskImages = true;
    ASSERT_TRUE(kl::world::addShare(*world, "nas.local", share));
    auto server = kl::world::loadServer(*world, "nas.local");
    ASSERT_TRUE(server);
    const fs::path mountPoint = world->mountsDirectory() / "Backups";
    fs::create_directories(world->mountsDirectory());
    // The world mounts a share by moving its stored directory to the mount point, whose parent
    // must exist first. The server's record must then say it is mounted, and that takes effect
    // when the server is saved.
    fs::rename(kl::world::shareStorePath(*world, "nas.local", "Backups"), mountPoint);
    server->shares[0].mount =
        kl::world::ShareMountRecord{"Backups", "", "smb", kl::world::AccessRight::ReadWrite};
    ASSERT_TRUE(kl::world::saveServer(*world, *server));

    kl::Error error;
    const auto image =
        kl::KLDiskImage::create(kl::URL::fileURL(mountPoint.string(), true),
                                {kl::KLSystemInformation::computerName(), kl::KLSystemInformation::hostUUID(),
                                 "Backups", std::string("pw")},
                                &error);
    ASSERT_TRUE(image) << error.description();
    // The password is kept in the keychain under the UUID of the image's encryption, which is read
    // here without unlocking the image.
    const std::string uuid = *image->imageInfoOpenEncryption(false)
                                  ->value(kl::kDiskImageEncryptionInfoKey)[kl::kDiskImageEncryptionUUIDKey]
                                  .string();
    const std::string id = addDestination(mountPoint);
    startDaemon();
    Dictionary entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), 53) << "no password stored yet";
    EXPECT_EQ(options(entry).size(), 2u);

    kl::WorldSystemKeychain(world.shared())
        .storeSystemKeychainPassword("pw", uuid, kl::KLSystemInformation::computerName() + ".slabpack");
    // The same daemon tries again and now finds the password, so the earlier failure with 53 does
    // not stick.
    entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), 0) << entry.description();
    const auto contents = image->attach(std::string("pw"), &error);
    ASSERT_TRUE(contents) << error.description() << " (the daemon detached it)";
    // The snapshots lie inside the attached image and not directly on the share.
    const auto inside = SnapshotStore::atRoot(contents->path()).snapshots();
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_TRUE(fs::exists(inside[0].path / "Data/a.txt"));
    image->detach();
}

TEST(KeelsondAdmission, RootAndTheWorldsOwnerOnly) {
    kl::test::TestWorld world;
    // As root the world is handed to another user; otherwise it is the tester's own.
    const uid_t owner = ::geteuid() == 0 ? 4242 : ::geteuid();
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(world.root().c_str(), owner, owner), 0);
    }
    // The list follows the owner of the world's root directory, and holds exactly that user and
    // root.
    const auto users = kl::daemon::Keelsond::admittedUsers(*world);
    EXPECT_THAT(users, ::testing::UnorderedElementsAre(0u, owner));
    const auto admit = kl::IPCServer::admitRootAnd(users);
    EXPECT_TRUE(admit({1, 0, 0}));
    EXPECT_TRUE(admit({1, owner, owner}));
    EXPECT_FALSE(admit({1, 65534, 65534}));
}

TEST(KeelsondAdmission, OnAMachineEveryoneConnectsAndRootAndTheAdministratorGroupsRunBackups) {
    kl::test::TestWorld scratch;
    // The four directories all lie in the scratch world, so the machine's own are not used.
    const auto machine = kl::world::World::machine(
        {scratch.root() / "etc", scratch.root() / "state", scratch.root() / "sock", scratch.root() / "log"});
    ASSERT_TRUE(machine);
    // Anyone's pane may ask for a privileged change, which polkit decides request by request.
    const auto admit = kl::daemon::Keelsond::admission(*machine);
    EXPECT_TRUE(admit({1, 0, 0}));
    // Connecting and being an administrator are separate questions: this user may connect here,
    // yet the check below does not count it as an administrator.
    EXPECT_TRUE(admit({1, 65534, 65534}));
    EXPECT_TRUE(kl::daemon::Keelsond::isMachineAdministrator(0));
    // nobody belongs to no administrator group; a uid without a user belongs nowhere.
    EXPECT_FALSE(kl::daemon::Keelsond::isMachineAdministrator(65534));
    EXPECT_FALSE(kl::daemon::Keelsond::isMachineAdministrator(4242'4242));
    // Membership is the user database's: nobody's own primary group counts, a group it is not in does not.
    const passwd* nobody = ::getpwuid(65534);
    // A system may have no user with this number, and then these checks are skipped.
    if (nobody) {
        const group* primary = ::getgrgid(nobody->pw_gid);
        ASSERT_TRUE(primary);
        // One matching group is enough, and a group that does not exist neither matches nor spoils
        // the others.
        EXPECT_TRUE(kl::daemon::Keelsond::isInGroups(65534, {"no-such-group", primary->gr_name}));
        EXPECT_FALSE(kl::daemon::Keelsond::isInGroups(65534, {"sudo", "wheel", "no-such-group"}));
    }
    EXPECT_FALSE(kl::daemon::Keelsond::isInGroups(4242'4242, {"root"}));
}

} // namespace
