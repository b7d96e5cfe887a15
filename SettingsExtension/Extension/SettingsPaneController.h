#pragma once

#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLCorvelEvent.h"
#include "Platform/Runtime/AsyncStream.h"
#include "Platform/UI/Binding.h"
#include "SettingsExtension/Extension/ObservableObject.h"
#include "SettingsExtension/Extension/SettingsProtocol.h"
#include "SettingsExtension/Views/MainSettingsView.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kl {

// The object the host drives: it owns the pane's live state (the configuration every screen writes, the
// latest snapshot, a pending host event and a pending deep-link anchor) and publishes changes of the last
// three. It never calls the host. Its published properties are written on the main actor only.
class SettingsPaneController final : public SettingsProtocol,
                                     public std::enable_shared_from_this<SettingsPaneController> {
public:
    using DeepLinkAnchorKey = MainSettingsView::DeepLinkAnchorKey;
    // Where snapshots come from: the framework's stream of integrated view models, or a test's.
    using ModelStreamSource = std::function<AsyncThrowingStream<IntegratedViewModel>(
        std::shared_ptr<KLConfiguration> configuration)>;

    // A fresh AdminConfiguration and the framework's stream; or what prepareFirstSnapshot() started.
    static std::shared_ptr<SettingsPaneController> make();
    // Starts the framework's stream for the next make() on a thread of its own, so that its first snapshot
    // is read while the host sets up its window instead of after. For a host that calls make() next.
    static void prepareFirstSnapshot();
    static std::shared_ptr<SettingsPaneController> make(std::shared_ptr<KLConfiguration> configuration,
                                                        ModelStreamSource modelStreamSource);
    SettingsPaneController(const SettingsPaneController&) = delete;
    SettingsPaneController& operator=(const SettingsPaneController&) = delete;

    // The host's calls.
    std::shared_ptr<SettingsHostProtocol> settingsHost() const override;
    void setSettingsHost(std::shared_ptr<SettingsHostProtocol> host) override;
    void willSelect(std::function<void()> completion) override;
    void didUnselect() override;
    void handleOpenParameterWithCeDesc(const CEDescCodable& ceDesc) override;
    void revealElementForKey(const std::string& key) override;

    const std::shared_ptr<KLConfiguration>& configuration() const { return _configuration; }
    AsyncThrowingStream<IntegratedViewModel> makeModelStream() const;

    // Published: every assignment tells the observers first, then stores.
    const ObjectWillChangePublisher& objectWillChange() const { return _objectWillChange; }
    const std::optional<IntegratedViewModel>& integratedViewModel() const {
        return _integratedViewModel.get();
    }
    void setIntegratedViewModel(std::optional<IntegratedViewModel> value);
    const std::optional<KLCorvelEvent>& pendingCorvelEvent() const { return _pendingCorvelEvent.get(); }
    void setPendingCorvelEvent(std::optional<KLCorvelEvent> value);
    const std::optional<DeepLinkAnchorKey>& deepLinkAnchorKey() const { return _deepLinkAnchorKey.get(); }
    void setDeepLinkAnchorKey(std::optional<DeepLinkAnchorKey> value);

    // Two-way bindings to the published properties, for the main screen; they keep the controller alive.
    ui::Binding<std::optional<IntegratedViewModel>> integratedViewModelBinding();
    ui::Binding<std::optional<KLCorvelEvent>> pendingCorvelEventBinding();
    ui::Binding<std::optional<DeepLinkAnchorKey>> deepLinkAnchorKeyBinding();

    // The anchor whose raw value is exactly `key`.
    static std::optional<DeepLinkAnchorKey> anchorKey(std::string_view key);

private:
    SettingsPaneController(std::shared_ptr<KLConfiguration> configuration,
                           ModelStreamSource modelStreamSource);
    void handleOpenParameter(const CEDescCodable& ceDesc);
    void revealElement(const std::string& key);

    ObjectWillChangePublisher _objectWillChange;
    std::atomic<std::shared_ptr<SettingsHostProtocol>> _settingsHost;
    const std::shared_ptr<KLConfiguration> _configuration;
    ModelStreamSource _modelStreamSource;
    Published<std::optional<IntegratedViewModel>> _integratedViewModel{_objectWillChange, std::nullopt};
    Published<std::optional<KLCorvelEvent>> _pendingCorvelEvent{_objectWillChange, std::nullopt};
    Published<std::optional<DeepLinkAnchorKey>> _deepLinkAnchorKey{_objectWillChange, std::nullopt};
};

} // namespace kl
