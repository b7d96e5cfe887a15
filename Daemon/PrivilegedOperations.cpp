#include "Daemon/PrivilegedOperations.h"

#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/Authorization/AuthorizationBackend.h"
#include "Platform/Services/Authorization/PolkitAuthorization.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/MachineDiskBackend.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/Keychain/Vault.h"
#include "Platform/Services/Preferences/UserUtilities.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/World.h"

#include <pwd.h>
#include <vector>

namespace kl::daemon {

namespace {

constexpr char kLogKey[] = "keelsond";

Dictionary diskReply(int32_t number, Dictionary result = {}, std::string detail = {}) {
    Dictionary reply{{kKeelsondErrorNumberKey, static_cast<int64_t>(number)}};
    if (!result.empty())
        reply.set(kKeelsondResultDictionaryKey, std::move(result));
    if (!detail.empty())
        reply.set(kKeelsondDetailKey, std::move(detail));
    return reply;
}

Dictionary keychainReply(int32_t status) {
    return Dictionary{{kKeelsondStatusKey, static_cast<int64_t>(status)}};
}

std::optional<std::string> userName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* user = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user) != 0 || !user)
        return std::nullopt;
    return std::string(user->pw_name);
}

} // namespace

std::optional<Dictionary> PrivilegedOperations::malformedReply(std::optional<uint64_t> id,
                                                               const std::string& why) {
    if (!id)
        return std::nullopt;
    switch (*id) {
    case kKeelsondEraseMessage:
    case kKeelsondPartitionDiskMessage:
    case kKeelsondAddVolumeMessage:
    case kKeelsondDeleteVolumeMessage:
    case kKeelsondMountMessage:
    case kKeelsondUnmountMessage:
    case kKeelsondEjectMessage:
    // The preferences' writes reply in the disk requests' form.
    case kKeelsondSetPreferenceMessage:
    case kKeelsondSavePreferencesMessage:
        return diskReply(kDMErrorInvalidOptions, {}, why);
    case kKeelsondStoreServerPasswordMessage:
    case kKeelsondStorePasswordMessage:
    case kKeelsondRemovePasswordMessage:
        return keychainReply(errVaultParam);
    default:
        return std::nullopt;
    }
}

PolkitPeerAuthorizer::PolkitPeerAuthorizer(std::string pkcheck)
    : _pkcheck(std::move(pkcheck)) {}

std::optional<std::string> PolkitPeerAuthorizer::authorize(const IPCPeerCredentials& peer) {
    const auto start = PolkitAuthorization::processStartTime(peer.pid);
    if (!start)
        return "the requesting process " + std::to_string(peer.pid) + " is gone";
    const auto error = PolkitAuthorization::check(
        PolkitAuthorization::arguments(_pkcheck, kAdministerActionID, peer.pid, *start, peer.uid));
    if (!error)
        return std::nullopt;
    return error->localizedDescription();
}

PrivilegedOperations::PrivilegedOperations(Options options)
    : _options(std::move(options)) {
    if (!_options.keychain)
        _options.keychain = std::make_shared<WorldSystemKeychain>(_options.world);
    if (!_options.preferences)
        _options.preferences = std::make_shared<WorldUserUtilities>(_options.world);
}

PrivilegedOperations::~PrivilegedOperations() = default;

std::shared_ptr<dm::DiskBackend> PrivilegedOperations::_disks(std::string& detail) {
    std::lock_guard lock(_disksMutex);
    if (!_options.disks) {
        Error error;
        _options.disks = dm::MachineDiskBackend::connect(&error, _options.keychain);
        if (!_options.disks)
            detail = "keelsond cannot reach udisks2: " + error.description();
    }
    return _options.disks;
}

Dictionary PrivilegedOperations::handle(const DaemonRequest& request, const IPCPeerCredentials& peer) {
    const std::string described = describeRequest(request);
    const auto* disk = std::get_if<DiskRequest>(&request);
    const auto* preferences = std::get_if<PreferencesRequest>(&request);
    const auto refuse = [&](int32_t diskNumber, int32_t keychainStatus, const std::string& why) {
        KL_LOG_MESSAGE(1, kLogKey, "Refused %@ for process %d (uid %d): %@", described,
                       static_cast<int64_t>(peer.pid), static_cast<int64_t>(peer.uid), why);
        return disk || preferences ? diskReply(diskNumber, {}, why) : keychainReply(keychainStatus);
    };
    if (!_options.world || !_options.world->isMachine())
        return refuse(kDMErrorSessionUnavailable, errVaultUnimplemented,
                      "keelsond changes disks and the system keychain for a pane only on a machine");
    if (peer.uid != 0) {
        if (!_options.authorizer)
            return refuse(kDMErrorNotAuthorized, errVaultAuthFailed, "no authorization is possible");
        if (const auto why = _options.authorizer->authorize(peer))
            return refuse(kDMErrorNotAuthorized, errVaultAuthFailed, "not authorized: " + *why);
    }
    KL_LOG_MESSAGE(0, kLogKey, "Running %@ for process %d (uid %d)", described,
                   static_cast<int64_t>(peer.pid), static_cast<int64_t>(peer.uid));
    if (disk)
        return _handleDisk(*disk, peer);
    if (preferences)
        return _handlePreferences(*preferences);
    return _handleKeychain(std::get<KeychainRequest>(request));
}

Dictionary PrivilegedOperations::_handleDisk(const DiskRequest& request, const IPCPeerCredentials& peer) {
    using Operation = DiskRequest::Operation;
    std::string detail;
    const auto disks = _disks(detail);
    if (!disks)
        return diskReply(kDMErrorSessionUnavailable, {}, detail);
    // What the pane mounts, or gets mounted by an erase, is the user's to use.
    std::optional<dm::MachineDiskBackend::MountingFor> mounting;
    if (peer.uid != 0) {
        const auto user = userName(peer.uid);
        if (!user)
            return diskReply(kDMErrorNotAuthorized, {},
                             "the user " + std::to_string(peer.uid) + " is unknown");
        mounting.emplace(*user);
    }
    std::lock_guard lock(_changeMutex);
    Dictionary result;
    int32_t number = 0;
    switch (request.operation) {
    case Operation::Erase:
        number = disks->checkErase(request.device, request.personality, request.name);
        if (number == 0)
            number = disks->erase(request.device, request.personality, request.name, result, detail);
        break;
    case Operation::PartitionDisk:
        number = disks->checkPartitionDisk(request.device, request.personality, request.name);
        if (number == 0)
            number =
                disks->partitionDiskGPT(request.device, request.personality, request.name, result, detail);
        break;
    case Operation::AddVolume: {
        const dm::DiskBackend::NewVolume volume{request.name,     request.personality,    request.backupRole,
                                                request.password, request.passphraseHint, request.quota};
        number = disks->checkAddVolume(request.device, volume);
        if (number == 0)
            number = disks->addVolume(request.device, volume, result, detail);
        break;
    }
    case Operation::DeleteVolume:
        number = disks->deleteVolume(request.device, detail);
        break;
    case Operation::Mount:
        number = disks->mount(request.device);
        break;
    case Operation::Unmount:
        number = disks->unmount(request.device, request.force);
        break;
    case Operation::Eject:
        number = disks->eject(request.device);
        break;
    }
    if (number != 0)
        KL_LOG_MESSAGE(1, kLogKey, "The disk request failed: %@%@", DMUnlocalizedTechnicalErrorString(number),
                       detail.empty() ? std::string() : " (" + detail + ")");
    return diskReply(number, number == 0 ? std::move(result) : Dictionary{}, std::move(detail));
}

Dictionary PrivilegedOperations::_handleKeychain(const KeychainRequest& request) {
    using Operation = KeychainRequest::Operation;
    int32_t status = errVaultSuccess;
    switch (request.operation) {
    case Operation::StoreServerPassword: {
        const auto url = URL::parse(request.serverURL);
        status = url ? _options.keychain->storeKeyInSystemKeychain(request.password, request.user, *url,
                                                                   request.description)
                     : errVaultParam;
        break;
    }
    case Operation::StorePassword:
        if (!_options.keychain->storeSystemKeychainPassword(request.password, request.account,
                                                            request.service, &status) &&
            status == errVaultSuccess)
            status = errVaultIO;
        break;
    case Operation::RemovePassword:
        if (!_options.keychain->removeSystemKeychainPassword(request.account, request.service, &status) &&
            status == errVaultSuccess)
            status = errVaultIO;
        break;
    }
    if (status != errVaultSuccess)
        KL_LOG_MESSAGE(1, kLogKey, "The keychain request failed with status %d",
                       static_cast<int64_t>(status));
    return keychainReply(status);
}

Dictionary PrivilegedOperations::_handlePreferences(const PreferencesRequest& request) {
    Error error;
    const bool written = request.operation == PreferencesRequest::Operation::Save
                             ? _options.preferences->setMachinePreferencesForDomain(request.domain, &error)
                             : _options.preferences->setMachineData(request.value.value_or(Value()),
                                                                    request.key, request.domain, &error);
    if (written)
        return diskReply(0);
    KL_LOG_MESSAGE(1, kLogKey, "The preferences request failed: %@", error.description());
    const int64_t code = error.code() != 0 ? error.code() : 1;
    return Dictionary{{kKeelsondErrorNumberKey, code},
                      {kKeelsondDetailKey, error.localizedDescription()},
                      {kKeelsondErrorDomainKey, std::string(error.domain())}};
}

} // namespace kl::daemon
