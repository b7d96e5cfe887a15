// The follow-up after a destination's last backup failed, as its performer and the configuration see it:
// which actions it sends, what it writes into the destination's record, what it stores and opens.

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Services/DiskManagement/MachineDiskBackend.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "SettingsExtension/Utility/HostWorkspace.h"
#include "SettingsExtension/Utility/KeychainHelper.h"
#include "SettingsExtension/Utility/LastBackupErrorFollowUp.h"
#include "tests/Support/DiskFixtures.h"
#include "tests/Support/RecordingFlowPerformer.h"
#include "tests/Support/RecordingWorkspace.h"
#include "tests/Support/TaskFailure.h"
#include "tests/Support/TestWorld.h"

#include <gtest/gtest.h>

namespace kl::test {
namespace {

using Settings::FlowResponse;

constexpr char kID[] = "DEST";
constexpr char kPassword[] = "n3w-image-pass";
constexpr char kImageUUID[] = "5C1D-UUID";
constexpr char kAlert[] = "Casement Alert: style: 2 buttons: [\"Fix It\", \"Other Way\"]";
// The destination's own options (3), not the setup's default.
constexpr char kBackup[] = "Start Backup to DEST countdown:- options:3";
constexpr char kRecoveryLine[] = "Failed to properly handle recovery options for error: ";

Error backupError(int64_t code, std::optional<Array> recoveryOptions = Array{"Fix It", "Other Way"}) {
    Dictionary userInfo{{kLocalizedDescriptionKey, "The backup failed."}};
    if (recoveryOptions)
        userInfo.set(kLocalizedRecoveryOptionsKey, *recoveryOptions);
    return Error("KLBackupErrorDomain", code, std::move(userInfo));
}

// The record as stored before the follow-up, and the view model the pane shows of it.
BackupDestination storedRecord() {
    return *BackupDestination::fromDictionary(
        Dictionary{{kDestinationIDKey, kID},
                   {kDestinationKindKey, kDestinationKindLocal},
                   {kDestinationVolumeUUIDKey, "U"},
                   {kDestinationTrustedUUIDsKey, Array{"T1", "T2"}},
                   {kDestinationInheritanceHostUUIDKey, "OLD-HOST"},
                   {kDestinationLastBackupResultCodeKey, int64_t(1003)}});
}

DestinationViewModel destination(int64_t code) {
    DestinationViewModel model;
    model.id = kID;
    model.destinationID = kID;
    model.displayName = "Backup Drive";
    model.userVisibleError = backupError(code);
    model.lastBackupResultCode = code;
    model.startBackupOptions = KLBackupOptions::suppressRotation | KLBackupOptions::forceConsistencyScan;
    model.trustedUUIDs = {"T1", "T2"};
    model.inheritanceHostUUID = "OLD-HOST";
    model.filesystemTypeName = "bramble";
    return model;
}

// What the follow-up left in the destination's record.
struct Written {
    std::optional<int64_t> inheritanceDecision;
    std::optional<std::string> inheritanceHostUUID = "OLD-HOST";
    std::optional<int64_t> healthCheckDecision;
    std::vector<std::string> trustedUUIDs = {"T1", "T2"};
    bool acknowledged = false;
    bool operator==(const Written&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Written& w) {
    out << "inheritance " << (w.inheritanceDecision ? std::to_string(*w.inheritanceDecision) : "-")
        << " host " << w.inheritanceHostUUID.value_or("-") << " health "
        << (w.healthCheckDecision ? std::to_string(*w.healthCheckDecision) : "-") << " trusted "
        << w.trustedUUIDs.size() << (w.acknowledged ? " acknowledged" : "");
    return out;
}

Task<void> authenticate(std::shared_ptr<int> count, std::optional<Error> refusal,
                        std::function<Task<void>()> operation) {
    ++*count;
    if (refusal)
        throwError(*refusal);
    auto run = operation();
    co_await std::move(run);
}

class LastBackupErrorFollowUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        Workspace::setShared(workspace);
        ASSERT_TRUE(configuration->addDestination(storedRecord()));
    }
    void TearDown() override {
        MainActor::runUntilQuiescent();
        Workspace::setShared(nullptr);
    }

    // Counts the authentications; with a refusal, refuses them without running the write.
    KLConfiguration::Authenticator authenticator(std::optional<Error> refusal = std::nullopt) {
        return [count = authentications, refusal](std::function<Task<void>()> operation) {
            return authenticate(count, refusal, std::move(operation));
        };
    }

    TaskHandle<void> followUp(DestinationViewModel model, std::optional<Error> refusal = std::nullopt) {
        return spawn(MainActor::shared(), &kl::followUpAboutLastBackupError,
                     std::shared_ptr<SettingsFlowPerformer>(performer), std::move(model),
                     authenticator(refusal));
    }

    Written written() const {
        const auto record = configuration->destination(kID);
        EXPECT_TRUE(record);
        if (!record)
            return {};
        const Dictionary& d = record->dictionary();
        Written w;
        if (const Value* v = d.find(kDestinationInheritanceDecisionKey))
            w.inheritanceDecision = v->int64();
        w.inheritanceHostUUID = std::nullopt;
        if (const Value* v = d.find(kDestinationInheritanceHostUUIDKey); v && v->string())
            w.inheritanceHostUUID = *v->string();
        if (const Value* v = d.find(kDestinationHealthCheckDecisionKey))
            w.healthCheckDecision = v->int64();
        w.trustedUUIDs.clear();
        if (const Value* v = d.find(kDestinationTrustedUUIDsKey); v && v->array())
            for (const Value& uuid : *v->array())
                w.trustedUUIDs.push_back(uuid.string() ? *uuid.string() : "?");
        const Value* result = d.find(kDestinationLastBackupResultCodeKey);
        w.acknowledged = d.contains(kDestinationErrorAcknowledgedAtKey) && result && result->int64() == 0;
        return w;
    }

    std::vector<std::string> recoveryLogs() const {
        std::vector<std::string> lines;
        for (const auto& record : capture->recordsWithTag("ErrorSheetController"))
            lines.push_back(record.message);
        return lines;
    }

    ScopedLanguageOverride english{{"en"}};
    std::shared_ptr<ManualMainQueue> mainQueue = MainActor::installManualQueue();
    TestWorld world{computerNamed("Studio")};
    std::shared_ptr<KLConfiguration> configuration = std::make_shared<KLConfiguration>(
        std::make_shared<WorldUserUtilities>(world.shared()), world.shared());
    std::shared_ptr<RecordingFlowPerformer> performer =
        std::make_shared<RecordingFlowPerformer>(configuration);
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<int> authentications = std::make_shared<int>(0);
    log::ScopedCapture capture;
};

TEST_F(LastBackupErrorFollowUpTest, EachCodeAndButtonLeadsToItsDecisionAndBackup) {
    const Written unchanged;
    struct Case {
        const char* name;
        int64_t code;
        std::optional<FlowResponse> response;
        Written written;
        bool backup;
        bool logsRecovery;
    };
    const std::optional<FlowResponse> first = FlowResponse::firstButton();
    const std::optional<FlowResponse> second = FlowResponse::secondButton();
    const std::optional<FlowResponse> none;
    const Case cases[] = {
        {"53 second", 53, second, unchanged, false, false},
        {"53 no button", 53, none, unchanged, false, false},
        {"501 first", 501, first, unchanged, false, false},
        {"501 second", 501, second, {.healthCheckDecision = 1, .acknowledged = true}, true, false},
        {"501 no button", 501, none, unchanged, false, true},
        {"1003 first", 1003, first, {.inheritanceDecision = 3, .acknowledged = true}, true, false},
        {"1003 no button", 1003, none, unchanged, false, true},
        {"1004 second", 1004, second, unchanged, false, false},
        {"1004 no button", 1004, none, unchanged, false, false},
        {"1008 first", 1008, first, {.trustedUUIDs = {}, .acknowledged = true}, true, false},
        {"1008 second", 1008, second, {.acknowledged = true}, false, false},
        {"1008 no button", 1008, none, unchanged, false, true},
        {"other first", 1009, first, unchanged, false, true},
        {"other second", 52, second, unchanged, false, true},
        {"other no button", 0, none, unchanged, false, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        world->clearFaults();
        configuration->removeDestinationWithID(kID);
        ASSERT_TRUE(configuration->addDestination(storedRecord()));
        performer = std::make_shared<RecordingFlowPerformer>(configuration);
        performer->queue(row.response);
        *authentications = 0;
        capture->clear();

        auto handle = followUp(destination(row.code));
        EXPECT_NO_THROW(handle.wait());

        std::vector<std::string> actions{kAlert};
        if (row.backup)
            actions.emplace_back(kBackup);
        EXPECT_EQ(performer->actionDescriptions(), actions);
        const auto* alert = performer->actions().front().as<Settings::ShowAlert>();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->alert.messageText, "The backup failed.");
        EXPECT_EQ(written(), row.written);
        EXPECT_EQ(*authentications, row.written == unchanged ? 0 : 1) << "one authentication per write";
        std::vector<std::string> logs;
        if (row.logsRecovery)
            logs.push_back(kRecoveryLine + backupError(row.code).description());
        EXPECT_EQ(recoveryLogs(), logs);
        EXPECT_TRUE(workspace->calls().empty());
    }
}

TEST_F(LastBackupErrorFollowUpTest, OnlyAListOfRecoveryOptionsIsWorthTheRecoveryLine) {
    struct Case {
        const char* name;
        std::optional<Error> error;
        size_t actions;
    };
    const Case cases[] = {
        {"no error at all", std::nullopt, 0},
        {"no options", backupError(1009, std::nullopt), 1},
        {"an empty list", backupError(1009, Array{}), 1},
        {"not all strings", backupError(1009, Array{"Fix It", int64_t(2)}), 1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        performer = std::make_shared<RecordingFlowPerformer>(configuration);
        performer->queue(FlowResponse::firstButton());
        capture->clear();
        DestinationViewModel model = destination(1009);
        model.userVisibleError = row.error;
        auto handle = followUp(model);
        EXPECT_NO_THROW(handle.wait());
        EXPECT_EQ(performer->actions().size(), row.actions);
        EXPECT_TRUE(recoveryLogs().empty());
        EXPECT_EQ(written(), Written{});
    }
}

TEST_F(LastBackupErrorFollowUpTest, ANewImagePasswordIsStoredUnderTheImageUUIDBeforeTheBackup) {
    const auto keychain = sharedSystemKeychainConfig();
    struct Case {
        const char* name;
        std::optional<FlowResponse> answer;
        std::optional<std::string> imageUUID;
        std::optional<int64_t> keychainFault;
        std::optional<std::string> stored;
        bool backup;
        std::optional<int64_t> failureStatus;
    };
    const Case cases[] = {
        {"sheet cancelled", std::nullopt, kImageUUID, std::nullopt, std::nullopt, false, std::nullopt},
        {"no password chosen",
         FlowResponse::choseDestinationOptions(std::nullopt, std::nullopt, std::nullopt), kImageUUID,
         std::nullopt, std::nullopt, false, std::nullopt},
        {"a password", FlowResponse::choseDestinationOptions(std::nullopt, kPassword, std::nullopt),
         kImageUUID, std::nullopt, kPassword, true, std::nullopt},
        // An account of nothing would be found by no image.
        {"no image UUID", FlowResponse::choseDestinationOptions(std::nullopt, kPassword, std::nullopt),
         std::nullopt, std::nullopt, std::nullopt, false, KeychainHelper::kMissingArgumentStatus},
        {"the keychain refuses", FlowResponse::choseDestinationOptions(std::nullopt, kPassword, std::nullopt),
         kImageUUID, -25293, std::nullopt, false, -25293},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        int32_t ignored = 0;
        keychain->removeSystemKeychainPassword(kImageUUID, "Studio.slabpack", &ignored);
        if (row.keychainFault) {
            ASSERT_TRUE(world->setFault({"SystemKeychain", "storePassword", *row.keychainFault, 1}));
        }
        performer = std::make_shared<RecordingFlowPerformer>(configuration);
        performer->queue(FlowResponse::firstButton());
        performer->queue(row.answer);
        capture->clear();
        DestinationViewModel model = destination(53);
        model.diskImageKeychainUUID = row.imageUUID;

        auto handle = followUp(model);
        const Error failure = failureOf(handle);

        if (row.failureStatus)
            EXPECT_TRUE(failure.is(kOSStatusErrorDomain, *row.failureStatus)) << failure.description();
        else
            EXPECT_EQ(failure, Error()) << failure.description();
        std::vector<std::string> actions{kAlert, "Update password for DEST"};
        if (row.backup)
            actions.emplace_back(kBackup);
        EXPECT_EQ(performer->actionDescriptions(), actions);
        EXPECT_EQ(keychain->passwordForAccount(kImageUUID, "Studio.slabpack"), row.stored);
        EXPECT_EQ(keychain->passwordForAccount(""), std::nullopt);
        EXPECT_EQ(*authentications, 0) << "the sheet authenticates itself";
        EXPECT_EQ(written(), Written{});
        for (const auto& record : capture->records())
            EXPECT_EQ(log::formatLine(record).find(kPassword), std::string::npos) << record.message;
        world->clearFaults();
    }
}

// A local disk has no image: its encrypted volume's password goes where keelsond unlocks the volume with it,
// under the volume's UUID, replacing the one that was refused.
TEST_F(LastBackupErrorFollowUpTest, ALocalDisksPasswordIsStoredUnderItsVolumeUUIDBeforeTheBackup) {
    constexpr char kVolumeUUID[] = "0F3A-VOLUME";
    const auto keychain = sharedSystemKeychainConfig();
    struct Case {
        const char* name;
        DestinationViewModel::Kind::Value kind;
        std::optional<std::string> volumeUUID;
        std::optional<int64_t> keychainFault;
        std::optional<std::string> stored; // under the volume's UUID afterwards
        bool backup;
        std::optional<int64_t> failureStatus;
    };
    const Case cases[] = {
        {"local volume", DestinationViewModel::Kind::Value::local, kVolumeUUID, std::nullopt, kPassword, true,
         std::nullopt},
        {"the keychain refuses", DestinationViewModel::Kind::Value::local, kVolumeUUID, -25293, "refused",
         false, -25293},
        // A share's password is its image's: a volume UUID means nothing there.
        {"share without image", DestinationViewModel::Kind::Value::network, kVolumeUUID, std::nullopt,
         "refused", false, KeychainHelper::kMissingArgumentStatus},
        {"local without volume", DestinationViewModel::Kind::Value::local, std::nullopt, std::nullopt,
         "refused", false, KeychainHelper::kMissingArgumentStatus},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The password keelsond was refused with.
        ASSERT_TRUE(
            keychain->storeSystemKeychainPassword("refused", kVolumeUUID, dm::kMachineVolumePasswordService));
        if (row.keychainFault) {
            ASSERT_TRUE(world->setFault({"SystemKeychain", "storePassword", *row.keychainFault, 1}));
        }
        performer = std::make_shared<RecordingFlowPerformer>(configuration);
        performer->queue(FlowResponse::firstButton());
        performer->queue(FlowResponse::choseDestinationOptions(std::nullopt, kPassword, std::nullopt));
        capture->clear();
        DestinationViewModel model = destination(53);
        model.kind.value = row.kind;
        model.volumeUUID = row.volumeUUID;

        auto handle = followUp(model);
        const Error failure = failureOf(handle);

        if (row.failureStatus)
            EXPECT_TRUE(failure.is(kOSStatusErrorDomain, *row.failureStatus)) << failure.description();
        else
            EXPECT_EQ(failure, Error()) << failure.description();
        std::vector<std::string> actions{kAlert, "Update password for DEST"};
        if (row.backup)
            actions.emplace_back(kBackup);
        EXPECT_EQ(performer->actionDescriptions(), actions);
        EXPECT_EQ(keychain->passwordForAccount(kVolumeUUID, dm::kMachineVolumePasswordService), row.stored);
        // keelsond's own lookup: any item of the volume's UUID.
        EXPECT_EQ(keychain->passwordForAccount(kVolumeUUID), row.stored);
        EXPECT_EQ(keychain->passwordForAccount(kVolumeUUID, "Studio.slabpack"), std::nullopt);
        EXPECT_EQ(*authentications, 0) << "the sheet authenticates itself";
        EXPECT_EQ(written(), Written{});
        for (const auto& record : capture->records())
            EXPECT_EQ(log::formatLine(record).find(kPassword), std::string::npos) << record.message;
        world->clearFaults();
    }
}

TEST_F(LastBackupErrorFollowUpTest, InheritingRecordsTheDecisionUnlessAContainerDiskCanBePreparedAgain) {
    struct Case {
        const char* name;
        DestinationViewModel::Kind::Value kind;
        std::optional<std::string> filesystem;
        std::optional<bool> volumeMounted; // none: no volume view model
        bool decides;                      // else: the not-connected alert
    };
    const Case cases[] = {
        // A share is never checked for a disk, whatever its file system.
        {"share", DestinationViewModel::Kind::Value::network, "bramble", std::nullopt, true},
        {"base station", DestinationViewModel::Kind::Value::brindleDisk, "bramble", false, true},
        {"other case", DestinationViewModel::Kind::Value::local, "Bramble", std::nullopt, true},
        {"other file system", DestinationViewModel::Kind::Value::local, "hfs", std::nullopt, true},
        {"no file system", DestinationViewModel::Kind::Value::local, std::nullopt, std::nullopt, true},
        {"container disk gone", DestinationViewModel::Kind::Value::local, "bramble", std::nullopt, false},
        {"container disk unmounted", DestinationViewModel::Kind::Value::local, "bramble", false, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        configuration->removeDestinationWithID(kID);
        ASSERT_TRUE(configuration->addDestination(storedRecord()));
        performer = std::make_shared<RecordingFlowPerformer>(configuration);
        performer->queue(FlowResponse::secondButton());
        *authentications = 0;
        DestinationViewModel model = destination(1003);
        model.kind.value = row.kind;
        model.filesystemTypeName = row.filesystem;
        if (row.volumeMounted) {
            model.volumeViewModel =
                VolumeViewModel::local({URL::fileURL("/nowhere/Backup Drive", true), "U"});
            model.volumeViewModel->isMounted = *row.volumeMounted;
        }

        auto handle = followUp(model);
        EXPECT_NO_THROW(handle.wait());

        const auto actions = performer->actionDescriptions();
        ASSERT_EQ(actions.size(), 2u);
        EXPECT_EQ(actions[0], kAlert);
        if (row.decides) {
            EXPECT_EQ(actions[1], kBackup);
            EXPECT_EQ(written(), (Written{.inheritanceDecision = 2,
                                          .inheritanceHostUUID = std::nullopt,
                                          .acknowledged = true}));
            EXPECT_EQ(*authentications, 1);
        } else {
            const auto* alert = performer->actions()[1].as<Settings::ShowAlert>();
            ASSERT_TRUE(alert);
            EXPECT_EQ(alert->alert.messageText, "The disk “Backup Drive” is not connected.");
            EXPECT_EQ(alert->alert.informativeText, "Please connect the disk and try again.");
            EXPECT_EQ(alert->alert.style, ui::AlertStyle::informational);
            EXPECT_EQ(alert->alert.iconName, "application");
            EXPECT_EQ(written(), Written{});
            EXPECT_EQ(*authentications, 0);
        }
    }
}

// A mounted container disk is prepared again as a destination that replaces this one; the follow-up ends
// with that flow, here with the options sheet cancelled.
TEST_F(LastBackupErrorFollowUpTest, AMountedContainerDiskStartsTheReplacementFlow) {
    addMediaDisk(world);
    performer->queue(FlowResponse::secondButton());
    DestinationViewModel model = destination(1003);
    model.volumeViewModel =
        VolumeViewModel::local({URL::fileURL((world->volumesDirectory() / "Media").string(), true), "U"});
    model.volumeViewModel->id = "U";
    model.volumeViewModel->name = "Media";
    model.volumeViewModel->isMounted = true;

    auto handle = followUp(model);
    const Error failure = failureOf(handle);

    EXPECT_TRUE(isCancellation(failure)) << failure.description();
    const auto actions = performer->actionDescriptions();
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions[0], kAlert);
    EXPECT_EQ(actions[1], "Retrieve Destination Options");
    for (const auto& action : actions)
        EXPECT_NE(action, kBackup);
    EXPECT_EQ(written(), Written{}) << "the replacement decides, not a recorded inheritance";
    EXPECT_EQ(*authentications, 0);
}

TEST_F(LastBackupErrorFollowUpTest, TheBaseStationsUtilityOpensAtItsAddressOrWithout) {
    struct Case {
        const char* name;
        std::optional<std::string> address;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"address", "00:11:22:33:44:55", {"openURL brindleupdate://update?macaddr=00:11:22:33:44:55"}},
        {"no address",
         std::nullopt,
         {"find org.keelson.BrindleUtility", "openApplication file:///opt/brindle/BrindleUtility.desktop"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto recorder = std::make_shared<RecordingWorkspace>();
        recorder->install(std::string(HostWorkspace::kBrindleUtilityBundleIdentifier),
                          URL::fileURL("/opt/brindle/BrindleUtility.desktop", false));
        Workspace::setShared(recorder);
        performer = std::make_shared<RecordingFlowPerformer>(configuration);
        performer->queue(FlowResponse::firstButton());
        DestinationViewModel model = destination(1004);
        model.cisternMACAddress = row.address;

        auto handle = followUp(model);
        EXPECT_NO_THROW(handle.wait());

        EXPECT_EQ(recorder->calls(), row.calls);
        EXPECT_EQ(performer->actionDescriptions(), std::vector<std::string>{kAlert});
        EXPECT_EQ(written(), Written{});
    }
}

TEST_F(LastBackupErrorFollowUpTest, AFailedStepEndsTheFollowUpWithItsErrorAndNoBackup) {
    const Error denied("KLAuthorizationErrorDomain", 2, Dictionary{{kLocalizedDescriptionKey, "Denied."}});
    struct Case {
        const char* name;
        std::optional<Error> refusal;
        bool alertFails;
        bool backupFails;
        bool recordMissing;
        std::vector<std::string> actions;
        bool (*expected)(const Error&);
    };
    const Case cases[] = {
        {"authentication refused",
         denied,
         false,
         false,
         false,
         {kAlert},
         [](const Error& e) { return e.is("KLAuthorizationErrorDomain", 2); }},
        {"no record to write",
         std::nullopt,
         false,
         false,
         true,
         {kAlert},
         [](const Error& e) { return e.domain() == kConfigurationErrorDomain; }},
        {"no window for the alert",
         std::nullopt,
         true,
         false,
         false,
         {kAlert},
         [](const Error& e) { return e.is(kPOSIXErrorDomain, EINVAL); }},
        {"the backup start fails",
         std::nullopt,
         false,
         true,
         false,
         {kAlert, kBackup},
         [](const Error& e) { return e.is(kPOSIXErrorDomain, EIO); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        configuration->removeDestinationWithID(kID);
        if (!row.recordMissing) {
            ASSERT_TRUE(configuration->addDestination(storedRecord()));
        }
        performer = std::make_shared<RecordingFlowPerformer>(configuration);
        if (row.alertFails)
            performer->queueFailure(kl_posixErrorWithCode(EINVAL));
        else
            performer->queue(FlowResponse::secondButton());
        if (row.backupFails)
            performer->queueFailure(kl_posixErrorWithCode(EIO));

        auto handle = followUp(destination(501), row.refusal);
        const Error failure = failureOf(handle);

        EXPECT_TRUE(row.expected(failure)) << failure.description();
        EXPECT_EQ(performer->actionDescriptions(), row.actions);
        if (!row.recordMissing && !row.backupFails) {
            EXPECT_EQ(written(), Written{}) << "nothing written";
        }
    }
}

} // namespace
} // namespace kl::test
