#pragma once

#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"

namespace kl::ui::demo {

// A small settings screen that uses every part of the toolkit a script can drive: a list with a context
// menu and an accessory bar, a sheet with state of its own, an alert, a form with a toggle, a picker and a
// secure field, a drop target, the open panel, a window-toolkit alert and an authorization prompt.
struct DemoView {
    Node body(Context& context) const;
};

} // namespace kl::ui::demo
