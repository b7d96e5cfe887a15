#pragma once

#include "Platform/Keelson/ConfigurationViewModel.h"
#include "Platform/Keelson/DestinationViewModel.h"
#include "Platform/Keelson/ExcludedItemViewModel.h"
#include "Platform/Keelson/SortedDictionary.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"
#include "SettingsExtension/SettingsFlows/SettingsFlowPerformer.h"
#include "SettingsExtension/Views/ConfiguredDestinationViewAction.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl {

// The configured destinations: one row each with single selection, an add and a remove button under the
// list, and the confirmation before a destination is forgotten. Every row's request is carried out here:
// configuration changes, messages to the daemon, backup starts and the follow-up of a failed backup.
struct DestinationListView {
    SortedDictionary<std::string, DestinationViewModel> configuredDestinations;
    ConfigurationViewModel configurationViewModel;
    std::optional<std::vector<ExcludedItemViewModel>> excludedItemViewModels;
    std::shared_ptr<SettingsFlowPerformer> flowPerformer;

    ui::Node body(ui::Context& context) const;
};

} // namespace kl
