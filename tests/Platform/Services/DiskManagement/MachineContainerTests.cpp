// Keelson containers on a real ext4 file system with native encryption, on a loop disk.

#include "MachineDiskTesting.h"
#include "Platform/Services/DiskManagement/MachineContainer.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/xattr.h>
#include <unistd.h>

namespace kl::test {
namespace {

using dm::MachineContainer;

// Long and distinctive, so that finding it in the raw disk image cannot be a coincidence.
constexpr char kSecretText[] = "the plans for the summer house, page 7";

// Gives each test a freshly formatted and mounted ext4 volume, together with ways to look beneath
// the container: at the folder names and at the raw bytes of the disk.
class MachineContainerTest : public MachineDiskTest {
protected:
    void SetUp() override {
        MachineDiskTest::SetUp();
        // A skip or fatal failure in the base class only returns from the base's SetUp(), so it
        // must be checked here before a disk is touched that may not exist.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The encrypt feature has to be chosen when the file system is made; the encrypted volumes
        // below depend on it.
        makeExt4(disk->device(), "Backups", {"-O", "encrypt"});
        volume = DSDiskCreateFromDeviceName(session, disk->device());
        ASSERT_EQ(DSDiskMount(volume), 0);
        const auto description = DSDiskCopyDescription(volume);
        ASSERT_TRUE(description && description->find(kDSDescriptionVolumePathKey));
        // The mount point is chosen by the mount, so it is read from the description afterwards
        // and not assumed.
        mountPoint = description->find(kDSDescriptionVolumePathKey)->url()->path();
    }

    static std::vector<std::string> namesIn(const fs::path& folder) {
        std::vector<std::string> names;
        // With the error code, a folder that cannot be opened gives an empty list and no
        // exception.
        std::error_code code;
        for (const auto& entry : fs::directory_iterator(folder, code))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Whether the bytes appear anywhere on the disk's image.
    bool imageContains(std::string_view bytes) const {
        ::sync();
        // Opened after the sync() above, so that data still held in memory has been written out
        // before the search.
        std::ifstream image(disk->image(), std::ios::binary);
        std::string chunk(1 << 20, '\0'), carry;
        // The last chunk is usually short, which makes read() fail although bytes arrived.
        // Checking gcount() too keeps that tail in the search, and the round after it gets 0 and
        // stops.
        while (image.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || image.gcount() > 0) {
            const std::string window = carry + chunk.substr(0, static_cast<size_t>(image.gcount()));
            if (window.find(bytes) != std::string::npos)
                return true;
            // Keeps the last bytes.size() bytes for the next round, so text that straddles two
            // chunks is found. For the 38 characters of the secret and a first window of 1,048,576
            // bytes, the carry starts at 1,048,538.
            carry = window.substr(window.size() > bytes.size() ? window.size() - bytes.size() : 0);
        }
        return false;
    }

    DSDiskRef volume;
    fs::path mountPoint;
};

TEST_F(MachineContainerTest, ABackupVolumeWithItsQuotaIsAddedAndDeleted) {
    Error error;
    EXPECT_FALSE(MachineContainer::open(mountPoint, &error));
    // Checked before create(), so it also shows that opening a file system does not turn it into a
    // container.
    EXPECT_EQ(error.code(), kDMErrorNotAContainer) << "a plain file system is no container";
    auto container = MachineContainer::create(mountPoint, &error);
    ASSERT_TRUE(container) << error.localizedDescription();
    EXPECT_FALSE(MachineContainer::create(mountPoint)) << "made once";
    // A second object for the same container. The matching UUID shows that the identity is stored
    // on the disk and not only in the object that created it.
    const auto reopened = MachineContainer::open(mountPoint);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->uuid(), container->uuid());

    // The fields are, in order, name, backup role, password, hint and quota. An empty password
    // means that the volume is not encrypted.
    const auto added = container->addVolume({"Backups of Test", true, "", std::nullopt, 100'000'000}, &error);
    ASSERT_TRUE(added) << error.localizedDescription();
    EXPECT_EQ(added->name, "Backups of Test");
    EXPECT_EQ(added->roles, std::vector<std::string>{"Backup"});
    EXPECT_EQ(added->quota, 100'000'000);
    EXPECT_FALSE(added->encrypted);
    EXPECT_TRUE(fs::is_directory(added->path));
    // The volume's folder lies two levels below the mount point, inside the folder that holds all
    // volumes.
    EXPECT_EQ(added->path.parent_path().parent_path(), mountPoint);

    const auto plain =
        container->addVolume({"Scratch", false, "", "a hint without a password", std::nullopt});
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->roles.empty());
    EXPECT_FALSE(plain->quota);
    EXPECT_FALSE(plain->passphraseHint) << "a hint without a password is not kept";

    // Asked through the second object, which was opened before either volume was added, so the
    // list has to come from the disk.
    const auto listed = reopened->volumes();
    ASSERT_EQ(listed.size(), 2u);
    // Nothing half-made is left beside them.
    EXPECT_EQ(namesIn(mountPoint / ".keelson-volumes").size(), 2u);

    ASSERT_TRUE(container->deleteVolume(plain->uuid, &error)) << error.localizedDescription();
    EXPECT_FALSE(fs::exists(plain->path));
    // Deleting the same UUID again must report that it is not found, rather than succeed a second
    // time.
    EXPECT_FALSE(container->deleteVolume(plain->uuid, &error));
    EXPECT_EQ(error.code(), kDMErrorDiskNotFound);
    ASSERT_EQ(container->volumes().size(), 1u);
    EXPECT_EQ(container->volumes().front().uuid, added->uuid);

    // An expected code of 0 does not mean success here: it marks the row that tries a deletion
    // instead of an addition.
    struct Case {
        const char* name;
        dm::NewContainerVolume options;
        int32_t expected;
    };
    const std::vector<Case> refused{
        {"empty name", {"", true, "", std::nullopt, std::nullopt}, kDMErrorInvalidName},
        {"negative quota", {"A", true, "", std::nullopt, -1}, kDMErrorInvalidOptions},
        {"a UUID that is not a volume", {"A", true, "", std::nullopt, std::nullopt}, 0},
    };
    for (const Case& row : refused) {
        if (row.expected == 0) {
            // Volumes are folders, so a name with path parts could lead out of the container if it
            // were used unchecked.
            EXPECT_FALSE(container->deleteVolume("../../etc", &error))
                << "only volume UUIDs are volume names";
            continue;
        }
        EXPECT_FALSE(container->addVolume(row.options, &error)) << row.name;
        EXPECT_EQ(error.code(), row.expected) << row.name;
    }
    // Only the first backup volume is left, so neither the refused additions nor the refused
    // deletion changed the container.
    EXPECT_EQ(container->volumes().size(), 1u) << "a refused volume leaves nothing behind";
}

TEST_F(MachineContainerTest, AVolumeWithAFileStillOpenIsNeverReportedLocked) {
    auto container = MachineContainer::create(mountPoint);
    ASSERT_TRUE(container);
    Error error;
    const auto added =
        container->addVolume({"Secret Backups", true, "a password", std::nullopt, std::nullopt});
    ASSERT_TRUE(added);
    // The temporary stream closes at the end of this statement, so the descriptor opened below is
    // the only one holding the file.
    std::ofstream(added->path / "plans.txt") << kSecretText;
    {
        // While a file of it is open the kernel keeps the volume readable: the lock says so.
        const int open = ::open((added->path / "plans.txt").c_str(), O_RDONLY);
        // Without an open file the lock below would simply succeed and the test would prove
        // nothing.
        ASSERT_GE(open, 0);
        EXPECT_FALSE(container->lockVolume(added->uuid, &error));
        EXPECT_EQ(error.code(), kDMErrorVolumeInUse);
        ::close(open);
    }
    // Once it is closed, locking again finishes the job.
    ASSERT_TRUE(container->lockVolume(added->uuid, &error)) << error.localizedDescription();
    EXPECT_FALSE(fs::exists(added->path / "plans.txt"));
}

TEST_F(MachineContainerTest, AnEncryptedVolumeCannotBeReadWithoutItsPassword) {
    auto container = MachineContainer::create(mountPoint);
    ASSERT_TRUE(container);
    Error error;
    // A local copy, because the same text is used to create the volume, to search the disk and to
    // unlock the volume again.
    const std::string password = "correct horse battery";
    const auto added =
        container->addVolume({"Secret Backups", true, password, "the horse", std::nullopt}, &error);
    ASSERT_TRUE(added) << error.localizedDescription();
    EXPECT_TRUE(added->encrypted);
    EXPECT_TRUE(added->unlocked);
    EXPECT_EQ(added->passphraseHint, "the horse");
    {
        // The inner scope closes the file, since a volume with an open file cannot be locked.
        std::ofstream file(added->path / "plans.txt");
        file << kSecretText;
    }
    EXPECT_FALSE(imageContains(kSecretText)) << "the contents are enciphered on the disk";
    EXPECT_FALSE(imageContains(password)) << "no password is written to the disk";

    // Locked: the name is ciphertext and nothing opens.
    ASSERT_TRUE(container->lockVolume(added->uuid, &error)) << error.localizedDescription();
    // The container is asked again because `added` still holds the state from when the volume was
    // created.
    EXPECT_FALSE(container->volume(added->uuid)->unlocked);
    const auto lockedNames = namesIn(added->path);
    // The entry is still listed while locked, but under a name that is not the real one.
    ASSERT_EQ(lockedNames.size(), 1u);
    EXPECT_NE(lockedNames.front(), "plans.txt");
    EXPECT_FALSE(fs::exists(added->path / "plans.txt"));
    // Uses the name just listed, so the open fails for want of the key and not because no such
    // entry exists.
    const int fd = ::open((added->path / lockedNames.front()).c_str(), O_RDONLY);
    EXPECT_LT(fd, 0) << "a locked file does not open";
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(::open((added->path / "new.txt").c_str(), O_WRONLY | O_CREAT, 0600), -1)
        << "nothing can be added while locked";

    // Another password does not open it, and leaves no key behind.
    EXPECT_FALSE(container->unlockVolume(added->uuid, "correct horse battery staple", &error));
    // The rejected password begins with the right one, so a comparison that stopped at the shorter
    // length would have accepted it.
    EXPECT_EQ(error.code(), kDMErrorWrongPassword);
    EXPECT_FALSE(container->volume(added->uuid)->unlocked);
    EXPECT_FALSE(fs::exists(added->path / "plans.txt"));

    ASSERT_TRUE(container->unlockVolume(added->uuid, password, &error)) << error.localizedDescription();
    EXPECT_TRUE(container->volume(added->uuid)->unlocked);
    std::ifstream file(added->path / "plans.txt");
    std::string line;
    std::getline(file, line);
    // Reading the whole text back shows that the right password restores both the real name and
    // the contents.
    EXPECT_EQ(line, kSecretText);

    // Its attributes keep the hint and how to remake the key, never the password.
    char value[1024];
    for (const char* name : {"user.keelson.crypto", "user.keelson.hint", "user.keelson.name"}) {
        // getxattr() returns the length and adds no terminating zero, so the value is searched as
        // a view of exactly that size.
        const ssize_t size = ::getxattr(added->path.c_str(), name, value, sizeof value);
        // Fatal on purpose: a missing attribute gives -1, which would become a huge length in the
        // cast below.
        ASSERT_GT(size, 0) << name;
        EXPECT_EQ(std::string_view(value, static_cast<size_t>(size)).find(password), std::string_view::npos)
            << name;
    }

    // Deleting an encrypted volume takes its key out too.
    file.close();
    ASSERT_TRUE(container->deleteVolume(added->uuid, &error)) << error.localizedDescription();
    EXPECT_TRUE(container->volumes().empty());
}

TEST_F(MachineContainerTest, EncryptionNeedsAFileSystemMadeForIt) {
    // A file system without the encrypt feature refuses the key; the half-made volume goes again.
    ASSERT_EQ(DSDiskUnmount(volume), 0);
    // Formats the same disk again, this time without the encrypt feature. It had to be unmounted
    // first.
    makeExt4(disk->device(), "Plain");
    ASSERT_EQ(DSDiskMount(volume), 0);
    const auto description = DSDiskCopyDescription(volume);
    ASSERT_TRUE(description && description->find(kDSDescriptionVolumePathKey));
    // Read afresh, because the path found in SetUp() belongs to the file system that was just
    // replaced.
    const fs::path plainMount = description->find(kDSDescriptionVolumePathKey)->url()->path();
    auto container = MachineContainer::create(plainMount);
    ASSERT_TRUE(container);
    Error error;
    EXPECT_FALSE(container->addVolume({"Secret", true, "a password", std::nullopt, std::nullopt}, &error));
    // The container itself can be made here. Only the encrypted volume fails, at the point where
    // its key is refused.
    EXPECT_EQ(error.code(), kDMErrorWriteFailed);
    EXPECT_TRUE(container->volumes().empty());
    // Looks at the folder as well as the list, since volumes() alone might pass over a half-made
    // entry.
    EXPECT_TRUE(namesIn(plainMount / ".keelson-volumes").empty());
}

} // namespace
} // namespace kl::test

namespace kl::test {
namespace {

// The container operations as the local preparation runs them: a GPT map with a container, its one volume,
// an encrypted backup volume added beside it with a quota, the first volume deleted.
TEST_F(MachineDiskTest, AContainerDiskGetsAnEncryptedBackupVolumeThroughTheManager) {
    const DSDiskRef whole = DSDiskCreateFromDeviceName(session, disk->device());
    // Partitioning destroys what is on the disk, so the test first makes sure that it addresses
    // its own loop disk.
    ASSERT_TRUE(whole && disk->owns(whole->device()));
    auto finished = run([&](DMManager& manager) {
        return manager.partitionDisk(whole, DMPartitionScheme::GPT, "Bramble", "Keelson Backups");
    });
    ASSERT_EQ(finished.mainError, 0) << DMUnlocalizedTechnicalErrorString(finished.mainError);
    const auto entries = DSDisksFromValue(session, *finished.dictionary->find(kDMNewMapEntriesDSDiskRefsKey));
    // One partition was asked for, so the new map has a single entry: the store that holds the
    // container.
    ASSERT_EQ(entries.size(), 1u);
    const DSDiskRef store = entries.back();
    EXPECT_EQ(stringOf(*DSDiskCopyDescription(store), kDSDescriptionMediaContentKey), "ContainerStore");

    // A manager of its own for the queries, while each operation gets one from run(). Both use the
    // same session.
    auto manager = DMManager::create();
    manager->setDefaultDSSession(session);
    DMBramble bramble(manager);
    DSDiskRef container;
    ASSERT_EQ(bramble.containerForPhysicalStore(store, &container), 0);
    std::vector<DSDiskRef> volumes;
    ASSERT_EQ(bramble.volumesForContainer(container, &volumes), 0);
    // Three levels are involved: the partition is the store, the store leads to the container, and
    // the container leads to its volumes.
    ASSERT_EQ(volumes.size(), 1u) << "a new container holds one volume";
    const auto first = DSDiskCopyDescription(volumes.front());
    ASSERT_TRUE(first);
    EXPECT_EQ(stringOf(*first, kDSDescriptionMediaContentKey), "ContainerVolume");
    EXPECT_EQ(stringOf(*first, kDSDescriptionVolumeNameKey), "Keelson Backups");
    EXPECT_TRUE(boolOf(*first, kDSDescriptionVolumeSupportsBackupStoresKey));
    ASSERT_TRUE(first->find(kDSDescriptionVolumePathKey));
    const fs::path firstPath = first->find(kDSDescriptionVolumePathKey)->url()->path();
    // The way back: the path must lead to the same volume, and the volume to the same container.
    const DSDiskRef byPath = DSDiskCreateFromVolumePath(session, firstPath);
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath->device(), volumes.front()->device());
    DSDiskRef containerOfFirst;
    ASSERT_EQ(bramble.containerForVolume(volumes.front(), &containerOfFirst), 0);
    EXPECT_EQ(containerOfFirst->device(), container->device());

    const std::string password = "a long password";
    // The password travels as raw bytes, whereas the hint is text. The role and quota given here
    // are read back from the description below.
    const Dictionary options{{kDMVolumeRoleBackupKey, true},
                             {kDMVolumeCryptoPassdataKey, Data(password.begin(), password.end())},
                             {kDMVolumeCryptoPassphraseHintKey, std::string("long")},
                             {kDMVolumeQuotaKey, int64_t{50'000'000}}};
    finished = run(
        [&](DMManager& m) {
            return DMBramble(m.shared_from_this())
                .addVolumeToContainer(container, DMFilesystem::filesystemForPersonality("Bramble"),
                                      "Backups of Test", options);
        },
        nullptr, false);
    ASSERT_EQ(finished.mainError, 0) << DMUnlocalizedTechnicalErrorString(finished.mainError);
    // The finished operation hands back the new volume, so the test need not search for it by
    // name.
    const DSDiskRef added = DSDiskFromValue(session, *finished.dictionary->find(kDMNewDiskDSDiskRefKey));
    ASSERT_TRUE(added);
    auto description = DSDiskCopyDescription(added);
    ASSERT_TRUE(description);
    EXPECT_EQ(stringOf(*description, kDSDescriptionVolumeNameKey), "Backups of Test");
    EXPECT_TRUE(boolOf(*description, kDSDescriptionVolumeEncryptedKey));
    EXPECT_EQ(stringOf(*description, kDSDescriptionVolumePassphraseHintKey), "long");
    // The quota must come back exactly as given, with no rounding.
    EXPECT_EQ(description->find(kDSDescriptionVolumeQuotaKey)->int64(), 50'000'000);
    const Value* roles = description->find(kDSDescriptionVolumeRolesKey);
    ASSERT_TRUE(roles && roles->array() && roles->array()->size() == 1);
    EXPECT_EQ(*roles->array()->front().string(), "Backup");
    ASSERT_TRUE(description->find(kDSDescriptionVolumePathKey)) << "unlocked while it is being set up";

    // "Unmounting" an encrypted volume locks it: it has no mount point until its key is given again.
    ASSERT_EQ(DSDiskUnmount(added), 0);
    // A description is a snapshot, so it is fetched again to see the change made by the unmount.
    description = DSDiskCopyDescription(added);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->find(kDSDescriptionVolumePathKey), nullptr);

    // The first volume is deleted while its encrypted sibling is locked, which must not get in the
    // way.
    finished =
        run([&](DMManager& m) { return DMBramble(m.shared_from_this()).deleteVolume(volumes.front(), {}); },
            nullptr, false);
    ASSERT_EQ(finished.mainError, 0) << DMUnlocalizedTechnicalErrorString(finished.mainError);
    EXPECT_FALSE(fs::exists(firstPath));
    // The list is read again into the same variable, so from here on front() is the encrypted
    // volume and not the deleted one.
    ASSERT_EQ(bramble.volumesForContainer(container, &volumes), 0);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes.front()->device(), added->device());

    // The checks run before anything starts.
    int32_t immediate = 0;
    // A container volume accepts only its own personality. The refusal comes back through
    // `immediate`, the result of starting the operation, not of finishing it.
    run(
        [&](DMManager& m) {
            return DMBramble(m.shared_from_this())
                .addVolumeToContainer(container, DMFilesystem::filesystemForPersonality("FAT32"), "A", {});
        },
        &immediate);
    EXPECT_EQ(immediate, kDMErrorPersonalityNotAllowed);
    run(
        [&](DMManager& m) {
            return DMBramble(m.shared_from_this())
                .addVolumeToContainer(container, DMFilesystem::filesystemForPersonality("Bramble"), "A",
                                      Dictionary{{kDMVolumeQuotaKey, int64_t{1} << 50}});
        },
        &immediate);
    EXPECT_EQ(immediate, kDMErrorInvalidOptions) << "a quota beyond the container";

    // Erasing the store makes a new container: one fresh volume, the old ones gone.
    finished = run([&](DMManager& m) { return m.eraseVolume(store, "Fresh Start", "Bramble"); });
    ASSERT_EQ(finished.mainError, 0) << DMUnlocalizedTechnicalErrorString(finished.mainError);
    // The container must be looked up again from the store, because the earlier reference belongs
    // to the one that was erased.
    ASSERT_EQ(bramble.containerForPhysicalStore(store, &container), 0);
    ASSERT_EQ(bramble.volumesForContainer(container, &volumes), 0);
    ASSERT_EQ(volumes.size(), 1u);
    // The new volume has to be a different device, so that an old reference cannot end up pointing
    // at it.
    EXPECT_NE(volumes.front()->device(), added->device());
    EXPECT_EQ(stringOf(*DSDiskCopyDescription(volumes.front()), kDSDescriptionVolumeNameKey), "Fresh Start");
    EXPECT_FALSE(DSDiskCopyDescription(added)) << "the encrypted volume went with the old container";
    // A container's volume is replaced by a sibling, never erased in place.
    run([&](DMManager& m) { return m.eraseVolume(volumes.front(), "A", "Bramble"); }, &immediate);
    // Also refused at the start, so the volume keeps its contents. Erasing the store, as above, is
    // a different operation and is allowed.
    EXPECT_EQ(immediate, kDMErrorUnsupportedScheme);
}

} // namespace
} // namespace kl::test
