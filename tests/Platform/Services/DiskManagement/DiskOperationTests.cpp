/*
 * Runs the disk operations against a test world and checks both their answers and their effects. A
 * start call returns 0 or an error number at once; an accepted one reports through the recording
 * delegate, normally after the main run loop has turned, so tests start, run the loop and only
 * then look. Results are read from the finished callback, the disk descriptions, the world's
 * records and the folders on disk. Two tables cover callback order and refusals. Disks are
 * numbered from disk2 in the order they are added, with a container or logical volume taking the
 * number after its physical disk.
 */
#include "tests/Platform/Services/DiskManagement/DiskTesting.h"

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace kl;
using kl::test::DiskTest;
using kl::test::RecordingDelegate;
using kl::test::TestWorld;
namespace fs = std::filesystem;

using DiskOperationTest = DiskTest;

// Every asynchronous operation reports the same way: nothing before the run loop turns, then (started,)
// barber pole, a message, rising percentages and one finished callback last, all on the main run loop.
struct CallbackCase {
    const char* name;
    // True for erase, partition and destroying a group, which send "started" first. Adding and
    // deleting a volume begin with the barber pole instead.
    bool announcesStart;
    // Gets the fixture at run time, because the table is built before a fixture, its session or
    // its disks exist.
    std::function<int32_t(DiskTest&, DMManager&)> start;
};

// Empty on purpose: the parameter interface only adds GetParam() to the disk fixture.
class CallbackOrderTest : public DiskTest, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(CallbackOrderTest, ReportsStartProgressAndOneFinishOnTheRunLoop) {
    addPlankDisk("Old Drive");  // disk2, disk2s1
    addContainerDisk("Shared"); // disk3 (GPT), container disk4, volume disk4s1
    // The logical volume of this group is disk6, the device that the destroy case looks up.
    world.addDisk({.mediaName = "Legacy",
                   .layout = kl::world::NewDisk::Layout::LogicalVolumeGroup,
                   .volumes = {{.name = "Legacy Volume", .personality = "Plank Journaled"}}}); // disk5

    ASSERT_EQ(GetParam().start(*this, *manager), 0);
    // The work may already be under way on a worker, but its callbacks have to wait for the loop.
    // A caller can therefore finish its own set-up after the start call without missing one.
    EXPECT_TRUE(delegate->events().empty()) << "callbacks before the run loop ran";
    MainActor::runUntilQuiescent();

    const auto events = delegate->events();
    // Stops the test before the indexing below could run past the end of a short list.
    ASSERT_GE(events.size(), 4u);
    size_t next = 0;
    if (GetParam().announcesStart) {
        EXPECT_EQ(events[next++].kind, "started");
    }
    EXPECT_EQ(events[next].kind, "progress");
    EXPECT_TRUE(events[next++].barberPole);
    // Starts below 0 so that a first report of 0 percent still counts as rising.
    float last = -1;
    size_t percents = 0;
    // Leaves out the last event, which has to be the finish. For started, barber pole, message,
    // three percentages and finished, next runs from 2 to 5 and event 6 is checked on its own.
    for (; next + 1 < events.size(); ++next) {
        // Skips the message, so its place among the percentages is not fixed; the count further
        // down makes sure there is exactly one.
        if (events[next].kind != "progress")
            continue;
        EXPECT_FALSE(events[next].barberPole);
        // Strictly greater: reporting the same percentage twice is a failure too.
        EXPECT_GT(events[next].percent, last);
        last = events[next].percent;
        ++percents;
    }
    EXPECT_GE(percents, 3u);
    // The last percentage before the finish has to be a full 100, which a float holds exactly, so
    // comparing with == is fine.
    EXPECT_EQ(last, 100.0f);
    EXPECT_EQ(events.back().kind, "finished");
    EXPECT_EQ(events.back().mainError, 0);
    const auto kinds = delegate->kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "started"), GetParam().announcesStart ? 1 : 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "message"), 1);
    for (const auto& event : events)
        EXPECT_TRUE(event.onMainActor) << event.kind;
}

INSTANTIATE_TEST_SUITE_P(
    EveryOperation, CallbackOrderTest,
    ::testing::Values(
        CallbackCase{"Erase", true,
                     [](DiskTest& test, DMManager& manager) {
                         return manager.eraseVolume(DSDiskCreateFromDeviceName(test.session, "disk2s1"),
                                                    "Backups", "Bramble");
                     }},
        CallbackCase{"Partition", true,
                     [](DiskTest& test, DMManager& manager) {
                         return manager.partitionDisk(DSDiskCreateFromDeviceName(test.session, "disk2s1"),
                                                      DMPartitionScheme::GPT, "Bramble", "Backups");
                     }},
        CallbackCase{"AddVolume", false,
                     [](DiskTest& test, DMManager&) {
                         return DMBramble(test.manager)
                             .addVolumeToContainer(DSDiskCreateFromDeviceName(test.session, "disk4"),
                                                   DMFilesystem::filesystemForPersonality("Bramble"),
                                                   "Backups", {});
                     }},
        CallbackCase{"DeleteVolume", false,
                     [](DiskTest& test, DMManager&) {
                         return DMBramble(test.manager)
                             .deleteVolume(DSDiskCreateFromDeviceName(test.session, "disk4s1"), std::nullopt);
                     }},
        CallbackCase{"DestroyLogicalVolumeGroup", true,
                     [](DiskTest& test, DMManager&) {
                         DMStratum stratum(test.manager);
                         std::string group;
                         DSDiskRef logical;
                         // The destroy call wants the group's name, which only this lookup gives.
                         // The case needs no check of the return value here, as a failed lookup
                         // would make the start fail in the test body.
                         stratum.logicalVolumeAndLogicalVolumeGroupForDisk(
                             DSDiskCreateFromDeviceName(test.session, "disk6"), &logical, &group);
                         return stratum.destroyLogicalVolumeGroup(group, {});
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiskOperationTest, ErasingAPlainVolumeAsBrambleMakesAContainerWithOneEmptyVolume) {
    addPlankDisk("Old Drive");
    ASSERT_EQ(manager->eraseVolume(disk("disk2s1"), "Backups of Studio", "Bramble"), 0);
    MainActor::runUntilQuiescent();

    const auto finished = delegate->finished();
    ASSERT_EQ(finished.mainError, 0);
    ASSERT_TRUE(finished.dictionary);
    // The finished dictionary names the erased partition by its device name, not the container or
    // the volume that now lives on it.
    EXPECT_EQ(*finished.dictionary->value(kDMNewDiskIdentifierKey).string(), "disk2s1");

    EXPECT_FALSE(fs::exists(mountPoint("Old Drive")));
    EXPECT_TRUE(fs::is_directory(mountPoint("Backups of Studio")));
    EXPECT_EQ(entries(mountPoint("Backups of Studio")), 0u);

    // The erased partition is now a container's physical store with exactly one volume.
    DMBramble bramble(manager);
    DSDiskRef container;
    // Goes from the partition to the container and on to its volumes, because the container's own
    // device number is not part of the result.
    ASSERT_EQ(bramble.containerForPhysicalStore(disk("disk2s1"), &container), 0);
    std::vector<DSDiskRef> volumes;
    ASSERT_EQ(bramble.volumesForContainer(container, &volumes), 0);
    ASSERT_EQ(volumes.size(), 1u);
    const auto description = DSDiskCopyDescription(volumes[0]);
    EXPECT_EQ(description->value(kDSDescriptionVolumePathKey).url()->path(),
              mountPoint("Backups of Studio").string());
    EXPECT_EQ(*description->value(kDSDescriptionVolumePersonalityKey).string(), "Bramble");
    // The volume lives in a container, yet its description still reports a partition scheme, that
    // of the disk underneath.
    EXPECT_EQ(*description->value(kDSDescriptionPartitionSchemeKey).string(), "MBR");
}

TEST_F(DiskOperationTest, ErasingAContainerVolumeKeepsItsDeviceAndGivesANewIdentity) {
    const auto record = addContainerDisk("Shared");
    // Partition 0 is the EFI partition and partition 1 the container's store, so this is the
    // identity of disk3s1. It has to be read before the erase gives the volume a new one.
    const std::string oldUUID = record.partitions[1].container->volumes[0].uuid;
    // Keeps the name and changes only the personality, so the mount point stays the same and the
    // empty folder checked at the end shows that the old contents went.
    ASSERT_EQ(manager->eraseVolume(disk("disk3s1"), "Shared", "Case-sensitive Bramble"), 0);
    MainActor::runUntilQuiescent();
    ASSERT_EQ(delegate->finished().mainError, 0);

    // Held in a local because the volume pointer taken from it is used in several later lines.
    const auto set = disks();
    const auto* volume = set.volumeWithDevice("disk3s1");
    ASSERT_TRUE(volume);
    EXPECT_NE(volume->uuid, oldUUID);
    EXPECT_EQ(volume->personality, "Case-sensitive Bramble");
    EXPECT_EQ(entries(mountPoint("Shared")), 0u);
}

TEST_F(DiskOperationTest, RepartitioningReplacesTheMapAndEveryVolume) {
    world.addDisk(
        {.mediaName = "Two Volumes",
         .scheme = kl::world::PartitionScheme::MBR,
         .volumes = {{.name = "First", .personality = "ExFAT"}, {.name = "Second", .personality = "FAT32"}}});
    // Puts a file in the folder, so that removing the volume also has to remove contents.
    TestWorld::writeFile(mountPoint("Second") / "a.txt", "a");
    // Names the second partition only, yet "First" on disk2s1 has to go as well: a partition
    // stands for its whole disk here.
    ASSERT_EQ(manager->partitionDisk(disk("disk2s2"), DMPartitionScheme::GPT, "Bramble", "Backups"), 0);
    MainActor::runUntilQuiescent();

    const auto finished = delegate->finished();
    ASSERT_EQ(finished.mainError, 0);
    // From here on this local hides the fixture's entries() helper, so folder checks in this test
    // use other means.
    const auto entries = DSDisksFromValue(session, finished.dictionary->value(kDMNewMapEntriesDSDiskRefsKey));
    // The GPT map has one partition more than was asked for: an EFI partition comes first, and the
    // new volume's container store is therefore disk2s2.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->device(), "disk2s1");
    EXPECT_EQ(entries[1]->device(), "disk2s2");
    EXPECT_EQ(*DSDiskCopyDescription(entries[0])->value(kDSDescriptionMediaContentKey).string(), "EFI");
    EXPECT_EQ(*DSDiskCopyDescription(entries[1])->value(kDSDescriptionMediaContentKey).string(),
              "ContainerStore");

    const auto set = disks();
    // Index 0 is disk2, the only disk this test adds.
    EXPECT_EQ(set.disks[0].scheme, kl::world::PartitionScheme::GPT);
    EXPECT_FALSE(volumeNamed(set, "First"));
    EXPECT_FALSE(fs::exists(mountPoint("First")));
    EXPECT_FALSE(fs::exists(mountPoint("Second")));
    ASSERT_TRUE(volumeNamed(set, "Backups"));
    EXPECT_TRUE(fs::is_directory(mountPoint("Backups")));
}

TEST_F(DiskOperationTest, AddingAVolumeMakesItsFolderAndKeepsRoleEncryptionAndQuota) {
    addContainerDisk("Shared");
    // The quota has to fit in the container. 200'000'000'000 is accepted here, while the refusal
    // table shows 600'000'000'000 turned down for a container disk made with the default size.
    const Dictionary options{{kDMVolumeRoleBackupKey, true},
                             {kDMVolumeCryptoPassdataKey, Data{'s', 'e', 'c', 'r', 'e', 't'}},
                             {kDMVolumeCryptoPassphraseHintKey, "the usual"},
                             {kDMVolumeQuotaKey, int64_t{200'000'000'000}}};
    // The personality is written in lower case on purpose. A lookup that minded case would give no
    // file system, and the call would be refused with kDMErrorUnknownPersonality.
    ASSERT_EQ(DMBramble(manager).addVolumeToContainer(disk("disk3"),
                                                      DMFilesystem::filesystemForPersonality("bramble"),
                                                      "Backups of Studio", options),
              0);
    MainActor::runUntilQuiescent();

    const auto finished = delegate->finished();
    ASSERT_EQ(finished.mainError, 0);
    const DSDiskRef added = DSDiskFromValue(session, finished.dictionary->value(kDMNewDiskDSDiskRefKey));
    ASSERT_TRUE(added);
    // The existing volume is disk3s1, so the new one takes the next number in the same container.
    EXPECT_EQ(added->device(), "disk3s2");
    const auto set = disks();
    const auto* volume = set.volumeWithDevice("disk3s2");
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->hasRole("Backup"));
    EXPECT_TRUE(volume->encrypted);
    EXPECT_EQ(volume->passphraseHint, "the usual");
    EXPECT_EQ(volume->quota, 200'000'000'000);
    EXPECT_TRUE(fs::is_directory(mountPoint("Backups of Studio")));
    EXPECT_TRUE(fs::exists(mountPoint("Shared") / "photo.jpg")) << "the sibling keeps its data";

    // The password itself is kept nowhere in the world.
    for (const auto& entry : fs::recursive_directory_iterator(world.root()))
        if (entry.is_regular_file()) {
            // Binary mode keeps the bytes as they are stored, so the searches below see what is
            // really on disk.
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string contents((std::istreambuf_iterator<char>(in)), {});
            // Works only while no name, hint or file content of this test contains the word
            // itself; the hint "the usual" does not.
            EXPECT_EQ(contents.find("secret"), std::string::npos) << entry.path();
            // Six bytes encode to exactly eight base64 characters without padding, so this is the
            // complete encoded form of the password.
            EXPECT_EQ(contents.find("c2VjcmV0"), std::string::npos) << entry.path(); // base64 in XML
        }
}

TEST_F(DiskOperationTest, AVolumeNameThatIsTakenGetsAFreeMountPoint) {
    addContainerDisk("Backups");
    ASSERT_EQ(DMBramble(manager).addVolumeToContainer(
                  disk("disk3"), DMFilesystem::filesystemForPersonality("Bramble"), "Backups", {}),
              0);
    MainActor::runUntilQuiescent();
    const auto description = DSDiskCopyDescription(disk("disk3s2"));
    // The volume keeps the name that was asked for; only its folder gets a number. A mount path
    // must therefore be read from the description and not built from the name.
    EXPECT_EQ(*description->value(kDSDescriptionVolumeNameKey).string(), "Backups");
    EXPECT_EQ(description->value(kDSDescriptionVolumePathKey).url()->path(),
              mountPoint("Backups 1").string());
}

TEST_F(DiskOperationTest, DeletingAVolumeRemovesItAndItsContents) {
    addContainerDisk("Shared");
    ASSERT_EQ(DSDiskUnmount(disk("disk3s1")), 0); // an unmounted volume goes too
    ASSERT_EQ(DMBramble(manager).deleteVolume(disk("disk3s1"), std::nullopt), 0);
    MainActor::runUntilQuiescent();
    EXPECT_EQ(delegate->finished().mainError, 0);
    EXPECT_FALSE(disks().volumeWithDevice("disk3s1"));
    // Both directories are checked because the volume was unmounted first: its contents may be
    // left neither in the store nor at a mount point.
    EXPECT_EQ(entries(world->volumeStoreDirectory()), 0u);
    EXPECT_EQ(entries(world->volumesDirectory()), 0u);
}

TEST_F(DiskOperationTest, DestroyingALogicalVolumeGroupFreesItsPhysicalVolumes) {
    world.addDisk({.mediaName = "Legacy",
                   .layout = kl::world::NewDisk::Layout::LogicalVolumeGroup,
                   .volumes = {{.name = "Archive", .personality = "Plank Journaled"}}});
    TestWorld::writeFile(mountPoint("Archive") / "old.txt", "x");
    DMStratum stratum(manager);
    DSDiskRef logical;
    std::string group;
    ASSERT_EQ(stratum.logicalVolumeAndLogicalVolumeGroupForDisk(disk("disk3"), &logical, &group), 0);
    EXPECT_EQ(logical->device(), "disk3");
    std::vector<Dictionary> physical;
    // Asked for before the group is destroyed, since the same question afterwards gets
    // kDMErrorLogicalVolumeGroupNotFound, as the end of the test shows.
    ASSERT_EQ(stratum.physicalVolumesForLogicalVolumeGroup(group, &physical), 0);
    ASSERT_EQ(physical.size(), 1u);
    const DSDiskRef last = DSDiskFromValue(session, physical.back().value(kDMPhysicalVolumeDSDiskRefKey));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->device(), "disk2s2");

    ASSERT_EQ(stratum.destroyLogicalVolumeGroup(group, {}), 0);
    MainActor::runUntilQuiescent();
    const auto finished = delegate->finished();
    EXPECT_EQ(finished.mainError, 0);
    // The finish names the freed physical volume, not the logical volume disk3 that is gone.
    EXPECT_EQ(finished.device, "disk2s2");

    // The freed physical volume is a plain, empty, mounted volume: the next step can find it by its path.
    const auto description = DSDiskCopyDescription(last);
    ASSERT_TRUE(description);
    const URL* path = description->value(kDSDescriptionVolumePathKey).url();
    ASSERT_TRUE(path);
    EXPECT_EQ(entries(path->path()), 0u);
    EXPECT_EQ(*description->value(kDSDescriptionVolumeKindKey).string(), "plank");
    EXPECT_TRUE(disks().disks[0].logicalVolumeGroups.empty());
    EXPECT_EQ(stratum.physicalVolumesForLogicalVolumeGroup(group, &physical),
              kDMErrorLogicalVolumeGroupNotFound);
}

TEST_F(DiskOperationTest, LookupsAnswerWithErrorNumbersForTheWrongKindOfDisk) {
    addPlankDisk();     // disk2, disk2s1
    addContainerDisk(); // disk3 (s1 EFI, s2 store), container disk4, volume disk4s1
    DMBramble bramble(manager);
    DMStratum stratum(manager);
    DSDiskRef out;
    std::vector<DSDiskRef> volumes;
    std::string group;
    EXPECT_EQ(bramble.containerForVolume(disk("disk2s1"), &out), kDMErrorNotInContainer);
    EXPECT_EQ(bramble.containerForPhysicalStore(disk("disk2s1"), &out), kDMErrorNotAPhysicalStore);
    EXPECT_EQ(bramble.volumesForContainer(disk("disk4s1"), &volumes), kDMErrorNotAContainer);
    EXPECT_EQ(stratum.logicalVolumeAndLogicalVolumeGroupForDisk(disk("disk2s1"), &out, &group),
              kDMErrorNotInLogicalVolumeGroup);
    // Three of the failed lookups above were given this reference and none may have filled it. The
    // check has to stand before the successful lookup that follows.
    EXPECT_FALSE(out);
    ASSERT_EQ(bramble.containerForVolume(disk("disk4s1"), &out), 0);
    EXPECT_EQ(out->device(), "disk4");
    // Builds the disk straight from a name, so that a device the world does not have reaches the
    // lookup.
    EXPECT_EQ(bramble.containerForVolume(std::make_shared<DSDisk>(session, "disk9s1"), &out),
              kDMErrorDiskNotFound);
}

// The exact error number is part of each case, because a bare "not 0" would also accept a refusal
// for the wrong reason. Each case therefore gets one thing wrong and keeps the rest valid.
struct RefusalCase {
    const char* name;
    int32_t expected;
    std::function<int32_t(DiskTest&)> start;
};

class RefusalTest : public DiskTest, public ::testing::WithParamInterface<RefusalCase> {};

// Refused operations answer at once, send no callback and change nothing.
TEST_P(RefusalTest, AnswersAtOnceWithoutCallbacksOrChanges) {
    addPlankDisk();     // disk2, disk2s1
    addContainerDisk(); // disk3, container disk4, volume disk4s1
    // The volume carries the System role, which makes it and its whole disk off limits: disk6s1
    // serves the erase and delete cases, disk5 the repartition case.
    world.addDisk(
        {.mediaName = "Internal",
         .internal = true,
         .layout = kl::world::NewDisk::Layout::Container,
         .volumes = {{.name = "Keelson HD", .roles = {"System"}, .readOnly = true}}}); // disk5, disk6s1
    // Taken after the disks are added and before the start, so the comparison at the end covers
    // the refused call alone.
    const auto before = disks();

    // The answer itself is the only report of a refusal. The loop is run afterwards merely to
    // prove that nothing was queued.
    EXPECT_EQ(GetParam().start(*this), GetParam().expected);
    MainActor::runUntilQuiescent();
    EXPECT_TRUE(delegate->events().empty());
    EXPECT_EQ(disks().disks, before.disks);
}

INSTANTIATE_TEST_SUITE_P(
    BadRequests, RefusalTest,
    ::testing::Values(
        RefusalCase{"EraseWithUnknownPersonality", kDMErrorUnknownPersonality,
                    [](DiskTest& t) { return t.manager->eraseVolume(t.disk("disk2s1"), "X", "Ledger"); }},
        RefusalCase{"EraseAWholeDisk", kDMErrorNotAVolume,
                    [](DiskTest& t) { return t.manager->eraseVolume(t.disk("disk2"), "X", "Bramble"); }},
        RefusalCase{
            "EraseAContainerVolumeAsPlank", kDMErrorPersonalityNotAllowed,
            [](DiskTest& t) { return t.manager->eraseVolume(t.disk("disk4s1"), "X", "Plank Journaled"); }},
        RefusalCase{
            "EraseWithASlashInTheName", kDMErrorInvalidName,
            [](DiskTest& t) { return t.manager->eraseVolume(t.disk("disk2s1"), "../../etc", "Bramble"); }},
        RefusalCase{"EraseTheSystemVolume", kDMErrorVolumeInUse,
                    [](DiskTest& t) { return t.manager->eraseVolume(t.disk("disk6s1"), "X", "Bramble"); }},
        RefusalCase{"RepartitionTheSystemDisk", kDMErrorVolumeInUse,
                    [](DiskTest& t) {
                        // Names the physical disk, while the system volume sits in the container
                        // stored on it, so the check has to look through the store partition to
                        // disk6.
                        return t.manager->partitionDisk(t.disk("disk5"), DMPartitionScheme::GPT, "Bramble",
                                                        "X");
                    }},
        RefusalCase{"EraseAMissingDisk", kDMErrorDiskNotFound,
                    [](DiskTest& t) {
                        return t.manager->eraseVolume(std::make_shared<DSDisk>(t.session, "disk42"), "X",
                                                      "Bramble");
                    }},
        RefusalCase{"AddANonContainerFileSystem", kDMErrorPersonalityNotAllowed,
                    [](DiskTest& t) {
                        // ExFAT is a known personality, so the answer is "not allowed" and not
                        // "unknown"; a null file system, as in the next case, gives the latter.
                        return DMBramble(t.manager).addVolumeToContainer(
                            t.disk("disk4"), DMFilesystem::filesystemForPersonality("ExFAT"), "X", {});
                    }},
        RefusalCase{"AddWithoutFileSystem", kDMErrorUnknownPersonality,
                    [](DiskTest& t) {
                        return DMBramble(t.manager).addVolumeToContainer(t.disk("disk4"), nullptr, "X", {});
                    }},
        RefusalCase{"AddToAVolume", kDMErrorNotAContainer,
                    [](DiskTest& t) {
                        return DMBramble(t.manager).addVolumeToContainer(
                            t.disk("disk4s1"), DMFilesystem::filesystemForPersonality("Bramble"), "X", {});
                    }},
        RefusalCase{"AddWithAQuotaOfTheWrongType", kDMErrorInvalidOptions,
                    [](DiskTest& t) {
                        // An option of the wrong type is refused as a whole, not ignored, so the
                        // caller does not end up with a volume that has no limit.
                        return DMBramble(t.manager).addVolumeToContainer(
                            t.disk("disk4"), DMFilesystem::filesystemForPersonality("Bramble"), "X",
                            Dictionary{{kDMVolumeQuotaKey, "lots"}});
                    }},
        RefusalCase{"AddWithANegativeQuota", kDMErrorInvalidOptions,
                    [](DiskTest& t) {
                        return DMBramble(t.manager).addVolumeToContainer(
                            t.disk("disk4"), DMFilesystem::filesystemForPersonality("Bramble"), "X",
                            Dictionary{{kDMVolumeQuotaKey, int64_t{-1}}});
                    }},
        RefusalCase{"AddWithAQuotaBeyondTheContainer", kDMErrorInvalidOptions,
                    [](DiskTest& t) {
                        return DMBramble(t.manager).addVolumeToContainer(
                            t.disk("disk4"), DMFilesystem::filesystemForPersonality("Bramble"), "X",
                            Dictionary{{kDMVolumeQuotaKey, int64_t{600'000'000'000}}});
                    }},
        RefusalCase{
            "DeleteAPlainVolume", kDMErrorNotInContainer,
            [](DiskTest& t) { return DMBramble(t.manager).deleteVolume(t.disk("disk2s1"), std::nullopt); }},
        RefusalCase{
            "DeleteTheSystemVolume", kDMErrorVolumeInUse,
            [](DiskTest& t) { return DMBramble(t.manager).deleteVolume(t.disk("disk6s1"), std::nullopt); }},
        RefusalCase{"DestroyAnUnknownGroup", kDMErrorLogicalVolumeGroupNotFound,
                    [](DiskTest& t) { return DMStratum(t.manager).destroyLogicalVolumeGroup("NOPE", {}); }},
        RefusalCase{"OperateWithoutASession", kDMErrorSessionUnavailable,
                    [](DiskTest& t) {
                        // Takes the session from the manager only. The disk still comes from the
                        // fixture's own session and is valid, which leaves the manager's missing
                        // session as the one reason to refuse.
                        t.manager->setDefaultDSSession(nullptr);
                        return t.manager->eraseVolume(t.disk("disk2s1"), "X", "Bramble");
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiskOperationTest, OneOperationAtATimePerDisk) {
    addContainerDisk("Shared");
    DMBramble bramble(manager);
    const auto bramblefs = DMFilesystem::filesystemForPersonality("Bramble");
    // Both calls aim at the same container, which makes them compete for one disk.
    ASSERT_EQ(bramble.addVolumeToContainer(disk("disk3"), bramblefs, "One", {}), 0);
    // The worker may have finished already; while the first runs, a second is refused.
    const int32_t second = bramble.addVolumeToContainer(disk("disk3"), bramblefs, "Two", {});
    // The outcome depends on thread timing, so both answers are right. A stricter check would fail
    // now and then.
    EXPECT_TRUE(second == 0 || second == kDMErrorDiskBusy) << second;
    MainActor::runUntilQuiescent();
    // After the finish the disk is free again.
    EXPECT_EQ(bramble.addVolumeToContainer(disk("disk3"), bramblefs, "Three", {}), 0);
}

TEST_F(DiskOperationTest, AFullContainerRefusesANewVolume) {
    // 200 MiB is 209'715'200 bytes, which leaves 210'284'800 of the 420'000'000 for the store. The
    // filler is 210'000'001 bytes long, so less than 300'000 remain.
    addContainerDisk("Full", 420'000'000); // 200 MiB EFI, about 210 MB store
    const fs::path filler = mountPoint("Full") / "filler.bin";
    {
        // The inner block closes the stream, so the file has its full length before the
        // container's free space is looked at.
        std::ofstream out(filler, std::ios::binary);
        out.seekp(210'000'000);
        out.put('x'); // a sparse file that counts as data
    }
    const int32_t result = DMBramble(manager).addVolumeToContainer(
        disk("disk3"), DMFilesystem::filesystemForPersonality("Bramble"), "Backups", {});
    EXPECT_EQ(result, kDMErrorNotEnoughSpace);
    MainActor::runUntilQuiescent();
    EXPECT_TRUE(delegate->events().empty());
    // disk3s2 is the number the new volume would have taken, next to "Full" on disk3s1.
    EXPECT_FALSE(disks().volumeWithDevice("disk3s2"));
}

TEST_F(DiskOperationTest, NoCallbackAfterDone) {
    addPlankDisk();
    ASSERT_EQ(manager->eraseVolume(disk("disk2s1"), "Backups", "Bramble"), 0);
    // Has to come after the start and before the loop runs: that is the moment when callbacks are
    // still outstanding, so dropping them can be seen.
    manager->done();
    MainActor::runUntilQuiescent();
    EXPECT_TRUE(delegate->events().empty());
    // The operation itself went through: the world says what the disk is now.
    EXPECT_TRUE(fs::is_directory(mountPoint("Backups")));
}

TEST_F(DiskOperationTest, AnUnscheduledSessionDeliversInOrderOnAWorker) {
    addPlankDisk();
    // Without a run loop the session has no main-loop delivery, so the callbacks come from a
    // worker. A delegate used this way must not count on the main thread, though the order stays
    // the same.
    DSSessionUnscheduleFromRunLoop(session, MainActor::shared(), kDSDefaultRunLoopMode);
    ASSERT_EQ(manager->eraseVolume(disk("disk2s1"), "Backups", "Bramble"), 0);
    MainActor::runUntilQuiescent();
    const auto kinds = delegate->kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), "started");
    EXPECT_EQ(kinds.back(), "finished");
    for (const auto& event : delegate->events())
        EXPECT_FALSE(event.onMainActor);
}

} // namespace

namespace {

// With a pause between steps (as the demo world has) the work waits on a timer, not on a thread; the
// callbacks are the same.
TEST_F(DiskOperationTest, PacedProgressStillEndsWithOneFinish) {
    ASSERT_TRUE(world->updateDescription([](kl::world::WorldDescription& description, Error*) {
        // Five milliseconds between steps, set before the erase starts so that the whole operation
        // is paced.
        description.operationStepSeconds = 0.005;
        return true;
    }));
    addPlankDisk();
    ASSERT_EQ(manager->eraseVolume(disk("disk2s1"), "Backups", "Bramble"), 0);
    // Turns the loop by hand, because between two steps there is nothing to run and only the timer
    // to wait for. With a sleep of 1 ms each, 2000 turns allow at least two seconds, far more than
    // a handful of 5 ms steps needs. The empty() test guards back(), and a run that never finishes
    // falls out of the loop and fails below.
    for (int turn = 0; turn < 2000 && (delegate->kinds().empty() || delegate->kinds().back() != "finished");
         ++turn) {
        MainActor::runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto kinds = delegate->kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), "started");
    EXPECT_EQ(kinds.back(), "finished");
    // The barber pole is recorded as progress as well, so five means that one and four
    // percentages.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "progress"), 5);
    EXPECT_EQ(delegate->finished().mainError, 0);
}

} // namespace
