#pragma once

#include "Platform/UI/Binding.h"
#include "Platform/UI/Node.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The factory functions that make nodes, so that a body reads like the layout it describes:
//
//     return Form(
//         Section(
//             Toggle(Label("Encrypt Backup"), encrypt.binding()),
//             when(encrypt.get(), SecureField(Label("New Password"), password.binding()))))
//         .grouped();
//
// Children are taken by value and moved, never copied. when(condition, node) keeps a place for a node that
// is not always there, so that its siblings keep their identities (and their state) either way.

namespace kl::ui {

namespace detail {
template <class... Children>
Node container(NodeKind kind, Children&&... children) {
    Node node(kind);
    node.children.reserve(sizeof...(Children));
    (node.children.push_back(std::forward<Children>(children)), ...);
    return node;
}
} // namespace detail

// Text as given (already localized or not meant to be).
Node Text(std::string text);
// Text looked up in the localization tables by its English key.
Node LocalizedText(std::string_view english, std::string_view comment = {});

// A title with an optional freedesktop icon name; more lines follow as further children (label groups).
Node Label(std::string title, std::string systemImage = {});
template <class... Lines>
Node LabelLines(Node icon, Lines&&... lines) {
    Node node = detail::container(NodeKind::label, std::forward<Lines>(lines)...);
    if (icon.kind != NodeKind::empty)
        node.addSlot(NodeKind::icon, std::move(icon));
    return node;
}

Node SystemImage(std::string name);
Node ApplicationIcon();
Node DiskIcon(std::string name);
Node FileIcon(std::string path);

Node Spacer();
Node Empty();
inline Node when(bool condition, Node node) {
    return condition ? std::move(node) : Empty();
}

template <class... Children>
Node VStack(Children&&... children) {
    return detail::container(NodeKind::vstack, std::forward<Children>(children)...);
}
template <class... Children>
Node HStack(Children&&... children) {
    return detail::container(NodeKind::hstack, std::forward<Children>(children)...);
}
template <class... Children>
Node Form(Children&&... children) {
    return detail::container(NodeKind::form, std::forward<Children>(children)...).grouped();
}
template <class... Children>
Node Section(Children&&... children) {
    return detail::container(NodeKind::section, std::forward<Children>(children)...);
}
// Children spliced into the parent: for children made in a loop.
Node Group(std::vector<Node> children);
template <class... Children>
Node GroupOf(Children&&... children) {
    return detail::container(NodeKind::group, std::forward<Children>(children)...);
}

// One keyed child per element; inside a list each is a row identified (and selected) by its key.
template <class Range, class IdOf, class Build>
Node ForEach(const Range& items, IdOf idOf, Build build) {
    Node node(NodeKind::group);
    if constexpr (requires { items.size(); })
        node.children.reserve(items.size());
    for (const auto& item : items)
        node.children.push_back(build(item).id(std::string(idOf(item))));
    return node;
}

// Buttons: a title, or a label node.
Node Button(std::string title, std::function<void()> action);
Node Button(Node label, std::function<void()> action);

Node Toggle(Node label, Binding<bool> isOn);
Node Toggle(std::string title, Binding<bool> isOn);

// A picker over values of any comparable type; the choice shown is the first option equal to the bound value.
template <class T>
Node Picker(Node label, Binding<T> selection, std::vector<std::pair<std::string, T>> options) {
    Node node(NodeKind::picker);
    node.setLabel(std::move(label));
    const T current = selection.get();
    node.value = -1;
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (node.value < 0 && options[i].second == current)
            node.value = static_cast<double>(i);
        Node option(NodeKind::option);
        option.text = options[i].first;
        node.children.push_back(std::move(option));
    }
    auto values = std::make_shared<const std::vector<std::pair<std::string, T>>>(std::move(options));
    node.mutableInteraction().choice = Binding<int>(
        [values, selection] {
            const T now = selection.get();
            for (std::size_t i = 0; i < values->size(); ++i)
                if ((*values)[i].second == now)
                    return static_cast<int>(i);
            return -1;
        },
        [values, selection](int index) {
            if (index >= 0 && static_cast<std::size_t>(index) < values->size())
                selection.set((*values)[static_cast<std::size_t>(index)].second);
        });
    return node;
}

// Continuous unless given a step.
Node Slider(Binding<double> value, double lower, double upper);
Node Slider(Node label, Binding<double> value, double lower, double upper);

Node TextField(Node label, Binding<std::string> text);
Node SecureField(Node label, Binding<std::string> text);

// Determinate with a value of `total`; indeterminate (linear) without one.
Node ProgressView(std::optional<double> value, double total = 1.0);

// A list with rows (keyed children, see ForEach) and other children (placeholders) as they come.
Node List(Node content);
Node List(Node content, Binding<std::optional<std::string>> selection);
Node List(Node content, Binding<std::set<std::string>> selection);

Node ToolbarItem(ToolbarPlacement placement, Node content);

Node HelpButton(std::string anchor);
// The notice that settings are locked: `plural` for several settings, `byProfile` when a configuration
// profile manages them.
Node RestrictionNotice(bool plural, bool managedByProfile);

} // namespace kl::ui
