#pragma once

#include <functional>

class QWidget;

namespace kl::settingsapp {

// For start-up measurements: with KL_FIRST_PAINT_FD=N in the environment, the first time `window` has been
// painted while `ready` holds, one line "first-paint NANOSECONDS\n" (CLOCK_MONOTONIC) is written to file
// descriptor N, which is then closed. Without the variable nothing is installed and nothing costs.
void installFirstPaintProbe(QWidget* window, std::function<bool()> ready);

} // namespace kl::settingsapp
