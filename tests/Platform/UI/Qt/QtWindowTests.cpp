// Sheets, alerts and the window toolkit's modals in real windows, prompts as dialogs, and screenshots.
#include "Platform/Runtime/CancellationError.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/UI/HostAlert.h"
#include "Platform/UI/HostOpenPanel.h"
#include "Platform/UI/PromptRegistry.h"
#include "tests/Platform/UI/Qt/QtTesting.h"

#include <QDialog>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kl::ui::testing {
namespace {

using ::testing::ElementsAre;

// Sheet content that edits its own copy of the name. It changes nothing outside itself: Done
// passes the typed text to done, Cancel passes nullopt, and whoever built the view decides what
// follows.
struct Rename {
    std::string name;
    std::function<void(std::optional<std::string>)> done;
    Node body(Context& context) const {
        // name is just the seed of this state. When the sheet is rendered again under the same
        // identity the stored text wins, so an update from outside does not wipe out what the user
        // has typed.
        auto typed = context.state<std::string>("typed", name);
        // The button handlers run after body has returned, so they capture this copy of done
        // rather than the Rename value itself.
        auto finish = done;
        return Form(Section(TextField(Text("Name"), typed.binding()).prompt("New name")))
            .toolbar(ToolbarItem(ToolbarPlacement::cancellationAction,
                                 Button("Cancel", [finish] { finish(std::nullopt); })),
                     ToolbarItem(ToolbarPlacement::confirmationAction,
                                 Button("Done", [finish, typed] {
                                     // typed is a handle to the state, so get() reads the text at
                                     // the moment of the press, not the text there was when the
                                     // button was built.
                                     finish(typed.get());
                                 }).keyboardShortcut(KeyboardShortcut::defaultAction())));
    }
};

// Window content with one sheet and two alerts, each driven by its own state. Rename… copies name
// into editing, which opens the sheet; the sheet's result is written to name and editing is
// cleared, which closes it. The log collects a word per outcome, so a test can check both what
// happened and in which order.
struct Presenter {
    Log log;
    // May be null. Otherwise each run of body stores the editing state here, and a test can open,
    // refresh or close the sheet without a button.
    std::shared_ptr<State<std::optional<std::string>>> editingOut;
    Node body(Context& context) const {
        auto editing = context.state<std::optional<std::string>>("editing", std::nullopt);
        auto name = context.state<std::string>("name", "Backup");
        auto confirm = context.state<bool>("confirm", false);
        auto info = context.state<bool>("info", false);
        // The state comes from the context, so it can be handed out no earlier than the first
        // render.
        if (editingOut)
            *editingOut = editing;
        // A local copy of the shared log, so that the closures below hold the log itself and not a
        // pointer to this Presenter.
        auto log = this->log;
        // The item's text doubles as the sheet's identity: setting an equal string again keeps the
        // open sheet, its state and its widgets.
        return VStack(Text("Name: " + name.get()),
                      Button("Rename…", [editing, name] { editing.set(name.get()); }),
                      Button("Forget…", [confirm] { confirm.set(true); }),
                      Button("Info…", [info] { info.set(true); }))
            .sheet(
                editing.binding(), [](const std::string& item) { return item; },
                [editing, name](const std::string& item) {
                    // Both ways out of Rename end here. With a value the name changes; with
                    // nullopt it stays as it was.
                    return view(Rename{item, [editing, name](std::optional<std::string> result) {
                                           if (result)
                                               name.set(*result);
                                           // Clearing the item takes the sheet down, for Done as
                                           // for Cancel. Without it the sheet would stay open
                                           // after its answer.
                                           editing.set(std::nullopt);
                                       }});
                },
                [log](SheetDismissal why) {
                    // Tells a close that began in the toolkit, such as Escape, from one that began
                    // in the program by clearing the item.
                    log->push_back(why == SheetDismissal::closedByToolkit ? "closed" : "dismissed");
                })
            .alert("Forget “" + name.get() + "”?", confirm.binding(),
                   {{"Forget", ButtonRole::destructive, {}, [log] { log->push_back("forget"); }},
                    {"Cancel", ButtonRole::cancel, {}, [log] { log->push_back("keep"); }}},
                   "Its backups stay.")
            .alert("Nothing to see", info.binding(), {});
    }
};

// Follows one sheet from opening through an update in place to Done, checking the widgets, the
// layers and the toolkit's own windows at each stage.
TEST_F(QtScreenTest, SheetsAreDialogsInTheWindowThatKeepTheirStateAndWidgets) {
    auto log = makeLog();
    auto editing = std::make_shared<State<std::optional<std::string>>>();
    show(Presenter{log, editing});
    QTest::mouseClick(find<QPushButton>("Rename…"), Qt::LeftButton);
    settle();

    // The first layer is the window's own content and the second is the sheet, so the count is 2
    // while the sheet is up and 1 again once it has gone.
    ASSERT_EQ(screen->screen().layers.size(), 2u);
    auto* sheet = qobject_cast<QDialog*>(screen->layerWidget(screen->screen().layers[1].id));
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    // window() climbs to the top-level widget, so equality means the sheet is embedded in the main
    // window and is not a window of its own.
    EXPECT_EQ(sheet->window(), screen->windowWidget());
    EXPECT_NE(screen->windowForLayer(screen->screen().layers[1].id), nullptr);
    // The toolkit's view of the same fact: the sheet's layer has a Window object, and the main
    // window reports that object as its attached sheet.
    EXPECT_EQ(screen->window()->attachedSheet(), screen->windowForLayer(screen->screen().layers[1].id));

    auto* field = find<QLineEdit>("New name");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), "Backup");
    // Selecting first makes the typing replace the seeded text; otherwise the keys would be added
    // to "Backup".
    field->selectAll();
    QTest::keyClicks(field, "Archive");
    // The same item again: the sheet is updated in place, its state and widgets kept.
    editing->set(std::string("Backup"));
    settle();
    // The same pointer shows the widget was not rebuilt, and the text below shows that the item's
    // "Backup" did not overwrite the state behind it.
    EXPECT_EQ(find<QLineEdit>("New name"), field);
    EXPECT_EQ(field->text(), "Archive");

    QTest::keyClick(field, Qt::Key_Return); // the sheet's default button
    settle();
    // The whole way back: Return presses Done, Done hands "Archive" to finish, the handler in
    // Presenter sets name, and the window's label renders it.
    EXPECT_NE(find<QLabel>("Name: Archive"), nullptr);
    EXPECT_EQ(screen->screen().layers.size(), 1u);
    EXPECT_EQ(screen->window()->attachedSheet(), nullptr);
    // Done closes the sheet by clearing the item, so the reason is not closedByToolkit.
    EXPECT_THAT(*log, ElementsAre("dismissed"));
}

// The Cancel button in Rename has a cancellation placement but no shortcut, so Escape has no
// button to press and the sheet is closed by the toolkit instead.
TEST_F(QtScreenTest, EscapeOnASheetWithoutACancelShortcutClosesIt) {
    auto log = makeLog();
    show(Presenter{log, nullptr});
    QTest::mouseClick(find<QPushButton>("Rename…"), Qt::LeftButton);
    settle();
    QTest::keyClick(find<QLineEdit>("New name"), Qt::Key_Escape);
    settle();
    // The layer has to go as well: a sheet closed from the widget side must also be gone from the
    // rendered screen.
    EXPECT_EQ(screen->screen().layers.size(), 1u);
    EXPECT_THAT(*log, ElementsAre("closed"));
}

// A sheet hangs from the top of the window's content, centred, and keeps there as the window changes size;
// while it is up nothing behind it takes a click or the keyboard.
TEST_F(QtScreenTest, ASheetIsAttachedToItsWindowAndModalToIt) {
    auto log = makeLog();
    show(Presenter{log, nullptr});
    QWidget* window = screen->windowWidget();
    QPushButton* forget = find<QPushButton>("Forget…");
    ASSERT_NE(forget, nullptr);
    QTest::mouseClick(find<QPushButton>("Rename…"), Qt::LeftButton);
    settle();
    auto* sheet = screen->layerWidget(screen->screen().layers[1].id);
    ASSERT_NE(sheet, nullptr);
    // As a child widget the sheet has a position relative to its parent, which is why the checks
    // below map points before comparing them.
    ASSERT_FALSE(sheet->isWindow());

    // Run before and after the resize, so the same rules must hold for the first layout and for a
    // later one.
    auto expectHanging = [&] {
        const QRect at(sheet->mapTo(window, QPoint(0, 0)), sheet->size());
        EXPECT_EQ(at.top(), 0);
        // QRect::right() is the last column inside the rectangle, hence the extra 1. In a window
        // 1000 wide, a sheet 400 wide at 300 has right() 699, which leaves 1000 - 699 - 1 = 300 on
        // the right, equal to the left. A difference of 1 is allowed because an odd remainder
        // cannot be halved.
        EXPECT_LE(std::abs(at.left() - (window->width() - at.right() - 1)), 1) << "centred";
        EXPECT_TRUE(window->rect().contains(at));
    };
    expectHanging();
    // Wide enough that Forget… is no longer under the sheet, which the click test below needs.
    screen->resize(1400, 600);
    settle();
    expectHanging();
    // Precondition for the click: the button's centre must lie outside the sheet, or the sheet
    // itself would catch the click and prove nothing about the dimmed part. geometry() is in the
    // parent's coordinates, so the point goes from button to window to parent.
    ASSERT_FALSE(sheet->geometry().contains(
        sheet->parentWidget()->mapFrom(window, forget->mapTo(window, forget->rect().center()))));

    // A click where the window's button is lands on the dimmed window, not on the button (the button is
    // beside the sheet in a wide window).
    const QPoint behind = forget->mapTo(window, forget->rect().center());
    // childAt gives the topmost visible widget at the point. With nothing laid over the content it
    // would be the button itself.
    QWidget* under = window->childAt(behind);
    ASSERT_NE(under, nullptr);
    EXPECT_NE(under, forget);
    // QTest delivers the event to the widget it is given, whatever lies on top of it. The click
    // therefore goes to the widget found at that point, as a real mouse click would; sent to
    // forget it would bypass the cover.
    QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(window, behind));
    settle();
    EXPECT_EQ(screen->screen().layers.size(), 2u) << "no alert came";
    EXPECT_TRUE(log->empty());

    // Tab goes round the sheet's own controls.
    EXPECT_TRUE(sheet->isAncestorOf(QApplication::focusWidget())) << "the sheet has the keyboard";
    // Rename declares three controls, a field and two buttons, so six presses go past the last of
    // them and would show the focus escaping to the window behind.
    for (int press = 0; press < 6; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(sheet->isAncestorOf(QApplication::focusWidget()));
    }
    // A key sent to the window goes to the sheet in front of it.
    QTest::keyClick(window, Qt::Key_Escape);
    settle();
    EXPECT_EQ(screen->screen().layers.size(), 1u);
    EXPECT_THAT(*log, ElementsAre("closed"));
}

// The size a user gave the window comes back at the next run; what cannot be a size is ignored.
TEST_F(QtScreenTest, TheWindowRemembersItsSizeFromOneRunToTheNext) {
    // The process id keeps test runs that go on at the same time out of each other's files.
    const auto folder = std::filesystem::temp_directory_path() / ("kl-qt-size-" + std::to_string(::getpid()));
    const std::string file = (folder / "state" / "window.conf").string();
    // Plays one run of the program: a new screen, the size file, the window, then whatever the
    // user does. It returns the size the window opened with, because that is read before during is
    // called.
    auto run = [&](std::function<void()> during) {
        screen = std::make_unique<QtScreen>("Tests");
        // Comes before show, so that a stored size is known by the time the window appears.
        screen->rememberSize(file);
        show(FunctionView{[](Context&) { return Text("Window"); }});
        const QSize size = screen->windowWidget()->size();
        if (during)
            during();
        // Destroying the screen ends the run. The next run has just the file to go by, so the size
        // must have reached it by the time this lambda returns.
        screen.reset();
        settleQt();
        return size;
    };
    // The resize happens inside this run but after the size was read, so 560×420 is returned here
    // and 700×520 turns up in the next run.
    const QSize first = run([&] { screen->resize(700, 520); });
    EXPECT_EQ(first, QSize(560, 420)) << "nothing saved yet: the window's own size";
    EXPECT_EQ(run({}), QSize(700, 520));

    // What a size file may contain and what the window should make of it. The expectation is a
    // predicate because a size that is pulled into range depends on the machine.
    struct Case {
        const char* name;
        const char* contents;
        std::function<bool(QSize)> expected;
    };
    const std::vector<Case> cases = {
        {"damaged", "\x01[[[window\nsize=@Size(", [](QSize size) { return size == QSize(560, 420); }},
        {"not a size", "[window]\nsize=tall\n", [](QSize size) { return size == QSize(560, 420); }},
        {"too small: the minimum", "[window]\nsize=@Size(50 40)\n",
         [](QSize size) { return size.width() >= 480 && size.height() >= 360; }},
        {"too large: within the screen", "[window]\nsize=@Size(90000 90000)\n",
         [](QSize size) {
             // Asked for at run time, since the space left by panels and docks differs from one
             // desktop to the next.
             const QSize screen = QApplication::primaryScreen()->availableSize();
             return size.width() <= screen.width() && size.height() <= screen.height();
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Truncating drops what the previous run left, so a case cannot pass on another's size.
        // The stream is a temporary and is closed at the end of this statement, before the run
        // reads the file.
        std::ofstream(file, std::ios::trunc) << test.contents;
        const QSize size = run({});
        EXPECT_TRUE(test.expected(size)) << size.width() << "×" << size.height();
    }
    std::filesystem::remove_all(folder);
    // The last run left the fixture without a screen, so a new one is put in its place before the
    // test ends.
    screen = std::make_unique<QtScreen>("Tests");
}

// The window never gets smaller than its content and its sheets need.
TEST_F(QtScreenTest, TheWindowHasAMinimumSizeThatFitsItsSheets) {
    show(Presenter{makeLog(), nullptr});
    QWidget* window = screen->windowWidget();
    EXPECT_GE(window->minimumWidth(), 480);
    EXPECT_GE(window->minimumHeight(), 360);
    QTest::mouseClick(find<QPushButton>("Rename…"), Qt::LeftButton);
    settle();
    auto* sheet = screen->layerWidget(screen->screen().layers[1].id);
    ASSERT_NE(sheet, nullptr);
    // Well below the 480×360 minimum checked above, so the window has to refuse part of this
    // request.
    screen->resize(200, 150);
    settle();
    EXPECT_GE(window->width(), sheet->width());
    // The width must hold the sheet as it is, while the height is held against the least the sheet
    // needs, which lets a sheet be squeezed vertically.
    EXPECT_GE(window->height(), sheet->minimumSizeHint().height());
}

TEST_F(QtScreenTest, AlertsAreMessageBoxesWhoseButtonsRunTheirActions) {
    auto log = makeLog();
    show(Presenter{log, nullptr});
    QTest::mouseClick(find<QPushButton>("Forget…"), Qt::LeftButton);
    settle();
    // The box is found by its full message, which also shows that the title was built from the
    // current name.
    auto* box = find<QMessageBox>("Forget “Backup”?");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->window(), screen->windowWidget()) << "attached to the window, not a window of its own";
    EXPECT_EQ(box->informativeText(), "Its backups stay.");
    EXPECT_EQ(box->buttons().size(), 2);
    // The box has no button marked for Escape other than by its role, so this checks that
    // ButtonRole::cancel is carried over to Qt. Its action runs too and logs "keep".
    QTest::keyClick(box, Qt::Key_Escape); // the cancel role
    settle();
    EXPECT_EQ(find<QMessageBox>("Forget “Backup”?"), nullptr);

    QTest::mouseClick(find<QPushButton>("Forget…"), Qt::LeftButton);
    settle();
    // Without the ellipsis this is the alert's button; "Forget…" is the one in the window that
    // opened it.
    QTest::mouseClick(find<QPushButton>("Forget"), Qt::LeftButton);
    settle();
    // One entry for each round, in order: Escape ran the cancel action and the click ran the
    // destructive one.
    EXPECT_THAT(*log, ElementsAre("keep", "forget"));
    EXPECT_EQ(screen->screen().layers.size(), 1u);

    // No actions: one OK, which Return presses.
    QTest::mouseClick(find<QPushButton>("Info…"), Qt::LeftButton);
    settle();
    auto* info = find<QMessageBox>("Nothing to see");
    ASSERT_NE(info, nullptr);
    QTest::keyClick(info, Qt::Key_Return);
    settle();
    EXPECT_EQ(find<QMessageBox>("Nothing to see"), nullptr);
}

// The window toolkit's alert answers 1000 + its button's index, on the main actor, after it is gone.
TEST_F(QtScreenTest, WindowAlertsAnswerWithTheirButtonsResponse) {
    show(FunctionView{[](Context&) { return Text("Window"); }});
    struct Case {
        const char* name;
        std::function<void(QMessageBox*)> act;
        ModalResponse expected;
    };
    // The buttons are added as Keep, Replace, Cancel, Skip, with indexes 0 to 3. Clicking Replace
    // therefore answers with the second button's value, and pressing K answers with the first
    // button's value plus 3, for Skip.
    const std::vector<Case> cases = {
        {"a click",
         [](QMessageBox* box) {
             // The button is looked up by its text because Qt may list a box's buttons in another
             // order than they were added in.
             for (QAbstractButton* button : box->buttons())
                 if (button->text() == "Replace")
                     QTest::mouseClick(button, Qt::LeftButton);
         },
         kAlertSecondButtonReturn},
        {"Return: the first button", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); },
         kAlertFirstButtonReturn},
        {"Escape: the one titled Cancel", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); },
         kAlertThirdButtonReturn},
        {"a key equivalent", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_K); },
         kAlertFirstButtonReturn + 3},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        HostAlert alert;
        alert.messageText = "Replace the backup?";
        // Looks like markup on purpose: a label left to detect the format itself would show it in
        // bold and drop the tags.
        alert.informativeText = "<b>not markup</b>";
        alert.addButton("Keep");
        alert.addButton("Replace").destructive = true;
        alert.addButton("Cancel");
        alert.addButton("Skip").keyEquivalent = "k";
        // Shared with the completion, which runs after beginSheetModal has returned. It stays
        // empty until then, so "not answered yet" can be told from every response.
        auto answer = std::make_shared<std::optional<ModalResponse>>();
        alert.beginSheetModal(*screen->window(), [answer](ModalResponse response) { *answer = response; });
        settle();
        auto* box = find<QMessageBox>("Replace the backup?");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->window(), screen->windowWidget());
        // The object name Qt gives this label inside QMessageBox. The label has no public
        // accessor, so the lookup depends on that name.
        auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(informative, nullptr);
        EXPECT_EQ(informative->textFormat(), Qt::PlainText);
        test.act(box);
        EXPECT_FALSE(answer->has_value()) << "the completion runs later, on the main actor";
        settle();
        EXPECT_EQ(*answer, test.expected);
        EXPECT_EQ(find<QMessageBox>("Replace the backup?"), nullptr);
    }
}

// A sheet window that goes away drops the modal runs on it: an awaiting task ends cancelled.
TEST_F(QtScreenTest, AModalOnASheetThatGoesEndsCancelled) {
    // Through this handle the test opens and closes the sheet itself, with no click and no answer
    // from the sheet.
    auto editing = std::make_shared<State<std::optional<std::string>>>();
    show(Presenter{makeLog(), editing});
    editing->set(std::string("Backup"));
    settle();
    // The alert is to hang on the sheet's own window and not on the main one, so that it loses its
    // window when the sheet goes.
    auto sheetWindow = screen->windowForLayer(screen->screen().layers[1].id);
    ASSERT_NE(sheetWindow, nullptr);
    HostAlert alert;
    alert.messageText = "On the sheet";
    auto outcome = std::make_shared<std::string>("running");
    // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
    // into the coroutine's frame, while captures would stay in the closure object, which is gone
    // once this statement ends, before the task is finished.
    spawn(
        MainActor::shared(),
        [](HostAlert shown, std::shared_ptr<Window> window, std::shared_ptr<std::string> out) -> Task<void> {
            try {
                // Suspends until the alert is answered. If the modal run is dropped instead, the
                // wait ends with CancellationError, so the outcome tells the two apart, and
                // "running" would mean the task was never resumed.
                co_await runAlertSheet(std::move(shown), std::move(window));
                *out = "answered";
            } catch (const CancellationError&) {
                *out = "cancelled";
            }
        },
        alert, sheetWindow, outcome);
    // Gives the task its turn: the box appears when the coroutine runs, not when it is spawned.
    settle();
    auto* box = find<QMessageBox>("On the sheet");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->window(), screen->windowWidget());
    // The sheet is closed while the alert on it is still unanswered. The box must go with the
    // sheet, and the task must not be left waiting.
    editing->set(std::nullopt);
    settle();
    EXPECT_EQ(*outcome, "cancelled");
    EXPECT_EQ(find<QMessageBox>("On the sheet"), nullptr);
}

// Adds a folder with known contents and a record of the panel's last answer. A test calls begin to
// show a panel, choose to fill in a name, then accepts or rejects the dialog and settles before it
// looks at response and urls.
class OpenPanelTest : public QtScreenTest {
protected:
    void SetUp() override {
        QtScreenTest::SetUp();
        folder = std::filesystem::temp_directory_path() / ("kl-qt-panel-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder / "Photos");
        std::ofstream(folder / "a.txt") << "a";
        std::ofstream(folder / "b.txt") << "b";
        show(FunctionView{[](Context&) { return Text("Window"); }});
    }
    // The base goes first, so the folder still exists while the screen's fixture is being taken
    // down.
    void TearDown() override {
        QtScreenTest::TearDown();
        std::filesystem::remove_all(folder);
    }
    // Shows the panel and returns its dialog, or null when there is no modal or the last one is
    // not a QFileDialog. The callback writes into the fixture, so it must not run after the test
    // object has gone.
    QFileDialog* begin(HostOpenPanel panel) {
        panel.beginSheetModal(*screen->window(), [this](ModalResponse response, std::vector<URL> urls) {
            this->response = response;
            // Cleared first so that a second panel in the same test does not add to the first
            // one's paths; after a cancel the list is empty.
            this->urls.clear();
            for (const URL& url : urls)
                this->urls.push_back(url.path());
        });
        settle();
        auto modals = screen->modalWidgets();
        return modals.empty() ? nullptr : qobject_cast<QFileDialog*>(modals.back());
    }
    // Types the name into the panel's name field in the folder, as a user does.
    void choose(QFileDialog* dialog, const std::string& name) {
        // Sets where the bare name typed below is looked up.
        dialog->setDirectory(QString::fromStdString(folder.string()));
        // The object name Qt gives the name field in its own widget dialog. A native file dialog
        // has no such child, and the check below would fail.
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // ASSERT in a helper leaves the helper, not the test, so the caller would still go on to
        // accept the dialog.
        ASSERT_NE(field, nullptr);
        field->setText(QString::fromStdString(name));
    }
    std::filesystem::path folder;
    // Empty until a panel has answered, which is how a test sees that one is still open. begin
    // does not reset it.
    std::optional<ModalResponse> response;
    std::vector<std::string> urls;
};

TEST_F(OpenPanelTest, ChoosesFilesAndFoldersAsTheOptionsSay) {
    HostOpenPanel panel;
    panel.allowsMultipleSelection = true;
    panel.canChooseDirectories = true;
    panel.prompt = "Exclude";
    QFileDialog* dialog = begin(panel);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Exclude");
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    choose(dialog, "Photos");
    // QFileDialog makes accept() protected. It is virtual, so the call through QDialog still
    // reaches QFileDialog's own checks of the chosen name.
    static_cast<QDialog*>(dialog)->accept(); // public on QDialog
    settle();
    EXPECT_EQ(response, kModalResponseOK);
    // The expected path is resolved because the temporary folder may itself be reached through a
    // symbolic link, as it is on macOS.
    EXPECT_THAT(urls, ElementsAre(std::filesystem::canonical(folder / "Photos").string()));

    dialog = begin(panel);
    ASSERT_NE(dialog, nullptr);
    dialog->reject();
    settle();
    // response still held OK from the first panel, so the change to Cancel shows that the second
    // one answered.
    EXPECT_EQ(response, kModalResponseCancel);
    EXPECT_TRUE(urls.empty());
}

TEST_F(OpenPanelTest, ItemsTheDelegateDoesNotEnableCannotBeChosen) {
    HostOpenPanel panel;
    // Enables everything except paths that contain b.txt, so a.txt in the same folder remains a
    // valid choice.
    panel.shouldEnableURL = [](const URL& url) { return url.path().find("b.txt") == std::string::npos; };
    QFileDialog* dialog = begin(panel);
    ASSERT_NE(dialog, nullptr);
    choose(dialog, "b.txt");
    static_cast<QDialog*>(dialog)->accept(); // public on QDialog
    settle();
    // The refused accept must not end the dialog: the same pointer is used again below to choose
    // a.txt.
    EXPECT_FALSE(response.has_value()) << "the panel stays open";
    choose(dialog, "a.txt");
    static_cast<QDialog*>(dialog)->accept(); // public on QDialog
    settle();
    EXPECT_EQ(response, kModalResponseOK);
    EXPECT_THAT(urls, ElementsAre(std::filesystem::canonical(folder / "a.txt").string()));
}

TEST_F(QtScreenTest, PendingPromptsShowAsDialogsThatAnswerThem) {
    show(FunctionView{[](Context&) { return Text("Window"); }});
    auto answers = std::make_shared<std::vector<bool>>();
    auto& registry = PromptRegistry::shared();
    registry.add(screen->window()->number(), "Keelson wants to make changes.", "Allow this?",
                 [answers](bool allow) { answers->push_back(allow); });
    settle();
    auto* allow = find<QPushButton>("Allow");
    ASSERT_NE(allow, nullptr);
    // Prompts are windows of their own with the main window as parent. Sheets and alerts differ:
    // for them window() is already the main window.
    EXPECT_EQ(allow->window()->parentWidget(), screen->windowWidget());
    EXPECT_NE(find<QLabel>("Keelson wants to make changes."), nullptr);
    QTest::mouseClick(allow, Qt::LeftButton);
    settle();
    EXPECT_THAT(*answers, ElementsAre(true));
    EXPECT_TRUE(registry.pending().empty());
    EXPECT_EQ(find<QPushButton>("Allow"), nullptr);

    // Escape refuses; a prompt withdrawn by its service goes unanswered.
    registry.add(0, "Second", "", [answers](bool allow) { answers->push_back(allow); });
    settle();
    QTest::keyClick(find<QLabel>("Second")->window(), Qt::Key_Escape);
    settle();
    const auto third = registry.add(0, "Third", "", [answers](bool allow) { answers->push_back(allow); });
    settle();
    ASSERT_NE(find<QLabel>("Third"), nullptr);
    // Withdrawing is not an answer: the dialog goes, but the callback is not run, so the list
    // below still has two entries.
    registry.remove(third);
    settle();
    EXPECT_EQ(find<QLabel>("Third"), nullptr);
    EXPECT_THAT(*answers, ElementsAre(true, false));
}

// A prompt registered on another thread shows while Qt's loop merely runs (no render, no settling), and
// goes the same way: the window hears of it, nothing polls for it.
TEST_F(QtScreenTest, APromptFromAnotherThreadShowsWithoutAnyPolling) {
    show(FunctionView{[](Context&) { return Text("Window"); }});
    // Checked before any prompt exists, because a running timer could find the prompt by polling
    // and the test would pass for the wrong reason.
    for (QTimer* timer : screen->windowWidget()->findChildren<QTimer*>())
        EXPECT_FALSE(timer->isActive()) << "an idle window runs no timer";
    auto& registry = PromptRegistry::shared();
    std::uint64_t id = 0;
    // join() returns after add has finished, so id is set and can be read here without a race. The
    // empty callback will do because the prompt is withdrawn, not answered.
    std::thread([&] { id = registry.add(screen->window()->number(), "From a thread", "", {}); }).join();
    // qWaitFor runs Qt's event loop until the condition holds or 5000 ms are over. Unlike the
    // other tests this one does not call settle(), so the news has to arrive through the loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return find<QLabel>("From a thread") != nullptr; }, 5000));
    std::thread([&] { registry.remove(id); }).join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return find<QLabel>("From a thread") == nullptr; }, 5000));
}

TEST_F(QtScreenTest, SignInPromptsTakeWhatIsTypedIntoTheirFields) {
    show(FunctionView{[](Context&) { return Text("Window"); }});
    // A vector of optionals, so that no answer, a refusal and a set of values are three different
    // results.
    auto answers = std::make_shared<std::vector<std::optional<PromptRegistry::Values>>>();
    PromptRegistry::Request request;
    request.kind = PromptRegistry::Kind::signIn;
    request.windowNumber = screen->window()->number();
    request.title = "Sign in to “nas”";
    // For each field its key in the answer, its label, its first value and whether the text is
    // hidden as it is typed.
    request.fields = {{"user", "Name", "ada", false}, {"password", "Password", "", true}};
    PromptRegistry::shared().add(request, [answers](auto values) { answers->push_back(std::move(values)); });
    settle();
    auto* signIn = find<QPushButton>("Sign In");
    ASSERT_NE(signIn, nullptr);
    QLineEdit* password = nullptr;
    // The field is found by its hidden echo, which also checks that the last flag of the request
    // reached the widget.
    for (auto* edit : signIn->window()->findChildren<QLineEdit*>())
        if (edit->echoMode() == QLineEdit::Password)
            password = edit;
    ASSERT_NE(password, nullptr);
    QTest::keyClicks(password, "s3cret");
    QTest::mouseClick(signIn, Qt::LeftButton);
    settle();
    ASSERT_EQ(answers->size(), 1u);
    ASSERT_TRUE(answers->front().has_value());
    // This field was not touched, so its first value must come back as if it had been typed.
    EXPECT_EQ(answers->front()->at("user"), "ada");
    EXPECT_EQ(answers->front()->at("password"), "s3cret");
}

// Counts the colours in a sample of every third pixel of every third row, about a ninth of the
// image. For 560×420 that is 187 × 140 = 26180 pixels. Smoothed text and borders add many shades,
// so the count grows with what is drawn.
int distinctColors(const QImage& image) {
    QSet<QRgb> colors;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            colors.insert(image.pixel(x, y));
    return static_cast<int>(colors.size());
}

TEST_F(QtScreenTest, AScreenshotShowsTheWindowWithItsSheet) {
    show(Presenter{makeLog(), nullptr});
    const auto path =
        std::filesystem::temp_directory_path() / ("kl-qt-shot-" + std::to_string(::getpid()) + ".png");
    std::string error;
    ASSERT_TRUE(screen->saveScreenshot(path.string(), &error)) << error;
    QImage plain(QString::fromStdString(path.string()));
    ASSERT_FALSE(plain.isNull());
    EXPECT_EQ(plain.size(), screen->windowWidget()->size());
    // An image of one flat colour would give 1; more than 8 takes some drawn content.
    EXPECT_GT(distinctColors(plain), 8) << "not blank";

    QTest::mouseClick(find<QPushButton>("Rename…"), Qt::LeftButton);
    settle();
    // Overwrites the first picture on disk. plain was loaded into memory before this, so the
    // comparison below still has both.
    ASSERT_TRUE(screen->saveScreenshot(path.string(), &error)) << error;
    QImage withSheet(QString::fromStdString(path.string()));
    ASSERT_FALSE(withSheet.isNull());
    EXPECT_NE(withSheet, plain);
    // The sheet's Done button is in the picture: its text pixels differ from the window's at that place.
    EXPECT_GT(distinctColors(withSheet), distinctColors(plain));
    std::filesystem::remove(path);

    // A folder that does not exist must give false, an error that names the path, and no file.
    EXPECT_FALSE(screen->saveScreenshot("/nonexistent-folder/shot.png", &error));
    EXPECT_NE(error.find("/nonexistent-folder/shot.png"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("/nonexistent-folder/shot.png"));
}

} // namespace
} // namespace kl::ui::testing
