/*
 * Checks when a render happens and what lives across it: tasks, appear and change callbacks, state
 * kept by identity, and the window handed to a view. Views write to a shared log or vector, and
 * the tests compare the recorded order with the presses they made. A state write schedules a
 * render on the queue; a press normally lets that work settle before it returns, and the
 * coalescing test turns this off to look between turns.
 */
#include "Platform/Runtime/CancellationError.h"
#include "Platform/Runtime/Sleep.h"
#include "tests/Platform/UI/Headless/HeadlessTesting.h"

namespace kl::ui {
namespace {

using testing::HeadlessTest;
using testing::Log;

// Takes its arguments by value, since they must last as long as the suspended coroutine.
// Cancellation arrives as an exception at the co_await and is caught here, so a cancelled task
// ends normally after logging; if the sleep ran out, nothing more would be logged.
Task<void> watch(Log log, int key) {
    log->push_back("start " + std::to_string(key));
    try {
        co_await kl::sleep(3600);
    } catch (const CancellationError&) {
        log->push_back("cancelled " + std::to_string(key));
    }
}

// A task keyed by a number, on a node that can be removed; and an on-change of the same number.
struct Keyed {
    Log log;
    Node body(Context& context) const {
        auto key = context.state<int>("key", 0);
        auto shown = context.state<bool>("shown", true);
        auto other = context.state<int>("other", 0);
        Log log = this->log;
        // The captured k fixes the key of the render that started the task, so its log lines carry
        // the old number even after the state has moved on. Hiding removes the text node, while
        // the three states belong to the surrounding view and stay.
        return VStack(Button("Next", [key] { key.set(key.get() + 1); }),
                      Button("Other", [other] { other.set(other.get() + 1); }),
                      Button(shown.get() ? "Hide" : "Show", [shown] { shown.set(!shown.get()); }),
                      when(shown.get(), Text("Watched " + std::to_string(key.get()))
                                            .task(key.get(), TaskPriority::userInitiated,
                                                  [log, k = key.get()] { return watch(log, k); })
                                            .onChange(key.get(),
                                                      [log](const int& oldValue, const int& newValue) {
                                                          log->push_back("changed " +
                                                                         std::to_string(oldValue) + "→" +
                                                                         std::to_string(newValue));
                                                      })
                                            .onAppear([log] { log->push_back("appear"); })
                                            .onDisappear([log] { log->push_back("disappear"); })));
    }
};

TEST_F(HeadlessTest, TaskRestartsOnANewIdentityAndEndsWithItsNode) {
    auto log = testing::makeLog();
    screen->show(Keyed{log});
    screen->waitUntilIdle();
    EXPECT_EQ(*log, (std::vector<std::string>{"appear", "start 0"})) << "no on-change for the first value";

    screen->button("Other").press();
    EXPECT_EQ(log->size(), 2u) << "a render with the same identity keeps the task and fires nothing";
    EXPECT_EQ(screen->host().runningTaskCount(), 1u);

    // One key change yields three entries in this order: the change callback with both values, the
    // end of the old task, the start of the new one.
    screen->button("Next").press();
    EXPECT_EQ(*log, (std::vector<std::string>{"appear", "start 0", "changed 0→1", "cancelled 0", "start 1"}));

    screen->button("Hide").press();
    // Five entries precede: two from the first showing and three from the key change. The two
    // added here make seven, the offset used after showing again.
    EXPECT_EQ(std::vector<std::string>(log->begin() + 5, log->end()),
              (std::vector<std::string>{"disappear", "cancelled 1"}));
    EXPECT_EQ(screen->host().runningTaskCount(), 0u);

    screen->button("Show").press();
    EXPECT_EQ(std::vector<std::string>(log->begin() + 7, log->end()),
              (std::vector<std::string>{"appear", "start 1"}))
        << "back on screen: a new node, so a new task and no on-change";
}

TEST_F(HeadlessTest, TasksEndWithTheirHost) {
    auto log = testing::makeLog();
    screen->show(Keyed{log});
    screen->waitUntilIdle();
    // Destroying the screen takes the host with it. The queue is then run so that the cancelled
    // coroutine can resume and write its last line.
    screen.reset();
    MainActor::runUntilQuiescent();
    EXPECT_EQ(log->back(), "cancelled 0");
}

// State keyed by identity: a conditional sibling placeholder keeps the field's identity stable.
struct Conditional {
    Node body(Context& context) const {
        auto banner = context.state<bool>("banner", false);
        return VStack(Toggle("Banner", banner.binding()), when(banner.get(), Text("Banner")),
                      view(Counter{}));
    }
    struct Counter {
        Node body(Context& context) const {
            auto count = context.state<int>("count", 0);
            return Button("Count " + std::to_string(count.get()), [count] { count.set(count.get() + 1); });
        }
    };
};

TEST_F(HeadlessTest, StateSurvivesRendersWhileItsIdentityStays) {
    screen->show(Conditional{});
    screen->button("Count 0").press();
    screen->button("Count 1").press();
    screen->toggle("Banner").toggle();
    EXPECT_TRUE(screen->shows("Banner"));
    EXPECT_TRUE(screen->shows("Count 2"));
    screen->toggle("Banner").toggle();
    EXPECT_TRUE(screen->shows("Count 2"));
}

TEST_F(HeadlessTest, RendersAreCoalescedToOnePerTurn) {
    State<int> a, b;
    struct Two {
        // A local struct cannot use the test's local variables, so it gets pointers and hands its
        // state handles out through them.
        State<int>* a;
        State<int>* b;
        Node body(Context& context) const {
            *a = context.state<int>("a", 0);
            *b = context.state<int>("b", 0);
            return Text(std::to_string(a->get()) + "," + std::to_string(b->get()));
        }
    };
    // Otherwise the screen would settle the queue itself, and the moment between write and render
    // could not be seen.
    screen->setWaitsUntilIdle(false);
    screen->show(Two{&a, &b});
    const auto before = screen->host().renderCount();
    // Both writes share one job, that is one turn; runNext runs just that, and the render waits
    // for a later one.
    MainActor::shared().enqueue(Job([&] {
        a.set(1);
        b.set(2);
    }));
    ASSERT_TRUE(queue->runNext());
    EXPECT_EQ(screen->host().renderCount(), before) << "nothing is rendered inside the turn that wrote";
    EXPECT_TRUE(screen->host().isRenderScheduled());
    queue->runUntilIdle();
    EXPECT_EQ(screen->host().renderCount(), before + 1);
    EXPECT_TRUE(screen->shows("1,2"));
}

struct WindowUser {
    std::shared_ptr<std::vector<int>> numbers;
    // A missing window is recorded as 0, so it shows up as a wrong number in the comparison and
    // not as a crash.
    static void record(const CurrentWindowAction& action, std::shared_ptr<std::vector<int>> numbers) {
        action(
            [numbers](std::shared_ptr<Window> window) { numbers->push_back(window ? window->number() : 0); });
    }
    // A view of its own, so that withCurrentWindow is asked of the sheet's context and yields
    // window 2, not window 1.
    struct InSheet {
        std::shared_ptr<std::vector<int>> numbers;
        Node body(Context& context) const {
            return Button("Where in sheet", [action = context.withCurrentWindow(), numbers = numbers] {
                record(action, numbers);
            });
        }
    };
    Node body(Context& context) const {
        auto sheet = context.state<bool>("sheet", false);
        auto numbers = this->numbers;
        return Button("Open", [sheet] { sheet.set(true); })
            .sheet(sheet.binding(), [numbers] { return view(InSheet{numbers}); })
            .onAppear([action = context.withCurrentWindow(), numbers] { record(action, numbers); });
    }
};

TEST_F(HeadlessTest, CurrentWindowActionHandsTheWindowHostingTheView) {
    auto numbers = std::make_shared<std::vector<int>>();
    screen->show(WindowUser{numbers});
    screen->waitUntilIdle();
    EXPECT_EQ(screen->window()->attachedSheet(), nullptr);
    screen->button("Open").press();
    screen->button("Where in sheet").press();
    EXPECT_EQ(*numbers, (std::vector<int>{1, 2})) << "the window, then the sheet's own window";
    ASSERT_NE(screen->window()->attachedSheet(), nullptr);
    EXPECT_EQ(screen->window()->attachedSheet()->number(), 2);
    EXPECT_THROW(screen->button("Open").press(), InspectorError) << "the window is behind its sheet";
}

} // namespace
} // namespace kl::ui
