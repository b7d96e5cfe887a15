// The volumes the framework and the daemon see on a machine world, read from udisks2 on loop disks.

#include "MachineDaemonTesting.h"
#include "Platform/Keelson/WorldVolumes.h"
#include "tests/Support/TestWorld.h"

namespace kl::test {
namespace {

// The base class supplies the loop disk and the disk session, this class a world in a scratch
// folder. The two meet only when a test calls useThisBackend; until then loading the volumes
// fails.
class MachineVolumesTest : public MachineBackupDiskTest {
protected:
    std::shared_ptr<world::World> machineWorld() {
        const fs::path root = scratch.root();
        return world::World::machine(kl::world::MachinePaths::inFolder(root));
    }
    // Keeps the folder of the machine world in place for the whole test.
    TestWorld scratch;
};

TEST_F(MachineVolumesTest, ContainerVolumesAreListedWithTheirQuotaAndALockedOneIsNot) {
    const auto made = makeBackupDisk("Backups of Test", "a long password", 50'000'000);
    ASSERT_TRUE(made);
    const auto world = machineWorld();
    ASSERT_TRUE(world);

    Error error;
    // Loading without a disk service has to be an error and not an empty list, which would look
    // like a computer without disks.
    EXPECT_FALSE(WorldVolumes::load(*world, &error)) << "no disk service connected";
    EXPECT_NE(error.localizedDescription().find("disk"), std::string::npos);

    useThisBackend();
    auto volumes = WorldVolumes::load(*world, &error);
    ASSERT_TRUE(volumes) << error.localizedDescription();
    EXPECT_TRUE(volumes->shares.empty());
    const auto backupPath = mountPointOf(made->backup);
    const auto firstPath = mountPointOf(made->first);
    ASSERT_TRUE(backupPath && firstPath);

    // The pointer leads into the loaded list, so it must not be used after volumes is assigned
    // again further down. The lookup by UUID below has to return this very entry.
    const auto* backup = volumes->localVolumeAt(*backupPath);
    ASSERT_TRUE(backup) << "the backup volume at " << *backupPath;
    EXPECT_EQ(backup->volume.device, made->backup->device());
    EXPECT_EQ(backup->volume.name, "Backups of Test");
    EXPECT_TRUE(backup->volume.encrypted);
    EXPECT_TRUE(backup->volume.hasRole("Backup"));
    EXPECT_EQ(backup->volume.quota, 50'000'000);
    // The capacity is the smaller of quota and container: 50,000,000 here, while the container
    // holds more than 200,000,000, as the volume without a quota shows.
    EXPECT_EQ(backup->capacity, 50'000'000) << "the quota is smaller than the container";
    EXPECT_EQ(backup->fileSystemType, "bramble");
    EXPECT_EQ(backup->wholeDisk, disk->name());
    EXPECT_EQ(backup->mediaName, disk->image().filename().string());
    EXPECT_FALSE(backup->internal) << "a loop disk stands for an external disk";
    EXPECT_EQ(volumes->localVolumeWithUUID(backup->volume.uuid), backup);

    const auto* first = volumes->localVolumeAt(*firstPath);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->volume.name, "Keelson");
    EXPECT_FALSE(first->volume.encrypted);
    EXPECT_FALSE(first->volume.quota);
    EXPECT_GT(first->capacity, 200'000'000) << "without a quota, the container's size";
    EXPECT_LE(first->capacity, kDiskSize);

    // The container's own file system is no volume the framework could choose.
    EXPECT_FALSE(volumes->localVolumeAt(firstPath->parent_path().parent_path()));
    // Checked by device as well as by path, in case the container is listed under another mount
    // point.
    for (const auto& local : volumes->localVolumes)
        EXPECT_NE(local.volume.device, made->store->device());

    // Locked, the encrypted volume cannot be read and is not offered; the plain one stays.
    ASSERT_EQ(DSDiskUnmount(made->backup), 0);
    // A loaded list is a picture of one moment, so each unmount is followed by a new load.
    volumes = WorldVolumes::load(*world, &error);
    ASSERT_TRUE(volumes);
    EXPECT_FALSE(volumes->localVolumeAt(*backupPath));
    EXPECT_TRUE(volumes->localVolumeAt(*firstPath));

    // Unmounted, nothing of the disk is listed.
    ASSERT_EQ(DSDiskUnmount(made->store), 0);
    volumes = WorldVolumes::load(*world, &error);
    ASSERT_TRUE(volumes);
    // The computer running the test may have volumes of its own, so only entries of this loop disk
    // count.
    for (const auto& local : volumes->localVolumes)
        EXPECT_NE(local.wholeDisk, disk->name()) << local.mountPoint;
}

// The file system fills the whole disk without a partition table. That is why the volume's device
// and its whole disk have the same name, and the capacity is exactly the size of the disk.
TEST_F(MachineVolumesTest, APlainFileSystemIsListedWithTheFrameworksTypeName) {
    makeExt4(disk->device(), "Photos");
    const DSDiskRef volume = DSDiskCreateFromDeviceName(session, disk->device());
    ASSERT_EQ(DSDiskMount(volume), 0);
    const auto mountPoint = mountPointOf(volume);
    ASSERT_TRUE(mountPoint);
    useThisBackend();
    const auto world = machineWorld();
    Error error;
    const auto volumes = WorldVolumes::load(*world, &error);
    ASSERT_TRUE(volumes) << error.localizedDescription();
    const auto* local = volumes->localVolumeAt(*mountPoint);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->volume.name, "Photos");
    EXPECT_EQ(local->volume.device, disk->name());
    EXPECT_EQ(local->wholeDisk, disk->name());
    // The disk was formatted as ext4; the framework reports it under its own name for the type.
    EXPECT_EQ(local->fileSystemType, "plank");
    EXPECT_EQ(local->capacity, kDiskSize);
    EXPECT_FALSE(local->volume.uuid.empty());
    EXPECT_EQ(local->volume.mountName, mountPoint->filename().string());
}

} // namespace
} // namespace kl::test
