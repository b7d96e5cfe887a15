/*
 * Exercises KLUnmountVolume on a local volume, on a network share and on paths that are no mount
 * point. Each test compares the returned status with what the completion receives, then looks at
 * the world to see that only the mount went away and the stored files remained. The fixture mounts
 * one volume and one share beforehand, each holding a file that serves as the witness.
 */
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Keelson/KLUnmountVolume.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "Platform/Services/World/DiskModel.h"
#include "tests/Support/DiskFixtures.h"
#include "tests/Support/TestWorld.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using kl::Error;
using kl::URL;

namespace {

class KLUnmountVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        world.addDisk({.layout = kl::world::NewDisk::Layout::Container, .volumes = {{.name = "Photos"}}});
        // Written through the mount point, so the disk has to be added first; the file then
        // belongs to the volume's contents and can be found there after unmounting.
        kl::test::TestWorld::writeFile(world->volumesDirectory() / "Photos" / "cat.jpg", "meow");
        kl::test::addShare(world, "nas.local", {.name = "Backups"});
        share = kl::test::mountShare(world, "nas.local", "Backups", "Backups");
        kl::test::TestWorld::writeFile(share / "image", "bytes");
    }
    URL url(const fs::path& path) const { return URL::fileURL(path.string(), true); }

    kl::test::TestWorld world;
    fs::path share;
};

TEST_F(KLUnmountVolumeTest, UnmountsALocalVolumeKeepingItsContents) {
    // The outer optional tells whether the completion ran at all, the inner one carries its error;
    // success is an outer value with an empty inner one.
    std::optional<std::optional<Error>> reported;
    // Callable off the main thread, as the preparations call it.
    int32_t result = -1;
    std::thread([&] {
        result = kl::KLUnmountVolume(url(world->volumesDirectory() / "Photos"), kl::kKLUnmountVolumeForce,
                                     [&](std::optional<Error> error) { reported = std::move(error); });
    }).join();
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(reported);
    EXPECT_FALSE(reported->has_value());
    EXPECT_FALSE(fs::exists(world->volumesDirectory() / "Photos"));
    // Loaded after the unmount, so this is the stored state: the volume still exists but has lost
    // its mount name.
    const auto disks = kl::world::loadDisks(*world);
    const auto& volume = disks->disks.front().partitions.back().container->volumes.front();
    EXPECT_FALSE(volume.mountName);
    EXPECT_TRUE(fs::exists(kl::world::volumeContentsPath(*world, volume) / "cat.jpg"));
}

TEST_F(KLUnmountVolumeTest, UnmountsAShare) {
    EXPECT_EQ(kl::KLUnmountVolume(url(share), kl::kKLUnmountVolumeForce), 0);
    EXPECT_FALSE(fs::exists(share));
    EXPECT_FALSE(NCMountInfoForPath(share));
    // Looks in the server's own store, since the mount path no longer leads there.
    EXPECT_TRUE(fs::exists(kl::world::shareStorePath(*world, "nas.local", "Backups") / "image"));

    // Gone already: the share's status comes back, as an error for the completion.
    std::optional<Error> reported;
    EXPECT_NE(kl::KLUnmountVolume(url(share), 0, [&](std::optional<Error> error) { reported = error; }), 0);
    ASSERT_TRUE(reported);
}

TEST_F(KLUnmountVolumeTest, RefusesWhatIsNoMountPoint) {
    fs::create_directories(world->volumesDirectory() / "Photos" / "Inner");
    // The name extends the root's own path, as /tmp/w-other does /tmp/w, so a bare string prefix
    // comparison would wrongly place this folder inside the world.
    const fs::path outside = world.root().parent_path() / (world.root().filename().string() + "-other");
    fs::create_directories(outside);
    for (const fs::path& path : {world->volumesDirectory() / "Photos" / "Inner", outside, world.root(),
                                 world->volumesDirectory() / "Photos" / ".." / "Photos" / "Inner"}) {
        SCOPED_TRACE(path.string());
        std::optional<Error> reported;
        EXPECT_EQ(kl::KLUnmountVolume(url(path), 1, [&](std::optional<Error> error) { reported = error; }),
                  kDMErrorDiskNotFound);
        ASSERT_TRUE(reported);
        EXPECT_TRUE(reported->is(kl::kDiskManagementErrorDomain, kDMErrorDiskNotFound));
    }
    EXPECT_TRUE(fs::exists(world->volumesDirectory() / "Photos" / "cat.jpg"));
    EXPECT_TRUE(fs::exists(outside));
    // This folder lies beside the world's root, not in it, so it is removed by hand.
    fs::remove_all(outside);
    // A URL that is no file path is refused even though that very share is mounted.
    EXPECT_EQ(kl::KLUnmountVolume(*URL::parse("smb://nas.local/Backups"), 1), kDMErrorDiskNotFound);
}

} // namespace
