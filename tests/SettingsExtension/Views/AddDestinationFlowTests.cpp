// Setting up a local backup disk as a user meets it: the chooser, the warnings, the options sheet, the
// progress sheet and the saved destination, on a world whose disks are really rewritten.

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Keelson/Countdown.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Keelson/LimitedKeelsondConnection.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/Keychain/SecretServiceKeychain.h"
#include "Platform/Services/World/DiskModel.h"
#include "SettingsExtension/Utility/KeychainHelper.h"
#include "SettingsExtension/Utility/PreparationController.h"
#include "tests/SettingsExtension/Views/MainSettingsTesting.h"
#include "tests/Support/DiskFixtures.h"
#include "tests/Support/RecordingDaemon.h"
#include "tests/Support/SecretServiceSession.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace kl::test {
namespace {

namespace fs = std::filesystem;
using ui::InspectorError;

// kDefaultName below contains this name, so the two have to change together.
constexpr char kComputer[] = "Studio";
// One test searches the log and every file of the world for this text, so it has to be something
// that would not turn up there by chance.
constexpr char kPassword[] = "correct horse 7";
constexpr char kHint[] = "the stable";
constexpr char kDefaultName[] = "Backups of Studio";

class AddDestinationFlowTest : public MainSettingsTest {
protected:
    // The world is replaced before the disk is added, as a disk added to the base fixture's world
    // would go with it. The interval matters as well: without automatic backups no first backup is
    // asked for, and the countdown checks would fail.
    void SetUp() override {
        MainSettingsTest::SetUp();
        SecretServiceSession::shared();
        useWorld();
        // The computer's own disk, which is what gets backed up.
        addInternalDisk({"Data"});
        ASSERT_TRUE(configuration->setAutomaticBackupsInterval(3600));
        ASSERT_TRUE(configuration->save());
    }

    // A world of the computer "Studio" in place of the fixture's (the old one goes first: a world going
    // away clears the current one).
    void useWorld() {
        // The configuration goes first because it is built on the world. The explicit reset of the
        // world is needed too: assigning the result of make_unique directly would build the new
        // world and then destroy the old one, whose end clears the current world.
        configuration.reset();
        world.reset();
        world = std::make_unique<TestWorld>(computerNamed(kComputer));
        configuration = std::make_shared<KLConfiguration>(
            std::make_shared<WorldUserUtilities>(world->shared()), world->shared());
    }
    void TearDown() override {
        // A first backup still counting down would go to the next test's world.
        Countdown::cancelAll();
        screen->sleep(0.1);
        MainSettingsTest::TearDown();
    }
    // A fresh fixture, for a table's next row.
    void restart() {
        // gtest builds the fixture object once for a whole test, so its members outlive a row. The
        // base class's teardown and setup run again here, and published is replaced by hand
        // between them. Whatever a row needs in its world or configuration has to be set up after
        // this call.
        TearDown();
        published = std::make_shared<Published>();
        SetUp();
    }

    void addInternalDisk(const std::vector<std::string>& names, const std::vector<std::string>& spare = {}) {
        // The qualification is needed: the member hides the free function of the same name, so an
        // unqualified call would look no further than the class.
        kl::test::addInternalDisk(*world, names, spare);
    }

public:
    // Public because a table below takes the addresses of this and addOldDrive. A test body is a
    // member of a derived class, and C++ does not let it form a pointer to a protected member
    // through the base class's name.
    void addMediaDisk() { kl::test::addMediaDisk(*world); }
    void addOldDrive() { kl::test::addOldDrive(*world); }
    // A container volume that holds backups already.
    void addBackupDisk(bool encrypted = false) {
        world->addDisk(
            {.mediaName = "Backup Drive",
             .layout = world::NewDisk::Layout::Container,
             .volumes = {{.name = "Keelson Backups", .roles = {"Backup"}, .encrypted = encrypted}}});
        // Written after addDisk, since the volume's directory has to exist first. The dated folder
        // stands for a backup whose survival a later test checks.
        TestWorld::writeFile(volume("Keelson Backups") / "Backups.keelson" / "2026-12-01-090000" / "a.txt",
                             "a");
    }

protected:
    // Just builds the path; nothing checks that such a volume exists. disk() below gives an empty
    // reference when no volume is mounted there, which tests use to show that one is missing or
    // gone.
    fs::path volume(const std::string& name) const { return (*world)->volumesDirectory() / name; }
    KLDiskRef disk(const std::string& name) const { return KLDisk::initWithMountPoint(volume(name)); }
    // A mounted volume of the physical disk of that name, whatever the volume is called now.
    KLDiskRef volumeOn(const std::string& mediaName) const {
        // Directory order is unspecified, so with several volumes mounted from one disk any of
        // them may be returned. Use it where one volume is expected, or to ask for something they
        // share, such as the partition scheme.
        for (const auto& entry : fs::directory_iterator((*world)->volumesDirectory()))
            if (auto found = KLDisk::initWithMountPoint(entry.path());
                found && found->mediaName() == mediaName)
                return found;
        return nullptr;
    }
    // Built anew on each call from the configuration and world of that moment, so a test adds its
    // disks before it shows the pane.
    IntegratedViewModel snapshot() const {
        return IntegratedViewModel::make(*configuration, world->shared());
    }

    // The pane on the world as it is now, with the add flow started from the footer.
    void startFromFooter() {
        show(snapshot());
        screen->button("Add Backup Disk…").press();
        screen->waitUntilIdle();
        // A failed assertion in a helper leaves just the helper, and the test goes on with its
        // next line. The same holds for the one in fillOptions.
        ASSERT_EQ(sheetID(), "chooseDestinationSheet");
    }
    // Returns once the screen is idle, which may be at the options sheet, at an alert, or after
    // the whole flow when the volume can be used as it is.
    void choose(const std::string& name) {
        screen->row(name).select();
        screen->button("Set Up Disk…").press();
        screen->waitUntilIdle();
    }
    // The options as a user fills them in: encryption with the password and hint, or none.
    void fillOptions(bool encrypt, std::optional<double> limitFraction = std::nullopt) {
        ASSERT_EQ(sheetID(), "destinationOptionsSheet");
        // The sheet opens with encryption switched on, so the encrypted case fills in the fields
        // and the other one has to flip the toggle.
        if (encrypt) {
            screen->field("New Password").type(kPassword);
            screen->field("Re-enter Password").type(kPassword);
            screen->field("Hint").type(kHint);
        } else {
            screen->toggle("Encrypt Backup").toggle();
        }
        if (limitFraction) {
            // "Custom" is picked before the slider is moved. The fraction is a position on the
            // slider, not a share of the disk; the media disk test shows how to convert one to the
            // other.
            screen->picker("Disk Usage Limit").choose("Custom");
            screen->slider("Limit Space Used for Backups").slide(*limitFraction);
        }
        screen->button("Done").press();
        screen->waitUntilIdle();
    }
    std::vector<BackupDestination> saved() const { return configuration->destinations(); }

    // Every file of the world, read whole.
    std::string everyWorldFile() const {
        // Reads the raw bytes of each file, so a search of the result finds text stored in the
        // clear but not text stored in an encoded form.
        std::string all;
        for (const auto& entry : fs::recursive_directory_iterator(world->root()))
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                all.append(std::istreambuf_iterator<char>(in), {});
            }
        return all;
    }
    // Passwords are kept in the shared secret service session and not in the world, so a new world
    // does not remove them. Call it while the configuration still lists the destinations, which
    // means before restart().
    void forgetKeychainItems() {
        for (const auto& destination : saved())
            KeychainHelper().deleteSyncableKeychainPasswordForAccount(destination.destinationID());
    }
};

// --- The journeys ---

TEST_F(AddDestinationFlowTest, AMediaDiskGetsAnEncryptedBackupVolumeBesideItsData) {
    addMediaDisk();
    // The daemon and the log capture both start before the flow, so a backup asked for too early
    // or a password logged on the way would be seen.
    RecordingDaemon daemon(**world);
    log::ScopedCapture capture;
    startFromFooter();
    choose("Media");
    // The films stay: no erase is asked for, only the options.
    EXPECT_FALSE(screen->hasAlert());
    // The slider's scale begins at 5% and covers the other 95%, so the position for a quarter is
    // (0.25 - 0.05) / 0.95, about 0.21. Going back, 0.05 + 0.95 × 0.21 is about 0.25 of the disk.
    fillOptions(true, (0.25 - 0.05) / 0.95); // a quarter of the 2 TB: a 500 GB limit
    EXPECT_FALSE(screen->hasAlert());
    EXPECT_EQ(sheetID(), "none") << "the progress sheet went with the flow";

    const KLDiskRef made = disk(kDefaultName);
    ASSERT_TRUE(made) << "the backup volume is named after the computer";
    EXPECT_TRUE(made->isEncrypted());
    EXPECT_TRUE(std::ranges::count(made->roles(), std::string("Backup")));
    ASSERT_TRUE(made->quota());
    // The slider works in floating point, so the quota may miss 500 GB by a little; a gigabyte
    // either way is accepted.
    EXPECT_NEAR(static_cast<double>(*made->quota()), 500e9, 1e9);
    // Sharing a container with "Media" shows that the volume was added beside the films and the
    // disk was not partitioned again.
    EXPECT_EQ(made->container(), disk("Media")->container());
    EXPECT_TRUE(fs::exists(volume("Media") / "Films" / "list.txt"));

    const auto destinations = saved();
    ASSERT_EQ(destinations.size(), 1u);
    const BackupDestination& destination = destinations.front();
    EXPECT_EQ(destination.volumeUUID(), made->volumeUUID());
    // The tests here meet three values: 1 for a volume the flow made encrypted, 2 for one that was
    // encrypted already, and 0 for one without encryption.
    EXPECT_EQ(destination.lastKnownEncryptionState(), 1);
    ASSERT_TRUE(destination.quotaBytes());
    // The record keeps whole gigabytes, rounded down. A quota a few bytes under 500,000,000,000 is
    // therefore recorded as 499,000,000,000, and both values are right.
    EXPECT_TRUE(*destination.quotaBytes() == 499'000'000'000 || *destination.quotaBytes() == 500'000'000'000);
    EXPECT_EQ(KeychainHelper().retrieveSyncableKeychainPasswordForAccount(destination.destinationID()),
              kPassword);
    EXPECT_TRUE(configuration->menuExtraEnabled());
    EXPECT_FALSE(configuration->isHelperActivitySuspended()) << "the daemon may work again";

    // The first backup waits a minute, keeping every older backup.
    EXPECT_EQ(Countdown::pendingCount(), 1);
    // Checked before the countdown is finished by hand, as a message at this point would mean that
    // the backup did not wait.
    EXPECT_TRUE(daemon.messages().empty());
    Countdown::finishAllNow();
    // The callback keeps the screen's work going while the test waits for the daemon to receive
    // the message.
    const auto messages = daemon.waitForMessages(1, [&] { screen->waitUntilIdle(); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front(), LimitedKeelsondConnection::startBackupMessage(
                                    destination.destinationID(), KLBackupOptions::suppressRotation));

    EXPECT_FALSE(capture->anyLineContains(kPassword));
    EXPECT_EQ(everyWorldFile().find(kPassword), std::string::npos);
    forgetKeychainItems();
}

TEST_F(AddDestinationFlowTest, AnOldDriveIsRepartitionedAndErasedAfterTheUserAgrees) {
    addOldDrive();
    startFromFooter();
    choose("OLD DRIVE");
    // The options come before the question about erasing, so the alert is not expected until they
    // are filled in.
    fillOptions(false);
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(), "Do you want to erase “OLD DRIVE” so it can be used for Keelson?");
    EXPECT_TRUE(
        screen->shows("Erasing will destroy all information on “OLD DRIVE” and can’t be undone.\n\nThe "
                      "volume must be erased because it has an incompatible file system."));
    EXPECT_EQ(screen->alertButtons(),
              (std::vector<std::string>{"Erase “OLD DRIVE”", "Select A Different Volume"}));
    screen->pressAlertButton("Erase “OLD DRIVE”");
    screen->waitUntilIdle();

    // An unencrypted disk that already has a real name keeps it when erased, so it is looked up by
    // the old name. New encrypted volumes and untitled disks get the computer's name instead.
    const KLDiskRef erased = disk("OLD DRIVE");
    ASSERT_TRUE(erased);
    // The drive starts as MBR, as the failure table below also expects, so GPT shows that the
    // whole disk was partitioned again and not just the volume erased.
    EXPECT_EQ(erased->partitionScheme(), "GPT");
    EXPECT_TRUE(erased->isBramble());
    EXPECT_FALSE(erased->isEncrypted());
    EXPECT_FALSE(fs::exists(volume("OLD DRIVE") / "Holiday 2019"));
    const auto destinations = saved();
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_EQ(destinations.front().volumeUUID(), erased->volumeUUID());
    EXPECT_EQ(destinations.front().lastKnownEncryptionState(), 0);
    EXPECT_FALSE(destinations.front().quotaBytes());
}

// A logical volume group is destroyed, its disk repartitioned and erased, and the backups are encrypted in
// a volume of their own; a failure of the first step leaves the group as it was.
TEST_F(AddDestinationFlowTest, ALegacyVolumeGroupGivesWayToAnEncryptedBackupVolume) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "destroying the group fails" : "every step done");
        restart();
        world->addDisk({.mediaName = "Legacy MBR",
                        .scheme = world::PartitionScheme::MBR,
                        .layout = world::NewDisk::Layout::LogicalVolumeGroup,
                        .volumes = {{.name = "Ancient", .personality = "Plank Journaled"}}});
        TestWorld::writeFile(volume("Ancient") / "file.txt", "user data");
        const world::Fault fault{"DiskManagement", "destroyLogicalVolumeGroup", kDMErrorWriteFailed, 1};
        // The left side is true in the ordinary row, so setFault is not called there and no fault
        // is set.
        ASSERT_TRUE(!failing || (*world)->setFault(fault));
        startFromFooter();
        choose("Ancient");
        fillOptions(true);
        ASSERT_TRUE(screen->hasAlert());
        screen->pressAlertButton("Erase “Ancient”");
        screen->waitUntilIdle();
        if (failing) {
            // After the error alert the flow returns to the chooser, so it takes both OK and
            // Cancel to end it before the disk is checked.
            ASSERT_TRUE(screen->hasAlert());
            screen->pressAlertButton("OK");
            screen->waitUntilIdle();
            screen->button("Cancel").press();
            screen->waitUntilIdle();
            ASSERT_TRUE(disk("Ancient"));
            EXPECT_TRUE(disk("Ancient")->isLogicalVolumeGroupMember());
            EXPECT_TRUE(saved().empty());
            continue;
        }
        EXPECT_FALSE(screen->hasAlert());
        // Looked up by the physical disk, because the group and its volume "Ancient" are gone
        // after the steps that succeeded.
        const KLDiskRef made = volumeOn("Legacy MBR");
        ASSERT_TRUE(made);
        EXPECT_EQ(made->partitionScheme(), "GPT");
        EXPECT_FALSE(made->isLogicalVolumeGroupMember());
        EXPECT_TRUE(made->isEncrypted());
        ASSERT_EQ(saved().size(), 1u);
        EXPECT_EQ(saved().front().volumeUUID(), made->volumeUUID());
        // Has to come before the next restart(), which replaces the configuration that lists the
        // accounts. The failing row saved nothing and needs no cleaning up.
        forgetKeychainItems();
    }
}

// An empty disk is erased without a question, and an untitled one is named after the computer.
TEST_F(AddDestinationFlowTest, AnEmptyUntitledDiskIsErasedWithoutAskingAndNamedForTheComputer) {
    world->addDisk({.mediaName = "Stick",
                    .scheme = world::PartitionScheme::MBR,
                    .volumes = {{.name = "untitled", .personality = "ExFAT"}}});
    startFromFooter();
    choose("untitled");
    fillOptions(false);
    EXPECT_FALSE(screen->hasAlert()) << "nothing on it to lose";
    // Finding the volume under this name shows that it was renamed as well as erased; "untitled"
    // is not kept.
    const KLDiskRef made = disk(kDefaultName);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->isBramble());
    EXPECT_EQ(saved().size(), 1u);
}

// A backup volume that is to be encrypted is replaced by a new one; in a replacement flow the old one, with
// the backups to inherit, stays.
TEST_F(AddDestinationFlowTest, ABackupVolumeToEncryptIsReplacedAndKeptOnlyWhenInherited) {
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacement" : "ordinary");
        restart();
        addBackupDisk();
        // Read before the flow starts, since in the ordinary row the volume is erased and can no
        // longer be asked.
        const std::string oldUUID = disk("Keelson Backups")->volumeUUID();
        show(snapshot());
        // Stays empty in the ordinary row, where pressing the button starts the flow and the test
        // has no handle to wait on.
        std::optional<TaskHandle<void>> flow;
        if (replacing) {
            // Added after the pane was shown, so a second snapshot is taken below for the view
            // model handed to the flow.
            ASSERT_TRUE(configuration->addDestination(destinationRecord("OLD")));
            auto snap = snapshot();
            std::optional<VolumeViewModel> old;
            // The snapshot is held in a variable because the loop walks a list inside it; a
            // temporary could be destroyed before the first round.
            for (const auto& candidate : *snap.availableVolumeViewModels)
                if (candidate.name == "Keelson Backups")
                    old = candidate;
            ASSERT_TRUE(old);
            // The published screen is passed as the performer, so this flow shows its sheets where
            // the helpers expect them and both rows can share the steps that follow.
            flow = spawn(MainActor::shared(), &kl::prepareReplacementDestination,
                         std::shared_ptr<SettingsFlowPerformer>(published->screen),
                         destinationViewModel("OLD", "Keelson Backups", old));
        } else {
            screen->button("Add Backup Disk…").press();
            screen->waitUntilIdle();
            choose("Keelson Backups");
        }
        screen->waitUntilIdle();
        fillOptions(true);
        // No question comes up in the replacement row, because the old volume is kept and nothing
        // is erased.
        if (!replacing) {
            ASSERT_TRUE(screen->hasAlert());
            EXPECT_TRUE(
                screen->shows("Erasing will destroy all information on “Keelson Backups” and can’t be "
                              "undone.\n\nThe volume must be erased to enable encryption."));
            screen->pressAlertButton("Erase “Keelson Backups”");
            screen->waitUntilIdle();
        }
        EXPECT_FALSE(screen->hasAlert());
        const KLDiskRef made = disk(kDefaultName);
        ASSERT_TRUE(made);
        EXPECT_TRUE(made->isEncrypted());
        EXPECT_EQ(disk("Keelson Backups") != nullptr, replacing) << "the old volume goes only when erased";
        const auto destinations = saved();
        // Both rows end with one destination, for different reasons: the ordinary one started with
        // none, while in the other the new record took the place of "OLD".
        ASSERT_EQ(destinations.size(), 1u) << "a replaced destination goes once the new one is saved";
        EXPECT_EQ(destinations.front().volumeUUID(), made->volumeUUID());
        EXPECT_NE(made->volumeUUID(), oldUUID);
        // Waiting shows that the replacement flow ended without an error, which the saved
        // destination alone would not prove.
        if (flow) {
            EXPECT_NO_THROW(flow->wait());
        }
        forgetKeychainItems();
    }
}

// Choosing is all the user does here: when choose() returns, the flow is over and the destination
// saved. The unchanged volume and its old backup folder show that nothing was rewritten.
TEST_F(AddDestinationFlowTest, AnEncryptedBackupVolumeIsUsedAsItIsWithoutAnyQuestion) {
    addBackupDisk(true);
    startFromFooter();
    choose("Keelson Backups");
    EXPECT_FALSE(screen->hasAlert());
    EXPECT_EQ(sheetID(), "none") << "no options sheet";
    const auto destinations = saved();
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_EQ(destinations.front().volumeUUID(), disk("Keelson Backups")->volumeUUID());
    EXPECT_EQ(destinations.front().lastKnownEncryptionState(), 2) << "it is encrypted, not to be encrypted";
    EXPECT_TRUE(fs::exists(volume("Keelson Backups") / "Backups.keelson" / "2026-12-01-090000"));
}

// --- Warnings and the ways out ---

TEST_F(AddDestinationFlowTest, ADiskBesideTheBackedUpVolumesIsWarnedAbout) {
    struct Case {
        std::vector<std::string> sources;
        std::string text;
    };
    // One row is for the singular wording and one for a list of names, where commas separate all
    // but the last two, which are joined by “and”.
    const Case cases[] = {
        {{"Data"},
         "The volume “Spare” you have chosen for storing backups is on the same device as the volume “Data” "
         "which "
         "is being backed up.\n\nTo fully protect your data, you should back up to a volume on a different "
         "device."},
        {{"A", "B", "C"},
         "The volume “Spare” you have chosen for storing backups is on the same device as the volumes “A”, "
         "“B” and "
         "“C” which are being backed up.\n\nTo fully protect your data, you should back up to a volume on a "
         "different device."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.sources.size());
        restart();
        // The fixture's internal disk gives way to one that also holds the spare volume.
        useWorld();
        // Puts the sources and "Spare" on one internal disk, the situation the warning is about.
        addInternalDisk(row.sources, {"Spare"});
        std::vector<std::string> uuids;
        for (const auto& name : row.sources)
            uuids.push_back(disk(name)->volumeUUID());
        // The warning names the volumes that are backed up, so the configuration has to include
        // exactly the row's sources.
        ASSERT_TRUE(configuration->setIncludedVolumeUUIDs(uuids));
        startFromFooter();
        choose("Spare");
        // The warning follows the choice directly, before any options sheet.
        ASSERT_TRUE(screen->hasAlert());
        EXPECT_EQ(screen->alertTitle(),
                  "Are you sure you want to back up to the same device your original data is on?");
        EXPECT_TRUE(screen->shows(row.text));
        screen->pressAlertButton("Select a different volume");
        screen->waitUntilIdle();
        EXPECT_EQ(sheetID(), "chooseDestinationSheet") << "the user chooses again";
        screen->button("Cancel").press();
        screen->waitUntilIdle();
    }
}

TEST_F(AddDestinationFlowTest, EveryWayOutLeavesTheDiskAndTheConfigurationAsTheyWere) {
    addOldDrive();
    // Erasing gives a volume a new UUID, so finding the same one at the end shows that the volume
    // was not made anew. The file check below covers its contents.
    const std::string before = disk("OLD DRIVE")->volumeUUID();
    startFromFooter();

    // Cancelling the options sheet: the user chooses again.
    choose("OLD DRIVE");
    // The same label closes two different sheets: Cancel on the options goes back to the chooser,
    // while Cancel on the chooser ends the flow.
    screen->button("Cancel").press();
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "chooseDestinationSheet");

    // Declining the erase: the user chooses again.
    choose("OLD DRIVE");
    fillOptions(false);
    screen->pressAlertButton("Select A Different Volume");
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "chooseDestinationSheet");

    // Cancelling the chooser ends the flow.
    screen->button("Cancel").press();
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "none");
    EXPECT_FALSE(screen->hasAlert());

    ASSERT_TRUE(disk("OLD DRIVE"));
    EXPECT_EQ(disk("OLD DRIVE")->volumeUUID(), before);
    EXPECT_TRUE(fs::exists(volume("OLD DRIVE") / "Holiday 2019" / "readme.txt"));
    EXPECT_TRUE(saved().empty());
}

// Each disk step that fails: the error in a critical alert, then the choice again; the steps done before
// stay done and nothing is saved.
TEST_F(AddDestinationFlowTest, AFailedDiskStepIsShownAndNothingIsSaved) {
    struct Case {
        const char* name;
        // A pointer to the fixture method that adds the row's disk, called on this after restart()
        // so that the disk lands in the new world.
        void (AddDestinationFlowTest::*addDisk)();
        std::string diskName;
        bool encrypt;
        std::string operation;
        int64_t error;      // injected, and shown (a lookup that answers nothing shows its own)
        bool repartitioned; // the first step was done before the failure
    };
    // With encryption, the old drive is partitioned, gets a new volume and then loses its old one.
    // A fault in "addVolume" or "deleteVolume" therefore finds it already GPT, while the earlier
    // faults leave it MBR. The media disk is not partitioned, so its rows fail at finding the
    // container or starting to add the volume.
    const Case cases[] = {
        {"session", &AddDestinationFlowTest::addOldDrive, "OLD DRIVE", false, "sessionCreate",
         kDMErrorSessionUnavailable, false},
        {"manager", &AddDestinationFlowTest::addOldDrive, "OLD DRIVE", false, "managerCreate",
         kDMErrorSessionUnavailable, false},
        {"disk lookup", &AddDestinationFlowTest::addOldDrive, "OLD DRIVE", false, "diskFromVolumePath",
         kDMErrorDiskNotFound, false},
        {"partition start", &AddDestinationFlowTest::addOldDrive, "OLD DRIVE", false, "partition.start",
         kDMErrorDiskBusy, false},
        {"partition", &AddDestinationFlowTest::addOldDrive, "OLD DRIVE", false, "partition",
         kDMErrorWriteFailed, false},
        {"add volume after repartition", &AddDestinationFlowTest::addOldDrive, "OLD DRIVE", true, "addVolume",
         kDMErrorNotEnoughSpace, true},
        {"delete old volume", &AddDestinationFlowTest::addOldDrive, "OLD DRIVE", true, "deleteVolume",
         kDMErrorVolumeInUse, true},
        {"container lookup", &AddDestinationFlowTest::addMediaDisk, "Media", true, "containerForVolume",
         kDMErrorNotInContainer, false},
        {"add volume start", &AddDestinationFlowTest::addMediaDisk, "Media", true, "addVolume.start",
         kDMErrorDiskBusy, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        restart();
        (this->*row.addDisk)();
        const auto preferencesBefore = configuration->backupDestinations();
        // Set before the flow starts, because the first rows fail as early as creating the
        // session.
        ASSERT_TRUE((*world)->setFault({"DiskManagement", row.operation, row.error, 1}));
        startFromFooter();
        choose(row.diskName);
        fillOptions(row.encrypt);
        // The media rows ask no question, and an alert that is up may already be the failure. The
        // title is checked so that the erase button is pressed just where it exists.
        if (screen->hasAlert() && screen->alertTitle().starts_with("Do you want to erase"))
            screen->pressAlertButton("Erase “" + row.diskName + "”");
        screen->waitUntilIdle();
        ASSERT_TRUE(screen->hasAlert()) << "the failure is shown";
        EXPECT_EQ(screen->alertTitle(),
                  kl_errorWithDMDiskErrorType(static_cast<int32_t>(row.error)).localizedDescription());
        EXPECT_EQ(screen->alertButtons(), std::vector<std::string>{"OK"});
        screen->pressAlertButton("OK");
        screen->waitUntilIdle();
        EXPECT_EQ(sheetID(), "chooseDestinationSheet") << "then the user chooses again";
        screen->button("Cancel").press();
        screen->waitUntilIdle();
        EXPECT_TRUE(saved().empty());
        EXPECT_EQ(configuration->backupDestinations(), preferencesBefore);
        // Helper activity has to be allowed again after a failure just as after success, or
        // backups would stay suspended once the flow is over.
        EXPECT_FALSE(configuration->isHelperActivitySuspended());
        // Looked up by the physical disk, as a row that fails after partitioning may leave the
        // drive with volumes under other names.
        if (row.diskName == "OLD DRIVE") {
            const KLDiskRef now = volumeOn("Old Drive");
            ASSERT_TRUE(now);
            EXPECT_EQ(now->partitionScheme(), row.repartitioned ? "GPT" : "MBR") << "steps done stay done";
        } else {
            // The volume would have had the default name, so its absence shows that none was left
            // half made beside the films.
            EXPECT_FALSE(disk(kDefaultName));
            EXPECT_TRUE(fs::exists(volume("Media") / "Films" / "list.txt"));
        }
    }
}

TEST_F(AddDestinationFlowTest, AddingLockedWhileTheChooserIsOpenTouchesNoDisk) {
    addOldDrive();
    startFromFooter();
    // Applied once the chooser is up, so the refusal has to come from a check made when the disk
    // is chosen, not from the one at the start.
    restrict(RestrictedSettingsOptions::kAddDestinations);
    choose("OLD DRIVE");
    ASSERT_TRUE(screen->hasAlert());
    screen->pressAlertButton("OK");
    screen->waitUntilIdle();
    // Unlike a failed disk step, which leads back to the chooser, this refusal ends the flow after
    // OK.
    EXPECT_EQ(sheetID(), "none") << "no volume could be set up: the flow ends";
    EXPECT_EQ(disk("OLD DRIVE")->partitionScheme(), "MBR");
    EXPECT_TRUE(saved().empty());
}

TEST_F(AddDestinationFlowTest, WithAutomaticBackupsOffNoFirstBackupIsAskedFor) {
    // Undoes the interval that SetUp set, the one condition in which this flow differs from those
    // that ask for a first backup.
    ASSERT_TRUE(configuration->setAutomaticBackupsInterval(std::nullopt));
    ASSERT_TRUE(configuration->save());
    // An encrypted backup volume needs no options and no erasing, so the flow is over as soon as
    // choose() returns.
    addBackupDisk(true);
    RecordingDaemon daemon(**world);
    startFromFooter();
    choose("Keelson Backups");
    EXPECT_EQ(saved().size(), 1u);
    EXPECT_EQ(Countdown::pendingCount(), 0) << "nothing counts down";
    // Would send off any countdown missed by the check above; the short sleep then gives such a
    // message time to arrive before the daemon is asked.
    Countdown::finishAllNow();
    screen->sleep(0.1);
    EXPECT_TRUE(daemon.messages().empty());
}

// Limits are kept in whole decimal gigabytes; less than one is no limit at all.
TEST_F(AddDestinationFlowTest, TheLimitIsRecordedInWholeGigabytes) {
    struct Case {
        int64_t quota;
        std::optional<int64_t> recorded;
    };
    // 999,999,999 bytes hold no whole gigabyte, so no limit is recorded. 2,500,000,000 bytes hold
    // two, so 2,000,000,000 is recorded and the half is dropped.
    for (const Case& row : {Case{999'999'999, std::nullopt}, Case{2'500'000'000, 2'000'000'000}}) {
        SCOPED_TRACE(row.quota);
        restart();
        addMediaDisk();
        startFromFooter();
        choose("Media");
        ASSERT_EQ(sheetID(), "destinationOptionsSheet");
        // Answers the sheet through its handler because these tests need exact byte counts, which
        // a slider position would not give reliably. The sheet's kind is asserted first, as the
        // cast is used unchecked.
        sheet()->as<MainSettingsView::Sheet::DestinationOptions>()->responseHandler(
            Settings::FlowResponse::choseDestinationOptions(row.quota, std::nullopt, std::nullopt));
        screen->waitUntilIdle();
        const auto destinations = saved();
        ASSERT_EQ(destinations.size(), 1u);
        EXPECT_EQ(destinations.front().quotaBytes(), row.recorded);
    }
}

// A flow that authenticated when it began (the list's add button, a host event) is not asked again for its
// options; one started from the footer is asked once.
TEST_F(AddDestinationFlowTest, AFlowAuthenticatesOnce) {
    addMediaDisk();
    auto recording = std::make_shared<AllowingAuthorization>();
    // Installed before the pane is shown and either flow begins, so every request in this test is
    // recorded in the same place.
    useAuthorization(recording);
    show(snapshot());
    // This flow gets the pane's already authenticated performer, so reaching the options sheet
    // must leave the list of requests empty.
    auto flow = spawn(MainActor::shared(), &kl::chooseAndPrepareDestination,
                      std::shared_ptr<SettingsFlowPerformer>(main().authenticatedFlowPerformer()));
    screen->waitUntilIdle();
    choose("Media");
    EXPECT_EQ(sheetID(), "destinationOptionsSheet");
    EXPECT_TRUE(recording->requests().empty());
    screen->button("Cancel").press();
    screen->waitUntilIdle();
    // The first Cancel closed the options and this one closes the chooser. failureOf() then waits
    // for the flow to end, so the second flow does not start beside a running one.
    screen->button("Cancel").press();
    EXPECT_TRUE(isCancellation(failureOf(flow)));

    screen->button("Add Backup Disk…").press();
    screen->waitUntilIdle();
    choose("Media");
    EXPECT_EQ(sheetID(), "destinationOptionsSheet");
    // The list covers both flows. The first added nothing, so the single request belongs to the
    // flow started from the footer.
    EXPECT_EQ(recording->requests().size(), 1u);
    screen->button("Cancel").press();
    screen->waitUntilIdle();
    screen->button("Cancel").press();
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "none");
}

} // namespace
} // namespace kl::test
