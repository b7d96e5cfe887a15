/*
 * Builds UI nodes that are plain values: a factory picks the kind, fills in the fields that kind
 * uses and returns the node. Toggles, sliders and text fields get their label through control,
 * then read their binding once into the node as a snapshot and move the binding itself into the
 * interaction part. Shorter overloads, such as a button with a string title, wrap the string in
 * Text and call the fuller overload.
 */
#include "Platform/UI/Nodes.h"

#include "Platform/Foundation/Localization.h"

namespace kl::ui {

namespace {

// The string goes into text whatever the source, so imageSource decides how to read it: an icon
// name for systemName, a path for fileIcon.
Node imageNode(ImageSource source, std::string name) {
    Node node(NodeKind::image);
    node.imageSource = source;
    node.text = std::move(name);
    return node;
}

Node control(NodeKind kind, Node label) {
    Node node(kind);
    node.setLabel(std::move(label));
    return node;
}

} // namespace

Node Text(std::string text) {
    Node node(NodeKind::text);
    node.text = std::move(text);
    return node;
}

Node LocalizedText(std::string_view english, std::string_view comment) {
    return Text(KLLocalizedString(english, comment));
}

Node Label(std::string title, std::string systemImage) {
    Node node(NodeKind::label);
    node.children.push_back(Text(std::move(title)));
    // The icon goes into a slot rather than among the children, so the children stay lines of
    // text. With an empty name no slot is added at all.
    if (!systemImage.empty())
        node.addSlot(NodeKind::icon, SystemImage(std::move(systemImage)));
    return node;
}

Node SystemImage(std::string name) {
    return imageNode(ImageSource::systemName, std::move(name));
}
Node ApplicationIcon() {
    return imageNode(ImageSource::applicationIcon, "application");
}
Node DiskIcon(std::string name) {
    return imageNode(ImageSource::diskIcon, std::move(name));
}
Node FileIcon(std::string path) {
    return imageNode(ImageSource::fileIcon, std::move(path));
}

Node Spacer() {
    return Node(NodeKind::spacer);
}
Node Empty() {
    return Node(NodeKind::empty);
}

Node Group(std::vector<Node> children) {
    Node node(NodeKind::group);
    node.children = std::move(children);
    return node;
}

Node Button(std::string title, std::function<void()> action) {
    return Button(Text(std::move(title)), std::move(action));
}

Node Button(Node label, std::function<void()> action) {
    Node node = control(NodeKind::button, std::move(label));
    node.mutableInteraction().action = std::move(action);
    return node;
}

Node Toggle(Node label, Binding<bool> isOn) {
    Node node = control(NodeKind::toggle, std::move(label));
    // The binding has to be read before it is moved away below. The flag records the state at
    // build time only; a later change of the bound value does not alter this node.
    if (isOn.get())
        node.flags |= kOn;
    node.mutableInteraction().isOn = std::move(isOn);
    return node;
}

Node Toggle(std::string title, Binding<bool> isOn) {
    return Toggle(Text(std::move(title)), std::move(isOn));
}

Node Slider(Binding<double> value, double lower, double upper) {
    // The label is an empty Text, hidden afterwards, so both overloads yield a node with the same
    // structure.
    return Slider(Text({}), std::move(value), lower, upper).labelHidden();
}

Node Slider(Node label, Binding<double> value, double lower, double upper) {
    Node node = control(NodeKind::slider, std::move(label));
    node.lower = lower;
    node.upper = upper;
    // Copied as it is, without clamping: a bound 12 on a range of 0 to 10 is stored as 12.
    node.value = value.get();
    node.mutableInteraction().number = std::move(value);
    return node;
}

namespace {
Node field(NodeKind kind, Node label, Binding<std::string> text) {
    Node node = control(kind, std::move(label));
    // Same order as in Toggle: take the snapshot first, then give up the binding.
    node.text = text.get();
    node.mutableInteraction().text = std::move(text);
    return node;
}
} // namespace

Node TextField(Node label, Binding<std::string> text) {
    return field(NodeKind::textField, std::move(label), std::move(text));
}
Node SecureField(Node label, Binding<std::string> text) {
    return field(NodeKind::secureField, std::move(label), std::move(text));
}

Node ProgressView(std::optional<double> value, double total) {
    Node node(NodeKind::progress);
    node.upper = total;
    // The flag, not the number, tells a known value from a missing one, so a value of 0 still
    // counts as determinate. The value is not scaled: 3 of 12 is stored as value 3 and upper 12,
    // not 0.25.
    if (value) {
        node.flags |= kDeterminate;
        node.value = *value;
    }
    return node;
}

Node List(Node content) {
    Node node(NodeKind::list);
    node.children.push_back(std::move(content));
    return node;
}

Node List(Node content, Binding<std::optional<std::string>> selection) {
    // The one-argument overload builds the list; the flag then tells which of the two selection
    // bindings is filled, selection here or selections in the set overload.
    Node node = List(std::move(content));
    node.flags |= kSingleSelection;
    node.mutableInteraction().selection = std::move(selection);
    return node;
}

Node List(Node content, Binding<std::set<std::string>> selection) {
    Node node = List(std::move(content));
    node.flags |= kMultipleSelection;
    node.mutableInteraction().selections = std::move(selection);
    return node;
}

Node ToolbarItem(ToolbarPlacement placement, Node content) {
    Node node(NodeKind::toolbarItem);
    node.placement = placement;
    node.children.push_back(std::move(content));
    return node;
}

Node HelpButton(std::string anchor) {
    Node node(NodeKind::helpButton);
    node.text = std::move(anchor);
    return node;
}

Node RestrictionNotice(bool plural, bool managedByProfile) {
    Node node(NodeKind::restrictionNotice);
    // The two arguments are kept as flags as well as choosing the sentence. For example, plural
    // without a profile sets only kPlural and gives "Some settings are restricted by your
    // administrator."
    if (plural)
        node.flags |= kPlural;
    if (managedByProfile)
        node.flags |= kManagedByProfile;
    if (managedByProfile)
        node.text = plural ? KLLocalizedString("Some settings are managed by a configuration profile.",
                                               "Restriction notice for several settings")
                           : KLLocalizedString("This setting is managed by a configuration profile.",
                                               "Restriction notice for one setting");
    else
        node.text = plural ? KLLocalizedString("Some settings are restricted by your administrator.",
                                               "Restriction notice for several settings")
                           : KLLocalizedString("This setting is restricted by your administrator.",
                                               "Restriction notice for one setting");
    node.style = ForegroundStyle::secondary;
    return node;
}

} // namespace kl::ui
