// Snapshots of the configuration, the world's volumes and the daemon's status, and the stream that keeps
// them coming.
#include "ModelTestSupport.h"
#include "Platform/Keelson/DiskNotRecommendedStrings.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using kl::Dictionary;
using kl::Error;
using kl::Value;
using kl::test::ModelWorld;
using kl::test::runTask;

// Returns the new destination's ID. A refusal throws instead of asserting, because gtest's fatal
// assertions can't be used in a function that returns a value, and StatusFixture calls this from
// its member initializers.
std::string addDestination(ModelWorld& m, const kl::URL& mountPoint) {
    Error error;
    const auto destination = m.newDestination(mountPoint);
    if (!m.configuration->addDestination(destination, &error))
        throw std::runtime_error("destination not added: " + error.description());
    return destination.destinationID();
}

// Keeps the order of the volumes, so a comparison with the result checks the sorting as well as
// the membership.
std::vector<std::string> names(const std::vector<kl::VolumeViewModel>& volumes) {
    std::vector<std::string> result;
    for (const auto& volume : volumes)
        result.push_back(volume.name);
    return result;
}

TEST(IntegratedViewModelSnapshot, OffersVolumesNotBackedUpAndListsDestinationsInOrder) {
    ModelWorld m;
    const std::string local = addDestination(m, m.volumeURL("Backups"));
    const std::string share = addDestination(m, kl::URL::fileURL(m.shareMount.string(), true));
    // Written through a second configuration object over the same service and world. With no
    // interval set, nextBackup would be of the automaticBackupsOff kind, as in
    // WithoutAReportTheStoredHistoryShows, and not empty as expected below.
    kl::AdminConfiguration(m.service, m.world.shared()).setAutomaticBackupsInterval(3600);

    const auto snapshot = kl::IntegratedViewModel::make(*m.configuration);
    // The keys are compared as a sequence: the disk was added before the share and must come
    // first.
    EXPECT_EQ(snapshot.destinationViewModels.keys(), (std::vector<std::string>{local, share}));
    const auto& disk = *snapshot.destinationViewModels.find(local);
    EXPECT_EQ(disk.id, disk.destinationID);
    EXPECT_EQ(disk.displayName, "Backups");
    EXPECT_FALSE(disk.kind.isNetworkDestination());
    EXPECT_EQ(disk.filesystemTypeName, "plank");
    // Fatal, because the next line dereferences the optional. The other ASSERT lines ahead of a
    // dereference are there for the same reason.
    ASSERT_TRUE(disk.volumeViewModel);
    EXPECT_TRUE(disk.volumeViewModel->isMounted);
    EXPECT_FALSE(disk.lastPhase);
    EXPECT_FALSE(disk.nextBackup); // automatic, but no daemon has scheduled it
    EXPECT_EQ(kl::NextBackup::localizedDescription(disk.nextBackup, kl::UIComponent::settings), "None");
    const auto& network = *snapshot.destinationViewModels.find(share);
    EXPECT_TRUE(network.kind.isNetwork());
    EXPECT_EQ(network.volumeDescription, "Office NAS");

    // The sources (the internal disk), the destinations' own volumes and the read-only system volume are not
    // offered; local volumes by name, then shares in host order.
    ASSERT_TRUE(snapshot.availableVolumeViewModels);
    EXPECT_EQ(names(*snapshot.availableVolumeViewModels),
              (std::vector<std::string>{"Media", "Archive", "Station Disk"}));
    const auto media = snapshot.availableVolumeViewModel(m.uuidOf(m.media, "Media"));
    ASSERT_TRUE(media);
    EXPECT_EQ(media->kind, kl::VolumeViewModel::Case::local);
    EXPECT_EQ(media->localInfo->mountPoint, m.volumeURL("Media"));
    EXPECT_TRUE(media->maxQuota);
    // The two network volumes are taken by position, which relies on the order of names checked
    // above: index 1 is Archive, index 2 is Station Disk.
    const auto& archive = (*snapshot.availableVolumeViewModels)[1];
    EXPECT_EQ(archive.kind, kl::VolumeViewModel::Case::network);
    EXPECT_EQ(archive.networkInfo->urlForRemounting.absoluteString(), "quoin://nas.local/Archive");
    EXPECT_EQ(archive.serverName, "Office NAS");
    const auto& station = (*snapshot.availableVolumeViewModels)[2];
    EXPECT_EQ(station.kind, kl::VolumeViewModel::Case::networkAndBrindleDisk);
    EXPECT_TRUE(station.brindleDiskInfo->brindleDiskFlags.contains(kl::BrindleDiskFlags::supportsSMB));
    EXPECT_FALSE(snapshot.availableVolumeViewModel("nothing"));

    // Twice what is backed up (the notes file on Data).
    ASSERT_TRUE(snapshot.recommendedDestinationCapacity);
    // The notes file counts 1000 bytes, so the result is 2 * 1000.
    // TheRecommendedCapacityArrivesInTheNextSnapshot adds 5000 bytes to the same base.
    EXPECT_EQ(*snapshot.recommendedDestinationCapacity, 2000u);

    // The destination volume shows among the exclusions, fixed.
    ASSERT_TRUE(snapshot.excludedItemViewModels);
    ASSERT_EQ(snapshot.excludedItemViewModels->size(), 1u);
    // Rows that are not eligible for backup are the fixed ones.
    // ExclusionsFollowEachChangeInTheirOrder filters on this flag to see only the paths it added
    // itself.
    EXPECT_FALSE(snapshot.excludedItemViewModels->front().eligibleForBackup);
    EXPECT_EQ(snapshot.excludedItemViewModels->front().displayName, "Backups");

    EXPECT_EQ(snapshot, kl::IntegratedViewModel::make(*m.configuration)); // nothing changed, nothing differs
}

// The daemon's status as keelsond writes it.
struct StatusFixture : ModelWorld {
    // The initializers run in declaration order once the ModelWorld base is complete, so
    // addDestination can already use its configuration, and the disk is stored ahead of the share.
    std::string id = addDestination(*this, volumeURL("Backups"));
    std::string otherID = addDestination(*this, kl::URL::fileURL(shareMount.string(), true));
    // Kept in a member so that repeated calls of entry() describe the same failure. It lies a
    // minute back, before anything a test does with the destination.
    kl::Date failedAt = kl::Date::now().addingTimeInterval(-60);

    // Builds a fresh entry on each call, which a test may change before writing it. It describes
    // two backups at once: the last one failed with code 1003, and a new one is copying,
    // 1,000,000,000 of 4,000,000,000 bytes, hence the fraction 0.25.
    Dictionary entry() const {
        return Dictionary{
            {"OldestBackupDate", kl::Date::fromTimeIntervalSince1970(1'700'000'000)},
            {"NewestBackupDate", kl::Date::fromTimeIntervalSince1970(1'760'000'000)},
            {"LastBackupDate", failedAt},
            {"LastBackupResultCode", 1003},
            {"NextBackupDate", kl::Date::now().addingTimeInterval(3600)},
            {"Phase", Dictionary{{"Activity", "Backup"},
                                 {"Name", "Copying"},
                                 {"Fraction", 0.25},
                                 {"BytesDone", 1'000'000'000},
                                 {"BytesTotal", 4'000'000'000}}},
            {"Error", Dictionary{{"Domain", "org.keelson.backup.error"},
                                 {"Code", 1003},
                                 {"Description", "The backup disk holds backups of another computer."},
                                 {"RecoveryOptions", kl::Array{"Start New Backup", "Inherit Backups"}},
                                 {"Date", failedAt}}}};
    }
    // Replaces the whole status with one that has an entry for id only; otherID never gets one.
    // The pid decides whether the phase counts as live. A failed assertion here leaves only this
    // method, which must return void for ASSERT_TRUE to compile.
    void writeStatus(int64_t pid, const Dictionary& destinationEntry) const {
        Error error;
        ASSERT_TRUE(kl::DaemonStatus::write(*world,
                                            Dictionary{{"DaemonPID", pid},
                                                       {"UpdatedAt", kl::Date::now()},
                                                       {"Destinations", Dictionary{{id, destinationEntry}}}},
                                            &error))
            << error.description();
    }
};

TEST(IntegratedViewModelStatus, TheDaemonsReportBecomesPhaseHistoryAndError) {
    StatusFixture m;
    m.configuration->setAutomaticBackupsInterval(3600);
    // The test's own process stands in for the daemon: its pid surely belongs to a running
    // process, so the phase is believed.
    m.writeStatus(::getpid(), m.entry());
    const auto snapshot = kl::IntegratedViewModel::make(*m.configuration);
    const auto& d = *snapshot.destinationViewModels.find(m.id);

    ASSERT_TRUE(d.lastPhase);
    EXPECT_FALSE(d.lastPhase->healthCheckInProgress());
    EXPECT_EQ(d.lastPhase->totalProgressBarFraction, 0.25);
    // The text comes from the byte counts and not from the fraction, in decimal units:
    // 1,000,000,000 bytes is 1 GB.
    EXPECT_EQ(d.lastPhase->phaseDescription(kl::UIComponent::settings), "Backing up: 1 GB of 4 GB");
    EXPECT_EQ(d.oldestBackupDate, kl::Date::fromTimeIntervalSince1970(1'700'000'000));
    EXPECT_EQ(d.newestBackupDate, kl::Date::fromTimeIntervalSince1970(1'760'000'000));
    EXPECT_EQ(d.lastBackupResultCode, 1003);
    ASSERT_TRUE(d.nextBackup);
    EXPECT_EQ(d.nextBackup->kind, kl::NextBackup::Kind::scheduled);
    ASSERT_TRUE(d.userVisibleError);
    EXPECT_EQ(d.userVisibleError->code(), 1003);
    EXPECT_EQ(d.userVisibleError->localizedDescription(),
              "The backup disk holds backups of another computer.");
    EXPECT_EQ(d.userVisibleError->localizedRecoveryOptions(),
              (std::vector<std::string>{"Start New Backup", "Inherit Backups"}));

    // While it runs, the other destination cannot start; the running one's own flags stay clear.
    EXPECT_FALSE(d.flags.contains(kl::DestinationViewModel::Flags::disableBackupStarts));
    // The status says nothing about otherID, so this flag has to follow from the phase reported
    // for the first destination.
    EXPECT_TRUE(snapshot.destinationViewModels.find(m.otherID)->flags.contains(
        kl::DestinationViewModel::Flags::disableBackupStarts));
}

TEST(IntegratedViewModelStatus, ADeadDaemonShowsNoPhaseButKeepsTheHistory) {
    StatusFixture m;
    // The number is 15 below the largest signed 32-bit value, so it still fits a pid but lies far
    // above the pids Linux hands out.
    m.writeStatus(0x7ffffff0, m.entry()); // no such process
    const auto snapshot = kl::IntegratedViewModel::make(*m.configuration);
    const auto& d = *snapshot.destinationViewModels.find(m.id);
    EXPECT_FALSE(d.lastPhase);
    // Only the phase depends on a living writer. The result code and the error come from the same
    // entry but describe a backup that is over, so they stay.
    EXPECT_EQ(d.lastBackupResultCode, 1003);
    EXPECT_TRUE(d.userVisibleError);
}

TEST(IntegratedViewModelStatus, AnAcknowledgedErrorStaysHiddenUntilALaterFailure) {
    StatusFixture m;
    m.writeStatus(::getpid(), m.entry());
    // Copies the row out, because the snapshot it is found in is a temporary that ends with this
    // statement.
    auto model = *kl::IntegratedViewModel::make(*m.configuration).destinationViewModels.find(m.id);
    runTask([&] {
        return m.configuration->modifyDestination(
            model, nullptr, [](kl::DestinationViewModel& d) { d.markLastBackupSucceeded(); });
    });
    auto d = *kl::IntegratedViewModel::make(*m.configuration).destinationViewModels.find(m.id);
    // The status file was not rewritten and still holds code 1003 with its error, so the
    // acknowledgement has to outrank the daemon's report.
    EXPECT_FALSE(d.userVisibleError);
    EXPECT_EQ(d.lastBackupResultCode, 0);

    Dictionary later = m.entry();
    // A minute ahead of now, so the new failure is later than the acknowledgement however fast the
    // test runs. Both dates in the entry move together, since the backup's date and the error's
    // date describe one failure.
    const kl::Date again = kl::Date::now().addingTimeInterval(60);
    later.set("LastBackupDate", again);
    later["Error"].dictionary()->set("Date", again);
    m.writeStatus(::getpid(), later);
    d = *kl::IntegratedViewModel::make(*m.configuration).destinationViewModels.find(m.id);
    EXPECT_TRUE(d.userVisibleError);
    EXPECT_EQ(d.lastBackupResultCode, 1003);
}

TEST(IntegratedViewModelStatus, WithoutAReportTheStoredHistoryShows) {
    ModelWorld m;
    Error error;
    auto destination =
        kl::BackupDestination::initNewDestinationWithMountPoint(m.volumeURL("Backups"), *m.configuration);
    // The fresh destination serves only as a source of a valid record. The history is added to its
    // dictionary and the destination rebuilt from that is the one stored; it keeps the ID, so the
    // lookup below can use the first object.
    Dictionary record = destination->dictionary();
    record.set(kl::kDestinationNewestBackupDateKey, kl::Date::fromTimeIntervalSince1970(1'760'000'000));
    record.set(kl::kDestinationLastBackupResultCodeKey, 28);
    ASSERT_TRUE(m.configuration->addDestination(*kl::BackupDestination::fromDictionary(record), &error));
    const auto snapshot = kl::IntegratedViewModel::make(*m.configuration);
    const auto& d = *snapshot.destinationViewModels.find(destination->destinationID());
    EXPECT_EQ(d.newestBackupDate, kl::Date::fromTimeIntervalSince1970(1'760'000'000));
    EXPECT_EQ(d.lastBackupResultCode, 28);
    EXPECT_FALSE(d.lastPhase);
    // A stored result code of 28 alone gives no visible error. Where the tests above see one, the
    // daemon's entry carried an Error dictionary.
    EXPECT_FALSE(d.userVisibleError);
    EXPECT_EQ(d.nextBackup->kind, kl::NextBackup::Kind::automaticBackupsOff);
}

TEST(IntegratedViewModelStatus, ADamagedStatusIsNoStatusAndIsLoggedOnce) {
    StatusFixture m;
    // The content starts with the header of a binary property list, so a look at the first bytes
    // would accept it and only real parsing finds the damage.
    kl::test::TestWorld::writeFile(kl::DaemonStatus::path(*m.world), "bplist00garbage");
    // Starts before the first snapshot is made, since that is the one expected to log.
    kl::log::ScopedCapture capture;
    // Every round reads the same damaged file. Without some memory of having reported it, each new
    // snapshot would log again, and the count below would be 3.
    for (int i = 0; i < 3; ++i) {
        const auto snapshot = kl::IntegratedViewModel::make(*m.configuration);
        const auto& d = *snapshot.destinationViewModels.find(m.id);
        EXPECT_FALSE(d.lastPhase);
        EXPECT_EQ(d.lastBackupResultCode, 0);
    }
    EXPECT_EQ(capture->count("Ignoring the daemon's status"), 1u);
    // Phases that make no sense are dropped, not guessed at.
    Dictionary entry = m.entry();
    // Only the phase's name is wrong: the activity is valid, the rest of the entry is complete and
    // the pid is alive, so a missing phase can be put down to the name.
    entry.set("Phase", Dictionary{{"Activity", "Backup"}, {"Name", "Dancing"}});
    m.writeStatus(::getpid(), entry);
    EXPECT_FALSE(kl::IntegratedViewModel::make(*m.configuration).destinationViewModels[m.id]->lastPhase);
}

TEST(DiskNotRecommended, LegacyProtocolAndCisternDestinationsGetTitleAndMessage) {
    kl::DestinationViewModel plain, quoin, cistern;
    plain.volumeViewModel =
        kl::VolumeViewModel::network({*kl::URL::parse("smb://nas.local/B"), std::nullopt});
    quoin.volumeViewModel =
        kl::VolumeViewModel::network({*kl::URL::parse("quoin://nas.local/B"), std::nullopt});
    kl::BrindleDiskVolumeInfo old;
    // This disk meets both conditions, a quoin address and the cistern flag. Assigning rawValue
    // leaves that flag as the only one set.
    old.brindleDiskURL = *kl::URL::parse("quoin://station.local/Disk");
    old.brindleDiskFlags.rawValue = kl::BrindleDiskFlags::isCistern;
    cistern.volumeViewModel = kl::VolumeViewModel::brindleDisk(old);
    using S = kl::DiskNotRecommendedStrings;
    EXPECT_FALSE(S::notRecommendedTitle({plain}));
    EXPECT_FALSE(S::notRecommendedMessage({plain}));
    // One unsuitable destination among several is enough for a title, and the plain SMB one beside
    // it does not suppress it.
    EXPECT_EQ(S::notRecommendedTitle({plain, quoin}), S::oneDiskNotRecommendedTitle());
    EXPECT_EQ(S::notRecommendedMessage({plain, quoin}), S::quoinNetworkDiskNotRecommended());
    // Both reasons apply here and one message must win: the cistern text is chosen even though the
    // quoin destination comes first in the list.
    EXPECT_EQ(S::notRecommendedMessage({quoin, cistern}), S::cisternNotRecommended());
}

// Reads a stream on the pool and hands each snapshot to the test thread.
class StreamReader {
public:
    // The state exists before the task starts in the body. The task gets the stream by move and
    // its own reference to the state, and read is static, so the coroutine never touches the
    // reader object itself.
    explicit StreamReader(kl::AsyncThrowingStream<kl::IntegratedViewModel> stream)
        : _state(std::make_shared<State>()) {
        _task = kl::spawn(kl::ConcurrentPool::shared(), &StreamReader::read, std::move(stream), _state);
    }
    // Also covers a test that leaves early through a failed ASSERT. Tests declare the reader after
    // the world, so the task has ended before the world is destroyed.
    ~StreamReader() { stop(); }

    // Waits until at least `count` snapshots came; the latest.
    std::optional<kl::IntegratedViewModel> waitFor(size_t count,
                                                   std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(_state->mutex);
        // The wait also ends when the stream does, so a finished stream does not cost the full
        // limit. The size is therefore checked again afterwards: a timeout or an early end gives
        // no value.
        _state->changed.wait_for(lock, limit,
                                 [&] { return _state->snapshots.size() >= count || _state->ended; });
        if (_state->snapshots.size() < count)
            return std::nullopt;
        // Needs at least one snapshot, so a count of 0 is allowed only once one has come. Tests
        // that pass count() first make sure that waitFor(1) succeeded.
        return _state->snapshots.back();
    }
    // The snapshot that came `index`-th (from 0), once it came.
    std::optional<kl::IntegratedViewModel> at(size_t index) {
        // Index 0 needs one snapshot, hence the + 1. waitFor has released the lock when it
        // returns, but snapshots are only ever appended, so the index stays valid until the lock
        // is taken again.
        if (!waitFor(index + 1))
            return std::nullopt;
        std::lock_guard lock(_state->mutex);
        return _state->snapshots[index];
    }
    // The number may grow as soon as the lock is released, so it is a lower bound.
    // waitFor(count()) thus returns the latest snapshot without waiting.
    size_t count() const {
        std::lock_guard lock(_state->mutex);
        return _state->snapshots.size();
    }
    // May be called twice: the emptied handle makes the destructor's call do nothing after an
    // explicit one. Cancelling has to come before waiting, because read loops until the stream
    // ends. The snapshots collected so far stay readable.
    void stop() {
        if (_task) {
            _task.cancel();
            _task.wait();
            _task = {};
        }
    }

private:
    // Shared by the test thread and the reading task. The mutex guards snapshots and ended, and
    // changed is signalled after each change of either.
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<kl::IntegratedViewModel> snapshots;
        bool ended = false;
    };
    // Both parameters are taken by value so that the coroutine's frame owns them; references could
    // dangle once the constructor has returned.
    static kl::Task<void> read(kl::AsyncThrowingStream<kl::IntegratedViewModel> stream,
                               std::shared_ptr<State> state) {
        for (;;) {
            auto snapshot = co_await stream.next();
            if (!snapshot)
                break;
            // Taken after co_await and released at the end of the loop body, so it is never held
            // while suspended. The coroutine may resume on another pool thread, and a std::mutex
            // must be unlocked by the thread that locked it.
            std::lock_guard lock(state->mutex);
            state->snapshots.push_back(std::move(*snapshot));
            state->changed.notify_all();
        }
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->changed.notify_all();
    }

    std::shared_ptr<State> _state;
    kl::TaskHandle<void> _task;
};

// Polls every 5 ms for up to 10 seconds. The condition is tried before the clock is looked at, so
// it runs at least once. It must bear being called many times, and time it spends blocking is not
// cut short.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(IntegratedViewModelStream, FirstSnapshotAtOnceThenOnePerChangeFromAnotherWriter) {
    ModelWorld m;
    // Taken before the stream is created, as the baseline for the last check. The counter is not
    // tied to this world, so comparing with zero would assume that no other stream is alive.
    const int64_t streamsBefore = kl::IntegratedViewModel::activeStreamCount();
    auto stream = kl::IntegratedViewModel::integratedViewModels(m.configuration);
    StreamReader reader(std::move(stream));
    auto first = reader.waitFor(1);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->destinationViewModels.empty());

    // Another writer of the same world: its own preference service and configuration object.
    auto otherService = std::make_shared<kl::WorldUserUtilities>(m.world.shared());
    kl::AdminConfiguration other(otherService, m.world.shared());
    Error error;
    auto destination =
        kl::BackupDestination::initNewDestinationWithMountPoint(m.volumeURL("Backups"), other, &error);
    ASSERT_TRUE(other.addDestination(*destination, &error)) << error.description();
    // Waits for the content and not for a certain number of snapshots, because others may come in
    // between, such as the one that brings the recommended capacity.
    ASSERT_TRUE(eventually([&] {
        auto latest = reader.waitFor(reader.count());
        return latest && latest->destinationViewModels.contains(destination->destinationID());
    }));

    // A change of the volumes on offer (a new disk) and of the daemon's status each give a new snapshot.
    m.world.addDisk({.mediaName = "Stick",
                     .size = 64'000'000'000,
                     .volumes = {{.name = "Stick", .personality = "ExFAT"}}});
    // Local volumes come first and are sorted by name, so Stick belongs right behind Media and
    // ahead of the shares.
    ASSERT_TRUE(eventually([&] {
        auto latest = reader.waitFor(reader.count());
        return latest && latest->availableVolumeViewModels &&
               names(*latest->availableVolumeViewModels).front() == "Media" &&
               names(*latest->availableVolumeViewModels)[1] == "Stick";
    }));
    // The phase has neither a fraction nor byte counts and the status has no UpdatedAt, yet the
    // health check must show. The pid is again this process's own, so that the phase counts as
    // live.
    ASSERT_TRUE(kl::DaemonStatus::write(
        *m.world, Dictionary{{"DaemonPID", static_cast<int64_t>(::getpid())},
                             {"Destinations",
                              Dictionary{{destination->destinationID(),
                                          Dictionary{{"Phase", Dictionary{{"Activity", "HealthCheck"},
                                                                          {"Name", "Verifying"}}}}}}}}));
    ASSERT_TRUE(eventually([&] {
        auto latest = reader.waitFor(reader.count());
        auto d = latest ? latest->destinationViewModels[destination->destinationID()] : std::nullopt;
        return d && d->lastPhase && d->lastPhase->healthCheckInProgress();
    }));

    // A write that changes nothing shown gives no snapshot; cancelling the consumer ends the producer.
    const size_t seen = reader.count();
    ASSERT_TRUE(other.setMenuExtraEnabled(true));
    ASSERT_TRUE(other.save());
    // That nothing arrives can't be polled for, so a fixed pause gives the stream time to react to
    // the save before the counts are compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reader.count(), seen);
    reader.stop();
    // Polled, because stop() waits only for the reading task, while the producer may wind down a
    // little later.
    EXPECT_TRUE(eventually([&] { return kl::IntegratedViewModel::activeStreamCount() == streamsBefore; }));
}

// Hands the result out through a pointer, since the task itself returns nothing; the target must
// outlive the task. The coroutine owns the stream and reads it only once.
kl::Task<void> readFirst(kl::AsyncThrowingStream<kl::IntegratedViewModel> stream,
                         std::optional<kl::IntegratedViewModel>* first) {
    *first = co_await stream.next();
}

TEST(IntegratedViewModelStream, TheFirstSnapshotIsReadyWithoutWaitingForAChange) {
    ModelWorld m;
    auto queue = kl::MainActor::installManualQueue();
    std::optional<kl::IntegratedViewModel> first;
    auto task = kl::spawn(kl::MainActor::shared(), &readFirst,
                          kl::IntegratedViewModel::integratedViewModels(m.configuration), &first);
    EXPECT_FALSE(first); // nothing runs on the main actor until it is driven
    // Drives the queued work on this thread until none is left. The world is not touched
    // meanwhile, so a snapshot that is there afterwards did not wait for a change.
    kl::MainActor::runUntilIdle();
    ASSERT_TRUE(first);
    // All but the size of what is backed up: measuring walks the user's files, so it comes later.
    auto expected = kl::IntegratedViewModel::make(*m.configuration);
    // Checks first that a snapshot made directly does have the capacity. Clearing it then lets one
    // comparison cover all the remaining fields.
    ASSERT_TRUE(expected.recommendedDestinationCapacity);
    EXPECT_FALSE(first->recommendedDestinationCapacity);
    expected.recommendedDestinationCapacity.reset();
    EXPECT_EQ(*first, expected);
    EXPECT_TRUE(task.isFinished());
}

// A stream keeps the items and the order of its last snapshot while they stay: each change still shows.
TEST(IntegratedViewModelStream, ExclusionsFollowEachChangeInTheirOrder) {
    ModelWorld m;
    StreamReader reader(kl::IntegratedViewModel::integratedViewModels(m.configuration));
    ASSERT_TRUE(reader.waitFor(1));
    const auto data = m.world->volumesDirectory() / "Data";
    const auto url = [&](const char* name) { return kl::URL::fileURL((data / name).string(), false); };
    // Compares the whole list, so order, missing items and leftovers all count. The fixed rows are
    // left out, and the local names hides the helper function of that name.
    const auto shown = [&](const std::vector<std::string>& expected) {
        return eventually([&] {
            const auto latest = reader.waitFor(reader.count());
            std::vector<std::string> names;
            if (latest && latest->excludedItemViewModels)
                for (const auto& item : *latest->excludedItemViewModels)
                    if (item.eligibleForBackup)
                        names.push_back(item.displayName);
            return names == expected;
        });
    };
    // Added as beta, Alpha but shown as Alpha, beta. The order ignores case: aardvark later goes
    // before Alpha and Zulu comes last, while plain byte order would put both capitals first.
    ASSERT_TRUE(m.configuration->addExcludedPaths({url("beta"), url("Alpha")}, std::nullopt));
    EXPECT_TRUE(shown({"Alpha", "beta"}));
    ASSERT_TRUE(m.configuration->addExcludedPaths({url("aardvark")}, std::nullopt));
    EXPECT_TRUE(shown({"aardvark", "Alpha", "beta"}));
    ASSERT_TRUE(m.configuration->removeExcludedPath(url("Alpha"), std::nullopt));
    EXPECT_TRUE(shown({"aardvark", "beta"}));
    // An unrelated write keeps both, in order.
    ASSERT_TRUE(m.configuration->setMenuExtraEnabled(true));
    ASSERT_TRUE(m.configuration->save());
    // The unrelated write by itself shows no difference in the exclusions. This addition makes a
    // further change visible, and with it that the two older items survived in place.
    ASSERT_TRUE(m.configuration->addExcludedPaths({url("Zulu")}, std::nullopt));
    EXPECT_TRUE(shown({"aardvark", "beta", "Zulu"}));
    reader.stop();
}

// A stream takes a destination's row over from its last snapshot only while nothing it shows changed: the
// same record follows its disk when the disk arrives, and this process's writes show as they return.
TEST(IntegratedViewModelStream, ADestinationFollowsItsDiskWhileItsRecordStays) {
    ModelWorld m;
    constexpr char kUUID[] = "11111111-2222-4333-8444-555555555555";
    // Built from a dictionary because there is no mounted volume yet to create it from. The volume
    // UUID is what ties the record to the disk added later.
    auto record = kl::BackupDestination::fromDictionary(Dictionary{{kl::kDestinationIDKey, "later"},
                                                                   {kl::kDestinationKindKey, "Local"},
                                                                   {kl::kDestinationVolumeUUIDKey, kUUID},
                                                                   {kl::kDestinationVolumeNameKey, "Later"}});
    ASSERT_TRUE(record);
    ASSERT_TRUE(m.configuration->addDestination(*record));
    StreamReader reader(kl::IntegratedViewModel::integratedViewModels(m.configuration));
    ASSERT_TRUE(reader.waitFor(1));
    const auto row = [&] {
        const auto latest = reader.waitFor(reader.count());
        return latest ? latest->destinationViewModels["later"] : std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return row() && !row()->volumeViewModel; }));

    // Carries the UUID from the record, which is not written again: the arrival of the disk alone
    // must fill in the row's volume.
    m.world.addDisk(
        {.mediaName = "Later Disk",
         .volumes = {{.name = "Later", .personality = "Plank Journaled", .uuid = std::string(kUUID)}}});
    ASSERT_TRUE(eventually([&] { return row() && row()->volumeViewModel; })) << "connected now";

    // Options and exclusions written by this process show; the row stays as it was.
    const auto before = row();
    ASSERT_TRUE(m.configuration->setBackUpOnBattery(true));
    ASSERT_TRUE(m.configuration->save());
    ASSERT_TRUE(eventually([&] {
        const auto latest = reader.waitFor(reader.count());
        return latest && latest->configurationViewModel.flags.contains(
                             kl::ConfigurationViewModel::Flags::backUpOnBattery);
    }));
    // Compared only after the new flag has been seen, so the latest snapshot was certainly made
    // after the write. The earlier row is a copy and can't change along with it.
    EXPECT_EQ(row(), before);
    reader.stop();
}

TEST(IntegratedViewModelStream, TheRecommendedCapacityArrivesInTheNextSnapshot) {
    ModelWorld m;
    kl::test::TestWorld::writeFile(m.world->volumesDirectory() / "Data" / "later.bin",
                                   std::string(5000, 'x'));
    StreamReader reader(kl::IntegratedViewModel::integratedViewModels(m.configuration));
    // Asks for index 0 and not for waitFor(1), which returns the latest snapshot and might already
    // give the second one, with the capacity filled in.
    const auto first = reader.at(0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->recommendedDestinationCapacity);
    const auto second = reader.at(1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->recommendedDestinationCapacity);
    // The file of 5000 bytes was written before the stream started, so the measurement includes
    // it: 2 * (1000 + 5000) = 12000.
    EXPECT_EQ(*second->recommendedDestinationCapacity, 2u * (1000 + 5000));
    auto rest = *second;
    rest.recommendedDestinationCapacity = first->recommendedDestinationCapacity;
    EXPECT_EQ(rest, *first) << "only the capacity differs";
    reader.stop();
}

// Does two jobs: its presence tells the program that it runs as the child, and its value is the
// root of the parent's world. In an ordinary run it is unset and the child's test is skipped.
constexpr char kChildWorldVariable[] = "KL_MODEL_CHILD_WORLD";

// The other process of the next test: this program run again, with only this test, on the parent's world.
TEST(ModelChildProcess, AddsADestinationToTheWorldItIsGiven) {
    const char* root = std::getenv(kChildWorldVariable);
    if (!root)
        GTEST_SKIP() << "runs only as the child process of the stream test";
    Error error;
    auto world = kl::world::World::open(root, &error);
    ASSERT_TRUE(world) << error.description();
    kl::world::World::setCurrent(world);
    kl::AdminConfiguration configuration(std::make_shared<kl::WorldUserUtilities>(world), world);
    auto destination = kl::BackupDestination::initNewDestinationWithMountPoint(
        kl::URL::fileURL((world->volumesDirectory() / "Backups").string(), true), configuration, &error);
    ASSERT_TRUE(destination) << error.description();
    ASSERT_TRUE(configuration.addDestination(*destination, &error)) << error.description();
    kl::world::World::setCurrent(nullptr);
}

TEST(IntegratedViewModelStream, AWriteByAnotherProcessGivesANewSnapshot) {
    ModelWorld m;
    StreamReader reader(kl::IntegratedViewModel::integratedViewModels(m.configuration));
    ASSERT_TRUE(reader.waitFor(1));

    std::string filter = "--gtest_filter=ModelChildProcess.AddsADestinationToTheWorldItIsGiven";
    // On Linux this path leads to the running executable, so the test needs no knowledge of its
    // own location. The strings are not const because argv takes char pointers.
    std::string program = "/proc/self/exe";
    std::string variable = std::string(kChildWorldVariable) + "=" + m.world.root().string();
    char* argv[] = {program.data(), filter.data(), nullptr};
    // Holds pointers only: the inherited entries belong to environ and the last one to variable,
    // which must live until posix_spawn has returned. The list has to end with a null pointer.
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.push_back(*entry);
    environment.push_back(variable.data());
    environment.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environment.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A skipped test counts as no failure, so a child that missed the variable would exit with 0
    // too. Only the snapshot awaited below proves that the destination was written.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_TRUE(eventually([&] {
        auto latest = reader.waitFor(reader.count());
        return latest && latest->destinationViewModels.size() == 1 &&
               latest->destinationViewModels.values().front().displayName == "Backups";
    }));
}

TEST(IntegratedViewModelStream, ABurstOfWritesIsCoalesced) {
    ModelWorld m;
    StreamReader reader(kl::IntegratedViewModel::integratedViewModels(m.configuration));
    ASSERT_TRUE(reader.waitFor(1));
    // Twenty versions of the domain's file, prepared first and then renamed into place back to back, as a
    // burst of another process's writes looks to a watcher.
    const auto data = m.world->volumesDirectory() / "Data";
    const auto file = m.world->prefsDirectory() / (std::string(kl::KLDefaultsDomain) + ".plist");
    std::vector<std::filesystem::path> versions;
    kl::Array paths;
    // Version i lists i + 1 paths, from one to twenty, so the size of the list tells which version
    // a snapshot was made from.
    for (int i = 0; i < 20; ++i) {
        paths.emplace_back((data / ("item" + std::to_string(i))).string());
        auto bytes = kl::PropertyList::write(Value(Dictionary{{kl::KLExcludedPathsKey, paths}}),
                                             kl::PropertyListFormat::XML);
        ASSERT_TRUE(bytes);
        versions.push_back(m.world->root() / ("version" + std::to_string(i)));
        ASSERT_TRUE(kl::writeFileAtomically(versions.back(), std::span<const uint8_t>(*bytes)));
    }
    // Each rename replaces the file in one step, so a reader finds one whole version or another,
    // never a partly written one. Building the versions inside this loop would stretch the burst
    // out.
    for (const auto& version : versions)
        std::filesystem::rename(version, file);
    // Only the last version has 20 paths. Versions in between may be skipped, but the final state
    // must not be lost.
    ASSERT_TRUE(eventually([&] {
        auto latest = reader.waitFor(reader.count());
        return latest && latest->excludedItemViewModels && latest->excludedItemViewModels->size() == 20;
    }));
    // Lets late snapshots arrive before they are counted, or the limit could be met merely by
    // looking too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(reader.count(), 10u); // the first snapshot and a few for the burst, not one per write
}

// Takes a pointer because the test keeps the stream. The value is dropped: what matters is that an
// error from next() leaves through the task.
kl::Task<void> readOnce(kl::AsyncThrowingStream<kl::IntegratedViewModel>* stream) {
    auto next = co_await stream->next();
    (void)next;
}

TEST(IntegratedViewModelStream, WithoutAConfigurationTheStreamFails) {
    // Stands outside the try block on purpose of the check: creating the stream must succeed, and
    // the error is expected only from the first read. An exception of another type would not be
    // caught and would fail the test.
    auto stream = kl::IntegratedViewModel::integratedViewModels(nullptr);
    bool failed = false;
    try {
        runTask([&stream] { return readOnce(&stream); });
    } catch (const kl::ErrorException&) {
        failed = true;
    }
    EXPECT_TRUE(failed);
}

} // namespace
