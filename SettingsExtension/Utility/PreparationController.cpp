#include "SettingsExtension/Utility/PreparationController.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Keelson/PreparationStrategy.h"
#include "Platform/Keelson/RestrictedSettingsOptions.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Runtime/Continuation.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/TaskHandle.h"
#include "SettingsExtension/SettingsFlows/SettingsError.h"
#include "SettingsExtension/Utility/KeelsonSettingsAlert.h"
#include "SettingsExtension/Utility/LocalPreparationController.h"
#include "SettingsExtension/Utility/NetworkPreparationController.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>

namespace kl {

using Settings::FlowAction;
using Settings::FlowResponse;

namespace {

constexpr char kTag[] = "PreparationController";

std::string describeFraction(const std::optional<double>& fraction) {
    return fraction ? Settings::describeDouble(*fraction) : std::string("nil");
}

// The lock's error, or none while adding destinations is allowed.
std::optional<Error> addLockError(const KLConfiguration& configuration) {
    if (configuration.restrictedSettings().contains(RestrictedSettingsOptions::kAddDestinations))
        return settingLockedError("adding destinations");
    return std::nullopt;
}

} // namespace

// --- Making one ---

std::shared_ptr<PreparationController>
PreparationController::init(std::shared_ptr<SettingsFlowPerformer> performer) {
    if (!performer)
        throw std::invalid_argument("PreparationController needs a performer");
    return std::shared_ptr<PreparationController>(new PreparationController(std::move(performer)));
}

PreparationController::PreparationController(std::shared_ptr<SettingsFlowPerformer> performer)
    : _configuration(performer->configuration())
    , _performer(std::move(performer)) {
    if (_configuration)
        _includedDisks = _configuration->includedDisks();
}

PreparationController::~PreparationController() {
    finishStream();
}

std::shared_ptr<LocalPreparationController> PreparationController::localPreparationController() const {
    std::lock_guard lock(_mutex);
    return _localPreparationController;
}

std::shared_ptr<NetworkPreparationController> PreparationController::networkPreparationController() const {
    std::lock_guard lock(_mutex);
    return _networkPreparationController;
}

// --- The stream ---

bool PreparationController::yield(Action action) {
    std::unique_lock lock(_mutex);
    if (!_actionContinuation)
        return false;
    auto continuation = *_actionContinuation;
    lock.unlock();
    return continuation.yield(std::move(action));
}

void PreparationController::finishStream() {
    std::vector<std::shared_ptr<OptionsHandler>> pending;
    std::optional<AsyncStream<Action>::Continuation> continuation;
    {
        std::lock_guard lock(_mutex);
        continuation = std::exchange(_actionContinuation, std::nullopt);
        pending.swap(_pendingOptions);
    }
    if (continuation)
        continuation->finish();
    for (const auto& handler : pending)
        if (handler && *handler)
            (*handler)(std::nullopt, cancellationError());
}

Task<void> PreparationController::dismissSheet(std::shared_ptr<PreparationController> self) {
    const FlowAction dismiss = FlowAction::dismissSheet();
    co_await (*self->_performer)(dismiss);
}

// --- The loop ---

Task<std::optional<BackupDestination>> PreparationController::run(std::shared_ptr<PreparationController> self,
                                                                  Action initialAction) {
    co_await resumeOn(ConcurrentPool::shared());
    auto parts = AsyncStream<Action>::makeStream();
    {
        std::lock_guard lock(self->_mutex);
        self->_actionContinuation = parts.continuation;
    }
    // The stream ends only when its producers do; the coordinator's copy is the one that matters.
    parts.continuation = AsyncStream<Action>::Continuation();
    AsyncThrowingStream<Action> actions = std::move(parts.stream).prepending(std::move(initialAction));

    std::optional<BackupDestination> destination;
    std::exception_ptr failure;
    try {
        destination = co_await loop(self, std::move(actions));
    } catch (...) {
        failure = std::current_exception();
    }
    // Reports made from now on go nowhere, and an options request left in the stream is answered.
    self->finishStream();
    if (destination)
        co_return destination;

    bool failedToDismissAtEnd = false;
    if (!failure) {
        // The stream ended: the waiting task was cancelled.
        try {
            co_await dismissSheet(self);
            co_return std::nullopt;
        } catch (...) {
            failure = std::current_exception();
            failedToDismissAtEnd = true;
        }
    }
    std::exception_ptr dismissFailure;
    try {
        co_await dismissSheet(self);
    } catch (...) {
        dismissFailure = std::current_exception();
    }
    if (dismissFailure && !failedToDismissAtEnd)
        std::rethrow_exception(dismissFailure);
    std::rethrow_exception(failure);
}

Task<std::optional<BackupDestination>>
PreparationController::loop(std::shared_ptr<PreparationController> self,
                            AsyncThrowingStream<Action> actions) {
    for (;;) {
        auto action = co_await actions.next();
        if (!action)
            co_return std::nullopt;
        auto destination = co_await performAction(self, std::move(*action));
        if (destination)
            co_return destination;
    }
}

Task<std::optional<BackupDestination>>
PreparationController::performAction(std::shared_ptr<PreparationController> self, Action action) {
    auto& performer = *self->_performer;
    switch (action.index()) {
    case 0: { // prepareDestination
        KLLog::info(kTag, "Prepare destination");
        // Erasing a disk and then failing to save it would lose the disk's data for nothing.
        if (auto locked = addLockError(*self->_configuration)) {
            co_await reportError(self, *locked);
            throwError(*locked);
        }
        self->startPreparation(std::get<PrepareDestination>(action).volume, self->_includedDisks,
                               std::nullopt);
        co_return std::nullopt;
    }
    case 1: { // prepareReplacementDestination
        KLLog::info(kTag, "Prepare replacement destination");
        const DestinationViewModel& destination = std::get<PrepareReplacementDestination>(action).destination;
        if (!destination.volumeViewModel)
            Settings::Error::volumeViewModelNotFound(false).raise();
        if (auto locked = addLockError(*self->_configuration)) {
            co_await reportError(self, *locked);
            throwError(*locked);
        }
        self->startPreparation(*destination.volumeViewModel, self->_includedDisks, destination);
        co_return std::nullopt;
    }
    case 2: { // chooseDestinationOptions
        KLLog::info(kTag, "Choosing destination options");
        auto& request = std::get<ChooseDestinationOptions>(action);
        const FlowAction ask = FlowAction::chooseDestinationOptions(
            request.volumeViewModelID, request.requireHint, request.hasExistingPassword);
        // A failure here ends the flow; the handler then hears of it as a cancellation when the stream ends.
        auto response = co_await performer(ask);
        const Settings::ChoseDestinationOptions* chosen =
            response ? response->as<Settings::ChoseDestinationOptions>() : nullptr;
        if (chosen)
            request.optionsHandler(DestinationOptions{chosen->quota, chosen->password, chosen->hint},
                                   std::nullopt);
        else
            request.optionsHandler(std::nullopt, cancellationError());
        co_return std::nullopt;
    }
    case 3: { // reportProgress
        auto& progress = std::get<ReportProgress>(action);
        KLLog::info(kTag, "Reporting preparation progress message: '" + progress.message +
                              "', fractionDone: " + describeFraction(progress.fractionDone));
        const FlowAction report = FlowAction::reportProgress(
            std::move(progress.message), progress.fractionDone, std::move(progress.cancelHandler));
        co_await performer(report);
        co_return std::nullopt;
    }
    case 4: { // reportComplete
        KLLog::info(kTag, "Reporting preparation complete");
        auto& complete = std::get<ReportComplete>(action);
        co_await dismissSheet(self);
        const FlowAction save =
            FlowAction::saveDestination(complete.destination, complete.replacingDestinationID);
        co_await performer(save);
        // The first backup waits a minute and keeps every older backup.
        const FlowAction start = FlowAction::startBackup(complete.destination.destinationID(), 60.0,
                                                         KLBackupOptions::suppressRotation);
        co_await performer(start);
        co_return std::move(complete.destination);
    }
    case 6: { // showAlert
        auto& show = std::get<ShowAlert>(action);
        const int64_t response = co_await showAlert(self, std::move(show.alert));
        if (show.completionHandler)
            show.completionHandler(response);
        co_return std::nullopt;
    }
    default: { // chooseDestinationVolume
        KLLog::info(kTag, "Choosing destination volume");
        co_await dismissSheet(self);
        const FlowAction choose = FlowAction::chooseDestinationVolume();
        auto response = co_await performer(choose);
        const Settings::ChoseVolumeToSetUp* chosen =
            response ? response->as<Settings::ChoseVolumeToSetUp>() : nullptr;
        if (!chosen)
            throwError(cancellationError());
        Action prepare = PrepareDestination{chosen->volume};
        co_return co_await performAction(self, std::move(prepare));
    }
    }
}

// --- Routing a volume ---

void PreparationController::startPreparation(
    const VolumeViewModel& volume, const std::vector<KLDiskRef>& sourceDisks,
    const std::optional<DestinationViewModel>& replacingDestination) {
    switch (volume.kind) {
    case VolumeViewModel::Case::local: {
        if (!volume.localInfo)
            break;
        const URL& mountPoint = volume.localInfo->mountPoint;
        Error error;
        KLDiskRef disk = KLDisk::initWithMountPoint(mountPoint, &error);
        if (!disk) {
            KLLog::error(kTag, "Failed to create destination disk for mountpoint " + mountPoint.path());
            reportError(std::move(error));
            return;
        }
        const int64_t encryptionIntent = disk->isFullDiskEncrypted()
                                             ? PreparationStrategy::kEncryptionIntentAlreadyEncrypted
                                             : PreparationStrategy::kEncryptionIntentEncrypted;
        const int64_t inheritanceIntent = replacingDestination
                                              ? PreparationStrategy::kInheritanceIntentInherit
                                              : PreparationStrategy::kInheritanceIntentNone;
        auto strategy = PreparationStrategy::initForDestinationDisk(disk, sourceDisks, encryptionIntent,
                                                                    inheritanceIntent);
        // A fresh controller per volume: nothing of an earlier attempt (password, quota, the replaced
        // destination) carries over.
        auto local = LocalPreparationController::create();
        if (replacingDestination)
            local->setOldDestinationId(replacingDestination->destinationID);
        {
            std::lock_guard lock(_mutex);
            _localPreparationController = local;
        }
        local->startPreparationWithStrategy(std::move(strategy), weak_from_this(), _configuration);
        return;
    }
    case VolumeViewModel::Case::network:
    case VolumeViewModel::Case::brindleDisk:
    case VolumeViewModel::Case::networkAndBrindleDisk: {
        std::optional<URL> url;
        std::optional<uint32_t> flags;
        if (volume.kind == VolumeViewModel::Case::network) {
            if (volume.networkInfo)
                url = volume.networkInfo->urlForRemounting;
        } else if (volume.brindleDiskInfo) {
            // A base station's disk that is also an ordinary share is set up as the base station's.
            url = volume.brindleDiskInfo->brindleDiskURL;
            flags = static_cast<uint32_t>(volume.brindleDiskInfo->brindleDiskFlags.rawValue);
        }
        if (!url)
            break;
        auto network = NetworkPreparationController::create();
        {
            std::lock_guard lock(_mutex);
            _networkPreparationController = network;
        }
        network->startPreparationForNetworkURL(std::move(*url), flags, volume.id, weak_from_this());
        return;
    }
    }
    KLLog::error(kTag, "Unrecognized volume type!");
    reportError(kl_posixErrorWithCode(EINVAL));
}

// --- Errors, alerts and options ---

Task<void> PreparationController::reportError(std::shared_ptr<PreparationController> self, Error error) {
    KLLog::error(kTag, "Reporting preparation error: " + error.description());
    co_await resumeOn(MainActor::shared());
    ui::HostAlert alert = keelsonSettingsAlertWithError(error);
    co_await showAlert(std::move(self), std::move(alert));
}

Task<int64_t> PreparationController::showAlert(std::shared_ptr<PreparationController> self,
                                               ui::HostAlert alert) {
    try {
        co_await dismissSheet(self);
    } catch (...) {
    }
    std::optional<FlowResponse> response;
    try {
        const FlowAction show = FlowAction::showAlert(std::move(alert));
        response = co_await (*self->_performer)(show);
    } catch (...) {
        co_return ui::kModalResponseAbort;
    }
    if (response && response->as<Settings::FirstButton>())
        co_return ui::kAlertFirstButtonReturn;
    if (response && response->as<Settings::SecondButton>())
        co_return ui::kAlertSecondButtonReturn;
    co_return ui::kModalResponseAbort;
}

Task<PreparationController::DestinationOptions>
PreparationController::requestDestinationOptions(std::shared_ptr<PreparationController> self,
                                                 std::string volumeViewModelID, bool requireHint,
                                                 bool hasExistingPassword) {
    auto chosen = co_await withThrowingContinuation<DestinationOptions>(
        "requestDestinationOptions", [&](ThrowingContinuation<DestinationOptions> done) {
            self->requestDestinationOptions(
                std::move(volumeViewModelID), requireHint, hasExistingPassword,
                [done](std::optional<DestinationOptions> options, std::optional<Error> error) {
                    if (options)
                        done.resume(std::move(*options));
                    else
                        done.resumeThrowing(ErrorException(error ? *error : cancellationError()));
                });
        });
    co_return chosen;
}

Task<bool>
PreparationController::warnAboutQuoinObsoletionIfNeeded(std::shared_ptr<PreparationController> self,
                                                        std::string volumeViewModelID) {
    co_return co_await self->_performer->warnAboutQuoinObsoletionIfNeeded(std::move(volumeViewModelID));
}

// --- For the object-style controllers ---

std::string PreparationController::localizedDefaultDestinationVolumeName() {
    return stringWithFormat(KLLocalizedString("Backups of %@", "Format for default name of a backup disk"),
                            KLSystemInformation::computerName());
}

void PreparationController::reportProgressWithMessage(std::string message, std::optional<double> fractionDone,
                                                      std::function<void()> cancelHandler) {
    yield(ReportProgress{std::move(message), fractionDone, std::move(cancelHandler)});
}

void PreparationController::reportFinishedPreparingDestination(
    BackupDestination destination, std::optional<std::string> replacingDestinationID) {
    yield(ReportComplete{std::move(destination), std::move(replacingDestinationID)});
}

void PreparationController::chooseDestinationVolume() {
    yield(ChooseDestinationVolume{});
}

void PreparationController::requestDestinationOptions(std::string volumeViewModelID, bool requireHint,
                                                      bool hasExistingPassword,
                                                      OptionsHandler completionHandler) {
    // Answered once, on the shared pool: by the loop, or with a cancellation when the flow ends first.
    auto handler = std::make_shared<OptionsHandler>(std::move(completionHandler));
    std::weak_ptr<PreparationController> weakSelf = weak_from_this();
    OptionsHandler answerOnce = [weakSelf, handler](std::optional<DestinationOptions> options,
                                                    std::optional<Error> error) {
        if (auto self = weakSelf.lock()) {
            std::lock_guard lock(self->_mutex);
            if (std::erase(self->_pendingOptions, handler) == 0)
                return;
        }
        if (*handler)
            (*handler)(std::move(options), std::move(error));
    };
    {
        std::lock_guard lock(_mutex);
        _pendingOptions.push_back(handler);
    }
    if (!yield(ChooseDestinationOptions{std::move(volumeViewModelID), requireHint, hasExistingPassword,
                                        answerOnce}))
        ConcurrentPool::shared().enqueue(
            Job([answerOnce] { answerOnce(std::nullopt, cancellationError()); }));
}

void PreparationController::warnAboutQuoinObsoletionIfNeeded(std::string volumeViewModelID,
                                                             std::function<void(bool)> completionHandler) {
    spawn(
        ConcurrentPool::shared(),
        [](std::shared_ptr<PreparationController> self, std::string id,
           std::function<void(bool)> done) -> Task<void> {
            const bool warned = co_await warnAboutQuoinObsoletionIfNeeded(self, std::move(id));
            if (done)
                done(warned);
        },
        shared_from_this(), std::move(volumeViewModelID), std::move(completionHandler));
}

void PreparationController::showAlert(ui::HostAlert alert, std::function<void(int64_t)> completionHandler) {
    auto completion = std::make_shared<std::function<void(int64_t)>>(std::move(completionHandler));
    if (yield(ShowAlert{alert, [completion](int64_t response) {
                            if (*completion)
                                (*completion)(response);
                        }}))
        return;
    // No flow runs: the alert is shown beside it, so that the caller still hears an answer.
    spawn(
        ConcurrentPool::shared(),
        [](std::shared_ptr<PreparationController> self, ui::HostAlert alert,
           std::shared_ptr<std::function<void(int64_t)>> done) -> Task<void> {
            const int64_t response = co_await showAlert(self, std::move(alert));
            if (*done)
                (*done)(response);
        },
        shared_from_this(), std::move(alert), std::move(completion));
}

void PreparationController::reportError(Error error, std::function<void()> completionHandler) {
    KLLog::error(kTag, "Reporting preparation error: " + error.description());
    showAlert(keelsonSettingsAlertWithError(error),
              [completionHandler = std::move(completionHandler)](int64_t) {
                  if (completionHandler)
                      completionHandler();
              });
}

void PreparationController::reportError(Error error) {
    std::weak_ptr<PreparationController> weakSelf = weak_from_this();
    reportError(std::move(error), [weakSelf] {
        if (auto self = weakSelf.lock())
            self->chooseDestinationVolume();
    });
}

// --- Entry operations ---

namespace {

Task<void> runFlow(std::shared_ptr<SettingsFlowPerformer> performer,
                   PreparationController::Action initialAction) {
    co_await resumeOn(MainActor::shared());
    auto coordinator = PreparationController::init(std::move(performer));
    if (auto locked = addLockError(*coordinator->configuration())) {
        co_await PreparationController::reportError(coordinator, *locked);
        throwError(*locked);
    }
    auto run = PreparationController::run(coordinator, std::move(initialAction));
    co_await std::move(run);
}

} // namespace

Task<void> chooseAndPrepareDestination(std::shared_ptr<SettingsFlowPerformer> performer) {
    return runFlow(std::move(performer), PreparationController::ChooseDestinationVolume{});
}

Task<void> prepareDestination(std::shared_ptr<SettingsFlowPerformer> performer, VolumeViewModel volume) {
    return runFlow(std::move(performer), PreparationController::PrepareDestination{std::move(volume)});
}

Task<void> prepareReplacementDestination(std::shared_ptr<SettingsFlowPerformer> performer,
                                         DestinationViewModel destination) {
    return runFlow(std::move(performer),
                   PreparationController::PrepareReplacementDestination{std::move(destination)});
}

} // namespace kl
