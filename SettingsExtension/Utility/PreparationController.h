#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/DestinationViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Keelson/VolumeViewModel.h"
#include "Platform/Runtime/AsyncStream.h"
#include "Platform/Runtime/Task.h"
#include "Platform/UI/HostAlert.h"
#include "SettingsExtension/SettingsFlows/SettingsFlowPerformer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kl {

class LocalPreparationController;
class NetworkPreparationController;

// Turns the user's choice of a volume into a saved destination: one setup flow, one ordered stream of
// work. The object-style preparation controllers report into the stream from any thread; a loop on the
// shared concurrent executor carries out one item after the other by sending flow actions to the
// performer, which does everything a user sees.
//
// A coordinator lives for one flow and is made with init(performer); the entry operations below make one.
class PreparationController : public std::enable_shared_from_this<PreparationController> {
public:
    // The options a user chose for a destination.
    struct DestinationOptions {
        std::optional<int64_t> quota; // bytes; none: no limit
        std::optional<std::string> password;
        std::optional<std::string> hint;
    };
    // Called once: the options, or the error that stands for "no options" (a cancellation when the user
    // cancelled or nobody could be asked).
    using OptionsHandler = std::function<void(std::optional<DestinationOptions>, std::optional<Error>)>;

    // The work items of a flow, in the order of their case numbers.
    struct PrepareDestination {
        VolumeViewModel volume;
    };
    struct PrepareReplacementDestination {
        DestinationViewModel destination;
    };
    struct ChooseDestinationOptions {
        std::string volumeViewModelID;
        bool requireHint = false;
        bool hasExistingPassword = false;
        OptionsHandler optionsHandler;
    };
    struct ReportProgress {
        std::string message;
        std::optional<double> fractionDone;
        std::function<void()> cancelHandler;
    };
    struct ReportComplete {
        BackupDestination destination;
        std::optional<std::string> replacingDestinationID;
    };
    struct ChooseDestinationVolume {};
    // An alert of a controller, in turn with its other reports: a progress report made before it cannot
    // put the progress sheet over it.
    struct ShowAlert {
        ui::HostAlert alert;
        std::function<void(int64_t)> completionHandler;
    };
    using Action = std::variant<PrepareDestination, PrepareReplacementDestination, ChooseDestinationOptions,
                                ReportProgress, ReportComplete, ChooseDestinationVolume, ShowAlert>;

    static std::shared_ptr<PreparationController> init(std::shared_ptr<SettingsFlowPerformer> performer);
    ~PreparationController();
    PreparationController(const PreparationController&) = delete;
    PreparationController& operator=(const PreparationController&) = delete;

    const std::shared_ptr<KLConfiguration>& configuration() const { return _configuration; }
    // The disks being backed up when the flow began.
    const std::vector<KLDiskRef>& includedDisks() const { return _includedDisks; }
    const std::shared_ptr<SettingsFlowPerformer>& performer() const { return _performer; }

    // The loop: carries out the initial action, then every reported one, until a destination is complete
    // (returned), an action fails (rethrown), or the waiting task is cancelled (none). The sheet is
    // dismissed on every way out, and reports made afterwards go nowhere.
    static Task<std::optional<BackupDestination>> run(std::shared_ptr<PreparationController> self,
                                                      Action initialAction);
    // Carries out one action; a destination ends the loop.
    static Task<std::optional<BackupDestination>> performAction(std::shared_ptr<PreparationController> self,
                                                                Action action);

    // Hands the volume to the preparation of its kind; a failure to begin is reported (alert, then the
    // choice again).
    void startPreparation(const VolumeViewModel& volume, const std::vector<KLDiskRef>& sourceDisks,
                          const std::optional<DestinationViewModel>& replacingDestination);

    // Shows the error in a critical alert; never fails.
    static Task<void> reportError(std::shared_ptr<PreparationController> self, Error error);
    // The alert's modal response: 1000, 1001, or -1001 for anything else (a third button, a failure).
    static Task<int64_t> showAlert(std::shared_ptr<PreparationController> self, ui::HostAlert alert);
    // Asks the user through the stream; fails with a cancellation when the user cancels.
    static Task<DestinationOptions> requestDestinationOptions(std::shared_ptr<PreparationController> self,
                                                              std::string volumeViewModelID, bool requireHint,
                                                              bool hasExistingPassword);
    static Task<bool> warnAboutQuoinObsoletionIfNeeded(std::shared_ptr<PreparationController> self,
                                                       std::string volumeViewModelID);

    // --- For the object-style controllers: callable from any thread; handlers run on the shared pool ---

    // "Backups of <computer>".
    static std::string localizedDefaultDestinationVolumeName();
    void reportProgressWithMessage(std::string message, std::optional<double> fractionDone,
                                   std::function<void()> cancelHandler = nullptr);
    void reportFinishedPreparingDestination(BackupDestination destination,
                                            std::optional<std::string> replacingDestinationID);
    void chooseDestinationVolume();
    void requestDestinationOptions(std::string volumeViewModelID, bool requireHint, bool hasExistingPassword,
                                   OptionsHandler completionHandler);
    void warnAboutQuoinObsoletionIfNeeded(std::string volumeViewModelID,
                                          std::function<void(bool)> completionHandler);
    // The alerts of these three are shown in turn with the reports made before them (in the stream); with
    // no flow running, at once.
    void showAlert(ui::HostAlert alert, std::function<void(int64_t)> completionHandler);
    void reportError(Error error, std::function<void()> completionHandler);
    // Shows the error, then asks for another volume.
    void reportError(Error error);

    // The preparation of the last local volume handed over (a fresh one per volume).
    std::shared_ptr<LocalPreparationController> localPreparationController() const;
    // The same for shares and base-station disks.
    std::shared_ptr<NetworkPreparationController> networkPreparationController() const;

private:
    explicit PreparationController(std::shared_ptr<SettingsFlowPerformer> performer);

    // Appends to the stream while a flow runs; false when none does.
    bool yield(Action action);
    // Ends the stream: reports made from now on go nowhere, and an options request still waiting in it is
    // answered with a cancellation.
    void finishStream();
    static Task<std::optional<BackupDestination>> loop(std::shared_ptr<PreparationController> self,
                                                       AsyncThrowingStream<Action> actions);
    static Task<void> dismissSheet(std::shared_ptr<PreparationController> self);

    std::shared_ptr<KLConfiguration> _configuration;
    std::vector<KLDiskRef> _includedDisks;
    std::shared_ptr<SettingsFlowPerformer> _performer;

    mutable std::mutex _mutex;
    std::optional<AsyncStream<Action>::Continuation> _actionContinuation;
    // Options requests yielded and not answered yet, so that none waits forever when the flow ends.
    std::vector<std::shared_ptr<OptionsHandler>> _pendingOptions;
    std::shared_ptr<LocalPreparationController> _localPreparationController;
    std::shared_ptr<NetworkPreparationController> _networkPreparationController;
};

// The entry operations of a setup flow, on the main actor. Each makes a coordinator for `performer` and
// runs its loop; a failure of the loop (a cancelled choice, a refused save) is the entry's failure.
//
// The add lock is checked before anything else: while adding destinations is locked the user is told so and
// the entry fails with the lock's error, before any disk is touched.
Task<void> chooseAndPrepareDestination(std::shared_ptr<SettingsFlowPerformer> performer);
Task<void> prepareDestination(std::shared_ptr<SettingsFlowPerformer> performer, VolumeViewModel volume);
Task<void> prepareReplacementDestination(std::shared_ptr<SettingsFlowPerformer> performer,
                                         DestinationViewModel destination);

} // namespace kl
