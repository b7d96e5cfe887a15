/*
 * Builds the pane's opening section from fixed localized text, adding the restriction notice when
 * the given restrictions are not empty.
 */
#include "SettingsExtension/Views/PaneHeaderSection.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/UI/Nodes.h"

namespace kl {

using namespace ui;

Node PaneHeaderSection::body(Context&) const {
    // An absent value and a present but empty set both count as unrestricted. has_value() has to
    // be tested first, since the dereference after it is valid for a present value alone.
    const bool restricted = restrictedSettings.has_value() && !restrictedSettings->isEmpty();
    return Section(LabelLines(
        ApplicationIcon().resizable().aspectFit().frame(64, 64),
        Text(KLLocalizedString("Keelson", "Title of the pane header")).font(Font::headline),
        Text(KLLocalizedString(
            "Keelson backs up your computer and keeps local snapshots and hourly backups for the past 24 "
            "hours, "
            "daily backups for the past month and weekly backups for all previous months. The oldest backups "
            "and any local snapshots are deleted as space is needed.",
            "Description in the pane header")),
        when(restricted, RestrictionNotice(true, true).foreground(ForegroundStyle::secondary))));
}

} // namespace kl
