// The follow-up of a failed backup as the user meets it: the failure is the daemon's own (injected into a
// real backup attempt), the destination is what the framework makes of the daemon's status, and each button
// of the alert leads to its recovery.

#include "Daemon/BackupDaemon.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "SettingsExtension/Utility/HostWorkspace.h"
#include "SettingsExtension/Utility/LastBackupErrorFollowUp.h"
#include "tests/Daemon/DaemonTesting.h"
#include "tests/Support/RecordingFlowPerformer.h"
#include "tests/Support/RecordingWorkspace.h"
#include "tests/Support/TestWorld.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace kl::test {
namespace {

namespace fs = std::filesystem;
using Settings::FlowResponse;

Task<void> runNow(std::function<Task<void>()> operation) {
    auto run = operation();
    co_await std::move(run);
}

class FollowUpFromDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        Workspace::setShared(workspace);
        workspace->install(std::string(HostWorkspace::kBrindleUtilityBundleIdentifier),
                           URL::fileURL("/opt/brindle/BrindleUtility.desktop", false));
        const auto made = backUpDataToBackups(world, *configuration);
        ASSERT_FALSE(made.destinationID.empty());
        write(made.source / "a.txt", "alpha");
        id = made.destinationID;
        original = configuration->destination(id);
        daemon = startedDaemon(world);
        ASSERT_TRUE(daemon);
    }
    void TearDown() override {
        MainActor::runUntilQuiescent();
        daemon.reset();
        Workspace::setShared(nullptr);
    }

    // The destination as the pane shows it after the daemon's attempt failed with `code`.
    DestinationViewModel failedWith(int64_t code) {
        EXPECT_TRUE(world->setFault({"keelsond", "backup", code, 1}));
        EXPECT_EQ(backUpToTheEnd(*daemon, id).value("LastBackupResultCode").int64(), code);
        const auto model = IntegratedViewModel::make(*configuration, world.shared());
        const auto* shown = model.destinationViewModels.find(id);
        EXPECT_TRUE(shown);
        return shown ? *shown : DestinationViewModel{};
    }

    ScopedLanguageOverride english{{"en"}};
    std::shared_ptr<ManualMainQueue> mainQueue = MainActor::installManualQueue();
    TestWorld world{computerNamed("Studio")};
    std::shared_ptr<KLConfiguration> configuration = std::make_shared<KLConfiguration>(
        std::make_shared<WorldUserUtilities>(world.shared()), world.shared());
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::unique_ptr<daemon::BackupDaemon> daemon;
    std::string id;
    std::optional<BackupDestination> original;
    log::ScopedCapture capture;
};

TEST_F(FollowUpFromDaemonTest, EachButtonOfTheDaemonsErrorLeadsToItsRecovery) {
    struct Case {
        const char* name;
        int64_t code;
        std::vector<std::string> buttons; // as the daemon offers them
        std::optional<FlowResponse> answer;
        std::string next;      // the action after the alert; "" for none
        const char* recordKey; // what the answer writes into the record, or null
        bool opensUtility;
        bool logsRecovery;
    };
    const std::string backup = "Start Backup to " + id;
    const Case cases[] = {
        {"53 enter password",
         53,
         {"Enter Password", "Back Up Later"},
         FlowResponse::firstButton(),
         "Update password for " + id,
         nullptr,
         false,
         false},
        {"501 new backup",
         501,
         {"Back Up Later", "Start New Backup"},
         FlowResponse::secondButton(),
         backup,
         kDestinationHealthCheckDecisionKey,
         false,
         false},
        {"501 later",
         501,
         {"Back Up Later", "Start New Backup"},
         FlowResponse::firstButton(),
         "",
         nullptr,
         false,
         false},
        {"1003 new backup",
         1003,
         {"Start New Backup", "Inherit Backups"},
         FlowResponse::firstButton(),
         backup,
         kDestinationInheritanceDecisionKey,
         false,
         false},
        {"1003 inherit",
         1003,
         {"Start New Backup", "Inherit Backups"},
         FlowResponse::secondButton(),
         backup,
         kDestinationInheritanceDecisionKey,
         false,
         false},
        {"1004 utility",
         1004,
         {"Open Base Station Utility", "Back Up Later"},
         FlowResponse::firstButton(),
         "",
         nullptr,
         true,
         false},
        {"1008 trust",
         1008,
         {"Trust This Disk", "Back Up Later"},
         FlowResponse::firstButton(),
         backup,
         kDestinationTrustedUUIDsKey,
         false,
         false},
        {"other code",
         4242,
         {"Back Up Later", "Back Up Now"},
         FlowResponse::secondButton(),
         "",
         nullptr,
         false,
         true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const DestinationViewModel shown = failedWith(row.code);
        ASSERT_TRUE(shown.userVisibleError) << shown.description();
        EXPECT_EQ(shown.volumeUUID, original->volumeUUID()) << "where a new password of its volume goes";
        auto performer = std::make_shared<RecordingFlowPerformer>(configuration);
        performer->queue(row.answer);
        const size_t calls = workspace->calls().size();
        capture->clear();

        KLConfiguration::Authenticator authenticator = runNow;
        auto handle = spawn(MainActor::shared(), &kl::followUpAboutLastBackupError,
                            std::shared_ptr<SettingsFlowPerformer>(performer), shown, authenticator);
        try {
            handle.wait();
        } catch (const Error& error) {
            EXPECT_TRUE(isCancellation(error)) << error.description(); // the password sheet, unanswered
        }

        const auto actions = performer->actionDescriptions();
        ASSERT_FALSE(actions.empty());
        const auto* alert = performer->actions().front().as<Settings::ShowAlert>();
        ASSERT_TRUE(alert) << actions.front();
        EXPECT_EQ(alert->alert.messageText, shown.userVisibleError->localizedDescription());
        std::vector<std::string> buttons;
        for (const auto& button : alert->alert.buttons)
            buttons.push_back(button.title);
        EXPECT_EQ(buttons, row.buttons);
        if (row.next.empty()) {
            EXPECT_EQ(actions.size(), 1u) << actions.back();
        } else {
            ASSERT_GE(actions.size(), 2u);
            EXPECT_EQ(actions[1].substr(0, row.next.size()), row.next);
        }
        const auto record = configuration->destination(id);
        ASSERT_TRUE(record);
        if (row.recordKey) {
            const Value* before = original->dictionary().find(row.recordKey);
            const Value* after = record->dictionary().find(row.recordKey);
            ASSERT_TRUE(after) << record->dictionary().description();
            EXPECT_TRUE(!before || *before != *after) << "the answer wrote nothing new";
        }
        if (row.code == 1008) {
            // Trusting forgets the disks trusted before; the daemon trusts the one it finds next.
            const Value* trusted = record->dictionary().find(kDestinationTrustedUUIDsKey);
            ASSERT_TRUE(trusted && trusted->array());
            EXPECT_TRUE(trusted->array()->empty());
        }
        EXPECT_EQ(workspace->calls().size() > calls, row.opensUtility);
        EXPECT_EQ(!capture->recordsWithTag("ErrorSheetController").empty(), row.logsRecovery);

        // The next case starts from the record as it was set up.
        world->clearFaults();
        configuration->removeDestinationWithID(id);
        ASSERT_TRUE(configuration->addDestination(*original));
    }
}

} // namespace
} // namespace kl::test
