#include "SettingsExtension/Utility/LocalPreparationController.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/DMManagerAdditions.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Keelson/KLUnmountVolume.h"
#include "Platform/Keelson/RestrictedSettingsOptions.h"
#include "Platform/Keelson/URLAdditions.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/DiskManagement/DMBramble.h"
#include "Platform/Services/DiskManagement/DMStratum.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "SettingsExtension/Utility/DMBrambleAdditions.h"
#include "SettingsExtension/Utility/KeelsonSettingsAlert.h"
#include "SettingsExtension/Utility/KeychainHelper.h"
#include "SettingsExtension/Utility/PreparationController.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace kl {

namespace {

constexpr char kKey[] = "LocalPreparationController";

#define LOG_PROGRESS(...) KL_LOG_MESSAGE(0, kKey, __VA_ARGS__)
#define LOG_FAILURE(...) KL_LOG_MESSAGE(1, kKey, __VA_ARGS__)

bool beginsWithUntitled(const std::string& name) {
    static constexpr std::string_view kUntitled = "UNTITLED";
    if (name.size() < kUntitled.size())
        return false;
    for (size_t index = 0; index < kUntitled.size(); ++index)
        if (std::toupper(static_cast<unsigned char>(name[index])) != kUntitled[index])
            return false;
    return true;
}

// The same-device warning for one conflicting volume or several.
std::string sameDeviceWarningText(const std::string& destinationName,
                                  const std::vector<std::string>& conflictNames) {
    if (conflictNames.size() == 1)
        return stringWithFormat(
            KLLocalizedString(
                "The volume “%@” you have chosen for storing backups is on the same device as the "
                "volume “%@” which is being backed up.\n\nTo fully protect your data, you should "
                "back up to a volume on a different device.",
                ""),
            destinationName, conflictNames.front());
    std::string joined;
    for (size_t index = 0; index + 1 < conflictNames.size(); ++index) {
        if (index > 0)
            joined += KLLocalizedString(", ", "Separator of volume names in a list");
        joined +=
            stringWithFormat(KLLocalizedString("“%@”", "A volume name in a list"), conflictNames[index]);
    }
    const std::string last =
        conflictNames.empty()
            ? std::string()
            : stringWithFormat(KLLocalizedString("“%@”", "A volume name in a list"), conflictNames.back());
    return stringWithFormat(
        KLLocalizedString("The volume “%@” you have chosen for storing backups is on the same device as the "
                          "volumes %@ and %@ which are being backed up.\n\nTo fully protect your data, you "
                          "should back up to a volume on a different device.",
                          ""),
        destinationName, joined, last);
}

// Why the volume must be erased: the first reason that applies, or "" for none.
std::string eraseReason(const KLDisk& disk, const PreparationStrategy& strategy, bool appearsEmpty) {
    if (!disk.supportsBackupStores())
        return KLLocalizedString("The volume must be erased because it has an incompatible file system.", "");
    if (strategy.requiresChangingToCaseSensitive())
        return KLLocalizedString("The volume must be erased because it is not case sensitive and some of the "
                                 "volumes being backed up are case sensitive.",
                                 "");
    if (strategy.requiresEncrypting())
        return KLLocalizedString("The volume must be erased to enable encryption.", "");
    if (strategy.requiresDecrypting())
        return KLLocalizedString("The volume must be erased to remove encryption.", "");
    if (!appearsEmpty)
        return KLLocalizedString("The volume must be erased because it contains existing data.", "");
    return {};
}

} // namespace

std::shared_ptr<LocalPreparationController> LocalPreparationController::create() {
    return std::shared_ptr<LocalPreparationController>(new LocalPreparationController());
}

void LocalPreparationController::setOldDestinationId(std::optional<std::string> destinationID) {
    _onMainQueue([destinationID = std::move(destinationID)](LocalPreparationController& self) mutable {
        self._oldDestinationId = std::move(destinationID);
    });
}

void LocalPreparationController::_onMainQueue(std::function<void(LocalPreparationController&)> work) {
    MainActor::shared().enqueue(Job([self = shared_from_this(), work = std::move(work)] { work(*self); }));
}

// --- Start ---

void LocalPreparationController::startPreparationWithStrategy(
    PreparationStrategyRef strategy, std::weak_ptr<PreparationController> controller,
    std::shared_ptr<KLConfiguration> configuration) {
    _onMainQueue([strategy = std::move(strategy), controller = std::move(controller),
                  configuration = std::move(configuration)](LocalPreparationController& self) mutable {
        self._strategy = std::move(strategy);
        self._preparationController = std::move(controller);
        self._configuration = std::move(configuration);
        self._start();
    });
}

void LocalPreparationController::_start() {
    const KLDisk& disk = *_strategy->destinationDisk();
    // An untitled volume, and a new volume beside the chosen one, get the default name.
    if (beginsWithUntitled(disk.volumeName()) || _strategy->requiresCreatingSibling())
        _intendedName = PreparationController::localizedDefaultDestinationVolumeName();
    else
        _intendedName = disk.volumeName();

    if (!disk.isBackupVolume()) {
        _checkForDeviceConflicts();
    } else if (_strategy->requiresCreatingSibling()) {
        _requestDestinationOptions();
    } else {
        // An existing backup volume is used as it is: no options, no password.
        _usedAsItWas = true;
        _finishPreparationWithError(std::nullopt);
    }
}

// --- Same device ---

void LocalPreparationController::_checkForDeviceConflicts() {
    const auto& conflicts = _strategy->conflictingSourceDisks();
    if (conflicts.empty()) {
        _requestDestinationOptions();
        return;
    }
    const KLDiskRef& destination = _strategy->destinationDisk();
    std::string conflictList;
    for (const KLDiskRef& conflict : conflicts)
        conflictList += (conflictList.empty() ? "" : ", ") + conflict->description();
    LOG_PROGRESS("Warning about conflicts between destination '%@' and sources: %@",
                 destination->description(), "(" + conflictList + ")");

    std::vector<std::string> names;
    for (const KLDiskRef& conflict : conflicts)
        names.push_back(kl_volumeName(conflict->mountPointURL()));
    ui::HostAlert alert = keelsonSettingsAlert();
    alert.style = ui::AlertStyle::warning;
    alert.messageText = KLLocalizedString(
        "Are you sure you want to back up to the same device your original data is on?", "");
    alert.informativeText = sameDeviceWarningText(kl_volumeName(destination->mountPointURL()), names);
    alert.addButton(KLLocalizedString("Use selected volume", "")).keyEquivalent = "\r";
    alert.addButton(KLLocalizedString("Select a different volume", ""));

    _confirm(std::move(alert), &LocalPreparationController::_requestDestinationOptions);
}

void LocalPreparationController::_confirm(ui::HostAlert alert, void (LocalPreparationController::*next)()) {
    auto coordinator = _coordinator();
    if (!coordinator)
        return;
    std::weak_ptr<LocalPreparationController> weakSelf = weak_from_this();
    coordinator->showAlert(std::move(alert), [weakSelf, next](int64_t response) {
        auto self = weakSelf.lock();
        if (!self)
            return;
        self->_onMainQueue([response, next](LocalPreparationController& controller) {
            if (response == ui::kAlertFirstButtonReturn)
                (controller.*next)();
            else if (auto coordinator = controller._coordinator())
                coordinator->chooseDestinationVolume();
        });
    });
}

// --- Options ---

void LocalPreparationController::_requestDestinationOptions() {
    auto coordinator = _coordinator();
    if (!coordinator)
        return;
    std::weak_ptr<LocalPreparationController> weakSelf = weak_from_this();
    coordinator->requestDestinationOptions(
        _strategy->destinationDisk()->volumeUUID(), true, false,
        [weakSelf](std::optional<PreparationController::DestinationOptions> options, std::optional<Error>) {
            auto self = weakSelf.lock();
            if (!self)
                return;
            self->_onMainQueue([options = std::move(options)](LocalPreparationController& controller) {
                if (!options) {
                    // Cancelled: the disk is left as it is and the user chooses again.
                    if (auto coordinator = controller._coordinator())
                        coordinator->chooseDestinationVolume();
                    return;
                }
                controller._password = options->password;
                controller._passwordHint = options->hint;
                controller._quota = options->quota;
                const auto& strategy = *controller._strategy;
                const int64_t encryptionIntent = options->password
                                                     ? PreparationStrategy::kEncryptionIntentEncrypted
                                                     : PreparationStrategy::kEncryptionIntentUnencrypted;
                controller._strategy = PreparationStrategy::initForDestinationDisk(
                    strategy.destinationDisk(), strategy.sourceDisks(), encryptionIntent,
                    strategy.inheritanceIntent());
                controller._warnAboutErasingIfNeeded();
            });
        });
}

// --- Erase confirmation ---

void LocalPreparationController::_warnAboutErasingIfNeeded() {
    const KLDisk& disk = *_strategy->destinationDisk();
    const URL mountPoint = disk.mountPointURL();
    const bool appearsEmpty = kl_directoryAppearsEmpty(mountPoint);
    if (!_strategy->requiresErasing() || appearsEmpty) {
        _transformDisk();
        return;
    }
    LOG_PROGRESS("Displaying erase alert for disk '%@', named '%@', mounted at '%@'", disk.description(),
                 disk.volumeName(), disk.mountPoint().string());
    ui::HostAlert alert = keelsonSettingsAlert();
    alert.style = ui::AlertStyle::warning;
    alert.messageText = stringWithFormat(
        KLLocalizedString("Do you want to erase “%@” so it can be used for Keelson?", ""), disk.volumeName());
    const std::string consequence = stringWithFormat(
        KLLocalizedString("Erasing will destroy all information on “%@” and can’t be undone.", ""),
        disk.volumeName());
    const std::string reason = eraseReason(disk, *_strategy, appearsEmpty);
    alert.informativeText =
        reason.empty()
            ? consequence
            : stringWithFormat(KLLocalizedString("%@\n\n%@", "Erase warning followed by its reason"),
                               consequence, reason);
    auto& erase = alert.addButton(stringWithFormat(KLLocalizedString("Erase “%@”", ""), disk.volumeName()));
    erase.keyEquivalent = "";
    erase.destructive = true;
    alert.addButton(KLLocalizedString("Select A Different Volume", "")).keyEquivalent = "\x1b";

    _confirm(std::move(alert), &LocalPreparationController::_transformDisk);
}

// --- The transformation loop ---

void LocalPreparationController::_transformDisk() {
    if (_configuration) {
        _suspendedHelperActivity = _configuration->suspendHelperActivity() || _suspendedHelperActivity;
        _configuration->save();
    }
    const PreparationStrategy& strategy = *_strategy;
    if (!strategy.requiresErasing() && !strategy.requiresCreatingSibling()) {
        _finishPreparationWithError(std::nullopt);
        return;
    }
    // Before the first step: a disk must not be changed for a destination that cannot be saved.
    if (!_diskManager && _configuration &&
        _configuration->restrictedSettings().contains(RestrictedSettingsOptions::kAddDestinations)) {
        _finishPreparationWithError(settingLockedError("adding destinations"));
        return;
    }
    if (strategy.requiresDeletingStratumVolumeGroup())
        _destroyStratumVolumeGroup();
    else if (strategy.requiresRepartitioningAsGPT())
        _createGPTPartitionScheme();
    else if (!strategy.destinationDisk()->isBramble())
        _eraseAsBramble();
    else
        _createSiblingBrambleVolume();
}

void LocalPreparationController::_continueWithDisk(const DSDiskRef& disk) {
    if (_updateStrategyForNextDisk(disk))
        _transformDisk();
}

void LocalPreparationController::_destroyStratumVolumeGroup() {
    _dmContextForMountPoint(
        _strategy->destinationDisk()->mountPointURL(),
        [this](DMManager& manager, const DSDiskRef& disk) -> int32_t {
            DMStratum stratum(manager.shared_from_this());
            DSDiskRef logicalVolume;
            std::string group;
            if (const int32_t result =
                    stratum.logicalVolumeAndLogicalVolumeGroupForDisk(disk, &logicalVolume, &group)) {
                LOG_FAILURE("Failed to find LVG for disk %@, error: %d", disk->description(), result);
                return result;
            }
            LOG_PROGRESS("Destroying Stratum Logical Volume Group with UUID: %@", group);
            std::vector<Dictionary> physicalVolumes;
            if (const int32_t result =
                    stratum.physicalVolumesForLogicalVolumeGroup(group, &physicalVolumes)) {
                LOG_FAILURE("Failed to find physical volumes for logical volume group %@, error: %d", group,
                            result);
                return result;
            }
            Value last;
            if (!physicalVolumes.empty())
                last = physicalVolumes.back().value(kDMPhysicalVolumeDSDiskRefKey);
            _dmAsyncFinishedBlock = [this, last](const Dictionary&) {
                _continueWithDisk(DSDiskFromValue(_diskManager->defaultDSSession(), last));
            };
            return stratum.destroyLogicalVolumeGroup(group, Dictionary{});
        });
}

void LocalPreparationController::_createGPTPartitionScheme() {
    _dmContextForMountPoint(
        _strategy->destinationDisk()->mountPointURL(),
        [this](DMManager& manager, const DSDiskRef& disk) -> int32_t {
            LOG_PROGRESS("Creating GPT partition scheme for disk: %@", disk->description());
            _dmAsyncFinishedBlock = [this](const Dictionary& result) {
                const auto entries = DSDisksFromValue(_diskManager->defaultDSSession(),
                                                      result.value(kDMNewMapEntriesDSDiskRefsKey));
                DSDiskRef last = entries.empty() ? nullptr : entries.back();
                _continueWithDisk(kl_brambleVolumeRefFromDiskRef(DMBramble(_diskManager), last));
            };
            return kl_repartitionDisk(manager, disk, _strategy->fileSystemPersonalityForReformatting(),
                                      _intendedName);
        });
}

void LocalPreparationController::_eraseAsBramble() {
    _dmContextForMountPoint(
        _strategy->destinationDisk()->mountPointURL(),
        [this](DMManager& manager, const DSDiskRef& disk) -> int32_t {
            LOG_PROGRESS("Erasing disk %@", disk->description());
            _dmAsyncFinishedBlock = [this](const Dictionary& result) {
                const std::string* identifier = result.value(kDMNewDiskIdentifierKey).string();
                if (!identifier) {
                    LOG_FAILURE("Failed to find new disk identifier after erase: %@",
                                Value(result).description());
                    _finishPreparationWithError(kl_errorWithDMDiskErrorType(kDMErrorDiskNotFound));
                    return;
                }
                DSDiskRef erased = DSDiskCreateFromDeviceName(_diskManager->defaultDSSession(), *identifier);
                _continueWithDisk(kl_brambleVolumeRefFromDiskRef(DMBramble(_diskManager), erased));
            };
            return kl_eraseDisk(manager, disk, _intendedName,
                                _strategy->fileSystemPersonalityForReformatting());
        });
}

void LocalPreparationController::_createSiblingBrambleVolume() {
    // The chosen volume goes once the new one is there only when it was to be erased: otherwise it holds the
    // user's data or the backups to inherit, and nobody agreed to lose those.
    KLDiskRef oldVolume;
    if (_strategy->requiresErasing() &&
        _strategy->inheritanceIntent() != PreparationStrategy::kInheritanceIntentInherit)
        oldVolume = _strategy->destinationDisk();
    _dmContextForMountPoint(
        _strategy->destinationDisk()->mountPointURL(),
        [this, oldVolume](DMManager& manager, const DSDiskRef& disk) -> int32_t {
            LOG_PROGRESS("Adding new Bramble volume with name: '%@'", _intendedName);
            DMBramble bramble(manager.shared_from_this());
            Error error;
            DSDiskRef container = kl_containerForVolume(bramble, disk, &error);
            if (!container) {
                LOG_FAILURE("Failed to find container for disk %@", disk->description());
                return static_cast<int32_t>(error.code());
            }
            _dmAsyncFinishedBlock = [this, oldVolume](const Dictionary& result) {
                DSDiskRef added =
                    DSDiskFromValue(_diskManager->defaultDSSession(), result.value(kDMNewDiskDSDiskRefKey));
                if (!_updateStrategyForNextDisk(added))
                    return;
                if (oldVolume)
                    _deleteBrambleVolume(oldVolume);
                else
                    _finishPreparationWithError(std::nullopt);
            };
            kl_addBrambleVolumeToContainer(bramble, container, _intendedName,
                                           _strategy->fileSystemPersonalityForReformatting(), _password,
                                           _passwordHint, _quota, manager);
            return 0;
        });
}

void LocalPreparationController::_deleteBrambleVolume(const KLDiskRef& volume) {
    const URL mountPoint = volume->mountPointURL();
    _dmContextForMountPoint(
        mountPoint, [this, mountPoint](DMManager& manager, const DSDiskRef& disk) -> int32_t {
            KLUnmountVolume(mountPoint, kKLUnmountVolumeForce);
            LOG_PROGRESS("Deleting previous Bramble volume %@", disk->description());
            DMBramble bramble(manager.shared_from_this());
            _dmAsyncFinishedBlock = [this](const Dictionary&) { _finishPreparationWithError(std::nullopt); };
            kl_deleteBrambleVolume(bramble, disk, manager);
            return 0;
        });
}

bool LocalPreparationController::_updateStrategyForNextDisk(const DSDiskRef& disk) {
    std::optional<Dictionary> description;
    if (disk)
        description = DSDiskCopyDescription(disk);
    const URL* mountPoint = description ? description->value(kDSDescriptionVolumePathKey).url() : nullptr;
    if (!mountPoint) {
        LOG_FAILURE("Failed to find mount point for next step.");
        _finishPreparationWithError(kl_errorWithDMDiskErrorType(kDMErrorDiskNotFound));
        return false;
    }
    KLDiskRef next = KLDisk::initWithMountPoint(*mountPoint);
    if (!next) {
        LOG_FAILURE("Failed to find disk for next step.");
        _finishPreparationWithError(kl_errorWithDMDiskErrorType(kDMErrorDiskNotFound));
        return false;
    }
    _strategy = PreparationStrategy::initForDestinationDisk(std::move(next), _strategy->sourceDisks(),
                                                            _strategy->encryptionIntent(),
                                                            _strategy->inheritanceIntent());
    return true;
}

// --- The disk manager ---

void LocalPreparationController::_dmContextForMountPoint(const URL& mountPoint, const DiskBlock& block) {
    _setUpDiskManager();
    if (!_diskManager)
        return; // already reported
    auto manager = _diskManager;
    int32_t result = 0;
    DSDiskRef disk = DSDiskCreateFromVolumePath(manager->defaultDSSession(), mountPoint);
    if (!disk) {
        LOG_FAILURE("Failed to obtain diskref for mountPoint '%@'",
                    _strategy->destinationDisk()->mountPoint().string());
        result = kDMErrorDiskNotFound;
    } else {
        result = block(*manager, disk);
        KL_ASSERT(manager->delegate() != nullptr);
        KL_ASSERT(manager->defaultDSSession() != nullptr);
    }
    if (result != 0) {
        _dmAsyncFinishedBlock = nullptr;
        _finishPreparationWithError(kl_errorWithDMDiskErrorType(result));
    }
}

void LocalPreparationController::_setUpDiskManager() {
    if (_diskManager)
        return;
    DSSessionRef session = DSSessionCreate();
    if (!session) {
        LOG_FAILURE("Failed to create DSSession");
        _finishPreparationWithError(kl_errorWithDMDiskErrorType(kDMErrorSessionUnavailable));
        return;
    }
    auto manager = DMManager::create();
    if (!manager) {
        LOG_FAILURE("Failed to create DMManager");
        _finishPreparationWithError(kl_errorWithDMDiskErrorType(kDMErrorSessionUnavailable));
        return;
    }
    DSSessionScheduleWithRunLoop(session, MainActor::shared(), kDSDefaultRunLoopMode);
    manager->setDefaultDSSession(std::move(session));
    _diskManager = std::move(manager);
    _diskManager->setDelegate(shared_from_this());
}

void LocalPreparationController::_tearDownDiskManager() {
    if (!_diskManager)
        return;
    KL_ASSERT(_dmAsyncFinishedBlock == nullptr);
    _diskManager->setDelegate(nullptr);
    DSSessionRef session = _diskManager->defaultDSSession();
    _diskManager->setDefaultDSSession(nullptr);
    if (session)
        DSSessionUnscheduleFromRunLoop(session, MainActor::shared(), kDSDefaultRunLoopMode);
    _diskManager->done();
    _diskManager.reset();
}

// --- Delegate callbacks ---

void LocalPreparationController::dmAsyncStartedForDisk(const DSDiskRef& disk) {
    _onMainQueue([disk](LocalPreparationController& self) {
        LOG_PROGRESS("dmAsyncStartedForDisk: %@", disk ? disk->description() : std::string("(null)"));
        if (auto coordinator = self._coordinator())
            coordinator->reportProgressWithMessage(
                stringWithFormat(KLLocalizedString("Preparing “%@”…", ""), self._intendedName), std::nullopt);
    });
}

void LocalPreparationController::dmAsyncProgressForDisk(const DSDiskRef& disk, bool barberPole,
                                                        float percent) {
    _onMainQueue([disk, barberPole, percent](LocalPreparationController& self) {
        LOG_PROGRESS("dmAsyncProgressForDisk: %@ %f", disk ? disk->description() : std::string("(null)"),
                     static_cast<double>(percent));
        std::optional<double> fraction;
        if (!barberPole)
            fraction = static_cast<double>(percent) / 100.0;
        if (auto coordinator = self._coordinator())
            coordinator->reportProgressWithMessage(
                stringWithFormat(KLLocalizedString("Preparing “%@”…", ""), self._intendedName), fraction);
    });
}

void LocalPreparationController::dmAsyncMessageForDisk(const DSDiskRef& disk, const std::string& string,
                                                       const Dictionary& dictionary) {
    _onMainQueue([disk, string, dictionary](LocalPreparationController&) {
        LOG_PROGRESS("dmAsyncMessageForDisk: %@ %@ %@", disk ? disk->description() : std::string("(null)"),
                     string, Value(dictionary).description());
    });
}

void LocalPreparationController::dmAsyncFinishedForDisk(const DSDiskRef& disk, int32_t mainError,
                                                        int32_t detailError,
                                                        const std::optional<Dictionary>& dictionary) {
    const std::string device = disk ? disk->description() : std::string("(null)");
    const std::string result = dictionary ? Value(*dictionary).description() : std::string("(null)");
    if (mainError == 0)
        LOG_PROGRESS("dmAsyncFinishedForDisk: %@ %@", device, result);
    else
        LOG_FAILURE("dmAsyncFinishedForDisk: %@ %@ %@ %@", device, result,
                    DMUnlocalizedTechnicalErrorString(mainError),
                    DMUnlocalizedTechnicalErrorString(detailError));
    _onMainQueue([mainError, dictionary](LocalPreparationController& self) {
        FinishedBlock block = std::exchange(self._dmAsyncFinishedBlock, nullptr);
        if (mainError != 0) {
            self._finishPreparationWithError(kl_errorWithDMDiskErrorType(mainError));
            return;
        }
        if (block)
            block(dictionary.value_or(Dictionary{}));
    });
}

// --- Finish ---

void LocalPreparationController::_finishPreparationWithError(std::optional<Error> error) {
    if (_finished)
        return;
    _finished = true;
    _dmAsyncFinishedBlock = nullptr;
    _tearDownDiskManager();
    // The daemon may touch the disks again, whatever the outcome.
    if (_configuration && _suspendedHelperActivity)
        _configuration->resumeHelperActivity();

    auto coordinator = _coordinator();
    if (!coordinator)
        return;
    if (error) {
        coordinator->reportError(std::move(*error));
        return;
    }
    const KLDisk& disk = *_strategy->destinationDisk();
    Error failure;
    auto destination =
        BackupDestination::initNewDestinationWithMountPoint(disk.mountPointURL(), *_configuration, &failure);
    if (!destination) {
        coordinator->reportError(std::move(failure));
        return;
    }
    // A volume used as it was keeps the encryption it has; otherwise it was made as this setup chose.
    if (_usedAsItWas)
        destination->setLastKnownEncryptionState(disk.isEncrypted()
                                                     ? PreparationStrategy::kEncryptionIntentAlreadyEncrypted
                                                     : PreparationStrategy::kEncryptionIntentUnencrypted);
    else
        destination->setLastKnownEncryptionState(_strategy->encryptionIntent());
    destination->setQuotaInWholeGB(_quota);
    if (_password) {
        const std::string computerName = KLSystemInformation::computerName();
        const std::string comment =
            stringWithFormat(KeychainHelper::localizedKeychainItemSyncablePasswordCommentFormat(),
                             computerName, disk.volumeName());
        const std::string kind = KeychainHelper::localizedKeychainItemSyncablePasswordKind();
        Error keychainError;
        if (!KeychainHelper().storeSyncableKeychainPassword(*_password, destination->destinationID(),
                                                            computerName, kind, disk.volumeName(), comment,
                                                            &keychainError)) {
            coordinator->reportError(std::move(keychainError));
            return;
        }
    }
    coordinator->reportFinishedPreparingDestination(*destination, _oldDestinationId);
    if (_configuration)
        _configuration->save();
}

} // namespace kl
