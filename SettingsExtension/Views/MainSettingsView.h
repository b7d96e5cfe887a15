#pragma once

#include "Platform/Keelson/ConfigurationViewModel.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLCorvelEvent.h"
#include "Platform/Runtime/Task.h"
#include "Platform/UI/Binding.h"
#include "Platform/UI/Context.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/State.h"
#include "SettingsExtension/SettingsFlows/SettingsFlowPerformer.h"
#include "SettingsExtension/Views/Authenticatable.h"
#include "SettingsExtension/Views/OptionsViewAction.h"
#include "SettingsExtension/Views/PaneFooter.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kl {

// A failed configuration write or exclusion change made from the pane's own controls: logged (tag
// "MainSettingsView"), never shown.
void logSettingsSaveError(const Error& error);

// The pane's only top-level screen: the header, the warning about destinations that are not recommended,
// the destination list and the footer, over which it presents at most one sheet. It is the pane's flow
// performer: every flow action is carried out here.
//
// The value the host makes holds the configuration and the bindings to the controller's published
// properties. On screen it is attached to its view state (the presented sheet) and its window; the attached
// copy, shared, is what flows and closures keep, so that a flow outlives the render that started it.
class MainSettingsView final : public SettingsFlowPerformer,
                               public Authenticatable,
                               public std::enable_shared_from_this<MainSettingsView> {
public:
    enum class DeepLinkAnchorKey { options, chooseDestination };
    static constexpr std::array<DeepLinkAnchorKey, 2> kAllDeepLinkAnchorKeys{
        DeepLinkAnchorKey::options, DeepLinkAnchorKey::chooseDestination};
    static std::string_view rawValue(DeepLinkAnchorKey key);
    // Exact, case-sensitive: "options" or "chooseDestination".
    static std::optional<DeepLinkAnchorKey> deepLinkAnchorKey(std::string_view rawValue);

    using ResponseHandler = std::function<void(std::optional<Settings::FlowResponse>)>;

    // The one sheet shown over the pane. Its identity is its case, so a new value of the same case (a new
    // progress message) updates the shown sheet in place.
    class Sheet {
    public:
        struct ChooseDestination {
            ResponseHandler handler;
        };
        struct DestinationOptions {
            std::string volumeViewModelID;
            bool requireHint = false;
            bool hasExistingPassword = false;
            ResponseHandler responseHandler;
        };
        struct PreparationProgress {
            std::string message;
            std::optional<double> fractionDone;
            std::function<void()> cancelHandler;
        };
        struct Options {};
        using Payload = std::variant<ChooseDestination, DestinationOptions, PreparationProgress, Options>;

        // What a sheet that a flow waits on shares with its copies: whether its handler has run.
        struct Presentation {
            std::atomic<bool> answered{false};
        };

        explicit Sheet(Payload payload, std::shared_ptr<Presentation> presentation = nullptr)
            : _payload(std::move(payload))
            , _presentation(std::move(presentation)) {}

        // "chooseDestinationSheet", "destinationOptionsSheet", "preparationProgressSheet", "optionsSheet".
        std::string_view id() const;
        const Payload& payload() const { return _payload; }
        template <class Case>
        const Case* as() const {
            return std::get_if<Case>(&_payload);
        }
        const Presentation* presentation() const { return _presentation.get(); }
        // Copies of one presented sheet (the same waiting handler).
        bool isSamePresentation(const Sheet& other) const {
            return _presentation && _presentation == other._presentation;
        }
        // Ends the wait of the flow behind the sheet as a cancel would, unless its handler ran already.
        void abandon() const;

    private:
        Payload _payload;
        std::shared_ptr<Presentation> _presentation;
    };

    MainSettingsView(std::shared_ptr<KLConfiguration> configuration,
                     ui::Binding<std::optional<IntegratedViewModel>> integratedViewModel,
                     ui::Binding<std::optional<KLCorvelEvent>> pendingCorvelEvent,
                     ui::Binding<std::optional<DeepLinkAnchorKey>> deepLinkAnchorKey);

    ui::Node body(ui::Context& context) const;

    // This screen attached to the view state and window of the view whose context it is: what body renders
    // and what flows perform on. (A test view may attach it to show it and keep the performer.)
    std::shared_ptr<MainSettingsView> attached(ui::Context& context) const;
    // The screen's tree; on an attached screen only.
    ui::Node content() const;

    // SettingsFlowPerformer. Only an attached screen performs.
    std::shared_ptr<KLConfiguration> configuration() const override { return _configuration; }
    Task<std::optional<Settings::FlowResponse>> operator()(Settings::FlowAction action) override;
    Task<bool> warnAboutQuoinObsoletionIfNeeded(std::string volumeViewModelID) override;

    // Authenticatable.
    ui::CurrentWindowAction withCurrentWindow() const override { return _withCurrentWindow; }

    const ui::Binding<std::optional<IntegratedViewModel>>& integratedViewModel() const {
        return _integratedViewModel;
    }
    const ui::Binding<std::optional<KLCorvelEvent>>& pendingCorvelEvent() const {
        return _pendingCorvelEvent;
    }
    const ui::Binding<std::optional<DeepLinkAnchorKey>>& deepLinkAnchorKey() const {
        return _deepLinkAnchorKey;
    }
    std::optional<Sheet> presentedSheet() const;

    // The options sheet's bindings into the snapshot's configuration view model. A write shows at once in
    // the local snapshot and is then saved, after an administrator authenticated, as it was right after
    // the edit.
    ui::Binding<std::optional<double>> automaticBackupsIntervalBinding() const;
    ui::Binding<ConfigurationViewModel::Flags> configurationViewModelFlagsBinding() const;
    void handleOptionsAction(OptionsViewAction action) const;
    // The stored interval and battery flag back in the local snapshot (after a refused or failed save).
    void showStoredOptions() const;
    void handleFooterAction(PaneFooter::Action action) const;

    // The add-destination flow of the footer and the chooseDestination anchor: choose a volume, prepare it,
    // save it and ask for its first backup.
    Task<void> chooseAndPrepareDestination();
    // A performer on this screen for a flow that authenticated when it began (the list's add button, a host
    // event): its options sheet does not ask again.
    std::shared_ptr<MainSettingsView> authenticatedFlowPerformer() const;

private:
    static Task<std::optional<Settings::FlowResponse>> perform(std::shared_ptr<MainSettingsView> self,
                                                               Settings::FlowAction action);
    static Task<std::optional<Settings::FlowResponse>>
    presentDestinationOptions(std::shared_ptr<MainSettingsView> self,
                              Settings::ChooseDestinationOptions options);
    static Task<std::optional<Settings::FlowResponse>>
    chooseDestinationVolume(std::shared_ptr<MainSettingsView> self,
                            std::shared_ptr<const Sheet::Presentation>* presented = nullptr);
    static Task<std::optional<Settings::FlowResponse>> showAlert(std::shared_ptr<MainSettingsView> self,
                                                                 ui::HostAlert alert);
    static Task<void> saveDestination(std::shared_ptr<MainSettingsView> self, Settings::SaveDestination save);
    static void startBackup(const std::shared_ptr<MainSettingsView>& self, Settings::StartBackup start);
    static Task<bool> warnAboutQuoinObsoletion(std::shared_ptr<MainSettingsView> self,
                                               std::string volumeViewModelID);
    static Task<void> applyDeepLinkAnchor(std::shared_ptr<MainSettingsView> self);
    // Carries out the pending host event once the snapshot has what it needs; see corvelEventIsReady.
    static Task<void> handleCorvelEvent(std::shared_ptr<MainSettingsView> self);
    static Task<void> runCorvelEventFlow(std::shared_ptr<MainSettingsView> self, KLCorvelEvent event);
    static Task<void> addExcludedURLs(std::shared_ptr<MainSettingsView> self, std::vector<URL> urls);
    static Task<void> addDestinationFlow(std::shared_ptr<MainSettingsView> self);

    std::shared_ptr<MainSettingsView> sharedSelf() const;
    // Whether the pending host event can be carried out with this snapshot (the render's own, not a copy).
    bool corvelEventIsReady(const std::optional<IntegratedViewModel>& snapshot) const;
    // Replaces the presented sheet; a sheet that goes away this way ends its flow's wait.
    void setSheet(std::optional<Sheet> sheet) const;
    // Clears the sheet only while it is the given presentation.
    void clearSheet(const Sheet::Presentation* presentation) const;
    // Stores the edit into the local snapshot and saves it; the write happens after authentication.
    void editConfigurationViewModel(const std::function<void(ConfigurationViewModel&)>& edit) const;
    ui::Node sheetContent(const Sheet& sheet) const;

    std::shared_ptr<KLConfiguration> _configuration;
    ui::Binding<std::optional<IntegratedViewModel>> _integratedViewModel;
    ui::Binding<std::optional<KLCorvelEvent>> _pendingCorvelEvent;
    ui::Binding<std::optional<DeepLinkAnchorKey>> _deepLinkAnchorKey;
    // Set when attached.
    ui::CurrentWindowAction _withCurrentWindow;
    std::optional<ui::State<std::optional<Sheet>>> _presentedSheet;
    bool _flowIsAuthenticated = false;
};

} // namespace kl
