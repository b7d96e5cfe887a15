#pragma once

// The widgets of the Qt back end, reconciled by node identity (Qt headers: include from the back end's
// own sources only).

#include "Platform/UI/Node.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class QBoxLayout;

namespace kl::ui {

class WidgetTree;

// What the widgets need from the screen that owns them.
class WidgetTreeHost {
public:
    // The node with that identity in the current render, or null.
    virtual const Node* currentNode(NodeId id) const = 0;
    // Whether a render is scheduled (a user's write changed some state).
    virtual bool renderPending() const = 0;
    virtual void helpRequested(const std::string& anchor) = 0;

protected:
    ~WidgetTreeHost() = default;
};

// One widget (or a small group of widgets) that shows one node.
struct WidgetItem {
    NodeId id = 0;
    NodeKind kind = NodeKind::empty;
    NodeKind parentKind = NodeKind::empty;
    QWidget* widget = nullptr;    // owned by its Qt parent
    std::vector<NodeId> children; // items of child nodes, for removal
    bool fixedWidth = false;
    bool fixedHeight = false;

    virtual ~WidgetItem() = default;
    // Brings the widget up to date; `self` when the node's own presentation changed (else only something
    // inside it did).
    virtual void apply(WidgetTree& tree, const Node& node, bool self) = 0;
    // The widget that takes focus and input (a composite's control), for tests.
    virtual QWidget* control() const { return widget; }
    // Where content goes across the width the widget was given (a text filling a leading stack).
    virtual void alignContent(Qt::Alignment) {}
};

// Keeps a widget for every node identity it has shown, updates only what a render flagged as changed,
// and calls interactions of the current render when a user acts.
class WidgetTree {
public:
    explicit WidgetTree(WidgetTreeHost& host)
        : _host(host) {}
    ~WidgetTree();
    WidgetTree(const WidgetTree&) = delete;
    WidgetTree& operator=(const WidgetTree&) = delete;

    // The item for a node, made or brought up to date; its widget is parented to `parent` when new.
    WidgetItem& sync(const Node& node, NodeKind parentKind, QWidget* parent);
    // Removes an item, the items inside it and its widget.
    void destroy(NodeId id);

    WidgetItem* item(NodeId id) const;
    QWidget* widget(NodeId id) const;
    std::size_t size() const { return _items.size(); }

    // True while the tree changes widgets: their signals are the program's, not the user's.
    bool isApplying() const { return _applying > 0; }
    struct Applying {
        explicit Applying(WidgetTree& tree)
            : tree(tree) {
            ++tree._applying;
        }
        ~Applying() { --tree._applying; }
        WidgetTree& tree;
    };

    // A user acted on a node's widget: calls `act` with the node of the current render (when it is there
    // and enabled) as the main actor. When the act scheduled no render, the widget is set back to what
    // the node says, so that a binding that refused the write is not contradicted on screen.
    void perform(NodeId id, const std::function<void(const Node&)>& act);
    void helpRequested(const std::string& anchor) { _host.helpRequested(anchor); }
    const Node* currentNode(NodeId id) const { return _host.currentNode(id); }

    // The node a widget belongs to: the nearest widget, itself or an ancestor, that shows a node.
    static NodeId nodeOf(const QWidget* widget);

    // For tests: told of every node whose widgets are brought up to date (made or changed), in any tree,
    // so that a test can see that a node whose presentation did not change is not touched.
    using ApplyObserver = std::function<void(NodeId)>;
    static void setApplyObserver(ApplyObserver observer);

private:
    std::unique_ptr<WidgetItem> make(const Node& node, NodeKind parentKind, QWidget* parent);
    void forget(NodeId id, std::vector<QWidget*>* widgets);

    WidgetTreeHost& _host;
    std::unordered_map<NodeId, std::unique_ptr<WidgetItem>> _items;
    int _applying = 0;
};

// Fonts and colours of the toolkit's styles.
QFont fontFor(Font font, bool monospacedDigits);
QColor colorFor(ForegroundStyle style, const QPalette& palette);

} // namespace kl::ui
