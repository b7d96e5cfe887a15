#pragma once

#include "Platform/Foundation/Value.h"
#include "SettingsExtension/Extension/KLSettingsExtensionMain.h"

#include <optional>
#include <string>
#include <vector>

namespace kl::settingsapp {

// A request for the pane from the command line or from a second invocation.
struct HostRequest {
    enum class Kind { reveal, event };
    Kind kind = Kind::reveal;
    std::string key; // reveal: the anchor key, as given
    Data event;      // event: the descriptor's bytes

    static HostRequest reveal(std::string key) { return {Kind::reveal, std::move(key), {}}; }
    static HostRequest openEvent(Data bytes) { return {Kind::event, {}, std::move(bytes)}; }

    Dictionary dictionary() const;
    // Nullopt for anything that is not a request.
    static std::optional<HostRequest> fromDictionary(const Dictionary& dictionary);
    bool operator==(const HostRequest&) const = default;
};

// Dictionary form of a batch of requests, as one frame on the instance socket.
Dictionary requestsMessage(const std::vector<HostRequest>& requests);
std::optional<std::vector<HostRequest>> requestsFromMessage(const Dictionary& message);

// The host settings window's side of the pane: it loads the extension, gives it a host object, and turns
// the window's state and the requests it gets into the controller's calls. Main actor only.
class PaneHost final : public SettingsHostProtocol, public std::enable_shared_from_this<PaneHost> {
public:
    // `scene` is the extension's.
    explicit PaneHost(SettingsViewScene scene);

    const SettingsViewScene& scene() const { return _scene; }
    SettingsPaneView rootView() const { return _scene.content(); }

    // Hands the host object to the pane, and takes it back (the pane keeps it strongly).
    void attach();
    void detach();
    // The pane is shown (willSelect:) or left (didUnselect); repeated calls in the same state do nothing.
    void select();
    void unselect();
    bool isSelected() const { return _selected; }

    void perform(const HostRequest& request);

private:
    SettingsViewScene _scene;
    bool _selected = false;
};

} // namespace kl::settingsapp
