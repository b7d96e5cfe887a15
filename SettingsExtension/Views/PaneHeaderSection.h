#pragma once

#include "Platform/Keelson/RestrictedSettingsOptions.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"

#include <optional>

namespace kl {

// The section that opens the pane: the application icon, what Keelson does, and the notice that a
// configuration profile locks settings when it locks any.
struct PaneHeaderSection {
    // Absent while no configuration snapshot is known.
    std::optional<RestrictedSettingsOptions> restrictedSettings;

    ui::Node body(ui::Context& context) const;
    bool operator==(const PaneHeaderSection&) const = default;
};

} // namespace kl
