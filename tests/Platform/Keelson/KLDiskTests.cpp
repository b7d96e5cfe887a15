/*
 * Checks how a disk object is found and what it reports, for local volumes and for mounted network
 * shares in a simulated world. Lookups start from a mount point or a volume UUID; tests add disks
 * or shares to the world first, then compare the resulting properties or the error domain and
 * code. The share tests build on the local fixture by mounting three shares with different
 * abilities. The last tests cover the URL for mounting a share again and the recognition of one
 * URL scheme.
 */
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Keelson/URLAdditions.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "tests/Support/DiskFixtures.h"
#include "tests/Support/TestWorld.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using kl::Error;
using kl::KLDisk;
using kl::URL;
using kl::world::NewDisk;
using kl::world::PartitionScheme;

namespace {

// The world starts without disks of the tests' choosing; each test adds what it needs before
// looking anything up.
class KLDiskTest : public ::testing::Test {
protected:
    // Only builds the path and does not check that anything is mounted there, which lets the
    // refusal tests ask for folders without a volume.
    fs::path volume(const std::string& mountName) const { return world->volumesDirectory() / mountName; }
    URL volumeURL(const std::string& mountName) const {
        return URL::fileURL(volume(mountName).string(), true);
    }

    kl::test::TestWorld world;
};

// What each kind of volume the world can hold reads as.
TEST_F(KLDiskTest, DescribesEveryKindOfLocalVolume) {
    // The four disks cover a container, a plain partition, a second container with special
    // volumes, and a logical volume group. Settings left out take their defaults, which the table
    // below spells out: the scheme reads as GPT and a container volume as "Bramble".
    world.addDisk({.mediaName = "Internal",
                   .internal = true,
                   .protocol = "PCI",
                   .layout = NewDisk::Layout::Container,
                   .volumes = {{.name = "Keelson HD", .roles = {"System"}, .readOnly = true},
                               {.name = "Data", .roles = {"Data"}}}});
    world.addDisk({.mediaName = "Old Drive",
                   .scheme = PartitionScheme::MBR,
                   .volumes = {{.name = "Old", .personality = "FAT32"}}});
    world.addDisk({.mediaName = "Work Drive",
                   .layout = NewDisk::Layout::Container,
                   .volumes = {{.name = "Code", .personality = "Case-sensitive Bramble", .encrypted = true},
                               {.name = "Vault", .roles = {"Backup"}, .quota = 100'000'000'000}}});
    world.addDisk({.mediaName = "Legacy Drive",
                   .layout = NewDisk::Layout::LogicalVolumeGroup,
                   .volumes = {{.name = "Legacy", .personality = "Plank Journaled"}}});

    // One expected value per property. The last field counts the other volumes on the same whole
    // disk: "Code" and "Vault" share one disk, so each has 1, while "Old" is alone and has 0.
    struct Row {
        const char* mountName;
        const char* personality;
        const char* type;
        const char* scheme;
        bool caseSensitive, bramble, backupStores, encrypted, systemVolume, backupVolume, inContainer,
            inGroup;
        int64_t others;
    };
    // Support for backup stores follows the Bramble format here, whatever the role, encryption or
    // quota; the FAT32 and Plank volumes lack it. Being a backup volume is separate: only "Vault"
    // has that role.
    const Row rows[] = {
        {"Keelson HD", "Bramble", "bramble", "GPT", false, true, true, false, true, false, true, false, 1},
        {"Data", "Bramble", "bramble", "GPT", false, true, true, false, false, false, true, false, 1},
        {"Old", "FAT32", "msdos", "MBR", false, false, false, false, false, false, false, false, 0},
        {"Code", "Case-sensitive Bramble", "bramble", "GPT", true, true, true, true, false, false, true,
         false, 1},
        {"Vault", "Bramble", "bramble", "GPT", false, true, true, false, false, true, true, false, 1},
        {"Legacy", "Plank Journaled", "plank", "GPT", false, false, false, false, false, false, false, true,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mountName);
        Error error;
        const auto disk = KLDisk::initWithMountPoint(volumeURL(row.mountName), &error);
        // Stops the whole test and not just this row, because the lines below dereference the
        // disk.
        ASSERT_TRUE(disk) << error.description();
        EXPECT_EQ(disk->volumeName(), row.mountName);
        EXPECT_EQ(disk->volumeUUID().size(), 36u);
        EXPECT_EQ(disk->mountPoint(), volume(row.mountName));
        EXPECT_EQ(disk->mountPointURL(), volumeURL(row.mountName));
        EXPECT_FALSE(disk->isNetworkShare());
        EXPECT_EQ(disk->fileSystemPersonality(), row.personality);
        EXPECT_EQ(disk->fileSystemType(), row.type);
        EXPECT_EQ(disk->partitionScheme(), row.scheme);
        EXPECT_EQ(disk->isCaseSensitive(), row.caseSensitive);
        EXPECT_EQ(disk->isBramble(), row.bramble);
        EXPECT_EQ(disk->supportsBackupStores(), row.backupStores);
        EXPECT_EQ(disk->isFullDiskEncrypted(), row.encrypted);
        EXPECT_EQ(disk->isReadOnlySystemVolume(), row.systemVolume);
        EXPECT_EQ(disk->isBackupVolume(), row.backupVolume);
        // An empty container name means that the volume is not in a container.
        EXPECT_EQ(!disk->container().empty(), row.inContainer);
        EXPECT_EQ(disk->isLogicalVolumeGroupMember(), row.inGroup);
        EXPECT_EQ(disk->otherVolumesOnWholeDisk(), row.others);
        EXPECT_FALSE(disk->wholeDisk().empty());
        // The rfind() call with position 0 tests whether the device name starts with the whole
        // disk's name. That holds only for a plain partition: "Old" must match, while "Data" in
        // its container and "Legacy" in its group must not.
        EXPECT_EQ(disk->device().rfind(disk->wholeDisk(), 0) == 0, !row.inContainer && !row.inGroup)
            << disk->device() << " on " << disk->wholeDisk();
    }

    // Volumes of one container share its physical disk; the internal disk says where it is attached.
    const auto system = KLDisk::initWithMountPoint(volume("Keelson HD"));
    const auto data = KLDisk::initWithMountPoint(volume("Data"));
    EXPECT_EQ(system->wholeDisk(), data->wholeDisk());
    EXPECT_EQ(system->container(), data->container());
    EXPECT_TRUE(data->isInternal());
    EXPECT_EQ(data->deviceProtocol(), "PCI");
    // The two objects come from separate lookups, one by path and one by UUID, so equality has to
    // rest on the volume and not on the object.
    EXPECT_TRUE(data->isSameVolume(*KLDisk::initWithVolumeUUID(data->volumeUUID())));
    EXPECT_FALSE(data->isSameVolume(*system));
}

TEST_F(KLDiskTest, BackupVolumeByItsBackupsFolderOrRole) {
    // "Plain" has neither sign of a backup volume, "Holder" gets only the folder and "Marked" only
    // the role, so each sign is tested alone.
    world.addDisk(
        {.layout = NewDisk::Layout::Container,
         .volumes = {{.name = "Plain"}, {.name = "Holder"}, {.name = "Marked", .roles = {"Backup"}}}});
    fs::create_directories(volume("Holder") / kl::kBackupsDirectoryName);
    // The name merely resembles that of a backups folder and must not count as one. The file also
    // makes the volume non-empty for the check further down.
    kl::test::TestWorld::writeFile(volume("Plain") / "Backups.keelson.txt", "not the folder");

    EXPECT_FALSE(KLDisk::initWithMountPoint(volume("Plain"))->isBackupVolume());
    EXPECT_TRUE(KLDisk::initWithMountPoint(volume("Holder"))->isBackupVolume());
    EXPECT_TRUE(KLDisk::initWithMountPoint(volume("Marked"))->isBackupVolume());
    EXPECT_FALSE(KLDisk::initWithMountPoint(volume("Plain"))->appearsEmpty());
    // A backup role alone does not make a volume look used.
    EXPECT_TRUE(KLDisk::initWithMountPoint(volume("Marked"))->appearsEmpty());
}

TEST_F(KLDiskTest, SpaceOfAContainerIsSharedByItsVolumes) {
    // "Big" has no limit of its own and "Capped" has a quota of 1,000,000 bytes, but both draw on
    // the space of one container.
    world.addDisk({.size = 2'000'000'000,
                   .layout = NewDisk::Layout::Container,
                   .volumes = {{.name = "Big"}, {.name = "Capped", .quota = 1'000'000}}});
    kl::test::TestWorld::writeFile(volume("Big") / "blob", std::string(3'000'000, 'x'));
    kl::test::TestWorld::writeFile(volume("Capped") / "blob", std::string(400'000, 'x'));

    const auto big = KLDisk::initWithMountPoint(volume("Big"));
    const auto capped = KLDisk::initWithMountPoint(volume("Capped"));
    // Only a lower bound, so the test does not depend on how much of the 2,000,000,000 bytes is
    // left to the container.
    EXPECT_GT(big->capacity(), 1'000'000'000);
    // Files on both volumes count: 3,000,000 bytes on "Big" and 400,000 on "Capped" make
    // 3,400,000.
    EXPECT_EQ(big->freeSpace(), big->capacity() - 3'400'000);
    EXPECT_EQ(capped->capacity(), 1'000'000);
    EXPECT_EQ(capped->quota(), 1'000'000);
    // Within the quota only the volume's own file counts: 1,000,000 less 400,000 leaves 600,000.
    EXPECT_EQ(capped->freeSpace(), 600'000);
}

TEST_F(KLDiskTest, ByVolumeUUID) {
    const auto disk = world.addDisk({.layout = NewDisk::Layout::Container,
                                     .volumes = {{.name = "Here"}, {.name = "Away", .mounted = false}}});
    // Volumes keep the order in which they were given, so index 0 is "Here" and index 1 is the
    // unmounted "Away".
    const std::string here = disk.partitions.back().container->volumes[0].uuid;
    const std::string away = disk.partitions.back().container->volumes[1].uuid;

    Error error;
    const auto found = KLDisk::initWithVolumeUUID(here, &error);
    ASSERT_TRUE(found) << error.description();
    EXPECT_EQ(found->volumeName(), "Here");

    std::string lower = here;
    // The cast to unsigned char is needed because std::tolower() is undefined for negative values
    // other than EOF. The lower-case text must find the same volume.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(KLDisk::initWithVolumeUUID(lower));

    // A volume that exists but is not mounted gets its own error code, so callers can tell it from
    // a UUID that belongs to no volume.
    EXPECT_FALSE(KLDisk::initWithVolumeUUID(away, &error));
    EXPECT_TRUE(error.is(kl::kDiskErrorDomain, kl::DiskErrorCode::VolumeNotMounted));
    EXPECT_FALSE(KLDisk::initWithVolumeUUID("00000000-0000-4000-8000-000000000000", &error));
    EXPECT_TRUE(error.is(kl::kDiskErrorDomain, kl::DiskErrorCode::VolumeNotFound));
}

// Anything that is not exactly where a volume or share is mounted is refused with a clear error.
TEST_F(KLDiskTest, RefusesWhatIsNoMountPoint) {
    world.addDisk({.layout = NewDisk::Layout::Container,
                   .volumes = {{.name = "Photos"}, {.name = "Hidden", .mounted = false}}});
    fs::create_directories(volume("Photos") / "Trips");
    fs::create_directories(volume("Stray"));
    // The path begins with the same text as the world's root but lies beside it, so a plain prefix
    // comparison would take it for inside.
    const fs::path outside = world.root().parent_path() / (world.root().filename().string() + "-outside");
    fs::create_directories(outside);
    // By its text this path lies inside the volume; only following the link shows that it leads
    // out of the world.
    fs::create_symlink(outside, volume("Photos") / "escape");

    // Being inside a volume is not enough: the path must be the mount point itself. In the row
    // with "..", the first step leads from "Photos" to the volumes folder, the second to the
    // world's root and the third above it.
    const std::pair<const char*, fs::path> rows[] = {
        {"a folder inside a volume", volume("Photos") / "Trips"},
        {"the volumes folder itself", world->volumesDirectory()},
        {"a folder no volume is mounted at", volume("Stray")},
        {"an unmounted volume's name", volume("Hidden")},
        {"the world's root", world.root()},
        {"a path outside the world", outside},
        {"a way out through ..", volume("Photos") / ".." / ".." / ".."},
        {"a link out of a volume", volume("Photos") / "escape"},
        {"a mounts folder with no share", world->mountsDirectory() / "Photos"},
        {"the prefs folder", world->prefsDirectory()},
    };
    for (const auto& [name, path] : rows) {
        SCOPED_TRACE(name);
        Error error;
        EXPECT_FALSE(KLDisk::initWithMountPoint(path, &error));
        EXPECT_TRUE(error.is(kl::kDiskErrorDomain, kl::DiskErrorCode::NotAMountPoint)) << error.description();
        // The error must also carry text that can be shown to a user.
        EXPECT_FALSE(error.localizedDescription().empty());
    }
    Error error;
    // A URL that is not a file URL gets the same code as a wrong folder, even though it has the
    // name of a mounted volume as its path.
    EXPECT_FALSE(KLDisk::initWithMountPoint(*URL::parse("smb://nas.local/Photos"), &error));
    EXPECT_TRUE(error.is(kl::kDiskErrorDomain, kl::DiskErrorCode::NotAMountPoint));
    fs::remove_all(outside);
}

TEST_F(KLDiskTest, MountPointReachedThroughALink) {
    world.addDisk({.layout = NewDisk::Layout::Container, .volumes = {{.name = "Photos"}}});
    // The link stands beside the world and points at its root, so the path used below differs from
    // the real mount point until the link is resolved.
    const fs::path link = world.root().parent_path() / (world.root().filename().string() + "-link");
    fs::create_directory_symlink(world.root(), link);
    const auto disk = KLDisk::initWithMountPoint(link / "volumes" / "Photos");
    // Removed before the assertion, which would otherwise leave the link behind when it fails.
    fs::remove(link);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->volumeName(), "Photos");
}

TEST_F(KLDiskTest, DamagedDiskFileIsReported) {
    world.addDisk({.layout = NewDisk::Layout::Container, .volumes = {{.name = "Photos"}}});
    // The disk with "Photos" was added normally, yet one unreadable disk file makes the lookup
    // fail. The damage is reported as such and not passed off as a missing mount point.
    kl::test::TestWorld::writeFile(world->disksDirectory() / "disk9.plist", "not a property list");
    Error error;
    EXPECT_FALSE(KLDisk::initWithMountPoint(volume("Photos"), &error));
    EXPECT_TRUE(error.is(kl::kDiskErrorDomain, kl::DiskErrorCode::WorldUnreadable)) << error.description();
    // Asserted first because the next line dereferences it. The underlying error keeps the cause
    // from the world's own domain.
    ASSERT_TRUE(error.underlyingError());
    EXPECT_EQ(error.underlyingError()->domain(), "KLWorldErrorDomain");
}

// Adds three mounted shares to the local fixture: "Backups" with full abilities, "Fixed" without
// disk images or reconnect settings, and "Archive" on the quoin protocol.
class KLDiskShareTest : public KLDiskTest {
protected:
    // The base fixture has no setup of its own, so there is nothing to call first. Tests can still
    // add local disks next to the shares.
    void SetUp() override {
        kl::test::addShare(world, "nas.local",
                           {.name = "Backups", .protocols = {"smb"}, .capacity = 2'000'000});
        kl::test::addShare(world, "nas.local",
                           {.name = "Fixed",
                            .protocols = {"smb"},
                            .supportsBackupDiskImages = false,
                            .reconnectConfigurable = false});
        // This share offers only quoin, so its mount below has to name that protocol, while the
        // other two rely on the helper's default.
        kl::test::addShare(world, "nas.local", {.name = "Archive", .protocols = {"quoin"}});
        backups = kl::test::mountShare(world, "nas.local", "Backups", "Backups");
        fixed = kl::test::mountShare(world, "nas.local", "Fixed", "Fixed");
        archive = kl::test::mountShare(world, "nas.local", "Archive", "Archive", "quoin");
    }
    fs::path backups, fixed, archive;
};

TEST_F(KLDiskShareTest, DescribesAMountedShare) {
    // Uses 500,000 of the share's 2,000,000 bytes, which leaves the 1,500,000 expected as free
    // space.
    kl::test::TestWorld::writeFile(backups / "old.txt", std::string(500'000, 'x'));
    Error error;
    const auto disk = KLDisk::initWithMountPoint(URL::fileURL(backups.string(), true), &error);
    ASSERT_TRUE(disk) << error.description();
    EXPECT_TRUE(disk->isNetworkShare());
    EXPECT_EQ(disk->volumeName(), "Backups");
    EXPECT_EQ(disk->volumeUUID(), "");
    EXPECT_TRUE(disk->isSMB());
    // A share keeps backups inside disk images, so it supports those but not backup stores, which
    // the Bramble volumes above do support.
    EXPECT_TRUE(disk->supportsBackupDiskImages());
    EXPECT_FALSE(disk->supportsBackupStores());
    EXPECT_EQ(disk->serverHost(), "nas.local");
    EXPECT_EQ(disk->capacity(), 2'000'000);
    EXPECT_EQ(disk->freeSpace(), 1'500'000);
    ASSERT_TRUE(disk->urlForRemounting());
    // The URL is put together from the mount: protocol, user, host and share name.
    EXPECT_EQ(disk->urlForRemounting()->absoluteString(), "smb://alex@nas.local/Backups");

    const auto legacy = KLDisk::initWithMountPoint(archive);
    ASSERT_TRUE(legacy);
    EXPECT_FALSE(legacy->isSMB());
    EXPECT_EQ(legacy->fileSystemType(), "quoin");
    EXPECT_FALSE(KLDisk::initWithMountPoint(fixed)->supportsBackupDiskImages());
}

TEST_F(KLDiskShareTest, ReconnectSettingsOnlyWhereTheShareAllowsThem) {
    world.addDisk({.layout = NewDisk::Layout::Container, .volumes = {{.name = "Photos"}}});
    EXPECT_TRUE(
        KLDisk::initWithMountPoint(backups)->configureReconnectTimeoutsDisablePrimaryReconnect(false, false));

    // The three refusals have different grounds but must look the same to a caller: NotSupported,
    // with the NetConnect status as the underlying code.
    const std::pair<const char*, fs::path> refused[] = {
        {"a share that does not allow it", fixed},
        {"a share on the legacy protocol", archive},
        {"a local volume", volume("Photos")},
    };
    for (const auto& [name, path] : refused) {
        SCOPED_TRACE(name);
        Error error;
        const auto disk = KLDisk::initWithMountPoint(path);
        ASSERT_TRUE(disk);
        EXPECT_FALSE(disk->configureReconnectTimeoutsDisablePrimaryReconnect(false, false, &error));
        EXPECT_TRUE(error.is(kl::kDiskErrorDomain, kl::DiskErrorCode::NotSupported));
        ASSERT_TRUE(error.underlyingError());
        EXPECT_EQ(error.underlyingError()->code(), kNCStatusNotSupported);
    }

    // A share that went away meanwhile: the disk object stays, the setting fails.
    const auto disk = KLDisk::initWithMountPoint(backups);
    auto server = kl::world::loadServer(*world, "nas.local");
    // This changes only the loaded copy; the world sees the unmounting once the server is saved.
    server->share("Backups")->mount.reset();
    kl::world::saveServer(*world, *server);
    EXPECT_FALSE(disk->configureReconnectTimeoutsDisablePrimaryReconnect(true, true));
    // A new lookup of the same path is refused, although the older object still exists.
    EXPECT_FALSE(KLDisk::initWithMountPoint(backups));
}

} // namespace

namespace {

// The fixture stays visible here because reopening an unnamed namespace in the same source file
// continues the same one.
TEST_F(KLDiskShareTest, URLForRemounting) {
    world.addDisk({.layout = NewDisk::Layout::Container, .volumes = {{.name = "Photos"}}});
    kl::test::addShare(world, "nas.local", {.name = "Team Space"});
    // The spaces and the "@" in the names are there to need escaping. An unescaped "@" in the user
    // name would be taken for the end of the user part.
    const fs::path team =
        kl::test::mountShare(world, "nas.local", "Team Space", "Team Space", "smb", "a b@c");
    fs::create_directories(backups / "inner");

    // A null pointer means that no URL is expected: for a folder inside a share, a local volume
    // and a path with nothing mounted. In the row for the team share, a space becomes %20 and "@"
    // becomes %40.
    const std::pair<fs::path, const char*> rows[] = {
        {backups, "smb://alex@nas.local/Backups"},
        {archive, "quoin://alex@nas.local/Archive"},
        {team, "smb://a%20b%40c@nas.local/Team%20Space"},
        {backups / "inner", nullptr},
        {volume("Photos"), nullptr},
        {world->mountsDirectory() / "Nothing", nullptr},
    };
    for (const auto& [path, expected] : rows) {
        SCOPED_TRACE(path.string());
        const auto url = kl_URLForRemounting(URL::fileURL(path.string(), true));
        if (!expected) {
            // The message is built only when the expectation fails, which is when there is a URL
            // to dereference.
            EXPECT_FALSE(url) << url->absoluteString();
            continue;
        }
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString(), expected);
        // The URL carries the user name but must not carry a password.
        EXPECT_FALSE(url->password());
    }

    // A share that no longer offers the protocol it was mounted with cannot be mounted again by that URL.
    auto server = kl::world::loadServer(*world, "nas.local");
    // The share stays mounted over smb while the server now offers only quoin, so the mount and
    // the offer disagree.
    server->share("Backups")->protocols = {"quoin"};
    kl::world::saveServer(*world, *server);
    EXPECT_FALSE(kl_URLForRemounting(URL::fileURL(backups.string(), true)));
    // Nor one that was unmounted.
    server->share("Archive")->mount.reset();
    kl::world::saveServer(*world, *server);
    EXPECT_FALSE(kl_URLForRemounting(URL::fileURL(archive.string(), true)));
}

TEST(URLSchemeTest, IsQuoin) {
    // The scheme must match as a whole and without regard to case: "QUOIN" counts, "quoins" does
    // not, and the word in the path of another scheme has no effect.
    const std::pair<const char*, bool> rows[] = {
        {"quoin://nas.local/Archive", true}, {"QUOIN://nas.local/Archive", true},
        {"smb://nas.local/quoin", false},    {"file:///quoin", false},
        {"quoins://nas.local/x", false},
    };
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(kl_isQuoin(*URL::parse(text)), expected) << text;
}

} // namespace
