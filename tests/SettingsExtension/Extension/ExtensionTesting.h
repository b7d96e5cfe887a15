#pragma once

#include "Platform/Keelson/AdminConfiguration.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/AsyncStream.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "SettingsExtension/Extension/SettingsPaneController.h"
#include "tests/Support/TestWorld.h"

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kl::test {

// The world's backup disk, "Harbour Backups" on a container.
inline void addHarbourBackupDisk(const TestWorld& world) {
    world.addDisk({.mediaName = "Backup Drive",
                   .layout = world::NewDisk::Layout::Container,
                   .volumes = {{.name = "Harbour Backups", .roles = {world::kVolumeRoleBackup}}}});
}

// A destination on that disk, as an administrator's configuration stores it.
inline void addHarbourDestination(const TestWorld& world) {
    AdminConfiguration configuration;
    Error error;
    const auto destination = BackupDestination::initNewDestinationWithMountPoint(
        URL::fileURL((world->volumesDirectory() / "Harbour Backups").string(), true), configuration, &error);
    ASSERT_TRUE(destination) << error.description();
    ASSERT_TRUE(configuration.addDestination(*destination, &error)) << error.description();
}

// Streams of snapshots that a test feeds and ends by hand, one per time the controller asks for a stream.
class FakeModelStreams {
public:
    using Stream = AsyncThrowingStream<IntegratedViewModel>;

    // Streams the test prepared in advance are handed out first, in order; after them each request gets a
    // fresh open stream.
    void prepare(std::function<void(const Stream::Continuation&)> feed) {
        _prepared.push_back(std::move(feed));
    }

    SettingsPaneController::ModelStreamSource source() {
        return [this](std::shared_ptr<KLConfiguration>) {
            auto parts = Stream::makeStream();
            ++requests;
            if (!_prepared.empty()) {
                auto feed = std::move(_prepared.front());
                _prepared.erase(_prepared.begin());
                feed(parts.continuation);
            }
            _open.push_back(parts.continuation);
            return std::move(parts.stream);
        };
    }

    // The producer end of the stream handed out last.
    const Stream::Continuation& current() const { return _open.back(); }

    int requests = 0;

private:
    std::vector<std::function<void(const Stream::Continuation&)>> _prepared;
    std::vector<Stream::Continuation> _open;
};

// A snapshot told apart from others by one number.
inline IntegratedViewModel snapshotNumbered(uint64_t number) {
    IntegratedViewModel snapshot;
    snapshot.recommendedDestinationCapacity = number;
    return snapshot;
}

// A manual main queue, a world of its own and a controller on fake streams, with the log captured.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue = MainActor::installManualQueue();
        controller = SettingsPaneController::make(std::make_shared<AdminConfiguration>(), streams.source());
    }
    void TearDown() override { MainActor::runUntilQuiescent(); }

    log::ScopedCapture logs;
    TestWorld world;
    std::shared_ptr<ManualMainQueue> queue;
    FakeModelStreams streams;
    std::shared_ptr<SettingsPaneController> controller;
};

} // namespace kl::test
