#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Keelson/PreparationStrategy.h"
#include "Platform/Services/DiskManagement/DMAsyncDelegate.h"
#include "Platform/Services/DiskManagement/DMManager.h"
#include "Platform/UI/HostAlert.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kl {

class PreparationController;

// Turns a volume on a local disk into a destination: asks what the disk's strategy makes necessary (the
// same-device warning, the encryption options, the erase confirmation), carries out the disk steps one at
// a time through the disk management service, reads the disk and makes the strategy again after each,
// then makes the destination record, stores its password and reports it to the coordinator.
//
// The entry may be called from any thread; all of the controller's work runs on the main queue. One
// controller serves one preparation.
class LocalPreparationController : public DMAsyncDelegate,
                                   public std::enable_shared_from_this<LocalPreparationController> {
public:
    static std::shared_ptr<LocalPreparationController> create();

    // The destination a replacement flow replaces: removed only once the new one is saved.
    void setOldDestinationId(std::optional<std::string> destinationID);

    void startPreparationWithStrategy(PreparationStrategyRef strategy,
                                      std::weak_ptr<PreparationController> controller,
                                      std::shared_ptr<KLConfiguration> configuration);

    // DMAsyncDelegate: on the main run loop, where the session is scheduled.
    void dmAsyncStartedForDisk(const DSDiskRef& disk) override;
    void dmAsyncProgressForDisk(const DSDiskRef& disk, bool barberPole, float percent) override;
    void dmAsyncMessageForDisk(const DSDiskRef& disk, const std::string& string,
                               const Dictionary& dictionary) override;
    void dmAsyncFinishedForDisk(const DSDiskRef& disk, int32_t mainError, int32_t detailError,
                                const std::optional<Dictionary>& dictionary) override;

private:
    LocalPreparationController() = default;

    using FinishedBlock = std::function<void(const Dictionary&)>;
    using DiskBlock = std::function<int32_t(DMManager& manager, const DSDiskRef& disk)>;

    void _start();
    void _checkForDeviceConflicts();
    // Shows the alert; its first button goes on with `next`, any other answer lets the user choose again.
    void _confirm(ui::HostAlert alert, void (LocalPreparationController::*next)());
    void _requestDestinationOptions();
    void _warnAboutErasingIfNeeded();
    void _transformDisk();
    bool _updateStrategyForNextDisk(const DSDiskRef& disk);
    void _destroyStratumVolumeGroup();
    void _createGPTPartitionScheme();
    void _eraseAsBramble();
    void _createSiblingBrambleVolume();
    void _deleteBrambleVolume(const KLDiskRef& volume);
    void _finishPreparationWithError(std::optional<Error> error);
    void _setUpDiskManager();
    void _tearDownDiskManager();
    void _dmContextForMountPoint(const URL& mountPoint, const DiskBlock& block);
    // The next step's disk, as the container volume that a fresh container holds.
    void _continueWithDisk(const DSDiskRef& disk);

    std::shared_ptr<PreparationController> _coordinator() const { return _preparationController.lock(); }
    // Runs on the main queue, keeping this controller alive until then.
    void _onMainQueue(std::function<void(LocalPreparationController&)> work);

    // Touched on the main queue only.
    PreparationStrategyRef _strategy;
    std::shared_ptr<KLConfiguration> _configuration;
    std::optional<std::string> _oldDestinationId;
    std::string _intendedName;
    std::optional<std::string> _password;
    std::optional<std::string> _passwordHint;
    std::optional<int64_t> _quota;
    FinishedBlock _dmAsyncFinishedBlock;
    std::shared_ptr<DMManager> _diskManager;
    std::weak_ptr<PreparationController> _preparationController;
    // The volume was used as it was: no option asked for, no step taken.
    bool _usedAsItWas = false;
    bool _finished = false;
    bool _suspendedHelperActivity = false;
};

} // namespace kl
