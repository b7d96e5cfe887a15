/*
 * Exercises the watching of a preferences folder, both through a callback and through an
 * asynchronous stream. The tests change real files in a temporary world, then run a hand-driven
 * main queue so that pending reports reach them. Because noticing a change and delivering it are
 * separate steps, a test can look at, or interfere with, the moment between them.
 */
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/Services/Preferences/PreferencesWatcher.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr char kDomain[] = "org.keelson.backup";

class PreferencesWatcherTest : public testing::Test {
protected:
    void SetUp() override { mainQueue = kl::MainActor::installManualQueue(); }

    // Drives the main queue until `done` holds or two seconds have passed.
    template <class Predicate>
    bool driveUntil(Predicate done) {
        // The condition is tested before the clock, so one that already holds returns true without
        // running the queue. The short sleep between rounds leaves the watcher time to notice a
        // change, and a timeout returns false for the caller to assert on.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            mainQueue->runUntilIdle();
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    kl::test::TestWorld world;
    std::shared_ptr<kl::ManualMainQueue> mainQueue;
    // Filled by callbacks that capture the fixture, so each watcher is a local of its test body
    // and is gone before this vector is.
    std::vector<std::string> seen;
};

TEST_F(PreferencesWatcherTest, AChangeInAnotherProcessIsReportedOnTheMainActorByItsDomain) {
    auto watcher = kl::PreferencesWatcher::start(
        world->prefsDirectory(),
        [this](const std::string& domain) {
            EXPECT_TRUE(kl::MainActor::shared().isCurrent());
            seen.push_back(domain);
        },
        kl::MainActor::shared());
    ASSERT_TRUE(watcher);

    // A writer of its own, as the daemon is.
    const pid_t child = ::fork();
    // The child leaves through _exit so that it runs neither the fixture's teardown nor the exit
    // handlers copied from the parent. Its status carries the result of the write: 0 for success,
    // 1 for failure.
    if (child == 0) {
        kl::WorldUserUtilities writer(world.shared());
        ::_exit(writer.setMachineIntValue(3600, "Interval", kDomain) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_TRUE(seen.empty()) << "reported only when the main actor runs";
    ASSERT_TRUE(driveUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front(), kDomain);
}

TEST_F(PreferencesWatcherTest, OnlyDomainFilesCountAndNothingIsReportedAfterTheWatcherWent) {
    auto watcher = kl::PreferencesWatcher::start(
        world->prefsDirectory(), [this](const std::string& domain) { seen.push_back(domain); },
        kl::MainActor::shared());
    ASSERT_TRUE(watcher);
    // Both decoys are written before the real change: one lacks the .plist ending, the other
    // starts with a dot and has a suffix after it.
    std::ofstream(world->prefsDirectory() / "notes.txt") << "not a domain";
    std::ofstream(world->prefsDirectory() / ".org.keelson.backup.plist.AbC123") << "a temporary";
    kl::WorldUserUtilities(world.shared()).setMachineBOOLValue(true, "Flag", "org.keelson.other");
    ASSERT_TRUE(driveUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<std::string>{"org.keelson.other"});

    // Reported but not yet delivered when the watcher goes: never delivered.
    kl::WorldUserUtilities(world.shared()).setMachineBOOLValue(true, "Flag", kDomain);
    // The pause gives the change time to be noticed while the queue stands still. The watcher must
    // go before the queue runs, or the report would be delivered.
    std::this_thread::sleep_for(100ms);
    watcher.reset();
    mainQueue->runUntilIdle();
    EXPECT_EQ(seen, std::vector<std::string>{"org.keelson.other"});
}

// The stream is passed by pointer, so it must outlive the task; both callers wait for the result
// first. A stream that ends without a change gives an empty string.
kl::Task<std::string> firstChange(kl::AsyncStream<std::string>* stream) {
    auto domain = co_await stream->next();
    co_return domain.value_or("");
}

TEST_F(PreferencesWatcherTest, TheStreamYieldsChangedDomainsUntilItsConsumerGoes) {
    auto stream = kl::PreferencesWatcher::changes(world->prefsDirectory());
    auto reading = kl::spawn(kl::MainActor::shared(), firstChange, &stream);
    // Lets the reader start waiting on the stream before the write happens.
    mainQueue->runUntilIdle();
    kl::WorldUserUtilities(world.shared()).setMachineIntValue(1, "One", kDomain);
    EXPECT_EQ(reading.wait(), kDomain);
    // Dropping the stream stops the watching thread (a leak or a hang here would show under the sanitizers).
    stream = kl::AsyncStream<std::string>();
}

TEST_F(PreferencesWatcherTest, AFolderThatCannotBeWatchedIsAnError) {
    const auto blocked = world.root() / "file-not-folder";
    std::ofstream(blocked) << "x";
    kl::Error error;
    EXPECT_FALSE(kl::PreferencesWatcher::start(
        blocked, [](const std::string&) {}, kl::MainActor::shared(), &error));
    EXPECT_FALSE(error.localizedDescription().empty());
    // With no error argument here, the failure shows as a stream that ends at once.
    auto stream = kl::PreferencesWatcher::changes(blocked);
    EXPECT_EQ(kl::spawn(kl::MainActor::shared(), firstChange, &stream).wait(), "");
}

} // namespace
