// The Qt back end shows trees in real widgets, keeps them across renders, and hands users' acts to the
// handlers of the current render.
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/TaskHandle.h"
#include "tests/Platform/UI/Qt/QtTesting.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>

namespace kl::ui::testing {
namespace {

using ::testing::ElementsAre;

// Clicks a check box next to its indicator: a click in the middle of a stretched one misses it.
void clickCheckBox(QCheckBox* box) {
    // Only the x position is fixed, near the left edge where the indicator is; half the height
    // hits it however tall the box is laid out.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

// One view with the small controls in it, each starting from a value that the test can recognise
// in its widget. Both pickers are bound to the same frequency state, so its value 1 must show as
// "Daily" in the first and as "Two" in the second.
struct Settings {
    Node body(Context& context) const {
        auto encrypt = context.state<bool>("encrypt", true);
        auto name = context.state<std::string>("name", "Backup Disk");
        auto password = context.state<std::string>("password", "hunter2");
        auto frequency = context.state<int>("frequency", 1);
        auto speed = context.state<double>("speed", 0.5);
        return Form(
            Section(
                Text("Primary"), Text("Secondary").foreground(ForegroundStyle::secondary),
                Text("Red").foreground(ForegroundStyle::red), Text("1,234 MB").monospacedDigits(),
                Toggle("Encrypt", encrypt.binding()),
                TextField(Text("Name"), name.binding()).prompt("Disk name"),
                SecureField(Text("Password"), password.binding()),
                Picker(Text("Frequency"), frequency.binding(), {{"Hourly", 0}, {"Daily", 1}, {"Weekly", 2}}),
                Picker(Text("Style"), frequency.binding(), {{"One", 0}, {"Two", 1}}).inlineStyle(),
                Slider(Text("Speed"), speed.binding(), 0, 1), ProgressView(3, 4), ProgressView(std::nullopt),
                Button("Later", [] {}).disabled(), RestrictionNotice(false, true))
                .header(Text("Options")));
    }
};

TEST_F(QtScreenTest, SmallViewsProduceTheExpectedWidgets) {
    show(Settings{});

    auto* primary = find<QLabel>("Primary");
    auto* secondary = find<QLabel>("Secondary");
    auto* red = find<QLabel>("Red");
    ASSERT_TRUE(primary && secondary && red && find<QLabel>("Options"));
    const auto color = [](QLabel* label) {
        return label->palette().color(QPalette::Active, QPalette::WindowText);
    };
    EXPECT_NE(color(secondary), color(primary));
    // Secondary text is told from primary by being partly transparent, so it suits whatever colour
    // lies behind it.
    EXPECT_LT(color(secondary).alpha(), 255);
    // Compares the channels instead of naming an exact colour, so the shade of red may change as
    // long as red clearly outweighs green.
    EXPECT_GT(color(red).red(), 3 * color(red).green());
    EXPECT_EQ(primary->textFormat(), Qt::PlainText); // names are never read as markup

    auto* encrypt = find<QCheckBox>("Encrypt");
    ASSERT_NE(encrypt, nullptr);
    EXPECT_TRUE(encrypt->isChecked());

    auto* name = find<QLineEdit>("Disk name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "Backup Disk");
    // The field was given no prompt to be found by, so it is looked up by its node's kind and
    // label.
    auto* password = qobject_cast<QLineEdit*>(screen->controlFor(nodeID(NodeKind::secureField, "Password")));
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->accessibleName(), "Password");

    auto* combo = qobject_cast<QComboBox*>(screen->controlFor(nodeID(NodeKind::picker, "Frequency")));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->currentText(), "Daily");
    auto* two = find<QRadioButton>("Two");
    ASSERT_NE(two, nullptr);
    EXPECT_TRUE(two->isChecked());

    auto* slider = qobject_cast<QSlider*>(screen->controlFor(nodeID(NodeKind::slider, "Speed")));
    ASSERT_NE(slider, nullptr);
    // QSlider holds whole numbers only, so 0.5 in the range from 0 to 1 has to land on half of
    // whatever maximum the back end chose.
    EXPECT_EQ(slider->value(), slider->maximum() / 2);

    auto bars = all<QProgressBar>();
    ASSERT_EQ(bars.size(), 2u);
    // Multiplied crosswise so that the check holds for whatever scale the bar uses: with a maximum
    // of 1000, a value of 750 gives 3000 on both sides, which is 3 of 4.
    EXPECT_EQ(bars[0]->value() * 4, bars[0]->maximum() * 3);
    EXPECT_EQ(bars[1]->maximum(), 0); // indeterminate: Qt's busy bar

    auto* later = find<QPushButton>("Later");
    ASSERT_NE(later, nullptr);
    EXPECT_FALSE(later->isEnabled());
    // The sentence is not written in the view; it comes from the RestrictionNotice.
    EXPECT_NE(find<QLabel>("This setting is managed by a configuration profile."), nullptr);
}

// Each control has its own state, and nearly all of them a text that repeats it. A test can act on
// the widget and read the label to know that the write reached the state and led to a new render.
// The switch reports to the log instead, which also keeps the order of the writes.
struct Counter {
    Log log;
    Node body(Context& context) const {
        auto count = context.state<int>("count", 0);
        auto on = context.state<bool>("on", false);
        auto text = context.state<std::string>("text", "");
        auto choice = context.state<int>("choice", 0);
        auto amount = context.state<double>("amount", 0);
        auto selected = context.state<std::optional<std::string>>("selected", std::nullopt);
        // Copied to a local so that the handler below holds the log itself and not the view, which
        // need not live as long as the handler does.
        auto log = this->log;
        std::vector<std::string> rows = {"a", "b", "c"};
        // The handler captures the state, not its number, and reads it when pressed. Two presses
        // before the next render therefore count to 2; with a captured number both would write 1.
        return VStack(Button("Add", [count] { count.set(count.get() + 1); }),
                      Text("Count " + std::to_string(count.get())),
                      Toggle("Switch", on.binding().afterWrite([log](const bool& value) {
                          // Receives the value just written, so switching on and off again logs
                          // "on" and then "off".
                          log->push_back(value ? "on" : "off");
                      })),
                      TextField(Text("Field"), text.binding()).prompt("Type here"),
                      Text("Typed " + text.get()),
                      Picker(Text("Choice"), choice.binding(), {{"Zero", 0}, {"One", 1}, {"Two", 2}}),
                      Text("Chose " + std::to_string(choice.get())),
                      Slider(Text("Amount"), amount.binding(), 0, 10).step(1),
                      Text("Amount " + std::to_string(static_cast<int>(amount.get()))),
                      List(ForEach(
                               rows, [](const std::string& row) { return row; },
                               [](const std::string& row) { return Text("Row " + row); }),
                           selected.binding()),
                      Text("Selected " + selected.get().value_or("none")));
    }
};

TEST_F(QtScreenTest, ALabelsTitleStaysOnOneLineAndTheLinesUnderItWrapInFull) {
    // Long words with few spaces between them: the text can break in only a few places and is too
    // long for one line of the window.
    const std::string description(60, 'x');
    const std::string longDescription = description + " " + description + " " + description + " end.";
    show(FunctionView{[longDescription](Context&) {
        return Form(Section(LabelLines(SystemImage("drive-harddisk"), Text("Title"), Text(longDescription))));
    }});
    auto* title = find<QLabel>("Title");
    auto* text = find<QLabel>(QString::fromStdString(longDescription));
    ASSERT_NE(title, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(title->wordWrap());
    EXPECT_TRUE(text->wordWrap());
    // Narrower than the window, so the text was wrapped to fit and did not stretch the layout.
    EXPECT_LT(text->width(), screen->windowWidget()->width());
    // heightForWidth is the height that all wrapped lines need at the width the label really got;
    // less than that would hide the end of the text.
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "the last lines are cut off";
}

TEST_F(QtScreenTest, ClicksTypingAndChoicesReachTheHandlers) {
    auto log = makeLog();
    show(Counter{log});

    // Both clicks come before the first settle, so the second one meets the handlers of a render
    // that does not yet show the first.
    QTest::mouseClick(find<QPushButton>("Add"), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>("Add"), Qt::LeftButton);
    settle();
    EXPECT_NE(find<QLabel>("Count 2"), nullptr);

    clickCheckBox(find<QCheckBox>("Switch"));
    settle();
    EXPECT_TRUE(find<QCheckBox>("Switch")->isChecked());
    // The box is looked up again after settling, and this click has to start from the rendered
    // "on" to log "off".
    clickCheckBox(find<QCheckBox>("Switch"));
    settle();
    EXPECT_THAT(*log, ElementsAre("on", "off"));

    QTest::keyClicks(find<QLineEdit>("Type here"), "disk");
    settle();
    EXPECT_NE(find<QLabel>("Typed disk"), nullptr);

    auto* combo = qobject_cast<QComboBox*>(screen->controlFor(nodeID(NodeKind::picker, "Choice")));
    // The arrow key moves a closed combo box to its next entry, from index 0 to 1, without opening
    // the list.
    QTest::keyClick(combo, Qt::Key_Down);
    settle();
    EXPECT_NE(find<QLabel>("Chose 1"), nullptr);

    auto* slider = qobject_cast<QSlider*>(screen->controlFor(nodeID(NodeKind::slider, "Amount")));
    // Each key adds one step of 1 to the starting amount of 0, and the two without a render
    // between them must add up to 2.
    QTest::keyClick(slider, Qt::Key_Right);
    QTest::keyClick(slider, Qt::Key_Right);
    settle();
    EXPECT_NE(find<QLabel>("Amount 2"), nullptr);

    // The click lands on the label inside the row, yet the row as a whole has to be selected.
    QTest::mouseClick(find<QLabel>("Row b"), Qt::LeftButton);
    settle();
    EXPECT_NE(find<QLabel>("Selected b"), nullptr);
    // Builds on the click above: the selection moves down one row from b, so it must reach c.
    QTest::keyClick(screen->controlFor(nodeID(NodeKind::list, "")), Qt::Key_Down);
    settle();
    EXPECT_NE(find<QLabel>("Selected c"), nullptr);
}

// A binding that refuses a write leaves the widget showing the value it keeps.
TEST_F(QtScreenTest, AWidgetFollowsItsBindingNotTheClick) {
    // Qt flips a check box by itself when it is clicked, whatever the binding then does with the
    // write. The constant binding stays true, so the box has to be set back even though the value
    // in the view has not changed.
    show(FunctionView{[](Context&) { return VStack(Toggle("Locked", Binding<bool>::constant(true))); }});
    clickCheckBox(find<QCheckBox>("Locked"));
    settle();
    EXPECT_TRUE(find<QCheckBox>("Locked")->isChecked());
}

// Snapshots that arrive while the user types re-render the view; nothing typed may be lost.
struct Typing {
    // The view hands its states out through these two pointers on each render, so that the test
    // can write progress and read the password from outside. They are of use only after the first
    // render has filled them.
    std::shared_ptr<State<double>> progressOut;
    std::shared_ptr<State<std::string>> secretOut;
    Node body(Context& context) const {
        auto progress = context.state<double>("progress", 0);
        auto secret = context.state<std::string>("secret", "");
        *progressOut = progress;
        *secretOut = secret;
        // Progress appears both in the bar and in a text, so each new value really changes the
        // tree around the password field.
        return Form(Section(ProgressView(progress.get()), Text("Progress " + std::to_string(progress.get())),
                            SecureField(Text("Password"), secret.binding()).prompt("Password")));
    }
};

TEST_F(QtScreenTest, TypingInASecureFieldSurvivesProgressSnapshots) {
    // Set up before the view is shown, so the check at the end covers all that is logged while the
    // password is typed.
    kl::log::ScopedCapture logs;
    auto progress = std::make_shared<State<double>>();
    auto secret = std::make_shared<State<std::string>>();
    show(Typing{progress, secret});
    auto* field = find<QLineEdit>("Password");
    ASSERT_NE(field, nullptr);
    // Focus is asked for once, here; the loop below never renews it, so a render that took it away
    // would show in the focus check.
    field->setFocus();
    screen->windowWidget()->activateWindow();

    // Keys and snapshots interleave, a snapshot between every two keys.
    const std::string typed = "correct horse";
    for (std::size_t i = 0; i < typed.size(); ++i) {
        QTest::keyClick(field, typed[i]);
        // Runs from 1/13 for the first key to 1 for the thirteenth. Each value differs from the
        // one before, so every turn brings a change to render before the next key arrives.
        progress->set(static_cast<double>(i + 1) / static_cast<double>(typed.size()));
        settle();
    }
    EXPECT_EQ(find<QLineEdit>("Password"), field) << "the same widget, never made anew";
    EXPECT_EQ(field->text().toStdString(), typed);
    // Widget and state are compared separately: the field could show the right text while the
    // binding had missed a key, or the other way round.
    EXPECT_EQ(secret->get(), typed);
    EXPECT_EQ(QApplication::focusWidget(), field);

    // The caret stays where the user put it.
    field->setCursorPosition(7);
    // Position 7 is right after the seven letters of "correct". Had this render moved the caret to
    // the end, the "!" typed next would have given "correct horse!" instead.
    progress->set(0.5);
    settle();
    EXPECT_EQ(field->cursorPosition(), 7);
    QTest::keyClick(field, '!');
    settle();
    EXPECT_EQ(secret->get(), "correct! horse");
    // The word occurs only in the typed password, so a log line with it could only have come from
    // the secret.
    EXPECT_FALSE(logs->anyLineContains("horse"));
}

// A list of 60 rows known by their index, not by their text. A renamed row therefore stays the
// same row, and taking away the last one leaves the ids of the others as they were.
struct Rows {
    std::shared_ptr<State<std::vector<std::string>>> rowsOut;
    Node body(Context& context) const {
        // The 60 names are only the starting value; later renders read the list as the test has
        // changed it.
        auto rows = context.state<std::vector<std::string>>("rows", [] {
            std::vector<std::string> names;
            for (int i = 0; i < 60; ++i)
                names.push_back("Row " + std::to_string(i));
            return names;
        }());
        *rowsOut = rows;
        std::vector<int> indices;
        for (int i = 0; i < static_cast<int>(rows.get().size()); ++i)
            indices.push_back(i);
        return List(ForEach(
            indices, [](int i) { return "row-" + std::to_string(i); },
            [&](int i) { return HStack(Text(rows.get()[static_cast<std::size_t>(i)]), Spacer()); }));
    }
};

TEST_F(QtScreenTest, ARenderTouchesOnlyWhatChangedAndKeepsTheScrollPosition) {
    auto rows = std::make_shared<State<std::vector<std::string>>>();
    show(Rows{rows});
    // These pointers are kept across the renders below. Reading the new text through an old
    // pointer is what proves that the widget was updated and not replaced.
    auto* first = find<QLabel>("Row 0");
    auto* last = find<QLabel>("Row 59");
    ASSERT_TRUE(first && last);
    auto* scroll = qobject_cast<QScrollArea*>(screen->controlFor(nodeID(NodeKind::list, "")));
    ASSERT_NE(scroll, nullptr);
    // Half way down, so that a jump to either end would be noticed.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
    const int position = scroll->verticalScrollBar()->value();
    // Makes sure that the list is longer than its view; otherwise the position would be 0 and its
    // later check would prove nothing.
    ASSERT_GT(position, 0);
    const std::size_t widgets = screen->widgetCount();

    // Scribbled on behind the toolkit's back: an unchanged row is not redrawn from its node.
    first->setText("untouched");
    // Changes the text of row-59 alone. Its label must take the new name, while row 0 keeps the
    // text written into its widget by hand.
    rows->update([](auto& names) { names[59] = "Row 59 renamed"; });
    settle();

    EXPECT_EQ(last->text(), "Row 59 renamed");
    EXPECT_EQ(first->text(), "untouched");
    EXPECT_EQ(screen->widgetCount(), widgets);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), position);

    // A removed row takes its widgets along; the others stay.
    rows->update([](auto& names) { names.pop_back(); });
    settle();
    // Looked up by text and not through the old pointer, because the label is gone together with
    // its row.
    EXPECT_EQ(find<QLabel>("Row 59 renamed"), nullptr);
    EXPECT_EQ(first->text(), "untouched");
    EXPECT_LT(screen->widgetCount(), widgets);
}

// Two fields and four buttons that tell the log when they act. The fields share one text, and only
// the second has a submit handler, so the pair shows who gets Return when a field wants it for
// itself.
struct Shortcuts {
    Log log;
    // When false, the default button is still in the view and keeps its shortcut, but must not
    // act.
    bool saveEnabled = true;
    Node body(Context& context) const {
        auto text = context.state<std::string>("text", "");
        auto log = this->log;
        return VStack(TextField(Text("Plain"), text.binding()).prompt("Plain"),
                      TextField(Text("Submitting"), text.binding()).prompt("Submitting").onSubmit([log] {
                          log->push_back("submit");
                      }),
                      HStack(Button("Cancel", [log] { log->push_back("cancel"); })
                                 .keyboardShortcut(KeyboardShortcut::cancelAction()),
                             Button("Save", [log] { log->push_back("save"); })
                                 .keyboardShortcut(KeyboardShortcut::defaultAction())
                                 .disabled(!saveEnabled),
                             Button("Reload", [log] { log->push_back("reload"); })
                                 .keyboardShortcut(KeyboardShortcut::character('r', kCommand)),
                             Button("Duplicate", [log] {
                                 log->push_back("duplicate");
                             }).keyboardShortcut(KeyboardShortcut::character('d', kCommand | kShift))));
    }
};

TEST_F(QtScreenTest, KeyboardShortcutsReachTheirButtons) {
    // One key pressed in one field. The expected list is compared with the whole log, so it also
    // rules out a second button acting on the same key, and an empty list means that nothing may
    // act.
    struct Case {
        const char* name;
        bool saveEnabled;
        const char* field;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::vector<std::string> expected;
    };
    // In Qt's terms kCommand is the Control modifier, so Ctrl+R reloads. Enter on the number pad
    // carries a keypad modifier of its own, which must not keep it from the default button. Ctrl+D
    // without Shift is near to Duplicate but may not press it.
    const std::vector<Case> cases = {
        {"Return presses the default button", true, "Plain", Qt::Key_Return, {}, {"save"}},
        {"Enter does too", true, "Plain", Qt::Key_Enter, Qt::KeypadModifier, {"save"}},
        {"Escape presses the cancel button", true, "Plain", Qt::Key_Escape, {}, {"cancel"}},
        {"a key with modifiers", true, "Plain", Qt::Key_R, Qt::ControlModifier, {"reload"}},
        {"modifiers must match", true, "Plain", Qt::Key_D, Qt::ControlModifier, {}},
        {"with shift", true, "Plain", Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier, {"duplicate"}},
        {"a disabled default button takes Return and does nothing", false, "Plain", Qt::Key_Return, {}, {}},
        {"Return in a field that submits submits only", true, "Submitting", Qt::Key_Return, {}, {"submit"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A new log and a newly shown view for each case, so nothing logged by one case counts in
        // the next.
        auto log = makeLog();
        show(Shortcuts{log, test.saveEnabled});
        QTest::keyClick(find<QLineEdit>(test.field), test.key, test.modifiers);
        settle();
        EXPECT_EQ(*log, test.expected);
    }
}

TEST_F(QtScreenTest, ContextMenusShowTheirItemsAndActOnTheirRow) {
    auto log = makeLog();
    show(FunctionView{[log](Context&) {
        std::vector<std::string> rows = {"Backup", "Archive"};
        return List(ForEach(
            rows, [](const std::string& row) { return row; },
            [log](const std::string& row) {
                // Each row builds its own menu and captures its own name, so the logged text tells
                // whose menu was opened.
                return HStack(SystemImage("drive-harddisk"), Text(row))
                    .contextMenu(Button("Rename " + row, [log, row] { log->push_back("rename " + row); }),
                                 Button("Forget", [] {}).disabled());
            }));
    }});
    QLabel* archive = find<QLabel>("Archive");
    ASSERT_NE(archive, nullptr);
    QContextMenuEvent event(QContextMenuEvent::Mouse, archive->rect().center(),
                            archive->mapToGlobal(archive->rect().center()));
    // Sent to the label and not to the row that has the menu: Qt passes a context menu event that
    // a widget ignores on to its parents, which is how a real right click on the text gets there.
    QApplication::sendEvent(archive, &event);
    auto* menu = qobject_cast<QMenu*>(screen->openContextMenu());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Rename Archive");
    EXPECT_TRUE(menu->actions()[0]->isEnabled());
    EXPECT_FALSE(menu->actions()[1]->isEnabled());
    // Triggering an action from code runs its handler but does not close the menu, so that is done
    // by hand afterwards.
    menu->actions()[0]->trigger();
    menu->close();
    settle();
    // One entry with the name of the second row: the menu acted on the row under the pointer, and
    // only once.
    EXPECT_THAT(*log, ElementsAre("rename Archive"));
}

// Drops of files from a file manager: the items load later, a refused drop is ignored, a disabled target
// refuses without asking, and something that is not a file fails to load.
TEST_F(QtScreenTest, FilesDroppedOnATargetLoadAsFileURLs) {
    // The process id gives each test process a folder of its own.
    const auto folder = std::filesystem::temp_directory_path() / ("kl-qt-drop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "notes.txt";
    std::ofstream(file) << "x";

    // Shared, because the loading task writes to it after the drop handler has returned. The two
    // flags below are read at different times: accept by the handler at each drop, enabled only
    // when the view is rendered.
    auto loaded = std::make_shared<std::vector<std::string>>();
    auto asked = std::make_shared<int>(0);
    auto accept = std::make_shared<bool>(true);
    auto enabled = std::make_shared<bool>(true);
    show(FunctionView{[=](Context&) {
        return VStack(List(Text("Drop here"))
                          .onDrop([=](std::vector<std::shared_ptr<DropItem>> items) {
                              // Counted before the decision, so a drop that is then refused counts
                              // as asked too.
                              ++*asked;
                              if (!*accept)
                                  return false;
                              // The handler must answer yes or no at once, while loading a URL has
                              // to be awaited, so the items are handed to a task. They go in as
                              // parameters, which the coroutine keeps in its frame.
                              spawn(
                                  MainActor::shared(),
                                  [](std::shared_ptr<std::vector<std::string>> out,
                                     std::vector<std::shared_ptr<DropItem>> all) -> Task<void> {
                                      for (const auto& item : all) {
                                          // Caught for each item on its own, so one that fails
                                          // leaves its mark in the list and the loop goes on with
                                          // the next.
                                          try {
                                              out->push_back((co_await item->loadFileURL()).path());
                                          } catch (const ErrorException&) {
                                              out->push_back("failed");
                                          }
                                      }
                                  },
                                  loaded, std::move(items));
                              return true;
                          })
                          .disabled(!*enabled));
    }});
    QWidget* target = screen->widgetFor(nodeID(NodeKind::list, ""));
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(target->acceptDrops());

    // Plays a drag from outside: first the enter event, then the drop, as Qt sends them. The
    // result is true only if the target accepted both. Settling before the return lets the loading
    // task run while the dropped data still exists.
    auto drop = [&](QList<QUrl> urls) {
        QMimeData mime;
        mime.setUrls(urls);
        const QPoint where = target->rect().center();
        QDragEnterEvent enter(where, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        // A target that turns down the enter event is never sent the drop, so the helper stops
        // here too.
        if (!enter.isAccepted())
            return false;
        QDropEvent event(where, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
        settle();
        return event.isAccepted();
    };

    // One local file and one web address in a single drop. The drop as a whole is accepted, since
    // the handler decides before anything is loaded; the address fails only later, in its own
    // place in the list.
    EXPECT_TRUE(drop({QUrl::fromLocalFile(QString::fromStdString(file.string())),
                      QUrl(QStringLiteral("https://example.invalid/page"))}));
    EXPECT_THAT(*loaded, ElementsAre(file.string(), "failed"));

    *accept = false;
    EXPECT_FALSE(drop({QUrl::fromLocalFile(QString::fromStdString(file.string()))}));
    // One for the first drop and one for the refused one: the handler is asked once for each drop,
    // and not already when the drag enters.
    EXPECT_EQ(*asked, 2);

    *enabled = false;
    // The flag is a plain shared bool and no state of the view, so changing it starts no render;
    // without this the target would stay enabled.
    screen->host().invalidate();
    settle();
    EXPECT_FALSE(drop({QUrl::fromLocalFile(QString::fromStdString(file.string()))}));
    EXPECT_EQ(*asked, 2) << "a disabled target is not asked";
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace kl::ui::testing
