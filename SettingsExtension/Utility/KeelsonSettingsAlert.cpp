#include "SettingsExtension/Utility/KeelsonSettingsAlert.h"

namespace {

// The toolkit's name for the application's own icon: the back ends draw the same picture that the icon
// service's applicationIcon() stands for, whether or not the desktop's icon theme has it installed.
constexpr char kApplicationIconName[] = "application";

} // namespace

kl::ui::HostAlert keelsonSettingsAlert() {
    kl::ui::HostAlert alert;
    alert.iconName = kApplicationIconName;
    alert.style = kl::ui::AlertStyle::informational;
    return alert;
}

kl::ui::HostAlert keelsonSettingsAlertWithError(const kl::Error& error) {
    kl::ui::HostAlert alert = kl::ui::HostAlert::forError(error);
    alert.iconName = kApplicationIconName;
    alert.style = kl::ui::AlertStyle::critical;
    return alert;
}
