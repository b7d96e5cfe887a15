/*
 * Builds the sheet's form and turns the two button presses into one optional response: a value
 * carries the volume to set up, an empty one says that nothing was chosen. The list writes the
 * picked id into view state, each render enables the button from that id, and the press looks the
 * id up once more with the same helper. The volumes decide what fills the form; the damage
 * sentences count only when there are none.
 */
#include "SettingsExtension/Views/ChooseDestinationView.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/View.h"
#include "SettingsExtension/Views/DamagedFilesNotice.h"
#include "SettingsExtension/Views/VolumeView.h"

#include <memory>

namespace kl {

using namespace ui;
using Settings::FlowResponse;

// Returns a copy, so the result does not depend on the vector. With volumes A and B, the id B
// gives B, and the id C runs through the list and gives none.
std::optional<VolumeViewModel>
ChooseDestinationView::selectedVolume(const std::vector<VolumeViewModel>& volumes,
                                      const std::optional<std::string>& selectedItemID) {
    if (!selectedItemID)
        return std::nullopt;
    for (const VolumeViewModel& volume : volumes)
        if (volume.id == *selectedItemID)
            return volume;
    return std::nullopt;
}

Node ChooseDestinationView::body(Context& context) const {
    auto selectedItemID = context.state<std::optional<std::string>>("selectedItemID", std::nullopt);
    // Shared by the closures of this render rather than copied into each.
    auto volumes = std::make_shared<const std::vector<VolumeViewModel>>(availableVolumeViewModels);
    // Tests for the volume, not just for an id: an id whose volume has left the offer keeps the
    // button disabled.
    const bool hasSelection = selectedVolume(*volumes, selectedItemID.get()).has_value();
    auto handler = actionHandler;
    auto answer = [handler](std::optional<FlowResponse> response) {
        // Calling an empty std::function throws, so a view without a handler drops its answers
        // here.
        if (handler)
            handler(std::move(response));
    };

    Node content;
    // Must come before the plain empty case, which would match as well. With one volume and
    // damage, the list is shown and the damage is not.
    if (volumes->empty() && !damage.empty()) {
        content = view(DamagedFilesNotice{damage});
    } else if (volumes->empty()) {
        content =
            VStack(Text(KLLocalizedString("No Available Keelson Destinations", ""))
                       .foreground(ForegroundStyle::secondary)
                       .maxWidthInfinity(),
                   Text(KLLocalizedString("Connect a suitable external drive or network storage device.", ""))
                       .font(Font::footnote)
                       .foreground(ForegroundStyle::secondary)
                       .maxWidthInfinity())
                .alignment(Alignment::center);
    } else {
        // A lone volume is chosen for the user each time the list comes on screen, so that Return sets it
        // up at once; of several, none is preferred.
        std::optional<std::string> lone;
        if (volumes->size() == 1)
            lone = volumes->front().id;
        content = List(ForEach(
                           *volumes, [](const VolumeViewModel& volume) { return volume.id; },
                           [](const VolumeViewModel& volume) { return view(VolumeView{volume}); }),
                       selectedItemID.binding())
                      .alternatingRows()
                      .onAppear([selectedItemID, lone] {
                          // hasSelection was worked out before this write, so the button becomes
                          // enabled only in a render that follows it.
                          if (lone)
                              selectedItemID.set(lone);
                      });
    }

    return Form(std::move(content))
        .toolbar(
            ToolbarItem(ToolbarPlacement::confirmationAction,
                        Button(KLLocalizedString("Set Up Disk…", "Action button in choose destination sheet"),
                               [answer, volumes, selectedItemID] {
                                   // What is selected when pressed, not when drawn.
                                   if (auto volume = selectedVolume(*volumes, selectedItemID.get()))
                                       answer(FlowResponse::choseVolumeToSetUp(std::move(*volume)));
                                   else
                                       answer(std::nullopt);
                               })
                            .keyboardShortcut(KeyboardShortcut::defaultAction())
                            .disabled(!hasSelection)),
            ToolbarItem(
                ToolbarPlacement::cancellationAction,
                Button(KLLocalizedString("Cancel", "Cancel button in choose destination sheet"), [answer] {
                    // The same answer as a set-up press whose volume is gone; the handler cannot
                    // tell the two apart.
                    answer(std::nullopt);
                }).keyboardShortcut(KeyboardShortcut::cancelAction())));
}

} // namespace kl
