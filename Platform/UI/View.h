#pragma once

#include "Platform/UI/Node.h"

#include <concepts>
#include <memory>
#include <typeinfo>
#include <utility>

namespace kl::ui {

class Context;

// A view is a value with `Node body(Context&) const`. Its identity is its place in the tree (or the key
// given with Node::id); its state lives in the host under that identity. A view type with == is
// rendered again only when it differs from its last value, its own or a descendant's state changed, or
// what it inherits changed; give it == over the fields its body reads (closures that do the same thing
// may be left out).
template <class V>
concept ViewValue = requires(const V& view, Context& context) {
    { view.body(context) } -> std::convertible_to<Node>;
};

class AnyView {
public:
    virtual ~AnyView() = default;
    virtual Node body(Context& context) const = 0;
    virtual const std::type_info& type() const = 0;
    // Whether `other` is an equal value of the same view type; false for types without ==.
    virtual bool equals(const AnyView& other) const = 0;
};

template <ViewValue V>
class ViewHolder final : public AnyView {
public:
    explicit ViewHolder(V view)
        : _view(std::move(view)) {}
    Node body(Context& context) const override { return _view.body(context); }
    const std::type_info& type() const override { return typeid(V); }
    bool equals(const AnyView& other) const override {
        if constexpr (std::equality_comparable<V>)
            return other.type() == typeid(V) && static_cast<const ViewHolder&>(other)._view == _view;
        else
            return false;
    }
    const V& value() const { return _view; }

private:
    V _view;
};

// A view as a node of a tree; modifiers on it apply to the root of its body.
template <ViewValue V>
Node view(V value) {
    Node node(NodeKind::view);
    node.view = std::make_shared<const ViewHolder<V>>(std::move(value));
    return node;
}

} // namespace kl::ui
