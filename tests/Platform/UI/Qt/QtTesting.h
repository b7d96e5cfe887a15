#pragma once

#include "Platform/UI/Headless/HeadlessScreen.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/Qt/QtScreen.h"
#include "Platform/UI/View.h"

#include <QApplication>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kl::ui::testing {

// Every test gets a fresh window on the offscreen platform (the QtApplication lives for the whole
// program) and leaves the runtime and Qt quiet.
class QtScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_unique<QtScreen>("Tests");
        screen->resize(640, 480);
    }
    void TearDown() override {
        screen.reset();
        settleQt();
    }

    template <ViewValue V>
    void show(V root) {
        screen->show(std::move(root));
        settle();
    }
    void settle() { screen->waitUntilIdle(); }
    static void settleQt();

    // The node of the current render with that kind and title (a text's string, a control's label).
    NodeId nodeID(NodeKind kind, const std::string& title) const;
    const Node& node(NodeKind kind, const std::string& title) const;

    // A visible widget of that type in any window whose text (or title) is `text`.
    template <class W>
    W* find(const QString& text) const {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible())
                continue;
            if (auto* self = qobject_cast<W*>(top); self && textOf(self) == text)
                return self;
            for (W* widget : top->findChildren<W*>())
                if (widget->isVisible() && textOf(widget) == text)
                    return widget;
        }
        return nullptr;
    }
    template <class W>
    std::vector<W*> all() const {
        std::vector<W*> found;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible())
                for (W* widget : top->findChildren<W*>())
                    if (widget->isVisible())
                        found.push_back(widget);
        return found;
    }
    static QString textOf(const QObject* widget);

    std::unique_ptr<QtScreen> screen;
};

// What handlers did, in order.
using Log = std::shared_ptr<std::vector<std::string>>;
inline Log makeLog() {
    return std::make_shared<std::vector<std::string>>();
}

// A view built by a function, so that each test writes its tree in place.
struct FunctionView {
    std::function<Node(Context&)> build;
    Node body(Context& context) const { return build(context); }
};

} // namespace kl::ui::testing
