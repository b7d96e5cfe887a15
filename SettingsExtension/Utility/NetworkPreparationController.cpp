#include "SettingsExtension/Utility/NetworkPreparationController.h"

#include "IPC/BackupDaemonMessenger.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Keelson/KLUnmountVolume.h"
#include "Platform/Keelson/URLAdditions.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "SettingsExtension/Utility/KLSettingsError.h"
#include "SettingsExtension/Utility/KeelsonSettingsAlert.h"
#include "SettingsExtension/Utility/KeychainHelper.h"
#include "SettingsExtension/Utility/PreparationController.h"

#include <cerrno>
#include <utility>

namespace kl {

namespace {

constexpr char kKey[] = "NetworkPreparationController";
// The platform's do-not-browse mount flag.
constexpr int64_t kMountFlagDoNotBrowse = 0x100000;

#define LOG_PROGRESS(...) KL_LOG_MESSAGE(0, kKey, __VA_ARGS__)
#define LOG_FAILURE(...) KL_LOG_MESSAGE(1, kKey, __VA_ARGS__)

// The domain of the daemon's password-check results, which are the protocol's numbers.
constexpr char kKeelsondResultErrorDomain[] = "org.keelson.keelsond.ResultDomain";

Error keelsondResultError(int64_t result) {
    std::string text;
    switch (result) {
    case kKeelsondResultAuthenticationError:
        text = "authentication error";
        break;
    case kKeelsondResultRefused:
        text = "the password was refused";
        break;
    case kKeelsondResultBusy:
        text = "the disk image is busy";
        break;
    case kKeelsondResultNotAvailableNow:
        text = "the disk image is not available now";
        break;
    default:
        text = "result " + std::to_string(result);
        break;
    }
    return Error(kKeelsondResultErrorDomain, result, Dictionary{{kDebugDescriptionKey, text}});
}

Dictionary describedWith(std::string description, std::optional<std::string> recovery = std::nullopt) {
    Dictionary info{{kLocalizedDescriptionKey, std::move(description)}};
    if (recovery)
        info.set(kLocalizedRecoverySuggestionKey, std::move(*recovery));
    return info;
}

Error connectionFailed(int32_t status) {
    return errorByWrappingWithSettingsErrorCode(
        kl_errorWithOSStatus(status), KLSettingsErrorConnectionFailed,
        describedWith(
            KLLocalizedString("There was an error connecting to the selected network backup disk.", "")));
}

Error mountFailed(const Error& underlying) {
    return errorByWrappingWithSettingsErrorCode(
        underlying, KLSettingsErrorMountFailed,
        describedWith(
            KLLocalizedString("There was an error mounting the selected network backup disk.", "")));
}

// A share is named by one path component: nothing that could reach another folder of the server.
bool isShareName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

std::shared_ptr<NetworkPreparationController> NetworkPreparationController::create() {
    return std::shared_ptr<NetworkPreparationController>(new NetworkPreparationController());
}

std::optional<URL> NetworkPreparationController::networkMountPointURL() const {
    std::lock_guard lock(_mutex);
    return _networkMountPointURL;
}

void NetworkPreparationController::_onMainQueue(std::function<void(NetworkPreparationController&)> work) {
    MainActor::shared().enqueue(Job([self = shared_from_this(), work = std::move(work)] { work(*self); }));
}

std::string NetworkPreparationController::_progressText(std::string_view format) const {
    return stringWithFormat(format, _url.lastPathComponent(), kl_hostNameForDisplay(_url));
}

bool NetworkPreparationController::_end() {
    return !_ended.exchange(true);
}

// --- Start and sign-in ---

void NetworkPreparationController::startPreparationForNetworkURL(
    URL url, std::optional<uint32_t> brindleDiskFlags, std::string volumeViewModelID,
    std::weak_ptr<PreparationController> controller) {
    _onMainQueue([url = std::move(url), flags = brindleDiskFlags.value_or(0),
                  id = std::move(volumeViewModelID),
                  controller = std::move(controller)](NetworkPreparationController& self) mutable {
        self._url = std::move(url);
        self._flags = flags;
        self._volumeViewModelID = std::move(id);
        self._preparationController = std::move(controller);
        if (auto coordinator = self._coordinator())
            if (const auto& configuration = coordinator->configuration()) {
                Error error;
                // The daemon names a new image's volume with it.
                if (!configuration->setLocalizedDiskImageVolumeName(
                        PreparationController::localizedDefaultDestinationVolumeName(), &error) ||
                    !configuration->save(&error))
                    LOG_FAILURE("Failed to store the disk image volume name, error: %@", error.description());
            }
        self._mountNetworkURL();
    });
}

void NetworkPreparationController::_mountNetworkURL() {
    LOG_PROGRESS("mountNetworkURL: %@ brindleDiskFlags: 0x%lX", _url.description(),
                 static_cast<unsigned long>(_flags));
    std::weak_ptr<NetworkPreparationController> weakSelf = weak_from_this();
    if (auto coordinator = _coordinator())
        coordinator->reportProgressWithMessage(
            _progressText(KLLocalizedString("Mounting “%@” from “%@”…", "")), std::nullopt, [weakSelf] {
                if (auto self = weakSelf.lock())
                    self->_onMainQueue([](NetworkPreparationController& c) {
                        if (c._netAuthRequestID == 0)
                            return;
                        LOG_PROGRESS("User cancelled connection attempt (from "
                                     "progress sheet) for '%@'",
                                     c._url.description());
                        NCCloseSessionAsync(c._netAuthRequestID, MainActor::shared(), kNCDefaultRunLoopMode);
                        c._netAuthRequestID = 0;
                        c._chooseADifferentDestination();
                    });
            });
    const bool credentialsInURL = _url.user() && _url.password();
    Dictionary options;
    options.set(kNCForceNewSessionKey, true);
    options.set(kNCUIOptionKey, credentialsInURL ? kNCUIOptionNoUI : kNCUIOptionForceUI);
    options.set(kNCAuthTypeKey, "Keelson");
    options.set(kNCPasswordOnlyKey, (_flags & kPasswordOnlyFlag) != 0);
    LOG_PROGRESS("NetConnect session for '%@' will use options: %@", _url.description(),
                 Value(options).description());
    const int32_t status = NCOpenSessionAsync(
        _url, MainActor::shared(), kNCDefaultRunLoopMode, options,
        [weakSelf](NCRequestID, const Dictionary& result, int32_t status) {
            if (auto self = weakSelf.lock())
                self->_sessionOpened(result, status);
        },
        &_netAuthRequestID);
    if (status != 0) {
        LOG_FAILURE("Failed to open session for '%@', error:  %d", _url.description(), status);
        _netAuthRequestID = 0;
        _reportError(connectionFailed(status));
    }
}

void NetworkPreparationController::_sessionOpened(const Dictionary& result, int32_t status) {
    Dictionary shown = result;
    shown.set(kNCPasswordKey, "********");
    LOG_PROGRESS("NCOpenSessionAsync reports sessionStatus: %d, sessionInfo: %@", status,
                 Value(shown).description());
    if (status == kNCStatusUserCancelled) {
        _netAuthRequestID = 0;
        LOG_PROGRESS("User cancelled connection attempt (from NetConnect open dialog) for '%@'",
                     _url.description());
        _chooseADifferentDestination();
        return;
    }
    if (status != 0) {
        _netAuthRequestID = 0;
        LOG_FAILURE("Failed to open session for '%@', error:  %d", _url.description(), status);
        _reportError(connectionFailed(status));
        return;
    }
    const std::string* user = result.value(kNCUserNameKey).string();
    const std::string* password = result.value(kNCPasswordKey).string();
    _sessionPassword = password ? std::optional<std::string>(*password) : std::nullopt;
    std::string shareName;
    if ((_flags & kShareNamedByUserFlag) && !(_flags & kPasswordOnlyFlag) && user && !user->empty())
        shareName = *user;
    else {
        const std::string path = _url.path();
        shareName = path.empty() ? std::string() : path.substr(1);
    }
    if (!isShareName(shareName)) {
        LOG_FAILURE("No share to mount for '%@': '%@'", _url.description(), shareName);
        _reportError(mountFailed(kl_posixErrorWithCode(EINVAL)));
        return;
    }
    Dictionary options;
    options.set(kNCMountFlagsKey, kMountFlagDoNotBrowse);
    options.set(_url.scheme() == "smb" ? kNCKeelsonMountKey : kNCSoftMountKey, true);
    LOG_PROGRESS("Mounting share '%@' with options: %@", shareName, Value(options).description());
    std::weak_ptr<NetworkPreparationController> weakSelf = weak_from_this();
    const int32_t mountStatus = NCMountAsync(
        _netAuthRequestID, shareName, std::nullopt, options, MainActor::shared(), kNCDefaultRunLoopMode,
        [weakSelf](NCRequestID, const Dictionary& mounted, int32_t status) {
            if (auto self = weakSelf.lock())
                self->_mounted(mounted, status);
        });
    if (mountStatus != 0) {
        LOG_FAILURE("Failed to mount '%@', error:  %d", _url.description(), mountStatus);
        _netAuthRequestID = 0;
        _reportError(mountFailed(kl_errorWithOSStatus(mountStatus)));
    }
}

void NetworkPreparationController::_mounted(const Dictionary& result, int32_t status) {
    _netAuthRequestID = 0;
    LOG_PROGRESS("NCMountAsync reports mountStatus: %d, mountInfo: %@", status, Value(result).description());
    if (status == kNCStatusUserCancelled) {
        LOG_PROGRESS("User cancelled connection attempt (from NetConnect mount dialog) for '%@'",
                     _url.description());
        _chooseADifferentDestination();
        return;
    }
    if (status == kNCStatusAlreadyMounted && _url.scheme() == "smb")
        status = 0;
    const std::string* mountPath = result.value(kNCMountPathKey).string();
    if (status != 0 || !mountPath) {
        LOG_FAILURE("Failed to  mount '%@', error:  %d", _url.description(), status);
        _reportError(connectionFailed(status));
        return;
    }
    {
        std::lock_guard lock(_mutex);
        _networkMountPointURL = URL::fileURL(*mountPath, true);
    }
    const std::string* user = result.value(kNCMountedByUserKey).string();
    _checkCapabilitiesForNetworkURL(user ? std::optional<std::string>(*user) : std::nullopt,
                                    _sessionPassword);
    _sessionPassword.reset();
}

// --- The mounted share ---

void NetworkPreparationController::_checkCapabilitiesForNetworkURL(std::optional<std::string> user,
                                                                   std::optional<std::string> password) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    _cancelRequested = cancelled;
    std::weak_ptr<NetworkPreparationController> weakSelf = weak_from_this();
    if (auto coordinator = _coordinator()) {
        std::weak_ptr<PreparationController> weakCoordinator = coordinator;
        const std::string stopping =
            _progressText(KLLocalizedString("Stopping setup of “%@” from “%@”…", ""));
        coordinator->reportProgressWithMessage(
            _progressText(KLLocalizedString("Checking capabilities of “%@” from “%@”…", "")), std::nullopt,
            [cancelled, weakCoordinator, stopping] {
                LOG_PROGRESS("User cancelled from mount progress sheet.");
                cancelled->store(true);
                if (auto coordinator = weakCoordinator.lock())
                    coordinator->reportProgressWithMessage(stopping, std::nullopt);
            });
    }
    ConcurrentPool::shared().enqueue(Job([self = shared_from_this(), user = std::move(user),
                                          password = std::move(password)]() mutable {
        const std::optional<URL> mountPoint = self->networkMountPointURL();
        if (!mountPoint)
            return;
        const std::string path = mountPoint->path();
        if (!NCCheckAccess(path, kNCAccessRead | kNCAccessWrite | kNCAccessAppend)) {
            LOG_FAILURE("Read, write and append access not supported for '%@'", path);
            self->_reportError(errorWithSettingsErrorCode(
                KLSettingsErrorAccessNotAllowed, *mountPoint,
                describedWith(
                    KLLocalizedString(
                        "The selected network backup disk does not allow reading, writing and appending.",
                        ""),
                    KLLocalizedString(
                        "Please connect as a different user or contact your network administrator.", ""))));
            return;
        }
        if (self->_cancelled())
            return self->_chooseADifferentDestination();
        const KLDiskRef disk = KLDisk::initWithMountPoint(*mountPoint);
        if (!disk || !disk->supportsBackupDiskImages() ||
            (disk->isSMB() && !disk->configureReconnectTimeoutsDisablePrimaryReconnect(false, false))) {
            LOG_FAILURE("Backup images not supported or failed to configure reconnect settings for '%@'",
                        path);
            self->_reportError(errorWithSettingsErrorCode(
                KLSettingsErrorCapabilitiesMissing, *mountPoint,
                describedWith(
                    KLLocalizedString(
                        "The selected network backup disk does not support the required capabilities.", ""),
                    KLLocalizedString(
                        "Please be sure Keelson capabilities are enabled on the server for this volume "
                        "or choose a different network backup volume.",
                        ""))));
            return;
        }
        if (self->_cancelled())
            return self->_chooseADifferentDestination();
        const std::optional<URL> remountURL = kl_URLForRemounting(*mountPoint);
        if (!remountURL) {
            LOG_FAILURE("Failed to determine URL for remounting '%@'", path);
            self->_reportError(errorWithSettingsErrorCode(
                KLSettingsErrorNoRemountURL, *mountPoint,
                describedWith(KLLocalizedString(
                    "There was an error finding the URL for the network backup disk.", ""))));
            return;
        }
        if (self->_cancelled())
            return self->_chooseADifferentDestination();
        if (user && password) {
            Error error;
            if (!KeychainHelper().storeSystemKeychainPassword(
                    *password, *user, *remountURL, KLLocalizedString("Keelson Network Password", ""),
                    &error)) {
                LOG_FAILURE("Failed to store password in keychain, error: %@", error.description());
                self->_reportError(errorByWrappingWithSettingsErrorCode(
                    error, KLSettingsErrorKeychainStoreFailed,
                    describedWith(
                        stringWithFormat(
                            KLLocalizedString("Unable to create a System Keychain entry for the account "
                                              "“%@” and service “%@” (keychain error: %ld)",
                                              ""),
                            *user, remountURL->absoluteString(), static_cast<long>(error.code())),
                        KLLocalizedString(
                            "You can try using the Wardkey utility to edit the System Keychain.", ""))));
                return;
            }
            if (self->_cancelled())
                return self->_chooseADifferentDestination();
        }
        self->_checkForExistingDiskImages();
    }));
}

void NetworkPreparationController::_checkForExistingDiskImages() {
    const std::optional<URL> mountPoint = networkMountPointURL();
    if (!mountPoint)
        return;
    int64_t qos = 1;
    if (auto coordinator = _coordinator(); coordinator && coordinator->configuration())
        qos = static_cast<int64_t>(coordinator->configuration()->backupQoS());
    auto image = KLDiskImage::diskImageMatchingThisComputerInDirectory(*mountPoint, qos);
    if (!image) {
        _warnAboutQuoinObsoletionIfNeeded();
        return;
    }
    if (image->unmountForce(true) != 0)
        image->eject();
    Error error;
    const auto info = image->imageInfoOpenEncryption(false, &error);
    if (!info) {
        _reportError(errorByWrappingWithSettingsErrorCode(
            error, KLSettingsErrorDiskImageUnavailable,
            describedWith(
                stringWithFormat(KLLocalizedString("Keelson could not access the disk image “%@” to "
                                                   "retrieve information.",
                                                   ""),
                                 image->url().lastPathComponent()),
                KLLocalizedString("Be sure the disk image is not in use by another computer.", ""))));
        return;
    }
    const Value& encryption = info->value(kDiskImageEncryptionInfoKey);
    const bool encrypted =
        encryption.dictionary() && encryption[kDiskImageIsEncryptedKey].boolean().value_or(false);
    const std::string* uuid =
        encryption.dictionary() ? encryption[kDiskImageEncryptionUUIDKey].string() : nullptr;
    const std::string encryptionUUID = uuid ? *uuid : std::string();
    const std::string shareName = mountPoint->lastPathComponent();
    _onMainQueue([image, encrypted, encryptionUUID, shareName](NetworkPreparationController& self) {
        ui::HostAlert alert = keelsonSettingsAlert();
        alert.style = ui::AlertStyle::critical;
        alert.messageText = stringWithFormat(
            encrypted ? KLLocalizedString(
                            "“%@” already contains an existing (encrypted) backup for this computer.", "")
                      : KLLocalizedString(
                            "“%@” already contains an existing (unencrypted) backup for this computer.", ""),
            shareName);
        alert.informativeText = KLLocalizedString(
            "Would you like to continue using the existing backup or erase the existing backup?", "");
        alert.addButton(KLLocalizedString("Use Existing Backup", "")).keyEquivalent = "\r";
        alert.addButton(KLLocalizedString("Erase Existing Backup", "")).destructive = true;
        alert.addButton(KLLocalizedString("Cancel", "")).keyEquivalent = "\x1b";
        auto coordinator = self._coordinator();
        if (!coordinator)
            return;
        std::weak_ptr<NetworkPreparationController> weakSelf = self.weak_from_this();
        coordinator->showAlert(
            std::move(alert), [weakSelf, image, encrypted, encryptionUUID](int64_t response) {
                auto controller = weakSelf.lock();
                if (!controller)
                    return;
                controller->_onMainQueue(
                    [response, image, encrypted, encryptionUUID](NetworkPreparationController& c) {
                        if (response == ui::kAlertFirstButtonReturn) {
                            if (encrypted)
                                c._checkPasswordForDiskImage(image, encryptionUUID);
                            else
                                c._finishPreparingDestinationWithDiskImage(image, std::nullopt, std::nullopt);
                        } else if (response == ui::kAlertSecondButtonReturn) {
                            {
                                std::lock_guard lock(c._mutex);
                                c._diskImageToDelete = image;
                            }
                            c._askAboutQuotaAndPasswordForNewDiskImage();
                        } else {
                            c._chooseADifferentDestination();
                        }
                    });
            });
    });
}

void NetworkPreparationController::_warnAboutQuoinObsoletionIfNeeded() {
    auto coordinator = _coordinator();
    if (!coordinator)
        return;
    std::weak_ptr<NetworkPreparationController> weakSelf = weak_from_this();
    coordinator->warnAboutQuoinObsoletionIfNeeded(_volumeViewModelID, [weakSelf](bool warned) {
        auto self = weakSelf.lock();
        if (!self)
            return;
        self->_onMainQueue([warned](NetworkPreparationController& c) {
            if (warned)
                c._chooseADifferentDestination();
            else
                c._askAboutQuotaAndPasswordForNewDiskImage();
        });
    });
}

void NetworkPreparationController::_askAboutQuotaAndPasswordForNewDiskImage() {
    auto coordinator = _coordinator();
    if (!coordinator)
        return;
    std::weak_ptr<NetworkPreparationController> weakSelf = weak_from_this();
    coordinator->requestDestinationOptions(
        _volumeViewModelID, false, false,
        [weakSelf](std::optional<PreparationController::DestinationOptions> options, std::optional<Error>) {
            auto self = weakSelf.lock();
            if (!self)
                return;
            self->_onMainQueue([options = std::move(options)](NetworkPreparationController& c) {
                if (!options)
                    c._chooseADifferentDestination();
                else
                    c._finishPreparingDestinationWithDiskImage(nullptr, options->quota, options->password);
            });
        });
}

void NetworkPreparationController::_checkPasswordForDiskImage(std::shared_ptr<KLDiskImage> image,
                                                              std::string encryptionUUID) {
    auto coordinator = _coordinator();
    if (!coordinator)
        return;
    std::weak_ptr<NetworkPreparationController> weakSelf = weak_from_this();
    coordinator->requestDestinationOptions(
        _volumeViewModelID, false, true,
        [weakSelf, image, encryptionUUID](std::optional<PreparationController::DestinationOptions> options,
                                          std::optional<Error>) {
            auto self = weakSelf.lock();
            if (!self)
                return;
            self->_onMainQueue([options = std::move(options), image,
                                encryptionUUID](NetworkPreparationController& c) {
                if (!options) {
                    c._chooseADifferentDestination();
                    return;
                }
                if (auto coordinator = c._coordinator())
                    coordinator->reportProgressWithMessage(KLLocalizedString("Checking password…", ""),
                                                           std::nullopt);
                const std::string password = options->password.value_or(std::string());
                std::weak_ptr<NetworkPreparationController> weak = c.weak_from_this();
                // Shown, then the password is asked for again; the share stays mounted meanwhile.
                auto rejected = [weak, image, encryptionUUID](int64_t result) {
                    auto controller = weak.lock();
                    if (!controller)
                        return;
                    Error shown;
                    if (result == kKeelsondResultAuthenticationError || result == kKeelsondResultRefused)
                        shown = errorByWrappingWithSettingsErrorCode(
                            keelsondResultError(result), KLSettingsErrorPasswordIncorrect,
                            describedWith(KLLocalizedString("The password was incorrect.", "")));
                    else if (result == kKeelsondResultBusy || result == kKeelsondResultNotAvailableNow)
                        shown = errorByWrappingWithSettingsErrorCode(
                            keelsondResultError(result), KLSettingsErrorDiskImageUnavailable,
                            describedWith(
                                stringWithFormat(KLLocalizedString("The disk image “%@” is busy.", ""),
                                                 image->url().lastPathComponent()),
                                KLLocalizedString(
                                    "Check that the image is not in use by another computer. If the "
                                    "image is not in use and the error persists, try rebooting the "
                                    "server.",
                                    "")));
                    else
                        shown = errorByWrappingWithSettingsErrorCode(
                            keelsondResultError(result), KLSettingsErrorDiskImageUnavailable,
                            describedWith(
                                stringWithFormat(KLLocalizedString("An unknown error occured (%d)", ""),
                                                 static_cast<int>(result))));
                    LOG_FAILURE("Failed to validate password for '%@', error: %d", image->url().path(),
                                static_cast<int>(result));
                    auto coordinator = controller->_coordinator();
                    if (!coordinator)
                        return;
                    coordinator->reportError(std::move(shown), [weak, image, encryptionUUID] {
                        if (auto again = weak.lock())
                            again->_onMainQueue([image, encryptionUUID](NetworkPreparationController& c) {
                                c._checkPasswordForDiskImage(image, encryptionUUID);
                            });
                    });
                };
                // An empty password opens nothing and is never stored.
                if (password.empty()) {
                    rejected(kKeelsondResultAuthenticationError);
                    return;
                }
                KeychainHelper keychain;
                const std::optional<std::string_view> account =
                    encryptionUUID.empty() ? std::nullopt : std::optional<std::string_view>(encryptionUUID);
                const std::optional<std::string> previous =
                    account ? keychain.retrieveDiskImageDecryptionPassword(*account) : std::nullopt;
                Error error;
                if (!keychain.storeDiskImageDecryptionPassword(password, account, &error)) {
                    c._reportError(std::move(error));
                    return;
                }
                const auto quota = options->quota;
                BackupDaemonMessenger().validateKeychainPasswordForDiskImageURL(
                    image->url(),
                    [weak, image, encryptionUUID, previous, password, quota, rejected](int32_t result) {
                        auto controller = weak.lock();
                        if (!controller)
                            return;
                        if (result == kKeelsondResultValid) {
                            controller->_finishPreparingDestinationWithDiskImage(image, quota, password);
                            return;
                        }
                        // A refused password does not stay where the daemon would use it.
                        Error restoreError;
                        if (!KeychainHelper().restoreDiskImageDecryptionPassword(encryptionUUID, previous,
                                                                                 &restoreError))
                            LOG_FAILURE(
                                "Failed to take a refused password out of the system keychain, error: %@",
                                restoreError.description());
                        rejected(result);
                    });
            });
        });
}

// --- Endings ---

void NetworkPreparationController::_finishPreparingDestinationWithDiskImage(
    std::shared_ptr<KLDiskImage> image, std::optional<int64_t> quota, std::optional<std::string> password) {
    auto coordinator = _coordinator();
    const std::optional<URL> mountPoint = networkMountPointURL();
    if (!coordinator || !mountPoint)
        return;
    Error error;
    auto destination = BackupDestination::initNewDestinationWithMountPoint(
        *mountPoint, *coordinator->configuration(), &error);
    if (!destination) {
        _reportError(std::move(error));
        return;
    }
    if (password) {
        KeychainHelper keychain;
        const std::optional<URL> networkURL = destination->networkURL();
        if (!networkURL) {
            _reportError(kl_posixErrorWithCode(EINVAL));
            return;
        }
        if (!keychain.storeDiskImageRecoveryPassword(*password, destination->destinationID(), *networkURL,
                                                     &error) ||
            !keychain.storeDiskImageCreationPassword(*password, destination->destinationID(), *networkURL,
                                                     &error)) {
            _reportError(std::move(error));
            return;
        }
        if (image) {
            if (!image->setSyncablePasswordID(destination->destinationID(), &error))
                LOG_FAILURE("Failed to record the destination of the disk image's password, error: %@",
                            error.description());
            if (const auto info = image->imageInfoOpenEncryption(false))
                if (const std::string* uuid =
                        info->value(kDiskImageEncryptionInfoKey)[kDiskImageEncryptionUUIDKey].string();
                    uuid && !uuid->empty())
                    destination->setDiskImageKeychainUUID(*uuid);
        }
        destination->setLastKnownEncryptionState(2);
    }
    destination->setQuotaInWholeGB(quota);

    std::weak_ptr<NetworkPreparationController> weakSelf = weak_from_this();
    auto report = [weakSelf, destination = *destination] {
        auto self = weakSelf.lock();
        if (!self || !self->_end())
            return;
        self->_unmount([weakSelf, destination] {
            if (auto self = weakSelf.lock())
                if (auto coordinator = self->_coordinator())
                    coordinator->reportFinishedPreparingDestination(destination, std::nullopt);
        });
    };
    std::shared_ptr<KLDiskImage> toDelete;
    {
        std::lock_guard lock(_mutex);
        toDelete = std::exchange(_diskImageToDelete, nullptr);
    }
    if (!toDelete) {
        report();
        return;
    }
    // Erased only now that the new destination and its passwords are stored; the share stays mounted until
    // the old image is gone.
    const bool started = toDelete->asynchronouslyDelete(
        [weakSelf, report](std::optional<Error> failure) {
            auto self = weakSelf.lock();
            if (!self)
                return;
            if (failure) {
                self->_reportError(std::move(*failure));
                return;
            }
            report();
        },
        &error);
    if (!started)
        _reportError(std::move(error));
}

void NetworkPreparationController::_reportError(Error error) {
    if (!_end())
        return;
    std::weak_ptr<PreparationController> coordinator = _preparationController;
    _unmount([coordinator, error = std::move(error)]() mutable {
        if (auto strong = coordinator.lock())
            strong->reportError(std::move(error));
    });
}

void NetworkPreparationController::_chooseADifferentDestination() {
    if (!_end())
        return;
    std::weak_ptr<PreparationController> coordinator = _preparationController;
    _unmount([coordinator] {
        if (auto strong = coordinator.lock())
            strong->chooseDestinationVolume();
    });
}

void NetworkPreparationController::_unmount(std::function<void()> then) {
    std::optional<URL> mountPoint;
    {
        std::lock_guard lock(_mutex);
        mountPoint = std::exchange(_networkMountPointURL, std::nullopt);
    }
    ConcurrentPool::shared().enqueue(Job([mountPoint = std::move(mountPoint), then = std::move(then)] {
        if (mountPoint) {
            LOG_PROGRESS("Unmounting '%@'", mountPoint->path());
            KLUnmountVolume(*mountPoint, kKLUnmountVolumeForce);
        }
        if (then)
            then();
    }));
}

} // namespace kl
