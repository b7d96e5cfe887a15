#pragma once

#include "Platform/Keelson/VolumeViewModel.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"
#include "SettingsExtension/SettingsFlows/FlowResponse.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kl {

// The first sheet of adding a destination: the volumes on offer, one to pick, and a way to set it up or to
// cancel. Every press of either button answers through the handler (the flow decides what a second answer
// means); the selection lives in the view and goes with the sheet.
struct ChooseDestinationView {
    // In the backup core's order; not re-sorted here.
    std::vector<VolumeViewModel> availableVolumeViewModels;
    std::function<void(std::optional<Settings::FlowResponse>)> actionHandler;
    // Damaged files of the world: with nothing on offer they are the reason, not "no destinations".
    std::vector<std::string> damage = {};

    ui::Node body(ui::Context& context) const;

    // The first volume with that id; none without an id or when the offer no longer has it.
    static std::optional<VolumeViewModel> selectedVolume(const std::vector<VolumeViewModel>& volumes,
                                                         const std::optional<std::string>& selectedItemID);
};

} // namespace kl
