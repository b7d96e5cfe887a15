// The main actor on Qt's event loop, text measured by Qt while a window is up, and the icons.
#include "Platform/Foundation/TextMeasurer.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/UI/Qt/QtIcons.h"
#include "Platform/UI/Qt/QtMainActor.h"
#include "Platform/UI/Qt/QtTextMeasurer.h"
#include "tests/Platform/UI/Qt/QtTesting.h"

#include <QFont>
#include <QFontMetricsF>
#include <QIcon>
#include <QTimer>
#include <thread>

namespace kl::ui::testing {
namespace {

using ::testing::ElementsAre;

TEST(QtMainActorTest, JobsRunInOrderOnTheGUIThreadAsTheMainActor) {
    auto order = std::make_shared<std::vector<int>>();
    auto onMain = std::make_shared<std::vector<bool>>();
    // The test's own thread stands for the GUI thread, since the queue is run from here further
    // down.
    const auto gui = std::this_thread::get_id();
    for (int i = 0; i < 3; ++i)
        MainActor::shared().enqueue(Job([order, onMain, gui, i] {
            order->push_back(i);
            onMain->push_back(MainActor::shared().isCurrent() && std::this_thread::get_id() == gui);
        }));
    // Joined before the queue is run, so job 3 is surely the last one posted. It records only its
    // number, which is why onMain ends up with three entries and order with four.
    std::thread([order] { MainActor::shared().enqueue(Job([order] { order->push_back(3); })); }).join();
    EXPECT_TRUE(order->empty()) << "posted, never run inline";
    EXPECT_FALSE(MainActor::shared().isCurrent()) << "a test outside Qt's loop drives the queue itself";
    MainActor::runUntilQuiescent();
    EXPECT_THAT(*order, ElementsAre(0, 1, 2, 3));
    EXPECT_THAT(*onMain, ElementsAre(true, true, true));
}

// Gives 1 only if both moves worked. The thread has to be looked at between the two awaits,
// because after the second one the task is back where it began.
Task<int> hop(std::thread::id gui) {
    co_await resumeOn(ConcurrentPool::shared());
    const bool onPool = std::this_thread::get_id() != gui;
    co_await resumeOn(MainActor::shared());
    co_return onPool&& std::this_thread::get_id() == gui ? 1 : 0;
}

TEST(QtMainActorTest, TasksHopToThePoolAndBackThroughQtsEventLoop) {
    auto handle = spawn(MainActor::shared(), hop, std::this_thread::get_id());
    // Qt's own loop, as the app runs it: the main actor is the loop's thread while it runs.
    bool inLoop = false;
    // A timer of zero length fires once the loop is running, so it sees the main actor from inside
    // exec().
    QTimer::singleShot(0, [&] { inLoop = MainActor::shared().isCurrent(); });
    QTimer poll;
    // This exit is what makes exec() return, so the loop runs until the task has been to the pool
    // and back.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (handle.isFinished())
            QCoreApplication::exit(0);
    });
    poll.start(1);
    QCoreApplication::exec();
    EXPECT_TRUE(inLoop);
    EXPECT_EQ(handle.wait(), 1);
}

TEST(QtTextMeasurerTest, MeasuresAsQtDrawsWhileAWindowIsUp) {
    // Kept to compare with at the end: the screen in the inner scope installs its own measurer and
    // must put this one back when it is destroyed.
    const auto before = TextMeasurer::current();
    {
        QtScreen screen;
        const auto measurer = TextMeasurer::current();
        ASSERT_NE(dynamic_cast<const QtTextMeasurer*>(measurer.get()), nullptr);
        const TextAttributes attributes{"DejaVu Sans", 13, 400};
        const double width = measurer->widthOfString("Today, 9:41 AM", attributes);
        EXPECT_NEAR(width, 99.2, 1.0);
        EXPECT_GT(measurer->widthOfString("Today, 9:41 AM", {"DejaVu Sans", 13, 700}), width);
        // Twice the size gives about twice the width, near 198 for a width near 99; the tolerance
        // leaves room for rounding of glyph widths.
        EXPECT_NEAR(measurer->widthOfString("Today, 9:41 AM", {"DejaVu Sans", 26, 400}), 2 * width, 1.0);
        EXPECT_EQ(measurer->widthOfString("", attributes), 0);
        // Qt fonts need a size above zero, so a size of 0 must be answered with no width instead
        // of being handed on.
        EXPECT_EQ(measurer->widthOfString("x", {"DejaVu Sans", 0, 400}), 0);
    }
    EXPECT_EQ(TextMeasurer::current(), before);
}

TEST(QtIconsTest, ThemeNamesFallBackToBundledDrawings) {
    for (const char* name : {"drive-harddisk", "network-server", "list-add", "list-remove", "folder",
                             "text-x-generic", "changes-prevent", "help-browser"}) {
        SCOPED_TRACE(name);
        // Asked separately, because themeIcon may also be satisfied by the desktop's theme and so
        // does not prove that a bundled drawing exists.
        EXPECT_TRUE(hasBundledIcon(name));
        EXPECT_FALSE(themeIcon(name).isNull());
    }
    EXPECT_FALSE(themeIcon("no-such-icon-anywhere").isNull()) << "the bundled image-missing";
    EXPECT_FALSE(applicationIcon().isNull());
    // Qt may return a pixmap smaller than the one asked for, so the equal size shows that the icon
    // can really fill 64 by 64.
    EXPECT_EQ(applicationIcon().pixmap(QSize(64, 64)).size(), QSize(64, 64));
    // Without a theme entry the bundled drawing is what shows.
    const QString theme = QIcon::themeName();
    QIcon::setThemeName(QStringLiteral("kl-no-such-theme"));
    // Drawn to an image before the theme is set back, since the theme name holds for the whole
    // process and an icon may look up its picture only when it is painted.
    const QImage bundled = themeIcon("list-add").pixmap(QSize(24, 24)).toImage();
    QIcon::setThemeName(theme);
    EXPECT_FALSE(bundled.isNull());
    // Pixel (12, 12) is the middle of the 24 by 24 image, where the strokes of a plus cross; (1,
    // 1) is in an empty corner.
    EXPECT_NE(bundled.pixel(12, 12), bundled.pixel(1, 1)) << "a drawn plus, not an empty square";
}

} // namespace
} // namespace kl::ui::testing
