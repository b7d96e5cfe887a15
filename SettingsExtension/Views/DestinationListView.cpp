/*
 * Draws the configured destinations as rows and carries out what the rows, the add and remove
 * buttons and the forget alert ask for. Each render packs the snapshot binding, the flow performer
 * and the selection into one ListContext that its closures share. A row's request goes to its
 * handler, which looks the destination up again and passes it to dispatch; from there it becomes a
 * main actor task, a message to the backup daemon or a change of view state. Errors end inside the
 * tasks, logged or swallowed, and do not reach the view.
 */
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

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace kl {

using namespace ui;

namespace {

using Action = ConfiguredDestinationViewAction;

// What the list's controls and rows act on, shared by the closures of one render. The destinations are
// looked up in the screen's snapshot when a closure runs, so that it acts on the destination as it is then.
struct ListContext {
    Binding<std::optional<IntegratedViewModel>> integratedViewModel;
    // A copy from the render, unlike the destinations, which are read through the binding; forget
    // passes it to removeDestination.
    ConfigurationViewModel configurationViewModel;
    std::shared_ptr<SettingsFlowPerformer> performer;
    CurrentWindowAction withCurrentWindow;
    State<std::optional<std::string>> selectedDestinationID;
    State<bool> showForgetDestinationAlert;

    std::shared_ptr<KLConfiguration> configuration() const { return performer->configuration(); }
    // Returns a copy, so that nothing points into the snapshot once this call's hold on it ends.
    // No snapshot and an unknown id both give none.
    std::optional<DestinationViewModel> destination(const std::string& id) const {
        const BoundValue<std::optional<IntegratedViewModel>> snapshot(integratedViewModel);
        const DestinationViewModel* found = *snapshot ? (*snapshot)->destinationViewModels.find(id) : nullptr;
        return found ? std::optional<DestinationViewModel>(*found) : std::nullopt;
    }
    // None has two causes: nothing is selected, or the selected id is no longer in the snapshot.
    std::optional<DestinationViewModel> selected() const {
        const auto id = selectedDestinationID.get();
        return id ? destination(*id) : std::nullopt;
    }
};

// The rows' destinations of the last render, kept while they stay equal: a row whose destination did not
// change gets the same value again, and its view compares equal without a deep comparison.
struct RowDestinations {
    struct Entry {
        std::shared_ptr<const DestinationViewModel> destination;
        // The number of the render that last asked for this entry.
        std::uint64_t lastPass = 0;
    };
    std::unordered_map<std::string, Entry> byID;
    std::uint64_t pass = 0;

    // The reference points into the map and holds until the entry is erased, so callers copy the
    // pointer before dropUnused.
    const std::shared_ptr<const DestinationViewModel>& shared(const std::string& id,
                                                              const DestinationViewModel& destination) {
        Entry& entry = byID[id];
        // A changed destination gets a new object; the old one is not written to, because a row of
        // an earlier render may still share it.
        if (!entry.destination || !(*entry.destination == destination))
            entry.destination = std::make_shared<const DestinationViewModel>(destination);
        entry.lastPass = pass;
        return entry.destination;
    }
    // Call it after all rows of a render have asked. In pass 8, entries for A and B stamped 8
    // stay, and C, last asked for in pass 7, goes.
    void dropUnused() {
        std::erase_if(byID, [this](const auto& item) { return item.second.lastPass != pass; });
    }
};

// A destination's own exclusions in the snapshot as it is when asked.
std::vector<ExcludedItemViewModel> exclusionsOf(const Binding<std::optional<IntegratedViewModel>>& binding,
                                                const std::string& destinationID) {
    // Exclusions that are not loaded give an empty list, just like a destination without any; the
    // row tells the two apart by its separate loaded flag.
    const BoundValue<std::optional<IntegratedViewModel>> snapshot(binding);
    std::vector<ExcludedItemViewModel> own;
    if (*snapshot && (*snapshot)->excludedItemViewModels)
        for (const auto& item : *(*snapshot)->excludedItemViewModels)
            if (item.destinationUUID == destinationID)
                own.push_back(item);
    return own;
}

// A flow started behind one authentication is not asked again for its options.
std::shared_ptr<SettingsFlowPerformer>
authenticatedPerformer(const std::shared_ptr<SettingsFlowPerformer>& performer) {
    // Only the settings screen can supply such a performer; any other is returned as it came.
    if (auto screen = std::dynamic_pointer_cast<MainSettingsView>(performer))
        return screen->authenticatedFlowPerformer();
    return performer;
}

void addDestination(const std::shared_ptr<const ListContext>& list) {
    // The list is passed as an argument instead of being captured: a coroutine keeps its
    // parameters in its own frame, while captures live in the lambda object, which may be gone
    // when the coroutine resumes.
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

// Takes the destination by value because the task goes on after the alert that named it has
// closed.
void forget(const std::shared_ptr<const ListContext>& list, DestinationViewModel destination) {
    spawn(
        MainActor::shared(),
        [](std::shared_ptr<const ListContext> list, DestinationViewModel destination) -> Task<void> {
            auto steps = [list, destination]() -> Task<void> {
                const auto configuration = list->configuration();
                // Awaited before the rest: a removal that throws leaves the menu extra and the
                // selection as they were.
                co_await configuration->removeDestination(destination.destinationID,
                                                          list->configurationViewModel);
                // Asked only after the removal, so that the destination just removed no longer
                // counts; with none left, the menu extra is switched off.
                if (!configuration->backupDestinations())
                    configuration->setMenuExtraEnabled(false);
                // The id would otherwise keep naming a destination that is no longer there.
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
    // Binds the window action into the authenticator, so the follow-up can ask for authentication
    // without knowing about windows or this list.
    KLConfiguration::Authenticator authenticator =
        [withCurrentWindow](std::function<Task<void>()> operation) {
            return authenticateUIOperation(withCurrentWindow, std::move(operation));
        };
    spawn(
        MainActor::shared(),
        [](std::shared_ptr<SettingsFlowPerformer> performer, DestinationViewModel destination,
           KLConfiguration::Authenticator authenticator) -> Task<void> {
            try {
                // The performer goes in as it is, not through authenticatedPerformer; the
                // authenticator beside it leaves it to the follow-up when to ask.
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
    // Fetched once here and handed to the tasks as a shared pointer, which keeps the configuration
    // alive until they end.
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
                // A failed save ends the task before the daemon is contacted, so a running backup
                // goes on undisturbed.
                if (failure) {
                    logSettingsSaveError(*failure);
                    co_return;
                }
                // The running backup would miss the new exclusions: it stops and starts again a minute later.
                BackupDaemonMessenger().stopBackUpAttempt();
                try {
                    // By now the exclusions are saved, so a start that fails is ignored and undoes
                    // nothing.
                    co_await LimitedKeelsondConnection::startBackup(add.destinationID, 60,
                                                                    KLBackupOptions::suppressRotation);
                } catch (...) {
                }
            },
            configuration, std::move(*add));
    } else if (auto* remove = std::get_if<Action::RemoveExcludedItemViewModel>(&action.payload)) {
        // An exclusion is removed by its URL together with its destination. Unlike adding one,
        // this does not stop or restart a backup.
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
        // The task gets its own copy, since the reference this function was given need not last
        // beyond the call.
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
        // The message carries no destination: it stops the current attempt, whichever row asked.
        BackupDaemonMessenger().stopBackUpAttempt();
    } else if (std::holds_alternative<Action::StartHealthCheck>(action.payload)) {
        BackupDaemonMessenger().startHealthCheckForDestinationID(destination.destinationID);
    } else if (std::holds_alternative<Action::ForgetDestination>(action.payload)) {
        // Forgets nothing yet. The alert takes its destination from the selection, so the
        // selection is set first; the alert then opens only if the snapshot still has that
        // destination, and its button calls forget.
        list->selectedDestinationID.set(destination.id);
        list->showForgetDestinationAlert.set(list->destination(destination.id).has_value());
    } else if (std::holds_alternative<Action::ShowErrorDetails>(action.payload)) {
        showErrorDetails(list, destination);
    }
}

} // namespace

Node DestinationListView::body(Context& context) const {
    // Must stay in scope for the whole body, because snapshot below refers into it.
    const BoundValue<std::optional<IntegratedViewModel>> bound(integratedViewModel);
    // Stands in while there is no snapshot, so that the rest of the body simply draws a list
    // without rows. Being static, it outlives the reference to it.
    static const IntegratedViewModel kNone;
    const IntegratedViewModel& snapshot = *bound ? **bound : kNone;
    const auto& configuredDestinations = snapshot.destinationViewModels;
    const ConfigurationViewModel& configurationViewModel = snapshot.configurationViewModel;
    const bool exclusionsLoaded = snapshot.excludedItemViewModels.has_value();

    auto list = std::make_shared<ListContext>(
        ListContext{integratedViewModel, configurationViewModel, flowPerformer, context.withCurrentWindow(),
                    context.state<std::optional<std::string>>("selectedDestinationID", std::nullopt),
                    context.state<bool>("showForgetDestinationAlert", false)});
    std::shared_ptr<const ListContext> shared = list;
    const RestrictedSettingsOptions restricted = configurationViewModel.restrictedSettings;

    // Kept across renders (the state's value is the cache, which changes without a render).
    const auto rowDestinations =
        context
            .state<std::shared_ptr<RowDestinations>>("rowDestinations", std::make_shared<RowDestinations>())
            .get();
    // Has to grow before the rows ask for their destinations: with an unchanged number, entries
    // left from the previous render would look current and dropUnused would keep them.
    ++rowDestinations->pass;
    // Rows are identified by the destination's key, not by position, and the same key finds the
    // cached destination.
    Node rows = ForEach(
        configuredDestinations, [](const auto& entry) -> const std::string& { return entry.first; },
        [&](const auto& entry) {
            std::shared_ptr<const DestinationViewModel> destination =
                rowDestinations->shared(entry.first, entry.second);
            // The handlers find their destination in the snapshot when they run rather than holding one
            // more copy per row.
            auto exclusions = [binding = integratedViewModel, destination] {
                // Runs when the row's sheet asks, not during this render, so it sees exclusions
                // added or removed since.
                return exclusionsOf(binding, destination->destinationID);
            };
            // A request for a destination that has left the snapshot is dropped. Otherwise
            // dispatch gets the current values, not those the row was drawn with.
            auto handler = [shared, destination](Action action) {
                if (const auto found = shared->destination(destination->id))
                    dispatch(shared, *found, std::move(action));
            };
            // The pointer may be moved here because both closures already hold copies of their
            // own.
            return view(ConfiguredDestinationView{
                std::move(destination), restricted, configurationViewModel.enablePerDestinationExclusions,
                exclusionsLoaded, std::move(exclusions), std::move(handler)});
        });
    rowDestinations->dropUnused();

    const std::optional<DestinationViewModel> selected = list->selected();
    // Removal is barred without a selected id, while the selected destination has an activity
    // running, or by the restriction. An idle selected destination without that restriction leaves
    // the button enabled.
    const bool removeDisabled = !list->selectedDestinationID.get() || (selected && selected->lastPhase) ||
                                restricted.contains(RestrictedSettingsOptions::kRemoveDestinations);
    // The list writes to the same selection state that a row's forget request sets, so the row,
    // the Remove button and the alert agree on the destination.
    Node listNode =
        List(std::move(rows), list->selectedDestinationID.binding())
            .accessoryBar(
                Button(Label(KLLocalizedString("Add", "Add a destination button"), "list-add"),
                       [shared] { addDestination(shared); })
                    .disabled(restricted.contains(RestrictedSettingsOptions::kAddDestinations)),
                Button(Label(KLLocalizedString("Remove", "Remove a destination button"), "list-remove"),
                       [shared] { shared->showForgetDestinationAlert.set(true); })
                    .disabled(removeDisabled));

    // The title is formatted on each render, even with no alert showing, so without a selection
    // the name is simply empty.
    const std::string name = selected ? selected->displayName : std::string();
    return Section(std::move(listNode))
        .alert(
            stringWithFormat(
                KLLocalizedString("Are you sure you want to forget “%@” as a backup destination?",
                                  "Forget confirmation alert title format"),
                name),
            list->showForgetDestinationAlert.binding(), selected,
            [shared](const DestinationViewModel& destination) {
                // Forgetting acts on the destination handed to the alert, the one its title names,
                // and does not read the selection again when pressed. Cancel has no closure, as
                // there is nothing to undo.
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
