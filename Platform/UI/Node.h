#pragma once

#include "Platform/Foundation/URL.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Runtime/TaskPriority.h"
#include "Platform/UI/Binding.h"
#include "Platform/UI/Identity.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace kl::ui {

class Environment;
class Node;

// What a node is. The first three exist only while a tree is built: the host expands views, splices groups
// into their parent and drops empties, so a back end never meets them.
enum class NodeKind : std::uint8_t {
    empty,   // a placeholder that keeps its siblings' positions (see when())
    group,   // children spliced into the parent (ForEach)
    view,    // a view value, expanded by calling its body
    form,    // grouped settings form; children: sections and controls, optional footer slot
    section, // children: content; slots: header, footer
    vstack,
    hstack,
    text,              // text: the string shown
    label,             // children: optional icon slot (an image), then the title lines
    image,             // text: the icon name or path; imageSource says which
    spacer,            // flexible
    button,            // children: its label (a text or a label); interaction.action
    toggle,            // children: its label; isOn flag; interaction.isOn
    picker,            // children: its label, then one option per choice; value: the chosen index or -1
    option,            // text: the title of one picker choice
    slider,            // children: its label; value within [lower, upper]; step 0 = continuous
    textField,         // children: its label; text: the content; detail: the prompt
    secureField,       // as textField; back ends never show the content
    progress,          // determinate flag: value of total; otherwise indeterminate
    list,              // rows are the children with a key; selection flags; interaction.selection(s)
    helpButton,        // text: the help anchor
    restrictionNotice, // text: the notice shown; plural and managedByProfile flags
    // Slots: children with a fixed key that hold a part of their parent.
    header,
    footer,
    icon,
    contextMenu,  // children: the menu's buttons, in order
    accessoryBar, // children: the buttons under a list
    toolbar,      // children: toolbar items
    toolbarItem,  // placement; children: its content (a button)
};

enum class Font : std::uint8_t { inherited, body, headline, subheadline, footnote };
enum class ForegroundStyle : std::uint8_t { inherited, primary, secondary, red };
enum class Alignment : std::uint8_t { center, leading, trailing, top, bottom, firstTextBaseline };
enum class ButtonRole : std::uint8_t { none, destructive, cancel };
enum class ToolbarPlacement : std::uint8_t { automatic, confirmationAction, cancellationAction };
enum class ImageSource : std::uint8_t { none, systemName, applicationIcon, diskIcon, fileIcon };

enum NodeFlag : std::uint32_t {
    kDisabled = 1u << 0, // set on the node or inherited from an ancestor
    kMonospacedDigits = 1u << 1,
    kFixedHorizontal = 1u << 2,
    kFixedVertical = 1u << 3,
    kResizable = 1u << 4,
    kAspectFit = 1u << 5,
    kIconOnly = 1u << 6,   // label: show the icon, keep the title for accessibility and lookups
    kBorderless = 1u << 7, // button
    kHiddenBackground = 1u << 8,
    kAlternatingRows = 1u << 9,
    kLabelHidden = 1u << 10, // control: the label is not drawn but still names the control
    kRomanInputOnly = 1u << 11,
    kMulticolor = 1u << 12,
    kRectangleHitShape = 1u << 13,
    kGrouped = 1u << 14,     // form style
    kInlineStyle = 1u << 15, // picker: inline choices instead of a menu
    kOn = 1u << 16,          // toggle
    kSelected = 1u << 17,    // list row
    kDeterminate = 1u << 18, // progress
    kPlural = 1u << 19,
    kManagedByProfile = 1u << 20,
    kMultipleSelection = 1u << 21, // list
    kSingleSelection = 1u << 22,   // list
    kMaxWidthInfinity = 1u << 23,  // frame: fill the width
    kHasPadding = 1u << 24,
    kDropTarget = 1u << 25,
    kReused = 1u << 29, // internal: taken whole from the previous render
    // Set by the host on every render, for back ends that update only what changed. Below a node without
    // kSubtreeChanged the flags may be those of an earlier render.
    kChanged = 1u << 30,        // this node's presentation differs from the last render (or it is new)
    kSubtreeChanged = 1u << 31, // it or a descendant changed, or its children were added, removed or moved
};

enum KeyModifier : std::uint8_t {
    kCommand = 1u << 0,
    kControl = 1u << 1,
    kOption = 1u << 2,
    kShift = 1u << 3,
};

struct KeyboardShortcut {
    enum class Kind : std::uint8_t { none, defaultAction, cancelAction, key };
    Kind kind = Kind::none;
    char key = 0;               // lower-case letter or digit, for Kind::key
    std::uint8_t modifiers = 0; // KeyModifier bits

    static KeyboardShortcut defaultAction() { return {Kind::defaultAction, 0, 0}; }
    static KeyboardShortcut cancelAction() { return {Kind::cancelAction, 0, 0}; }
    static KeyboardShortcut character(char key, std::uint8_t modifiers) {
        return {Kind::key, key, modifiers};
    }

    explicit operator bool() const noexcept { return kind != Kind::none; }
    bool operator==(const KeyboardShortcut&) const = default;
    std::string description() const; // "Return", "Escape", "Ctrl-R", "Cmd-Shift-D"
};

struct EdgeInsets {
    float top = 0, leading = 0, bottom = 0, trailing = 0;
    bool operator==(const EdgeInsets&) const = default;
};

// The toolkit's default inset, in points, for padding() without arguments.
inline constexpr float kDefaultPadding = 16;

// Why a presented sheet went away; given to its on-dismiss callback.
enum class SheetDismissal : std::uint8_t {
    cleared,         // its binding was set to false or none by the program
    replaced,        // its item binding now holds an item of another identity
    closedByToolkit, // the window or the user closed it (Escape, the close box)
    removed,         // the node that presented it went away
};

// A dropped thing whose payload loads later and may fail (it comes from another program).
class DropItem {
public:
    virtual ~DropItem() = default;
    // The file URL the item carries; throws ErrorException when it cannot be loaded.
    virtual Task<URL> loadFileURL() = 0;
};

// What a node does when a user acts on it. Back ends call these on the main actor.
struct Interaction {
    std::function<void()> action;                  // button and menu item press; text-field submit (Return)
    Binding<bool> isOn;                            // toggle
    Binding<std::string> text;                     // text and secure fields
    Binding<double> number;                        // slider
    Binding<int> choice;                           // picker: the index of the chosen option
    Binding<std::optional<std::string>> selection; // list with single selection: the row key
    Binding<std::set<std::string>> selections;     // list with multiple selection: the row keys
    // Drop target for file URLs: answers whether the drop is accepted; the items load afterwards.
    std::function<bool(std::vector<std::shared_ptr<DropItem>>)> drop;
};

// Lifecycle and presentation attached to a node. The host consumes them while it renders; back ends see
// their effects (layers, started tasks), never the attachments themselves.
struct TaskAttachment {
    IdentityValue id;
    TaskPriority priority = kDefaultTaskPriority;
    std::function<Task<void>()> start;
};
struct ChangeAttachment {
    IdentityValue value;
    std::function<void(const IdentityValue& oldValue, const IdentityValue& newValue)> handler;
};
struct AppearAttachment {
    std::function<void()> handler;
};
struct DisappearAttachment {
    std::function<void()> handler;
};
struct SheetAttachment {
    bool presented = false;
    std::string identity;          // the item's identity; "" for a Boolean sheet
    std::function<Node()> content; // builds the sheet's root while it is presented
    std::function<void()> clear;   // sets the binding to false or none
    std::function<void(SheetDismissal)> onDismiss;
};
struct AlertAction {
    std::string title;
    ButtonRole role = ButtonRole::none;
    KeyboardShortcut shortcut;
    std::function<void()> action;
};
struct AlertAttachment {
    bool presented = false;
    std::string title;
    std::string message;
    std::vector<AlertAction> actions; // none: the toolkit adds one "OK"
    std::function<void()> clear;      // sets the binding to false
};
struct EnvironmentAttachment {
    std::function<void(Environment&)> apply; // for this node's subtree
};
using Attachment = std::variant<TaskAttachment, ChangeAttachment, AppearAttachment, DisappearAttachment,
                                SheetAttachment, AlertAttachment, EnvironmentAttachment>;

class AnyView;

// One element of a view tree. Built by the factory functions (Nodes.h) and refined by chained modifiers:
//     Text("Done").font(Font::footnote).foreground(ForegroundStyle::secondary)
// Modifiers work on temporaries and on named nodes; do not keep a reference to a temporary's result.
class Node {
public:
    NodeKind kind = NodeKind::empty;
    Font textFont = Font::inherited;
    ForegroundStyle style = ForegroundStyle::inherited;
    Alignment align = Alignment::center; // stacks; frame alignment for others
    ButtonRole buttonRole = ButtonRole::none;
    ToolbarPlacement placement = ToolbarPlacement::automatic;
    ImageSource imageSource = ImageSource::none;
    std::uint32_t flags = 0;
    NodeId nodeID = 0;        // set by the host
    std::string key;          // explicit identity among siblings; a list row's identity
    std::string text;         // see NodeKind
    std::string detail;       // text fields: the prompt
    double value = 0;         // progress, slider, picker (chosen index, -1 for none)
    double lower = 0;         // slider range
    double upper = 1;         // slider range; progress total
    double stepSize = 0;      // slider; 0 = continuous
    float stackSpacing = NAN; // stacks; NaN = the toolkit's default
    float width = NAN;        // fixed frame; NaN = free
    float height = NAN;
    int maxLines = 0;  // 0 = no limit
    EdgeInsets insets; // padding, with kHasPadding
    KeyboardShortcut shortcut;
    std::vector<Node> children;
    std::shared_ptr<Interaction> interaction;
    std::vector<Attachment> attachments;
    std::shared_ptr<const AnyView> view; // NodeKind::view

    Node() = default;
    explicit Node(NodeKind kind)
        : kind(kind) {}
    Node(const Node&) = default;
    Node(Node&&) = default;
    Node& operator=(const Node&) = default;
    // `node = std::move(node).footer(…)` assigns a node to itself (the modifiers return the node they
    // change): a plain member-wise move would empty its children, so a self-move keeps the node.
    Node& operator=(Node&& other) noexcept {
        if (this != &other) {
            this->~Node();
            ::new (static_cast<void*>(this)) Node(std::move(other));
        }
        return *this;
    }
    ~Node() = default;

    bool has(std::uint32_t flag) const noexcept { return (flags & flag) != 0; }
    bool isEnabled() const noexcept { return !has(kDisabled); }
    // The slot child of that kind (header, footer, icon, contextMenu, accessoryBar, toolbar), or null.
    const Node* slot(NodeKind slotKind) const noexcept;
    // The node's label child (controls), or null.
    const Node* labelNode() const noexcept;

    // Whether two nodes look and behave alike apart from their closures: kind, strings, numbers and flags
    // (the change flags excepted), not children.
    bool samePresentation(const Node& other) const noexcept;

#define KL_UI_MODIFIER(NAME, PARAMS, BODY)                                                                   \
    Node& NAME PARAMS& {                                                                                     \
        BODY;                                                                                                \
        return *this;                                                                                        \
    }                                                                                                        \
    Node&& NAME PARAMS&& {                                                                                   \
        BODY;                                                                                                \
        return std::move(*this);                                                                             \
    }

    // Identity and presentation.
    KL_UI_MODIFIER(id, (std::string identity), key = std::move(identity))
    KL_UI_MODIFIER(disabled, (bool isDisabled = true), if (isDisabled) flags |= kDisabled)
    KL_UI_MODIFIER(font, (Font f), textFont = f)
    KL_UI_MODIFIER(foreground, (ForegroundStyle s), style = s)
    KL_UI_MODIFIER(monospacedDigits, (), flags |= kMonospacedDigits)
    KL_UI_MODIFIER(lineLimit, (int lines), maxLines = lines)
    KL_UI_MODIFIER(fixedSize, (bool horizontal, bool vertical),
                   flags |= (horizontal ? kFixedHorizontal : 0u) | (vertical ? kFixedVertical : 0u))
    KL_UI_MODIFIER(alignment, (Alignment a), align = a)
    KL_UI_MODIFIER(spacing, (float points), stackSpacing = points)
    KL_UI_MODIFIER(frame, (float w, float h), (width = w, height = h))
    KL_UI_MODIFIER(frameWidth, (float w), width = w)
    KL_UI_MODIFIER(maxWidthInfinity, (Alignment a = Alignment::center),
                   (flags |= kMaxWidthInfinity, align = a))
    KL_UI_MODIFIER(padding, (),
                   (flags |= kHasPadding,
                    insets = {kDefaultPadding, kDefaultPadding, kDefaultPadding, kDefaultPadding}))
    KL_UI_MODIFIER(padding, (EdgeInsets insets), (flags |= kHasPadding, this->insets = insets))
    KL_UI_MODIFIER(resizable, (), flags |= kResizable)
    KL_UI_MODIFIER(aspectFit, (), flags |= kAspectFit)
    KL_UI_MODIFIER(multicolor, (), flags |= kMulticolor)
    KL_UI_MODIFIER(iconOnly, (), flags |= kIconOnly)
    KL_UI_MODIFIER(borderless, (), flags |= kBorderless)
    KL_UI_MODIFIER(role, (ButtonRole r), buttonRole = r)
    KL_UI_MODIFIER(keyboardShortcut, (KeyboardShortcut s), shortcut = s)
    KL_UI_MODIFIER(hiddenBackground, (), flags |= kHiddenBackground)
    KL_UI_MODIFIER(alternatingRows, (), flags |= kAlternatingRows)
    KL_UI_MODIFIER(labelHidden, (), flags |= kLabelHidden)
    KL_UI_MODIFIER(romanInputOnly, (), flags |= kRomanInputOnly)
    KL_UI_MODIFIER(rectangleHitShape, (), flags |= kRectangleHitShape)
    KL_UI_MODIFIER(inlineStyle, (), flags |= kInlineStyle)
    KL_UI_MODIFIER(grouped, (), flags |= kGrouped)
    KL_UI_MODIFIER(prompt, (std::string p), detail = std::move(p))
    KL_UI_MODIFIER(step, (double s), stepSize = s)

    // Slots.
    KL_UI_MODIFIER(header, (Node content), addSlot(NodeKind::header, std::move(content)))
    KL_UI_MODIFIER(footer, (Node content), addSlot(NodeKind::footer, std::move(content)))
    template <class... Items>
    Node&& contextMenu(Items&&... items) && {
        addSlotOf(NodeKind::contextMenu, std::forward<Items>(items)...);
        return std::move(*this);
    }
    template <class... Items>
    Node&& accessoryBar(Items&&... items) && {
        addSlotOf(NodeKind::accessoryBar, std::forward<Items>(items)...);
        return std::move(*this);
    }
    template <class... Items>
    Node&& toolbar(Items&&... items) && {
        addSlotOf(NodeKind::toolbar, std::forward<Items>(items)...);
        return std::move(*this);
    }

    // Behaviour.
    KL_UI_MODIFIER(onSubmit, (std::function<void()> submit), mutableInteraction().action = std::move(submit))
    // Accepts file URLs. `accept` is asked at drop time (refuse a drop by answering false); accepted items
    // load afterwards through DropItem::loadFileURL.
    KL_UI_MODIFIER(onDrop, (std::function<bool(std::vector<std::shared_ptr<DropItem>>)> accept),
                   (flags |= kDropTarget, mutableInteraction().drop = std::move(accept)))

    // Lifecycle: a task started when the node appears, cancelled and started again when `identity`
    // changes, cancelled when the node goes away. The callable makes the task each time it starts.
    template <class Id, class Start>
    Node&& task(Id identity, TaskPriority priority, Start start) && {
        attachments.emplace_back(TaskAttachment{IdentityValue(std::move(identity)), priority,
                                                std::function<Task<void>()>(std::move(start))});
        return std::move(*this);
    }
    template <class Start>
    Node&& task(TaskPriority priority, Start start) && {
        return std::move(*this).task(0, priority, std::move(start));
    }
    // Runs after a render in which `value` differs from the previous render's; never for the first value.
    // The handler takes the new value, or the old and the new.
    template <class T, class Handler>
    Node&& onChange(T value, Handler handler) && {
        ChangeAttachment change{IdentityValue(std::move(value)), {}};
        change.handler = [handler = std::move(handler)](const IdentityValue& oldValue,
                                                        const IdentityValue& newValue) {
            if constexpr (std::is_invocable_v<Handler&, const T&, const T&>)
                handler(*oldValue.get<T>(), *newValue.get<T>());
            else
                handler(*newValue.get<T>());
        };
        attachments.emplace_back(std::move(change));
        return std::move(*this);
    }
    KL_UI_MODIFIER(onAppear, (std::function<void()> handler),
                   attachments.emplace_back(AppearAttachment{std::move(handler)}))
    KL_UI_MODIFIER(onDisappear, (std::function<void()> handler),
                   attachments.emplace_back(DisappearAttachment{std::move(handler)}))
    KL_UI_MODIFIER(environment, (std::function<void(Environment&)> apply),
                   attachments.emplace_back(EnvironmentAttachment{std::move(apply)}))

    // A sheet shown while `isPresented` is true.
    Node&& sheet(Binding<bool> isPresented, std::function<Node()> content,
                 std::function<void(SheetDismissal)> onDismiss = {}) &&;
    // A sheet shown while `item` holds a value. A new value of the same identity updates the shown sheet in
    // place (its state kept); another identity replaces it (state starts afresh).
    template <class T, class IdentityOf, class Content>
    Node&& sheet(Binding<std::optional<T>> item, IdentityOf identityOf, Content content,
                 std::function<void(SheetDismissal)> onDismiss = {}) && {
        SheetAttachment sheet;
        std::optional<T> current = item.get();
        sheet.presented = current.has_value();
        if (current) {
            sheet.identity = std::string(identityOf(*current));
            sheet.content = [content = std::move(content), value = std::move(*current)]() -> Node {
                return content(value);
            };
        }
        sheet.clear = [item] { item.set(std::nullopt); };
        sheet.onDismiss = std::move(onDismiss);
        attachments.emplace_back(std::move(sheet));
        return std::move(*this);
    }

    // An alert shown while `isPresented` is true. The alert's buttons set it back to false, then act.
    Node&& alert(std::string title, Binding<bool> isPresented, std::vector<AlertAction> actions,
                 std::string message = {}) &&;
    // The same, presenting data: shown only while `isPresented` is true and `data` holds a value, which the
    // builders receive.
    template <class T, class Actions, class Message>
    Node&& alert(std::string title, Binding<bool> isPresented, const std::optional<T>& data, Actions actions,
                 Message message) && {
        AlertAttachment alert;
        alert.presented = isPresented.get() && data.has_value();
        alert.title = std::move(title);
        if (alert.presented) {
            alert.actions = actions(*data);
            alert.message = message(*data);
        }
        alert.clear = [isPresented] { isPresented.set(false); };
        attachments.emplace_back(std::move(alert));
        return std::move(*this);
    }

#undef KL_UI_MODIFIER

    // For factories.
    Interaction& mutableInteraction();
    void addSlot(NodeKind slotKind, Node content); // a slot holding `content`
    void attachSlot(Node slotNode);                // a slot made by the caller
    void setLabel(Node label);                     // a control's label, its first child
    template <class... Items>
    void addSlotOf(NodeKind slotKind, Items&&... items) {
        Node slotNode(slotKind);
        slotNode.children.reserve(sizeof...(Items));
        (slotNode.children.push_back(std::forward<Items>(items)), ...);
        attachSlot(std::move(slotNode));
    }
};

std::string_view nodeKindName(NodeKind kind);

// Depth-first over what a user sees of a tree: context menus stay closed, menu pickers show only their
// choice. Stops at, and answers true for, the first node the visitor answers true for.
template <class Visit>
bool visitVisible(const Node& node, Visit& visit) {
    if (visit(node))
        return true;
    for (const Node& child : node.children) {
        if (child.kind == NodeKind::contextMenu)
            continue;
        if (child.kind == NodeKind::option && !node.has(kInlineStyle))
            continue;
        if (visitVisible(child, visit))
            return true;
    }
    return false;
}

// Appends the nodes from `node` down to the one with that identity; false (and `path` as it was) when it
// is not in the tree.
bool pathTo(const Node& node, NodeId id, std::vector<const Node*>& path);

} // namespace kl::ui
