#pragma once

#include "Platform/Keelson/ConfigurationViewModel.h"
#include "Platform/Keelson/DestinationViewModel.h"
#include "Platform/Keelson/ExcludedItemViewModel.h"
#include "Platform/Keelson/SortedDictionary.h"
#include "Platform/UI/Binding.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"
#include "SettingsExtension/Views/OptionsViewAction.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl {

class SettingsFlowPerformer;

// Stand-ins for the views the main screen will show in these places: each gets what the real view will
// get and shows the least that lets a user see where they are and get out again.

// Where the destination list goes: the destinations' names.
struct DestinationListPlaceholder {
    SortedDictionary<std::string, DestinationViewModel> configuredDestinations;
    ConfigurationViewModel configurationViewModel;
    std::optional<std::vector<ExcludedItemViewModel>> excludedItemViewModels;
    std::shared_ptr<SettingsFlowPerformer> flowPerformer;

    ui::Node body(ui::Context& context) const;
    bool operator==(const DestinationListPlaceholder& other) const {
        return configuredDestinations == other.configuredDestinations &&
               configurationViewModel == other.configurationViewModel &&
               excludedItemViewModels == other.excludedItemViewModels;
    }
};

// Where the options sheet goes: it receives the bindings and the action handler of the real one.
struct OptionsPlaceholder {
    ui::Binding<std::optional<double>> automaticBackupsInterval;
    ui::Binding<ConfigurationViewModel::Flags> configurationViewModelFlags;
    std::optional<std::vector<ExcludedItemViewModel>> excludedItemViewModels;
    RestrictedSettingsOptions restrictedSettings;
    std::function<void(OptionsViewAction)> actionHandler;
    ui::Node body(ui::Context& context) const;
};

} // namespace kl
