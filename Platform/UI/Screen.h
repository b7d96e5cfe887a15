#pragma once

#include "Platform/UI/Node.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kl::ui {

// One thing stacked on a screen: the window's content, a sheet over it, or an alert.
struct Layer {
    enum class Kind : std::uint8_t { window, sheet, alert };

    Kind kind = Kind::window;
    NodeId id = 0;           // stable while it is presented (a sheet: its presenter and its item's identity)
    NodeId parent = 0;       // the layer it is shown on; 0 for the window
    std::uint64_t order = 0; // presentation order (nextPresentationOrder); 0 for the window
    Node root;               // window and sheet: the content

    // Alert.
    std::string title;
    std::string message;
    std::vector<AlertAction> actions; // each one dismisses the alert, then acts

    // Sheet: the window or the user closed it (Escape on a sheet without a cancel button, the close box).
    std::function<void()> close;
};

// What a render hands to a back end: the window's layer first, then sheets and alerts, bottom to top.
class Screen {
public:
    Screen() = default;
    Screen(const Screen& other)
        : layers(other.layers)
        , pass(other.pass) {}
    Screen(Screen&& other) noexcept
        : layers(std::move(other.layers))
        , pass(other.pass) {
        other.resetIndex();
    }
    Screen& operator=(const Screen& other) {
        layers = other.layers;
        pass = other.pass;
        resetIndex();
        return *this;
    }
    Screen& operator=(Screen&& other) noexcept {
        layers = std::move(other.layers);
        pass = other.pass;
        resetIndex();
        other.resetIndex();
        return *this;
    }

    std::vector<Layer> layers;
    std::uint64_t pass = 0; // render count

    const Layer* layer(NodeId id) const;
    // The node with that identity in any layer, or null. Indexed on first use after a render.
    const Node* find(NodeId id) const;
    // The layer that holds a node.
    const Layer* layerOf(NodeId node) const;

private:
    struct Entry {
        const Node* node;
        const Layer* layer;
    };
    void buildIndex() const;
    void resetIndex() noexcept {
        _index.clear();
        _indexed = false;
    }
    mutable std::unordered_map<NodeId, Entry> _index;
    mutable bool _indexed = false;
};

// The window layer's identity.
inline constexpr NodeId kWindowLayerID = 1;

} // namespace kl::ui
