// Setting up a share of a file server as a user meets it: the sign-in, the progress sheet, the checks of the
// mounted share, an existing backup of this computer and its password, a new encrypted backup; the share is
// unmounted after every ending.

#include "Platform/Keelson/Countdown.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/NetConnect/PromptRegistrySignInPrompt.h"
#include "Platform/Services/NetConnect/SignInPrompt.h"
#include "Platform/Services/World/NetworkModel.h"
#include "SettingsExtension/Utility/KeychainHelper.h"
#include "SettingsExtension/Utility/PreparationController.h"
#include "tests/SettingsExtension/Views/MainSettingsTesting.h"
#include "tests/Support/DiskFixtures.h"
#include "tests/Support/DiskImageFixtures.h"
#include "tests/Support/RecordingDaemon.h"
#include "tests/Support/SecretServiceSession.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace kl::test {
namespace {

namespace fs = std::filesystem;

constexpr char kSharePassword[] = "s3cret";
constexpr char kImagePassword[] = "image pass 9";
constexpr char kNewPassword[] = "brand new 4";

class NetworkDestinationFlowTest : public MainSettingsTest {
protected:
    void SetUp() override {
        MainSettingsTest::SetUp();
        SecretServiceSession::shared();
        configuration.reset();
        world.reset();
        world = std::make_unique<TestWorld>(computerNamed("Studio"));
        configuration = std::make_shared<KLConfiguration>(
            std::make_shared<WorldUserUtilities>(world->shared()), world->shared());
        addInternalDisk(*world);
        world::ShareRecord backups;
        backups.name = "Backups";
        backups.access = {{"alex", world::AccessRight::ReadWrite}};
        addShare(*world, "nas.local", backups);
        world::ShareRecord archive;
        archive.name = "Archive";
        archive.protocols = {world::kLegacyProtocolScheme};
        archive.access = {{"alex", world::AccessRight::ReadWrite}};
        addShare(*world, "nas.local", archive);
        NCSetSignInPrompt(std::make_shared<PromptRegistrySignInPrompt>());
        daemon = std::make_unique<RecordingDaemon>(**world, &answerPasswordCheck);
    }
    void TearDown() override {
        Countdown::cancelAll();
        screen->sleep(0.1);
        daemon.reset();
        NCSetSignInPrompt(nullptr);
        for (const auto& destination : configuration->destinations())
            KeychainHelper().deleteSyncableKeychainPasswordForAccount(destination.destinationID());
        MainSettingsTest::TearDown();
    }

    IntegratedViewModel snapshot() const {
        return IntegratedViewModel::make(*configuration, world->shared());
    }
    fs::path shareStore(const std::string& share) const {
        return world::shareStorePath(**world, "nas.local", share);
    }
    bool anythingMounted() const {
        return fs::exists((*world)->mountsDirectory()) && !fs::is_empty((*world)->mountsDirectory());
    }
    // This computer's image on the share "Backups".
    std::shared_ptr<KLDiskImage> addImage(std::optional<std::string> password) {
        return addThisComputersImage(*world, "nas.local", "Backups", password);
    }

    void startFromFooter() {
        show(snapshot());
        screen->button("Add Backup Disk…").press();
        screen->waitUntilIdle();
    }
    void choose(const std::string& name) {
        screen->row(name).select();
        screen->button("Set Up Disk…").press();
        screen->waitUntilIdle();
    }
    void signIn() {
        screen->answerSignIn("alex", kSharePassword);
        screen->waitUntilIdle();
    }
    void cancelAndEnd() {
        screen->button("Cancel").press();
        screen->waitUntilIdle();
        EXPECT_EQ(sheetID(), "none");
    }
    std::string everyWorldFile() const {
        std::string all;
        for (const auto& entry : fs::recursive_directory_iterator(world->root()))
            if (entry.is_regular_file() && entry.path().filename() != WorldSystemKeychain::kFileName) {
                std::ifstream in(entry.path(), std::ios::binary);
                all.append(std::istreambuf_iterator<char>(in), {});
            }
        return all;
    }

    std::unique_ptr<RecordingDaemon> daemon;
};

TEST_F(NetworkDestinationFlowTest, ANewEncryptedBackupOnAShare) {
    log::ScopedCapture capture;
    startFromFooter();
    choose("Backups");
    ASSERT_EQ(sheetID(), "preparationProgressSheet");
    EXPECT_TRUE(screen->shows("Mounting “Backups” from “Office NAS”…"));
    signIn();
    ASSERT_EQ(sheetID(), "destinationOptionsSheet");
    EXPECT_THROW(screen->field("Hint"), ui::InspectorError) << "no hint is asked for";
    screen->field("New Password").type(kNewPassword);
    screen->field("Re-enter Password").type(kNewPassword);
    screen->button("Done").press();
    screen->waitUntilIdle();
    screen->sleep(0.1);
    EXPECT_FALSE(screen->hasAlert());
    EXPECT_EQ(sheetID(), "none");

    const auto destinations = configuration->destinations();
    ASSERT_EQ(destinations.size(), 1u);
    const BackupDestination& destination = destinations.front();
    EXPECT_EQ(destination.kind(), BackupDestination::Kind::network);
    ASSERT_TRUE(destination.networkURL());
    EXPECT_EQ(destination.networkURL()->absoluteString(), "smb://alex@nas.local/Backups");
    EXPECT_EQ(destination.lastKnownEncryptionState(), 2);
    // The daemon's passwords: the share's sign-in and the new image's, and the user's copy of the latter.
    EXPECT_EQ(sharedSystemKeychainConfig()->passwordForServer(*destination.networkURL(), "alex"),
              kSharePassword);
    EXPECT_EQ(sharedSystemKeychainConfig()->passwordForAccount(destination.destinationID()), kNewPassword);
    EXPECT_EQ(KeychainHelper().retrieveSyncableKeychainPasswordForAccount(destination.destinationID()),
              kNewPassword);
    EXPECT_EQ(configuration->localizedDiskImageVolumeName(), "Backups of Studio");
    EXPECT_FALSE(anythingMounted()) << "the share is unmounted";

    for (const char* password : {kSharePassword, kNewPassword}) {
        EXPECT_FALSE(capture->anyLineContains(password)) << password;
        EXPECT_EQ(everyWorldFile().find(password), std::string::npos) << password;
    }
}

// The ways out before anything is stored: the share is unmounted and the user chooses again.
TEST_F(NetworkDestinationFlowTest, EveryCancelUnmountsAndAsksForAnotherVolume) {
    startFromFooter();

    // The sign-in dialog cancelled.
    choose("Backups");
    screen->cancelSignIn();
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "chooseDestinationSheet");

    // The progress sheet's cancel while the sign-in is pending.
    choose("Backups");
    ASSERT_EQ(sheetID(), "preparationProgressSheet");
    auto cancel = sheet()->as<MainSettingsView::Sheet::PreparationProgress>()->cancelHandler;
    ASSERT_TRUE(cancel);
    cancel();
    screen->waitUntilIdle();
    screen->sleep(0.05);
    EXPECT_EQ(sheetID(), "chooseDestinationSheet");

    // The options sheet cancelled, after the share was mounted and checked.
    choose("Backups");
    signIn();
    ASSERT_EQ(sheetID(), "destinationOptionsSheet");
    screen->button("Cancel").press();
    screen->waitUntilIdle();
    screen->sleep(0.05);
    EXPECT_EQ(sheetID(), "chooseDestinationSheet");
    EXPECT_FALSE(anythingMounted());

    cancelAndEnd();
    EXPECT_TRUE(configuration->destinations().empty());
}

TEST_F(NetworkDestinationFlowTest, ALegacyProtocolShareIsWarnedAbout) {
    startFromFooter();
    choose("Archive");
    signIn();
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(),
              "“Archive” can only be used if it contains existing Keelson backups for this Varnet.");
    screen->pressAlertButton("OK");
    screen->waitUntilIdle();
    screen->sleep(0.05);
    EXPECT_EQ(sheetID(), "chooseDestinationSheet");
    EXPECT_FALSE(anythingMounted());
    cancelAndEnd();
}

// An existing encrypted backup of this computer: a wrong password is said so and asked for again, and does
// not stay in the system keychain; the right one finishes.
TEST_F(NetworkDestinationFlowTest, AnExistingEncryptedBackupIsUsedWithItsPassword) {
    auto image = addImage(kImagePassword);
    const std::string uuid = *image->imageInfoOpenEncryption(false)
                                  ->value(kDiskImageEncryptionInfoKey)[kDiskImageEncryptionUUIDKey]
                                  .string();
    startFromFooter();
    choose("Backups");
    signIn();
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(),
              "“Backups” already contains an existing (encrypted) backup for this computer.");
    EXPECT_EQ(screen->alertButtons(),
              (std::vector<std::string>{"Use Existing Backup", "Erase Existing Backup", "Cancel"}));
    screen->pressAlertButton("Use Existing Backup");
    screen->waitUntilIdle();

    ASSERT_EQ(sheetID(), "destinationOptionsSheet");
    screen->field("Encryption Password").type("wrong one");
    screen->button("Done").press();
    daemon->waitForMessages(1, [&] { screen->waitUntilIdle(); });
    screen->sleep(0.1);
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(), "The password was incorrect.");
    EXPECT_FALSE(sharedSystemKeychainConfig()->passwordForAccount(uuid))
        << "a refused password does not stay";
    screen->pressAlertButton("OK");
    screen->waitUntilIdle();

    ASSERT_EQ(sheetID(), "destinationOptionsSheet") << "asked again";
    screen->field("Encryption Password").type(kImagePassword);
    screen->button("Done").press();
    daemon->waitForMessages(2, [&] { screen->waitUntilIdle(); });
    screen->sleep(0.1);
    EXPECT_FALSE(screen->hasAlert());
    const auto destinations = configuration->destinations();
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_EQ(destinations.front().lastKnownEncryptionState(), 2);
    EXPECT_EQ(sharedSystemKeychainConfig()->passwordForAccount(uuid), kImagePassword);
    EXPECT_TRUE(fs::exists(image->url().path())) << "the existing backup is kept";
    EXPECT_FALSE(anythingMounted());
}

TEST_F(NetworkDestinationFlowTest, ErasingTheExistingBackupDeletesItOnlyOnceTheNewOneIsSet) {
    auto image = addImage(std::nullopt);
    const fs::path imagePath = shareStore("Backups") / image->url().lastPathComponent();
    startFromFooter();
    choose("Backups");
    signIn();
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(),
              "“Backups” already contains an existing (unencrypted) backup for this computer.");
    screen->pressAlertButton("Erase Existing Backup");
    screen->waitUntilIdle();
    ASSERT_EQ(sheetID(), "destinationOptionsSheet");
    // Still there while the new backup's options are asked for; a cancel keeps it.
    screen->button("Cancel").press();
    screen->waitUntilIdle();
    screen->sleep(0.05);
    EXPECT_TRUE(fs::exists(imagePath));

    choose("Backups");
    signIn();
    screen->pressAlertButton("Erase Existing Backup");
    screen->waitUntilIdle();
    screen->toggle("Encrypt Backup").toggle();
    screen->button("Done").press();
    screen->waitUntilIdle();
    screen->sleep(0.1);
    EXPECT_FALSE(screen->hasAlert());
    EXPECT_EQ(configuration->destinations().size(), 1u);
    EXPECT_FALSE(fs::exists(imagePath)) << "the old backup is gone";
    EXPECT_FALSE(anythingMounted());
}

// The system keychain of the world, holding each share sign-in until the test lets it through: a cancel
// can then come while the capabilities are being checked.
class HoldingSystemKeychain final : public SystemKeychainConfig {
public:
    int32_t storeKeyInSystemKeychain(std::string_view password, std::string_view user, const URL& serverURL,
                                     std::string_view description) override {
        std::unique_lock lock(_mutex);
        _waiting = true;
        _changed.notify_all();
        _changed.wait(lock, [this] { return _released; });
        return _world.storeKeyInSystemKeychain(password, user, serverURL, description);
    }
    bool storeSystemKeychainPassword(std::string_view password, std::string_view account,
                                     std::string_view service, int32_t* status) override {
        return _world.storeSystemKeychainPassword(password, account, service, status);
    }
    bool removeSystemKeychainPassword(std::string_view account, std::string_view service,
                                      int32_t* status) override {
        return _world.removeSystemKeychainPassword(account, service, status);
    }
    std::optional<std::string> passwordForServer(const URL& url, std::string_view user,
                                                 int32_t* status) const override {
        return _world.passwordForServer(url, user, status);
    }
    std::optional<std::string> passwordForAccount(std::string_view account, std::string_view service,
                                                  int32_t* status) const override {
        return _world.passwordForAccount(account, service, status);
    }
    std::optional<std::string> passwordForAccount(std::string_view account, int32_t* status) const override {
        return _world.passwordForAccount(account, status);
    }

    bool isHeld() {
        std::lock_guard lock(_mutex);
        return _waiting;
    }
    void release() {
        std::lock_guard lock(_mutex);
        _released = true;
        _changed.notify_all();
    }

private:
    WorldSystemKeychain _world;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _waiting = false, _released = false;
};

// A cancel while the share is checked says that the setup stops, and takes effect at the next check point.
TEST_F(NetworkDestinationFlowTest, ACancelWhileTheShareIsCheckedStopsAtTheNextCheckPoint) {
    auto keychain = std::make_shared<HoldingSystemKeychain>();
    setSharedSystemKeychainConfig(keychain);
    startFromFooter();
    choose("Backups");
    // The held store is work that runs: waiting for the runtime to be quiet would wait for good. Only the
    // main queue is stepped until the store is released.
    screen->setWaitsUntilIdle(false);
    screen->answerSignIn("alex", kSharePassword);
    for (int i = 0; i < 500 && !keychain->isHeld(); ++i) {
        MainActor::runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(keychain->isHeld());
    MainActor::runUntilIdle();
    ASSERT_EQ(sheetID(), "preparationProgressSheet");
    EXPECT_TRUE(screen->shows("Checking capabilities of “Backups” from “Office NAS”…"));
    auto cancel = sheet()->as<MainSettingsView::Sheet::PreparationProgress>()->cancelHandler;
    ASSERT_TRUE(cancel);
    cancel();
    for (int i = 0; i < 500 && !screen->shows("Stopping setup of “Backups” from “Office NAS”…"); ++i) {
        MainActor::runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(screen->shows("Stopping setup of “Backups” from “Office NAS”…"));
    EXPECT_FALSE(sheet()->as<MainSettingsView::Sheet::PreparationProgress>()->cancelHandler)
        << "stopping cannot be cancelled";
    keychain->release();
    screen->setWaitsUntilIdle(true);
    screen->waitUntilIdle();
    screen->sleep(0.05);
    EXPECT_EQ(sheetID(), "chooseDestinationSheet");
    EXPECT_FALSE(screen->hasAlert()) << "a cancel is no error";
    EXPECT_FALSE(anythingMounted());
    cancelAndEnd();
    setSharedSystemKeychainConfig(nullptr);
    EXPECT_TRUE(configuration->destinations().empty());
}

// Signed in from the URL's credentials: no dialog.
TEST_F(NetworkDestinationFlowTest, CredentialsInTheURLSignInWithoutADialog) {
    show(snapshot());
    VolumeViewModel volume = VolumeViewModel::network(
        NetworkVolumeInfo{parsedURL("smb://alex:s3cret@nas.local/Backups"), std::nullopt});
    volume.id = "smb://alex@nas.local/Backups";
    volume.name = "Backups";
    log::ScopedCapture capture;
    auto flow = spawn(MainActor::shared(), &kl::prepareDestination,
                      std::shared_ptr<SettingsFlowPerformer>(published->screen), volume);
    screen->waitUntilIdle();
    screen->sleep(0.05);
    ASSERT_EQ(sheetID(), "destinationOptionsSheet") << "signed in and checked without asking";
    screen->toggle("Encrypt Backup").toggle();
    screen->button("Done").press();
    screen->waitUntilIdle();
    EXPECT_NO_THROW(flow.wait());
    const auto destinations = configuration->destinations();
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_EQ(destinations.front().networkURL()->absoluteString(), "smb://alex@nas.local/Backups");
    EXPECT_FALSE(destinations.front().lastKnownEncryptionState()) << "no encryption was chosen";
    EXPECT_TRUE(capture->anyLineContains("\"UIOption\": \"NoUI\""));
    EXPECT_FALSE(capture->anyLineContains(kSharePassword));
}

// A share mounted already (status 17) is used on SMB; on the legacy protocol that is a failure.
TEST_F(NetworkDestinationFlowTest, AShareMountedAlreadyIsUsedOnlyOverSMB) {
    struct Case {
        std::string share, scheme;
        bool goesOn;
    };
    for (const Case& row : {Case{"Backups", "smb", true}, Case{"Archive", "quoin", false}}) {
        SCOPED_TRACE(row.share);
        mountShare(*world, "nas.local", row.share, row.share, row.scheme);
        startFromFooter();
        choose(row.share);
        signIn();
        screen->sleep(0.05);
        if (row.goesOn) {
            EXPECT_EQ(sheetID(), "destinationOptionsSheet");
            screen->button("Cancel").press();
            screen->waitUntilIdle();
            screen->sleep(0.05);
        } else {
            ASSERT_TRUE(screen->hasAlert());
            EXPECT_EQ(screen->alertTitle(),
                      "There was an error connecting to the selected network backup disk.");
            screen->pressAlertButton("OK");
            screen->waitUntilIdle();
            screen->sleep(0.05);
        }
        EXPECT_EQ(sheetID(), "chooseDestinationSheet");
        cancelAndEnd();
    }
}

TEST_F(NetworkDestinationFlowTest, AnUnreadableExistingBackupIsReported) {
    auto image = addImage(std::nullopt);
    TestWorld::writeFile(shareStore("Backups") / image->url().lastPathComponent() / "Info.plist",
                         "not a plist");
    startFromFooter();
    choose("Backups");
    signIn();
    screen->sleep(0.05);
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(), "Keelson could not access the disk image “" +
                                        image->url().lastPathComponent() + "” to retrieve information.");
    screen->pressAlertButton("OK");
    screen->waitUntilIdle();
    screen->sleep(0.05);
    EXPECT_FALSE(anythingMounted());
    cancelAndEnd();
}

// A base station's disk asks for its password alone and becomes a destination of its own kind.
TEST_F(NetworkDestinationFlowTest, ABaseStationDiskIsSetUp) {
    Error error;
    ASSERT_TRUE(world::addServer(**world,
                                 {.host = "station.local",
                                  .displayName = "Base Station",
                                  .kind = world::ServerRecord::Kind::BaseStation,
                                  .macAddress = "02:4B:45:45:4C:01",
                                  .passwordOnly = true,
                                  .accounts = {{"station", "station pass"}}},
                                 &error))
        << error.description();
    world::ShareRecord disk;
    disk.name = "Station Disk";
    disk.access = {{"station", world::AccessRight::ReadWrite}};
    ASSERT_TRUE(world::addShare(**world, "station.local", disk, &error)) << error.description();
    startFromFooter();
    choose("Station Disk");
    screen->answerSignIn("", "station pass");
    screen->waitUntilIdle();
    screen->sleep(0.05);
    ASSERT_EQ(sheetID(), "destinationOptionsSheet");
    screen->toggle("Encrypt Backup").toggle();
    screen->button("Done").press();
    screen->waitUntilIdle();
    screen->sleep(0.05);
    const auto destinations = configuration->destinations();
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_EQ(destinations.front().kind(), BackupDestination::Kind::brindleDisk);
    EXPECT_EQ(sharedSystemKeychainConfig()->passwordForServer(*destinations.front().networkURL(), "station"),
              "station pass");
    EXPECT_FALSE(anythingMounted());
}

// Which share a base station's disk names: the signed-in user under flag 0x1000 unless the sign-in is by
// password alone (0x10), else the URL's path, which must name one share.
TEST_F(NetworkDestinationFlowTest, TheShareToMountFollowsTheBaseStationsFlags) {
    world::ShareRecord personal;
    personal.name = "alex";
    personal.access = {{"alex", world::AccessRight::ReadWrite}};
    addShare(*world, "nas.local", personal);
    struct Case {
        const char* url;
        int32_t flags;
        std::optional<std::string> mounted; // none: an error is shown
        std::string shown;
    };
    const Case cases[] = {
        {"smb://nas.local/Backups", 0x1000, "alex", ""},
        {"smb://nas.local/Backups", 0x1010, "Backups", ""},
        {"smb://nas.local/Backups/Deeper", 0, std::nullopt,
         "There was an error mounting the selected network backup disk."},
    };
    show(snapshot());
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.url) + " " + std::to_string(row.flags));
        VolumeViewModel volume = VolumeViewModel::brindleDisk(
            BrindleDiskVolumeInfo{parsedURL(row.url), BrindleDiskFlags{row.flags}, "", std::nullopt});
        volume.id = row.url;
        volume.name = "Station";
        auto flow = spawn(MainActor::shared(), &kl::prepareDestination,
                          std::shared_ptr<SettingsFlowPerformer>(published->screen), volume);
        screen->waitUntilIdle();
        signIn();
        screen->sleep(0.05);
        if (row.mounted) {
            ASSERT_EQ(sheetID(), "destinationOptionsSheet");
            EXPECT_TRUE(fs::exists((*world)->mountsDirectory() / *row.mounted)) << "mounted the right share";
            screen->button("Cancel").press();
        } else {
            ASSERT_TRUE(screen->hasAlert());
            EXPECT_EQ(screen->alertTitle(), row.shown);
            screen->pressAlertButton("OK");
        }
        screen->waitUntilIdle();
        screen->sleep(0.05);
        ASSERT_EQ(sheetID(), "chooseDestinationSheet");
        screen->button("Cancel").press();
        screen->waitUntilIdle();
        EXPECT_TRUE(isCancellation(failureOf(flow)));
        EXPECT_FALSE(anythingMounted());
    }
}

// A share that cannot hold backups: the reason in a critical alert, then the choice again; nothing is stored.
TEST_F(NetworkDestinationFlowTest, AShareThatCannotHoldBackupsIsReported) {
    struct Case {
        const char* name;
        std::function<void(world::ShareRecord&)> change;
        std::optional<world::Fault> fault;
        std::string shown;
    };
    const Case cases[] = {
        {"read-only",
         [](world::ShareRecord& share) {
             share.access = {{"alex", world::AccessRight::ReadOnly}};
         },
         std::nullopt, "The selected network backup disk does not allow reading, writing and appending."},
        {"no disk images", [](world::ShareRecord& share) { share.supportsBackupDiskImages = false; },
         std::nullopt, "The selected network backup disk does not support the required capabilities."},
        {"no reconnect settings", [](world::ShareRecord& share) { share.reconnectConfigurable = false; },
         std::nullopt, "The selected network backup disk does not support the required capabilities."},
        {"keychain refuses", nullptr, world::Fault{"SystemKeychain", "storeKey", -25293, 1},
         "Unable to create a System Keychain entry for the account “alex” and service "
         "“smb://alex@nas.local/Backups” "
         "(keychain error: -25293)"},
        {"mount fails", nullptr, world::Fault{"NetConnect", "mount", -5010, 1},
         "There was an error connecting to the selected network backup disk."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.change) {
            Error error;
            auto server = world::loadServer(**world, "nas.local", &error);
            ASSERT_TRUE(server);
            row.change(*server->share("Backups"));
            ASSERT_TRUE(world::saveServer(**world, *server, &error));
        }
        ASSERT_TRUE(!row.fault || (*world)->setFault(*row.fault));
        startFromFooter();
        choose("Backups");
        signIn();
        screen->sleep(0.05);
        ASSERT_TRUE(screen->hasAlert());
        EXPECT_EQ(screen->alertTitle(), row.shown);
        screen->pressAlertButton("OK");
        screen->waitUntilIdle();
        screen->sleep(0.05);
        EXPECT_EQ(sheetID(), "chooseDestinationSheet");
        EXPECT_FALSE(anythingMounted());
        cancelAndEnd();
        EXPECT_TRUE(configuration->destinations().empty());
        // The next row starts from a share that can hold backups.
        Error error;
        auto server = world::loadServer(**world, "nas.local", &error);
        ASSERT_TRUE(server);
        server->share("Backups")->access = {{"alex", world::AccessRight::ReadWrite}};
        server->share("Backups")->supportsBackupDiskImages = true;
        server->share("Backups")->reconnectConfigurable = true;
        ASSERT_TRUE(world::saveServer(**world, *server, &error));
    }
}

} // namespace
} // namespace kl::test
