/*
 * Wires the pane together: one controller is made with the extension, and body() gives that same
 * controller both to the host and to the views the scene builds.
 */
#include "SettingsExtension/Extension/KLSettingsExtensionMain.h"

namespace kl {

KLSettingsExtensionMain::KLSettingsExtensionMain()
    : settingsPaneController(SettingsPaneController::make()) {}

SettingsViewScene KLSettingsExtensionMain::body() const {
    auto controller = settingsPaneController;
    return {controller, [controller] { return SettingsPaneView{controller}; }};
}

int KLSettingsExtensionMain::main(const std::function<int(const SettingsViewScene& scene)>& host) {
    const KLSettingsExtensionMain extension;
    return host(extension.body());
}

} // namespace kl
