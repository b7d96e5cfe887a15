// The pane on a real world and the framework's real stream, when the world is in trouble: damaged files,
// an injected stream failure.
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Keelson/AdminConfiguration.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/Authorization/AuthenticatedOperation.h"
#include "Platform/UI/Headless/HeadlessScreen.h"
#include "SettingsExtension/Extension/SettingsPaneController.h"
#include "SettingsExtension/Extension/SettingsPaneView.h"
#include "tests/SettingsExtension/Extension/ExtensionTesting.h"
#include "tests/Support/AuthorizationFakes.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kl::test {
namespace {

namespace fs = std::filesystem;

class PaneOnTroubledWorld : public ::testing::Test {
protected:
    void SetUp() override {
        MainActor::installManualQueue();
        AuthenticatedOperation::setBackend(std::make_shared<AllowingAuthorization>());
        addHarbourBackupDisk(world);
        addHarbourDestination(world);
    }
    void TearDown() override {
        screen.reset();
        MainActor::runUntilQuiescent();
        AuthenticatedOperation::setBackend(nullptr);
    }

    void showPane() {
        screen = std::make_unique<ui::HeadlessScreen>();
        screen->show(SettingsPaneView{SettingsPaneController::make()});
        screen->waitUntilIdle();
    }
    // Steps the main actor until the condition holds; the stream's own thread delivers meanwhile.
    bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            screen->waitUntilIdle();
            if (condition())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    log::ScopedCapture logs;
    TestWorld world;
    std::unique_ptr<ui::HeadlessScreen> screen;
};

TEST_F(PaneOnTroubledWorld, NamesTheDamagedFileInsteadOfShowingAnEmptyPane) {
    struct Case {
        const char* name;
        fs::path file;
        const char* shown;
    };
    const Case cases[] = {
        {"the backup settings", "prefs/org.keelson.backup.plist",
         "The backup settings file “prefs/org.keelson.backup.plist” is damaged, so the settings cannot be "
         "shown or changed. Repair or remove the file."},
        {"a disk of the world", "disks/disk2.plist",
         "The world file “disks/disk2.plist” is damaged: it is not a property list."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = world.root() / c.file;
        const std::string kept = [&] {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        TestWorld::writeFile(path, "<plist><dict><key>Destinations");
        showPane();
        EXPECT_TRUE(screen->shows("Some Backup Files Cannot Be Read")) << screen->dump();
        EXPECT_TRUE(screen->shows(c.shown)) << screen->dump();
        // Nothing on offer reads as the damage, not as "no destinations".
        screen->button(screen->shows("Add Backup Disk…") ? "Add Backup Disk…" : "Add").press();
        screen->waitUntilIdle();
        EXPECT_TRUE(screen->shows("Set Up Disk…")) << screen->dump();
        if (c.file.parent_path() == "disks") {
            EXPECT_FALSE(screen->shows("No Available Keelson Destinations")) << screen->dump();
            EXPECT_TRUE(screen->shows(c.shown)) << screen->dump();
        }
        screen->button("Cancel").press();
        screen->waitUntilIdle();

        // Repaired, the notice goes.
        TestWorld::writeFile(path, kept);
        EXPECT_TRUE(eventually([&] { return !screen->shows("Some Backup Files Cannot Be Read"); }))
            << screen->dump();
        EXPECT_TRUE(screen->shows("Harbour Backups")) << screen->dump();
        screen.reset();
        MainActor::runUntilQuiescent();
    }
}

TEST_F(PaneOnTroubledWorld, AnInjectedStreamFailureRestartsTheStreamAndKeepsTheLastSnapshotOnScreen) {
    showPane();
    ASSERT_TRUE(eventually([&] { return screen->shows("Harbour Backups"); })) << screen->dump();

    // As `keelson-world set-fault` does it while the pane runs: the restarted stream's first snapshot is
    // held, so what the screen shows meanwhile is the failed stream's last one.
    ASSERT_TRUE(world->setFault({"Keelson", "firstSnapshot.hold", 600'000, 1}));
    ASSERT_TRUE(world->setFault({"Keelson", "viewModelStream", EIO, 1}));
    const std::string line =
        "Failed to monitor changes! " + kl_posixErrorWithCode(EIO).description() + ". Restarting stream...";
    ASSERT_TRUE(eventually([&] { return logs->contains(line); })) << "nothing logged the restart";
    ASSERT_TRUE(eventually([&] { return world->faults()->empty(); })) << "the restarted stream took the hold";
    screen->waitUntilIdle();
    EXPECT_TRUE(screen->shows("Harbour Backups")) << screen->dump();
    EXPECT_TRUE(screen->shows("Options…")) << screen->dump();
    EXPECT_EQ(logs->count("Failed to monitor changes!"), 1u) << "the fault fails the stream once";
}

// A held first snapshot still comes, with what changed while it was held.
TEST_F(PaneOnTroubledWorld, AHeldFirstSnapshotComesWhenTheHoldEnds) {
    ASSERT_TRUE(world->setFault({"Keelson", "firstSnapshot.hold", 50, 1}));
    showPane();
    EXPECT_TRUE(logs->contains("Holding the first snapshot for 50 ms, as injected"));
    ASSERT_TRUE(eventually([&] { return screen->shows("Harbour Backups"); })) << screen->dump();
    EXPECT_TRUE(world->faults()->empty());
}

} // namespace
} // namespace kl::test
