#pragma once

#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"

#include <functional>

namespace kl {

// The row under the pane's form: adding a first backup disk or the options, and the help button.
struct PaneFooter {
    enum class Action { showOptions, addABackupDisk };

    bool hasDestinations = false;
    // Adding destinations is locked by the managed profile.
    bool restrictAddDestinations = false;
    std::function<void(Action)> actionHandler;

    ui::Node body(ui::Context& context) const;
    // The handler does the same thing for every value a screen makes, so it is left out.
    bool operator==(const PaneFooter& other) const {
        return hasDestinations == other.hasDestinations &&
               restrictAddDestinations == other.restrictAddDestinations;
    }
};

} // namespace kl
