#pragma once

#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Runtime/Task.h"
#include "SettingsExtension/SettingsFlows/FlowAction.h"
#include "SettingsExtension/SettingsFlows/FlowResponse.h"

#include <memory>
#include <optional>
#include <string>

namespace kl {

// What a flow talks to for every piece of user interaction and every configuration change: the flow sends
// an action and awaits the optional response, `co_await performer(FlowAction::showAlert(alert))`. The pane's
// performer is the main screen; the flows never touch the user interface themselves.
//
// The performer must outlive the tasks of its calls (the calls are coroutines on it). Calls are made from
// main-actor tasks; a performer may hop to the main actor itself but must not rely on its caller for it.
class SettingsFlowPerformer {
public:
    virtual ~SettingsFlowPerformer() = default;

    // The configuration the performer's actions apply to.
    virtual std::shared_ptr<KLConfiguration> configuration() const = 0;

    // Performs the action; fails with what the action failed with (an authentication refused, a refused
    // configuration write, a Settings::Error).
    virtual Task<std::optional<Settings::FlowResponse>> operator()(Settings::FlowAction action) = 0;

    // True when the volume can only be used with existing backups and the user was warned; false when no
    // warning was needed or none could be shown. Never fails.
    virtual Task<bool> warnAboutQuoinObsoletionIfNeeded(std::string volumeViewModelID) = 0;
};

} // namespace kl
