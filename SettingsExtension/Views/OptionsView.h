#pragma once

#include "Platform/Keelson/ConfigurationViewModel.h"
#include "Platform/Keelson/ExcludedItemViewModel.h"
#include "Platform/Keelson/RestrictedSettingsOptions.h"
#include "Platform/UI/Binding.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"
#include "SettingsExtension/Views/OptionsViewAction.h"

#include <functional>
#include <optional>
#include <vector>

namespace kl {

// The options sheet: how often backups run, whether they run on battery power, and what is excluded from
// every destination. It edits the two bindings and hands everything else to its owner.
struct OptionsView {
    using Action = OptionsViewAction;

    // Seconds between automatic backups; none: backups run only when started by hand.
    ui::Binding<std::optional<double>> automaticBackupsInterval;
    // Only backUpOnBattery is edited here; other flags are kept as they are.
    ui::Binding<ConfigurationViewModel::Flags> configurationViewModelFlags;
    // None while they are being loaded.
    std::optional<std::vector<ExcludedItemViewModel>> excludedItemViewModels;
    RestrictedSettingsOptions restrictedSettings;
    std::function<void(Action)> actionHandler;

    ui::Node body(ui::Context& context) const;
};

// The frequency picker, its hint, and the battery toggle while backups are automatic on a computer with a
// battery.
struct SchedulingOptionsView {
    ui::Binding<std::optional<double>> automaticBackupsInterval;
    ui::Binding<ConfigurationViewModel::Flags> configurationViewModelFlags;
    RestrictedSettingsOptions restrictedSettings;

    ui::Node body(ui::Context& context) const;
};

} // namespace kl
