#pragma once

#include "Platform/Runtime/Task.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/View.h"

#include <memory>

namespace kl {

class SettingsPaneController;

// The pane's root view: the main screen on the controller's state, and the task that keeps the snapshot
// current for as long as the view is on screen. Any change of the controller's published properties renders
// it again.
struct SettingsPaneView {
    std::shared_ptr<SettingsPaneController> settingsPaneController;

    ui::Node body(ui::Context& context) const;

    // Reads the framework's stream and publishes each snapshot. A stream that ends or throws is started
    // again at once (no delay, no limit), keeping the last snapshot; only cancellation ends the loop.
    static Task<void> monitorModelStream(std::shared_ptr<SettingsPaneController> controller);
};

} // namespace kl
