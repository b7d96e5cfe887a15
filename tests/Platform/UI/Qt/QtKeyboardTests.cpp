// The keyboard in the Qt back end: Tab through a sheet in the order of its layout, and the keys that
// answer an alert.
#include "Platform/UI/HostAlert.h"
#include "tests/Platform/UI/Qt/QtTesting.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace kl::ui::testing {
namespace {

using ::testing::ElementsAre;

// A sheet whose middle field comes only once "More" is on: its widget is made after the ones around it.
struct Details {
    Node body(Context& context) const {
        auto more = context.state<bool>("more", false);
        auto first = context.state<std::string>("first", "");
        auto middle = context.state<std::string>("middle", "");
        auto last = context.state<std::string>("last", "");
        return Form(Section(TextField(Text("First"), first.binding()).prompt("First"),
                            Toggle("More", more.binding()),
                            when(more.get(), TextField(Text("Middle"), middle.binding()).prompt("Middle")),
                            TextField(Text("Last"), last.binding()).prompt("Last")))
            .toolbar(ToolbarItem(ToolbarPlacement::confirmationAction,
                                 Button("Done", [] {}).keyboardShortcut(KeyboardShortcut::defaultAction())),
                     ToolbarItem(ToolbarPlacement::cancellationAction, Button("Cancel", [] {})));
    }
};

struct DetailsPresenter {
    Node body(Context& context) const {
        auto shown = context.state<bool>("shown", true);
        return VStack(Text("Window")).sheet(shown.binding(), [] { return view(Details{}); });
    }
};

QString nameOf(QWidget* widget) {
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return edit->placeholderText();
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    return widget != nullptr ? QString::fromLatin1(widget->metaObject()->className()) : QString("none");
}

TEST_F(QtScreenTest, TabGoesThroughASheetInTheOrderOfItsLayout) {
    show(DetailsPresenter{});
    auto* more = find<QCheckBox>("More");
    ASSERT_NE(more, nullptr);
    QTest::mouseClick(more, Qt::LeftButton, {}, QPoint(8, more->height() / 2));
    settle();
    ASSERT_NE(find<QLineEdit>("Middle"), nullptr);

    find<QLineEdit>("First")->setFocus(Qt::OtherFocusReason);
    std::vector<std::string> order;
    for (int press = 0; press < 7; ++press) {
        order.push_back(nameOf(QApplication::focusWidget()).toStdString());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    // The bar shows Cancel before Done, whatever order the toolbar was written in; then round again.
    EXPECT_THAT(order, ElementsAre("First", "More", "Middle", "Last", "Cancel", "Done", "First"));

    order.clear();
    for (int press = 0; press < 3; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        order.push_back(nameOf(QApplication::focusWidget()).toStdString());
    }
    EXPECT_THAT(order, ElementsAre("First", "Done", "Cancel"));
}

// An alert over a sheet has the keyboard even when the focus was put back on the sheet beneath it.
TEST_F(QtScreenTest, TheKeysGoToTheAlertInFrontOfASheet) {
    show(DetailsPresenter{});
    auto sheetWindow = screen->windowForLayer(screen->screen().layers[1].id);
    ASSERT_NE(sheetWindow, nullptr);
    HostAlert alert;
    alert.messageText = "Discard the details?";
    alert.addButton("Discard");
    alert.addButton("Cancel");
    auto answer = std::make_shared<std::optional<ModalResponse>>();
    alert.beginSheetModal(*sheetWindow, [answer](ModalResponse response) { *answer = response; });
    settle();
    auto* box = find<QMessageBox>("Discard the details?");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isAncestorOf(QApplication::focusWidget()));

    QLineEdit* first = find<QLineEdit>("First");
    ASSERT_NE(first, nullptr);
    first->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(first, Qt::Key_Escape);
    settle();
    EXPECT_EQ(*answer, kAlertSecondButtonReturn) << "the alert's Cancel";
    EXPECT_EQ(screen->screen().layers.size(), 2u) << "the sheet stays";
}

// An alert with a destructive action on Ctrl-R and a cancel: which key presses which.
struct Forgetting {
    Log log;
    Node body(Context& context) const {
        auto asking = context.state<bool>("asking", true);
        auto log = this->log;
        return VStack(Text("Window"))
            .alert("Forget “Backups”?", asking.binding(),
                   {{"Forget", ButtonRole::destructive, KeyboardShortcut::character('r', kControl),
                     [log] { log->push_back("forget"); }},
                    {"Cancel", ButtonRole::cancel, {}, [log] { log->push_back("keep"); }}});
    }
};

TEST_F(QtScreenTest, AnAlertAnswersToItsKeyEquivalentsAndToNothingElse) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::vector<std::string> expected; // empty: the alert stays
    };
    const std::vector<Case> cases = {
        {"Ctrl-R: the action that declares it", Qt::Key_R, Qt::ControlModifier, {"forget"}},
        {"R alone is not Ctrl-R", Qt::Key_R, Qt::NoModifier, {}},
        {"Return: no default action, and never the destructive one", Qt::Key_Return, Qt::NoModifier, {}},
        {"Escape: the cancel role", Qt::Key_Escape, Qt::NoModifier, {"keep"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto log = makeLog();
        show(Forgetting{log});
        auto* box = find<QMessageBox>("Forget “Backups”?");
        ASSERT_NE(box, nullptr);
        // The keyboard is on the alert: a key goes wherever the focus is, and the window sends it on.
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_TRUE(box->isAncestorOf(focused));
        EXPECT_NE(nameOf(focused), "Forget") << "the focus never rests on the destructive button";
        QTest::keyClick(focused, test.key, test.modifiers);
        settle();
        EXPECT_EQ(*log, test.expected);
        EXPECT_EQ(find<QMessageBox>("Forget “Backups”?") != nullptr, test.expected.empty());
        show(FunctionView{[](Context&) { return Text("Between"); }});
    }
}

} // namespace
} // namespace kl::ui::testing
