#pragma once

#include "Platform/UI/Backend.h"
#include "Platform/UI/HostAlert.h"
#include "Platform/UI/HostOpenPanel.h"
#include "Platform/UI/ViewHost.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kl::ui {

class HeadlessScreen;

// A user could not do what was asked: nothing with that text on screen, a disabled control, a control
// behind a sheet or an alert. The message says which.
class InspectorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A control found on a headless screen, by identity: it is looked up again in the current render each
// time it is read or used, so that it follows the control across renders (and fails once it is gone).
class Element {
public:
    Element(HeadlessScreen& screen, NodeId id, std::string description)
        : _screen(&screen)
        , _id(id)
        , _description(std::move(description)) {}

    NodeId id() const { return _id; }
    const Node& node() const; // throws InspectorError when the control has gone
    bool exists() const;

    std::string title() const; // its label or text
    bool isEnabled() const;
    bool isOn() const;                        // toggle
    bool isSelected() const;                  // list row
    std::string value() const;                // field content, chosen option, slider or progress value
    std::vector<std::string> options() const; // picker
    std::vector<std::string> contextMenuItems() const; // titles of the items a context menu shows

    // Acting posts the user's action to the main actor (and waits until idle when the screen does).
    void press();
    void toggle();
    void type(std::string text); // replaces the content, in one write through the binding
    void submit();               // Return in a text field
    void choose(std::string_view option);
    void slide(double fraction);                      // 0 … 1 of the slider's range
    void select(bool extending = false);              // a list row; extending adds it to a multiple selection
    void pressContextMenuItem(std::string_view item); // opens the node's (or its row's) context menu
    // Drops files here: false when the target refuses them. Every path loads as its file URL.
    bool drop(const std::vector<std::string>& paths);
    bool drop(std::vector<std::shared_ptr<DropItem>> items);

private:
    const Node& enabledNode(std::string_view verb) const;
    void post(std::function<void()> action) const;

    HeadlessScreen* _screen;
    NodeId _id;
    std::string _description;
};

// A window of the headless screen. Its modal sheets (alerts, open panels) wait until a test or script
// answers them.
class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
public:
    HeadlessWindow(HeadlessScreen& screen, int number, NodeId layer)
        : _screen(&screen)
        , _number(number)
        , _layer(layer) {}

    int number() const override { return _number; }
    std::shared_ptr<Window> attachedSheet() const override;
    void beginAlertSheet(const HostAlert& alert, std::function<void(ModalResponse)> completion) override;
    void beginOpenPanelSheet(const HostOpenPanel& panel,
                             std::function<void(ModalResponse, std::vector<URL>)> completion) override;

    NodeId layer() const { return _layer; }

private:
    friend class HeadlessScreen;
    HeadlessScreen* _screen; // null once the screen has gone
    int _number;
    NodeId _layer;
};

// The headless back end: shows one root view in a window of its own, keeps the modal sheets of the window
// toolkit, and lets tests and scripts find, read and act on what is shown as a user would: by visible
// text, label or role, in the topmost layer (what lies under a sheet or alert cannot be pressed).
class HeadlessScreen final : public Backend {
public:
    HeadlessScreen();
    ~HeadlessScreen() override;
    HeadlessScreen(const HeadlessScreen&) = delete;
    HeadlessScreen& operator=(const HeadlessScreen&) = delete;

    template <ViewValue V>
    void show(V root) {
        _host->setRoot(std::move(root));
    }
    ViewHost& host() { return *_host; }
    const Screen& screen() const { return _host->screen(); }
    std::shared_ptr<HeadlessWindow> window() const { return _window; }

    // Whether finders and actions first wait until idle (the default). Off, a test steps the main queue
    // itself and sees the screen as the last render left it.
    void setWaitsUntilIdle(bool waits) { _waitsUntilIdle = waits; }
    bool waitsUntilIdle() const { return _waitsUntilIdle; }
    // Runs the main actor until no job is pending and no task runs except those waiting on the user, a
    // stream or a sleep.
    void waitUntilIdle();
    // Waits until idle, over and over, until `seconds` have passed (sleeping tasks wake meanwhile). At most
    // kLongestSleep seconds; InspectorError for a negative, larger or non-finite time.
    void sleep(double seconds);
    static constexpr double kLongestSleep = 24 * 60 * 60;

    // Finders: the first match in the topmost layer, or InspectorError naming the closest titles there.
    // Titles match exactly or as typed (TitleMatching.h): "Add Backup Disk..." finds "Add Backup Disk…".
    Element button(std::string_view title);
    Element toggle(std::string_view label);
    Element picker(std::string_view label);
    Element slider(std::string_view label);
    Element field(std::string_view label); // text or secure field
    Element row(std::string_view text);    // a list row showing that text
    // A drop target that shows the text or sits in a section whose header does.
    Element dropTarget(std::string_view text);
    // Any control with that title, in any layer (for reading whether it is enabled).
    Element control(std::string_view title);

    // Whether some layer shows this text (a text, a title, a field's content, an alert's words), exactly or
    // as typed.
    bool shows(std::string_view text);
    std::vector<std::string> visibleTexts();
    // The visible texts nearest to this one, nearest first (for saying what is there instead).
    std::vector<std::string> closestTexts(std::string_view text, std::size_t count = 3);

    // The topmost alert (of a view or of the window toolkit).
    bool hasAlert();
    std::string alertTitle();
    std::vector<std::string> alertButtons();
    void pressAlertButton(std::string_view title);

    // The topmost open panel.
    bool hasOpenPanel();
    const HostOpenPanel& openPanel();
    // OK with these paths: each must exist, fit the panel's options and be enabled by its delegate.
    void answerOpenPanel(const std::vector<std::string>& paths);
    void answerOpenPanel(ModalResponse response); // Cancel, Stop, Abort or Continue

    // The oldest pending authorization prompt (PromptRegistry).
    void answerPrompt(bool allow);
    // The oldest pending sign-in prompt: signs in with these (a password-only prompt ignores the user), or
    // cancels it.
    void answerSignIn(const std::string& user, const std::string& password);
    void cancelSignIn();

    // Presses the topmost layer's button for a key: "return" (default action) or "escape" (cancel
    // action; a sheet without one is closed by the toolkit).
    void pressKey(std::string_view key);

    // The screen as an indented outline: the window, then each sheet, alert and panel above it.
    std::string dump();

    // Back end.
    void present(const Screen& screen) override;
    std::shared_ptr<Window> windowForLayer(NodeId layer) override;

private:
    friend class Element;
    friend class HeadlessWindow;

    struct Modal {
        enum class Kind { alert, panel };
        Kind kind = Kind::alert;
        std::uint64_t order = 0;
        std::weak_ptr<HeadlessWindow> window;
        HostAlert alert;
        std::function<void(ModalResponse)> alertCompletion;
        HostOpenPanel panel;
        std::function<void(ModalResponse, std::vector<URL>)> panelCompletion;
    };
    // One entry of the stack a user sees, bottom to top.
    struct Level {
        enum class Kind { layer, modal, prompt };
        Kind kind;
        std::uint64_t order;
        const Layer* layer = nullptr;
        const Modal* modal = nullptr;
        std::uint64_t prompt = 0;
    };

    void settle();
    std::vector<Level> levels() const;
    int windowNumberOf(NodeId layer) const;
    // A finder is told by `named` whether a title of a node is the one looked for; it is asked for exact
    // matches first, then for matches as typed, and last, to list what is there, for every title.
    using TitleTest = std::function<bool(std::string_view shown)>;
    using Matches = std::function<bool(const Node&, const TitleTest& named)>;
    using Pick = std::function<const Node*(const Node&, const TitleTest& named)>;
    Element find(std::string_view what, std::string_view name, const Matches& matches);
    Element findPicked(std::string_view what, std::string_view name, const Pick& pick);
    Element findAnywhere(std::string_view what, std::string_view name, const Matches& matches);
    std::string notFound(std::string_view what, std::string_view name,
                         const std::vector<const Layer*>& layers, const Pick& pick) const;
    const Node* node(NodeId id) const { return screen().find(id); }
    void post(std::function<void()> action);
    const Modal* topModal(Modal::Kind kind) const;
    void finishModal(const Modal* modal, ModalResponse response, std::vector<URL> urls);
    std::shared_ptr<HeadlessWindow> windowOfLayer(NodeId layer) const;

    bool _waitsUntilIdle = true;
    int _nextWindowNumber = 1;
    std::shared_ptr<HeadlessWindow> _window;
    std::vector<std::shared_ptr<HeadlessWindow>> _sheetWindows;
    std::vector<std::unique_ptr<Modal>> _modals;
    std::unique_ptr<ViewHost> _host; // last: it goes first, cancelling its tasks while the windows exist
};

// The visible title of a node: a text's string, a control's label, a label's first line.
std::string titleOf(const Node& node);

} // namespace kl::ui
