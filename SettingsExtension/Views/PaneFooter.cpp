#include "SettingsExtension/Views/PaneFooter.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Services/Workspace/Workspace.h"
#include "Platform/UI/HostAlert.h"
#include "Platform/UI/Nodes.h"
#include "SettingsExtension/Utility/KeelsonSettingsAlert.h"
#include "SettingsExtension/Views/PaneHelp.h"

namespace kl {

using namespace ui;

namespace {

// On the window the pane is in, above the sheet that may have come up meanwhile.
void showHelpFailure(const CurrentWindowAction& withCurrentWindow, const Error& error) {
    withCurrentWindow([error](std::shared_ptr<Window> window) {
        if (!window)
            return;
        const auto sheet = window->attachedSheet();
        (sheet ? sheet : window)->beginAlertSheet(keelsonSettingsAlertWithError(error), [](ModalResponse) {});
    });
}

} // namespace

Node PaneFooter::body(Context& context) const {
    auto handler = actionHandler;
    auto send = [handler](Action action) {
        return [handler, action] {
            if (handler)
                handler(action);
        };
    };
    Node main = hasDestinations
                    ? Button(KLLocalizedString("Options…", "Options button"), send(Action::showOptions))
                    : Button(KLLocalizedString("Add Backup Disk…", "Add backup disk button"),
                             send(Action::addABackupDisk))
                          .disabled(restrictAddDestinations);
    // A plain button rather than the toolkit's help button, which carries no action of its own: this one
    // opens our own help page through the workspace wherever the pane runs.
    Node help = Button(Label(KLLocalizedString("Help", "Help button"), "help-browser"),
                       [withCurrentWindow = context.withCurrentWindow()] {
                           PaneHelp::open(PaneHelp::kPaneAnchor, *Workspace::shared(),
                                          [withCurrentWindow](const Error& error) {
                                              showHelpFailure(withCurrentWindow, error);
                                          });
                       })
                    .iconOnly();
    return HStack(std::move(main), Spacer(), std::move(help)).alignment(Alignment::center).spacing(10);
}

} // namespace kl
