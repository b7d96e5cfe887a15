#pragma once

#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/UI/Binding.h"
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
//
// It reads the configured destinations, the configuration view model and the exclusions from the
// screen's snapshot in place, and hands each row its destination shared with the previous render while
// it is unchanged: a render after one destination changed copies that destination alone, and the rows of
// the others compare equal at once and are not rendered again.
struct DestinationListView {
    ui::Binding<std::optional<IntegratedViewModel>> integratedViewModel;
    std::shared_ptr<SettingsFlowPerformer> flowPerformer;

    ui::Node body(ui::Context& context) const;
};

} // namespace kl
