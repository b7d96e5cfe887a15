/*
 * Supplies the fixture and the recording delegate that disk management tests build on. SetUp
 * installs a manual main queue, opens a session on the test's world, schedules it on the main
 * actor and gives it to a manager that reports to the delegate. Helpers add ready-made disks
 * holding one file, and find disks, volumes and mount points. The delegate guards its list with a
 * mutex and hands out copies, so a test can read while callbacks still arrive.
 */
#pragma once

#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Services/DiskManagement/DMBramble.h"
#include "Platform/Services/DiskManagement/DMManager.h"
#include "Platform/Services/DiskManagement/DMStratum.h"
#include "Platform/Services/World/DiskModel.h"
#include "tests/Support/TestWorld.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kl::test {

// Records what a manager tells, in order, with the thread each callback came on. Tolerates a null disk,
// which operations asked about none pass on.
class RecordingDelegate final : public DMAsyncDelegate {
public:
    // The callbacks fill this by position, so reordering the fields would shift their values. What
    // a callback does not supply keeps its default: a "started" event has percent 0 and mainError
    // 0.
    struct Event {
        std::string kind; // "started", "progress", "message", "finished"
        std::string device;
        bool barberPole = false;
        float percent = 0;
        int32_t mainError = 0;
        int32_t detailError = 0;
        std::optional<Dictionary> dictionary;
        bool onMainActor = false;
        std::thread::id thread;
    };

    void dmAsyncStartedForDisk(const DSDiskRef& disk) override { add({"started", deviceOf(disk)}); }
    void dmAsyncProgressForDisk(const DSDiskRef& disk, bool barberPole, float percent) override {
        add({"progress", deviceOf(disk), barberPole, percent});
    }
    // Keeps only that a message came and for which device; its text and dictionary are dropped.
    void dmAsyncMessageForDisk(const DSDiskRef& disk, const std::string&, const Dictionary&) override {
        add({"message", deviceOf(disk)});
    }
    void dmAsyncFinishedForDisk(const DSDiskRef& disk, int32_t mainError, int32_t detailError,
                                const std::optional<Dictionary>& dictionary) override {
        add({"finished", deviceOf(disk), false, 0, mainError, detailError, dictionary});
    }

    // Returns a copy made under the lock, so callers can iterate while further callbacks append.
    std::vector<Event> events() const {
        std::lock_guard lock(_mutex);
        return _events;
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _events.clear();
    }
    // Must not hold the lock itself: events() takes it, and a std::mutex cannot be locked twice by
    // one thread.
    std::vector<std::string> kinds() const {
        std::vector<std::string> result;
        for (const Event& event : events())
            result.push_back(event.kind);
        return result;
    }
    std::vector<Event> eventsOfKind(std::string_view kind) const {
        std::vector<Event> found;
        for (const Event& event : events())
            if (event.kind == kind)
                found.push_back(event);
        return found;
    }
    // The one finished event; fails the test when there is not exactly one.
    Event finished() const {
        const auto found = eventsOfKind("finished");
        EXPECT_EQ(found.size(), 1u);
        // EXPECT does not stop the test, so something has to be returned: a default Event when
        // there is none, the last one when there are several.
        return found.empty() ? Event{} : found.back();
    }

private:
    static std::string deviceOf(const DSDiskRef& disk) { return disk ? disk->device() : "(none)"; }
    void add(Event event) {
        // Read here, on the callback's own thread; by the time a test looks at the event this
        // could no longer be found out.
        event.onMainActor = MainActor::shared().isCurrent();
        event.thread = std::this_thread::get_id();
        std::lock_guard lock(_mutex);
        _events.push_back(std::move(event));
    }
    // Mutable so that the const readers can lock it.
    mutable std::mutex _mutex;
    std::vector<Event> _events;
};

// A world, a session scheduled on the (manual) main run loop, a manager and a recording delegate.
class DiskTest : public ::testing::Test {
public: // the case tables of parameterized tests call in
    void SetUp() override {
        // Comes first so that the session is scheduled on a main actor whose queue the test
        // already controls.
        mainQueue = MainActor::installManualQueue();
        session = DSSessionCreate(world.shared());
        ASSERT_TRUE(session);
        DSSessionScheduleWithRunLoop(session, MainActor::shared(), kDSDefaultRunLoopMode);
        manager = DMManager::create();
        ASSERT_TRUE(manager);
        manager->setDefaultDSSession(session);
        manager->setDelegate(delegate);
    }
    void TearDown() override {
        // Runs the work still queued on the main actor while manager, session and delegate exist,
        // and only then ends the manager.
        MainActor::runUntilQuiescent();
        manager->done();
    }

    DSDiskRef disk(const std::string& device) const { return DSDiskCreateFromDeviceName(session, device); }
    // Loads the world again on each call, so the result is a snapshot that later operations do not
    // update. A failed load fails the test and gives an empty set.
    world::DiskSet disks() const {
        Error error;
        auto set = world::loadDisks(*world, &error);
        EXPECT_TRUE(set) << error.localizedDescription();
        return set.value_or(world::DiskSet{});
    }
    // The result points into the given set, so keep that set in a variable while using it. The
    // first match wins when names repeat; null means no match.
    const world::VolumeRecord* volumeNamed(const world::DiskSet& set, std::string_view name) const {
        for (const auto& location : set.volumes())
            if (set.volume(location)->name == name)
                return set.volume(location);
        return nullptr;
    }
    // Only joins the path; the volume need not exist or be mounted.
    std::filesystem::path mountPoint(std::string_view name) const { return world->volumesDirectory() / name; }
    // Counts direct children only. With the error code, a missing folder yields an end iterator
    // and so 0, not an exception.
    static size_t entries(const std::filesystem::path& folder) {
        std::error_code code;
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder, code), {}));
    }

    // An external disk with one plain legacy volume holding a file.
    world::DiskRecord addPlankDisk(const std::string& name = "Old Drive") {
        auto added = world.addDisk({.mediaName = name,
                                    .scheme = world::PartitionScheme::MBR,
                                    .volumes = {{.name = name, .personality = "Plank Journaled"}}});
        TestWorld::writeFile(mountPoint(name) / "notes.txt", "old data");
        return added;
    }
    // An external disk with a container holding one volume with data.
    world::DiskRecord addContainerDisk(const std::string& name = "Shared", int64_t size = 500'000'000'000) {
        // Disk and volume get different names, such as "Shared Drive" and "Shared", so a mix-up of
        // the two shows in a test.
        auto added = world.addDisk({.mediaName = name + " Drive",
                                    .size = size,
                                    .layout = world::NewDisk::Layout::Container,
                                    .volumes = {{.name = name}}});
        TestWorld::writeFile(mountPoint(name) / "photo.jpg", "jpeg bytes");
        return added;
    }

    // Declared first and so destroyed last, after the session and manager that work on it.
    TestWorld world;
    std::shared_ptr<ManualMainQueue> mainQueue;
    DSSessionRef session;
    std::shared_ptr<DMManager> manager;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

} // namespace kl::test
