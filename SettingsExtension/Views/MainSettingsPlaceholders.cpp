/*
 * Draws two minimal views: a section listing the destinations' display names, and an options sheet
 * whose Done button sends Dismiss through its action handler. Neither keeps state, and closing the
 * sheet is left to whoever owns the handler.
 */
#include "SettingsExtension/Views/MainSettingsPlaceholders.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/UI/Nodes.h"

namespace kl {

using namespace ui;

Node DestinationListPlaceholder::body(Context&) const {
    // Rows are identified by the dictionary key, so destinations with equal names stay separate
    // rows.
    return Section(ForEach(
                       configuredDestinations, [](const auto& entry) { return entry.first; },
                       [](const auto& entry) { return Text(entry.second.displayName); }))
        .header(Text(KLLocalizedString("Backup Disks", "Header of the destination list")));
}

Node OptionsPlaceholder::body(Context&) const {
    // Copied so that the button's closure owns the handler and does not refer to this view value.
    auto handler = actionHandler;
    return VStack(Text(KLLocalizedString("Options", "Title of the options sheet")).font(Font::headline),
                  HStack(Spacer(), Button(KLLocalizedString("Done", "Button that closes the options sheet"),
                                          [handler] {
                                              if (handler)
                                                  handler({OptionsViewAction::Dismiss{}});
                                          })
                                       .keyboardShortcut(KeyboardShortcut::defaultAction())))
        .alignment(Alignment::leading)
        .padding();
}

} // namespace kl
