#include "Platform/Keelson/DMManagerAdditions.h"
#include "Platform/Runtime/MainActor.h"
#include "tests/Platform/Services/DiskManagement/DiskTesting.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using DMManagerAdditionsTest = kl::test::DiskTest;

TEST_F(DMManagerAdditionsTest, RepartitionsAsGPTWithOneContainerVolume) {
    addPlankDisk("Old Drive"); // MBR, disk2s1
    ASSERT_EQ(kl_repartitionDisk(*manager, disk("disk2s1"), "Bramble", "Backups of Alex"), 0);
    EXPECT_TRUE(delegate->events().empty()) << "the outcome comes through the delegate, later";
    kl::MainActor::runUntilQuiescent();

    const auto finished = delegate->finished();
    ASSERT_EQ(finished.mainError, 0);
    EXPECT_EQ(delegate->kinds().front(), "started");
    const kl::Array* entries = finished.dictionary->value("NewMapEntriesDSDiskRefs").array();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u); // EFI, then the new volume's partition
    EXPECT_EQ(*entries->back().string(), "disk2s2");

    const auto set = disks();
    EXPECT_EQ(set.disks.front().scheme, kl::world::PartitionScheme::GPT);
    const auto* volume = volumeNamed(set, "Backups of Alex");
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->personality, "Bramble");
    EXPECT_FALSE(fs::exists(mountPoint("Old Drive"))) << "the old volume is gone";
    EXPECT_TRUE(fs::is_directory(mountPoint("Backups of Alex")));
}

TEST_F(DMManagerAdditionsTest, ErasesAVolumeInPlace) {
    addPlankDisk("Old Drive");
    ASSERT_EQ(kl_eraseDisk(*manager, disk("disk2s1"), "Fresh", "Case-sensitive Bramble"), 0);
    kl::MainActor::runUntilQuiescent();

    const auto finished = delegate->finished();
    ASSERT_EQ(finished.mainError, 0);
    EXPECT_EQ(*finished.dictionary->value("NewDiskIdentifier").string(), "disk2s1");
    const auto set = disks();
    EXPECT_EQ(set.disks.front().scheme, kl::world::PartitionScheme::MBR) << "erasing keeps the map";
    const auto* volume = volumeNamed(set, "Fresh");
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->personality, "Case-sensitive Bramble");
    EXPECT_EQ(entries(mountPoint("Fresh")), 0u);
}

// What cannot start answers at once and sends nothing; what fails later finishes once with the error.
TEST_F(DMManagerAdditionsTest, FailuresAndNoStart) {
    addPlankDisk("Old Drive");
    world.addDisk({.mediaName = "Internal",
                   .internal = true,
                   .layout = kl::world::NewDisk::Layout::Container,
                   .volumes = {{.name = "Keelson HD", .roles = {"System"}, .readOnly = true}}});

    EXPECT_EQ(kl_repartitionDisk(*manager, nullptr, "Bramble", "X"), kDMErrorDiskNotFound);
    EXPECT_EQ(kl_eraseDisk(*manager, nullptr, "X", "Bramble"), kDMErrorDiskNotFound);
    EXPECT_EQ(kl_eraseDisk(*manager, disk("disk2s1"), "X", "No Such FS"), kDMErrorUnknownPersonality);
    EXPECT_EQ(kl_eraseDisk(*manager, disk("disk2s1"), "a/b", "Bramble"), kDMErrorInvalidName);
    EXPECT_EQ(kl_repartitionDisk(*manager, disk("disk3"), "Bramble", "X"), kDMErrorVolumeInUse);
    kl::MainActor::runUntilQuiescent();
    EXPECT_TRUE(delegate->events().empty());

    ASSERT_TRUE(world->setFault({"DiskManagement", "erase", kDMErrorWriteFailed, 1}));
    ASSERT_EQ(kl_eraseDisk(*manager, disk("disk2s1"), "Fresh", "Bramble"), 0);
    kl::MainActor::runUntilQuiescent();
    const auto finished = delegate->finished();
    EXPECT_EQ(finished.mainError, kDMErrorWriteFailed);
    EXPECT_FALSE(finished.dictionary);
    EXPECT_TRUE(fs::exists(mountPoint("Old Drive") / "notes.txt")) << "nothing changed";
}

} // namespace
