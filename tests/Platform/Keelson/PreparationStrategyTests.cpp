/*
 * Checks which preparation steps a chosen backup disk needs, and that carrying those steps out
 * really yields a usable disk. One fixture builds a world with a disk for each situation, and a
 * table lists the expected requirements for combinations of destination, sources, encryption and
 * inheritance. A second fixture performs the steps through the disk management calls, deriving a
 * new strategy after each one until neither erasing nor a sibling is asked for. The tests there
 * then examine the final disk and the volumes that had to survive.
 */
#include "Platform/Foundation/Value.h"
#include "Platform/Keelson/DMManagerAdditions.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Keelson/KLUnmountVolume.h"
#include "Platform/Keelson/PreparationStrategy.h"
#include "Platform/Runtime/MainActor.h"
#include "tests/Platform/Services/DiskManagement/DiskTesting.h"
#include "tests/Support/DiskFixtures.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using kl::KLDisk;
using kl::KLDiskRef;
using kl::PreparationStrategy;
using kl::world::NewDisk;
using kl::world::PartitionScheme;

namespace {

constexpr int64_t kUnencrypted = PreparationStrategy::kEncryptionIntentUnencrypted;
constexpr int64_t kEncrypted = PreparationStrategy::kEncryptionIntentEncrypted;
constexpr int64_t kAlreadyEncrypted = PreparationStrategy::kEncryptionIntentAlreadyEncrypted;
// Rows that don't inherit pass a plain 0 in its place.
constexpr int64_t kInherit = PreparationStrategy::kInheritanceIntentInherit;

// One world holding every kind of disk a user may choose.
class StrategyTest : public kl::test::DiskTest {
protected:
    // The volumes differ in just the traits that the table rows depend on, so changing a layout,
    // role, personality or file here shifts the expected letters.
    void SetUp() override {
        DiskTest::SetUp();
        // Spare shares a container with Data, so choosing it as the destination while Data is a
        // source produces a conflict.
        world.addDisk({.mediaName = "Internal",
                       .internal = true,
                       .layout = NewDisk::Layout::Container,
                       .volumes = {{.name = "Keelson HD", .roles = {"System"}, .readOnly = true},
                                   {.name = "Data", .roles = {"Data"}},
                                   {.name = "Spare"}}});
        // The only case-sensitive volume here; having it among the sources is what brings the
        // letter C into a row.
        world.addDisk({.mediaName = "Code Drive",
                       .layout = NewDisk::Layout::Container,
                       .volumes = {{.name = "Code", .personality = "Case-sensitive Bramble"}}});
        world.addDisk({.mediaName = "Old Drive",
                       .scheme = PartitionScheme::MBR,
                       .volumes = {{.name = "Old", .personality = "FAT32"}}});
        // The second volume is what rules out repartitioning: a new map would take TwinB along
        // with TwinA.
        world.addDisk({.mediaName = "Twin Drive",
                       .scheme = PartitionScheme::MBR,
                       .volumes = {{.name = "TwinA", .personality = "ExFAT"},
                                   {.name = "TwinB", .personality = "ExFAT"}}});
        world.addDisk(
            {.mediaName = "Plank Drive", .volumes = {{.name = "Plank", .personality = "Plank Journaled"}}});
        world.addDisk({.mediaName = "Media Drive",
                       .layout = NewDisk::Layout::Container,
                       .volumes = {{.name = "Media"}}});
        // Same layout as the Media drive, but Fresh gets no file below. That alone makes the
        // unencrypted case need nothing, where a volume with data would get a sibling.
        world.addDisk({.mediaName = "Fresh Drive",
                       .layout = NewDisk::Layout::Container,
                       .volumes = {{.name = "Fresh"}}});
        world.addDisk({.mediaName = "Backup Drive",
                       .layout = NewDisk::Layout::Container,
                       .volumes = {{.name = "Keelson Backups", .roles = {"Backup"}}}});
        world.addDisk({.mediaName = "Secure Drive",
                       .layout = NewDisk::Layout::Container,
                       .volumes = {{.name = "Locked", .roles = {"Backup"}, .encrypted = true}}});
        world.addDisk({.mediaName = "Legacy Drive",
                       .layout = NewDisk::Layout::LogicalVolumeGroup,
                       .volumes = {{.name = "Legacy", .personality = "Plank Journaled"}}});
        // Combines both obstacles, the volume group and the MBR map, and so expects "EGR" where
        // Legacy expects "EG".
        world.addDisk({.mediaName = "Legacy MBR",
                       .scheme = PartitionScheme::MBR,
                       .layout = NewDisk::Layout::LogicalVolumeGroup,
                       .volumes = {{.name = "Ancient", .personality = "Plank Journaled"}}});
        // User data decides whether a container volume may be replaced. Fresh, Spare, Locked and
        // TwinB are left out on purpose, so they count as empty or hold nothing to look for.
        for (const char* name : {"Data", "Code", "Old", "TwinA", "Plank", "Media", "Legacy", "Ancient"})
            kl::test::TestWorld::writeFile(mountPoint(name) / "file.txt", "user data");
        // A backup volume that holds just its backups folder is still expected to be usable as it
        // is.
        fs::create_directories(mountPoint("Keelson Backups") / kl::kBackupsDirectoryName);
    }

    // A failed lookup is reported but doesn't stop the test, and null is returned, so callers
    // assert on the result before using it.
    KLDiskRef diskAt(const std::string& mountName) const {
        kl::Error error;
        auto disk = KLDisk::initWithMountPoint(mountPoint(mountName), &error);
        EXPECT_TRUE(disk) << mountName << ": " << error.description();
        return disk;
    }
    // Keeps the order of the names, and a disk that wasn't found stays in the list as null.
    std::vector<KLDiskRef> disksAt(const std::vector<std::string>& names) const {
        std::vector<KLDiskRef> disks;
        for (const auto& name : names)
            disks.push_back(diskAt(name));
        return disks;
    }
};

struct StrategyRow {
    const char* name;
    const char* destination;
    std::vector<std::string> sources;
    int64_t encryption;
    int64_t inheritance;
    // Expected: erase, sibling, delete group, repartition, encrypt, decrypt, case-sensitive.
    const char* requirements; // letters: E S G R + - C, in that order; "" for none
    const char* personality;
    // Volume names of the sources that share a device with the destination, compared in order.
    std::vector<std::string> conflicts;
};

// Puts the yes-or-no answers into one string in a fixed order, so a row can compare them at once:
// erasing, a sibling and encrypting together read "ES+".
std::string requirementsOf(const PreparationStrategy& strategy) {
    std::string letters;
    if (strategy.requiresErasing())
        letters += 'E';
    if (strategy.requiresCreatingSibling())
        letters += 'S';
    if (strategy.requiresDeletingStratumVolumeGroup())
        letters += 'G';
    if (strategy.requiresRepartitioningAsGPT())
        letters += 'R';
    if (strategy.requiresEncrypting())
        letters += '+';
    if (strategy.requiresDecrypting())
        letters += '-';
    if (strategy.requiresChangingToCaseSensitive())
        letters += 'C';
    return letters;
}

const std::vector<StrategyRow>& strategyRows() {
    // "E" without "S" reformats in place, "S" without "E" adds a volume and leaves the old one,
    // and "ES" adds a volume and then removes the old one. Media with encryption wanted is just
    // "S": its data stays unencrypted and only the new sibling is encrypted, so no "+" appears. An
    // intent of already encrypted asks for no change even on an unencrypted disk, as the last row
    // shows.
    static const std::vector<StrategyRow> rows = {
        {"an MBR disk with one volume is repartitioned",
         "Old",
         {"Data"},
         kUnencrypted,
         0,
         "ER",
         "Bramble",
         {}},
        {"an MBR disk with other volumes keeps its map",
         "TwinA",
         {"Data"},
         kUnencrypted,
         0,
         "E",
         "Bramble",
         {}},
        {"a legacy file system on GPT is erased", "Plank", {"Data"}, kUnencrypted, 0, "E", "Bramble", {}},
        {"a legacy file system to encrypt", "Plank", {"Data"}, kEncrypted, 0, "E+", "Bramble", {}},
        {"a case-sensitive source asks for a case-sensitive file system",
         "Plank",
         {"Code"},
         kUnencrypted,
         0,
         "EC",
         "Case-sensitive Bramble",
         {}},
        {"a container volume with data gets a sibling and stays",
         "Media",
         {"Data"},
         kEncrypted,
         0,
         "S",
         "Bramble",
         {}},
        {"an empty container volume is used as it is", "Fresh", {"Data"}, kUnencrypted, 0, "", "Bramble", {}},
        {"an empty container volume to encrypt is replaced",
         "Fresh",
         {"Data"},
         kEncrypted,
         0,
         "ES+",
         "Bramble",
         {}},
        {"an empty case-insensitive volume for a case-sensitive source",
         "Fresh",
         {"Data", "Code"},
         kUnencrypted,
         0,
         "ESC",
         "Case-sensitive Bramble",
         {}},
        {"a backup volume as it is", "Keelson Backups", {"Data"}, kUnencrypted, 0, "", "Bramble", {}},
        {"a backup volume that is to be encrypted is replaced",
         "Keelson Backups",
         {"Data"},
         kEncrypted,
         0,
         "ES+",
         "Bramble",
         {}},
        {"an encrypted backup volume stays as it is",
         "Locked",
         {"Data"},
         kAlreadyEncrypted,
         0,
         "",
         "Bramble",
         {}},
        {"an encrypted backup volume with the wanted encryption",
         "Locked",
         {"Data"},
         kEncrypted,
         0,
         "",
         "Bramble",
         {}},
        {"an encrypted backup volume to decrypt is replaced",
         "Locked",
         {"Data"},
         kUnencrypted,
         0,
         "ES-",
         "Bramble",
         {}},
        {"inheriting keeps the old backup volume beside a new one",
         "Keelson Backups",
         {"Data"},
         kEncrypted,
         kInherit,
         "S",
         "Bramble",
         {}},
        {"a logical volume group is destroyed first",
         "Legacy",
         {"Data"},
         kUnencrypted,
         0,
         "EG",
         "Bramble",
         {}},
        {"a logical volume group on MBR is destroyed and repartitioned",
         "Ancient",
         {"Data"},
         kUnencrypted,
         0,
         "EGR",
         "Bramble",
         {}},
        {"a volume beside a source shares its device",
         "Spare",
         {"Data", "Code"},
         kUnencrypted,
         0,
         "ESC",
         "Case-sensitive Bramble",
         {"Data"}},
        {"an empty volume beside a source",
         "Spare",
         {"Code", "Data"},
         kAlreadyEncrypted,
         0,
         "ESC",
         "Case-sensitive Bramble",
         {"Data"}},
        {"an empty volume beside a source, same form",
         "Spare",
         {"Data"},
         kUnencrypted,
         0,
         "",
         "Bramble",
         {"Data"}},
        {"a source chosen as destination conflicts with itself",
         "Data",
         {"Data"},
         kUnencrypted,
         0,
         "S",
         "Bramble",
         {"Data"}},
        {"no sources", "Plank", {}, kAlreadyEncrypted, 0, "E", "Bramble", {}},
    };
    return rows;
}

// Runs the table against one unchanged world, since deriving a strategy only describes the work.
// Besides the letters it checks that the strategy hands back the disk, sources and intents it was
// given.
TEST_F(StrategyTest, RequirementsOfEachDisk) {
    for (const StrategyRow& row : strategyRows()) {
        SCOPED_TRACE(row.name);
        const auto destination = diskAt(row.destination);
        ASSERT_TRUE(destination);
        const auto strategy = PreparationStrategy::initForDestinationDisk(destination, disksAt(row.sources),
                                                                          row.encryption, row.inheritance);
        EXPECT_EQ(requirementsOf(*strategy), row.requirements) << strategy->description();
        EXPECT_EQ(strategy->fileSystemPersonalityForReformatting(), row.personality);
        // Only sources on the destination's own device belong here: for Spare with Data and Code,
        // Data is listed and Code, on another drive, is not.
        std::vector<std::string> conflicts;
        for (const auto& disk : strategy->conflictingSourceDisks())
            conflicts.push_back(disk->volumeName());
        EXPECT_EQ(conflicts, row.conflicts);
        EXPECT_EQ(strategy->destinationDisk(), destination);
        EXPECT_EQ(strategy->sourceDisks().size(), row.sources.size());
        EXPECT_EQ(strategy->encryptionIntent(), row.encryption);
        EXPECT_EQ(strategy->inheritanceIntent(), row.inheritance);
        // A change of encryption or case sensitivity is only ever made by erasing.
        if (strategy->requiresEncrypting() || strategy->requiresDecrypting() ||
            strategy->requiresChangingToCaseSensitive() || strategy->requiresRepartitioningAsGPT() ||
            strategy->requiresDeletingStratumVolumeGroup()) {
            // Creating a sibling is left out of the condition because it may stand alone, as in
            // the "S" rows.
            EXPECT_TRUE(strategy->requiresErasing());
        }
    }
}

TEST_F(StrategyTest, ASharedVolumeNeedsNothing) {
    kl::test::addShare(world, "nas.local", {.name = "Backups"});
    const auto share =
        KLDisk::initWithMountPoint(kl::test::mountShare(world, "nas.local", "Backups", "Backups"));
    ASSERT_TRUE(share);
    // Encryption and a case-sensitive source are both requested, which on a local legacy disk
    // would add "+" and "C"; a share must ignore them.
    const auto strategy =
        PreparationStrategy::initForDestinationDisk(share, disksAt({"Data", "Code"}), kEncrypted, 0);
    EXPECT_EQ(requirementsOf(*strategy), "");
    EXPECT_TRUE(strategy->conflictingSourceDisks().empty());
}

// Carrying the requirements out with the disk management service, in the order the local preparation
// takes them, ends with a disk that needs nothing more, in the wanted form, and loses only what was to be
// erased.
class StrategyStepsTest : public StrategyTest {
protected:
    // Runs one operation and answers the finished callback's result.
    std::optional<kl::Dictionary> run(int32_t started) {
        // The operation was already started while the argument was evaluated; this is only its
        // start status, and nonzero means no finished callback is waited for.
        EXPECT_EQ(started, 0) << DMUnlocalizedTechnicalErrorString(started);
        if (started != 0)
            return std::nullopt;
        // The callbacks arrive on the main actor, so its queue has to be drained before the
        // delegate is asked for the result.
        kl::MainActor::runUntilQuiescent();
        const auto finished = delegate->finished();
        // A fresh delegate for the next operation keeps its callbacks from mixing with those just
        // read. The result was copied out first.
        delegate = std::make_shared<kl::test::RecordingDelegate>();
        manager->setDelegate(delegate);
        // An error fails the test but the dictionary is still returned, so callers check for the
        // entries they need.
        EXPECT_EQ(finished.mainError, 0) << DMUnlocalizedTechnicalErrorString(finished.mainError);
        return finished.dictionary;
    }
    // The single volume of a new container, or the disk itself.
    DSDiskRef volumeOf(const DSDiskRef& disk) {
        DSDiskRef container;
        // A nonzero status is taken to mean that the disk holds no container, as after erasing to
        // a plain file system.
        if (DMBramble(manager).containerForPhysicalStore(disk, &container) != 0)
            return disk;
        std::vector<DSDiskRef> volumes;
        EXPECT_EQ(DMBramble(manager).volumesForContainer(container, &volumes), 0);
        // Holds because the container was made a moment ago by repartitioning or erasing, which
        // creates one volume.
        EXPECT_EQ(volumes.size(), 1u);
        return volumes.empty() ? nullptr : volumes.front();
    }
    // Takes the path from the disk's description instead of building it from the name, since
    // several drives in one test end up with a volume called "Backups".
    KLDiskRef diskFor(const DSDiskRef& reference) {
        const auto description = DSDiskCopyDescription(reference);
        EXPECT_TRUE(description);
        const kl::URL* path = description ? description->value(kDSDescriptionVolumePathKey).url() : nullptr;
        EXPECT_TRUE(path) << reference->device() << " is not mounted";
        return path ? KLDisk::initWithMountPoint(*path) : nullptr;
    }

    // Returns the final disk; `kept` is the volume that stayed beside a new sibling.
    KLDiskRef prepare(KLDiskRef disk, const std::vector<KLDiskRef>& sources, int64_t encryption,
                      int64_t inheritance, const std::optional<std::string>& password) {
        auto strategy = PreparationStrategy::initForDestinationDisk(disk, sources, encryption, inheritance);
        // Each pass carries out one step and then asks again. For Ancient with encryption, the
        // group is destroyed, the disk is repartitioned as GPT, and the new empty volume is
        // replaced by an encrypted sibling. The limit of six stops a strategy that is never
        // satisfied; the check after the loop then fails.
        for (int step = 0; step < 6 && (strategy->requiresErasing() || strategy->requiresCreatingSibling());
             ++step) {
            SCOPED_TRACE(strategy->description());
            const KLDiskRef current = strategy->destinationDisk();
            const DSDiskRef reference = DSDiskCreateFromVolumePath(session, current->mountPoint());
            if (!reference) {
                ADD_FAILURE() << "no disk at " << current->mountPoint();
                return nullptr;
            }
            const std::string personality = strategy->fileSystemPersonalityForReformatting();
            DSDiskRef next;
            // Comes before repartitioning: for "EGR" both are required, and the physical volume
            // left after the group is gone is what the next pass repartitions.
            if (strategy->requiresDeletingStratumVolumeGroup()) {
                DMStratum stratum(manager);
                DSDiskRef logical;
                std::string group;
                EXPECT_EQ(stratum.logicalVolumeAndLogicalVolumeGroupForDisk(reference, &logical, &group), 0);
                std::vector<kl::Dictionary> physical;
                // Asked before the group is destroyed, because afterwards there is no group left
                // to look its members up by.
                EXPECT_EQ(stratum.physicalVolumesForLogicalVolumeGroup(group, &physical), 0);
                if (!run(stratum.destroyLogicalVolumeGroup(group, {})) || physical.empty())
                    return nullptr;
                // The logical volume no longer exists, so the work continues on the last physical
                // volume.
                next = DSDiskFromValue(session, physical.back().value(kDMPhysicalVolumeDSDiskRefKey));
            } else if (strategy->requiresRepartitioningAsGPT()) {
                const auto result = run(kl_repartitionDisk(*manager, reference, personality, "Backups"));
                const kl::Array* entries =
                    result ? result->value(kDMNewMapEntriesDSDiskRefsKey).array() : nullptr;
                if (!entries || entries->empty())
                    return nullptr;
                // The last new map entry is taken as the backup partition; if it holds a
                // container, the volume inside is the one to continue with.
                next = volumeOf(DSDiskFromValue(session, entries->back()));
            } else if (!current->isBramble()) {
                // Erases just this volume's partition and leaves the map alone, which is how TwinB
                // survives the erasing of TwinA.
                const auto result = run(kl_eraseDisk(*manager, reference, "Backups", personality));
                if (!result)
                    return nullptr;
                next = volumeOf(DSDiskFromValue(session, result->value(kDMNewDiskIdentifierKey)));
            } else {
                // A container volume is never reformatted in place: a new volume is added beside
                // it, and the old one is removed only if the strategy says so.
                DSDiskRef container;
                EXPECT_EQ(DMBramble(manager).containerForVolume(reference, &container), 0);
                kl::Dictionary options{{kDMVolumeRoleBackupKey, true}};
                // The password is what makes the new volume encrypted. Decrypting Locked works by
                // leaving it out and deleting the old volume afterwards.
                if (password)
                    options.set(kDMVolumeCryptoPassdataKey, kl::Data(password->begin(), password->end()));
                const auto result = run(DMBramble(manager).addVolumeToContainer(
                    container, DMFilesystem::filesystemForPersonality(personality), "Backups", options));
                // Leaving here when the new volume couldn't be added means the chosen one hasn't
                // been touched yet.
                if (!result)
                    return nullptr;
                next = DSDiskFromValue(session, result->value(kDMNewDiskDSDiskRefKey));
                // The chosen volume goes only when its contents were to be erased.
                if (strategy->requiresErasing() && strategy->inheritanceIntent() != kInherit) {
                    // The volume is unmounted before it is deleted, and by now its replacement
                    // exists. Media never gets here because its strategy asks for a sibling
                    // without erasing.
                    EXPECT_EQ(kl::KLUnmountVolume(current->mountPointURL(), kl::kKLUnmountVolumeForce), 0);
                    run(DMBramble(manager).deleteVolume(reference, std::nullopt));
                }
            }
            if (!next)
                return nullptr;
            // The same sources and intents are applied to the new disk, so anything the last step
            // left undone shows up as a new requirement.
            strategy =
                PreparationStrategy::initForDestinationDisk(diskFor(next), sources, encryption, inheritance);
        }
        // The loop watches only erasing and siblings; this covers the other requirements and also
        // the case of running out of steps.
        EXPECT_EQ(requirementsOf(*strategy), "") << strategy->description();
        return strategy->destinationDisk();
    }
};

// Takes one destination of each kind through all its steps, then checks the form of the result,
// the partition map and which volumes are left.
TEST_F(StrategyStepsTest, EveryDiskEndsReadyForBackups) {
    struct Row {
        const char* name;
        const char* destination;
        std::vector<std::string> sources;
        int64_t encryption;
        std::vector<std::string> stays; // volumes that must still be there, with their data
        bool sameMapScheme;             // the partition map is kept (else it becomes GPT)
    };
    const Row rows[] = {
        {"MBR disk", "Old", {"Data"}, kUnencrypted, {}, false},
        {"MBR disk with a neighbour", "TwinA", {"Data"}, kUnencrypted, {"TwinB"}, true},
        {"legacy file system, encrypted", "Plank", {"Code"}, kEncrypted, {}, true},
        {"container volume with data", "Media", {"Data"}, kEncrypted, {"Media"}, true},
        {"backup volume to encrypt", "Keelson Backups", {"Data"}, kEncrypted, {}, true},
        {"encrypted backup volume to decrypt", "Locked", {"Data"}, kUnencrypted, {}, true},
        {"logical volume group on MBR", "Ancient", {"Data"}, kEncrypted, {}, false},
    };
    // The rows share one world and change it for good, which works because each destination sits
    // on a drive of its own and the sources are only read.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto chosen = diskAt(row.destination);
        ASSERT_TRUE(chosen);
        const auto sources = disksAt(row.sources);
        const bool wantsEncryption = row.encryption == kEncrypted;
        // A password is passed only when encryption is wanted, since its presence alone decides
        // whether the new volume is encrypted.
        const auto done = prepare(chosen, sources, row.encryption, 0,
                                  wantsEncryption ? std::optional<std::string>("pw") : std::nullopt);
        ASSERT_TRUE(done);
        EXPECT_TRUE(done->isBramble());
        EXPECT_TRUE(done->supportsBackupStores());
        EXPECT_EQ(done->isEncrypted(), wantsEncryption);
        // However many volumes were replaced on the way, the result must still be on the drive
        // that was chosen.
        EXPECT_EQ(done->wholeDisk(), chosen->wholeDisk());
        // Compares two truth values: a row with false demands that the scheme did change, and the
        // next check says to what.
        EXPECT_EQ(done->partitionScheme() == chosen->partitionScheme(), row.sameMapScheme);
        if (!row.sameMapScheme) {
            EXPECT_EQ(done->partitionScheme(), "GPT");
        }
        for (const auto& source : sources) {
            if (source->isCaseSensitive()) {
                EXPECT_TRUE(done->isCaseSensitive());
            }
        }
        for (const auto& name : row.stays) {
            EXPECT_TRUE(fs::exists(mountPoint(name))) << name;
            // TwinB never got a file in SetUp, so for it only the mount point can be checked.
            if (name != "TwinB") {
                EXPECT_TRUE(fs::exists(mountPoint(name) / "file.txt")) << name;
            }
        }
        // New volumes are named "Backups", so the chosen name must have vanished unless the row
        // lists it first among the volumes that stay. For TwinA the list starts with TwinB, so
        // TwinA has to be gone.
        if (row.stays.empty() || row.stays.front() != row.destination) {
            EXPECT_FALSE(fs::exists(mountPoint(row.destination))) << "the chosen volume is still there";
        }
    }
}

// Without inheritance the same request is "ES+" and deletes the old volume; with it only "S"
// remains, so the encrypted volume is added and the old one keeps its backups folder.
TEST_F(StrategyStepsTest, InheritingKeepsTheOldBackups) {
    const auto done = prepare(diskAt("Keelson Backups"), disksAt({"Data"}), kEncrypted, kInherit, "pw");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->isEncrypted());
    // A different name shows that the result is the new sibling and not the old volume encrypted
    // in place.
    EXPECT_NE(done->volumeName(), "Keelson Backups");
    EXPECT_TRUE(fs::is_directory(mountPoint("Keelson Backups") / kl::kBackupsDirectoryName));
}

} // namespace
