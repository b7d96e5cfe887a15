#include "SettingsExtension/Views/PaneFooter.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Services/Workspace/Workspace.h"
#include "Platform/UI/Nodes.h"
#include "SettingsExtension/Views/PaneHelp.h"

namespace kl {

using namespace ui;

Node PaneFooter::body(Context&) const {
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
    Node help = Button(Label(KLLocalizedString("Help", "Help button"), "help-browser"), [] {
                    PaneHelp::open(PaneHelp::kPaneAnchor, *Workspace::shared());
                }).iconOnly();
    return HStack(std::move(main), Spacer(), std::move(help)).alignment(Alignment::center).spacing(10);
}

} // namespace kl
