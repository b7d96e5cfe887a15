/*
 * Draws one destination row and turns clicks in its menu, its exclusions sheet and the file picker
 * into actions for the handler. Which menu items exist follows from whether an activity runs,
 * whether it is a verification and whether the destination is on the network; restrictions only
 * disable items. Two booleans in view state drive the sheet and the picker: the sheet asks for the
 * picker by setting its flag, the row reacts to that change, and the picker's callback resets the
 * flag and shows the sheet again.
 */
#include "SettingsExtension/Views/ConfiguredDestinationView.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/View.h"
#include "SettingsExtension/Views/ExcludedItemsView.h"
#include "SettingsExtension/Views/HistoryView.h"
#include "SettingsExtension/Views/PhaseView.h"
#include "SettingsExtension/Views/VolumeView.h"

#include <utility>

namespace kl {

using namespace ui;

namespace {

using Action = ConfiguredDestinationViewAction;

// The format needs one object placeholder: “%@” with the name Archive becomes “Archive”.
std::string menuTitle(std::string_view format, const std::string& name) {
    return stringWithFormat(format, name);
}

} // namespace

Node ConfiguredDestinationView::body(Context& context) const {
    // The pointer is dereferenced unchecked, so a row must have a destination before its body is
    // built.
    const DestinationViewModel& destination = *destinationViewModel;
    const auto handler = actionHandler;
    // Wraps an action into a button closure with its own copies of handler and action, so that it
    // can outlive this call and run more than once.
    auto send = [handler](Action action) {
        return [handler, action = std::move(action)] {
            if (handler)
                handler(action);
        };
    };
    const bool blocked = destination.flags.contains(DestinationViewModel::Flags::disableBackupStarts);
    const bool backupsLocked = restrictedSettings.contains(RestrictedSettingsOptions::kBackupActions);
    const bool running = destination.lastPhase.has_value();
    // The check of running comes first because the phase may be read only when there is one.
    const bool verifying = running && destination.lastPhase->healthCheckInProgress();
    const bool network = destination.kind.isNetwork();
    auto showExclusionsSheet = context.state<bool>("showPerDestinationExclusionsSheet", false);
    auto showOpenPanel = context.state<bool>("showExclusionOpenPanelSheet", false);

    std::vector<Node> menu;
    // An idle network destination can offer backing up, excluding and verifying; a backing up one
    // offers only the skip; a verifying one only Skip Verification. A destination off the network
    // that is verifying gets no items at all.
    if (running && !verifying)
        menu.push_back(Button(KLLocalizedString("Skip this Backup", "Context menu item"),
                              send(Action{Action::StopBackupAttempt{}})));
    if (!running)
        menu.push_back(Button(menuTitle(KLLocalizedString("Back Up to “%@” Now", "Context menu item"),
                                        destination.displayName),
                              send(Action{Action::StartBackupAttempt{}}))
                           .disabled(blocked || backupsLocked));
    // Left out, not disabled, until the exclusions are loaded.
    if (!running && showPerDestinationExclusionsOption && excludedItemViewModelsLoaded)
        menu.push_back(
            Button(menuTitle(KLLocalizedString("Exclude Items from Backups to “%@”", "Context menu item"),
                             destination.displayName),
                   [showExclusionsSheet] { showExclusionsSheet.set(true); })
                .disabled(blocked || backupsLocked ||
                          restrictedSettings.contains(RestrictedSettingsOptions::kExclusions)));
    // Sends the same action as skipping a backup: one request stops either activity.
    if (network && verifying)
        menu.push_back(Button(KLLocalizedString("Skip Verification", "Context menu item"),
                              send(Action{Action::StopBackupAttempt{}})));
    if (network && !running)
        menu.push_back(Button(KLLocalizedString("Verify Backups", "Context menu item"),
                              send(Action{Action::StartHealthCheck{}}))
                           .disabled(blocked || backupsLocked));

    // Only the chosen branch is evaluated, so the phase is not dereferenced while idle. The
    // history gets the handler to send requests of its own.
    Node status = running ? view(PhaseView{*destination.lastPhase}).padding(EdgeInsets{-2, 0, 0, 0})
                          : view(HistoryView{destination, handler});
    Node row = HStack(diskIconImage(destination.icon).resizable().aspectFit().frame(32, 32),
                      VStack(Text(destination.displayName),
                             Text(destination.volumeDescription)
                                 .font(Font::subheadline)
                                 .foreground(ForegroundStyle::secondary)
                                 .monospacedDigits(),
                             std::move(status))
                          .alignment(Alignment::leading)
                          .spacing(2))
                   .alignment(Alignment::top);
    Node menuSlot(NodeKind::contextMenu);
    menuSlot.children = std::move(menu);
    row.attachSlot(std::move(menuSlot));

    // The exclusions of this destination alone. Asking its list for the file picker hides the sheet, shows
    // the picker on the same window and brings the sheet back when the picker closes, whatever the outcome.
    const std::string destinationID = destination.destinationID;
    // Runs after body has returned, hence captures by value. The id and the name are taken as
    // strings so that the whole destination need not be copied into the closure.
    auto exclusionsSheet = [=, loaded = excludedItemViewModelsLoaded, read = excludedItemViewModels,
                            restricted = restrictedSettings, name = destination.displayName]() -> Node {
        // No value means not loaded yet; an empty list means loaded, with nothing excluded.
        std::optional<std::vector<ExcludedItemViewModel>> excluded;
        if (loaded)
            excluded = read ? read() : std::vector<ExcludedItemViewModel>{};
        // The exclusions view does not say which destination an added URL is for, so the id is
        // supplied here. Kinds of action not listed are dropped.
        auto translate = [=](OptionsViewAction action) {
            if (auto* add = std::get_if<OptionsViewAction::AddExcludedURLs>(&action.payload)) {
                if (handler)
                    handler(Action{Action::AddExcludedURLs{add->urls, destinationID}});
            } else if (auto* remove =
                           std::get_if<OptionsViewAction::RemoveExcludedItemViewModel>(&action.payload)) {
                if (handler)
                    handler(Action{Action::RemoveExcludedItemViewModel{remove->item}});
            } else if (std::holds_alternative<OptionsViewAction::ShowOpenPanel>(action.payload)) {
                // Nothing is opened here: setting the second flag is what the row's onChange waits
                // for.
                showExclusionsSheet.set(false);
                showOpenPanel.set(true);
            }
        };
        return Form(view(ExcludedItemsView{ExcludedItemsView::Kind::singleDestination(name, destinationID),
                                           excluded, restricted, translate}))
            .toolbar(ToolbarItem(
                ToolbarPlacement::confirmationAction,
                Button(KLLocalizedString("Done", "Done button for per-destination exclusion sheet"),
                       [showExclusionsSheet] { showExclusionsSheet.set(false); })
                    .keyboardShortcut(KeyboardShortcut::defaultAction())));
    };
    const CurrentWindowAction withCurrentWindow = context.withCurrentWindow();
    // Also called when the flag goes back to false, which needs no work.
    Node shown = std::move(row).onChange(showOpenPanel.get(), [=](bool wanted) {
        if (!wanted)
            return;
        OpenPanel panel = exclusionOpenPanel([=](OpenPanel::Event event) {
            // The opening event must return early: falling out of the switch would clear the flag
            // and bring the sheet back while the picker is only just opening.
            switch (event.kind) {
            case OpenPanel::Event::Kind::willBeginSheetModal:
                showExclusionsSheet.set(false);
                return;
            case OpenPanel::Event::Kind::ok:
                if (handler)
                    handler(Action{Action::AddExcludedURLs{std::move(event.urls), destinationID}});
                break;
            default:
                break;
            }
            // Without this reset the next request would set true over true, and onChange would see
            // no change.
            showOpenPanel.set(false);
            showExclusionsSheet.set(true);
        });
        withCurrentWindow([panel](std::shared_ptr<Window> window) {
            if (window)
                panel.present(window);
        });
    });
    // Attached only while it shows, and last, so that the attachments before it keep their places: a sheet
    // in a row, even a hidden one, has the host render every row again on each pass. Taking it away closes
    // it as clearing its binding does.
    if (!showExclusionsSheet.get())
        return shown;
    return std::move(shown).sheet(showExclusionsSheet.binding(), std::move(exclusionsSheet));
}

// Compares pointers first and contents only when they differ. Two null destinations are equal; one
// null and one set are not.
bool ConfiguredDestinationView::operator==(const ConfiguredDestinationView& other) const {
    const bool sameDestination = destinationViewModel == other.destinationViewModel ||
                                 (destinationViewModel && other.destinationViewModel &&
                                  *destinationViewModel == *other.destinationViewModel);
    // A new field that affects the drawing has to be added here, or a row with a changed value
    // would still count as equal.
    return sameDestination && restrictedSettings == other.restrictedSettings &&
           showPerDestinationExclusionsOption == other.showPerDestinationExclusionsOption &&
           excludedItemViewModelsLoaded == other.excludedItemViewModelsLoaded;
}

} // namespace kl
