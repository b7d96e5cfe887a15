/*
 * Builds the settings pane from a bound snapshot and carries out the steps of the flows that set
 * up or change a destination. Each render makes a copy attached to the stored sheet state, and
 * that copy is also the flow performer: perform() turns an action into a sheet, an alert, a save
 * or a backup start. Flows that ask something resume with the answer. One sheet shows at a time,
 * and replacing one that still awaits an answer ends its flow's wait with no response. Option
 * edits change the snapshot first and are put back when saving them fails.
 */
#include "SettingsExtension/Views/MainSettingsView.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/DiskNotRecommendedStrings.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Keelson/LimitedKeelsondConnection.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Runtime/AsyncStream.h"
#include "Platform/Runtime/Continuation.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/Services/Authorization/AuthorizationError.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/View.h"
#include "SettingsExtension/SettingsFlows/SettingsError.h"
#include "SettingsExtension/Utility/KeelsonSettingsAlert.h"
#include "SettingsExtension/Utility/LastBackupErrorFollowUp.h"
#include "SettingsExtension/Utility/PreparationController.h"
#include "SettingsExtension/Views/ChooseDestinationView.h"
#include "SettingsExtension/Views/DamagedFilesNotice.h"
#include "SettingsExtension/Views/DestinationListView.h"
#include "SettingsExtension/Views/DestinationOptionsView.h"
#include "SettingsExtension/Views/ExcludedItemsView.h"
#include "SettingsExtension/Views/OptionsView.h"
#include "SettingsExtension/Views/PaneHeaderSection.h"
#include "SettingsExtension/Views/VolumeNotRecommendedSection.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace kl {

using namespace ui;
using Settings::FlowAction;
using Settings::FlowResponse;

namespace {

using OptionalResponse = std::optional<FlowResponse>;

// Whole seconds, truncated toward zero; what cannot be a wait (negative, not a number) is no wait at all.
int64_t wholeSeconds(double seconds) {
    // Negated because NaN > 0 is false: NaN, 0 and -5 all return 0 here, where a test for `seconds
    // <= 0` would let NaN through to the cast.
    if (!(seconds > 0))
        return 0;
    // The largest int64_t has no exact double and rounds up to 2^63, so >= catches 2^63 itself as
    // well as infinity. Casting a double outside the integer's range is undefined behaviour, so
    // this check has to come before the cast.
    if (seconds >= static_cast<double>(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
    // Drops the fraction: 90.7 gives 90, and 0.4 gives 0.
    return static_cast<int64_t>(seconds);
}

// Lets the main actor run what is queued before it (the render of a sheet just cleared), so that a window
// looked up next is the one left on screen, not a sheet that is closing.
Task<void> afterPendingRender() {
    // Suspends until the enqueued job runs instead of resuming at once, so a caller that is
    // already on the main actor still gives way.
    co_await withContinuation<void>("afterPendingRender()", [](Continuation<void> resume) {
        MainActor::shared().enqueue(Job([resume] { resume.resume(); }));
    });
}

// Runs a configuration change on the main actor; its failure only concerns the log.
template <class Change, class... Args>
void saveInBackground(Change change, Args... args) {
    // The lambda captures nothing and gets its data as parameters, which a coroutine keeps in its
    // own frame. Captures would live in the lambda object and could be gone when the task resumes.
    // The other lambdas spawned here follow the same rule.
    spawn(
        MainActor::shared(),
        [](Change change, Args... args) -> Task<void> {
            std::optional<Error> failure;
            try {
                co_await change(std::move(args)...);
            } catch (...) {
                failure = currentExceptionError();
            }
            if (failure)
                logSettingsSaveError(*failure);
        },
        std::move(change), std::move(args)...);
}

} // namespace

// Used by the plain and the authenticated saves alike, so both leave the same message in the log.
void logSettingsSaveError(const Error& error) {
    KLLog::error("MainSettingsView", "Failed to save Keelson settings, error: " + error.description());
}

// --- Anchors and sheets ---

std::string_view MainSettingsView::rawValue(DeepLinkAnchorKey key) {
    // deepLinkAnchorKey() compares against these same texts, so a key added here must also be in
    // kAllDeepLinkAnchorKeys to be found again. A value outside the enum gives an empty text.
    switch (key) {
    case DeepLinkAnchorKey::options:
        return "options";
    case DeepLinkAnchorKey::chooseDestination:
        return "chooseDestination";
    }
    return "";
}

// The inverse of rawValue(), found by trying each listed key. The match is exact: "options" gives
// the options key, while "Options" gives none.
std::optional<MainSettingsView::DeepLinkAnchorKey> MainSettingsView::deepLinkAnchorKey(std::string_view raw) {
    for (DeepLinkAnchorKey key : kAllDeepLinkAnchorKeys)
        if (rawValue(key) == raw)
            return key;
    return std::nullopt;
}

std::string_view MainSettingsView::Sheet::id() const {
    // The cases follow the order of the payload's alternatives; reordering those without changing
    // this switch would give sheets each other's IDs. Sheets of one kind share an ID, so progress
    // reports at 0.2 and 0.3 both read "preparationProgressSheet" to the toolkit.
    switch (_payload.index()) {
    case 0:
        return "chooseDestinationSheet";
    case 1:
        return "destinationOptionsSheet";
    case 2:
        return "preparationProgressSheet";
    default:
        return "optionsSheet";
    }
}

// Answers a sheet that went away unanswered, so that the flow awaiting it ends with no response.
// Both setSheet() and the dismissal hook may call this for the same sheet; the handlers set
// `answered`, so the second call does nothing. A progress sheet is passed over: its cancel handler
// is not called.
void MainSettingsView::Sheet::abandon() const {
    if (!_presentation || _presentation->answered.load())
        return;
    if (const auto* choose = as<ChooseDestination>(); choose && choose->handler)
        choose->handler(std::nullopt);
    else if (const auto* options = as<DestinationOptions>(); options && options->responseHandler)
        options->responseHandler(std::nullopt);
}

// --- The view ---

MainSettingsView::MainSettingsView(std::shared_ptr<KLConfiguration> configuration,
                                   Binding<std::optional<IntegratedViewModel>> integratedViewModel,
                                   Binding<std::optional<KLCorvelEvent>> pendingCorvelEvent,
                                   Binding<std::optional<DeepLinkAnchorKey>> deepLinkAnchorKey)
    : _configuration(std::move(configuration))
    , _integratedViewModel(std::move(integratedViewModel))
    , _pendingCorvelEvent(std::move(pendingCorvelEvent))
    , _deepLinkAnchorKey(std::move(deepLinkAnchorKey)) {}

// Renders through an attached copy, since sharedSelf() throws on a view that has no sheet state.
Node MainSettingsView::body(Context& context) const {
    return attached(context)->content();
}

// Copies the view into a shared object, because tasks and handlers outlive the render and need
// something to own. The sheet state lives in the context under a fixed name, so the copy made by a
// later render sees the sheet that an earlier one put up. Changing the name or the type here would
// cut that link.
std::shared_ptr<MainSettingsView> MainSettingsView::attached(Context& context) const {
    auto screen = std::make_shared<MainSettingsView>(*this);
    screen->_presentedSheet = context.state<std::optional<Sheet>>("presentedSheet", std::nullopt);
    screen->_withCurrentWindow = context.withCurrentWindow();
    return screen;
}

std::shared_ptr<MainSettingsView> MainSettingsView::sharedSelf() const {
    // The methods that reach the sheet state through `self` depend on this check, as they
    // dereference the state without testing it. The object must also be owned by a shared_ptr, or
    // shared_from_this() throws std::bad_weak_ptr.
    if (!_presentedSheet)
        throw std::logic_error("MainSettingsView: only a screen attached to its view performs");
    // In a const method shared_from_this() gives a pointer to const; the cast restores the type
    // that flows and handlers take. It is valid because these objects are created non-const by
    // make_shared.
    return std::const_pointer_cast<MainSettingsView>(shared_from_this());
}

// Unlike sharedSelf(), this tolerates an unattached view and reports no sheet for it.
std::optional<MainSettingsView::Sheet> MainSettingsView::presentedSheet() const {
    return _presentedSheet ? _presentedSheet->get() : std::nullopt;
}

Node MainSettingsView::content() const {
    auto self = sharedSelf();
    // Read in place: a snapshot of a thousand destinations is not copied on every render.
    const BoundValue<std::optional<IntegratedViewModel>> bound(_integratedViewModel);
    const std::optional<IntegratedViewModel>& snapshot = *bound;
    // Filled exactly when there is a snapshot, which is what makes the unchecked `restricted->` in
    // the footer valid.
    std::optional<RestrictedSettingsOptions> restricted;
    if (snapshot)
        restricted = snapshot->configurationViewModel.restrictedSettings;
    // False both while loading and for an empty list. The footer tells the two apart, as it is
    // added only once there is a snapshot.
    const bool hasDestinations = snapshot && !snapshot->destinationViewModels.empty();

    Node destinations = Empty();
    if (hasDestinations) {
        const auto title = DiskNotRecommendedStrings::notRecommendedTitle(snapshot->destinationViewModels);
        const auto message =
            DiskNotRecommendedStrings::notRecommendedMessage(snapshot->destinationViewModels);
        // The section needs both a title and a message; if either is missing it is left out.
        Node warning = Empty();
        if (title && message)
            warning =
                view(VolumeNotRecommendedSection{*title, *message, DiskNotRecommendedStrings::supportURL()});
        destinations = GroupOf(std::move(warning), view(DestinationListView{_integratedViewModel, self}));
    }
    Node damage = Empty();
    if (snapshot && !snapshot->damage.empty())
        damage = view(DamagedFilesNotice{snapshot->damage});
    Node form = Form(view(PaneHeaderSection{restricted}), std::move(damage), std::move(destinations));
    if (snapshot)
        form.footer(view(
            PaneFooter{hasDestinations, restricted->contains(RestrictedSettingsOptions::kAddDestinations),
                       [self](PaneFooter::Action action) { self->handleFooterAction(action); }}));

    // A sheet that goes away by itself (closed by the toolkit, its presenter gone) ends the wait of its flow.
    std::function<void(SheetDismissal)> onDismiss;
    // Captures the sheet of this render and not the state, because by the time a dismissal is
    // reported the state may be empty or hold a successor.
    if (auto shown = _presentedSheet->get())
        onDismiss = [shown = std::move(*shown)](SheetDismissal) { shown.abandon(); };
    // Each task is tied to a value and starts afresh when that value changes. Clearing the anchor
    // at the end of applyDeepLinkAnchor() therefore starts that task once more, and the new run
    // returns at once.
    return std::move(form)
        .task(_deepLinkAnchorKey.get(), TaskPriority::userInitiated,
              [self] { return applyDeepLinkAnchor(self); })
        // Runs again whenever the pending event becomes ready or stops being so: an event that came before
        // its volume or destination waits for the snapshot that has it.
        .task(corvelEventIsReady(snapshot), TaskPriority::userInitiated,
              [self] { return handleCorvelEvent(self); })
        .sheet(
            _presentedSheet->binding(), [](const Sheet& sheet) { return std::string(sheet.id()); },
            [self](const Sheet& sheet) { return self->sheetContent(sheet); }, std::move(onDismiss));
}

// Combines the payload fixed when the sheet was set with the snapshot as it is now, so volumes
// that turn up while a sheet is open can still reach it.
Node MainSettingsView::sheetContent(const Sheet& sheet) const {
    const BoundValue<std::optional<IntegratedViewModel>> bound(_integratedViewModel);
    const std::optional<IntegratedViewModel>& snapshot = *bound;
    if (const auto* choose = sheet.as<Sheet::ChooseDestination>()) {
        // Stays empty while the available volumes are unknown; the sheet is shown all the same.
        std::vector<VolumeViewModel> volumes;
        if (snapshot && snapshot->availableVolumeViewModels)
            volumes = *snapshot->availableVolumeViewModels;
        return view(ChooseDestinationView{std::move(volumes), choose->handler,
                                          snapshot ? snapshot->damage : std::vector<std::string>{}});
    }
    if (const auto* options = sheet.as<Sheet::DestinationOptions>()) {
        std::optional<std::string> name;
        if (snapshot)
            if (auto volume = snapshot->availableVolumeViewModel(options->volumeViewModelID))
                name = volume->name;
        // None when the snapshot does not list the volume. The sheet still opens, without a volume
        // and without a quota.
        std::optional<VolumeViewModel> volume;
        if (snapshot)
            volume = snapshot->availableVolumeViewModel(options->volumeViewModelID);
        // Taken before `volume` is moved into the view, after which its contents can no longer be
        // relied on.
        std::optional<int64_t> quota = volume ? volume->quota : std::nullopt;
        return view(DestinationOptionsView{std::move(volume), _integratedViewModel, options->requireHint,
                                           options->hasExistingPassword, quota, options->responseHandler,
                                           _configuration});
    }
    if (const auto* progress = sheet.as<Sheet::PreparationProgress>())
        return view(
            PreparationProgressView{progress->message, progress->fractionDone, progress->cancelHandler});
    // The options sheet shows nothing until there is a snapshot to edit.
    if (!snapshot)
        return Empty();
    // The closure owns the screen, so an action sent from the sheet still finds it after a later
    // render has made another copy.
    auto self = sharedSelf();
    return view(
        OptionsView{automaticBackupsIntervalBinding(), configurationViewModelFlagsBinding(),
                    snapshot->excludedItemViewModels, snapshot->configurationViewModel.restrictedSettings,
                    [self](OptionsViewAction action) { self->handleOptionsAction(std::move(action)); }});
}

// With sheet A unanswered, setting B stores B and then calls A's handler with no response. If A is
// the destination options sheet, that handler calls clearSheet(), which finds B's presentation
// instead of A's and does nothing. A's flow ends and B stays up.
void MainSettingsView::setSheet(std::optional<Sheet> sheet) const {
    std::optional<Sheet> previous = _presentedSheet->get();
    // A sheet of the same presentation is an update and must not end the wait. Clearing, with no
    // new sheet, counts as replacing whatever was shown.
    const bool replacesPrevious = previous && !(sheet && previous->isSamePresentation(*sheet));
    _presentedSheet->set(std::move(sheet));
    // After the assignment, so that the abandoned handler finds the new sheet and leaves it alone.
    if (replacesPrevious)
        previous->abandon();
}

void MainSettingsView::clearSheet(const Sheet::Presentation* presentation) const {
    // Identity decides, not kind: a late answer from one prompt must not close a second prompt of
    // the same kind that has taken its place.
    const std::optional<Sheet> shown = _presentedSheet->get();
    if (shown && shown->presentation() == presentation)
        setSheet(std::nullopt);
}

// --- Footer and anchors ---

void MainSettingsView::handleFooterAction(PaneFooter::Action action) const {
    auto self = sharedSelf();
    switch (action) {
    case PaneFooter::Action::showOptions:
        // Takes the place of whatever sheet is up; if a flow is waiting on that one, setSheet()
        // ends the wait with no response.
        setSheet(Sheet(Sheet::Options{}));
        return;
    case PaneFooter::Action::addABackupDisk:
        // The flow reports its own failures.
        spawn(
            MainActor::shared(),
            [](std::shared_ptr<MainSettingsView> screen) -> Task<void> {
                try {
                    co_await addDestinationFlow(std::move(screen));
                } catch (...) {
                }
            },
            self);
        return;
    }
}

Task<void> MainSettingsView::applyDeepLinkAnchor(std::shared_ptr<MainSettingsView> self) {
    // Remembered for the comparison at the end, since the binding can change while the flow is
    // awaited.
    const std::optional<DeepLinkAnchorKey> key = self->_deepLinkAnchorKey.get();
    if (!key)
        co_return;
    if (*key == DeepLinkAnchorKey::options) {
        self->setSheet(Sheet(Sheet::Options{}));
    } else {
        // The anchor stays set while its flow runs, so that revealing it again starts no second flow.
        try {
            co_await addDestinationFlow(self);
        } catch (...) {
        }
    }
    // A newer anchor that replaced this one (and cancelled this task) is the new task's to apply.
    if (self->_deepLinkAnchorKey.get() == key)
        self->_deepLinkAnchorKey.set(std::nullopt);
}

Task<void> MainSettingsView::chooseAndPrepareDestination() {
    // A plain function, not a coroutine: sharedSelf() runs at the call, so an unattached view
    // throws right here, and the coroutine receives its own share of the screen. operator() and
    // warnAboutQuoinObsoletionIfNeeded() work the same way.
    return addDestinationFlow(sharedSelf());
}

Task<void> MainSettingsView::addDestinationFlow(std::shared_ptr<MainSettingsView> self) {
    co_await resumeOn(MainActor::shared());
    // Qualified, because inside the class the bare name finds the member, which takes no
    // arguments.
    co_await kl::chooseAndPrepareDestination(std::move(self));
}

// The flag is set on a copy only, so flows started later from the screen itself still ask for
// authentication. The copy takes over the screen's sheet state, which lets it present sheets
// without being attached again.
std::shared_ptr<MainSettingsView> MainSettingsView::authenticatedFlowPerformer() const {
    auto performer = std::make_shared<MainSettingsView>(*sharedSelf());
    performer->_flowIsAuthenticated = true;
    return performer;
}

// --- Host events ---

namespace {

constexpr char kCorvelTag[] = "CorvelEventHandling";

} // namespace

// Serves both as the key of the event task and as the check inside it. Setting up needs the volume
// among the available ones, and showing an error needs the destination; without a snapshot both
// wait. Showing the settings needs neither and is ready at once.
bool MainSettingsView::corvelEventIsReady(const std::optional<IntegratedViewModel>& snapshot) const {
    const std::optional<KLCorvelEvent> pending = _pendingCorvelEvent.get();
    if (!pending)
        return false;
    if (const auto* setUp = std::get_if<KLCorvelEvent::SetUp>(&pending->value()))
        return snapshot && snapshot->availableVolumeViewModel(setUp->volumeID).has_value();
    if (const auto* show = std::get_if<KLCorvelEvent::ShowErrorForDestinationID>(&pending->value()))
        return snapshot && snapshot->destinationViewModels.find(show->destinationID) != nullptr;
    return true; // showSettings
}

Task<void> MainSettingsView::handleCorvelEvent(std::shared_ptr<MainSettingsView> self) {
    co_await resumeOn(MainActor::shared());
    const std::optional<KLCorvelEvent> pending = self->_pendingCorvelEvent.get();
    if (!pending) {
        KLLog::error(kCorvelTag, "No pending corvel event to handle");
        co_return;
    }
    if (std::holds_alternative<KLCorvelEvent::ShowSettings>(pending->value())) {
        // The pane is shown already.
        self->_pendingCorvelEvent.set(std::nullopt);
        co_return;
    }
    // Checked against the current snapshot, which may differ from the one this task was started
    // for. The event is left pending, and the task starts again when its key turns to ready.
    if (!self->corvelEventIsReady(self->_integratedViewModel.get())) {
        KLLog::info(kCorvelTag, "Will retry handling corvel event " + pending->description());
        co_return;
    }
    // Cleared before its flow starts, so that it is never carried out twice. The flow runs in a task of its
    // own: clearing the event restarts this one.
    self->_pendingCorvelEvent.set(std::nullopt);
    spawn(MainActor::shared(), &MainSettingsView::runCorvelEventFlow, self, *pending);
}

// Takes the event by value, because the binding no longer holds it. The lookup is repeated here on
// a newly read snapshot; a volume or destination that vanished since the readiness check ends the
// flow without an error.
Task<void> MainSettingsView::runCorvelEventFlow(std::shared_ptr<MainSettingsView> self, KLCorvelEvent event) {
    std::optional<Error> failure;
    try {
        // A copy held for the whole try block, as `destination` below points into it.
        const std::optional<IntegratedViewModel> snapshot = self->_integratedViewModel.get();
        if (const auto* setUp = std::get_if<KLCorvelEvent::SetUp>(&event.value())) {
            const std::optional<VolumeViewModel> volume =
                snapshot ? snapshot->availableVolumeViewModel(setUp->volumeID) : std::nullopt;
            if (volume) {
                // Behind one authentication: its options sheet does not ask again.
                std::shared_ptr<SettingsFlowPerformer> performer = self->authenticatedFlowPerformer();
                // The volume is copied into the closure, so the operation does not depend on the
                // snapshot while the user authenticates.
                auto prepare = [performer, volume = *volume]() -> Task<void> {
                    co_await kl::prepareDestination(performer, volume);
                };
                auto authenticated = self->authenticateUIOperation(std::move(prepare));
                co_await std::move(authenticated);
            }
        } else if (const auto* show = std::get_if<KLCorvelEvent::ShowErrorForDestinationID>(&event.value())) {
            const DestinationViewModel* destination =
                snapshot ? snapshot->destinationViewModels.find(show->destinationID) : nullptr;
            if (destination) {
                CurrentWindowAction withCurrentWindow = self->withCurrentWindow();
                // Captures just the window action and not the screen, so the authenticator can be
                // kept without owning the view.
                KLConfiguration::Authenticator authenticator =
                    [withCurrentWindow](std::function<Task<void>()> operation) {
                        return kl::authenticateUIOperation(withCurrentWindow, std::move(operation));
                    };
                DestinationViewModel shown = *destination;
                co_await followUpAboutLastBackupError(self, std::move(shown), std::move(authenticator));
            }
        }
    } catch (...) {
        failure = currentExceptionError();
    }
    if (!failure)
        co_return;
    KLLog::error(kCorvelTag, "Failed to handle corvel event " + event.description() +
                                 ", error: " + failure->description());
    // A newer event that came meanwhile stays pending.
    if (self->_pendingCorvelEvent.get() == event)
        self->_pendingCorvelEvent.set(std::nullopt);
}

// --- The options sheet ---

void MainSettingsView::editConfigurationViewModel(
    const std::function<void(ConfigurationViewModel&)>& edit) const {
    // Edits a copy and writes the whole snapshot back, so `edit` must not write to the binding
    // itself: the write below would overwrite it. Nothing is awaited in between, so no other main
    // actor work can slip in and be lost. Without a snapshot the edit is dropped.
    std::optional<IntegratedViewModel> snapshot = _integratedViewModel.get();
    if (!snapshot)
        return;
    edit(snapshot->configurationViewModel);
    _integratedViewModel.set(std::move(snapshot));
}

namespace {

// The save hook: writes the configuration view model as it was right after the edit, after authentication.
// A refused authentication or a failed write puts the stored values back on screen (and is logged), so a
// control never shows a setting that was not saved.
void saveAfterAuthentication(std::shared_ptr<MainSettingsView> screen, ConfigurationViewModel edited) {
    // Returns without waiting, so the control shows the new value while the user is still being
    // asked.
    spawn(
        MainActor::shared(),
        [](std::shared_ptr<MainSettingsView> screen, ConfigurationViewModel edited) -> Task<void> {
            // Holds the model of this edit instead of reading the snapshot again, so a change made
            // to another control while the prompt is up does not slip into this write.
            auto write = [configuration = screen->configuration(), edited]() -> Task<void> {
                co_await configuration->write(edited);
            };
            // Made outside the co_await: g++ 12 destroys a temporary made inside one twice.
            auto authenticated = screen->authenticateUIOperation(std::move(write));
            std::optional<Error> failure;
            bool refused = true;
            try {
                co_await std::move(authenticated);
                // Success leaves here. Whatever gets past the handlers has failed, which is why
                // the rollback at the end has no condition.
                co_return;
            } catch (const ErrorException& error) {
                failure = error.error();
                refused = error.error().domain() == kAuthorizationErrorDomain;
            } catch (...) {
                failure = currentExceptionError();
            }
            // A refusal is logged where it is refused; a failed write here.
            if (failure && !refused)
                logSettingsSaveError(*failure);
            // Takes the values from the configuration as it is now, not from before the edit, so a
            // change saved in the meantime is not undone on screen.
            screen->showStoredOptions();
        },
        std::move(screen), std::move(edited));
}

} // namespace

Binding<std::optional<double>> MainSettingsView::automaticBackupsIntervalBinding() const {
    auto self = sharedSelf();
    // A window onto one field of the snapshot: reading takes the current value, or none without a
    // snapshot, and writing goes through editConfigurationViewModel(). Both closures own the
    // screen, so the binding stays usable after the render that made it.
    Binding<std::optional<double>> interval(
        [self]() -> std::optional<double> {
            const auto snapshot = self->_integratedViewModel.get();
            return snapshot ? snapshot->configurationViewModel.automaticBackupsInterval : std::nullopt;
        },
        [self](std::optional<double> seconds) {
            self->editConfigurationViewModel(
                [&](ConfigurationViewModel& model) { model.automaticBackupsInterval = seconds; });
        });
    // Runs after the setter, so the snapshot already holds the new interval. The whole edited
    // model is saved, not this one field; without a snapshot the setter changed nothing and
    // nothing is saved.
    return interval.afterWrite([self](const std::optional<double>&) {
        if (const auto snapshot = self->_integratedViewModel.get())
            saveAfterAuthentication(self, snapshot->configurationViewModel);
    });
}

Binding<ConfigurationViewModel::Flags> MainSettingsView::configurationViewModelFlagsBinding() const {
    auto self = sharedSelf();
    // Built like the interval binding, but a write replaces the whole set of flags, so a control
    // that changes one flag has to pass the others along. Without a snapshot it reads as default
    // Flags.
    Binding<ConfigurationViewModel::Flags> flags(
        [self]() -> ConfigurationViewModel::Flags {
            const auto snapshot = self->_integratedViewModel.get();
            return snapshot ? snapshot->configurationViewModel.flags : ConfigurationViewModel::Flags{};
        },
        [self](ConfigurationViewModel::Flags value) {
            self->editConfigurationViewModel([&](ConfigurationViewModel& model) { model.flags = value; });
        });
    return flags.afterWrite([self](const ConfigurationViewModel::Flags&) {
        if (const auto snapshot = self->_integratedViewModel.get())
            saveAfterAuthentication(self, snapshot->configurationViewModel);
    });
}

void MainSettingsView::showStoredOptions() const {
    // Writes through the snapshot binding and not through the two option bindings, so their save
    // hooks do not run and the rollback starts no further save. Among the flags only
    // backUpOnBattery is touched; the rest of the model keeps what the snapshot has.
    editConfigurationViewModel([configuration = _configuration](ConfigurationViewModel& model) {
        model.automaticBackupsInterval = configuration->automaticBackupsInterval();
        if (configuration->backUpOnBattery())
            model.flags.insert(ConfigurationViewModel::Flags::backUpOnBattery);
        else
            model.flags.remove(ConfigurationViewModel::Flags::backUpOnBattery);
    });
}

void MainSettingsView::handleOptionsAction(OptionsViewAction action) const {
    auto self = sharedSelf();
    // Copied from the member so that the saving lambdas own the configuration and do not need the
    // screen.
    auto configuration = _configuration;
    if (auto* add = std::get_if<OptionsViewAction::AddExcludedURLs>(&action.payload)) {
        saveInBackground(
            [configuration](std::vector<URL> urls) {
                // No destination ID is passed, so the exclusion is tied to no single destination;
                // removal below passes whatever ID the item carries.
                return configuration->addExcludedURLs(std::move(urls), std::nullopt);
            },
            std::move(add->urls));
    } else if (auto* remove = std::get_if<OptionsViewAction::RemoveExcludedItemViewModel>(&action.payload)) {
        saveInBackground(
            [configuration](ExcludedItemViewModel item) {
                return configuration->removeExclusion(item.url, item.destinationUUID);
            },
            std::move(remove->item));
    } else if (std::holds_alternative<OptionsViewAction::ShowOpenPanel>(action.payload)) {
        // The picker goes on the sheet and leaves out what is excluded already.
        showExclusionOpenPanel(
            withCurrentWindow(), exclusionPanelFilter(configuration), [self](std::vector<URL> urls) {
                // Feeds the choice back in as an ordinary AddExcludedURLs action, so one branch
                // does the saving. The captured `self` keeps the screen alive while the picker is
                // open.
                self->handleOptionsAction({OptionsViewAction::AddExcludedURLs{std::move(urls)}});
            });
    } else if (std::holds_alternative<OptionsViewAction::Dismiss>(action.payload)) {
        setSheet(std::nullopt);
    } else if (std::holds_alternative<OptionsViewAction::Save>(action.payload)) {
        if (const auto snapshot = _integratedViewModel.get())
            saveInBackground(
                [configuration](ConfigurationViewModel model) {
                    return configuration->write(std::move(model));
                },
                snapshot->configurationViewModel);
    }
}

// --- The flow performer ---

Task<OptionalResponse> MainSettingsView::operator()(FlowAction action) {
    return perform(sharedSelf(), std::move(action));
}

Task<bool> MainSettingsView::warnAboutQuoinObsoletionIfNeeded(std::string volumeViewModelID) {
    return warnAboutQuoinObsoletion(sharedSelf(), std::move(volumeViewModelID));
}

// Actions that ask something (destination options, a password, an alert, a volume) suspend until
// the answer and return it. The others give no response: a save returns when it is finished, while
// a backup start returns as soon as its request is spawned. A failure of an awaited step reaches
// the flow as an exception.
Task<OptionalResponse> MainSettingsView::perform(std::shared_ptr<MainSettingsView> self, FlowAction action) {
    co_await resumeOn(MainActor::shared());
    if (const auto* options = action.as<Settings::ChooseDestinationOptions>())
        co_return co_await presentDestinationOptions(self, *options);
    if (const auto* progress = action.as<Settings::ReportProgress>()) {
        // No clearing first: repeated reports update the shown sheet in place.
        self->setSheet(Sheet(
            Sheet::PreparationProgress{progress->message, progress->fractionDone, progress->cancelHandler}));
        co_return std::nullopt;
    }
    if (const auto* alert = action.as<Settings::ShowAlert>())
        co_return co_await showAlert(self, alert->alert);
    if (const auto* save = action.as<Settings::SaveDestination>()) {
        co_await saveDestination(self, *save);
        co_return std::nullopt;
    }
    if (const auto* start = action.as<Settings::StartBackup>()) {
        startBackup(self, *start);
        co_return std::nullopt;
    }
    // Reuses the destination options sheet, so a password update follows the same authentication
    // and answer rules as the options themselves.
    if (const auto* update = action.as<Settings::UpdatePassword>()) {
        // Named: g++ 12 destroys an aggregate made inside a co_await expression twice.
        const Settings::ChooseDestinationOptions options{update->destinationID, false, true};
        co_return co_await presentDestinationOptions(self, options);
    }
    if (action.as<Settings::ChooseDestinationVolume>())
        co_return co_await chooseDestinationVolume(self);
    // dismissSheet. The options sheet is the user's own, never a flow's: a flow that ends while it is shown
    // (it replaced the flow's sheet) leaves it open.
    if (const auto shown = self->presentedSheet(); !shown || !shown->as<Sheet::Options>())
        self->setSheet(std::nullopt);
    co_return std::nullopt;
}

Task<OptionalResponse>
MainSettingsView::presentDestinationOptions(std::shared_ptr<MainSettingsView> self,
                                            Settings::ChooseDestinationOptions options) {
    // Clearing also ends the wait of a flow whose sheet is still up, before the new question is
    // asked.
    self->setSheet(std::nullopt);
    // The prompt goes on the pane's window, not on the sheet that was just cleared.
    co_await afterPendingRender();
    // Weak, because the handler below ends up in the sheet state that the screen itself refers to,
    // and a strong pointer could close a cycle. If the screen is gone when the sheet is due, the
    // action returns no response.
    std::weak_ptr<MainSettingsView> presenter = self;
    // Authentication refused: the sheet is not shown and the action fails with the refusal.
    auto present = [presenter, options]() -> Task<OptionalResponse> {
        auto answer = co_await withContinuation<OptionalResponse>(
            "chooseDestinationOptions", [&presenter, &options](Continuation<OptionalResponse> done) {
                auto screen = presenter.lock();
                if (!screen) {
                    done.resume(std::nullopt);
                    return;
                }
                // Shared by the sheet and its handler: the address identifies the sheet to
                // clearSheet(), and the flag records that an answer was given.
                auto presentation = std::make_shared<Sheet::Presentation>();
                ResponseHandler handler = [presentation, presenter, done](OptionalResponse response) {
                    // The continuation must be resumed only once, yet both the sheet and abandon()
                    // can call this handler; the exchange lets the first caller through. Marking
                    // has to precede clearing, because clearSheet() leads to abandon() on this
                    // very sheet, which then sees the flag and stops.
                    if (presentation->answered.exchange(true))
                        return;
                    if (auto shown = presenter.lock())
                        shown->clearSheet(presentation.get());
                    // Resumed last, so the flow goes on with its sheet already cleared and can put
                    // up the next one.
                    done.resume(std::move(response));
                };
                screen->setSheet(
                    Sheet(Sheet::DestinationOptions{options.volumeViewModelID, options.requireHint,
                                                    options.hasExistingPassword, std::move(handler)},
                          presentation));
            });
        co_return answer;
    };
    // A flow that authenticated when it began is not asked again.
    if (self->_flowIsAuthenticated)
        co_return co_await present();
    // Made outside the co_await: g++ 12 destroys a temporary made inside one twice.
    auto authenticated = self->authenticateUIOperation(std::move(present));
    co_return co_await std::move(authenticated);
}

Task<OptionalResponse>
MainSettingsView::chooseDestinationVolume(std::shared_ptr<MainSettingsView> self,
                                          std::shared_ptr<const Sheet::Presentation>* presented) {
    self->setSheet(std::nullopt);
    // A stream and not a single continuation, because this sheet stays up after its answer and its
    // handler may be called again. Further answers stay unread in the buffer, whereas a
    // continuation could not be resumed twice.
    auto parts = AsyncStream<OptionalResponse>::makeStream();
    auto responses = std::move(parts.stream);
    auto continuation = std::move(parts.continuation);
    auto presentation = std::make_shared<Sheet::Presentation>();
    // Every answer is buffered; only the first counts, and the sheet stays until the next action replaces it.
    ResponseHandler handler = [presentation, continuation](OptionalResponse response) {
        // Marked so that replacing the sheet later does not count as giving up: abandon() then
        // leaves the handler alone.
        presentation->answered.store(true);
        continuation.yield(std::move(response));
    };
    // Filled before the sheet goes up and the wait begins, so the caller can tell this sheet from
    // others while the answer is outstanding.
    if (presented)
        *presented = presentation;
    self->setSheet(Sheet(Sheet::ChooseDestination{std::move(handler)}, presentation));
    // Two layers of optional: the outer is empty when the stream has ended, the inner when the
    // sheet was left without a choice. Both come out as no response.
    auto first = co_await responses.next();
    if (!first)
        co_return std::nullopt;
    co_return std::move(*first);
}

Task<OptionalResponse> MainSettingsView::showAlert(std::shared_ptr<MainSettingsView> self, HostAlert alert) {
    self->setSheet(std::nullopt);
    std::shared_ptr<Window> window = co_await self->currentWindow();
    // Throws instead of returning no response, so that the flow cannot take a missing window for
    // the user's answer.
    if (!window) {
        KLLog::error("FlowPerformer", "No window to pop alert!");
        throwError(kl_posixErrorWithCode(EINVAL));
    }
    const ModalResponse result = co_await alert.runSheetModal(window);
    co_return FlowResponse::fromModalResponse(result);
}

Task<void> MainSettingsView::saveDestination(std::shared_ptr<MainSettingsView> self,
                                             Settings::SaveDestination save) {
    const std::optional<IntegratedViewModel> snapshot = self->_integratedViewModel.get();
    if (!snapshot) {
        KLLog::error("SettingsFlow", "No configuration info to save destination!");
        Settings::Error::configurationInfoNotFound().raise();
    }
    // One state of the configuration serves the removal, the addition and a possible restore, even
    // if the binding changes between the awaits.
    const ConfigurationViewModel current = snapshot->configurationViewModel;
    const std::shared_ptr<KLConfiguration> configuration = self->_configuration;
    std::optional<BackupDestination> replaced;
    if (save.replacingDestinationID) {
        // While adding is locked the add below must fail, and so would putting the replaced destination
        // back: refuse before anything is removed.
        if (configuration->restrictedSettings().contains(RestrictedSettingsOptions::kAddDestinations))
            throwError(settingLockedError("adding destinations"));
        // Fetched before the removal, while the configuration still has it. When B replaces A, A
        // is remembered and removed, then B is added; if adding B fails, A is added again and B's
        // error is thrown. If removing A throws, the function ends there and B is never tried.
        replaced = configuration->destination(*save.replacingDestinationID);
        co_await configuration->removeDestination(*save.replacingDestinationID, current);
    }
    // Carried out of the handler because C++ does not allow co_await inside a catch block, and the
    // restore has to await.
    std::exception_ptr failure;
    try {
        co_await configuration->addNewDestination(save.destination, current);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failed save leaves the configuration as it was: the replaced destination comes back.
        if (replaced) {
            std::optional<Error> restoreFailure;
            try {
                co_await configuration->addNewDestination(*replaced, current);
            } catch (...) {
                restoreFailure = currentExceptionError();
            }
            // A failed restore is only logged: the caller gets the error that made the save fail,
            // not this later one.
            if (restoreFailure)
                KLLog::error("SettingsFlow", "Failed to restore the replaced destination " +
                                                 replaced->destinationID() +
                                                 ", error: " + restoreFailure->description());
        }
        std::rethrow_exception(failure);
    }
    // The destination is saved; a status menu that stays off only concerns the log.
    if (Error menuError; !configuration->setMenuExtraEnabled(true, &menuError))
        KLLog::error("SettingsFlow", "Failed to turn the status menu on, error: " + menuError.description());
}

void MainSettingsView::startBackup(const std::shared_ptr<MainSettingsView>& self,
                                   Settings::StartBackup start) {
    // A backup after a countdown is only scheduled while automatic backups are on.
    if (start.countdown && !self->_configuration->automaticBackupsInterval())
        return;
    // None and zero differ: a start without a countdown passes none on, while a countdown of 0.4
    // or -3 becomes 0 in wholeSeconds().
    std::optional<int64_t> seconds;
    if (start.countdown)
        seconds = wholeSeconds(*start.countdown);
    // Not awaited, so the flow goes on while the request is made and learns nothing of its
    // outcome.
    spawn(
        MainActor::shared(),
        [](std::string destinationID, std::optional<int64_t> countdown,
           KLBackupOptions options) -> Task<void> {
            try {
                co_await LimitedKeelsondConnection::startBackup(std::move(destinationID), countdown, options);
            } catch (...) {
                // A refused or cancelled start ends here; the destination's status shows what happened.
            }
        },
        std::move(start.destinationID), seconds, start.options);
}

// Tells whether the warning applies, not what the user answered: the alert's response is dropped,
// and a failure to show it still gives true. False stands for a volume without a warning, and
// equally for a missing snapshot or volume.
Task<bool> MainSettingsView::warnAboutQuoinObsoletion(std::shared_ptr<MainSettingsView> self,
                                                      std::string volumeViewModelID) {
    co_await resumeOn(MainActor::shared());
    const std::optional<IntegratedViewModel> snapshot = self->_integratedViewModel.get();
    if (!snapshot)
        co_return false;
    const std::optional<VolumeViewModel> volume = snapshot->availableVolumeViewModel(volumeViewModelID);
    if (!volume)
        co_return false;
    // The text doubles as the test: no explanation means this volume needs no warning.
    const std::optional<std::string> explanation =
        VolumeNotRecommendedSection::volumeKindWarning(*volume, *self->_configuration);
    if (!explanation)
        co_return false;
    HostAlert alert = keelsonSettingsAlert();
    alert.messageText = stringWithFormat(
        KLLocalizedString("“%@” can only be used if it contains existing Keelson backups for this Varnet.",
                          "Title for warning dialog during setup"),
        volume->name);
    alert.informativeText = *explanation;
    try {
        // Like other alerts sent through perform(), this one clears the sheet on screen first, so
        // a volume sheet that led here is gone afterwards.
        const FlowAction show = FlowAction::showAlert(std::move(alert));
        co_await perform(self, show);
    } catch (...) {
    }
    co_return true;
}

} // namespace kl
