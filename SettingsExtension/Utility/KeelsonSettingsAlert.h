#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/UI/HostAlert.h"

// Every alert of the pane looks alike: the pane's own icon. Callers set the texts and buttons.

// An empty informational alert.
kl::ui::HostAlert keelsonSettingsAlert();

// The toolkit's standard alert for the error (its description, recovery suggestion and recovery options),
// in critical style.
kl::ui::HostAlert keelsonSettingsAlertWithError(const kl::Error& error);
