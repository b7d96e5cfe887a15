// Host events carried out by the main screen: once the snapshot has what an event needs, and only then.

#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Log/LogRecord.h"
#include "tests/SettingsExtension/Views/MainSettingsTesting.h"
#include "tests/Support/DiskFixtures.h"

#include <gtest/gtest.h>

namespace kl::test {
namespace {

class HostEventTest : public MainSettingsTest {
protected:
    void SetUp() override {
        MainSettingsTest::SetUp();
        addInternalDisk(*world);
        addMediaDisk(*world);
        addOldDrive(*world);
    }
    IntegratedViewModel worldSnapshot() const {
        return IntegratedViewModel::make(*configuration, world->shared());
    }
    std::string volumeID(const std::string& name) const {
        const IntegratedViewModel snapshot = worldSnapshot();
        for (const auto& volume : *snapshot.availableVolumeViewModels)
            if (volume.name == name)
                return volume.id;
        throw std::runtime_error("no volume " + name);
    }
    void send(KLCorvelEvent event) {
        published->event.set(std::move(event));
        screen->waitUntilIdle();
    }
    void endTheFlow() {
        while (sheetID() != "none") {
            screen->button("Cancel").press();
            screen->waitUntilIdle();
        }
    }
};

// An event that comes before its volume waits for the snapshot that offers it, with no further event.
TEST_F(HostEventTest, ASetUpEventWaitsForItsVolume) {
    log::ScopedCapture capture;
    show(snapshotWith());
    send(KLCorvelEvent::setUp(volumeID("Media")));
    EXPECT_EQ(sheetID(), "none");
    EXPECT_TRUE(published->event.get().has_value()) << "still pending";

    published->snapshot.set(worldSnapshot());
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "destinationOptionsSheet") << "the setup of Media started";
    EXPECT_FALSE(published->event.get().has_value());
    EXPECT_TRUE(capture->contains("No pending corvel event to handle")) << "the task ran once more";
    endTheFlow();
}

// Pending when the pane is first shown, before the volume is offered: said so, and carried out later.
TEST_F(HostEventTest, AnEventPendingAtTheStartIsRetriedOnceItsVolumeIsOffered) {
    log::ScopedCapture capture;
    screen->show(
        TestPane{configuration, snapshotWith(), published, true, KLCorvelEvent::setUp(volumeID("Media"))});
    screen->waitUntilIdle();
    EXPECT_TRUE(capture->contains("Will retry handling corvel event "));
    EXPECT_TRUE(published->event.get().has_value());
    published->snapshot.set(worldSnapshot());
    screen->waitUntilIdle();
    EXPECT_EQ(sheetID(), "destinationOptionsSheet");
    endTheFlow();
}

TEST_F(HostEventTest, OfTwoEarlyEventsOnlyTheSecondIsCarriedOut) {
    show(snapshotWith());
    send(KLCorvelEvent::setUp(volumeID("OLD DRIVE")));
    send(KLCorvelEvent::setUp(volumeID("Media")));
    published->snapshot.set(worldSnapshot());
    screen->waitUntilIdle();
    ASSERT_EQ(sheetID(), "destinationOptionsSheet");
    EXPECT_EQ(sheet()->as<MainSettingsView::Sheet::DestinationOptions>()->volumeViewModelID,
              volumeID("Media"));
    endTheFlow();
    EXPECT_EQ(sheetID(), "none") << "nothing else follows";
}

TEST_F(HostEventTest, ShowSettingsIsClearedAndChangesNothing) {
    show(worldSnapshot());
    send(KLCorvelEvent::showSettings());
    EXPECT_FALSE(published->event.get().has_value());
    EXPECT_EQ(sheetID(), "none");
}

// While adding is locked no disk is touched and the event counts as failed.
TEST_F(HostEventTest, ASetUpEventWhileAddingIsLockedTouchesNoDisk) {
    restrict(RestrictedSettingsOptions::kAddDestinations);
    log::ScopedCapture capture;
    show(worldSnapshot());
    send(KLCorvelEvent::setUp(volumeID("OLD DRIVE")));
    ASSERT_TRUE(screen->hasAlert());
    screen->pressAlertButton("OK");
    screen->waitUntilIdle();
    EXPECT_TRUE(capture->contains("Failed to handle corvel event "));
    EXPECT_EQ(KLDisk::initWithMountPoint((*world)->volumesDirectory() / "OLD DRIVE")->partitionScheme(),
              "MBR");
    EXPECT_FALSE(published->event.get().has_value());
}

// A destination's error, followed up: the error's alert with its recovery options.
TEST_F(HostEventTest, AShowErrorEventFollowsTheErrorUp) {
    DestinationViewModel failed = destinationViewModel("E", "Errant");
    failed.lastBackupResultCode = 4242;
    failed.userVisibleError =
        Error("org.keelson.backup.error", 4242,
              Dictionary{{kLocalizedDescriptionKey, "The backup to “Errant” failed."},
                         {kLocalizedRecoveryOptionsKey, Array{"Back Up Later", "Back Up Now"}}});
    log::ScopedCapture capture;
    show(snapshotWith());
    send(KLCorvelEvent::showErrorForDestinationID("E"));
    EXPECT_FALSE(screen->hasAlert()) << "the destination is not in the snapshot yet";
    published->snapshot.set(snapshotWith({failed}));
    screen->waitUntilIdle();
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(), "The backup to “Errant” failed.");
    screen->pressAlertButton("Back Up Later");
    screen->waitUntilIdle();
    EXPECT_TRUE(capture->contains("Failed to properly handle recovery options for error: "));
    EXPECT_FALSE(published->event.get().has_value());
}

} // namespace
} // namespace kl::test
