/*
 * Tests the view host without a real user interface: views are rendered into plain node trees, and
 * a recording backend keeps each screen for inspection. The main actor runs on a manual queue, so
 * a state write shows up on screen when the test runs the queue, while setRoot and render work at
 * once. Small views count how often their bodies run or hand their state out, which lets the tests
 * drive them from outside and see what was rendered again. The tests at the end need no host and
 * cover bindings, identity values and node modifiers by themselves.
 */
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/ViewHost.h"
#include "tests/Platform/UI/RecordingBackend.h"

#include <map>

#include <gtest/gtest.h>

namespace kl::ui {
namespace {

class ViewHostTest : public ::testing::Test {
protected:
    // Installed before a test makes its host, so that no render or task can run before the test
    // asks for it.
    void SetUp() override { queue = MainActor::installManualQueue(); }
    // Lets work that is left over finish here, such as tasks cancelled when a test's host went
    // away, so that it does not run into the next test.
    void TearDown() override { MainActor::runUntilQuiescent(); }

    std::shared_ptr<ManualMainQueue> queue;
    testing::RecordingBackend backend;
};

// A list whose rows are views with a counter each; the row keys come from outside.
struct Rows {
    // Shared with the test, which changes the list between renders without setting a new root.
    std::shared_ptr<std::vector<std::string>> keys;
    // Called from each row's body with the row's state, which gives the test a handle to write to.
    std::shared_ptr<std::function<void(std::string, State<int>)>> expose;

    struct Row {
        std::string name;
        std::shared_ptr<std::function<void(std::string, State<int>)>> expose;
        Node body(Context& context) const {
            auto count = context.state<int>("count", 0);
            (*expose)(name, count);
            return HStack(Text(name), Text(std::to_string(count.get())));
        }
    };

    Node body(Context&) const {
        // The key is the row's identity. State is kept by that and not by position, so a row can
        // move or others can vanish without its count being lost.
        return List(ForEach(
            *keys, [](const std::string& key) { return key; },
            [&](const std::string& key) {
                return view(Row{key, expose});
            }));
    }
};

// The List node at the root of the first layer. Fetch it again after a render, because recording
// another screen may reallocate the vector it lives in.
const Node& list(const Screen& screen) {
    return screen.layers.front().root;
}

TEST_F(ViewHostTest, StateFollowsIdentityAndOnlyTheChangedRowIsFlagged) {
    auto keys = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"a", "b", "c"});
    std::map<std::string, State<int>> counters;
    // Replaces the handle on each run of a row's body. A row that was removed and came back is
    // then reached through its new state, not the old one.
    auto expose = std::make_shared<std::function<void(std::string, State<int>)>>(
        [&](std::string name, State<int> state) { counters.insert_or_assign(name, state); });
    ViewHost host(backend);
    host.setRoot(Rows{keys, expose});
    // setRoot renders straight away; the queue has not been run yet.
    ASSERT_EQ(backend.screens.size(), 1u);
    EXPECT_TRUE(list(backend.last()).has(kSubtreeChanged)) << "a first render is all new";

    counters.at("b").set(5);
    EXPECT_EQ(backend.screens.size(), 1u) << "a write renders in a later turn";
    queue->runUntilIdle();
    ASSERT_EQ(backend.screens.size(), 2u);
    const Node& rows = list(backend.last());
    ASSERT_EQ(rows.children.size(), 3u);
    // Two flags are told apart here. kChanged marks a node that differs itself, while
    // kSubtreeChanged also marks the nodes above it. For b the count text has the first, and its
    // row has just the second.
    EXPECT_FALSE(rows.children[0].has(kSubtreeChanged));
    EXPECT_TRUE(rows.children[1].has(kSubtreeChanged));
    EXPECT_FALSE(rows.children[1].has(kChanged)) << "the row's stack itself looks the same";
    EXPECT_TRUE(rows.children[1].children[1].has(kChanged));
    EXPECT_EQ(rows.children[1].children[1].text, "5");
    EXPECT_FALSE(rows.children[2].has(kSubtreeChanged));

    // Removing b drops its state; b coming back starts afresh while a and c keep theirs.
    counters.at("a").set(1);
    *keys = {"a", "c"};
    // The host does not watch *keys, so a change to it has to be followed by a render by hand.
    host.render();
    *keys = {"a", "b", "c"};
    host.render();
    EXPECT_EQ(list(backend.last()).children[0].children[1].text, "1");
    // b was set to 5 earlier, so 0 shows that its state went with the row and was not kept for its
    // return.
    EXPECT_EQ(list(backend.last()).children[1].children[1].text, "0");
    EXPECT_TRUE(list(backend.last()).children[1].has(kChanged)) << "b is a new node";
}

TEST_F(ViewHostTest, WritesInOneTurnRenderOnce) {
    // Empty handles at first; the body below fills them in on the first render.
    State<int> first, second;
    struct TwoStates {
        State<int>* first;
        State<int>* second;
        Node body(Context& context) const {
            *first = context.state<int>("first", 0);
            *second = context.state<int>("second", 0);
            return Text(std::to_string(first->get() + second->get()));
        }
    };
    ViewHost host(backend);
    host.setRoot(TwoStates{&first, &second});
    // The three writes are put in one job so that they fall into one turn. The single render after
    // it sees 3 and 2, hence "5"; the first value 1 never gets a screen.
    MainActor::shared().enqueue(Job([&] {
        first.set(1);
        second.set(2);
        first.set(3);
    }));
    queue->runUntilIdle();
    ASSERT_EQ(backend.screens.size(), 2u);
    EXPECT_EQ(backend.last().layers.front().root.text, "5");

    // State compares before it schedules a render, so running the queue brings no third screen.
    second.set(2); // the same value: nothing to render
    queue->runUntilIdle();
    EXPECT_EQ(backend.screens.size(), 2u);
}

TEST_F(ViewHostTest, InheritedValuesReachEveryNode) {
    struct Disabled {
        Node body(Context&) const {
            // The font is set on the one Text, while disabled and foreground are set on the stack
            // around both children.
            return VStack(Button("Inner", [] {}), Text("Note").font(Font::footnote))
                .disabled()
                .foreground(ForegroundStyle::secondary);
        }
    };
    ViewHost host(backend);
    host.setRoot(Disabled{});
    const Node& stack = backend.last().layers.front().root;
    // Neither value was set on the button; both came down from the stack.
    EXPECT_FALSE(stack.children[0].isEnabled());
    EXPECT_EQ(stack.children[0].style, ForegroundStyle::secondary);
    EXPECT_EQ(stack.children[1].textFont, Font::footnote);
    // The footnote font belongs to the sibling and must not spread sideways, so the button keeps
    // the body font.
    EXPECT_EQ(stack.children[0].textFont, Font::body);
}

// Rows with == are rendered again only when something they depend on changed.
struct Memo {
    // A view inside each Row with its own state, there to show that a parent can be rendered again
    // while an equal child is reused.
    struct Inner {
        std::shared_ptr<std::map<std::string, int>> bodies;
        std::string name;
        // bodies is left out because it is the test's counter and has no effect on what is shown.
        bool operator==(const Inner& other) const { return name == other.name; }
        Node body(Context& context) const {
            ++(*bodies)["inner " + name];
            auto taps = context.state<int>("taps", 0);
            return Button(name + " inner " + std::to_string(taps.get()),
                          [taps] { taps.set(taps.get() + 1); });
        }
    };
    // Everything the body shows from its own fields, name and value, is part of ==. A shown field
    // left out of it would go stale on screen, since an equal row is reused without running its
    // body.
    struct Row {
        std::shared_ptr<std::map<std::string, int>> bodies;
        std::string name;
        int value = 0;
        bool operator==(const Row& other) const { return name == other.name && value == other.value; }
        Node body(Context& context) const {
            // Counts runs of this body; the tests read it to see which rows were rendered again.
            ++(*bodies)[name];
            auto count = context.state<int>("count", 0);
            return VStack(Button(name + " " + std::to_string(value) + "/" + std::to_string(count.get()),
                                 [count] { count.set(count.get() + 1); })
                              .task(TaskPriority::medium, [] { return waitForever(); }),
                          view(Inner{bodies, name}));
        }
        // An hour is far longer than a test, so the task goes on until it is cancelled. That gives
        // one running task for each row on screen.
        static Task<void> waitForever() { co_await kl::sleep(3600); }
    };
    std::shared_ptr<std::map<std::string, int>> bodies;
    // A std::map iterates in key order, so row a is always before row b among the list's children.
    std::shared_ptr<std::map<std::string, int>> values;
    std::shared_ptr<bool> disabled;
    Node body(Context&) const {
        return List(ForEach(
                        *values, [](const auto& entry) { return entry.first; },
                        [&](const auto& entry) {
                            return view(Row{bodies, entry.first, entry.second});
                        }))
            .disabled(*disabled);
    }
};

// Depth-first search for a button whose label starts with prefix, or null. rfind with position 0
// matches at the start and nowhere else, so "a inner 0" does not match the button "a 0/0".
const Node* findButton(const Node& node, std::string_view prefix) {
    if (node.kind == NodeKind::button && node.labelNode() && node.labelNode()->text.rfind(prefix, 0) == 0)
        return &node;
    for (const Node& child : node.children)
        if (const Node* found = findButton(child, prefix))
            return found;
    return nullptr;
}

TEST_F(ViewHostTest, EqualViewsAreReusedUntilTheirValueStateOrInheritanceChanges) {
    auto bodies = std::make_shared<std::map<std::string, int>>();
    auto values =
        std::make_shared<std::map<std::string, int>>(std::map<std::string, int>{{"a", 0}, {"b", 0}});
    auto disabled = std::make_shared<bool>(false);
    ViewHost host(backend);
    host.setRoot(Memo{bodies, values, disabled});
    // Gives the rows' tasks their first turn before they are counted.
    queue->runUntilIdle();
    EXPECT_EQ(host.runningTaskCount(), 2u);
    // Presses a button as a user would and runs the render that follows. The button is looked up
    // in the current screen each time, because its label changes with the counts and an older node
    // may be out of date.
    auto press = [&](std::string_view prefix) {
        const Node* button = findButton(host.screen().layers.front().root, prefix);
        ASSERT_NE(button, nullptr) << prefix;
        button->interaction->action();
        queue->runUntilIdle();
    };

    (*values)["b"] = 1;
    // The map is not state either, so the new value for b is seen when render is called.
    host.render();
    // Row b went from value 0 to 1 and is unequal, so its body ran again. Its Inner has the same
    // name and stayed at one run, and row a was not run at all.
    EXPECT_EQ(*bodies, (std::map<std::string, int>{{"a", 1}, {"inner a", 1}, {"b", 2}, {"inner b", 1}}))
        << "a is reused whole; b renders again, its equal inner view does not";
    EXPECT_NE(findButton(host.screen().layers.front().root, "b 1/0"), nullptr);
    EXPECT_FALSE(host.screen().layers.front().root.children[0].has(kSubtreeChanged));
    EXPECT_EQ(host.runningTaskCount(), 2u) << "the reused row's task goes on";

    press("a 0/0");
    // The row compares equal to the one before, so equality alone would have reused it; a write to
    // its own state has to override that.
    EXPECT_EQ((*bodies)["a"], 2) << "its own state changed";
    EXPECT_EQ((*bodies)["inner a"], 1);
    press("a inner 0");
    EXPECT_EQ((*bodies)["inner a"], 2) << "a descendant's state changed";
    EXPECT_NE(findButton(host.screen().layers.front().root, "a inner 1"), nullptr);
    // The count of 1 from the first press is still there after the later render caused by the
    // inner view.
    EXPECT_NE(findButton(host.screen().layers.front().root, "a 0/1"), nullptr) << "state kept across reuse";

    *disabled = true;
    host.render();
    // b still has value 1 and an unchanged count, but .disabled on the list reaches it from above.
    // Reusing the old nodes would leave its buttons enabled.
    EXPECT_EQ((*bodies)["b"], 3) << "what it inherits changed";
    EXPECT_FALSE(findButton(host.screen().layers.front().root, "b 1/0")->isEnabled());
    EXPECT_EQ(host.runningTaskCount(), 2u);

    values->erase("a");
    host.render();
    // Cancelling just asks the task to stop; it needs a turn on the queue to end before the count
    // falls.
    queue->runUntilIdle();
    EXPECT_EQ(host.runningTaskCount(), 1u) << "a removed row's task is cancelled";
}

TEST(BindingTest, AfterWriteHookRunsAfterEveryWriteWithTheNewValue) {
    int stored = 0;
    std::vector<std::string> log;
    Binding<int> base([&] { return stored; },
                      [&](int value) {
                          stored = value;
                          log.push_back("set " + std::to_string(value));
                      });
    // The hook logs stored as well as its argument, which shows that the write has already
    // happened when the hook runs.
    auto hooked = base.afterWrite([&](const int& value) {
        log.push_back("hook " + std::to_string(value) + " stored " + std::to_string(stored));
    });
    hooked.set(3);
    // Setting the same value again is passed on and runs the hook again. A binding does not
    // compare, unlike State, where an equal write renders nothing.
    hooked.set(3);
    EXPECT_EQ(log, (std::vector<std::string>{"set 3", "hook 3 stored 3", "set 3", "hook 3 stored 3"}));
    EXPECT_EQ(hooked.get(), 3);
}

TEST(BindingTest, ProjectionWritesBackThePartIntoTheWhole) {
    struct Flags {
        bool battery = false;
        bool other = true;
    };
    Flags flags;
    Binding<Flags> whole([&] { return flags; }, [&](Flags value) { flags = value; });
    // A write to the part reads the whole, changes the part in that copy and sets the whole again.
    // Here {false, true} becomes {true, true}, so the neighbouring flag survives.
    auto battery = whole.project<bool>([](const Flags& f) { return f.battery; },
                                       [](Flags& f, bool on) { f.battery = on; });
    battery.set(true);
    EXPECT_TRUE(flags.battery);
    EXPECT_TRUE(flags.other) << "other parts stay";
    EXPECT_TRUE(battery.get());
}

// A binding to a kept value reads it where it is kept (no copy), sees every write, and a read through a
// binding that only makes copies still gives the value.
TEST(BindingTest, AKeptValueIsReadInPlaceAndCopiesStillWork) {
    std::vector<std::string> kept{"a", "b"};
    Binding<std::vector<std::string>> inPlace = Binding<std::vector<std::string>>::inPlace(
        [&]() -> const std::vector<std::string>& { return kept; },
        [&](std::vector<std::string> value) { kept = std::move(value); });
    // peek() gives the address of the kept vector itself, or null when the binding can give
    // nothing but copies.
    ASSERT_EQ(inPlace.peek(), &kept);
    inPlace.set({"c"});
    EXPECT_EQ(*BoundValue(inPlace), std::vector<std::string>{"c"});
    EXPECT_EQ(inPlace.afterWrite([](const auto&) {}).peek(), &kept) << "a hook keeps the place";

    // This getter returns by value, so there is no lasting object to point at.
    Binding<std::vector<std::string>> copying([&] { return kept; }, [](std::vector<std::string>) {});
    EXPECT_EQ(copying.peek(), nullptr);
    // BoundValue serves both kinds of binding. For this one it holds the copy itself, so the
    // reference taken from it stays valid as long as read does.
    const BoundValue read(copying);
    EXPECT_NE(&*read, &kept);
    EXPECT_EQ(*read, kept);

    // The size is worked out for each read. It is 1 because kept became {"c"} above.
    auto size =
        inPlace.project<std::size_t>([](const auto& v) { return v.size(); }, [](auto&, std::size_t) {});
    EXPECT_EQ(size.peek(), nullptr) << "a derived part has no place of its own";
    EXPECT_EQ(size.get(), 1u);
}

TEST(IdentityValueTest, ComparesByTypeAndValue) {
    EXPECT_EQ(IdentityValue(std::optional<std::string>("a")), IdentityValue(std::optional<std::string>("a")));
    EXPECT_FALSE(IdentityValue(1) == IdentityValue(2));
    // 1 is an int and 1L a long. The values are equal as numbers, but the type is compared as
    // well.
    EXPECT_FALSE(IdentityValue(1) == IdentityValue(1L)) << "another type is another identity";
    EXPECT_EQ(IdentityValue(), IdentityValue());
}

TEST(NodeTest, AssigningAModifiedNodeToItselfKeepsIt) {
    // Builders write `form = std::move(form).footer(…)` when a slot is optional.
    Node form = VStack(Text("Header"), Text("Body"));
    // The right-hand side is built out of the very node that is assigned to, so the assignment
    // must not lose what the node holds. The checks below look for the padding, both texts and the
    // footer.
    form = std::move(form).padding();
    form = std::move(form).footer(Text("Footer"));
    EXPECT_TRUE(form.has(kHasPadding));
    // Two texts and the footer: a footer is stored among the children and found again by its kind.
    EXPECT_EQ(form.children.size(), 3u);
    ASSERT_NE(form.slot(NodeKind::footer), nullptr);
}

} // namespace
} // namespace kl::ui
