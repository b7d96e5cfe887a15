/*
 * Drives whole view trees through the headless screen and checks what the inspector finds and
 * does: lookups by label, prompt or row text, actions that write through bindings, and the text
 * outline. A view declares its state in its body, an action changes that state, and the next
 * lookup sees the new render. Vectors shared between view and test record the callbacks in order.
 * Lookups are repeated for each step rather than kept, and what cannot be found or done ends in
 * InspectorError.
 */
#include "Platform/Foundation/Error.h"
#include "Platform/Runtime/TaskHandle.h"
#include "tests/Platform/UI/Headless/HeadlessTesting.h"

#include <filesystem>
#include <set>

namespace kl::ui {
namespace {

using testing::HeadlessTest;

// A form with one of each control, reporting what the user did.
struct Controls {
    std::shared_ptr<std::vector<std::string>> events;
    Node body(Context& context) const {
        auto on = context.state<bool>("on", false);
        auto choice = context.state<std::optional<double>>("choice", std::nullopt);
        auto level = context.state<double>("level", 0.5);
        auto secret = context.state<std::string>("secret", "");
        auto name = context.state<std::string>("name", "");
        // The handlers below run after body has returned, so they capture this local shared
        // pointer by copy and not `this`.
        auto events = this->events;
        // The tests look the toggle up by the first line of its label; Empty adds nothing to the
        // outline. The picker's optional value makes nullopt a real choice, so the initial state
        // reads "Manually". The hidden slider label still serves for lookups.
        return Form(
            Section(Toggle(LabelLines(Empty(), Text("Encrypt"), Text("Second line")), on.binding()),
                    Picker(Text("Frequency"), choice.binding(),
                           {{"Manually", std::nullopt}, {"Hourly", 3600.0}, {"Daily", 86400.0}}),
                    Slider(Text("Limit"), level.binding(), 0.05, 1.0).labelHidden(),
                    SecureField(Text("Password"), secret.binding()).romanInputOnly(),
                    TextField(Text("Name"), name.binding().afterWrite([events](const std::string& value) {
                        // Typing "Ada" gives one entry, "wrote Ada", not one per letter.
                        events->push_back("wrote " + value);
                    }))
                        .prompt("Your name")
                        .onSubmit([events, name] { events->push_back("submit " + name.get()); }),
                    Button("Never", [] {}).disabled(), ProgressView(std::nullopt), ProgressView(0.25))
                .header(Text("Options")));
    }
};

TEST_F(HeadlessTest, ControlsAreFoundByLabelAndActedOnThroughTheirBindings) {
    auto events = std::make_shared<std::vector<std::string>>();
    screen->show(Controls{events});

    screen->toggle("Encrypt").toggle();
    EXPECT_TRUE(screen->toggle("Encrypt").isOn());
    EXPECT_EQ(screen->picker("Frequency").value(), "Manually");
    screen->picker("Frequency").choose("Daily");
    EXPECT_EQ(screen->picker("Frequency").value(), "Daily");
    EXPECT_THROW(screen->picker("Frequency").choose("Weekly"), InspectorError);
    screen->slider("Limit").slide(1.0);
    EXPECT_EQ(screen->slider("Limit").value(), "1");
    EXPECT_THROW(screen->slider("Limit").slide(1.5), InspectorError);
    screen->field("Password").type("hunter2");
    // The inspector hands the test the real text of a secure field; the masking belongs to dump()
    // and shows(), tested below.
    EXPECT_EQ(screen->field("Password").value(), "hunter2");
    // A field answers to its prompt as well as to its label, so both lookups here reach the same
    // one. Submitting reads the state after the write, hence "submit Ada".
    screen->field("Your name").type("Ada");
    screen->field("Name").submit();
    EXPECT_EQ(*events, (std::vector<std::string>{"wrote Ada", "submit Ada"}));
    // control() finds a disabled button so that its state can be read; press() is what refuses.
    // For a title that no button has, the lookup itself throws.
    EXPECT_FALSE(screen->control("Never").isEnabled());
    EXPECT_THROW(screen->button("Never").press(), InspectorError);
    EXPECT_THROW(screen->button("Absent"), InspectorError);
}

TEST_F(HeadlessTest, DumpIsAnOutlineThatNeverShowsASecret) {
    screen->show(Controls{std::make_shared<std::vector<std::string>>()});
    screen->field("Password").type("hunter2");
    // The mask has eight asterisks although seven characters were typed, so its length does not
    // follow the secret's. The other values are the initial ones, as nothing but the password was
    // touched.
    EXPECT_EQ(screen->dump(), "window 1\n"
                              "  form grouped\n"
                              "    section\n"
                              "      header\n"
                              "        text \"Options\"\n"
                              "      toggle \"Encrypt\" / \"Second line\" off\n"
                              "      picker \"Frequency\" = \"Manually\" (Manually | Hourly | Daily)\n"
                              "      slider \"Limit\" = 0.5 in 0.05…1 label-hidden\n"
                              "      secure-field \"Password\" = \"********\"\n"
                              "      text-field \"Name\" = \"\" prompt \"Your name\"\n"
                              "      button \"Never\" disabled\n"
                              "      progress indeterminate\n"
                              "      progress 0.25 of 1\n");
    EXPECT_FALSE(screen->shows("hunter2"));
}

// A list with single or multiple selection, a context menu per row and a drop target.
struct Rows {
    bool multiple;
    std::shared_ptr<std::vector<std::string>> events;
    Node body(Context& context) const {
        auto single = context.state<std::optional<std::string>>("single", std::nullopt);
        auto many = context.state<std::set<std::string>>("many", {});
        // One flag for the whole list: "Lock" pressed on Beta disables that item in Alpha's menu
        // too, since both rows read it.
        auto locked = context.state<bool>("locked", false);
        auto events = this->events;
        const std::vector<std::string> names{"Alpha", "Beta"};
        Node rows = ForEach(
            names, [](const std::string& name) { return name; },
            [&](const std::string& name) {
                return HStack(Text(name))
                    .contextMenu(
                        Button("Open " + name, [events, name] { events->push_back("open " + name); }),
                        Button("Lock", [locked] { locked.set(true); }).disabled(locked.get()));
            });
        Node list =
            multiple ? List(std::move(rows), many.binding()) : List(std::move(rows), single.binding());
        std::string selection =
            multiple ? std::to_string(many->size()) + " selected" : single->value_or("none");
        return VStack(
            std::move(list).disabled(false).onDrop([events](std::vector<std::shared_ptr<DropItem>> items) {
                // The handler leaves the loading to a task, so its true says that the items were
                // taken, not that they loaded. The coroutine lambda has no captures and gets its
                // data as parameters: those are kept in the coroutine frame, while captures live
                // in the closure object, which may be gone when the task resumes.
                spawn(
                    MainActor::shared(),
                    [](std::shared_ptr<std::vector<std::string>> events,
                       std::vector<std::shared_ptr<DropItem>> items) -> Task<void> {
                        // The try surrounds the loop, so the first failure ends it: with three
                        // items of which the second fails, the log gets one "dropped" and one
                        // "drop failed", and the third is not loaded.
                        try {
                            for (const auto& item : items) {
                                URL url = co_await item->loadFileURL();
                                events->push_back("dropped " + url.lastPathComponent());
                            }
                        } catch (const ErrorException& failure) {
                            events->push_back("drop failed");
                        }
                    },
                    events, std::move(items));
                return true;
            }),
            Text(selection));
    }
};

// Rows written as views, as the pane writes its lists.
struct NameRow {
    std::string name;
    Node body(Context&) const { return HStack(Text(name)); }
    bool operator==(const NameRow&) const = default;
};

// Here the ForEach closure returns a view instead of an HStack, so key and row text have to be
// found through that extra level.
struct ViewRows {
    Node body(Context& context) const {
        auto selected = context.state<std::optional<std::string>>("selected", std::nullopt);
        const std::vector<std::string> names{"Alpha", "Beta"};
        return VStack(List(ForEach(
                               names, [](const std::string& name) { return name; },
                               [](const std::string& name) { return view(NameRow{name}); }),
                           selected.binding()),
                      Text("chosen: " + selected->value_or("none")));
    }
};

TEST_F(HeadlessTest, RowsThatAreViewsKeepTheirKeysAndCanBeSelected) {
    screen->show(ViewRows{});
    screen->row("Beta").select();
    EXPECT_TRUE(screen->row("Beta").isSelected());
    EXPECT_TRUE(screen->shows("chosen: Beta"));
}

TEST_F(HeadlessTest, RowsAreSelectedAndTheirContextMenusPressedByWhatTheyShow) {
    auto events = std::make_shared<std::vector<std::string>>();
    screen->show(Rows{false, events});
    screen->row("Beta").select();
    EXPECT_TRUE(screen->shows("Beta") && screen->row("Beta").isSelected());
    screen->row("Alpha").select();
    EXPECT_FALSE(screen->row("Beta").isSelected());
    EXPECT_EQ(screen->row("Alpha").contextMenuItems(), (std::vector<std::string>{"Open Alpha", "Lock"}));
    screen->row("Alpha").pressContextMenuItem("Open Alpha");
    // Sets the flag, so the same press fails the second time. The press after that fails for
    // another reason: "Open Alpha" is in the other row's menu.
    screen->row("Beta").pressContextMenuItem("Lock");
    EXPECT_THROW(screen->row("Beta").pressContextMenuItem("Lock"), InspectorError) << "disabled now";
    EXPECT_THROW(screen->row("Beta").pressContextMenuItem("Open Alpha"), InspectorError);
    EXPECT_FALSE(screen->shows("Open Alpha")) << "a closed menu shows nothing";
    EXPECT_EQ(*events, std::vector<std::string>{"open Alpha"});
}

TEST_F(HeadlessTest, MultipleSelectionExtends) {
    screen->show(Rows{true, std::make_shared<std::vector<std::string>>()});
    screen->row("Alpha").select();
    // Passing true adds to the selection, the plain call replaces it: {Alpha}, then {Alpha, Beta},
    // then {Beta}.
    screen->row("Beta").select(true);
    EXPECT_TRUE(screen->shows("2 selected"));
    screen->row("Beta").select();
    EXPECT_TRUE(screen->shows("1 selected"));
}

struct FailingItem final : DropItem {
    Task<URL> loadFileURL() override {
        throwError(Error("TestDomain", 1));
        // Not reached, as the line above throws, but the keyword makes this a coroutine: the error
        // is kept in the task and surfaces at co_await, not from the call itself.
        co_return URL::fileURL("/");
    }
};

TEST_F(HeadlessTest, DroppedItemsLoadLaterAndMayFail) {
    auto events = std::make_shared<std::vector<std::string>>();
    screen->show(Rows{false, events});
    const auto here = std::filesystem::temp_directory_path().string();
    EXPECT_TRUE(screen->dropTarget("Alpha").drop(std::vector<std::string>{here}));
    // Reading back() right after the drop relies on drop() having run the spawned task to its end.
    EXPECT_EQ(events->back(), "dropped " + URL::fileURL(here, true).lastPathComponent());
    EXPECT_TRUE(screen->dropTarget("Alpha").drop(
        std::vector<std::shared_ptr<DropItem>>{std::make_shared<FailingItem>()}));
    EXPECT_EQ(events->back(), "drop failed");
    // A path that does not exist is refused by drop() itself, before the view's handler could log
    // a failure; the temporary directory above was chosen because it exists.
    EXPECT_THROW(screen->dropTarget("Alpha").drop(std::vector<std::string>{"/no/such/file"}), InspectorError);
    EXPECT_THROW(screen->dropTarget("Nowhere"), InspectorError);
}

} // namespace
} // namespace kl::ui
