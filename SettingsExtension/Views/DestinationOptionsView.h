#pragma once

#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"

#include <functional>
#include <optional>
#include <string>

namespace kl {

// The sheet shown while a destination is being prepared: what is being done, how far it is, and a cancel
// button while the running step can be stopped. Each progress report makes a new value; it keeps no state.
struct PreparationProgressView {
    std::string message;                 // already localized by the reporter
    std::optional<double> fractionDone;  // 0 … 1; none: the reporter cannot measure it
    std::function<void()> cancelHandler; // none: the step cannot be cancelled

    ui::Node body(ui::Context& context) const;
};

} // namespace kl
