// The window host starts the first snapshot's stream before it makes the pane's controller: the pane must
// show the world as it is when shown, not as it was when the stream started, and only one controller takes
// the prepared stream.
#include "Platform/Keelson/AdminConfiguration.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/Authorization/AuthenticatedOperation.h"
#include "Platform/UI/Headless/HeadlessScreen.h"
#include "SettingsExtension/Extension/SettingsPaneController.h"
#include "SettingsExtension/Extension/SettingsPaneView.h"
#include "tests/SettingsExtension/Extension/ExtensionTesting.h"
#include "tests/Support/AuthorizationFakes.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace kl::test {
namespace {

class PreparedFirstSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        MainActor::installManualQueue();
        AuthenticatedOperation::setBackend(std::make_shared<AllowingAuthorization>());
        addHarbourBackupDisk(world);
    }
    void TearDown() override {
        screens.clear();
        MainActor::runUntilQuiescent();
        AuthenticatedOperation::setBackend(nullptr);
    }

    ui::HeadlessScreen& showPane() {
        screens.push_back(std::make_unique<ui::HeadlessScreen>());
        screens.back()->show(SettingsPaneView{SettingsPaneController::make()});
        screens.back()->waitUntilIdle();
        return *screens.back();
    }
    // Steps the main actor until the condition holds; the stream's own thread delivers meanwhile.
    static bool eventually(ui::HeadlessScreen& screen, const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            screen.waitUntilIdle();
            if (condition())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    TestWorld world;
    std::vector<std::unique_ptr<ui::HeadlessScreen>> screens;
};

TEST_F(PreparedFirstSnapshot, AChangeMadeAfterThePreparationIsShownAndALaterPaneReadsAfresh) {
    SettingsPaneController::prepareFirstSnapshot();
    // Long enough for the prepared stream to have read its first snapshot, before the destination.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    addHarbourDestination(world);

    auto& first = showPane();
    EXPECT_TRUE(eventually(first, [&] { return first.shows("Harbour Backups"); })) << first.dump();

    // The prepared stream is taken once: a second pane has a stream of its own, and both follow the world.
    auto& second = showPane();
    EXPECT_TRUE(eventually(second, [&] { return second.shows("Harbour Backups"); })) << second.dump();
}

} // namespace
} // namespace kl::test
