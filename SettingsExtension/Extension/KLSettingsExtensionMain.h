#pragma once

#include "SettingsExtension/Extension/SettingsPaneController.h"
#include "SettingsExtension/Extension/SettingsPaneView.h"

#include <functional>
#include <memory>

namespace kl {

// The scene a settings pane gives its host: the object the host drives and a builder of the root view that
// shows in the host's window.
struct SettingsViewScene {
    std::shared_ptr<SettingsProtocol> settingsProtocolObject;
    std::function<SettingsPaneView()> content;
};

// The extension's main type: one controller for the life of the extension, and its scene.
struct KLSettingsExtensionMain {
    KLSettingsExtensionMain();

    std::shared_ptr<SettingsPaneController> settingsPaneController;

    SettingsViewScene body() const;

    // The extension's entry: makes the extension and hands its scene to the host, which runs it; the host's
    // exit status. An error escaping the host ends the process, as one escaping main would.
    static int main(const std::function<int(const SettingsViewScene& scene)>& host);
};

} // namespace kl
