/*
 * Starts one Qt application for the whole test program and gives the screen tests their shared
 * helpers. A global test environment creates the application before the first test and destroys it
 * after the last. The helpers drain Qt's pending events, search the screen's layers for a node,
 * and read the text by which a widget is found.
 */
#include "tests/Platform/UI/Qt/QtTesting.h"

#include "Platform/UI/Qt/QtApplication.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

namespace kl::ui::testing {

namespace {

class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // Qt needs argc and argv to stay valid as long as the application object lives, so they
        // are static rather than locals of SetUp.
        static int argc = 1;
        static char name[] = "UIQtTests";
        static char* argv[] = {name, nullptr};
        QtApplication::Options options;
        options.forceOffscreen = true;
        _application = std::make_unique<QtApplication>(argc, argv, options);
    }
    void TearDown() override { _application.reset(); }

private:
    std::unique_ptr<QtApplication> _application;
};

// Runs during static initialization, before the tests start. GoogleTest takes ownership of the
// environment and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Searches depth first, a parent before its children, and returns the first match or null.
const Node* findNode(const Node& node, NodeKind kind, const std::string& title) {
    if (node.kind == kind && titleOf(node) == title)
        return &node;
    for (const Node& child : node.children)
        if (const Node* found = findNode(child, kind, title))
            return found;
    return nullptr;
}

} // namespace

void QtScreenTest::settleQt() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // Processing events by hand does not carry out deleteLater requests, so they are sent
    // explicitly; otherwise old widgets could linger into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

const Node& QtScreenTest::node(NodeKind kind, const std::string& title) const {
    for (const Layer& layer : screen->screen().layers)
        if (const Node* found = findNode(layer.root, kind, title))
            return *found;
    throw std::runtime_error("no " + std::string(nodeKindName(kind)) + " titled " + title);
}

NodeId QtScreenTest::nodeID(NodeKind kind, const std::string& title) const {
    return node(kind, title).nodeID;
}

// The QWidget case must stay last: the classes above it are widgets too and would otherwise answer
// with their window title. A line edit is known by its placeholder, not by what it holds.
QString QtScreenTest::textOf(const QObject* widget) {
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(widget))
        return edit->placeholderText();
    if (auto* box = qobject_cast<const QMessageBox*>(widget))
        return box->text();
    if (auto* dialog = qobject_cast<const QWidget*>(widget))
        return dialog->windowTitle();
    return {};
}

} // namespace kl::ui::testing
