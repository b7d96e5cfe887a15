#pragma once

#include "Platform/UI/Screen.h"
#include "Platform/UI/Window.h"

#include <memory>

namespace kl::ui {

// What puts rendered screens in front of a user (a window system) or a test (the headless screen).
class Backend {
public:
    virtual ~Backend() = default;

    // Called on the main actor after every render with the whole screen. Nodes flagged kChanged or
    // kSubtreeChanged tell what differs from the previous screen; identities tell what is the same thing.
    // Closures in the screen are valid until the next present: look nodes up by identity at event time.
    virtual void present(const Screen& screen) = 0;

    // The window that shows a layer (kWindowLayerID for the window itself), or null when there is none yet.
    virtual std::shared_ptr<Window> windowForLayer(NodeId layer) = 0;
};

} // namespace kl::ui
