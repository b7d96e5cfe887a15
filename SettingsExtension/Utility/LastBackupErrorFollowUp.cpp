#include "SettingsExtension/Utility/LastBackupErrorFollowUp.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Runtime/MainActor.h"
#include "SettingsExtension/SettingsFlows/SettingsError.h"
#include "SettingsExtension/Utility/HostWorkspace.h"
#include "SettingsExtension/Utility/KeelsonSettingsAlert.h"
#include "SettingsExtension/Utility/KeychainHelper.h"
#include "SettingsExtension/Utility/PreparationController.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kl {
namespace {

using Settings::FlowAction;
using Settings::FlowResponse;

constexpr char kTag[] = "ErrorSheetController";

// The daemon's codes whose recovery options the pane acts on.
constexpr int64_t kDiskImagePasswordCode = 53;
constexpr int64_t kDamagedBackupsCode = 501;
constexpr int64_t kOtherComputersBackupsCode = 1003;
constexpr int64_t kBrindleConfigurationCode = 1004;
constexpr int64_t kUntrustedDisksCode = 1008;

// The file system whose disks can be prepared again to take over another computer's backups.
constexpr char kContainerFileSystem[] = "bramble";

enum class Button { none, first, second };

Button buttonOf(const std::optional<FlowResponse>& response) {
    if (response && response->is<Settings::FirstButton>())
        return Button::first;
    if (response && response->is<Settings::SecondButton>())
        return Button::second;
    return Button::none;
}

// Options the alert offered but that nothing here acts on: worth a line in the log.
void checkRecoveryOptions(const Error& error) {
    const Value* options = error.userInfo().find(kLocalizedRecoveryOptionsKey);
    const Array* list = options ? options->array() : nullptr;
    if (!list || list->empty())
        return;
    for (const Value& option : *list)
        if (!option.string())
            return;
    KLLog::error(kTag, "Failed to properly handle recovery options for error: " + error.description());
}

// Writes the changes of `modifier` into the destination's record; the write is the authenticated step.
Task<void> modify(const std::shared_ptr<SettingsFlowPerformer>& performer,
                  const DestinationViewModel& destination,
                  const KLConfiguration::Authenticator& authenticator,
                  std::function<void(DestinationViewModel&)> modifier) {
    // Kept here: the configuration must outlive its write.
    const std::shared_ptr<KLConfiguration> configuration = performer->configuration();
    if (!configuration)
        Settings::Error::configurationInfoNotFound().raise();
    auto write = configuration->modifyDestination(destination, authenticator, std::move(modifier));
    co_await std::move(write);
}

// At once, with the options the destination's own backups run with.
Task<void> startBackup(const std::shared_ptr<SettingsFlowPerformer>& performer,
                       const DestinationViewModel& destination) {
    FlowAction action =
        FlowAction::startBackup(destination.destinationID, std::nullopt, destination.startBackupOptions);
    co_await (*performer)(std::move(action));
}

Task<void> modifyThenStartBackup(const std::shared_ptr<SettingsFlowPerformer>& performer,
                                 const DestinationViewModel& destination,
                                 const KLConfiguration::Authenticator& authenticator,
                                 std::function<void(DestinationViewModel&)> modifier) {
    auto write = modify(performer, destination, authenticator, std::move(modifier));
    co_await std::move(write);
    auto start = startBackup(performer, destination);
    co_await std::move(start);
}

Task<void> updatePassword(const std::shared_ptr<SettingsFlowPerformer>& performer,
                          const DestinationViewModel& destination) {
    FlowAction action = FlowAction::updatePassword(destination.destinationID);
    const std::optional<FlowResponse> response = co_await (*performer)(std::move(action));
    const Settings::ChoseDestinationOptions* options =
        response ? response->as<Settings::ChoseDestinationOptions>() : nullptr;
    if (!options || !options->password)
        co_return;
    Error error;
    if (!destination.kind.isNetworkDestination() && !destination.diskImageKeychainUUID &&
        destination.volumeUUID) {
        // A local disk has no image: the password is its encrypted volume's, which keelsond looks up by the
        // volume's UUID.
        if (!KeychainHelper().storeEncryptedVolumePassword(*options->password, *destination.volumeUUID,
                                                           &error))
            throwError(std::move(error));
    } else {
        // The daemon finds an image's password by its encryption UUID; without one nothing is stored and
        // the keychain's missing-argument error ends the follow-up.
        std::optional<std::string_view> encryptionUUID;
        if (destination.diskImageKeychainUUID)
            encryptionUUID = *destination.diskImageKeychainUUID;
        if (!KeychainHelper().storeDiskImageDecryptionPassword(*options->password, encryptionUUID, &error))
            throwError(std::move(error));
    }
    auto start = startBackup(performer, destination);
    co_await std::move(start);
}

Task<void> showDiskNotConnected(const std::shared_ptr<SettingsFlowPerformer>& performer,
                                const DestinationViewModel& destination) {
    ui::HostAlert alert = keelsonSettingsAlert();
    alert.messageText = stringWithFormat(
        KLLocalizedString("The disk “%@” is not connected.", "Disk not connected during inheritance  title"),
        destination.displayName);
    alert.informativeText = KLLocalizedString("Please connect the disk and try again.",
                                              "Disk not connected during inheritance text");
    FlowAction action = FlowAction::showAlert(std::move(alert));
    co_await (*performer)(std::move(action));
}

// The other computer's backups are to be taken over.
Task<void> inherit(const std::shared_ptr<SettingsFlowPerformer>& performer,
                   const DestinationViewModel& destination,
                   const KLConfiguration::Authenticator& authenticator) {
    // A share, or a disk of another file system, can take the old backups over where they are.
    if (destination.kind.isNetworkDestination() || destination.filesystemTypeName != kContainerFileSystem) {
        std::function<void(DestinationViewModel&)> decide = [](DestinationViewModel& model) {
            model.inheritanceDecision = KLInheritanceDecision::inherit;
            model.inheritanceHostUUID = std::nullopt;
            model.markLastBackupSucceeded();
        };
        auto flow = modifyThenStartBackup(performer, destination, authenticator, std::move(decide));
        co_await std::move(flow);
        co_return;
    }
    // A container-file-system disk is prepared again, as a destination that replaces this one.
    if (destination.volumeViewModel && destination.volumeViewModel->isMounted) {
        auto replacement = prepareReplacementDestination(performer, destination);
        co_await std::move(replacement);
        co_return;
    }
    auto alert = showDiskNotConnected(performer, destination);
    co_await std::move(alert);
}

} // namespace

Task<void> followUpAboutLastBackupError(std::shared_ptr<SettingsFlowPerformer> performer,
                                        DestinationViewModel destination,
                                        KLConfiguration::Authenticator authenticator) {
    co_await resumeOn(MainActor::shared());
    if (!destination.userVisibleError)
        co_return;
    const Error error = *destination.userVisibleError;

    FlowAction show = FlowAction::showAlert(keelsonSettingsAlertWithError(error));
    const std::optional<FlowResponse> response = co_await (*performer)(std::move(show));
    const Button button = buttonOf(response);

    switch (error.code()) {
    case kDiskImagePasswordCode:
        if (button == Button::first) {
            auto flow = updatePassword(performer, destination);
            co_await std::move(flow);
        }
        co_return;
    case kDamagedBackupsCode:
        if (button == Button::second) {
            std::function<void(DestinationViewModel&)> decide = [](DestinationViewModel& model) {
                model.healthCheckDecision = KLHealthCheckDecision::startNewBackup;
                model.markLastBackupSucceeded();
            };
            auto flow = modifyThenStartBackup(performer, destination, authenticator, std::move(decide));
            co_await std::move(flow);
        } else if (button == Button::none) {
            checkRecoveryOptions(error);
        }
        co_return;
    case kOtherComputersBackupsCode:
        if (button == Button::first) {
            std::function<void(DestinationViewModel&)> decide = [](DestinationViewModel& model) {
                model.inheritanceDecision = KLInheritanceDecision::startNew;
                model.markLastBackupSucceeded();
            };
            auto flow = modifyThenStartBackup(performer, destination, authenticator, std::move(decide));
            co_await std::move(flow);
        } else if (button == Button::second) {
            auto flow = inherit(performer, destination, authenticator);
            co_await std::move(flow);
        } else {
            checkRecoveryOptions(error);
        }
        co_return;
    case kBrindleConfigurationCode:
        if (button == Button::first) {
            std::optional<std::string_view> address;
            if (destination.cisternMACAddress)
                address = *destination.cisternMACAddress;
            HostWorkspace::launchBrindleUtilityForMACAddress(address);
        }
        co_return;
    case kUntrustedDisksCode:
        if (button == Button::first) {
            std::function<void(DestinationViewModel&)> decide = [](DestinationViewModel& model) {
                model.trustedUUIDs.clear();
                model.markLastBackupSucceeded();
            };
            auto flow = modifyThenStartBackup(performer, destination, authenticator, std::move(decide));
            co_await std::move(flow);
        } else if (button == Button::second) {
            std::function<void(DestinationViewModel&)> acknowledge = [](DestinationViewModel& model) {
                model.markLastBackupSucceeded();
            };
            auto write = modify(performer, destination, authenticator, std::move(acknowledge));
            co_await std::move(write);
        } else {
            checkRecoveryOptions(error);
        }
        co_return;
    default:
        checkRecoveryOptions(error);
        co_return;
    }
}

} // namespace kl
