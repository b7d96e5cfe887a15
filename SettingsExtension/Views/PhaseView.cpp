#include "SettingsExtension/Views/PhaseView.h"

#include "IPC/BackupDaemonMessenger.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/UI/Nodes.h"

namespace kl {

using namespace ui;

Node PhaseView::body(Context&) const {
    // Without a measurable fraction the bar is indeterminate; 0 is an empty bar, not an unknown one.
    Node progress = ProgressView(phase.totalProgressBarFraction, 1.0);
    // Straight to the daemon, not through the row: fire and forget, and the phase goes with the next
    // snapshot that comes without it.
    Node stop = Button(Label(KLLocalizedString("Stop backup", "Label for stop button"), "process-stop"),
                       [] { BackupDaemonMessenger().stopBackUpAttempt(); })
                    .iconOnly()
                    .borderless()
                    .role(ButtonRole::cancel)
                    .foreground(ForegroundStyle::secondary);
    return VStack(HStack(std::move(progress), std::move(stop)).alignment(Alignment::center),
                  Text(phase.phaseDescription(UIComponent::settings))
                      .font(Font::subheadline)
                      .foreground(ForegroundStyle::secondary)
                      .lineLimit(0)
                      .monospacedDigits()
                      .fixedSize(false, true))
        .alignment(Alignment::leading)
        .spacing(-2);
}

} // namespace kl
