/*
 * Lets a caller read and operate a rendered screen with no window system behind it. A lookup first
 * lets the main actor run dry, sorts layers, modal sheets and pending prompts into one stack by
 * their presentation order, and returns an Element that keeps a node's identity and no pointer. An
 * Element action resolves that identity again, checks that the node can take the action, then
 * queues the node's own closure or binding write on the main actor and settles, so that the next
 * read sees the result. Windows follow the sheet layers of each presented screen, while alerts and
 * open panels begun on a window are kept in the screen until answered or until their window goes.
 * Whatever cannot be done is thrown as an InspectorError that says what was on screen instead.
 */
#include "Platform/UI/Headless/HeadlessScreen.h"

#include "Platform/Runtime/MainActor.h"
#include "Platform/UI/Headless/TitleMatching.h"
#include "Platform/UI/PromptRegistry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <thread>

namespace kl::ui {

namespace {

// Prompts are looked up again by id because a Level carries just the id. One that has left the
// pending list meanwhile counts as an authorization prompt.
PromptRegistry::Kind promptKind(std::uint64_t id) {
    for (const auto& prompt : PromptRegistry::shared().pending())
        if (prompt.id == id)
            return prompt.kind;
    return PromptRegistry::Kind::authorization;
}

std::string inQuotes(std::string_view text) {
    return "“" + std::string(text) + "”";
}

// A list child counts as a row by its key: “disk2” makes a row, an empty key or one such as “#0”
// does not.
bool isRow(const Node& node) {
    return !node.key.empty() && node.key[0] != '#';
}

// For a text field this tests what was entered, not the label or the placeholder. The visit stops
// at the first text that `named` accepts, so a `named` that records and answers false gets to see
// them all.
bool showsText(const Node& node, const std::function<bool(std::string_view)>& named) {
    auto visit = [&](const Node& candidate) {
        if (candidate.kind == NodeKind::text || candidate.kind == NodeKind::restrictionNotice ||
            candidate.kind == NodeKind::textField)
            return named(candidate.text);
        return false;
    };
    return visitVisible(node, visit);
}

// "; the closest: “A”, “B”" after an error that found nothing by that name.
std::string closestOf(const std::vector<std::string>& titles, std::string_view name, std::string_view what) {
    const auto closest = closestTitles(titles, name);
    // With nothing to suggest, the message says that no such thing is there at all, in place of an
    // empty list.
    if (closest.empty())
        return "; the screen shows no " + std::string(what);
    return "; the closest: " + quotedList(closest);
}

// Help buttons are left out here; HeadlessScreen::control adds them itself.
bool isControl(NodeKind kind) {
    switch (kind) {
    case NodeKind::button:
    case NodeKind::toggle:
    case NodeKind::picker:
    case NodeKind::slider:
    case NodeKind::textField:
    case NodeKind::secureField:
        return true;
    default:
        return false;
    }
}

// A dropped file whose URL is known from the start, so loading it waits for nothing.
class FileDropItem final : public DropItem {
public:
    explicit FileDropItem(URL url)
        : _url(std::move(url)) {}
    Task<URL> loadFileURL() override { co_return _url; }

private:
    URL _url;
};

// Throws for a path that does not exist or cannot be examined. The status call follows symbolic
// links: a link to a folder gives a directory URL, and a dangling link counts as missing.
URL fileURLForExistingPath(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status))
        throw InspectorError("no file or folder at " + inQuotes(path));
    return URL::fileURL(path, std::filesystem::is_directory(status));
}

// Turns a typed key into a shortcut. “Cmd-Shift-Z” is lowered to “cmd-shift-z”; the loop takes off
// “cmd” and “shift”, setting kCommand and kShift, and leaves “z” as the character. As case is
// dropped, a capital letter does not imply Shift.
KeyboardShortcut shortcutForKey(std::string_view key) {
    std::string lower;
    for (char c : key)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Return and Escape are compared with the whole text, before modifiers are split off.
    // “cmd-return” therefore gets past here, leaves “return” as the rest and fails the
    // one-character test below.
    if (lower == "return" || lower == "enter")
        return KeyboardShortcut::defaultAction();
    if (lower == "escape" || lower == "esc")
        return KeyboardShortcut::cancelAction();
    std::uint8_t modifiers = 0;
    std::string_view rest = lower;
    for (;;) {
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos)
            break;
        const auto name = rest.substr(0, dash);
        if (name == "ctrl" || name == "control")
            modifiers |= kControl;
        else if (name == "cmd" || name == "command")
            modifiers |= kCommand;
        else if (name == "alt" || name == "option")
            modifiers |= kOption;
        else if (name == "shift")
            modifiers |= kShift;
        else
            throw InspectorError("unknown key modifier " + inQuotes(name));
        rest = rest.substr(dash + 1);
    }
    // Counts bytes: an empty rest, a longer name and a character outside ASCII in UTF-8 are all
    // refused.
    if (rest.size() != 1)
        throw InspectorError("unknown key " + inQuotes(key));
    return KeyboardShortcut::character(rest[0], modifiers);
}

} // namespace

// The title a person would use for a node. Controls take it from their label node, recursively; a
// node with neither text nor label gives an empty string, which callers must expect.
std::string titleOf(const Node& node) {
    switch (node.kind) {
    case NodeKind::text:
    case NodeKind::option:
    case NodeKind::restrictionNotice:
        return node.text;
    case NodeKind::label:
        // Takes the first child that is no icon and ignores the rest: a label of icon, “Backups”,
        // “3 items” is titled “Backups”.
        for (const Node& child : node.children)
            if (child.kind != NodeKind::icon)
                return titleOf(child);
        return "";
    case NodeKind::helpButton:
        return "Help";
    default:
        if (const Node* label = node.labelNode())
            return titleOf(*label);
        return "";
    }
}

// Element

const Node& Element::node() const {
    // Settling first lets queued work render, so the node is looked up in the newest screen. The
    // reference returned belongs to that screen: copy what is needed before anything that may
    // render again.
    _screen->settle();
    const Node* found = _screen->node(_id);
    if (found == nullptr)
        throw InspectorError(_description + " is no longer on screen");
    return *found;
}

// The one query here that answers for a vanished node instead of throwing.
bool Element::exists() const {
    _screen->settle();
    return _screen->node(_id) != nullptr;
}

std::string Element::title() const {
    return titleOf(node());
}
bool Element::isEnabled() const {
    return node().isEnabled();
}
bool Element::isOn() const {
    return node().has(kOn);
}
bool Element::isSelected() const {
    return node().has(kSelected);
}

// The node's content as text, by kind: the entered text, the chosen option, the number, or on/off.
// Other kinds give their title.
std::string Element::value() const {
    const Node& shown = node();
    switch (shown.kind) {
    case NodeKind::textField:
    case NodeKind::secureField:
        return shown.text;
    // The node's value is an index into its options. An index below zero or past the last option,
    // as when nothing is chosen, gives an empty string.
    case NodeKind::picker: {
        const auto choices = options();
        const auto index = static_cast<long>(shown.value);
        return index >= 0 && static_cast<std::size_t>(index) < choices.size()
                   ? choices[static_cast<std::size_t>(index)]
                   : "";
    }
    case NodeKind::slider:
    // Default stream formatting keeps six significant digits: 0.5 reads “0.5”, and 0.12345678
    // reads “0.123457”.
    case NodeKind::progress: {
        std::ostringstream text;
        text << shown.value;
        return text.str();
    }
    case NodeKind::toggle:
        return shown.has(kOn) ? "on" : "off";
    default:
        return titleOf(shown);
    }
}

// Titles in the order of the option children, with labels and other children skipped, so positions
// here match the index a picker's binding holds. Empty for a node without options.
std::vector<std::string> Element::options() const {
    std::vector<std::string> titles;
    for (const Node& child : node().children)
        if (child.kind == NodeKind::option)
            titles.push_back(child.text);
    return titles;
}

std::vector<std::string> Element::contextMenuItems() const {
    std::vector<std::string> titles;
    const Layer* layer = _screen->screen().layerOf(_id);
    std::vector<const Node*> path;
    if (layer == nullptr || !pathTo(layer->root, _id, path))
        throw InspectorError(_description + " is no longer on screen");
    // The path runs from the layer's root down to this node, so walking it backwards meets the
    // innermost menu first. Menus further out are ignored, and without one on the path the list is
    // empty.
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        if (const Node* menu = (*it)->slot(NodeKind::contextMenu)) {
            for (const Node& item : menu->children)
                titles.push_back(titleOf(item));
            break;
        }
    return titles;
}

// The gate for the actions that a user must be able to reach: the node must still exist, be
// enabled and lie on the topmost level. `verb` just completes the error text. The reference
// returned has the same short life as that of node().
const Node& Element::enabledNode(std::string_view verb) const {
    const Node& shown = node();
    if (!shown.isEnabled())
        throw InspectorError("cannot " + std::string(verb) + " " + _description + ": it is disabled");
    const Layer* layer = _screen->screen().layerOf(_id);
    const auto levels = _screen->levels();
    // Layers are compared by address, which works because levels() points into the same current
    // screen. A modal sheet or a prompt on top blocks the element just as another layer does.
    if (layer != nullptr && !levels.empty() &&
        !(levels.back().kind == HeadlessScreen::Level::Kind::layer && levels.back().layer == layer))
        throw InspectorError("cannot " + std::string(verb) + " " + _description +
                             ": it is behind a sheet or an alert");
    return shown;
}

void Element::post(std::function<void()> action) const {
    _screen->post(std::move(action));
}

void Element::press() {
    const Node& shown = enabledNode("press");
    if (shown.kind != NodeKind::button || !shown.interaction || !shown.interaction->action)
        throw InspectorError(_description + " cannot be pressed");
    // The action is passed by value: running it may render a new screen and drop the node that
    // held it.
    post(shown.interaction->action);
}

void Element::toggle() {
    const Node& shown = enabledNode("toggle");
    if (shown.kind != NodeKind::toggle || !shown.interaction)
        throw InspectorError(_description + " is no toggle");
    // The new value is worked out from what is shown now, and the binding is copied into the job,
    // so the job does not depend on the node.
    post([binding = shown.interaction->isOn, on = shown.has(kOn)] { binding.set(!on); });
}

void Element::type(std::string text) {
    const Node& shown = enabledNode("type into");
    if ((shown.kind != NodeKind::textField && shown.kind != NodeKind::secureField) || !shown.interaction)
        throw InspectorError(_description + " is no text field");
    // Replaces the whole text; it does not append, and it does not submit.
    post([binding = shown.interaction->text, text = std::move(text)] { binding.set(text); });
}

// Accepts a node of any kind, and does nothing when the node has no action to run.
void Element::submit() {
    const Node& shown = enabledNode("submit");
    if (shown.interaction && shown.interaction->action)
        post(shown.interaction->action);
}

// Writes the option's position among the option children, not its title: with options “Daily” and
// “Weekly”, choosing “Weekly” writes 1.
void Element::choose(std::string_view option) {
    const Node& shown = enabledNode("choose in");
    if (shown.kind != NodeKind::picker || !shown.interaction)
        throw InspectorError(_description + " is no picker");
    std::vector<std::string> titles;
    for (const Node& child : shown.children)
        if (child.kind == NodeKind::option)
            titles.push_back(child.text);
    if (const auto index = findTitle(titles, option)) {
        post([binding = shown.interaction->choice, index = static_cast<int>(*index)] { binding.set(index); });
        return;
    }
    throw InspectorError(_description + " has no option " + inQuotes(option) +
                         "; its options: " + quotedList(titles));
}

void Element::slide(double fraction) {
    const Node& shown = enabledNode("slide");
    if (shown.kind != NodeKind::slider || !shown.interaction)
        throw InspectorError(_description + " is no slider");
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(fraction >= 0 && fraction <= 1))
        throw InspectorError("a slider goes from 0 to 1, not " + std::to_string(fraction));
    // Maps the fraction to the slider's range, then snaps it to steps counted from the lower
    // bound. For 10 to 110 in steps of 25, the fraction 0.6 gives 70; that is 60 above the lower
    // bound, or 2.4 steps, rounded to 2, so 60 is written.
    double value = shown.lower + fraction * (shown.upper - shown.lower);
    if (shown.stepSize > 0)
        value = shown.lower + std::round((value - shown.lower) / shown.stepSize) * shown.stepSize;
    post([binding = shown.interaction->number, value] { binding.set(value); });
}

// Works on a direct child of a list, as row() returns it; a text inside the row is refused because
// its parent is not the list. The selection belongs to the list, so the write goes through the
// list's binding.
void Element::select(bool extending) {
    enabledNode("select");
    const Layer* layer = _screen->screen().layerOf(_id);
    std::vector<const Node*> path;
    if (layer == nullptr || !pathTo(layer->root, _id, path) || path.size() < 2 ||
        path[path.size() - 2]->kind != NodeKind::list)
        throw InspectorError(_description + " is no list row");
    const Node& list = *path[path.size() - 2];
    // Copied, as the job needs the key after the node may be gone.
    const std::string key = path.back()->key;
    if (!list.interaction || (!list.has(kSingleSelection) && !list.has(kMultipleSelection)))
        throw InspectorError("the list of " + _description + " has no selection");
    // With single selection `extending` has no effect: the new key replaces the old one.
    if (list.has(kSingleSelection)) {
        post([binding = list.interaction->selection, key] { binding.set(key); });
    } else {
        // The current selection is read when the job runs, not when it is queued. Extending {a} by
        // b gives {a, b}, and selecting a key that is already in changes nothing; without
        // extending the result is {b}.
        post([binding = list.interaction->selections, key, extending] {
            auto selection = extending ? binding.get() : std::set<std::string>{};
            selection.insert(key);
            binding.set(std::move(selection));
        });
    }
}

void Element::pressContextMenuItem(std::string_view item) {
    enabledNode("open the context menu of");
    const Layer* layer = _screen->screen().layerOf(_id);
    std::vector<const Node*> path;
    if (layer == nullptr || !pathTo(layer->root, _id, path))
        throw InspectorError(_description + " is no longer on screen");
    // The menu of the row or of anything in it: the innermost menu under the pointer wins.
    const Node* menu = nullptr;
    for (auto it = path.rbegin(); it != path.rend() && menu == nullptr; ++it)
        menu = (*it)->slot(NodeKind::contextMenu);
    // Nothing on the way out to the root has a menu, so the element's own contents are searched,
    // and the first menu visited is taken. This serves a row whose menu hangs on something inside
    // it.
    if (menu == nullptr) {
        auto visit = [&](const Node& candidate) {
            menu = candidate.slot(NodeKind::contextMenu);
            return menu != nullptr;
        };
        visitVisible(*path.back(), visit);
    }
    if (menu == nullptr)
        throw InspectorError(_description + " has no context menu");
    // One title is stored for each entry, even an empty one, so that an index into the titles is
    // also an index into the menu's children.
    std::vector<std::string> titles;
    for (const Node& entry : menu->children)
        titles.push_back(titleOf(entry));
    const auto index = findTitle(titles, item);
    if (!index)
        throw InspectorError("the context menu of " + _description + " has no item " + inQuotes(item) +
                             "; its items: " + quotedList(titles));
    const Node& entry = menu->children[*index];
    if (!entry.isEnabled())
        throw InspectorError("the context menu item " + inQuotes(item) + " is disabled");
    // An enabled item without an action is accepted and does nothing.
    if (entry.interaction && entry.interaction->action)
        post(entry.interaction->action);
}

bool Element::drop(const std::vector<std::string>& paths) {
    // All items are built before the drop starts, so one missing path throws before the target has
    // received anything.
    std::vector<std::shared_ptr<DropItem>> items;
    for (const std::string& path : paths)
        items.push_back(std::make_shared<FileDropItem>(fileURLForExistingPath(path)));
    return drop(std::move(items));
}

// Returns the target's own answer. A node that takes no drops is an error, while a disabled target
// merely declines with false. The test for the topmost level is not made here, since node() is
// used and not enabledNode().
bool Element::drop(std::vector<std::shared_ptr<DropItem>> items) {
    const Node& shown = node();
    if (!shown.has(kDropTarget) || !shown.interaction || !shown.interaction->drop)
        throw InspectorError(_description + " takes no drops");
    if (!shown.isEnabled())
        return false;
    // Called directly and not queued, because the result is needed at once. Work that the handler
    // starts is run by the settle that follows.
    const bool accepted = shown.interaction->drop(std::move(items));
    _screen->settle();
    return accepted;
}

// HeadlessWindow

std::shared_ptr<Window> HeadlessWindow::attachedSheet() const {
    // A window is cut off from the screen when its sheet closes or the screen is destroyed, and
    // may outlive both in other hands.
    if (_screen == nullptr)
        return nullptr;
    std::shared_ptr<HeadlessWindow> top;
    std::uint64_t topOrder = 0;
    // Of several sheets on this layer the one presented last wins. The comparison is >= so that a
    // sheet of order 0 can be chosen over the initial 0. Alerts and panels begun on the window are
    // not layers and do not count.
    for (const Layer& layer : _screen->screen().layers)
        if (layer.kind == Layer::Kind::sheet && layer.parent == _layer && layer.order >= topOrder)
            if (auto sheet = _screen->windowOfLayer(layer.id)) {
                top = sheet;
                topOrder = layer.order;
            }
    return top;
}

void HeadlessWindow::beginAlertSheet(const HostAlert& alert, std::function<void(ModalResponse)> completion) {
    // On a closed window the request is dropped and `completion` does not run.
    if (_screen == nullptr)
        return;
    auto modal = std::make_unique<HeadlessScreen::Modal>();
    modal->kind = HeadlessScreen::Modal::Kind::alert;
    // The order places the modal among layers and prompts when levels() sorts them, which decides
    // what it covers.
    modal->order = nextPresentationOrder();
    // Held weakly, so that a modal does not keep its window alive; present() removes modals whose
    // window is gone.
    modal->window = weak_from_this();
    modal->alert = alert;
    modal->alertCompletion = std::move(completion);
    _screen->_modals.push_back(std::move(modal));
}

void HeadlessWindow::beginOpenPanelSheet(const HostOpenPanel& panel,
                                         std::function<void(ModalResponse, std::vector<URL>)> completion) {
    if (_screen == nullptr)
        return;
    auto modal = std::make_unique<HeadlessScreen::Modal>();
    modal->kind = HeadlessScreen::Modal::Kind::panel;
    modal->order = nextPresentationOrder();
    modal->window = weak_from_this();
    // A copy, because answerOpenPanel checks the chosen paths against these rules after this call
    // has returned.
    modal->panel = panel;
    modal->panelCompletion = std::move(completion);
    _screen->_modals.push_back(std::move(modal));
}

// HeadlessScreen

HeadlessScreen::HeadlessScreen()
    : _window(std::make_shared<HeadlessWindow>(*this, _nextWindowNumber++, kWindowLayerID))
    , _host(std::make_unique<ViewHost>(*this)) {}

HeadlessScreen::~HeadlessScreen() {
    // The host goes first, while the windows still reach the screen. Then the windows are cut off,
    // since others may share them and would otherwise hold a dangling pointer.
    _host.reset();
    _window->_screen = nullptr;
    for (auto& sheet : _sheetWindows)
        sheet->_screen = nullptr;
}

// Does nothing when _waitsUntilIdle is off; the caller then has to run the main actor itself, with
// waitUntilIdle or sleep, before results show.
void HeadlessScreen::settle() {
    if (_waitsUntilIdle)
        waitUntilIdle();
}

void HeadlessScreen::waitUntilIdle() {
    MainActor::runUntilQuiescent();
}

void HeadlessScreen::sleep(double seconds) {
    // Checked before the conversion to clock ticks, which a huge or non-finite value overflows.
    if (!(seconds >= 0 && seconds <= kLongestSleep))
        throw InspectorError("a sleep lasts from 0 to " + std::to_string(static_cast<int>(kLongestSleep)) +
                             " seconds");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds));
    // Main actor work runs between naps of at most 2 ms, so jobs that become due during the sleep
    // are not held back until its end. The last nap is cut to the time left. A sleep of 0 still
    // runs the pending work.
    for (;;) {
        MainActor::runUntilQuiescent();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(2)));
    }
    MainActor::runUntilQuiescent();
}

// Queues the action as a main actor job instead of calling it here. When settling is on, the
// action and what follows from it have run on return; when it is off, the action may still be
// waiting.
void HeadlessScreen::post(std::function<void()> action) {
    MainActor::shared().enqueue(Job(std::move(action)));
    settle();
}

void HeadlessScreen::present(const Screen& shown) {
    // A window for every sheet that has none yet; windows of sheets that went away close, and the modal
    // sheets on them end unanswered.
    std::vector<std::shared_ptr<HeadlessWindow>> windows;
    for (const Layer& layer : shown.layers) {
        if (layer.kind != Layer::Kind::sheet)
            continue;
        // Windows are matched by layer identity, so a sheet keeps its window object and number
        // from one render to the next.
        auto existing = std::find_if(_sheetWindows.begin(), _sheetWindows.end(),
                                     [&](const auto& window) { return window->layer() == layer.id; });
        windows.push_back(existing != _sheetWindows.end()
                              ? *existing
                              : std::make_shared<HeadlessWindow>(*this, _nextWindowNumber++, layer.id));
    }
    // Closing just cuts the tie to the screen: whoever still holds the window finds that its calls
    // do nothing.
    for (auto& window : _sheetWindows)
        if (std::find(windows.begin(), windows.end(), window) == windows.end())
            window->_screen = nullptr;
    _sheetWindows = std::move(windows);
    // Removed modals are collected and destroyed when the function ends. Their completions may own
    // objects whose destructors run other code, which must not happen while _modals is being
    // walked.
    std::vector<std::unique_ptr<Modal>> closed;
    for (auto it = _modals.begin(); it != _modals.end();) {
        auto window = (*it)->window.lock();
        if (window && window->_screen != nullptr) {
            ++it;
            continue;
        }
        closed.push_back(std::move(*it));
        it = _modals.erase(it);
    }
}

std::shared_ptr<HeadlessWindow> HeadlessScreen::windowOfLayer(NodeId layer) const {
    if (layer == kWindowLayerID)
        return _window;
    for (const auto& window : _sheetWindows)
        if (window->layer() == layer)
            return window;
    return nullptr;
}

std::shared_ptr<Window> HeadlessScreen::windowForLayer(NodeId layer) {
    return windowOfLayer(layer);
}

// An alert has no window of its own, so the search climbs to the nearest parent layer that is no
// alert, through several stacked alerts if need be. Gives 0 when the layer is not shown or has no
// window.
int HeadlessScreen::windowNumberOf(NodeId layer) const {
    const Layer* shown = screen().layer(layer);
    while (shown != nullptr && shown->kind == Layer::Kind::alert)
        shown = screen().layer(shown->parent);
    auto window = shown ? windowOfLayer(shown->id) : nullptr;
    return window ? window->number() : 0;
}

// What is on screen from bottom to top, so back() is what the user faces. The entries point into
// the current screen and into _modals: build the stack anew after anything that renders or ends a
// modal.
std::vector<HeadlessScreen::Level> HeadlessScreen::levels() const {
    std::vector<Level> stack;
    for (const Layer& layer : screen().layers)
        stack.push_back(Level{Level::Kind::layer, layer.order, &layer, nullptr, 0});
    for (const auto& modal : _modals)
        stack.push_back(Level{Level::Kind::modal, modal->order, nullptr, modal.get(), 0});
    for (const auto& prompt : PromptRegistry::shared().pending())
        stack.push_back(Level{Level::Kind::prompt, prompt.order, nullptr, nullptr, prompt.id});
    // Being stable, the sort leaves entries of equal order as they were added: layers, then
    // modals, then prompts.
    std::stable_sort(stack.begin(), stack.end(),
                     [](const Level& a, const Level& b) { return a.order < b.order; });
    return stack;
}

// Turns a yes/no test into a pick that returns the tested node itself.
Element HeadlessScreen::find(std::string_view what, std::string_view name, const Matches& matches) {
    return findPicked(what, name, [&](const Node& node, const TitleTest& named) -> const Node* {
        return matches(node, named) ? &node : nullptr;
    });
}

std::string HeadlessScreen::notFound(std::string_view what, std::string_view name,
                                     const std::vector<const Layer*>& layers, const Pick& pick) const {
    std::vector<std::string> titles;
    // The pick that failed is run again with a test that notes each title offered and refuses it.
    // The suggestions thus hold just the titles that this kind of lookup compares, such as those
    // of buttons for a button.
    const TitleTest collect = [&](std::string_view shown) {
        titles.emplace_back(shown);
        return false;
    };
    for (const Layer* layer : layers) {
        auto visit = [&](const Node& candidate) {
            pick(candidate, collect);
            return false;
        };
        visitVisible(layer->root, visit);
    }
    return "no " + std::string(what) + " " + inQuotes(name) + " on screen" + closestOf(titles, name, what);
}

// Finds a node that the user could act on now. `pick` gets each visited node and may return a
// different one, as row() does.
Element HeadlessScreen::findPicked(std::string_view what, std::string_view name, const Pick& pick) {
    settle();
    const auto stack = levels();
    const std::string description = std::string(what) + " " + inQuotes(name);
    const std::string typed = typedTitle(name);
    const TitleTest exactly = [&](std::string_view shown) { return shown == name; };
    const TitleTest asTyped = [&](std::string_view shown) { return typedTitle(shown) == typed; };
    // The exact title is tried on all levels before the looser typed form is tried on any. An
    // exact match on a lower layer is therefore taken ahead of a loose match on a higher one.
    for (const TitleTest* named : {&exactly, &asTyped}) {
        for (auto level = stack.rbegin(); level != stack.rend(); ++level) {
            // Alert layers, modals and prompts are not searched, as they have their own calls such
            // as pressAlertButton; they still cover what lies below them.
            if (level->kind != Level::Kind::layer || level->layer->kind == Layer::Kind::alert)
                continue;
            const Node* found = nullptr;
            auto visit = [&](const Node& candidate) {
                found = pick(candidate, *named);
                return found != nullptr;
            };
            visitVisible(level->layer->root, visit);
            if (found == nullptr)
                continue;
            // Found, but not on the topmost level. Naming what covers it tells the caller more
            // than “not found” would.
            if (level != stack.rbegin())
                throw InspectorError(
                    description + " is behind " +
                    (stack.back().kind == Level::Kind::layer
                         ? (stack.back().layer->kind == Layer::Kind::alert ? "an alert" : "a sheet")
                     : stack.back().kind == Level::Kind::modal ? "a modal sheet"
                                                               : "a prompt"));
            // The identity is kept, not the pointer, which the next render may invalidate.
            return Element(*this, found->nodeID, description);
        }
    }
    // What the user could use instead: the topmost layer that is no alert.
    std::vector<const Layer*> topmost;
    for (auto level = stack.rbegin(); level != stack.rend() && topmost.empty(); ++level)
        if (level->kind == Level::Kind::layer && level->layer->kind != Layer::Kind::alert)
            topmost.push_back(level->layer);
    throw InspectorError(notFound(what, name, topmost, pick));
}

// Like findPicked, but a match counts on any layer, covered or not, alert layers included. It
// suits reading a control's state; pressing or changing what it finds still goes through
// enabledNode, which refuses a covered one.
Element HeadlessScreen::findAnywhere(std::string_view what, std::string_view name, const Matches& matches) {
    settle();
    const std::string description = std::string(what) + " " + inQuotes(name);
    const auto stack = levels();
    const std::string typed = typedTitle(name);
    const TitleTest exactly = [&](std::string_view shown) { return shown == name; };
    const TitleTest asTyped = [&](std::string_view shown) { return typedTitle(shown) == typed; };
    std::vector<const Layer*> layers;
    for (const TitleTest* named : {&exactly, &asTyped}) {
        // Both passes fill the list anew, or the error would be built from the same layers twice.
        layers.clear();
        for (auto level = stack.rbegin(); level != stack.rend(); ++level) {
            if (level->kind != Level::Kind::layer)
                continue;
            layers.push_back(level->layer);
            const Node* found = nullptr;
            auto visit = [&](const Node& candidate) {
                if (matches(candidate, *named))
                    found = &candidate;
                return found != nullptr;
            };
            visitVisible(level->layer->root, visit);
            if (found != nullptr)
                return Element(*this, found->nodeID, description);
        }
    }
    throw InspectorError(
        notFound(what, name, layers, [&](const Node& node, const TitleTest& named) -> const Node* {
            return matches(node, named) ? &node : nullptr;
        }));
}

Element HeadlessScreen::button(std::string_view title) {
    return find("button", title, [](const Node& node, const TitleTest& named) {
        return (node.kind == NodeKind::button || node.kind == NodeKind::helpButton) && named(titleOf(node));
    });
}

Element HeadlessScreen::toggle(std::string_view label) {
    return find("toggle", label, [](const Node& node, const TitleTest& named) {
        return node.kind == NodeKind::toggle && named(titleOf(node));
    });
}

Element HeadlessScreen::picker(std::string_view label) {
    return find("picker", label, [](const Node& node, const TitleTest& named) {
        return node.kind == NodeKind::picker && named(titleOf(node));
    });
}

Element HeadlessScreen::slider(std::string_view label) {
    return find("slider", label, [](const Node& node, const TitleTest& named) {
        return node.kind == NodeKind::slider && named(titleOf(node));
    });
}

Element HeadlessScreen::field(std::string_view label) {
    return find("field", label, [](const Node& node, const TitleTest& named) {
        if (node.kind != NodeKind::textField && node.kind != NodeKind::secureField)
            return false;
        // Both are asked, so that a listing of titles holds the prompt too.
        const bool byTitle = named(titleOf(node));
        // Lets a field be found by its placeholder as well as by its label. An empty placeholder
        // is not offered, so it cannot match or turn up among the suggestions.
        const bool byPrompt = !node.detail.empty() && named(node.detail);
        return byTitle || byPrompt;
    });
}

// Tests at the list and returns its matching child, not the text that matched. Element::select
// relies on this, as it needs a node whose parent is the list.
Element HeadlessScreen::row(std::string_view text) {
    return findPicked("row", text, [](const Node& node, const TitleTest& named) -> const Node* {
        if (node.kind != NodeKind::list)
            return nullptr;
        for (const Node& candidate : node.children)
            if (isRow(candidate) && showsText(candidate, named))
                return &candidate;
        return nullptr;
    });
}

Element HeadlessScreen::dropTarget(std::string_view text) {
    return findPicked("drop target", text, [](const Node& node, const TitleTest& named) -> const Node* {
        // A section is known by its header, while the drop target may be any node within it; the
        // first flagged one visited is returned. Outside this case a target is known by the text
        // it shows itself.
        if (node.kind == NodeKind::section) {
            const Node* header = node.slot(NodeKind::header);
            if (header == nullptr || !showsText(*header, named))
                return nullptr;
            const Node* target = nullptr;
            auto visit = [&](const Node& candidate) {
                if (candidate.has(kDropTarget))
                    target = &candidate;
                return target != nullptr;
            };
            visitVisible(node, visit);
            return target;
        }
        return node.has(kDropTarget) && showsText(node, named) ? &node : nullptr;
    });
}

Element HeadlessScreen::control(std::string_view title) {
    return findAnywhere("control", title, [](const Node& node, const TitleTest& named) {
        return (isControl(node.kind) || node.kind == NodeKind::helpButton) && named(titleOf(node));
    });
}

// All texts a user could read, from the bottom level to the top, including those on covered
// levels. Labels come in through their text nodes, and secure fields add nothing.
std::vector<std::string> HeadlessScreen::visibleTexts() {
    settle();
    std::vector<std::string> texts;
    for (const Level& level : levels()) {
        if (level.kind == Level::Kind::layer) {
            const Layer& layer = *level.layer;
            if (layer.kind == Layer::Kind::alert) {
                texts.push_back(layer.title);
                if (!layer.message.empty())
                    texts.push_back(layer.message);
                for (const AlertAction& action : layer.actions)
                    texts.push_back(action.title);
                continue;
            }
            auto visit = [&](const Node& node) {
                switch (node.kind) {
                case NodeKind::text:
                case NodeKind::option:
                case NodeKind::restrictionNotice:
                    texts.push_back(node.text);
                    break;
                case NodeKind::textField:
                    // A field shows either its text or, while empty, its placeholder, so at most
                    // one of them is listed.
                    if (!node.text.empty())
                        texts.push_back(node.text);
                    if (!node.detail.empty() && node.text.empty())
                        texts.push_back(node.detail);
                    break;
                // Without the inline style the chosen option is added here. The count advances on
                // option children alone: for a label, “Daily” and “Weekly” with value 1, the label
                // is skipped, “Daily” is 0 and “Weekly” is 1, so “Weekly” is listed.
                case NodeKind::picker: {
                    const auto index = static_cast<long>(node.value);
                    long optionIndex = 0;
                    if (!node.has(kInlineStyle))
                        for (const Node& child : node.children)
                            if (child.kind == NodeKind::option && optionIndex++ == index)
                                texts.push_back(child.text);
                    break;
                }
                default:
                    break;
                }
                return false;
            };
            visitVisible(layer.root, visit);
        } else if (level.kind == Level::Kind::modal) {
            const Modal& modal = *level.modal;
            if (modal.kind == Modal::Kind::alert) {
                texts.push_back(modal.alert.messageText);
                if (!modal.alert.informativeText.empty())
                    texts.push_back(modal.alert.informativeText);
                for (const AlertButton& button : modal.alert.effectiveButtons())
                    texts.push_back(button.title);
            } else {
                texts.push_back(modal.panel.effectivePrompt());
            }
        } else {
            // The level holds just the id, so the contents come from the registry; a prompt that
            // is no longer pending adds nothing.
            for (const auto& prompt : PromptRegistry::shared().pending())
                if (prompt.id == level.prompt) {
                    texts.push_back(prompt.title);
                    texts.push_back(prompt.message);
                    for (const auto& field : prompt.fields) {
                        texts.push_back(field.label);
                        // A secret field contributes its label but not its value.
                        if (!field.secret && !field.value.empty())
                            texts.push_back(field.value);
                    }
                }
        }
    }
    return texts;
}

bool HeadlessScreen::shows(std::string_view text) {
    return findTitle(visibleTexts(), text).has_value();
}

std::vector<std::string> HeadlessScreen::closestTexts(std::string_view text, std::size_t count) {
    return closestTitles(visibleTexts(), text, count);
}

// The latest modal of the given kind, even when one of the other kind lies above it; null when
// there is none.
const HeadlessScreen::Modal* HeadlessScreen::topModal(Modal::Kind kind) const {
    const Modal* top = nullptr;
    for (const auto& modal : _modals)
        if (modal->kind == kind && (top == nullptr || modal->order > top->order))
            top = modal.get();
    return top;
}

void HeadlessScreen::finishModal(const Modal* modal, ModalResponse response, std::vector<URL> urls) {
    auto it =
        std::find_if(_modals.begin(), _modals.end(), [&](const auto& entry) { return entry.get() == modal; });
    // A modal that has ended already is left alone, so its completion cannot run a second time.
    if (it == _modals.end())
        return;
    std::unique_ptr<Modal> finished = std::move(*it);
    _modals.erase(it);
    // The sheet is ordered out first, then its completion runs on the main actor.
    auto shared = std::shared_ptr<Modal>(std::move(finished));
    // The modal is shared because std::function must be copyable, which a captured unique_ptr
    // would prevent. `mutable` allows the URLs to be moved on to the completion.
    post([shared, response, urls = std::move(urls)]() mutable {
        if (shared->kind == Modal::Kind::alert && shared->alertCompletion)
            shared->alertCompletion(response);
        else if (shared->kind == Modal::Kind::panel && shared->panelCompletion)
            shared->panelCompletion(response, std::move(urls));
    });
}

// True for an alert at any depth of the stack, whether it is a layer of the screen or was begun on
// a window.
bool HeadlessScreen::hasAlert() {
    settle();
    for (const Level& level : levels())
        if ((level.kind == Level::Kind::layer && level.layer->kind == Layer::Kind::alert) ||
            (level.kind == Level::Kind::modal && level.modal->kind == Modal::Kind::alert))
            return true;
    return false;
}

std::string HeadlessScreen::alertTitle() {
    settle();
    const auto stack = levels();
    // Searched from the top down, so the topmost alert answers, even while a panel or prompt
    // covers it.
    for (auto level = stack.rbegin(); level != stack.rend(); ++level) {
        if (level->kind == Level::Kind::layer && level->layer->kind == Layer::Kind::alert)
            return level->layer->title;
        if (level->kind == Level::Kind::modal && level->modal->kind == Modal::Kind::alert)
            return level->modal->alert.messageText;
    }
    throw InspectorError("no alert on screen");
}

std::vector<std::string> HeadlessScreen::alertButtons() {
    settle();
    const auto stack = levels();
    std::vector<std::string> titles;
    for (auto level = stack.rbegin(); level != stack.rend(); ++level) {
        if (level->kind == Level::Kind::layer && level->layer->kind == Layer::Kind::alert) {
            for (const AlertAction& action : level->layer->actions)
                titles.push_back(action.title);
            return titles;
        }
        if (level->kind == Level::Kind::modal && level->modal->kind == Modal::Kind::alert) {
            for (const AlertButton& button : level->modal->alert.effectiveButtons())
                titles.push_back(button.title);
            return titles;
        }
    }
    throw InspectorError("no alert on screen");
}

// Unlike alertTitle and alertButtons, which read a covered alert too, this needs the alert to be
// the topmost level.
void HeadlessScreen::pressAlertButton(std::string_view title) {
    settle();
    const auto stack = levels();
    if (stack.empty())
        throw InspectorError("no alert on screen");
    const Level& top = stack.back();
    if (top.kind == Level::Kind::layer && top.layer->kind == Layer::Kind::alert) {
        std::vector<std::string> titles;
        for (const AlertAction& action : top.layer->actions)
            titles.push_back(action.title);
        // An alert layer's button runs its own action; the alerts begun on windows, below, report
        // a response code instead.
        if (const auto index = findTitle(titles, title))
            return post(top.layer->actions[*index].action);
        throw InspectorError("the alert " + inQuotes(top.layer->title) + " has no button " + inQuotes(title) +
                             "; its buttons: " + quotedList(titles));
    }
    if (top.kind == Level::Kind::modal && top.modal->kind == Modal::Kind::alert) {
        std::vector<std::string> titles;
        for (const AlertButton& button : top.modal->alert.effectiveButtons())
            titles.push_back(button.title);
        // Response codes count up from the first button: the second button has index 1 and answers
        // kAlertFirstButtonReturn + 1.
        if (const auto index = findTitle(titles, title))
            return finishModal(top.modal, kAlertFirstButtonReturn + static_cast<ModalResponse>(*index), {});
        throw InspectorError("the alert " + inQuotes(top.modal->alert.messageText) + " has no button " +
                             inQuotes(title) + "; its buttons: " + quotedList(titles));
    }
    throw InspectorError(hasAlert() ? "the alert is behind another sheet" : "no alert on screen");
}

bool HeadlessScreen::hasOpenPanel() {
    settle();
    return topModal(Modal::Kind::panel) != nullptr;
}

// The reference points into the stored modal and is good until the panel is answered or its window
// closes.
const HostOpenPanel& HeadlessScreen::openPanel() {
    settle();
    const Modal* modal = topModal(Modal::Kind::panel);
    if (modal == nullptr)
        throw InspectorError("no open panel on screen");
    return modal->panel;
}

// Answers the topmost panel as if the user had chosen these paths. The checks all come before
// finishModal, so a refused path throws and leaves the panel open for another try.
void HeadlessScreen::answerOpenPanel(const std::vector<std::string>& paths) {
    const HostOpenPanel& panel = openPanel();
    const Modal* modal = topModal(Modal::Kind::panel);
    if (paths.empty())
        throw InspectorError("choose at least one item in the open panel");
    if (paths.size() > 1 && !panel.allowsMultipleSelection)
        throw InspectorError("the open panel allows one item only");
    std::vector<URL> urls;
    for (const std::string& path : paths) {
        std::error_code error;
        std::string chosen = path;
        // Resolves symbolic links, so the checks below see the real file. If that fails, the path
        // stays as given and the existence check reports it. Later errors name the path the caller
        // passed, not the resolved one.
        if (panel.resolvesAliases) {
            auto resolved = std::filesystem::canonical(path, error);
            if (!error)
                chosen = resolved.string();
        }
        URL url = fileURLForExistingPath(chosen);
        const bool directory = url.hasDirectoryPath();
        if (directory && !panel.canChooseDirectories)
            throw InspectorError("the open panel does not choose folders: " + inQuotes(path));
        if (!directory && !panel.canChooseFiles)
            throw InspectorError("the open panel does not choose files: " + inQuotes(path));
        if (!panel.isEnabled(url))
            throw InspectorError(inQuotes(path) + " is not enabled in the open panel");
        urls.push_back(std::move(url));
    }
    finishModal(modal, kModalResponseOK, std::move(urls));
}

void HeadlessScreen::answerOpenPanel(ModalResponse response) {
    // Called for its check: it throws when no panel is open.
    openPanel();
    // OK would have to come with URLs, which this form does not take.
    if (response == kModalResponseOK)
        throw InspectorError("answer OK with the chosen paths");
    finishModal(topModal(Modal::Kind::panel), response, {});
}

// Settles first so that a prompt raised by queued work is already registered, and again afterwards
// so that the effects of the answer are on screen. The oldest waiting authorization prompt gets
// the answer.
void HeadlessScreen::answerPrompt(bool allow) {
    settle();
    if (!PromptRegistry::shared().answerOldest(PromptRegistry::Kind::authorization, allow))
        throw InspectorError("no authorization prompt is waiting");
    settle();
}

void HeadlessScreen::answerSignIn(const std::string& user, const std::string& password) {
    settle();
    PromptRegistry::Values values{{"password", password}};
    // The user name is passed on when the prompt has a field for it; for a prompt that asks for a
    // password alone, `user` is ignored. With no prompt waiting the values go nowhere and the call
    // below reports it.
    if (const auto prompt = PromptRegistry::shared().oldest(PromptRegistry::Kind::signIn))
        for (const auto& field : prompt->fields)
            if (field.name == "user")
                values["user"] = user;
    if (!PromptRegistry::shared().acceptOldest(PromptRegistry::Kind::signIn, values))
        throw InspectorError("no sign-in prompt is waiting");
    settle();
}

// Declines the oldest sign-in prompt, leaving authorization prompts alone.
void HeadlessScreen::cancelSignIn() {
    settle();
    if (!PromptRegistry::shared().answerOldest(PromptRegistry::Kind::signIn, false))
        throw InspectorError("no sign-in prompt is waiting");
    settle();
}

// Gives the key to the topmost level and to nothing below it, with rules for each kind of level.
// The key is parsed first, so an unknown one throws before any pending work has run.
void HeadlessScreen::pressKey(std::string_view key) {
    const KeyboardShortcut shortcut = shortcutForKey(key);
    settle();
    const auto stack = levels();
    const Level& top = stack.back();
    if (top.kind == Level::Kind::modal) {
        if (top.modal->kind == Modal::Kind::panel) {
            // Escape cancels the panel. Return is refused, since OK needs paths.
            if (shortcut.kind == KeyboardShortcut::Kind::cancelAction)
                return answerOpenPanel(kModalResponseCancel);
            throw InspectorError("the open panel answers Return with chosen paths only");
        }
        const auto& alert = top.modal->alert;
        // Host alerts name their keys by character, so Return and Escape are translated to
        // carriage return and the escape character before comparing.
        const std::string wanted = shortcut.kind == KeyboardShortcut::Kind::defaultAction ? "\r"
                                   : shortcut.kind == KeyboardShortcut::Kind::cancelAction
                                       ? "\x1b"
                                       : std::string(1, shortcut.key);
        const auto buttons = alert.effectiveButtons();
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (alert.effectiveKeyEquivalent(i) == wanted)
                return finishModal(top.modal, kAlertFirstButtonReturn + static_cast<ModalResponse>(i), {});
        throw InspectorError("no alert button answers " + shortcut.description());
    }
    if (top.kind == Level::Kind::prompt) {
        const auto kind = promptKind(top.prompt);
        if (kind == PromptRegistry::Kind::signIn) {
            if (shortcut.kind != KeyboardShortcut::Kind::cancelAction)
                throw InspectorError("the sign-in prompt answers Escape only; sign in with signin");
            // Cancelled by its id, so it is the prompt on top that goes, not the oldest one.
            PromptRegistry::shared().cancel(top.prompt);
            return settle();
        }
        if (shortcut.kind == KeyboardShortcut::Kind::key)
            throw InspectorError("the authorization prompt answers Return or Escape only");
        // Character keys were refused above, leaving two cases: Return allows and Escape denies.
        return answerPrompt(shortcut.kind == KeyboardShortcut::Kind::defaultAction);
    }
    const Layer& layer = *top.layer;
    if (layer.kind == Layer::Kind::alert) {
        const AlertAction* chosen = nullptr;
        // The first action that fits wins. Escape also fits an action with the cancel role that
        // has no shortcut of its own.
        for (const AlertAction& action : layer.actions)
            if (action.shortcut == shortcut || (shortcut.kind == KeyboardShortcut::Kind::cancelAction &&
                                                action.role == ButtonRole::cancel)) {
                chosen = &action;
                break;
            }
        // When no action claims Return, it goes to the first one without a role. An alert whose
        // actions all have roles does not answer Return.
        if (chosen == nullptr && shortcut.kind == KeyboardShortcut::Kind::defaultAction)
            for (const AlertAction& action : layer.actions)
                if (action.role == ButtonRole::none) {
                    chosen = &action;
                    break;
                }
        if (chosen == nullptr)
            throw InspectorError("no alert button answers " + shortcut.description());
        return post(chosen->action);
    }
    const Node* target = nullptr;
    auto visit = [&](const Node& node) {
        if (node.kind == NodeKind::button && node.shortcut == shortcut)
            target = &node;
        return target != nullptr;
    };
    visitVisible(layer.root, visit);
    // Escape has two fallbacks when no button claims it: first a button with the cancel role and
    // no icon, then, on a sheet, the layer's own close action.
    if (target == nullptr && shortcut.kind == KeyboardShortcut::Kind::cancelAction) {
        auto cancelRole = [&](const Node& node) {
            if (node.kind == NodeKind::button && node.buttonRole == ButtonRole::cancel &&
                node.slot(NodeKind::icon) == nullptr)
                target = &node;
            return target != nullptr;
        };
        visitVisible(layer.root, cancelRole);
        if (target == nullptr && layer.kind == Layer::Kind::sheet && layer.close)
            return post(layer.close);
    }
    if (target == nullptr)
        throw InspectorError("no button answers " + shortcut.description());
    // The search ended at the first match, so a disabled button is reported; no other button or
    // fallback is tried in its place.
    if (!target->isEnabled())
        throw InspectorError("the button for " + shortcut.description() + " is disabled");
    if (target->interaction && target->interaction->action)
        post(target->interaction->action);
}

} // namespace kl::ui
