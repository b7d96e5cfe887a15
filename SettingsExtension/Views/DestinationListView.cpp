#include "SettingsExtension/Views/DestinationListView.h"

#include "IPC/BackupDaemonMessenger.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/LimitedKeelsondConnection.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/State.h"
#include "Platform/UI/View.h"
#include "SettingsExtension/Utility/LastBackupErrorFollowUp.h"
#include "SettingsExtension/Utility/PreparationController.h"
#include "SettingsExtension/Views/Authenticatable.h"
#include "SettingsExtension/Views/ConfiguredDestinationView.h"
#include "SettingsExtension/Views/MainSettingsView.h"

#include <map>
#include <utility>

namespace kl {

using namespace ui;

namespace {

using Action = ConfiguredDestinationViewAction;

// What the list's controls and rows act on, shared by the closures of one render.
struct ListContext {
    SortedDictionary<std::string, DestinationViewModel> destinations;
    ConfigurationViewModel configurationViewModel;
    std::shared_ptr<SettingsFlowPerformer> performer;
    CurrentWindowAction withCurrentWindow;
    State<std::optional<std::string>> selectedDestinationID;
    State<bool> showForgetDestinationAlert;

    std::shared_ptr<KLConfiguration> configuration() const { return performer->configuration(); }
    std::optional<DestinationViewModel> selected() const {
        const auto id = selectedDestinationID.get();
        if (!id)
            return std::nullopt;
        const DestinationViewModel* found = destinations.find(*id);
        return found ? std::optional<DestinationViewModel>(*found) : std::nullopt;
    }
};

// A flow started behind one authentication is not asked again for its options.
std::shared_ptr<SettingsFlowPerformer>
authenticatedPerformer(const std::shared_ptr<SettingsFlowPerformer>& performer) {
    if (auto screen = std::dynamic_pointer_cast<MainSettingsView>(performer))
        return screen->authenticatedFlowPerformer();
    return performer;
}

void addDestination(const std::shared_ptr<const ListContext>& list) {
    spawn(
        MainActor::shared(),
        [](std::shared_ptr<const ListContext> list) -> Task<void> {
            auto performer = authenticatedPerformer(list->performer);
            auto add = [performer]() -> Task<void> { co_await kl::chooseAndPrepareDestination(performer); };
            // Made outside the co_await: g++ 12 destroys a temporary made inside one twice.
            auto authenticated = authenticateUIOperation(list->withCurrentWindow, std::move(add));
            try {
                co_await std::move(authenticated);
            } catch (...) {
                // A refused authentication and a flow's own end are logged where they happen.
            }
        },
        list);
}

void forget(const std::shared_ptr<const ListContext>& list, DestinationViewModel destination) {
    spawn(
        MainActor::shared(),
        [](std::shared_ptr<const ListContext> list, DestinationViewModel destination) -> Task<void> {
            auto steps = [list, destination]() -> Task<void> {
                const auto configuration = list->configuration();
                co_await configuration->removeDestination(destination.destinationID,
                                                          list->configurationViewModel);
                if (!configuration->backupDestinations())
                    configuration->setMenuExtraEnabled(false);
                list->selectedDestinationID.set(std::nullopt);
            };
            auto authenticated = authenticateUIOperation(list->withCurrentWindow, std::move(steps));
            std::optional<Error> failure;
            try {
                co_await std::move(authenticated);
            } catch (...) {
                failure = currentExceptionError();
            }
            if (failure)
                logSettingsSaveError(*failure);
        },
        list, std::move(destination));
}

// The last backup's error and what can be done about it, behind the list's own authentication.
void showErrorDetails(const std::shared_ptr<const ListContext>& list, DestinationViewModel destination) {
    CurrentWindowAction withCurrentWindow = list->withCurrentWindow;
    KLConfiguration::Authenticator authenticator =
        [withCurrentWindow](std::function<Task<void>()> operation) {
            return authenticateUIOperation(withCurrentWindow, std::move(operation));
        };
    spawn(
        MainActor::shared(),
        [](std::shared_ptr<SettingsFlowPerformer> performer, DestinationViewModel destination,
           KLConfiguration::Authenticator authenticator) -> Task<void> {
            try {
                co_await followUpAboutLastBackupError(std::move(performer), std::move(destination),
                                                      std::move(authenticator));
            } catch (...) {
                // What went wrong was shown or logged where it happened.
            }
        },
        list->performer, std::move(destination), std::move(authenticator));
}

// A row's request, carried out.
void dispatch(const std::shared_ptr<const ListContext>& list, const DestinationViewModel& destination,
              Action action) {
    const auto configuration = list->configuration();
    if (auto* add = std::get_if<Action::AddExcludedURLs>(&action.payload)) {
        spawn(
            MainActor::shared(),
            [](std::shared_ptr<KLConfiguration> configuration, Action::AddExcludedURLs add) -> Task<void> {
                std::optional<Error> failure;
                try {
                    co_await configuration->addExcludedURLs(add.urls, add.destinationID);
                } catch (...) {
                    failure = currentExceptionError();
                }
                if (failure) {
                    logSettingsSaveError(*failure);
                    co_return;
                }
                // The running backup would miss the new exclusions: it stops and starts again a minute later.
                BackupDaemonMessenger().stopBackUpAttempt();
                try {
                    co_await LimitedKeelsondConnection::startBackup(add.destinationID, 60,
                                                                    KLBackupOptions::suppressRotation);
                } catch (...) {
                }
            },
            configuration, std::move(*add));
    } else if (auto* remove = std::get_if<Action::RemoveExcludedItemViewModel>(&action.payload)) {
        spawn(
            MainActor::shared(),
            [](std::shared_ptr<KLConfiguration> configuration, ExcludedItemViewModel item) -> Task<void> {
                std::optional<Error> failure;
                try {
                    co_await configuration->removeExclusion(item.url, item.destinationUUID);
                } catch (...) {
                    failure = currentExceptionError();
                }
                if (failure)
                    logSettingsSaveError(*failure);
            },
            configuration, std::move(remove->item));
    } else if (std::holds_alternative<Action::StartBackupAttempt>(action.payload)) {
        spawn(
            MainActor::shared(),
            [](DestinationViewModel destination) -> Task<void> {
                try {
                    co_await destination.startBackup();
                } catch (...) {
                }
            },
            destination);
    } else if (std::holds_alternative<Action::StopBackupAttempt>(action.payload)) {
        BackupDaemonMessenger().stopBackUpAttempt();
    } else if (std::holds_alternative<Action::StartHealthCheck>(action.payload)) {
        BackupDaemonMessenger().startHealthCheckForDestinationID(destination.destinationID);
    } else if (std::holds_alternative<Action::ForgetDestination>(action.payload)) {
        list->selectedDestinationID.set(destination.id);
        list->showForgetDestinationAlert.set(list->destinations.find(destination.id) != nullptr);
    } else if (std::holds_alternative<Action::ShowErrorDetails>(action.payload)) {
        showErrorDetails(list, destination);
    }
}

} // namespace

Node DestinationListView::body(Context& context) const {
    auto list = std::make_shared<ListContext>(ListContext{
        configuredDestinations, configurationViewModel, flowPerformer, context.withCurrentWindow(),
        context.state<std::optional<std::string>>("selectedDestinationID", std::nullopt),
        context.state<bool>("showForgetDestinationAlert", false)});
    std::shared_ptr<const ListContext> shared = list;
    const RestrictedSettingsOptions restricted = configurationViewModel.restrictedSettings;

    // Each row gets only its destination's exclusions, grouped in one pass: a row holding every exclusion
    // would copy and compare all of them once per destination.
    std::map<std::string, std::vector<ExcludedItemViewModel>> exclusionsByDestination;
    if (excludedItemViewModels)
        for (const auto& item : *excludedItemViewModels)
            if (item.destinationUUID)
                exclusionsByDestination[*item.destinationUUID].push_back(item);
    Node rows = ForEach(
        configuredDestinations, [](const auto& entry) -> const std::string& { return entry.first; },
        [&](const auto& entry) {
            const DestinationViewModel& destination = entry.second;
            std::optional<std::vector<ExcludedItemViewModel>> exclusions;
            if (excludedItemViewModels) {
                auto found = exclusionsByDestination.find(destination.destinationID);
                exclusions = found == exclusionsByDestination.end() ? std::vector<ExcludedItemViewModel>{}
                                                                    : std::move(found->second);
            }
            // The handler finds its destination in the list's copy when it runs rather than holding one
            // more copy per row.
            return view(ConfiguredDestinationView{
                destination, restricted, configurationViewModel.enablePerDestinationExclusions,
                std::move(exclusions), [shared, id = entry.first](Action action) {
                    if (const DestinationViewModel* found = shared->destinations.find(id))
                        dispatch(shared, *found, std::move(action));
                }});
        });

    const std::optional<DestinationViewModel> selected = list->selected();
    const bool removeDisabled = !list->selectedDestinationID.get() || (selected && selected->lastPhase) ||
                                restricted.contains(RestrictedSettingsOptions::kRemoveDestinations);
    Node listNode =
        List(std::move(rows), list->selectedDestinationID.binding())
            .accessoryBar(
                Button(Label(KLLocalizedString("Add", "Add a destination button"), "list-add"),
                       [shared] { addDestination(shared); })
                    .disabled(restricted.contains(RestrictedSettingsOptions::kAddDestinations)),
                Button(Label(KLLocalizedString("Remove", "Remove a destination button"), "list-remove"),
                       [shared] { shared->showForgetDestinationAlert.set(true); })
                    .disabled(removeDisabled));

    const std::string name = selected ? selected->displayName : std::string();
    return Section(std::move(listNode))
        .alert(
            stringWithFormat(
                KLLocalizedString("Are you sure you want to forget “%@” as a backup destination?",
                                  "Forget confirmation alert title format"),
                name),
            list->showForgetDestinationAlert.binding(), selected,
            [shared](const DestinationViewModel& destination) {
                return std::vector<AlertAction>{
                    AlertAction{KLLocalizedString("Forget Destination", "Button title"),
                                ButtonRole::destructive, KeyboardShortcut::character('r', kControl),
                                [shared, destination] { forget(shared, destination); }},
                    AlertAction{
                        KLLocalizedString("Cancel", "Button title"), ButtonRole::cancel, {}, nullptr}};
            },
            [](const DestinationViewModel&) {
                return KLLocalizedString("Existing backups will not be deleted.", "");
            });
}

} // namespace kl
