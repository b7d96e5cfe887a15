/*
 * Exercises disk lookups, descriptions, mount changes and error texts against a test world whose
 * disks are stored as files. A test adds a disk through the fixture, gets a reference by path, URL
 * or device name, then reads its description or changes the disk and asks again. A reference names
 * a device and holds no state of its own, so some tests alter the disk file behind a live
 * reference and expect the next call to notice.
 */
#include "Platform/Foundation/ErrorAdditions.h"
#include "tests/Platform/Services/DiskManagement/DiskTesting.h"

namespace {

using namespace kl;
using kl::test::DiskTest;
using kl::test::TestWorld;

using DiskSessionTest = DiskTest;

TEST_F(DiskSessionTest, FindsAVolumeByItsMountPointAndDescribesIt) {
    const auto record = addContainerDisk("Shared");
    const auto volumePath = mountPoint("Shared");

    // Both spellings are tried because a trailing slash gives a std::filesystem::path an empty
    // last component: "Shared/" and "Shared" compare unequal, so the lookup has to normalize them.
    for (const std::string& path : {volumePath.string(), volumePath.string() + "/"}) {
        const DSDiskRef found = DSDiskCreateFromVolumePath(session, std::filesystem::path(path));
        ASSERT_TRUE(found) << path;
        // The container sits in the second partition, index 1, and its first volume is the mounted
        // one.
        EXPECT_EQ(found->device(), record.partitions[1].container->volumes[0].device);
    }
    const DSDiskRef byURL = DSDiskCreateFromVolumePath(session, URL::fileURL(volumePath.string(), true));
    ASSERT_TRUE(byURL);

    const auto description = DSDiskCopyDescription(byURL);
    ASSERT_TRUE(description);
    const URL* path = description->value(kDSDescriptionVolumePathKey).url();
    ASSERT_TRUE(path);
    // The path comes back without a trailing slash although the URL counts as a directory, so the
    // two are checked separately.
    EXPECT_EQ(path->path(), volumePath.string());
    EXPECT_TRUE(path->hasDirectoryPath());
    EXPECT_EQ(*description->value(kDSDescriptionVolumeNameKey).string(), "Shared");
    EXPECT_EQ(*description->value(kDSDescriptionVolumeKindKey).string(), "bramble");
    EXPECT_EQ(*description->value(kDSDescriptionPartitionSchemeKey).string(), "GPT");
    EXPECT_EQ(*description->value(kDSDescriptionContainerKey).string(),
              record.partitions[1].container->device);
    EXPECT_EQ(*description->value(kDSDescriptionVolumeSupportsBackupStoresKey).boolean(), true);
    EXPECT_EQ(*description->value(kDSDescriptionVolumeCaseSensitiveKey).boolean(), false);
    EXPECT_EQ(*description->value(kDSDescriptionDeviceInternalKey).boolean(), false);
}

TEST_F(DiskSessionTest, UnknownPathsAndDevicesGiveNoDisk) {
    addPlankDisk();
    EXPECT_FALSE(DSDiskCreateFromVolumePath(session, mountPoint("Nothing")));
    // Only the mount point itself names a volume; a path below it is not resolved upwards.
    EXPECT_FALSE(DSDiskCreateFromVolumePath(session, mountPoint("Old Drive") / "inside"));
    // Refused for not being a file URL: its last component decodes to "Old Drive", which is
    // mounted.
    EXPECT_FALSE(DSDiskCreateFromVolumePath(session, URL::parse("smb://nas.local/Old%20Drive").value()));
    EXPECT_FALSE(DSDiskCreateFromDeviceName(session, "disk99"));
    // Device names work with the /dev/ prefix too. This also shows that the disk exists, so the
    // refusals above do not come from an empty world.
    EXPECT_TRUE(DSDiskCreateFromDeviceName(session, "/dev/disk2s1"));
}

TEST_F(DiskSessionTest, AReferenceOutlivesItsDisk) {
    addPlankDisk();
    const DSDiskRef volume = disk("disk2s1");
    ASSERT_TRUE(volume);
    // Takes the disk away without telling the session, so an answer from remembered state would
    // show.
    std::filesystem::remove(world->disksDirectory() / "disk2.plist");
    EXPECT_FALSE(DSDiskCopyDescription(volume));
    EXPECT_EQ(manager->eraseVolume(volume, "New", "Bramble"), kDMErrorDiskNotFound);
}

TEST_F(DiskSessionTest, UnmountingMovesTheContentsToTheStoreAndMountingBack) {
    addPlankDisk("Old Drive");
    const DSDiskRef volume = disk("disk2s1");
    ASSERT_EQ(DSDiskUnmount(volume), 0);
    EXPECT_FALSE(std::filesystem::exists(mountPoint("Old Drive")));
    // An unmounted volume can still be described; the path key is left out rather than set to an
    // empty value.
    EXPECT_FALSE(DSDiskCopyDescription(volume)->contains(kDSDescriptionVolumePathKey));
    EXPECT_EQ(DSDiskUnmount(volume), kDMErrorNotMounted);

    ASSERT_EQ(DSDiskMount(volume), 0);
    // addPlankDisk wrote this file before the unmount, so finding it shows that the contents
    // survived while the mount folder was gone.
    EXPECT_TRUE(std::filesystem::exists(mountPoint("Old Drive") / "notes.txt"));
    EXPECT_EQ(DSDiskMount(volume), kDMErrorAlreadyMounted);
}

TEST_F(DiskSessionTest, TheSystemVolumeStaysMounted) {
    world.addDisk({.mediaName = "Internal",
                   .internal = true,
                   .layout = kl::world::NewDisk::Layout::Container,
                   .volumes = {{.name = "Keelson HD", .roles = {"System"}, .readOnly = true}}});
    // The container takes a disk number of its own, so its volume is disk3s1 and not disk2s1.
    EXPECT_EQ(DSDiskUnmount(disk("disk3s1")), kDMErrorVolumeInUse);
}

TEST_F(DiskSessionTest, ADamagedDiskFileIsReportedNotGuessedAround) {
    addPlankDisk();
    TestWorld::writeFile(world->disksDirectory() / "disk2.plist", "<plist><dict><key>Device</key>");
    EXPECT_FALSE(DSDiskCreateFromDeviceName(session, "disk2s1"));
    EXPECT_FALSE(DSDiskCreateFromVolumePath(session, mountPoint("Old Drive")));
    // Built directly because both lookups above refuse, and the manager's own handling of the
    // damaged file still has to be reached.
    const auto other = std::make_shared<DSDisk>(session, "disk2s1");
    EXPECT_EQ(manager->eraseVolume(other, "X", "Bramble"), kDMErrorWorldUnreadable);
    // And nothing was rewritten.
    EXPECT_EQ(entries(mountPoint("Old Drive")), 1u);
}

TEST(DiskManagementErrorTexts, NameTheNumbersForLogsAndPeople) {
    kl::dm::registerErrorDescriptions();
    EXPECT_EQ(DMUnlocalizedTechnicalErrorString(-69790),
              "-69790 (kDMErrorDiskNotFound): the disk or its mount point cannot be found");
    EXPECT_EQ(DMUnlocalizedTechnicalErrorString(-69815),
              "-69815 (kDMErrorSessionUnavailable): the disk session or manager cannot be created");
    EXPECT_EQ(DMUnlocalizedTechnicalErrorString(-69751),
              "-69751 (kDMErrorPasswordEncodingFailed): the volume password cannot be encoded as UTF-8");
    // Zero and unlisted numbers still give a text, but without a constant's name in brackets.
    EXPECT_EQ(DMUnlocalizedTechnicalErrorString(0), "0 (no error)");
    EXPECT_EQ(DMUnlocalizedTechnicalErrorString(-1), "-1 (unknown disk management error)");
    EXPECT_EQ(kl_errorWithDMDiskErrorType(-69790).localizedDescription(), "The disk couldn’t be found.");
    EXPECT_EQ(kl_errorWithDMDiskErrorType(-69730).localizedDescription(),
              "There isn’t enough free space on the disk.");
}

} // namespace
