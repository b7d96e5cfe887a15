/*
 * Finds and replaces the slot and label children of a view-tree node, compares how two nodes look,
 * and records sheets and alerts as attachments. Slots and labels are ordinary entries in the
 * children vector, told apart by reserved keys starting with '#', so the code that stores them and
 * the code that looks them up must agree on those keys.
 */
#include "Platform/UI/Node.h"

#include "Platform/Foundation/Localization.h"

#include <cctype>

namespace kl::ui {

namespace {

constexpr std::string_view kLabelKey = "#label";

// The key follows from the kind's name, so a header slot gets "#header" and a parent has one key
// per slot kind.
std::string slotKey(NodeKind kind) {
    return "#" + std::string(nodeKindName(kind));
}

// NaN stands for an unset size or spacing and never equals itself; with a plain == two nodes of
// free width would always count as different.
bool sameFloat(float a, float b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

} // namespace

std::string KeyboardShortcut::description() const {
    switch (kind) {
    case Kind::none:
        return "";
    case Kind::defaultAction:
        return "Return";
    case Kind::cancelAction:
        return "Escape";
    case Kind::key:
        break;
    }
    // Modifiers are written in a fixed order however the bits were combined: 'r' with kShift |
    // kControl gives "Ctrl-Shift-R".
    std::string text;
    if (modifiers & kControl)
        text += "Ctrl-";
    if (modifiers & kOption)
        text += "Alt-";
    if (modifiers & kShift)
        text += "Shift-";
    if (modifiers & kCommand)
        text += "Cmd-";
    // The cast comes first because toupper is undefined for negative values, which a plain char
    // can hold.
    text += static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
    return text;
}

const Node* Node::slot(NodeKind slotKind) const noexcept {
    // The '#' test passes over a child of the same kind that was added as ordinary content. The
    // result points into the children and is good only until they change.
    for (const Node& child : children)
        if (child.kind == slotKind && !child.key.empty() && child.key[0] == '#')
            return &child;
    return nullptr;
}

const Node* Node::labelNode() const noexcept {
    for (const Node& child : children)
        if (child.key == kLabelKey)
            return &child;
    return nullptr;
}

bool Node::samePresentation(const Node& other) const noexcept {
    // These two bits record what happened in a render, not how the node looks, so they must not
    // make equal nodes differ. A new presentation field has to join the comparison below, or
    // changes to it go unnoticed.
    constexpr std::uint32_t kIgnored = kChanged | kSubtreeChanged;
    return kind == other.kind && textFont == other.textFont && style == other.style && align == other.align &&
           buttonRole == other.buttonRole && placement == other.placement &&
           imageSource == other.imageSource && (flags & ~kIgnored) == (other.flags & ~kIgnored) &&
           value == other.value && lower == other.lower && upper == other.upper &&
           stepSize == other.stepSize && sameFloat(stackSpacing, other.stackSpacing) &&
           sameFloat(width, other.width) && sameFloat(height, other.height) && maxLines == other.maxLines &&
           insets == other.insets && shortcut == other.shortcut && key == other.key && text == other.text &&
           detail == other.detail;
}

Interaction& Node::mutableInteraction() {
    if (!interaction)
        interaction = std::make_shared<Interaction>();
    else if (interaction.use_count() > 1)
        interaction = std::make_shared<Interaction>(*interaction); // copies of a node do not share changes
    return *interaction;
}

void Node::addSlot(NodeKind slotKind, Node content) {
    Node slotNode(slotKind);
    slotNode.children.push_back(std::move(content));
    attachSlot(std::move(slotNode));
}

// Attaching a second slot of the same kind replaces the first at its old position, so the last
// call wins and the siblings keep their order.
void Node::attachSlot(Node slotNode) {
    slotNode.key = slotKey(slotNode.kind);
    for (Node& child : children)
        if (child.key == slotNode.key) {
            child = std::move(slotNode);
            // The slot has been moved from, so its key can no longer be compared and the search
            // must end here.
            return;
        }
    children.push_back(std::move(slotNode));
}

void Node::setLabel(Node label) {
    // Overwrites any key the caller gave the label, since labelNode finds it by this key alone.
    label.key = std::string(kLabelKey);
    for (Node& child : children)
        if (child.key == kLabelKey) {
            child = std::move(label);
            return;
        }
    // A new label goes in front even when slots or options were added earlier.
    children.insert(children.begin(), std::move(label));
}

Node&& Node::sheet(Binding<bool> isPresented, std::function<Node()> content,
                   std::function<void(SheetDismissal)> onDismiss) && {
    SheetAttachment sheet;
    // The binding is read once, here. A later change to it does not alter this attachment; showing
    // or hiding the sheet takes a newly built node.
    sheet.presented = isPresented.get();
    if (sheet.presented)
        sheet.content = std::move(content);
    // The closure keeps its own copy of the binding because it may run long after this call
    // returns.
    sheet.clear = [isPresented] { isPresented.set(false); };
    sheet.onDismiss = std::move(onDismiss);
    attachments.emplace_back(std::move(sheet));
    return std::move(*this);
}

Node&& Node::alert(std::string title, Binding<bool> isPresented, std::vector<AlertAction> actions,
                   std::string message) && {
    AlertAttachment alert;
    alert.presented = isPresented.get();
    alert.title = std::move(title);
    // A hidden alert keeps its title but carries no actions or message, so read those only when it
    // is presented.
    if (alert.presented) {
        alert.actions = std::move(actions);
        alert.message = std::move(message);
    }
    alert.clear = [isPresented] { isPresented.set(false); };
    attachments.emplace_back(std::move(alert));
    return std::move(*this);
}

std::string_view nodeKindName(NodeKind kind) {
    switch (kind) {
    case NodeKind::empty:
        return "empty";
    case NodeKind::group:
        return "group";
    case NodeKind::view:
        return "view";
    case NodeKind::form:
        return "form";
    case NodeKind::section:
        return "section";
    case NodeKind::vstack:
        return "vstack";
    case NodeKind::hstack:
        return "hstack";
    case NodeKind::text:
        return "text";
    case NodeKind::label:
        return "label";
    case NodeKind::image:
        return "image";
    case NodeKind::spacer:
        return "spacer";
    case NodeKind::button:
        return "button";
    case NodeKind::toggle:
        return "toggle";
    case NodeKind::picker:
        return "picker";
    case NodeKind::option:
        return "option";
    case NodeKind::slider:
        return "slider";
    case NodeKind::textField:
        return "text-field";
    case NodeKind::secureField:
        return "secure-field";
    case NodeKind::progress:
        return "progress";
    case NodeKind::list:
        return "list";
    case NodeKind::helpButton:
        return "help-button";
    case NodeKind::restrictionNotice:
        return "restriction-notice";
    case NodeKind::header:
        return "header";
    case NodeKind::footer:
        return "footer";
    case NodeKind::icon:
        return "icon";
    case NodeKind::contextMenu:
        return "context-menu";
    case NodeKind::accessoryBar:
        return "accessory-bar";
    case NodeKind::toolbar:
        return "toolbar";
    case NodeKind::toolbarItem:
        return "toolbar-item";
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new kind has no name here.
    return "unknown";
}

// The path serves as the search stack: a node is pushed on entry and popped once its whole subtree
// has failed. With root 1 and children 2 and 3, looking for 3 pushes 1, pushes and pops 2, then
// pushes 3, leaving 1 and 3. Entries the caller already had stay in front.
bool pathTo(const Node& node, NodeId id, std::vector<const Node*>& path) {
    path.push_back(&node);
    if (node.nodeID == id)
        return true;
    for (const Node& child : node.children)
        if (pathTo(child, id, path))
            return true;
    path.pop_back();
    return false;
}

} // namespace kl::ui
