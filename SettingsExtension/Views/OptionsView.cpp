#include "SettingsExtension/Views/OptionsView.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/View.h"
#include "SettingsExtension/Views/ExcludedItemsView.h"

#include <string>
#include <utility>

namespace kl {

using namespace ui;

namespace {

constexpr double kHour = 3600;
constexpr double kDay = 86400;
constexpr double kWeek = 7 * kDay;

std::vector<std::pair<std::string, std::optional<double>>> frequencyChoices() {
    return {
        {KLLocalizedString("Manually", "Frequency picker option"), std::nullopt},
        {KLLocalizedString("Automatically Every Hour", "Frequency picker option"), kHour},
        {KLLocalizedString("Automatically Every Day", "Frequency picker option"), kDay},
        {KLLocalizedString("Automatically Every Week", "Frequency picker option"), kWeek},
    };
}

// Membership of backUpOnBattery in the flags; the other flags pass through untouched.
Binding<bool> backUpOnBatteryBinding(Binding<ConfigurationViewModel::Flags> flags) {
    return Binding<bool>(
        [flags] { return flags.get().contains(ConfigurationViewModel::Flags::backUpOnBattery); },
        [flags](bool on) {
            ConfigurationViewModel::Flags value = flags.get();
            if (on)
                value.insert(ConfigurationViewModel::Flags::backUpOnBattery);
            else
                value.remove(ConfigurationViewModel::Flags::backUpOnBattery);
            flags.set(value);
        });
}

} // namespace

Node OptionsView::body(Context&) const {
    auto handler = actionHandler;
    return Form(when(!restrictedSettings.isEmpty(),
                     Section(RestrictionNotice(true, true).foreground(ForegroundStyle::secondary))),
                view(SchedulingOptionsView{automaticBackupsInterval, configurationViewModelFlags,
                                           restrictedSettings}),
                view(ExcludedItemsView{ExcludedItemsView::Kind::allDestinations(), excludedItemViewModels,
                                       restrictedSettings, actionHandler}))
        .toolbar(ToolbarItem(ToolbarPlacement::confirmationAction,
                             Button(KLLocalizedString("Done", "Done button for options sheet"), [handler] {
                                 if (handler)
                                     handler({OptionsViewAction::Dismiss{}});
                             }).keyboardShortcut(KeyboardShortcut::defaultAction())));
}

Node SchedulingOptionsView::body(Context&) const {
    const bool automatic = automaticBackupsInterval.get().has_value();
    // Asked at each build: a battery may be reported only after the sheet first appeared.
    const bool hasBattery = KLSystemInformation::hasInternalBattery();
    return Section(
        Picker(LabelLines(Empty(), Text(KLLocalizedString("Backup Frequency", "")),
                          when(!automatic, Text(KLLocalizedString("To manually start a backup, select “Back "
                                                                  "Up Now” from the Keelson menu.",
                                                                  "")))),
               automaticBackupsInterval, frequencyChoices())
            .disabled(restrictedSettings.contains(RestrictedSettingsOptions::kBackupFrequency)),
        when(hasBattery && automatic,
             Toggle(KLLocalizedString("Back up on battery power", "Toggle in options sheet"),
                    backUpOnBatteryBinding(configurationViewModelFlags))
                 .disabled(restrictedSettings.contains(RestrictedSettingsOptions::kBackUpOnBattery))));
}

} // namespace kl
