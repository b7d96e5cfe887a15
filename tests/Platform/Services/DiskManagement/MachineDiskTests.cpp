// The disk management service on real loop disks through udisks2.

#include "MachineDiskTesting.h"
#include "Platform/Services/DiskManagement/DiskChangeNotifier.h"

#include <atomic>
#include <fstream>
#include <poll.h>
#include <thread>

namespace kl::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks the description of an unmounted volume key by key. The file system fills the whole loop
// device without a partition map, so the disk and its volume are one and the same device here.
TEST_F(MachineDiskTest, ALoopDiskWithAVolumeIsAnExternalRemovableDiskWithThatVolume) {
    makeExt4(disk->device(), "Photos");
    const auto names = backend->devices();
    EXPECT_NE(std::find(names.begin(), names.end(), disk->name()), names.end());

    // The lookup takes the device path, the same form that mkfs was given, and the reference it
    // returns carries the short name that the backend lists.
    const DSDiskRef found = DSDiskCreateFromDeviceName(session, disk->device());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->device(), disk->name());
    const auto description = DSDiskCopyDescription(found);
    ASSERT_TRUE(description);
    EXPECT_EQ(stringOf(*description, kDSDescriptionVolumeNameKey), "Photos");
    EXPECT_EQ(stringOf(*description, kDSDescriptionVolumeKindKey), "ext4");
    // A loop disk has no model name to show; the file name of its backing image stands in for it.
    EXPECT_EQ(stringOf(*description, kDSDescriptionMediaNameKey), disk->image().filename().string());
    EXPECT_EQ(stringOf(*description, kDSDescriptionWholeDiskKey), disk->name());
    EXPECT_EQ(stringOf(*description, kDSDescriptionPartitionSchemeKey), "None");
    EXPECT_TRUE(boolOf(*description, kDSDescriptionMediaWholeKey));
    EXPECT_FALSE(boolOf(*description, kDSDescriptionDeviceInternalKey));
    EXPECT_TRUE(boolOf(*description, kDSDescriptionDeviceRemovableKey));
    EXPECT_TRUE(boolOf(*description, kDSDescriptionVolumeCaseSensitiveKey));
    EXPECT_FALSE(boolOf(*description, kDSDescriptionVolumeSupportsBackupStoresKey));
    const std::string uuid = stringOf(*description, kDSDescriptionVolumeUUIDKey);
    // 32 hexadecimal digits and 4 hyphens. The next check looks for lower-case letters alone, so a
    // UUID made up of digits passes as well.
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << "UUIDs are upper-case, as the world's";
    const Value* size = description->find(kDSDescriptionMediaSizeKey);
    ASSERT_TRUE(size && size->int64());
    EXPECT_EQ(*size->int64(), kDiskSize);
    // An unmounted volume has no path key at all, rather than an empty one. Other tests here tell
    // mounted from unmounted by this.
    EXPECT_EQ(description->find(kDSDescriptionVolumePathKey), nullptr) << "not mounted yet";

    EXPECT_FALSE(DSDiskCreateFromDeviceName(session, "loop-that-is-not-there"));
}

TEST_F(MachineDiskTest, AVolumeIsMountedFoundByItsMountPointAndUnmounted) {
    makeExt4(disk->device(), "Photos");
    const DSDiskRef volume = DSDiskCreateFromDeviceName(session, disk->device());
    ASSERT_TRUE(volume);
    ASSERT_EQ(DSDiskMount(volume), 0);
    // Mounting twice is an error with its own code and not a silent success; unmounting twice is
    // treated the same way below.
    EXPECT_EQ(DSDiskMount(volume), kDMErrorAlreadyMounted);

    auto description = DSDiskCopyDescription(volume);
    ASSERT_TRUE(description);
    const Value* path = description->find(kDSDescriptionVolumePathKey);
    ASSERT_TRUE(path && path->url());
    const fs::path mountPoint = path->url()->path();
    EXPECT_TRUE(fs::is_directory(mountPoint));
    // The temporary stream closes the file at the end of the statement. Left open, it would keep
    // the volume busy.
    std::ofstream(mountPoint / "kept.txt") << "still here\n";

    const DSDiskRef byPath = DSDiskCreateFromVolumePath(session, mountPoint);
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath->device(), disk->name());
    // A trailing slash does not matter, but the path must be the mount point itself and not
    // something inside it.
    EXPECT_TRUE(DSDiskCreateFromVolumePath(session, mountPoint.string() + "/"));
    EXPECT_FALSE(DSDiskCreateFromVolumePath(session, mountPoint / "kept.txt")) << "a file is no mount point";

    {
        // A file held open keeps the volume busy: a plain unmount is refused and changes nothing.
        std::ifstream held(mountPoint / "kept.txt");
        // Without an open file the unmount below would succeed, so the test must stop here if the
        // file could not be opened.
        ASSERT_TRUE(held.is_open());
        EXPECT_EQ(DSDiskUnmount(volume), kDMErrorDiskBusy);
        EXPECT_TRUE(DSDiskCreateFromVolumePath(session, mountPoint));
    }
    // The stream went out of scope just above and closed its file; the same call that was refused
    // a moment ago now succeeds.
    ASSERT_EQ(DSDiskUnmount(volume), 0);
    EXPECT_EQ(DSDiskUnmount(volume), kDMErrorNotMounted);
    description = DSDiskCopyDescription(volume);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->find(kDSDescriptionVolumePathKey), nullptr);
    EXPECT_FALSE(DSDiskCreateFromVolumePath(session, mountPoint));

    // Mounted again, the file is still there: unmounting lost nothing.
    ASSERT_EQ(DSDiskMount(volume), 0);
    description = DSDiskCopyDescription(volume);
    ASSERT_TRUE(description && description->find(kDSDescriptionVolumePathKey));
    // The mount point is read again, since nothing promises that the second mount uses the same
    // directory as the first.
    const fs::path again = description->find(kDSDescriptionVolumePathKey)->url()->path();
    std::ifstream kept(again / "kept.txt");
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "still here");
}

TEST_F(MachineDiskTest, ADiskGetsAGPTMapWithOneVolumeAndThatVolumeIsErased) {
    makeExt4(disk->device(), "Old Data");
    // The volume is left mounted on purpose: partitioning has to unmount it by itself instead of
    // failing as busy.
    ASSERT_EQ(DSDiskMount(DSDiskCreateFromDeviceName(session, disk->device())), 0)
        << "mounted volumes go too";
    const DSDiskRef whole = DSDiskCreateFromDeviceName(session, disk->device());
    ASSERT_TRUE(whole);
    // A guard before data is destroyed: the device about to be rewritten must belong to this
    // test's own loop disk. The same check comes before the erase further down.
    ASSERT_TRUE(disk->owns(whole->device()));

    // run() returns after the finished callback or after its wait of 60 seconds, so the result can
    // be read straight away.
    auto finished = run([&](DMManager& manager) {
        return manager.partitionDisk(whole, DMPartitionScheme::GPT, "Plank Journaled", "Keelson Backups");
    });
    ASSERT_EQ(finished.mainError, 0) << DMUnlocalizedTechnicalErrorString(finished.mainError);
    ASSERT_TRUE(finished.dictionary);
    const auto entries = DSDisksFromValue(session, *finished.dictionary->find(kDMNewMapEntriesDSDiskRefsKey));
    ASSERT_EQ(entries.size(), 1u);
    // Loop device names end in a digit, so the kernel puts a p before the partition number: loop7
    // gets loop7p1.
    EXPECT_EQ(entries.back()->device(), disk->name() + "p1");

    auto description = DSDiskCopyDescription(entries.back());
    ASSERT_TRUE(description);
    EXPECT_EQ(stringOf(*description, kDSDescriptionPartitionSchemeKey), "GPT");
    EXPECT_EQ(stringOf(*description, kDSDescriptionMediaContentKey), "Volume");
    EXPECT_EQ(stringOf(*description, kDSDescriptionVolumeNameKey), "Keelson Backups");
    // The personality asked for is a name of the service's own; the kind is the file system that
    // was really made.
    EXPECT_EQ(stringOf(*description, kDSDescriptionVolumeKindKey), "ext4");
    EXPECT_EQ(stringOf(*description, kDSDescriptionWholeDiskKey), disk->name());
    EXPECT_FALSE(boolOf(*description, kDSDescriptionMediaWholeKey));
    // Kept to compare with the UUID after the erase, which must differ because a new file system
    // was written.
    const std::string firstUUID = stringOf(*description, kDSDescriptionVolumeUUIDKey);

    const DSDiskRef partition = entries.back();
    ASSERT_TRUE(disk->owns(partition->device()));
    finished = run([&](DMManager& manager) { return manager.eraseVolume(partition, "Second Try", "FAT32"); });
    ASSERT_EQ(finished.mainError, 0) << DMUnlocalizedTechnicalErrorString(finished.mainError);
    ASSERT_TRUE(finished.dictionary);
    // Erasing replaces the file system and leaves the partition in place, so the identifier stays
    // the same and the old reference can still be described.
    EXPECT_EQ(stringOf(*finished.dictionary, kDMNewDiskIdentifierKey), partition->device());
    description = DSDiskCopyDescription(partition);
    ASSERT_TRUE(description);
    EXPECT_EQ(stringOf(*description, kDSDescriptionVolumeKindKey), "vfat");
    // The kind is the broader name, vfat, while the personality keeps the exact format that was
    // asked for.
    EXPECT_EQ(stringOf(*description, kDSDescriptionVolumePersonalityKey), "FAT32");
    EXPECT_NE(stringOf(*description, kDSDescriptionVolumeUUIDKey), firstUUID);
    EXPECT_FALSE(boolOf(*description, kDSDescriptionVolumeCaseSensitiveKey));
}

// The pane's snapshots read the disks while a preparation waits for udisks2 to show its new partition: a
// read handed to the client's thread while an operation steps the client must not stop both.
TEST_F(MachineDiskTest, DisksAreReadWhileAnOperationWaitsForTheClient) {
    const DSDiskRef whole = DSDiskCreateFromDeviceName(session, disk->device());
    ASSERT_TRUE(whole);
    ASSERT_TRUE(disk->owns(whole->device()));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // The reader runs without a pause so that its calls overlap as many steps of the operation as
    // possible. Their results are dropped; what counts is that they return. Each full pass over
    // the devices adds one to the counter.
    std::thread reader([&] {
        while (!done) {
            for (const std::string& device : backend->devices())
                backend->describe(device);
            ++reads;
        }
    });
    const auto finished = run([&](DMManager& manager) {
        return manager.partitionDisk(whole, DMPartitionScheme::GPT, "Bramble", "Keelson Backups");
    });
    // The flag must be set before the join, or the reader would loop for ever. No ASSERT may stand
    // between starting the thread and joining it: an early return would destroy a running
    // std::thread, which ends the whole program.
    done = true;
    reader.join();
    EXPECT_EQ(finished.mainError, 0) << DMUnlocalizedTechnicalErrorString(finished.mainError);
    EXPECT_GT(reads.load(), 0);
}

TEST_F(MachineDiskTest, OperationsThatCannotBeDoneDoNotStart) {
    const DSDiskRef whole = DSDiskCreateFromDeviceName(session, disk->device());
    ASSERT_TRUE(whole);
    struct Case {
        const char* name;
        std::function<int32_t(DMManager&)> start;
        int32_t expected;
    };
    // Built directly, because the lookup by name gives no reference for a device that does not
    // exist.
    const DSDiskRef gone = std::make_shared<DSDisk>(session, "loop-that-is-not-there");
    const std::vector<Case> cases{
        {"unknown personality",
         [&](DMManager& m) { return m.partitionDisk(whole, DMPartitionScheme::GPT, "Floppy FS", "A"); },
         kDMErrorUnknownPersonality},
        {"empty name",
         [&](DMManager& m) { return m.partitionDisk(whole, DMPartitionScheme::GPT, "FAT32", ""); },
         kDMErrorInvalidName},
        {"name with a slash",
         [&](DMManager& m) { return m.partitionDisk(whole, DMPartitionScheme::GPT, "FAT32", "a/b"); },
         kDMErrorInvalidName},
        {"an MBR map",
         [&](DMManager& m) { return m.partitionDisk(whole, DMPartitionScheme::MBR, "FAT32", "A"); },
         kDMErrorUnsupportedScheme},
        {"a disk that went", [&](DMManager& m) { return m.eraseVolume(gone, "A", "FAT32"); },
         kDMErrorDiskNotFound},
        {"no disk", [&](DMManager& m) { return m.eraseVolume(nullptr, "A", "FAT32"); }, kDMErrorDiskNotFound},
    };
    for (const Case& row : cases) {
        // A refused start gives its code at once, and run() then returns an empty event without
        // waiting for a callback. No row starts anything, so the disk stays unchanged from one row
        // to the next.
        int32_t immediate = 0;
        run(row.start, &immediate);
        EXPECT_EQ(immediate, row.expected) << row.name;
    }

    // A whole disk with a map is repartitioned, never erased as one volume.
    auto finished =
        run([&](DMManager& m) { return m.partitionDisk(whole, DMPartitionScheme::GPT, "FAT32", "A"); });
    // The map must really be there before the next step, because it is what makes the whole disk
    // something other than a volume.
    ASSERT_EQ(finished.mainError, 0);
    int32_t immediate = 0;
    run([&](DMManager& m) { return m.eraseVolume(whole, "A", "FAT32"); }, &immediate);
    EXPECT_EQ(immediate, kDMErrorNotAVolume);
    // A partition of a plain file system is no container's store.
    auto manager = DMManager::create();
    manager->setDefaultDSSession(session);
    DSDiskRef container;
    EXPECT_EQ(DMBramble(manager).containerForPhysicalStore(whole, &container), kDMErrorNotAPhysicalStore);
    // A failed lookup leaves the output reference empty.
    EXPECT_FALSE(container);
}

// The machine's own system disk is described as such and refused by every check. Only the checks run here:
// nothing in this test may start a change of that disk.
TEST_F(MachineDiskTest, TheSystemVolumeAndItsDiskAreNeverChanged) {
    const auto system = backend->deviceAtMountPoint("/");
    if (!system)
        GTEST_SKIP() << "the root file system is not on a block device udisks2 knows";
    const auto description = backend->describe(*system);
    ASSERT_TRUE(description);
    const Value* roles = description->find(kDSDescriptionVolumeRolesKey);
    ASSERT_TRUE(roles && roles->array());
    bool isSystem = false;
    // A volume may have several roles, so the whole list is searched and the position of the entry
    // does not matter.
    for (const Value& role : *roles->array())
        isSystem |= role.string() && *role.string() == "System";
    EXPECT_TRUE(isSystem);
    const std::string whole = stringOf(*description, kDSDescriptionWholeDiskKey);
    ASSERT_FALSE(whole.empty());
    // The reverse of the usual guard: the root disk must not be the loop disk of this test, or the
    // refusals below would prove nothing about the system disk.
    ASSERT_FALSE(disk->owns(whole)) << "the system disk is no test disk";

    EXPECT_EQ(backend->checkPartitionDisk(whole, "Bramble", "A"), kDMErrorVolumeInUse);
    // Naming the system volume instead of its disk must give the same refusal.
    EXPECT_EQ(backend->checkPartitionDisk(*system, "Bramble", "A"), kDMErrorVolumeInUse);
    // Where the root file system fills a disk without partitions, another refusal may come first,
    // so in that case any code but zero will do.
    if (*system != whole)
        EXPECT_EQ(backend->checkErase(*system, "Bramble", "A"), kDMErrorVolumeInUse);
    else
        EXPECT_NE(backend->checkErase(*system, "Bramble", "A"), 0);
    EXPECT_EQ(backend->unmount(*system, true), kDMErrorVolumeInUse);
}

TEST_F(MachineDiskTest, DisksThatAppearAndGoAreEvents) {
    // Atomic, because the callback may run on another thread while the test polls the counter.
    std::atomic<int> changes{0};
    auto observation = backend->observe([&] { ++changes; });
    auto notifier = dm::DiskChangeNotifier::create(*backend);
    ASSERT_TRUE(notifier);
    EXPECT_FALSE(notifier->drain());

    std::string problem;
    auto second = LoopDisk::attach(*service, kDiskSize, &problem);
    ASSERT_TRUE(second) << problem;
    EXPECT_TRUE(eventually([&] { return changes > 0; })) << "an attached disk is a change";
    // The change was already seen through the counter, yet poll() cannot miss it: the descriptor
    // stays readable until it is drained.
    pollfd ready{notifier->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 5000), 1) << "the descriptor wakes a poll() loop";
    EXPECT_TRUE(notifier->drain());
    // One drain takes everything pending, however many changes there were, and the next one
    // reports nothing.
    EXPECT_FALSE(notifier->drain()) << "drained";
    notifier.reset();
    // A change may be reported before the disk can be described. Waiting here also lets the
    // arrival settle before the counter is set back to zero for the detach.
    EXPECT_TRUE(eventually([&] { return backend->describe(second->name()).has_value(); }));

    changes = 0;
    ASSERT_TRUE(second->detach());
    EXPECT_TRUE(eventually([&] { return changes > 0; })) << "a detached disk is a change";
    EXPECT_TRUE(eventually([&] { return !backend->describe(second->name()).has_value(); }));
    const auto names = backend->devices();
    EXPECT_EQ(std::find(names.begin(), names.end(), second->name()), names.end());

    // After the observation ends, nothing more is reported.
    observation.reset();
    changes = 0;
    // Writing a file system is a change that an observer would be told of. makeExt4 returns once
    // the backend itself shows the new volume, and the short sleep leaves time for a late
    // callback.
    makeExt4(disk->device(), "Quiet");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(changes, 0);
}

TEST_F(MachineDiskTest, EjectingALoopDiskUnmountsAndDetachesIt) {
    makeExt4(disk->device(), "Photos");
    const DSDiskRef volume = DSDiskCreateFromDeviceName(session, disk->device());
    ASSERT_EQ(DSDiskMount(volume), 0);
    const auto description = DSDiskCopyDescription(volume);
    ASSERT_TRUE(description && description->find(kDSDescriptionVolumePathKey));
    // Taken before the eject, since there is no description to read it from afterwards.
    const fs::path mountPoint = description->find(kDSDescriptionVolumePathKey)->url()->path();

    // The volume is still mounted at this point; a single call has to unmount it and detach the
    // loop device.
    ASSERT_EQ(DSDiskEject(volume), 0);
    EXPECT_TRUE(eventually([&] { return !backend->describe(disk->name()).has_value(); }));
    EXPECT_FALSE(DSDiskCreateFromVolumePath(session, mountPoint));
    EXPECT_FALSE(DSDiskCopyDescription(volume)) << "the reference stays, the disk is gone";
}

} // namespace
} // namespace kl::test
