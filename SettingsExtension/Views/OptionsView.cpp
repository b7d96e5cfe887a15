/*
 * Builds the form for backup options. The outer view arranges an optional restriction notice, the
 * scheduling section and the exclusion list, passing the same restrictions to both of the latter
 * and the action handler to the list. The scheduling section reads the interval binding on each
 * build and derives from it the picker's rows, the hint and whether the battery toggle appears.
 * Edits go straight back through the two bindings, while Done goes out through the handler.
 */
#include "SettingsExtension/Views/OptionsView.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/View.h"
#include "SettingsExtension/Views/ExcludedItemsView.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace kl {

using namespace ui;

namespace {

// In seconds, the unit of the stored interval. These whole numbers are exact as doubles, so the
// equality tests in frequencyChoices are reliable; a week is 604800.
constexpr double kHour = 3600;
constexpr double kDay = 86400;
constexpr double kWeek = 7 * kDay;

// An interval written by another program or an older version, named in the largest unit that divides it.
std::string otherIntervalText(double interval) {
    // The lower bound keeps zero from passing the divisibility tests below as "0 Days" (0.4
    // becomes 1), and the upper bound keeps llround within the range of long long.
    const auto seconds = static_cast<long long>(std::llround(std::clamp(interval, 1.0, 1e15)));
    const auto count = [seconds](long long unit) { return static_cast<long long>(seconds / unit); };
    if (seconds % static_cast<long long>(kDay) == 0)
        return stringWithFormat(KLLocalizedString("Automatically Every %lld Days", "Frequency picker option"),
                                count(static_cast<long long>(kDay)));
    // Units must be tried from largest to smallest: 90000 is no whole number of days but gives 25
    // hours, and 5400 falls through to 90 minutes.
    if (seconds % static_cast<long long>(kHour) == 0)
        return stringWithFormat(
            KLLocalizedString("Automatically Every %lld Hours", "Frequency picker option"),
            count(static_cast<long long>(kHour)));
    // Must precede the general minutes test, which 60 also passes and would word as "1 Minutes".
    if (seconds == 60)
        return KLLocalizedString("Automatically Every Minute", "Frequency picker option");
    if (seconds % 60 == 0)
        return stringWithFormat(
            KLLocalizedString("Automatically Every %lld Minutes", "Frequency picker option"), count(60));
    if (seconds == 1)
        return KLLocalizedString("Automatically Every Second", "Frequency picker option");
    return stringWithFormat(KLLocalizedString("Automatically Every %lld Seconds", "Frequency picker option"),
                            seconds);
}

// The four choices; a stored interval that is none of them is shown as a fifth, so that the picker never
// shows nothing chosen. Choosing another drops it.
std::vector<std::pair<std::string, std::optional<double>>> frequencyChoices(std::optional<double> current) {
    std::vector<std::pair<std::string, std::optional<double>>> choices = {
        {KLLocalizedString("Manually", "Frequency picker option"), std::nullopt},
        {KLLocalizedString("Automatically Every Hour", "Frequency picker option"), kHour},
        {KLLocalizedString("Automatically Every Day", "Frequency picker option"), kDay},
        {KLLocalizedString("Automatically Every Week", "Frequency picker option"), kWeek},
    };
    // The row carries the unrounded value although its label is rounded, so the picker can match
    // it to the binding: 7200 adds "Every 2 Hours". NaN differs from all three constants, so
    // isfinite is what keeps it out.
    if (current && *current != kHour && *current != kDay && *current != kWeek && std::isfinite(*current) &&
        *current > 0)
        choices.emplace_back(otherIntervalText(*current), *current);
    return choices;
}

// Membership of backUpOnBattery in the flags; the other flags pass through untouched.
Binding<bool> backUpOnBatteryBinding(Binding<ConfigurationViewModel::Flags> flags) {
    return Binding<bool>(
        [flags] { return flags.get().contains(ConfigurationViewModel::Flags::backUpOnBattery); },
        [flags](bool on) {
            // Read when the toggle changes, not when the binding is built, so flags changed in
            // between are not overwritten with old values.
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
    // A copy lets the button's closure work without holding this view.
    auto handler = actionHandler;
    return Form(when(!restrictedSettings.isEmpty(),
                     Section(RestrictionNotice(true, true).foreground(ForegroundStyle::secondary))),
                view(SchedulingOptionsView{automaticBackupsInterval, configurationViewModelFlags,
                                           restrictedSettings}),
                view(ExcludedItemsView{ExcludedItemsView::Kind::allDestinations(), excludedItemViewModels,
                                       restrictedSettings, actionHandler}))
        .toolbar(ToolbarItem(ToolbarPlacement::confirmationAction,
                             Button(KLLocalizedString("Done", "Done button for options sheet"), [handler] {
                                 // Calling an empty std::function throws, so without a handler
                                 // Done does nothing.
                                 if (handler)
                                     handler({OptionsViewAction::Dismiss{}});
                             }).keyboardShortcut(KeyboardShortcut::defaultAction())));
}

Node SchedulingOptionsView::body(Context&) const {
    const bool automatic = automaticBackupsInterval.get().has_value();
    // Asked at each build: a battery may be reported only after the sheet first appeared.
    const bool hasBattery = KLSystemInformation::hasInternalBattery();
    // A restricted control stays visible but disabled. The toggle disappears under manual backups
    // without its flag being written, so choosing an automatic interval again shows the flag as it
    // stands.
    return Section(
        Picker(LabelLines(Empty(), Text(KLLocalizedString("Backup Frequency", "")),
                          when(!automatic, Text(KLLocalizedString("To manually start a backup, select “Back "
                                                                  "Up Now” from the Keelson menu.",
                                                                  "")))),
               automaticBackupsInterval, frequencyChoices(automaticBackupsInterval.get()))
            .disabled(restrictedSettings.contains(RestrictedSettingsOptions::kBackupFrequency)),
        when(hasBattery && automatic,
             Toggle(KLLocalizedString("Back up on battery power", "Toggle in options sheet"),
                    backUpOnBatteryBinding(configurationViewModelFlags))
                 .disabled(restrictedSettings.contains(RestrictedSettingsOptions::kBackUpOnBattery))));
}

} // namespace kl
