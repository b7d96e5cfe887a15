/*
 * Runs the pane's stream monitoring against scripted model streams and checks which snapshots
 * reach the controller, what is logged and when the task ends. Two tests spawn monitorModelStream
 * on the main actor and turn its queue by hand; the last lets a headless screen start and stop it
 * by showing and replacing the view. Streams are prepared before the task runs and are used up in
 * order. The request after the last prepared stream gets one that stays open, which the test feeds
 * through streams.current().
 */
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/UI/Headless/HeadlessScreen.h"
#include "Platform/UI/Nodes.h"
#include "SettingsExtension/Extension/SettingsPaneView.h"
#include "tests/SettingsExtension/Extension/ExtensionTesting.h"

namespace kl::test {
namespace {

using ModelStreamTask = ControllerTest;

// Built the same on each call, so the log check below can rebuild the expected text from a fresh
// copy.
Error streamFailure() {
    return Error("KLTestErrorDomain", 7, Dictionary{{kLocalizedDescriptionKey, "The stream broke."}});
}

// The value the snapshot had before each assignment: observers are told before the store.
struct SnapshotHistory {
    // The callback captures this, so a history must stay at its address while it is subscribed.
    explicit SnapshotHistory(const std::shared_ptr<SettingsPaneController>& controller) {
        subscription = controller->objectWillChange().subscribe([this, controller] {
            const auto& snapshot = controller->integratedViewModel();
            // -1 marks the time before any snapshot. The checks rely on snapshotNumbered(n)
            // carrying n as its recommended capacity.
            before.push_back(snapshot ? static_cast<int64_t>(*snapshot->recommendedDestinationCapacity) : -1);
        });
    }
    std::vector<int64_t> before;
    // Declared last so that it is destroyed first, before the vector its callback writes to.
    std::unique_ptr<ObjectWillChangePublisher::Subscription> subscription;
};

TEST_F(ModelStreamTask, EndedAndFailedStreamsAreStartedAgainAtOnceKeepingTheLastSnapshot) {
    streams.prepare([](const auto& feed) {
        feed.yield(snapshotNumbered(1));
        feed.yield(snapshotNumbered(2));
        feed.finish();
    });
    streams.prepare([](const auto& feed) {
        feed.yield(snapshotNumbered(3));
        feed.finish(std::make_exception_ptr(ErrorException(streamFailure())));
    });
    // This stream fails without a value, so snapshot 3 has to survive a restart that brings
    // nothing new.
    streams.prepare(
        [](const auto& feed) { feed.finish(std::make_exception_ptr(ErrorException(streamFailure()))); });
    // Subscribed before the task is spawned, or the first change, from no snapshot to 1, would be
    // missed.
    SnapshotHistory history(controller);

    auto task = spawn(MainActor::shared(), TaskPriority::userInitiated, SettingsPaneView::monitorModelStream,
                      controller);
    MainActor::runUntilQuiescent();
    // One stream that ends and two that fail make three restarts, and the fourth request meets the
    // open stream.
    EXPECT_EQ(streams.requests, 4) << "two ends and one failure before the open fourth stream";
    // Three stores (1, 2, 3) leave the three earlier values -1, 1, 2. A reset between streams
    // would add an entry.
    EXPECT_EQ(history.before, (std::vector<int64_t>{-1, 1, 2})) << "never reset to none between streams";
    EXPECT_EQ(controller->integratedViewModel(), snapshotNumbered(3));

    const auto errors = logs->recordsWithTag("SettingsPaneView");
    ASSERT_EQ(errors.size(), 2u) << "one line per failure, none for a stream that ends";
    for (const auto& record : errors) {
        EXPECT_EQ(record.level, log::Level::Error);
        EXPECT_EQ(record.message,
                  "Failed to monitor changes! " + streamFailure().description() + ". Restarting stream...");
    }

    streams.current().yield(snapshotNumbered(4));
    MainActor::runUntilQuiescent();
    EXPECT_EQ(controller->integratedViewModel(), snapshotNumbered(4));

    // Cancelling only marks the task; it finishes when the queue runs again.
    task.cancel();
    MainActor::runUntilQuiescent();
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(streams.requests, 4) << "a cancelled task asks for no new stream";
    EXPECT_EQ(controller->integratedViewModel(), snapshotNumbered(4));
}

// A stream that ends as soon as it is made is restarted without limit, yet the main actor still serves
// everything else in between.
TEST_F(ModelStreamTask, StreamsThatEndAtOnceDoNotStarveTheMainActor) {
    for (int i = 0; i < 200; ++i)
        streams.prepare([](const auto& feed) { feed.finish(); });
    auto task = spawn(MainActor::shared(), SettingsPaneView::monitorModelStream, controller);
    ASSERT_TRUE(queue->runNext()); // the task starts, meets an ended stream and lets others go first
    bool otherJobRan = false;
    MainActor::shared().enqueue(Job([&] { otherJobRan = true; }));
    // The loop stops as soon as the job has run, and three turns are the most it may wait behind
    // the restarting task.
    for (int turn = 0; turn < 3 && !otherJobRan; ++turn)
        queue->runNext();
    EXPECT_TRUE(otherJobRan);
    // Far fewer than 200 requests shows that the job ran between restarts and not after the
    // prepared streams were used up.
    EXPECT_LT(streams.requests, 10);
    MainActor::runUntilQuiescent();
    // 200 streams that end at once plus the open one on which the task then waits.
    EXPECT_EQ(streams.requests, 201);
    EXPECT_FALSE(task.isFinished());
    task.cancel();
    MainActor::runUntilQuiescent();
    EXPECT_TRUE(task.isFinished());
}

using PaneView = ControllerTest;

// The root view on a headless screen: the stream runs while the view is shown, and the controller's changes
// render it again.
TEST_F(PaneView, TheStreamRunsWhileTheViewIsShownAndItsSnapshotsRenderTheScreen) {
    auto screen = std::make_unique<ui::HeadlessScreen>();
    screen->show(SettingsPaneView{controller});
    screen->waitUntilIdle();
    EXPECT_EQ(streams.requests, 1);
    EXPECT_EQ(controller->objectWillChange().observerCount(), 1u);
    // Before the first snapshot: the header alone.
    EXPECT_TRUE(screen->shows("Keelson"));
    EXPECT_FALSE(screen->shows("Add Backup Disk…"));
    EXPECT_FALSE(screen->shows("Options…"));
    // Only growth is compared later, so the test does not depend on how many renders the first
    // display took.
    const auto rendersBefore = screen->host().renderCount();

    streams.current().yield(snapshotNumbered(5));
    screen->waitUntilIdle();
    EXPECT_EQ(controller->integratedViewModel(), snapshotNumbered(5));
    EXPECT_GT(screen->host().renderCount(), rendersBefore) << "a published change renders the pane";
    EXPECT_TRUE(screen->shows("Keelson"));
    EXPECT_TRUE(screen->shows("Add Backup Disk…")) << screen->dump();

    // Putting another view in its place ends the stream task and the observation.
    struct Elsewhere {
        ui::Node body(ui::Context&) const { return ui::Text("Elsewhere"); }
    };
    // Elsewhere neither observes the controller nor starts a task, so both counts must fall to
    // zero.
    screen->show(Elsewhere{});
    screen->waitUntilIdle();
    EXPECT_EQ(screen->host().runningTaskCount(), 0u);
    EXPECT_EQ(controller->objectWillChange().observerCount(), 0u);
    // yield reports false when nobody consumes the stream any more, so snapshot 6 is lost and 5
    // stays.
    EXPECT_FALSE(streams.current().yield(snapshotNumbered(6))) << "the stream's consumer is gone";
    EXPECT_EQ(streams.requests, 1);
    EXPECT_EQ(controller->integratedViewModel(), snapshotNumbered(5));
}

} // namespace
} // namespace kl::test
