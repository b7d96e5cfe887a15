/*
 * Checks how sheets and alerts follow the state they are bound to, and what closing them does to
 * it. A view sets an item or a flag, the screen gains a layer or an alert, and a button or key
 * pressed there writes back to the same state. The identity taken from the item decides between
 * updating an open sheet and replacing it. Dismissals and confirmed actions go to a shared log
 * that the tests compare in order.
 */
#include "tests/Platform/UI/Headless/HeadlessTesting.h"

#include <optional>

namespace kl::ui {
namespace {

using testing::HeadlessTest;
using testing::Log;

struct Item {
    std::string id;
    std::string title;
};

// Has no default, so a compiler that checks enum switches can point out a new enumerator; the
// return at the end is for values outside the list.
const char* dismissalName(SheetDismissal why) {
    switch (why) {
    case SheetDismissal::cleared:
        return "cleared";
    case SheetDismissal::replaced:
        return "replaced";
    case SheetDismissal::closedByToolkit:
        return "closed";
    case SheetDismissal::removed:
        return "removed";
    }
    return "";
}

// A sheet bound to an item; its content keeps a counter of its own and changes the item as a flow would.
struct ItemSheets {
    Log log;
    // Binding and state come from the presenting view, so buttons inside the sheet can change the
    // item or remove the presenter. The count is declared in the sheet's own body and goes when
    // the sheet does.
    struct Content {
        Item item;
        Binding<std::optional<Item>> binding;
        State<bool> presenter;
        Node body(Context& context) const {
            auto count = context.state<int>("count", 0);
            auto binding = this->binding;
            auto presenter = this->presenter;
            return VStack(
                Text(item.title),
                Button("Tapped " + std::to_string(count.get()), [count] { count.set(count.get() + 1); }),
                Button("Update A",
                       [binding] {
                           binding.set(Item{"a", "Second A"});
                       }),
                Button("Switch to B",
                       [binding] {
                           binding.set(Item{"b", "B"});
                       }),
                Button("Clear", [binding] { binding.set(std::nullopt); }),
                Button("Drop presenter", [presenter] { presenter.set(false); }));
        }
    };
    Node body(Context& context) const {
        // Declared here and not below the presenter, so both values outlast the sheet and the text
        // that presents it.
        auto item = context.state<std::optional<Item>>("item", std::nullopt);
        auto presenter = context.state<bool>("presenter", true);
        Log log = this->log;
        // The sheet's identity is the id alone: from {"a", "First A"} to {"a", "Second A"} it
        // stays open with a new title, while "b" makes it another sheet.
        return VStack(Button("Show A",
                             [item] {
                                 item.set(Item{"a", "First A"});
                             }),
                      when(presenter.get(),
                           Text("Presenter")
                               .sheet(
                                   item.binding(), [](const Item& shown) { return shown.id; },
                                   [binding = item.binding(), presenter](const Item& shown) {
                                       return view(Content{shown, binding, presenter});
                                   },
                                   [log](SheetDismissal why) { log->push_back(dismissalName(why)); })));
    }
};

TEST_F(HeadlessTest, SheetOfTheSameIdentityUpdatesInPlaceAndAnotherStartsAfresh) {
    auto log = testing::makeLog();
    screen->show(ItemSheets{log});
    screen->button("Show A").press();
    screen->button("Tapped 0").press();
    screen->button("Tapped 1").press();
    // The id of the topmost layer; if it is unchanged after an update, the sheet was not closed
    // and reopened.
    const NodeId sheetLayer = screen->screen().layers.back().id;

    screen->button("Update A").press();
    EXPECT_TRUE(screen->shows("Second A"));
    EXPECT_TRUE(screen->shows("Tapped 2")) << "the same identity keeps the sheet's state";
    EXPECT_EQ(screen->screen().layers.back().id, sheetLayer);
    EXPECT_TRUE(log->empty());

    screen->button("Switch to B").press();
    EXPECT_TRUE(screen->shows("B"));
    EXPECT_TRUE(screen->shows("Tapped 0")) << "a new identity starts with fresh state";
    EXPECT_NE(screen->screen().layers.back().id, sheetLayer);
    EXPECT_EQ(*log, (std::vector<std::string>{"replaced"}));

    screen->pressKey("escape"); // no cancel button: the toolkit closes the sheet
    EXPECT_EQ(screen->screen().layers.size(), 1u);
    screen->button("Show A").press();
    EXPECT_TRUE(screen->shows("Tapped 0")) << "reopened: the old sheet's state went with it";
    screen->button("Clear").press();
    screen->button("Show A").press();
    // This button leaves the item as it is and takes away the node holding the sheet, hence
    // "removed" and not "cleared".
    screen->button("Drop presenter").press();
    EXPECT_EQ(*log, (std::vector<std::string>{"replaced", "closed", "cleared", "removed"}));
    EXPECT_EQ(screen->screen().layers.size(), 1u);
}

// A confirmation alert that presents the looked-up item; nothing is shown without one.
struct Confirm {
    Log log;
    Node body(Context& context) const {
        auto selected = context.state<std::optional<std::string>>("selected", std::nullopt);
        auto asking = context.state<bool>("asking", false);
        Log log = this->log;
        // The alert needs both the flag and this value. The title is put together on each render,
        // even without a selection, so it needs the empty fallback.
        std::optional<std::string> data = selected.get();
        return VStack(Button("Select", [selected] { selected.set("Disk"); }),
                      Button("Ask", [asking] { asking.set(true); }), Text(asking.get() ? "asking" : "idle"))
            .alert(
                "Forget “" + data.value_or("") + "”?", asking.binding(), data,
                [log](const std::string& name) {
                    // Cancel brings no shortcut and no handler; the test closes the alert with
                    // Escape and finds nothing new logged.
                    return std::vector<AlertAction>{{"Forget", ButtonRole::destructive,
                                                     KeyboardShortcut::character('r', kControl),
                                                     [log, name] { log->push_back("forget " + name); }},
                                                    {"Cancel", ButtonRole::cancel, {}, {}}};
                },
                [](const std::string&) { return std::string("Backups stay."); });
    }
};

TEST_F(HeadlessTest, AlertWithoutPresentedDataIsNotShown) {
    auto log = testing::makeLog();
    screen->show(Confirm{log});
    screen->button("Ask").press();
    EXPECT_FALSE(screen->hasAlert());
    EXPECT_TRUE(screen->shows("asking")) << "the flag is set, but there is nothing to present";

    // The flag is still set from the first press, so the alert appears as soon as there is data,
    // without asking again.
    screen->button("Select").press();
    ASSERT_TRUE(screen->hasAlert());
    EXPECT_EQ(screen->alertTitle(), "Forget “Disk”?");
    EXPECT_EQ(screen->alertButtons(), (std::vector<std::string>{"Forget", "Cancel"}));
    EXPECT_TRUE(screen->shows("Backups stay."));
    EXPECT_THROW(screen->button("Select").press(), InspectorError) << "behind the alert";

    screen->pressKey("ctrl-r");
    EXPECT_FALSE(screen->hasAlert());
    EXPECT_TRUE(screen->shows("idle")) << "the button cleared the flag";
    EXPECT_EQ(*log, (std::vector<std::string>{"forget Disk"}));

    // The selection is still "Disk", so setting the flag is enough to bring the alert back.
    screen->button("Ask").press();
    screen->pressKey("escape");
    EXPECT_FALSE(screen->hasAlert());
    EXPECT_EQ(log->size(), 1u);
}

} // namespace
} // namespace kl::ui
