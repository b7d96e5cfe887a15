#pragma once

#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/VolumeViewModel.h"
#include "Platform/UI/Binding.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"
#include "SettingsExtension/SettingsFlows/FlowResponse.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kl {

class KLConfiguration;

// The second sheet of adding a destination: what the chosen volume is, why it may not be a good choice,
// encryption (a new password twice and a hint, or the password of a backup that is already encrypted) and
// the disk usage limit. It answers once with the chosen options, or with no response for Cancel.
struct DestinationOptionsView {
    std::optional<VolumeViewModel> volumeViewModel;
    // Read only for the capacity a new destination should have.
    ui::Binding<std::optional<IntegratedViewModel>> integratedViewModel;
    bool requireHint = false;
    // The destination holds an encrypted backup already: only its password is asked for.
    bool hasExistingPassword = false;
    std::optional<int64_t> quota; // bytes; the sheet's starting limit, none: no limit
    std::function<void(std::optional<Settings::FlowResponse>)> actionHandler;
    // For the warning about volumes of a kind that is not recommended; null: no such warning.
    std::shared_ptr<const KLConfiguration> configuration;

    ui::Node body(ui::Context& context) const;
};

// The volume being set up: its icon, name, server and description.
struct VolumeInfoSection {
    VolumeViewModel volumeViewModel;

    ui::Node body(ui::Context& context) const;
    bool operator==(const VolumeInfoSection&) const = default;
};

// The disk usage limit: none, or a part of the volume chosen with a slider (5 % to all of it). A custom
// value is kept while "None" is chosen, so that choosing "Custom" again brings it back. Shows nothing when
// `maxQuota` is not positive: there is no capacity to take a part of.
struct QuotaSection {
    ui::Binding<std::optional<int64_t>> quota;
    int64_t maxQuota = 0; // bytes: the volume's capacity

    ui::Node body(ui::Context& context) const;
};

// The sheet shown while a destination is being prepared: what is being done, how far it is, and a cancel
// button while the running step can be stopped. Each progress report makes a new value; it keeps no state.
struct PreparationProgressView {
    std::string message;                 // already localized by the reporter
    std::optional<double> fractionDone;  // 0 … 1; none: the reporter cannot measure it
    std::function<void()> cancelHandler; // none: the step cannot be cancelled

    ui::Node body(ui::Context& context) const;
};

} // namespace kl
