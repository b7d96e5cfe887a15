#pragma once

#include "Platform/Keelson/DestinationViewModel.h"
#include "Platform/Keelson/ExcludedItemViewModel.h"
#include "Platform/Keelson/RestrictedSettingsOptions.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"
#include "SettingsExtension/Views/ConfiguredDestinationViewAction.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kl {

// One row of the destination list: the destination's icon, name and volume, then its history, or its phase
// while an activity runs, and a context menu with what fits its state. The row changes nothing itself:
// every request goes to its handler, which the list carries out.
struct ConfiguredDestinationView {
    using Action = ConfiguredDestinationViewAction;

    // Shared, unchanged, with the row of the previous render: equal rows compare by identity.
    std::shared_ptr<const DestinationViewModel> destinationViewModel;
    RestrictedSettingsOptions restrictedSettings;
    bool showPerDestinationExclusionsOption = false;
    // Whether the exclusions are loaded, and this destination's own (others are not shown here), read
    // only while its exclusions sheet shows: a row does not hold or compare them.
    bool excludedItemViewModelsLoaded = false;
    std::function<std::vector<ExcludedItemViewModel>()> excludedItemViewModels;
    std::function<void(Action)> actionHandler;

    ui::Node body(ui::Context& context) const;
    // Over everything but the closures, which the list makes for the same destination on every render.
    bool operator==(const ConfiguredDestinationView& other) const;
};

} // namespace kl
