#pragma once

namespace kl {
struct SettingsViewScene;
namespace ui {
class ViewHost;
}
} // namespace kl

class QWidget;

namespace kl::settingsapp {

// For start-up measurements: with KL_FIRST_PAINT_FD=N in the environment, once `window` is on screen showing
// the pane's first snapshot, one line "first-paint NANOSECONDS\n" (CLOCK_MONOTONIC) is written to file
// descriptor N, which is then closed. Without the variable nothing is installed and nothing costs. Main
// actor; `window` and `host` outlive the measurement or take it with them.
void installFirstPaintProbe(QWidget* window, const SettingsViewScene& scene, ui::ViewHost& host);

} // namespace kl::settingsapp
