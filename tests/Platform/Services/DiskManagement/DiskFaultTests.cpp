/*
 * Makes disk operations fail on request and checks what the caller sees and what is left behind. A
 * test plants a fault in the world under an operation name, with an error number and a use count,
 * then makes the calls and compares their answers, the recorded callbacks and the disks.
 * Asynchronous operations run from a table against both of their fault points; lookups, mounts and
 * create functions are called directly. The last test plants no fault and drives the folder
 * rollback by itself. Device names follow from the order in which disks are added, so that order
 * must stay.
 */
#include "Platform/Services/DiskManagement/DiskWork.h"
#include "tests/Platform/Services/DiskManagement/DiskTesting.h"

#include <functional>

namespace {

using namespace kl;
using kl::test::DiskTest;
namespace fs = std::filesystem;

// Has to differ from 0 and from whatever the calls answer by themselves, because the tests tell a
// fault that hit from one that is used up by this number alone.
constexpr int32_t kInjected = -69999;

// The operation text serves twice: as the fault name, with ".start" added for the second fault
// point, and with a capital first letter as the suffix of the test name.
struct AsyncFaultCase {
    const char* operation;
    // Runs two or three times against the same world, so it has to look its disks up afresh on
    // each call. It takes the fixture as a parameter because the table is built before a fixture
    // exists.
    std::function<int32_t(DiskTest&)> start;
};

// Every asynchronous operation has two fault points: OPERATION fails it in its finished callback after a
// normal start, OPERATION.start fails it at once. Neither changes the world.
class AsyncFaultTest : public DiskTest, public ::testing::WithParamInterface<AsyncFaultCase> {
protected:
    // The cases name devices by number, so the order of these three disks is fixed. With Legacy
    // added before the container disk, disk4 would be the logical volume and the container cases
    // would address the wrong kind of disk.
    void SetUp() override {
        DiskTest::SetUp();
        addPlankDisk();     // disk2, disk2s1
        addContainerDisk(); // disk3, container disk4, volume disk4s1
        world.addDisk(
            {.mediaName = "Legacy",
             .layout = kl::world::NewDisk::Layout::LogicalVolumeGroup,
             .volumes = {{.name = "Legacy Volume", .personality = "Plank Journaled"}}}); // disk5, LV disk6
    }
};

TEST_P(AsyncFaultTest, FailsInTheFinishedCallback) {
    const auto before = disks();
    ASSERT_TRUE(world->setFault({"DiskManagement", GetParam().operation, kInjected, 1}));
    // The start answers 0 although the fault is armed: the request is accepted, and the error
    // reaches the caller only through the callback once the loop has run.
    ASSERT_EQ(GetParam().start(*this), 0);
    MainActor::runUntilQuiescent();
    const auto finished = delegate->finished();
    EXPECT_EQ(finished.mainError, kInjected);
    EXPECT_FALSE(finished.dictionary);
    EXPECT_EQ(delegate->kinds().back(), "finished");
    EXPECT_EQ(disks().disks, before.disks);

    // The fault is used up: the next call goes through.
    delegate = std::make_shared<kl::test::RecordingDelegate>();
    // A fresh recorder keeps the failed run's finished callback from answering for the second run.
    // The manager has to be told, or its callbacks would not reach the new one.
    manager->setDelegate(delegate);
    ASSERT_EQ(GetParam().start(*this), 0);
    MainActor::runUntilQuiescent();
    EXPECT_EQ(delegate->finished().mainError, 0);
}

TEST_P(AsyncFaultTest, FailsToStart) {
    const auto before = disks();
    ASSERT_TRUE(
        world->setFault({"DiskManagement", std::string(GetParam().operation) + ".start", kInjected, 2}));
    // The use count of 2 covers exactly these two calls, so the third start further down gets 0.
    EXPECT_EQ(GetParam().start(*this), kInjected);
    EXPECT_EQ(GetParam().start(*this), kInjected);
    MainActor::runUntilQuiescent();
    // A failed start has already given its error as the return value and owes no finished
    // callback, so a caller must not wait for one.
    EXPECT_TRUE(delegate->events().empty());
    EXPECT_EQ(disks().disks, before.disks);
    EXPECT_EQ(GetParam().start(*this), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryOperation, AsyncFaultTest,
    ::testing::Values(AsyncFaultCase{"erase",
                                     [](DiskTest& t) {
                                         return t.manager->eraseVolume(t.disk("disk2s1"), "Backups",
                                                                       "Bramble");
                                     }},
                      AsyncFaultCase{"partition",
                                     [](DiskTest& t) {
                                         // Any partition of the disk will do as the argument,
                                         // since the whole map is replaced.
                                         return t.manager->partitionDisk(
                                             t.disk("disk2s1"), DMPartitionScheme::GPT, "Bramble", "B");
                                     }},
                      AsyncFaultCase{"addVolume",
                                     [](DiskTest& t) {
                                         return DMBramble(t.manager).addVolumeToContainer(
                                             t.disk("disk4"),
                                             DMFilesystem::filesystemForPersonality("Bramble"), "Backups",
                                             {});
                                     }},
                      AsyncFaultCase{"deleteVolume",
                                     [](DiskTest& t) {
                                         // Deletes whichever volume the container has last, so that a retry
                                         // has one to delete.
                                         DMBramble bramble(t.manager);
                                         std::vector<DSDiskRef> volumes;
                                         bramble.volumesForContainer(t.disk("disk4"), &volumes);
                                         // back() on an empty vector is undefined, hence the null
                                         // disk for a container without volumes.
                                         return bramble.deleteVolume(
                                             volumes.empty() ? nullptr : volumes.back(), std::nullopt);
                                     }},
                      AsyncFaultCase{"destroyLogicalVolumeGroup",
                                     [](DiskTest& t) {
                                         DMStratum stratum(t.manager);
                                         DSDiskRef logical;
                                         std::string group;
                                         // The group's name is not known in advance, so it is read
                                         // through the logical volume each time.
                                         stratum.logicalVolumeAndLogicalVolumeGroupForDisk(t.disk("disk6"),
                                                                                           &logical, &group);
                                         return stratum.destroyLogicalVolumeGroup(group, {});
                                     }}),
    [](const auto& info) {
        // "erase" becomes "Erase", which gives names such as
        // EveryOperation/AsyncFaultTest.FailsToStart/Erase. GoogleTest needs these suffixes to be
        // unique within the suite.
        std::string name = info.param.operation;
        name[0] = static_cast<char>(std::toupper(name[0]));
        return name;
    });

using DiskFaultTest = DiskTest;

TEST_F(DiskFaultTest, SynchronousLookupsAnswerWithTheInjectedError) {
    addContainerDisk(); // disk2 (s2 the store), container disk3, volume disk3s1
    world.addDisk(
        {.mediaName = "Legacy",
         .layout = kl::world::NewDisk::Layout::LogicalVolumeGroup,
         .volumes = {{.name = "Legacy Volume", .personality = "Plank Journaled"}}}); // disk4, LV disk5
    DMBramble bramble(manager);
    DMStratum stratum(manager);
    DSDiskRef out;
    std::vector<DSDiskRef> volumes;
    std::vector<Dictionary> physical;
    std::string group;
    // Fetched before a fault is armed, because the physicalVolumesForGroup entry needs a real
    // group name.
    ASSERT_EQ(stratum.logicalVolumeAndLogicalVolumeGroupForDisk(disk("disk5"), &out, &group), 0);

    // The text on the left is the fault name, which need not match the method's name. Unmount
    // stands before mount on purpose: its second call gets past the fault, so the volume is
    // unmounted when mount has its turn.
    const std::vector<std::pair<const char*, std::function<int32_t()>>> lookups = {
        {"containerForVolume", [&] { return bramble.containerForVolume(disk("disk3s1"), &out); }},
        {"containerForPhysicalStore",
         [&] { return bramble.containerForPhysicalStore(disk("disk2s2"), &out); }},
        {"volumesForContainer", [&] { return bramble.volumesForContainer(disk("disk3"), &volumes); }},
        {"logicalVolumeForDisk",
         [&] { return stratum.logicalVolumeAndLogicalVolumeGroupForDisk(disk("disk5"), &out, &group); }},
        {"physicalVolumesForGroup",
         [&] { return stratum.physicalVolumesForLogicalVolumeGroup(group, &physical); }},
        {"unmount", [&] { return DSDiskUnmount(disk("disk3s1")); }},
        {"mount", [&] { return DSDiskMount(disk("disk3s1")); }},
    };
    for (const auto& [operation, call] : lookups) {
        ASSERT_TRUE(world->setFault({"DiskManagement", operation, kInjected, 1}));
        EXPECT_EQ(call(), kInjected) << operation;
        // Rules out only the injected number and does not demand success, so a lookup with an
        // error of its own would pass here.
        EXPECT_NE(call(), kInjected) << operation << " after the fault was used";
    }
}

TEST_F(DiskFaultTest, SessionsManagersAndDiskLookupsCanBeMadeToFail) {
    addPlankDisk("Old Drive");
    // These functions return an object instead of a number, so the fault shows only as an empty
    // result. The same call is repeated at once, and its success proves that the fault, not a bad
    // argument, caused the first failure.
    ASSERT_TRUE(world->setFault({"DiskManagement", "sessionCreate", kInjected, 1}));
    EXPECT_FALSE(DSSessionCreate(world.shared()));
    EXPECT_TRUE(DSSessionCreate(world.shared()));
    ASSERT_TRUE(world->setFault({"DiskManagement", "managerCreate", kInjected, 1}));
    EXPECT_FALSE(DMManager::create());
    EXPECT_TRUE(DMManager::create());
    ASSERT_TRUE(world->setFault({"DiskManagement", "diskFromVolumePath", kInjected, 1}));
    EXPECT_FALSE(DSDiskCreateFromVolumePath(session, mountPoint("Old Drive")));
    EXPECT_TRUE(DSDiskCreateFromVolumePath(session, mountPoint("Old Drive")));
    ASSERT_TRUE(world->setFault({"DiskManagement", "diskFromDeviceName", kInjected, 1}));
    EXPECT_FALSE(DSDiskCreateFromDeviceName(session, "disk2s1"));
    EXPECT_TRUE(DSDiskCreateFromDeviceName(session, "disk2s1"));
}

TEST(FolderChanges, RollBackRestoresWhatWasDiscardedAndRemovesWhatWasMade) {
    kl::test::TestWorld world;
    const fs::path old = world->volumesDirectory() / "Old";
    kl::test::TestWorld::writeFile(old / "keep.txt", "keep");
    {
        kl::dm::FolderChanges changes(*world);
        ASSERT_EQ(changes.discard(old), 0);
        ASSERT_EQ(changes.make(world->volumesDirectory() / "New"), 0);
        EXPECT_FALSE(fs::exists(old));
        // Leaving the scope without commit is a failed write: everything goes back.
    }
    // Looks for the file inside the folder, since an empty "Old" made anew would not be a restore.
    EXPECT_TRUE(fs::exists(old / "keep.txt"));
    EXPECT_FALSE(fs::exists(world->volumesDirectory() / "New"));

    kl::dm::FolderChanges changes(*world);
    ASSERT_EQ(changes.discard(old), 0);
    changes.commit();
    // The object is still alive here, so these two checks hold as soon as commit returns and do
    // not depend on its destructor.
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::is_empty(world->volumeStoreDirectory()));
}

} // namespace
