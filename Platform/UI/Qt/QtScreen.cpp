/*
 * Turns a Screen value into Qt widgets and sends keys, clicks and menu choices back to the actions
 * of its nodes. A render enters through present(), which syncs the window and its sheets through
 * the widget tree, rebuilds alerts' buttons where they changed, and then closes the layers that
 * are gone. Sheets and alerts are panels inside the main window on a scrim of their own, while
 * file panels and prompts are dialogs with their own windows. Input is resolved by id against the
 * host's current screen, so a handler does not keep nodes of an earlier render. The widgets belong
 * to the GUI thread.
 */
#include "Platform/UI/Qt/QtScreen.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/RuntimeActivity.h"
#include "Platform/UI/HostAlert.h"
#include "Platform/UI/HostOpenPanel.h"
#include "Platform/UI/PromptRegistry.h"
#include "Platform/UI/Qt/QtIcons.h"
#include "Platform/UI/Qt/QtMainActor.h"
#include "Platform/UI/Qt/QtTextMeasurer.h"
#include "Platform/UI/Qt/QtWidgetTree.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

namespace kl::ui {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Window numbers are unique in the process, as administrator prompts attach to them.
int nextWindowNumber() {
    // Counting starts at 1, and the atomic increment keeps two callers from drawing the same
    // number. A number is not used again after its window goes, so a prompt that still names a
    // closed sheet finds no widget in widgetOfWindowNumber and falls back to the main window.
    static std::atomic<int> number{1};
    return number.fetch_add(1);
}

// Empties the layout without touching the widgets: deleting a widget's layout item leaves the
// widget itself alive. presentRoot relies on that, as the widgets it places come from the widget
// tree. takeAt(0) gives null once the layout is empty, which ends the loop.
void clearBox(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0))
        delete item;
}

// Shown on top of everything else: the label of the message box's informative text is found by name,
// so that an alert's words are never read as markup.
void setPlainInformativeText(QMessageBox& box, const QString& text) {
    box.setInformativeText(text);
    // The label is looked up after the text is set because the message box creates it on demand.
    // The name is the one Qt gives the label internally; when no label has it, the text keeps the
    // format Qt chose.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
}

// Finds the words of a control: a text node gives its own, other nodes go through their label, and
// a label that holds several children gives the first one that is not an icon. A button whose
// label holds an icon and then the text "Rename" gives "Rename". No label, or a label with nothing
// but an icon, gives an empty string.
std::string titleOfNode(const Node& node) {
    if (node.kind == NodeKind::text)
        return node.text;
    const Node* label = node.kind == NodeKind::label ? &node : node.labelNode();
    if (label == nullptr)
        return {};
    if (label->kind == NodeKind::text)
        return label->text;
    for (const Node& child : label->children)
        if (child.kind != NodeKind::icon)
            return titleOfNode(child);
    return {};
}

// Gives the first image in the icon slot of the node's label, or null when there is no label, no
// slot or no image in it. The pointer goes into the node passed in and lives no longer than that
// node. showContextMenu reads the image's text as a theme icon name.
const Node* iconOfNode(const Node& node) {
    const Node* label = node.labelNode();
    if (label == nullptr)
        return nullptr;
    if (const Node* slot = label->slot(NodeKind::icon))
        for (const Node& image : slot->children)
            if (image.kind == NodeKind::image)
                return &image;
    return nullptr;
}

// A key press as the toolkit names shortcuts.
struct KeyPress {
    KeyboardShortcut::Kind kind = KeyboardShortcut::Kind::none;
    char key = 0;
    bool control = false; // Ctrl stands for the command and the control keys
    bool alt = false;
    bool shift = false;
};

// Sorts a Qt key event into default action, cancel action, plain key or none. Ctrl or Alt with
// Return or Escape gives none, while Shift is let through. Qt's codes for A to Z and 0 to 9 equal
// their ASCII codes, so the cast to char loses nothing; Ctrl+Shift+S gives key 's' with control
// and shift set.
KeyPress keyPressOf(const QKeyEvent& event) {
    KeyPress press;
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    press.control = modifiers & Qt::ControlModifier;
    press.alt = modifiers & Qt::AltModifier;
    press.shift = modifiers & Qt::ShiftModifier;
    const int key = event.key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !press.control && !press.alt)
        press.kind = KeyboardShortcut::Kind::defaultAction;
    else if (key == Qt::Key_Escape && !press.control && !press.alt)
        press.kind = KeyboardShortcut::Kind::cancelAction;
    else if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) {
        press.kind = KeyboardShortcut::Kind::key;
        press.key = static_cast<char>(std::tolower(key));
    }
    return press;
}

// Return and Escape match by kind alone, so Shift+Return still counts as the default action. For a
// letter or digit the modifiers must agree exactly: a shortcut 'n' with kCommand or kControl
// matches Ctrl+N, but neither plain N nor Ctrl+Shift+N. A press of kind none matches nothing, not
// even a shortcut of kind none.
bool matches(const KeyboardShortcut& shortcut, const KeyPress& press) {
    if (shortcut.kind != press.kind || press.kind == KeyboardShortcut::Kind::none)
        return false;
    if (shortcut.kind != KeyboardShortcut::Kind::key)
        return true;
    return shortcut.key == press.key &&
           ((shortcut.modifiers & (kCommand | kControl)) != 0) == press.control &&
           ((shortcut.modifiers & kOption) != 0) == press.alt &&
           ((shortcut.modifiers & kShift) != 0) == press.shift;
}

// The text an alert key equivalent stands for, as HostAlert names them.
std::string keyEquivalentOf(const KeyPress& press) {
    switch (press.kind) {
    case KeyboardShortcut::Kind::defaultAction:
        return "\r";
    case KeyboardShortcut::Kind::cancelAction:
        return "\x1b";
    case KeyboardShortcut::Kind::key:
        // With Ctrl or Alt held there is no equivalent, and ModalAlertBox takes the empty string
        // as "no button asked for". Shift is ignored, so Shift+D stands for "d" just as D does.
        return press.control || press.alt ? std::string() : std::string(1, press.key);
    case KeyboardShortcut::Kind::none:
        break;
    }
    return {};
}

} // namespace

// Declared ahead because a LayerRecord holds one by shared pointer; its methods call into Impl, so
// it is defined after Impl.
class QtWindow;

// The state behind QtScreen, and also the host that the widget tree asks for nodes. The tree knows
// nodes by id, and currentNode looks the id up in the screen the host has now; it gives null while
// no host is set, which is the case during part of construction and teardown.
struct QtScreen::Impl final : WidgetTreeHost {
    // What is on show for one layer. A null top marks a record whose widget has not been made yet
    // or was deleted by Qt, and presentSheet and presentAlert then build it anew. An alert's
    // record leaves content, rootID and window unset, so code that walks the records has to test
    // them.
    struct LayerRecord {
        NodeId id = 0;
        Layer::Kind kind = Layer::Kind::window;
        NodeId parent = 0;
        // Higher means further in front. It decides which sheet attachedSheet reports, which panel
        // gets the keyboard and in what order vanished layers are closed.
        std::uint64_t order = 0;
        QPointer<QWidget> top;         // the window, a sheet's dialog, an alert's message box
        QBoxLayout* content = nullptr; // where the root's widget goes
        NodeId rootID = 0;
        QPointer<QWidget> rootWidget;
        std::shared_ptr<QtWindow> window;
        std::vector<std::pair<std::string, ButtonRole>> actions; // alert buttons shown
        // Compared with the next wanted size instead of the sheet's actual size. That is how a
        // size set by the user survives renders that leave the content's needs as they were.
        QSize fitted;                                            // a sheet's size when it was last fitted
    };
    // A window toolkit alert or a file panel in progress. It is held by unique_ptr so that its
    // address stays the same while the vector grows; the widget's callback carries that address as
    // a key for finishModal. isPanel tells which of the two completions is filled in.
    struct Modal {
        bool isPanel = false;
        std::uint64_t order = 0;
        NodeId windowLayer = 0;
        QPointer<QWidget> widget;
        std::function<void(ModalResponse)> alertCompletion;
        std::function<void(ModalResponse, std::vector<URL>)> panelCompletion;
    };
    // The dialog may be a child of a sheet and be deleted with it. The guarded pointer then reads
    // null, and the next syncPrompts drops this record and shows the prompt again if it is still
    // pending.
    struct PromptRecord {
        std::uint64_t id = 0;
        std::uint64_t order = 0;
        QPointer<QDialog> dialog;
    };

    explicit Impl(QtScreen& owner);
    ~Impl();

    // WidgetTreeHost
    const Node* currentNode(NodeId id) const override { return host ? host->screen().find(id) : nullptr; }
    bool renderPending() const override { return host != nullptr && host->isRenderScheduled(); }
    void helpRequested(const std::string& anchor) override {
        if (helpHandler)
            helpHandler(anchor);
        else
            KLLog::info("UI", "Help was asked for the anchor \"" + anchor + "\"");
    }

    void present(const Screen& screen);
    void presentRoot(LayerRecord& record, const Node& root);
    // Tab goes through a layer's controls in the order the layout shows them, whenever widgets came or
    // went (a render that only changes values leaves the chain alone).
    void orderFocus(const Screen& shown);
    void presentSheet(const Layer& layer);
    void fitSheet(LayerRecord& record, bool fresh);
    void widenToContent(LayerRecord& record);
    void contentResized(NodeId layer);
    void presentAlert(const Layer& layer);
    void closeLayer(NodeId id);
    QWidget* topWidgetOf(NodeId layer) const;
    std::shared_ptr<Window> attachedSheet(NodeId layer) const;
    QWidget* widgetOfWindowNumber(int number) const;

    bool handleKey(NodeId layer, QKeyEvent* event);
    bool showContextMenu(NodeId layer, QWidget* top, QContextMenuEvent* event);
    void closeSheet(NodeId layer);
    void pressAlertAction(NodeId layer, std::size_t index);

    void beginAlert(NodeId windowLayer, const HostAlert& alert,
                    std::function<void(ModalResponse)> completion);
    void beginOpenPanel(NodeId windowLayer, const HostOpenPanel& panel,
                        std::function<void(ModalResponse, std::vector<URL>)> completion);
    void finishModal(const Modal* modal, ModalResponse response, std::vector<URL> urls);
    void dropModalsOf(NodeId windowLayer);

    void syncPrompts();
    // `values` carries what was typed into a prompt's fields; none for an allow/deny prompt or a refusal.
    void answerPrompt(std::uint64_t id, bool allow, const PromptRegistry::Values* values = nullptr);

    // One separate window to paint over the main window in a screenshot, lowest order first.
    struct Level {
        std::uint64_t order;
        QWidget* widget;
        bool hangs = true; // a sheet hangs from the window's top; a prompt is a dialog centred over it
    };
    std::vector<Level> levels() const;
    // The sheet or alert in front of the window's content, or null: it has the keyboard.
    QWidget* frontPanel() const;
    // Large enough for the main screen and for every sheet and alert on it.
    void updateMinimumSize();
    bool saveScreenshot(const std::string& path, std::string* error);

    QtScreen& owner;
    ViewHost* host = nullptr;
    // Declared before the tree, so it is constructed first and destroyed after the tree.
    ScopedTextMeasurer measurer{std::make_shared<QtTextMeasurer>()};
    WidgetTree tree{*this};
    std::function<void(const std::string&)> helpHandler;
    std::unique_ptr<QWidget> mainWindow;
    LayerRecord windowRecord;
    // presentSheet and presentAlert keep a reference to a record while they work. An unordered_map
    // leaves such references valid when other layers are added, but not when the record itself is
    // erased.
    std::unordered_map<NodeId, LayerRecord> layers; // sheets and alerts
    std::vector<std::unique_ptr<Modal>> modals;
    std::vector<PromptRecord> prompts;
    QPointer<QMenu> menu;
    // Set once the window has a size, whether from the first present or from resize(). It keeps
    // present() from overriding a size that was chosen beforehand or remembered from an earlier
    // run.
    bool sized = false;
    std::uint64_t promptObserver = 0;
    bool minimumSet = false;
    std::size_t focusOrderedFor = 0; // the widget count the tab order was last set for
    std::size_t focusOrderedLayers = 0;
    std::string sizeFile; // where the window's size is remembered, if anywhere
    int widening = 0;     // widenToContent calls fitSheet, which calls it back
    // Layers with a measurement already queued, so that a burst of content resizes costs one
    // widenToContent per layer.
    std::unordered_set<NodeId> widenPending;
};

// The window toolkit's view of the window and of each sheet.
class QtWindow final : public Window, public std::enable_shared_from_this<QtWindow> {
public:
    // A handle that callers may hold longer than the screen lives. It stores a plain pointer to
    // Impl, cleared by close(), and every call that needs Impl tests it first: after close(),
    // attachedSheet gives null and the two begin methods return without showing anything or
    // calling their completion.
    QtWindow(QtScreen::Impl& impl, NodeId layer)
        : _impl(&impl)
        , _layer(layer)
        , _number(nextWindowNumber()) {}

    int number() const override { return _number; }
    std::shared_ptr<Window> attachedSheet() const override {
        return _impl ? _impl->attachedSheet(_layer) : nullptr;
    }
    void beginAlertSheet(const HostAlert& alert, std::function<void(ModalResponse)> completion) override {
        if (_impl != nullptr)
            _impl->beginAlert(_layer, alert, std::move(completion));
    }
    void beginOpenPanelSheet(const HostOpenPanel& panel,
                             std::function<void(ModalResponse, std::vector<URL>)> completion) override {
        if (_impl != nullptr)
            _impl->beginOpenPanel(_layer, panel, std::move(completion));
    }

    // The window went: completions given from now on are dropped.
    void close() { _impl = nullptr; }
    // Stays readable after close(), as the id is a copy kept in this object.
    NodeId layer() const { return _layer; }

private:
    QtScreen::Impl* _impl;
    NodeId _layer;
    int _number;
};

namespace {

// The smallest window the main screen and its sheets are laid out for.
constexpr QSize kMinimumWindowSize(520, 400);

// What stands between the window's content and a sheet or alert attached to it: it dims the content,
// takes every click meant for it (the sheet is modal to its window) and keeps its panel at the top of
// the window's content, centred, as the window and the panel change size.
class Scrim final : public QWidget {
public:
    // Covers the window's whole rectangle and is raised above its siblings, so the newest panel
    // stands in front of older ones. It follows the window's size through an event filter, since a
    // plain child widget is not resized with its parent. It takes no focus; the keyboard belongs
    // to the panel.
    explicit Scrim(QWidget* window)
        : QWidget(window) {
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(window->rect());
        window->installEventFilter(this);
        raise();
    }
    void hold(QWidget* panel) {
        _panel = panel;
        panel->installEventFilter(this);
        place();
    }

protected:
    // Only watches: it returns false so that the window and the panel still handle their own
    // events. The panel is a child of this scrim, which starts hidden, so show() on the panel does
    // not make it visible yet and sends no Show event; ShowToParent does arrive, and showing the
    // scrim then brings both into view. HideToParent mirrors this.
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (watched == parentWidget() && type == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        else if (watched == _panel && (type == QEvent::Resize || type == QEvent::Show))
            place();
        else if (watched == _panel && type == QEvent::ShowToParent)
            show(); // the scrim comes with its panel, never before it
        else if (watched == _panel && type == QEvent::HideToParent)
            hide();
        else if (watched == _panel && type == QEvent::Move)
            update();
        return false;
    }
    void resizeEvent(QResizeEvent*) override { place(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Black at alpha 38 of 255, about 15 percent. saveScreenshot uses the same value for
        // dialogs it paints over the window, so both kinds of panel dim what is behind them alike.
        painter.fillRect(rect(), QColor(0, 0, 0, 38));
        if (!_panel)
            return;
        // A soft shadow under the panel's sides and bottom edge: it hangs from the top.
        const QRect panel = _panel->geometry();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Five translucent rectangles, for rings 15, 12, 9, 6 and 3, lie on top of each other, so
        // the shade gets darker towards the panel. The ring of 15 reaches 7 pixels past the sides
        // and 15 below. Its top is pushed up by the same 15, which puts the rounded upper corners
        // outside the window.
        for (int ring = 15; ring > 0; ring -= 3) {
            painter.setBrush(QColor(0, 0, 0, 12));
            painter.drawRoundedRect(panel.adjusted(-ring / 2, -ring, ring / 2, ring), 8, 8);
        }
        // The frame: a hairline just outside the panel's sides and bottom, where no content covers it.
        painter.setRenderHint(QPainter::Antialiasing, false);
        QColor edge = palette().color(QPalette::WindowText);
        edge.setAlpha(70);
        painter.setPen(edge);
        painter.setBrush(Qt::NoBrush);
        const QRect frame = panel.adjusted(-1, -1, 0, 0);
        painter.drawLine(frame.topLeft(), frame.bottomLeft());
        painter.drawLine(frame.bottomLeft(), frame.bottomRight());
        painter.drawLine(frame.bottomRight(), frame.topRight());
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
    void wheelEvent(QWheelEvent* event) override { event->accept(); }
    void contextMenuEvent(QContextMenuEvent* event) override { event->accept(); }

private:
    void place() {
        if (!_panel)
            return;
        // A panel that grew wider than the window widens it.
        QWidget* window = parentWidget();
        // The 32 leaves 16 pixels on both sides: a panel 600 wide raises the window's minimum to
        // 632 and then stands at x = 16. Raising the minimum can resize the window and, through
        // the filter, call place() again; that inner call finds the minimum already met, so the
        // recursion ends there.
        if (window->minimumWidth() < _panel->width() + 32)
            window->setMinimumWidth(_panel->width() + 32);
        // Centred horizontally and flush with the top. The clamp at 0 keeps the panel's left edge
        // in view while the scrim is still narrower than the panel.
        _panel->move(std::max(0, (width() - _panel->width()) / 2), 0);
        update();
    }
    QPointer<QWidget> _panel;
};

// Makes a dialog a panel inside `window` over a scrim of its own, in front of what is there already.
template <class Dialog>
void attachToWindow(Dialog& dialog, QWidget* window) {
    // Reparenting with Qt::Widget drops the dialog's window flag and makes it an ordinary child,
    // so isWindow() is false for it. frontPanel, levels and updateMinimumSize use that to tell
    // panels from real windows. As a child it would let the dimmed scrim show through, hence the
    // filled background.
    auto* scrim = new Scrim(window);
    scrim->hide();
    dialog.setParent(scrim, Qt::Widget);
    dialog.setAutoFillBackground(true);
    // Shown by its owner once it is complete (an alert shown before its buttons are in adds an OK).
    dialog.hide();
    scrim->hold(&dialog);
}

// Tab and Shift-Tab go round the panel's own controls only: what is behind a sheet cannot be reached.
bool focusWithin(QWidget& panel, bool next) {
    // Qt's focus chain is a ring through the whole window, so the walk starts at the panel and
    // stops when it comes back to it, keeping what lies inside, can be seen and takes Tab. A
    // widget with a focus proxy is left out, as focusing it would only focus the proxy.
    std::vector<QWidget*> chain;
    for (QWidget* widget = panel.nextInFocusChain(); widget != &panel; widget = widget->nextInFocusChain())
        if (panel.isAncestorOf(widget) && widget->isVisibleTo(&panel) && widget->isEnabled() &&
            (widget->focusPolicy() & Qt::TabFocus) && widget->focusProxy() == nullptr)
            chain.push_back(widget);
    // True tells Qt that the key was used. False would let Qt look for a stop in the parent, which
    // leads out of the panel.
    if (chain.empty())
        return true;
    const auto current = std::find(chain.begin(), chain.end(), panel.focusWidget());
    std::size_t index = 0;
    if (current != chain.end()) {
        const std::size_t at = static_cast<std::size_t>(current - chain.begin());
        // Both directions wrap. With three stops, Tab on index 2 gives (2 + 1) % 3 = 0, and
        // Shift-Tab on index 0 gives (0 + 3 - 1) % 3 = 2; adding the size first keeps the unsigned
        // value from going below zero. With nothing focused yet, Tab starts at the first stop and
        // Shift-Tab at the last.
        index = next ? (at + 1) % chain.size() : (at + chain.size() - 1) % chain.size();
    } else if (!next) {
        index = chain.size() - 1;
    }
    chain[index]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

// Where an alert's keyboard focus starts: its default button, else its cancel button, never a
// destructive one (Space presses the focused button).
QWidget* safestButton(QMessageBox& box) {
    if (QPushButton* button = box.defaultButton())
        return button;
    for (QAbstractButton* button : box.buttons())
        if (box.buttonRole(button) == QMessageBox::RejectRole)
            return button;
    for (QAbstractButton* button : box.buttons())
        if (box.buttonRole(button) != QMessageBox::DestructiveRole)
            return button;
    // Reached when the box has no buttons or just destructive ones without a default; focusPanel
    // then looks for a control itself.
    return nullptr;
}

// When a panel comes, the keyboard goes to it: its default button, else its first control.
void focusPanel(QWidget& panel, QWidget* preferred) {
    // Focus that is already inside the panel stays where it is, so showing a panel again does not
    // pull the user out of a field.
    QWidget* focused = QApplication::focusWidget();
    if (focused != nullptr && panel.isAncestorOf(focused))
        return;
    if (preferred != nullptr && preferred->isVisibleTo(&panel) && preferred->isEnabled()) {
        preferred->setFocus(Qt::ActiveWindowFocusReason);
        return;
    }
    for (QWidget* widget = panel.nextInFocusChain(); widget != &panel; widget = widget->nextInFocusChain())
        if (panel.isAncestorOf(widget) && widget->isVisibleTo(&panel) && widget->isEnabled() &&
            (widget->focusPolicy() & Qt::TabFocus) && widget->focusProxy() == nullptr) {
            widget->setFocus(Qt::ActiveWindowFocusReason);
            return;
        }
    // With no control to take it, the panel itself gets the focus, so that key presses still
    // arrive in its keyPressEvent instead of in the window behind.
    panel.setFocus(Qt::ActiveWindowFocusReason);
}

// A key pressed on a panel that is not in front (the sheet under an alert) goes to the one in front.
bool forwardToFront(QtScreen::Impl& impl, QWidget* self, QKeyEvent* event) {
    // Returns false when nothing is in front or the caller is the front itself, and the caller
    // then handles the key. That also ends the hand-over: the front panel's own call finds itself.
    // Otherwise the event is delivered at once and marked accepted even if the front had no use
    // for it, so Qt does not pass it up to a parent.
    QWidget* front = impl.frontPanel();
    if (front == nullptr || front == self)
        return false;
    QCoreApplication::sendEvent(front, event);
    event->accept();
    return true;
}

// The main window's widget. It stands for the window layer, and hands keys and context menu
// requests to Impl under kWindowLayerID; what Impl does not use goes on to Qt's usual handling.
class LayerWindow final : public QWidget {
public:
    explicit LayerWindow(QtScreen::Impl& impl)
        : _impl(impl) {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (!_impl.showContextMenu(kWindowLayerID, this, event))
            event->ignore();
    }

private:
    QtScreen::Impl& _impl;
};

// A sheet's panel. A user's wish to close it, through a close event or reject(), just runs the
// layer's close action. The widget goes later, when a render no longer contains the layer and
// closeLayer calls closeForGood.
class SheetDialog final : public QDialog {
public:
    SheetDialog(QWidget* window, QtScreen::Impl& impl, NodeId layer)
        : QDialog(window)
        , _impl(impl)
        , _layer(layer) {
        setSizeGripEnabled(false);
        attachToWindow(*this, window);
    }
    void closeForGood() {
        // Set before hiding, so that a close event that arrives from now on is accepted instead of
        // asking the program to close the sheet once more.
        _closing = true;
        hide();
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Not QDialog's own Return and Escape: the toolkit's rules pick the button. Nothing goes on to the
        // window behind.
        if (forwardToFront(_impl, this, event))
            return;
        _impl.handleKey(_layer, event);
        event->accept();
    }
    bool focusNextPrevChild(bool next) override { return focusWithin(*this, next); }
    void showEvent(QShowEvent* event) override {
        QDialog::showEvent(event);
        focusPanel(*this, nullptr);
    }
    // The form's content, laid out anew.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // fitSheet installs this filter on the form's content widget. The sheet's own resizes are
        // excluded, as they are not a change of the content.
        if (event->type() == QEvent::Resize && watched != this)
            _impl.contentResized(_layer);
        return QDialog::eventFilter(watched, event);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        // A request without a menu is accepted all the same. Left ignored, it would travel up to
        // the window behind and could open a menu there.
        if (!_impl.showContextMenu(_layer, this, event))
            event->accept();
    }
    void closeEvent(QCloseEvent* event) override {
        if (_closing) {
            event->accept();
            return;
        }
        event->ignore(); // the program closes the sheet when its binding says so
        _impl.closeSheet(_layer);
    }
    void reject() override { _impl.closeSheet(_layer); }

private:
    QtScreen::Impl& _impl;
    NodeId _layer;
    bool _closing = false;
};

// An alert layer's message box. Its texts and buttons are filled in by presentAlert, and a press
// is answered through pressAlertAction. As with a sheet, pressing does not remove the box: that
// happens when the layer is missing from a later render.
class AlertBox final : public QMessageBox {
public:
    AlertBox(QWidget* window, QtScreen::Impl& impl, NodeId layer)
        : QMessageBox(window)
        , _impl(impl)
        , _layer(layer) {
        setTextFormat(Qt::PlainText);
        setIconPixmap(applicationIcon().pixmap(QSize(64, 64)));
        attachToWindow(*this, window);
    }
    void closeForGood() {
        _closing = true;
        hide();
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (forwardToFront(_impl, this, event))
            return;
        // The key code is read before handleKey so the fallback can be decided from it. Return,
        // Enter and Escape that no action claims are swallowed, because QMessageBox would
        // otherwise press a button by its own rules.
        const int key = event->key();
        if (!_impl.handleKey(_layer, event) && key != Qt::Key_Return && key != Qt::Key_Enter &&
            key != Qt::Key_Escape)             // no action answers those
            QMessageBox::keyPressEvent(event); // copying the text, mnemonics
        event->accept();                       // nothing goes on to the window behind
    }
    bool focusNextPrevChild(bool next) override { return focusWithin(*this, next); }
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        focusPanel(*this, safestButton(*this));
    }
    void closeEvent(QCloseEvent* event) override {
        if (_closing)
            event->accept();
        else
            event->ignore(); // an alert goes by one of its buttons
    }

private:
    QtScreen::Impl& _impl;
    NodeId _layer;
    bool _closing = false;
};

// A window toolkit alert: answers 1000 + the index of the button, found by click or key equivalent.
class ModalAlertBox final : public QMessageBox {
public:
    // Builds one button for each of the alert's effective buttons, in their order, as the index is
    // what the answer is computed from. The callback can be used up only once, and the box is
    // attached to the window after its contents are in.
    ModalAlertBox(QWidget* window, HostAlert alert, std::function<void(ModalResponse)> onAnswer)
        : QMessageBox(window)
        , _alert(std::move(alert))
        , _answer(std::move(onAnswer)) {
        setTextFormat(Qt::PlainText);
        setText(qs(_alert.messageText));
        setPlainInformativeText(*this, qs(_alert.informativeText));
        if (_alert.iconName.empty()) {
            setIcon(_alert.style == AlertStyle::critical        ? QMessageBox::Critical
                    : _alert.style == AlertStyle::informational ? QMessageBox::Information
                                                                : QMessageBox::Warning);
        } else {
            setIconPixmap(themeIcon(_alert.iconName).pixmap(QSize(64, 64)));
        }
        const auto buttons = _alert.effectiveButtons();
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            const std::string key = _alert.effectiveKeyEquivalent(i);
            // Being destructive wins over having Escape as key, so such a button does not pass for
            // the cancel button when safestButton looks for one.
            const ButtonRole role = buttons[i].destructive ? DestructiveRole
                                    : key == "\x1b"        ? RejectRole
                                                           : AcceptRole;
            QPushButton* button = addButton(qs(buttons[i].title), role);
            // An auto-default button in a dialog becomes the default as soon as it has focus.
            // Turned off, the default stays with the button whose key is Return, wherever Tab has
            // gone.
            button->setAutoDefault(false);
            if (buttons[i].destructive) {
                QPalette palette = button->palette();
                // Only the active group's text colour changes; a disabled button keeps its grey,
                // and an inactive window its own colours.
                palette.setColor(QPalette::Active, QPalette::ButtonText,
                                 colorFor(ForegroundStyle::red, palette));
                button->setPalette(palette);
            }
            if (key == "\r")
                setDefaultButton(button);
            QObject::connect(button, &QPushButton::clicked, this, [this, i] { answer(i); });
            _buttons.push_back(button);
        }
        attachToWindow(*this, window);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Key equivalents are tried before Qt's handling, in button order, and the first match is
        // clicked, which takes the same path as the mouse. An empty result, as for an arrow key or
        // Ctrl+C, goes to QMessageBox.
        const std::string wanted = keyEquivalentOf(keyPressOf(*event));
        if (!wanted.empty())
            for (std::size_t i = 0; i < _buttons.size(); ++i)
                if (_alert.effectiveKeyEquivalent(i) == wanted) {
                    _buttons[i]->click();
                    return;
                }
        const int key = event->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Escape)
            QMessageBox::keyPressEvent(event);
        event->accept(); // nothing goes on to the window behind
    }
    bool focusNextPrevChild(bool next) override { return focusWithin(*this, next); }
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        focusPanel(*this, safestButton(*this));
    }
    // The box cannot be closed from outside its buttons, so the completion is not left without an
    // answer by a stray close request.
    void closeEvent(QCloseEvent* event) override { event->ignore(); }

private:
    void answer(std::size_t index) {
        // The callback is moved out before it is called, so a second click while the box waits for
        // its deletion does nothing. Button index 2 answers 1000 + 2 = 1002. The callback reaches
        // finishModal, which deletes the box later and not inside this call.
        if (auto done = std::exchange(_answer, {}))
            done(kAlertFirstButtonReturn + static_cast<ModalResponse>(index));
    }

    HostAlert _alert;
    std::function<void(ModalResponse)> _answer;
    std::vector<QPushButton*> _buttons;
};

// Greys out what the panel's delegate does not enable.
class EnablingProxy final : public QSortFilterProxyModel {
public:
    // An empty predicate leaves the flags as the model gives them. The dialog installs the proxy
    // only when the panel has a predicate.
    EnablingProxy(QObject* parent, std::function<bool(const URL&)> enabled)
        : QSortFilterProxyModel(parent)
        , _enabled(std::move(enabled)) {}
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags flags = QSortFilterProxyModel::flags(index);
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (files == nullptr || !_enabled)
            return flags;
        // The file system model understands its own indexes only, so the proxy's index is
        // translated before a path is asked for. Rows are not removed: they stay in view without
        // the enabled and selectable flags.
        const QModelIndex source = mapToSource(index);
        if (!_enabled(URL::fileURL(files->filePath(source).toStdString(), files->isDir(source))))
            flags &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        return flags;
    }

private:
    std::function<bool(const URL&)> _enabled;
};

// A file panel built from the options of a HostOpenPanel. The dialog's modes only narrow what can
// be picked; accept() checks the choice against the options again, as a path can also be typed.
// The answer goes out once, from the finished signal.
class OpenPanelDialog final : public QFileDialog {
public:
    OpenPanelDialog(QWidget* parent, HostOpenPanel panel,
                    std::function<void(ModalResponse, std::vector<URL>)> answer)
        : QFileDialog(parent)
        , _panel(std::move(panel))
        , _answer(std::move(answer)) {
        // Qt's own dialog is required: a native one ignores the proxy model that greys out rows.
        setOption(QFileDialog::DontUseNativeDialog);
        setWindowModality(Qt::WindowModal);
        setAcceptMode(QFileDialog::AcceptOpen);
        if (!_panel.resolvesAliases)
            setOption(QFileDialog::DontResolveSymlinks);
        // Directory mode is used when only folders may be chosen. When files may be chosen too,
        // the dialog runs in a file mode and chosenURLs decides whether a selected folder is
        // acceptable.
        if (_panel.canChooseDirectories && !_panel.canChooseFiles) {
            setFileMode(QFileDialog::Directory);
            setOption(QFileDialog::ShowDirsOnly);
        } else {
            setFileMode(_panel.allowsMultipleSelection ? QFileDialog::ExistingFiles
                                                       : QFileDialog::ExistingFile);
        }
        setLabelText(QFileDialog::Accept, qs(_panel.effectivePrompt()));
        if (_panel.shouldEnableURL)
            setProxyModel(new EnablingProxy(this, _panel.shouldEnableURL));
        // finished comes after accept() has stored the choice in _chosen, so the list is ready
        // here. A cancelled dialog answers with an empty list.
        QObject::connect(this, &QDialog::finished, this, [this](int result) {
            if (result != QDialog::Accepted)
                return finish(kModalResponseCancel, {});
            finish(kModalResponseOK, _chosen);
        });
    }

    // The chosen paths as URLs, or nothing when one of them does not fit the panel's options.
    std::optional<std::vector<URL>> chosenURLs() const {
        // All or nothing: one path that is missing, of the wrong kind or not enabled makes the
        // whole choice void, and no partial list gets out.
        std::vector<URL> urls;
        const QStringList files = selectedFiles();
        if (files.isEmpty() || (files.size() > 1 && !_panel.allowsMultipleSelection))
            return std::nullopt;
        for (const QString& file : files) {
            QFileInfo info(file);
            if (!info.exists())
                return std::nullopt;
            // With aliases resolved, the URL names the target of a link and not the link. The
            // canonical path is empty for a path that does not exist, which is why existence is
            // tested first.
            const QString path = _panel.resolvesAliases ? info.canonicalFilePath() : info.absoluteFilePath();
            const bool directory = QFileInfo(path).isDir();
            if ((directory && !_panel.canChooseDirectories) || (!directory && !_panel.canChooseFiles))
                return std::nullopt;
            URL url = URL::fileURL(path.toStdString(), directory);
            if (!_panel.isEnabled(url))
                return std::nullopt;
            urls.push_back(std::move(url));
        }
        return urls;
    }

    void accept() override {
        if (auto urls = chosenURLs()) {
            // Stored before QDialog::accept(), because that call emits finished and the handler
            // reads the list at once.
            _chosen = std::move(*urls);
            QDialog::accept();
            return;
        }
        // A folder that cannot be chosen is opened, as a double click does; nothing else is taken.
        const QStringList files = selectedFiles();
        if (files.size() == 1 && QFileInfo(files.front()).isDir() &&
            _panel.isEnabled(URL::fileURL(files.front().toStdString(), true))) {
            setDirectory(files.front());
            return;
        }
        // The dialog stays open after the beep, so the user can choose something else.
        QApplication::beep();
    }

private:
    void finish(ModalResponse response, std::vector<URL> urls) {
        // Emptied before the call, so the completion runs at most once even if finished were
        // emitted again.
        if (auto done = std::exchange(_answer, {}))
            done(response, std::move(urls));
    }

    HostOpenPanel _panel;
    std::function<void(ModalResponse, std::vector<URL>)> _answer;
    std::vector<URL> _chosen;
};

// Shows one pending prompt of the registry. It does not finish by QDialog's own result: allowing,
// refusing, Escape and closing all lead to answerPrompt, which takes the dialog down and tells the
// registry.
class PromptDialog final : public QDialog {
public:
    PromptDialog(QWidget* parent, QtScreen::Impl& impl, const PromptRegistry::Prompt& prompt)
        : QDialog(parent)
        , _impl(impl)
        , _id(prompt.id) {
        setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
        // A prompt for a password alone (an administrator's) reads as an authorization, not a sign-in.
        const bool signIn =
            prompt.kind == PromptRegistry::Kind::signIn &&
            std::any_of(prompt.fields.begin(), prompt.fields.end(), [](const auto& f) { return !f.secret; });
        // A prompt with a user name and a password has a field that is not secret and is titled as
        // a sign-in. One with a password alone, or a prompt of another kind, gets the
        // authorization title, and the icon and the button's words follow the same choice.
        setWindowTitle(QString::fromStdString(
            signIn ? KLLocalizedString("Sign In", "Title of the network sign-in prompt")
                   : KLLocalizedString("Authentication", "Title of the authorization prompt")));
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(20, 20, 20, 16);
        outer->setSpacing(14);
        auto* row = new QHBoxLayout;
        row->setSpacing(16);
        auto* icon = new QLabel(this);
        icon->setPixmap(themeIcon(signIn ? "network-server" : "changes-prevent").pixmap(QSize(48, 48)));
        row->addWidget(icon, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        // Title and message are set as plain text, so markup in words that come from a server or
        // another program is shown literally.
        auto* title = new QLabel(qs(prompt.title), this);
        title->setTextFormat(Qt::PlainText);
        title->setWordWrap(true);
        QFont bold = title->font();
        bold.setWeight(QFont::Bold);
        title->setFont(bold);
        texts->addWidget(title);
        // A server's sign-in has no message: an empty line would only push the fields down.
        if (!prompt.message.empty()) {
            auto* message = new QLabel(qs(prompt.message), this);
            message->setTextFormat(Qt::PlainText);
            message->setWordWrap(true);
            texts->addWidget(message);
        }
        if (!prompt.fields.empty()) {
            auto* form = new QFormLayout;
            for (const auto& field : prompt.fields) {
                auto* edit = new QLineEdit(qs(field.value), this);
                if (field.secret)
                    edit->setEchoMode(QLineEdit::Password);
                edit->setAccessibleName(qs(field.label));
                form->addRow(qs(field.label), edit);
                // The value is returned under the field's name, while the label is for the eye
                // only. The line edit is a child of the dialog, so the plain pointer is good as
                // long as the dialog is.
                _fields.push_back({field.name, edit});
            }
            texts->addLayout(form);
        }
        row->addLayout(texts, 1);
        outer->addLayout(row);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto* deny =
            new QPushButton(QString::fromStdString(KLLocalizedString("Cancel", "Cancel button")), this);
        auto* allow = new QPushButton(
            QString::fromStdString(signIn ? KLLocalizedString("Sign In", "Network sign-in prompt button")
                                          : KLLocalizedString("Allow", "Authorization prompt button")),
            this);
        deny->setAutoDefault(false);
        allow->setAutoDefault(false);
        // Gives the button the look of a default; the Return key itself is dealt with in
        // keyPressEvent.
        allow->setDefault(true);
        buttons->addWidget(deny);
        buttons->addWidget(allow);
        outer->addLayout(buttons);
        // answerPrompt closes this dialog from inside its own click. That works because the
        // deletion is deferred to the event loop, so the button and the dialog still exist when
        // the handler returns.
        QObject::connect(deny, &QPushButton::clicked, this, [this] { _impl.answerPrompt(_id, false); });
        QObject::connect(allow, &QPushButton::clicked, this, [this] { accept(); });
        setMinimumWidth(380);
        if (!_fields.empty())
            _fields.front().edit->setFocus();
    }
    void closeForGood() {
        _closing = true;
        hide();
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        const auto press = keyPressOf(*event);
        if (press.kind == KeyboardShortcut::Kind::defaultAction)
            return accept();
        if (press.kind == KeyboardShortcut::Kind::cancelAction)
            return _impl.answerPrompt(_id, false);
        // QWidget's handler is called and not QDialog's, which has rules of its own for Return and
        // Escape.
        QWidget::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override {
        if (_closing)
            return event->accept();
        event->ignore();
        _impl.answerPrompt(_id, false); // closing the prompt refuses
    }
    void reject() override { _impl.answerPrompt(_id, false); }
    // Without fields the registry gets a bare yes. With fields their texts are gathered first,
    // because answerPrompt takes the dialog down before it passes the values on.
    void accept() override {
        if (_fields.empty())
            return _impl.answerPrompt(_id, true);
        PromptRegistry::Values values;
        for (const auto& field : _fields)
            values[field.name] = field.edit->text().toStdString();
        _impl.answerPrompt(_id, true, &values);
    }

private:
    struct FieldEdit {
        std::string name;
        QLineEdit* edit;
    };
    QtScreen::Impl& _impl;
    std::uint64_t _id;
    std::vector<FieldEdit> _fields;
    bool _closing = false;
};

// Deletes a sheet's or alert's panel later, with the scrim it stands on.
void discardPanel(QWidget* top) {
    // A sheet or alert stands on a scrim, and deleting the scrim deletes the panel with it. A
    // dialog with a window of its own has none and is deleted directly. Both are hidden at once
    // but deleted later, as the call often comes from a handler of the very panel.
    if (auto* scrim = dynamic_cast<Scrim*>(top->parentWidget())) {
        scrim->hide();
        scrim->deleteLater();
    } else {
        top->hide();
        top->deleteLater();
    }
}

// Accepts null, which the guarded pointers give once a widget has gone. The closing flag is set by
// closeForGood before the panel is discarded, so the dialog does not take its own end for a
// request by the user.
void closeTopWidget(QWidget* top) {
    if (top == nullptr)
        return;
    if (auto* sheet = dynamic_cast<SheetDialog*>(top))
        sheet->closeForGood();
    else if (auto* alert = dynamic_cast<AlertBox*>(top))
        alert->closeForGood();
    else if (auto* prompt = dynamic_cast<PromptDialog*>(top))
        prompt->closeForGood();
    else
        top->hide();
    discardPanel(top);
}

void LayerWindow::keyPressEvent(QKeyEvent* event) {
    // With nothing focused in it, a sheet still takes the keys, not the window behind it.
    if (forwardToFront(_impl, this, event))
        return;
    if (!_impl.handleKey(kWindowLayerID, event))
        QWidget::keyPressEvent(event);
}

} // namespace

// Impl

QtScreen::Impl::Impl(QtScreen& owner)
    : owner(owner) {
    // The window is made before the observer is registered, since the observer posts its work to
    // it. The layout has no margins: the root widget fills the window.
    mainWindow = std::make_unique<LayerWindow>(*this);
    mainWindow->setWindowIcon(applicationIcon());
    auto* layout = new QVBoxLayout(mainWindow.get());
    layout->setContentsMargins(0, 0, 0, 0);
    windowRecord.id = kWindowLayerID;
    windowRecord.top = mainWindow.get();
    windowRecord.content = layout;
    windowRecord.window = std::make_shared<QtWindow>(*this, kWindowLayerID);
    // Prompts come from any thread: the registry's call posts one look at them to this thread's loop, and
    // nothing wakes the loop while none comes or goes.
    // Removed in the destructor before the window goes, and the removal waits for a call in progress.
    QWidget* window = mainWindow.get();
    auto posted = std::make_shared<std::atomic<bool>>(false);
    promptObserver = PromptRegistry::shared().addObserver([this, window, posted] {
        if (posted->exchange(true))
            return; // one look is already on its way
        // The window is the context object of the queued call, so Qt drops a call still in the
        // queue when the window is destroyed, and the lambda does not run with a dead Impl. The
        // flag is shared by the observer and the queued lambda, which may outlive each other.
        QMetaObject::invokeMethod(
            window,
            [this, posted] {
                // Cleared before the registry is read. A prompt that arrives during the read then
                // posts another look; cleared afterwards, it could find the flag still set and go
                // unnoticed.
                posted->store(false);
                syncPrompts();
            },
            Qt::QueuedConnection);
    });
}

// The observer goes first, so that no new look at the prompts is posted. Window handles are closed
// next, which turns calls by those who still hold them into no-ops. Prompt dialogs and the menu
// are deleted by hand while the window exists; their guarded pointers may be null, and deleting
// null does nothing.
QtScreen::Impl::~Impl() {
    PromptRegistry::shared().removeObserver(promptObserver);
    windowRecord.window->close();
    for (auto& [id, record] : layers)
        if (record.window)
            record.window->close();
    modals.clear(); // completions are dropped unanswered: their windows go
    for (auto& prompt : prompts)
        delete prompt.dialog.data();
    prompts.clear();
    delete menu.data();
    // Tops of sheets and alerts are children of the window (or of each other) and go with it.
    layers.clear();
    mainWindow.reset();
}

// Falls back to the main window when the layer is not on show or its widget is gone, so a file
// panel still gets a parent. layerWidget, in contrast, gives null in that case.
QWidget* QtScreen::Impl::topWidgetOf(NodeId layer) const {
    if (layer == kWindowLayerID)
        return mainWindow.get();
    auto found = layers.find(layer);
    if (found != layers.end() && found->second.top)
        return found->second.top;
    return mainWindow.get();
}

// Looks at sheets whose direct parent is this layer and picks the one with the highest order.
// Alerts are not counted, and without such a sheet the result is null.
std::shared_ptr<Window> QtScreen::Impl::attachedSheet(NodeId layer) const {
    const LayerRecord* top = nullptr;
    for (const auto& [id, record] : layers)
        if (record.kind == Layer::Kind::sheet && record.parent == layer &&
            (top == nullptr || record.order > top->order))
            top = &record;
    return top != nullptr ? top->window : nullptr;
}

// Null means that the number is not on show here, for instance because its sheet has closed. An
// alert layer has no window handle and so is not found by number.
QWidget* QtScreen::Impl::widgetOfWindowNumber(int number) const {
    if (windowRecord.window->number() == number)
        return mainWindow.get();
    for (const auto& [id, record] : layers)
        if (record.window && record.window->number() == number)
            return record.top;
    return nullptr;
}

void QtScreen::Impl::present(const Screen& shown) {
    // Marks the tree as applying until present() returns. pressAlertAction tests the mark, so a
    // button signal set off by the update is not taken for a press by the user.
    WidgetTree::Applying applying(tree);
    std::unordered_set<NodeId> seen;
    for (const Layer& layer : shown.layers) {
        seen.insert(layer.id);
        switch (layer.kind) {
        case Layer::Kind::window:
            presentRoot(windowRecord, layer.root);
            break;
        case Layer::Kind::sheet:
            presentSheet(layer);
            break;
        case Layer::Kind::alert:
            presentAlert(layer);
            break;
        }
    }
    // The ids are gathered before any closing because closeLayer erases from the map this loop
    // walks. Sorting from the highest order down closes a sheet before the one it stands on. The
    // main window's record is not in the map and is therefore not closed here.
    std::vector<std::pair<std::uint64_t, NodeId>> gone;
    for (const auto& [id, record] : layers)
        if (!seen.count(id))
            gone.emplace_back(record.order, id);
    std::sort(gone.rbegin(), gone.rend()); // the topmost first
    for (const auto& [order, id] : gone)
        closeLayer(id);
    // Runs after the first content is in, so the hint is that of real content. The window opens at
    // no less than 560 by 420: a hint of 700 by 300 gives 700 by 420. Later renders leave the size
    // alone.
    if (!sized && mainWindow) {
        sized = true;
        mainWindow->resize(mainWindow->sizeHint().expandedTo(QSize(560, 420)));
    }
    // Needed on the first render, while sheets or alerts are open, and when one has just gone, as
    // the minimum may then shrink again.
    if (!gone.empty() || shown.layers.size() > 1 || !minimumSet) {
        minimumSet = true;
        updateMinimumSize();
    }
    orderFocus(shown);
    // Comes after the layers, so that a prompt naming the window number of a sheet in this render
    // finds that sheet as its parent.
    syncPrompts();
}

namespace {

// A layer's controls in the order its layout shows them: a section's header before its content, a list's
// accessory bar after it, footers after the body, and the toolbar's items last, in the bar's order.
void collectInLayoutOrder(const Node& node, std::vector<const Node*>& controls,
                          std::vector<const Node*>& toolbarItems) {
    // Walks the node tree and appends controls in reading order; a toolbar's items are set aside
    // in a list of their own for the caller to sort. Header, accessory bar and footer are taken
    // from their slots and skipped among the children, so they are not collected twice. A section
    // with field B, footer link C and header button A gives A, B, C.
    switch (node.kind) {
    case NodeKind::button:
    case NodeKind::toggle:
    case NodeKind::picker:
    case NodeKind::slider:
    case NodeKind::textField:
    case NodeKind::secureField:
    case NodeKind::list:
    case NodeKind::helpButton:
        controls.push_back(&node);
        break;
    default:
        break;
    }
    if (node.kind == NodeKind::contextMenu || node.kind == NodeKind::button)
        return; // a menu's items are not in the tab chain; a button's label holds nothing to focus
    if (node.kind == NodeKind::toolbar) {
        for (const Node& item : node.children)
            toolbarItems.push_back(&item);
        return;
    }
    if (const Node* header = node.slot(NodeKind::header))
        collectInLayoutOrder(*header, controls, toolbarItems);
    for (const Node& child : node.children)
        if (child.kind != NodeKind::header && child.kind != NodeKind::footer &&
            child.kind != NodeKind::accessoryBar)
            collectInLayoutOrder(child, controls, toolbarItems);
    if (const Node* bar = node.slot(NodeKind::accessoryBar))
        collectInLayoutOrder(*bar, controls, toolbarItems);
    if (const Node* footer = node.slot(NodeKind::footer))
        collectInLayoutOrder(*footer, controls, toolbarItems);
}

// Smaller comes earlier in the tab order: ordinary items, then cancel, then confirm.
int barPosition(ToolbarPlacement placement) {
    switch (placement) {
    case ToolbarPlacement::automatic:
        return 0;
    case ToolbarPlacement::cancellationAction:
        return 1;
    case ToolbarPlacement::confirmationAction:
        return 2;
    }
    return 0;
}

} // namespace

void QtScreen::Impl::orderFocus(const Screen& shown) {
    // The number of widgets and of layers stand for the structure: when both are as they were at
    // the last run, the chain is left as it is and the render costs no walk over the nodes.
    if (tree.size() == focusOrderedFor && shown.layers.size() == focusOrderedLayers)
        return;
    focusOrderedFor = tree.size();
    focusOrderedLayers = shown.layers.size();
    for (const Layer& layer : shown.layers) {
        if (layer.kind == Layer::Kind::alert)
            continue; // a message box orders its own buttons
        std::vector<const Node*> controls, toolbarItems;
        collectInLayoutOrder(layer.root, controls, toolbarItems);
        // Stable, so items of the same placement keep the order they were declared in. Confirm,
        // ordinary, cancel have positions 2, 0, 1 and come out as ordinary, cancel, confirm.
        std::stable_sort(toolbarItems.begin(), toolbarItems.end(), [](const Node* a, const Node* b) {
            return barPosition(a->placement) < barPosition(b->placement);
        });
        std::vector<const Node*> nested; // a toolbar in a toolbar item has nowhere else to go
        for (const Node* item : toolbarItems)
            collectInLayoutOrder(*item, controls, nested);
        QWidget* previous = nullptr;
        for (const Node* control : controls) {
            WidgetItem* item = tree.item(control->nodeID);
            QWidget* widget = item != nullptr ? item->control() : nullptr;
            // Nodes without a widget or whose control takes no Tab are passed over without
            // breaking the chain. The last test avoids placing a widget after itself when two
            // nodes lead to the same control.
            if (widget == nullptr || !(widget->focusPolicy() & Qt::TabFocus) || widget == previous)
                continue;
            // Pairs must be set from front to back, A before B and then B before C, since each
            // call moves the second widget to just behind the first.
            if (previous != nullptr)
                QWidget::setTabOrder(previous, widget);
            previous = widget;
        }
    }
}

// Syncs the root through the tree and places its widget in the layer's layout. With the same node
// and the same widget as last time there is nothing to place. A different root id means the old
// root's items must be destroyed; the same id with a new widget means the tree replaced it, and
// just the layout entry changes.
void QtScreen::Impl::presentRoot(LayerRecord& record, const Node& root) {
    WidgetItem& item = tree.sync(root, NodeKind::empty, record.top);
    if (record.rootID == root.nodeID && record.rootWidget == item.widget)
        return;
    if (record.rootID != 0 && record.rootID != root.nodeID)
        tree.destroy(record.rootID);
    clearBox(record.content);
    record.content->addWidget(item.widget);
    item.widget->show();
    record.rootID = root.nodeID;
    record.rootWidget = item.widget;
}

// Creates the sheet at its first render and updates it at later ones. The dialog's parent is the
// main window even for a sheet on a sheet; the relation between the two is kept in record.parent.
// The steps are ordered: content, minimum width, fit, and show last, so that the sheet appears at
// its final size.
void QtScreen::Impl::presentSheet(const Layer& layer) {
    LayerRecord& record = layers[layer.id];
    const bool fresh = !record.top;
    if (fresh) {
        record.id = layer.id;
        record.kind = Layer::Kind::sheet;
        record.parent = layer.parent;
        record.order = layer.order;
        auto* dialog = new SheetDialog(mainWindow.get(), *this, layer.id);
        dialog->setWindowTitle(mainWindow->windowTitle());
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        record.top = dialog;
        record.content = layout;
        record.window = std::make_shared<QtWindow>(*this, layer.id);
    }
    presentRoot(record, layer.root);
    if (fresh)
        record.top->setMinimumWidth(420);
    fitSheet(record, fresh);
    if (fresh)
        record.top->show();
}

// A sheet takes the size of what it shows, also when that changes (a warning line, a slider that appears),
// up to the window's height; only a form taller than that scrolls. While open it never gets narrower, and
// a size the user gave it stays until its content changes.
void QtScreen::Impl::fitSheet(LayerRecord& record, bool fresh) {
    QWidget* sheet = record.top;
    // Takes the largest of the hint, the smallest hint and the set minimum in both directions.
    // presentSheet sets the minimum width of 420 before the first call, so it counts here.
    QSize wanted = sheet->sizeHint().expandedTo(sheet->minimumSizeHint()).expandedTo(sheet->minimumSize());
    if (!fresh)
        wanted.setWidth(std::max(wanted.width(), sheet->width()));
    // Qt caps a scroll area's hint at a few lines: a form wants the whole height of its content.
    const Node* rootNode = currentNode(record.rootID);
    WidgetItem* root =
        rootNode != nullptr && rootNode->kind == NodeKind::form ? tree.item(record.rootID) : nullptr;
    auto* scroll = root != nullptr ? qobject_cast<QScrollArea*>(root->control()) : nullptr;
    if (scroll != nullptr && scroll->widget() != nullptr) {
        QWidget* content = scroll->widget();
        const QMargins around = root->widget->contentsMargins();
        // What lies between the sheet's width and the content's: the root's margins and the scroll
        // area's frame on both sides. Margins of 20 and 20 with a frame of 1 make 42, so a sheet
        // 420 wide leaves 378 for the content.
        const int inset = around.left() + around.right() + 2 * scroll->frameWidth();
        wanted.setWidth(std::max(wanted.width(), content->minimumSizeHint().width() + inset));
        const int width = wanted.width() - inset;
        // Qt's height for a width can fall short of what the wrapped lines take once laid out; the hint,
        // at a narrower width, does not.
        const int height = std::max({content->hasHeightForWidth() ? content->heightForWidth(width) : 0,
                                     content->sizeHint().height(), content->minimumSizeHint().height()});
        // Replaces the scroll area's own height hint by the height its content needs. With a
        // wanted height of 300, of which 200 is the scroll area's hint, a frame of 1 and a content
        // height of 450, the result is 300 - 200 + 2 + 450 = 552.
        wanted.setHeight(wanted.height() - scroll->sizeHint().height() + 2 * scroll->frameWidth() + height);
    }
    // The window's height is the ceiling: 552 in a window of 500 becomes 500, and the form
    // scrolls. The sheet's smallest hint has the last word, even if that is taller than the
    // window.
    if (mainWindow && mainWindow->height() > 0)
        wanted.setHeight(
            std::max(std::min(wanted.height(), mainWindow->height()), sheet->minimumSizeHint().height()));
    if (wanted == record.fitted)
        return;
    // Recorded before the resize, so a fit called again with the same needs returns early.
    record.fitted = wanted;
    sheet->resize(wanted);
    if (scroll != nullptr && scroll->widget() != nullptr) {
        // The scroll area lays its content out at no less than the content's smallest width, which the
        // hints above can understate and which can grow after this (a form row of a long label and a
        // field): whenever the content is laid out wider than the sheet shows, the sheet widens.
        scroll->widget()->installEventFilter(sheet);
        // Installing the filter again on the same content does not make it fire twice, so this may
        // run at every new fit. The measurement follows at once, and later growth comes in through
        // the filter and contentResized.
        widenToContent(record);
    }
}

void QtScreen::Impl::widenToContent(LayerRecord& record) {
    const Node* rootNode = currentNode(record.rootID);
    WidgetItem* root =
        rootNode != nullptr && rootNode->kind == NodeKind::form ? tree.item(record.rootID) : nullptr;
    auto* scroll = root != nullptr ? qobject_cast<QScrollArea*>(root->control()) : nullptr;
    // The widening counter stops the loop between the two methods: this one calls fitSheet, which
    // ends by calling this one, and the inner call returns here.
    if (scroll == nullptr || scroll->widget() == nullptr || !record.top || widening > 0)
        return;
    // Measured once every layout that is due has run: between them the viewport's width lags behind.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (QLayout* layout = record.top->layout())
        layout->activate();
    // How far the content reaches past the visible part: content of 460 in a viewport of 440 gives
    // 20, and a sheet of 480 becomes 500. Zero or less means it fits. The upper bound of four
    // window widths, counted from at least 600, ends the growth of content that widens along with
    // its sheet.
    const int overhang = scroll->widget()->width() - scroll->viewport()->width();
    if (overhang <= 0 || record.top->width() + overhang > 4 * std::max(mainWindow->width(), 600))
        return;
    // Wider, then as tall as the content is at that width.
    ++widening;
    record.top->resize(record.top->width() + overhang, record.top->height());
    fitSheet(record, false);
    --widening;
}

void QtScreen::Impl::contentResized(NodeId layer) {
    // Later, once: the content is resized in the middle of a layout pass.
    if (!widenPending.insert(layer).second)
        return;
    QMetaObject::invokeMethod(
        mainWindow.get(),
        [this, layer] {
            // Taken off the pending set before the measurement, so that a resize caused by the
            // widening can queue another pass. The layer is looked up again by id, since it may
            // have closed while the call was waiting.
            widenPending.erase(layer);
            auto found = layers.find(layer);
            if (found != layers.end())
                widenToContent(found->second);
        },
        Qt::QueuedConnection);
}

// The texts are set at every render, the buttons only when their titles or roles differ from those
// on show. Keeping the buttons keeps the focus and a press in progress. The actions themselves
// need no refresh: a button carries its index, and pressAlertAction reads the action from the
// current screen.
void QtScreen::Impl::presentAlert(const Layer& layer) {
    LayerRecord& record = layers[layer.id];
    if (!record.top) {
        record.id = layer.id;
        record.kind = Layer::Kind::alert;
        record.parent = layer.parent;
        record.order = layer.order;
        record.top = new AlertBox(mainWindow.get(), *this, layer.id);
    }
    auto* box = static_cast<AlertBox*>(record.top.data());
    box->setText(qs(layer.title));
    setPlainInformativeText(*box, qs(layer.message));
    std::vector<std::pair<std::string, ButtonRole>> actions;
    for (const AlertAction& action : layer.actions)
        actions.emplace_back(action.title, action.role);
    if (actions != record.actions) {
        // removeButton takes a button out of the box without deleting it, so the delete is needed.
        // The loop runs over the list that buttons() returned, which does not change as buttons
        // go.
        for (QAbstractButton* button : box->buttons()) {
            box->removeButton(button);
            delete button;
        }
        QPushButton* defaultButton = nullptr;
        for (std::size_t i = 0; i < layer.actions.size(); ++i) {
            const AlertAction& action = layer.actions[i];
            const auto role = action.role == ButtonRole::cancel        ? QMessageBox::RejectRole
                              : action.role == ButtonRole::destructive ? QMessageBox::DestructiveRole
                                                                       : QMessageBox::AcceptRole;
            QPushButton* button = box->addButton(qs(action.title), role);
            button->setAutoDefault(false);
            if (action.role == ButtonRole::destructive) {
                QPalette palette = button->palette();
                palette.setColor(QPalette::Active, QPalette::ButtonText,
                                 colorFor(ForegroundStyle::red, palette));
                button->setPalette(palette);
            }
            // The first action with the default shortcut wins; the box gets no default from here
            // when there is none.
            if (defaultButton == nullptr && (action.shortcut.kind == KeyboardShortcut::Kind::defaultAction))
                defaultButton = button;
            QObject::connect(button, &QPushButton::clicked, box,
                             [this, id = layer.id, i] { pressAlertAction(id, i); });
        }
        if (defaultButton != nullptr)
            box->setDefaultButton(defaultButton);
        record.actions = std::move(actions);
    }
    // Shown after the buttons are in. At later renders the box is already visible and is left
    // alone.
    if (!box->isVisible())
        box->show();
}

void QtScreen::Impl::closeLayer(NodeId id) {
    auto found = layers.find(id);
    if (found == layers.end())
        return;
    // The record is moved out and erased before anything is torn down, so code that runs in the
    // course of it no longer finds the layer.
    LayerRecord record = std::move(found->second);
    layers.erase(found);
    if (record.rootID != 0)
        tree.destroy(record.rootID);
    if (record.window) {
        // Closing the handle first makes further requests on it do nothing; then the alerts and
        // file panels that belong to this sheet go, with their completions unanswered.
        record.window->close();
        dropModalsOf(id);
    }
    closeTopWidget(record.top);
}

// Finds what a key means for a layer and runs it, and returns whether the key was used. An alert
// looks through its actions, other layers through the visible buttons of their root. Both work on
// the host's current screen, not on widgets.
bool QtScreen::Impl::handleKey(NodeId layerID, QKeyEvent* event) {
    if (host == nullptr)
        return false;
    const KeyPress press = keyPressOf(*event);
    if (press.kind == KeyboardShortcut::Kind::none)
        return false;
    const Layer* layer = host->screen().layer(layerID);
    if (layer == nullptr)
        return false;
    if (layer->kind == Layer::Kind::alert) {
        // A shortcut or the cancel role is tried first, and Return without a match then takes the
        // first action with no role. With "Cancel" (cancel) and "Replace" (no role), Escape picks
        // index 0 and Return index 1. With just a destructive action and "Cancel", and no
        // shortcuts, Return picks nothing.
        std::optional<std::size_t> chosen;
        for (std::size_t i = 0; i < layer->actions.size() && !chosen; ++i) {
            const AlertAction& action = layer->actions[i];
            if (matches(action.shortcut, press) ||
                (press.kind == KeyboardShortcut::Kind::cancelAction && action.role == ButtonRole::cancel))
                chosen = i;
        }
        if (!chosen && press.kind == KeyboardShortcut::Kind::defaultAction)
            for (std::size_t i = 0; i < layer->actions.size() && !chosen; ++i)
                if (layer->actions[i].role == ButtonRole::none)
                    chosen = i;
        if (!chosen)
            return false;
        pressAlertAction(layerID, *chosen);
        return true;
    }
    const Node* target = nullptr;
    auto byShortcut = [&](const Node& node) {
        if (node.kind == NodeKind::button && matches(node.shortcut, press))
            target = &node;
        return target != nullptr;
    };
    visitVisible(layer->root, byShortcut);
    // Escape has two more chances when no button claims it: a visible button with the cancel role,
    // and for a sheet its close action. The window layer has no such last step and leaves the key
    // unused.
    if (target == nullptr && press.kind == KeyboardShortcut::Kind::cancelAction) {
        auto cancelRole = [&](const Node& node) {
            if (node.kind == NodeKind::button && node.buttonRole == ButtonRole::cancel)
                target = &node;
            return target != nullptr;
        };
        visitVisible(layer->root, cancelRole);
        if (target == nullptr && layer->kind == Layer::Kind::sheet) {
            closeSheet(layerID);
            return true;
        }
    }
    if (target == nullptr)
        return false;
    // Goes through the tree by id, as a context menu's entry does, instead of calling the action
    // found above directly.
    tree.perform(target->nodeID, [](const Node& node) {
        if (node.interaction && node.interaction->action)
            node.interaction->action();
    });
    return true; // a disabled button swallows its key too
}

// Maps the pointer to a node, then looks for a menu from that node outwards to the root. It
// returns false when there is nothing to show, and the caller decides what becomes of the event.
bool QtScreen::Impl::showContextMenu(NodeId layerID, QWidget* top, QContextMenuEvent* event) {
    if (host == nullptr)
        return false;
    const Layer* layer = host->screen().layer(layerID);
    if (layer == nullptr)
        return false;
    QWidget* under = top->childAt(event->pos());
    // A point on the bare background has no child widget, so the layer's own widget is asked for
    // its node. An id of 0 means that the widget belongs to no node.
    const NodeId id = WidgetTree::nodeOf(under != nullptr ? under : top);
    std::vector<const Node*> path;
    if (id == 0 || !pathTo(layer->root, id, path))
        return false;
    // The innermost menu under the pointer; a row's menu may sit on a node inside the row.
    const Node* menuNode = nullptr;
    for (auto it = path.rbegin(); it != path.rend() && menuNode == nullptr; ++it)
        menuNode = (*it)->slot(NodeKind::contextMenu);
    if (menuNode == nullptr) {
        // When nothing on the way to the root has a menu, the visible nodes inside the one under
        // the pointer are searched, which covers a row hit beside its content.
        auto inside = [&](const Node& node) {
            menuNode = node.slot(NodeKind::contextMenu);
            return menuNode != nullptr;
        };
        visitVisible(*path.back(), inside);
    }
    if (menuNode == nullptr || menuNode->children.empty())
        return false;
    // At most one menu is open. An earlier one may already have deleted itself on closing; the
    // guarded pointer is then null and the delete does nothing.
    delete menu.data();
    menu = new QMenu(top);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const Node& entry : menuNode->children) {
        if (entry.kind != NodeKind::button)
            continue;
        const Node* icon = iconOfNode(entry);
        QAction* action =
            menu->addAction(icon != nullptr ? themeIcon(icon->text) : QIcon(), qs(titleOfNode(entry)));
        action->setEnabled(entry.isEnabled());
        // The entry's id is captured and not the node, because a render can replace the nodes
        // while the menu is open.
        QObject::connect(action, &QAction::triggered, menu, [this, entryID = entry.nodeID] {
            tree.perform(entryID, [](const Node& node) {
                if (node.interaction && node.interaction->action)
                    node.interaction->action();
            });
        });
    }
    // popup() returns at once, so the screen goes on rendering while the menu is open, and the
    // choice arrives through the triggered signal.
    menu->popup(event->globalPos());
    return true;
}

// Asks the program to close the sheet and leaves the widget alone. Without a close action on the
// layer the request has no effect.
void QtScreen::Impl::closeSheet(NodeId layerID) {
    if (host == nullptr)
        return;
    const Layer* layer = host->screen().layer(layerID);
    if (layer == nullptr || !layer->close)
        return;
    QtMainActor::Scope onMainActor;
    // Called through a copy: the action can cause a render that replaces the layer, and with it
    // the function that would still be running. The scope above lets it count as main actor code
    // even when no event loop is running.
    auto close = layer->close;
    close();
}

// Does nothing during a render, and checks the index against the current actions, as the button
// may have been made for an earlier list. The action is copied before the call for the same reason
// as in closeSheet.
void QtScreen::Impl::pressAlertAction(NodeId layerID, std::size_t index) {
    if (host == nullptr || tree.isApplying())
        return;
    const Layer* layer = host->screen().layer(layerID);
    if (layer == nullptr || index >= layer->actions.size())
        return;
    QtMainActor::Scope onMainActor;
    auto action = layer->actions[index].action;
    if (action)
        action();
}

void QtScreen::Impl::beginAlert(NodeId windowLayer, const HostAlert& alert,
                                std::function<void(ModalResponse)> completion) {
    auto modal = std::make_unique<Modal>();
    modal->order = nextPresentationOrder();
    modal->windowLayer = windowLayer;
    modal->alertCompletion = std::move(completion);
    // The address serves as the key by which the callback names this modal. It is taken before the
    // unique_ptr moves into the list, and the move does not change it.
    const Modal* key = modal.get();
    auto* box = new ModalAlertBox(mainWindow.get(), alert,
                                  [this, key](ModalResponse response) { finishModal(key, response, {}); });
    modal->widget = box;
    modals.push_back(std::move(modal));
    box->show();
    // After show(), so that the alert's laid out width is known and the window cannot be made
    // narrower than it.
    updateMinimumSize();
}

void QtScreen::Impl::beginOpenPanel(NodeId windowLayer, const HostOpenPanel& panel,
                                    std::function<void(ModalResponse, std::vector<URL>)> completion) {
    auto modal = std::make_unique<Modal>();
    modal->isPanel = true;
    modal->order = nextPresentationOrder();
    modal->windowLayer = windowLayer;
    modal->panelCompletion = std::move(completion);
    const Modal* key = modal.get();
    // The parent is the sheet or window that asked, so window modality blocks that one. The dialog
    // keeps its own window, unlike the alerts, and so is not counted in the window's minimum size.
    auto* dialog = new OpenPanelDialog(topWidgetOf(windowLayer), panel,
                                       [this, key](ModalResponse response, std::vector<URL> urls) {
                                           finishModal(key, response, std::move(urls));
                                       });
    modal->widget = dialog;
    modals.push_back(std::move(modal));
    dialog->show();
}

// The pointer is compared with the list before it is used. A modal that has already been finished
// or dropped is not found, and its late answer is ignored.
void QtScreen::Impl::finishModal(const Modal* modal, ModalResponse response, std::vector<URL> urls) {
    auto found =
        std::find_if(modals.begin(), modals.end(), [&](const auto& entry) { return entry.get() == modal; });
    if (found == modals.end())
        return;
    // Shared ownership lets the job keep the completion after the entry has left the list. The
    // panel is hidden right away and deleted later, as this call comes from its own signal; by the
    // time the completion runs, it can put up the next alert without the old one in the way.
    std::shared_ptr<Modal> finished(std::move(*found));
    modals.erase(found);
    if (finished->widget)
        discardPanel(finished->widget);
    // The sheet is ordered out first; its completion runs later, on the main actor.
    MainActor::shared().enqueue(Job([finished, response, urls = std::move(urls)]() mutable {
        if (finished->isPanel && finished->panelCompletion)
            finished->panelCompletion(response, std::move(urls));
        else if (!finished->isPanel && finished->alertCompletion)
            finished->alertCompletion(response);
    }));
}

// Discards what was begun on one window's handle and keeps the rest. erase() gives the next
// position, so the iterator is advanced by hand only for entries that stay.
void QtScreen::Impl::dropModalsOf(NodeId windowLayer) {
    for (auto it = modals.begin(); it != modals.end();) {
        if ((*it)->windowLayer != windowLayer) {
            ++it;
            continue;
        }
        if ((*it)->widget)
            discardPanel((*it)->widget);
        it = modals.erase(it); // the completion goes unanswered
    }
}

// Brings the dialogs in line with one snapshot of the registry: those withdrawn or without a
// widget go, and those not yet shown come. Running it with nothing changed has no effect, so the
// observer, present() and waitUntilIdle can all call it freely.
void QtScreen::Impl::syncPrompts() {
    const auto pending = PromptRegistry::shared().pending();
    std::unordered_set<std::uint64_t> waiting;
    for (const auto& prompt : pending)
        waiting.insert(prompt.id);
    for (auto it = prompts.begin(); it != prompts.end();) {
        if (waiting.count(it->id) && it->dialog) {
            ++it;
            continue;
        }
        closeTopWidget(it->dialog); // withdrawn, or its window went
        it = prompts.erase(it);
    }
    for (const auto& prompt : pending) {
        if (std::any_of(prompts.begin(), prompts.end(),
                        [&](const PromptRecord& shown) { return shown.id == prompt.id; }))
            continue;
        // A window number that is not on show here gives null, and the prompt then belongs to the
        // main window.
        QWidget* parent = widgetOfWindowNumber(prompt.windowNumber);
        auto* dialog = new PromptDialog(parent != nullptr ? parent : mainWindow.get(), *this, prompt);
        prompts.push_back(PromptRecord{prompt.id, prompt.order, dialog});
        dialog->show();
    }
}

// The dialog is taken down before the registry hears the answer, so nothing that follows from the
// answer meets a prompt still on show. The registry is told even if no dialog has that id. Values
// go along only when the prompt is allowed and had fields; otherwise it is a plain yes or no.
void QtScreen::Impl::answerPrompt(std::uint64_t id, bool allow, const PromptRegistry::Values* values) {
    auto found = std::find_if(prompts.begin(), prompts.end(),
                              [&](const PromptRecord& shown) { return shown.id == id; });
    if (found != prompts.end()) {
        closeTopWidget(found->dialog);
        prompts.erase(found);
    }
    QtMainActor::Scope onMainActor;
    if (allow && values != nullptr)
        PromptRegistry::shared().accept(id, *values);
    else
        PromptRegistry::shared().answer(id, allow);
}

// Only file panels and prompts end up here, since grabbing the main window already includes the
// panels inside it. They are sorted from back to front, the order in which saveScreenshot paints
// them.
std::vector<QtScreen::Impl::Level> QtScreen::Impl::levels() const {
    // Sheets and alerts are inside the window; what has a window of its own is drawn over it.
    std::vector<Level> stack;
    for (const auto& modal : modals)
        if (modal->widget && modal->widget->isVisible() && modal->widget->isWindow())
            stack.push_back({modal->order, modal->widget});
    for (const auto& prompt : prompts)
        if (prompt.dialog && prompt.dialog->isVisible())
            stack.push_back({prompt.order, prompt.dialog, false});
    std::stable_sort(stack.begin(), stack.end(),
                     [](const Level& a, const Level& b) { return a.order < b.order; });
    return stack;
}

QWidget* QtScreen::Impl::frontPanel() const {
    QWidget* front = nullptr;
    std::uint64_t frontOrder = 0;
    auto consider = [&](QWidget* widget, std::uint64_t order) {
        // isWindow() rules out file panels, which get their keys from the window system. With
        // equal orders the later candidate wins, so a window toolkit alert goes before a layer. A
        // sheet of order 3 under an alert of order 5 gives the alert.
        if (widget != nullptr && !widget->isWindow() && widget->isVisible() && order >= frontOrder) {
            front = widget;
            frontOrder = order;
        }
    };
    for (const auto& [id, record] : layers)
        consider(record.top, record.order);
    for (const auto& modal : modals)
        consider(modal->widget, modal->order);
    return front;
}

// Computed afresh from the base size, so the minimum goes down again when a large panel has left.
// A panel adds its present width plus 32 and its smallest height: one 600 wide with a smallest
// height of 300 gives 632 by 400 over the base of 520 by 400.
void QtScreen::Impl::updateMinimumSize() {
    if (!mainWindow)
        return;
    QSize wanted = kMinimumWindowSize;
    if (QLayout* layout = mainWindow->layout())
        wanted = wanted.expandedTo(layout->totalMinimumSize());
    auto fit = [&](QWidget* panel) {
        if (panel != nullptr && !panel->isWindow())
            wanted = wanted.expandedTo(QSize(panel->width() + 32, panel->minimumSizeHint().height()));
    };
    for (const auto& [id, record] : layers)
        fit(record.top);
    for (const auto& modal : modals)
        fit(modal->widget);
    if (mainWindow->minimumSize() != wanted)
        mainWindow->setMinimumSize(wanted);
}

// Paints the window and then the dialogs that have windows of their own into one picture. On
// failure it returns false and puts the reason into error, which may be null.
bool QtScreen::Impl::saveScreenshot(const std::string& path, std::string* error) {
    auto fail = [&](std::string reason) {
        if (error != nullptr)
            *error = std::move(reason);
        return false;
    };
    // Layouts and other work still queued are carried out first, so the picture shows the present
    // state.
    QCoreApplication::sendPostedEvents();
    QImage image = mainWindow->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return fail("the window could not be drawn");
    constexpr int kShadow = 18;
    for (const Level& level : levels()) {
        const QImage sheet = level.widget->grab().toImage();
        // Sheets hang from the top of the window, centred, as they open over it; a prompt's dialog stands
        // in the middle, where Qt places a dialog over its parent, so the sheet below it stays in view.
        const int width = std::max(image.width(), sheet.width() + 2 * kShadow);
        // The canvas grows when a dialog with its shadow does not fit. For a window 560 wide and a
        // dialog of 700 it becomes 700 + 2 * 18 = 736; the old picture is then centred
        // horizontally and stays at the top.
        const int height = std::max(image.height(), sheet.height() + (level.hangs ? 1 : 2) * kShadow);
        if (width != image.width() || height != image.height()) {
            QImage larger(width, height, QImage::Format_ARGB32_Premultiplied);
            larger.fill(mainWindow->palette().color(QPalette::Window).darker(115));
            QPainter painter(&larger);
            painter.drawImage((width - image.width()) / 2, 0, image);
            // The painter has to let go of the image before that image is moved from under it.
            painter.end();
            image = std::move(larger);
        }
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(image.rect(), QColor(0, 0, 0, 38)); // what is behind a sheet is dimmed
        const int x = (image.width() - sheet.width()) / 2;
        const int y = level.hangs ? 0 : (image.height() - sheet.height()) / 2;
        // Six rings from 18 down to 3, laid over each other so that the shade thickens towards the
        // dialog, as in the scrim's shadow. For a hanging one the rectangle starts above the
        // picture, which leaves the sides and the bottom in view.
        for (int ring = kShadow; ring > 0; ring -= 3) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0, 0, 0, 10));
            painter.drawRoundedRect(
                level.hangs ? QRect(x - ring / 2, -ring, sheet.width() + ring, sheet.height() + ring * 3 / 2)
                            : QRect(x - ring / 2, y - ring / 4, sheet.width() + ring, sheet.height() + ring),
                8, 8);
        }
        painter.drawImage(x, y, sheet);
        QColor edge = mainWindow->palette().color(QPalette::WindowText);
        edge.setAlpha(60);
        painter.setPen(edge);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(level.hangs ? QRect(x, -1, sheet.width() - 1, sheet.height())
                                     : QRect(x, y, sheet.width() - 1, sheet.height() - 1));
    }
    // QSaveFile writes to a temporary file and replaces the target at commit(), so an earlier
    // screenshot of that name survives a failure on the way.
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly))
        return fail("cannot write " + path + ": " + file.errorString().toStdString());
    if (!image.save(&file, "PNG")) {
        file.cancelWriting();
        return fail("cannot encode the screenshot as PNG");
    }
    if (!file.commit())
        return fail("cannot write " + path + ": " + file.errorString().toStdString());
    return true;
}

// QtScreen

QtScreen::QtScreen(std::string title)
    : _impl(std::make_unique<Impl>(*this)) {
    // Impl has to exist first, because the host is given this object and can call present() on it.
    // Impl learns of the host afterwards, and until then its lookups give null.
    _host = std::make_unique<ViewHost>(*this);
    _impl->host = _host.get();
    setTitle(title.empty() ? QApplication::applicationDisplayName().toStdString() : title);
}

// The size is saved first, while the window still exists. A maximized or full-screen window stores
// its normal size, so that the next run does not open at screen size without being maximized.
// sync() writes at once and makes status() tell about that write; a failure is only logged.
QtScreen::~QtScreen() {
    if (!_impl->sizeFile.empty() && _impl->mainWindow) {
        QWidget& window = *_impl->mainWindow;
        const QString file = qs(_impl->sizeFile);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(QStringLiteral("window/size"), window.isMaximized() || window.isFullScreen()
                                                             ? window.normalGeometry().size()
                                                             : window.size());
        settings.sync();
        if (settings.status() != QSettings::NoError)
            KLLog::info("UI", "Could not remember the window's size in " + _impl->sizeFile);
    }
    _host.reset(); // cancels tasks while the windows are still there
    // From here on Impl finds no host, and its lookups and key handling return early while the
    // widgets are being torn down.
    _impl->host = nullptr;
    _impl.reset();
}

void QtScreen::showWindow() {
    _impl->mainWindow->show();
}

void QtScreen::resize(int width, int height) {
    _impl->sized = true;
    _impl->mainWindow->resize(width, height);
}

// Remembers the file for the destructor to write and applies the size it holds now. A missing or
// unreadable entry leaves the window as it is.
void QtScreen::rememberSize(const std::string& file) {
    _impl->sizeFile = file;
    QSettings settings(qs(file), QSettings::IniFormat);
    QSize size = settings.value(QStringLiteral("window/size")).toSize();
    if (settings.status() != QSettings::NoError || !size.isValid() || size.isEmpty())
        return;
    if (const QScreen* shown = _impl->mainWindow->screen())
        size = size.boundedTo(shown->availableSize());
    // The screen's limit is applied before the minimum, so the minimum wins on a very small
    // screen. A stored 3000 by 300 on a screen with 1920 by 1040 free becomes 1920 by 400, given a
    // window minimum no larger than that.
    size = size.expandedTo(_impl->mainWindow->minimumSize()).expandedTo(kMinimumWindowSize);
    resize(size.width(), size.height());
}

void QtScreen::setTitle(const std::string& title) {
    _impl->mainWindow->setWindowTitle(qs(title));
}

std::shared_ptr<Window> QtScreen::window() const {
    return _impl->windowRecord.window;
}

// Runs jobs, Qt events and renders in rounds, because each can give rise to the others, and
// returns when no job is pending and no render is scheduled. The limit of 1000 rounds ends the
// wait for work that keeps renewing itself, without reporting it.
void QtScreen::waitUntilIdle() {
    for (int round = 0; round < 1000; ++round) {
        MainActor::runUntilQuiescent();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // Deferred deletes are sent by name since processEvents() leaves them out when called
        // without an event loop around it. Discarded panels would otherwise linger in a test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        _impl->syncPrompts();
        if (RuntimeActivity::pendingJobs() == 0 && !_host->isRenderScheduled())
            return;
    }
}

void QtScreen::syncPrompts() {
    _impl->syncPrompts();
}

bool QtScreen::saveScreenshot(const std::string& path, std::string* error) {
    return _impl->saveScreenshot(path, error);
}

// An empty function takes the handler away again, and requests for help then go to the log.
void QtScreen::setHelpHandler(std::function<void(const std::string&)> handler) {
    _impl->helpHandler = std::move(handler);
}

QWidget* QtScreen::windowWidget() const {
    return _impl->mainWindow.get();
}

// Gives null for a layer that is not on show, so a caller can tell whether a sheet or alert is
// there.
QWidget* QtScreen::layerWidget(NodeId layer) const {
    if (layer == kWindowLayerID)
        return _impl->mainWindow.get();
    auto found = _impl->layers.find(layer);
    return found == _impl->layers.end() ? nullptr : found->second.top.data();
}

QWidget* QtScreen::widgetFor(NodeId node) const {
    return _impl->tree.widget(node);
}

// The control inside a node's item, which can differ from the item's outer widget that widgetFor
// gives. Both the item and its control may be missing, and the result is then null.
QWidget* QtScreen::controlFor(NodeId node) const {
    WidgetItem* item = _impl->tree.item(node);
    return item == nullptr ? nullptr : item->control();
}

NodeId QtScreen::nodeFor(const QWidget* widget) const {
    return WidgetTree::nodeOf(widget);
}

// Window toolkit alerts, file panels and prompts from back to front, whether visible or not.
// Sheets and alert layers are left out; layerWidget gives those.
std::vector<QWidget*> QtScreen::modalWidgets() const {
    std::vector<std::pair<std::uint64_t, QWidget*>> found;
    for (const auto& modal : _impl->modals)
        if (modal->widget)
            found.emplace_back(modal->order, modal->widget.data());
    for (const auto& prompt : _impl->prompts)
        if (prompt.dialog)
            found.emplace_back(prompt.order, prompt.dialog.data());
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<QWidget*> widgets;
    for (const auto& entry : found)
        widgets.push_back(entry.second);
    return widgets;
}

QWidget* QtScreen::openContextMenu() const {
    // The menu deletes itself on closing, which clears the guarded pointer, so null covers both a
    // closed menu and one that was never opened.
    return _impl->menu && _impl->menu->isVisible() ? _impl->menu.data() : nullptr;
}

std::size_t QtScreen::widgetCount() const {
    return _impl->tree.size();
}

void QtScreen::present(const Screen& screen) {
    _impl->present(screen);
}

std::shared_ptr<Window> QtScreen::windowForLayer(NodeId layer) {
    if (layer == kWindowLayerID)
        return _impl->windowRecord.window;
    auto found = _impl->layers.find(layer);
    // An alert layer has no window handle, so it gives null just as an unknown id does.
    if (found == _impl->layers.end() || found->second.kind != Layer::Kind::sheet)
        return nullptr;
    return found->second.window;
}

} // namespace kl::ui
