/*
 * Stands in for the disk, system keychain and machine preference services in a process that may
 * not make such changes itself. Each class keeps a local service for reads and checks, and turns
 * each change into a message to keelsond. Those messages all pass through askKeelsond, which opens
 * a connection, waits for the reply and picks out the number that tells success from failure. The
 * classes then translate that number into the result their own interface promises: a disk error, a
 * keychain status, or a bool with an Error. The calls block until the reply comes or the wait runs
 * out.
 */
#include "Platform/Keelson/DaemonBackends.h"

#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/DiskManagement/DMManager.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/MachineDiskBackend.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/IPC/IPCError.h"
#include "Platform/Services/IPC/KLIPC.h"
#include "Platform/Services/Keychain/Vault.h"
#include "Platform/Services/Preferences/PreferencesError.h"
#include "Platform/Services/World/World.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kl {

namespace {

constexpr char kTag[] = "DaemonBackends";

// Device names travel without their directory: "/dev/sda1" becomes "sda1", while "sda1" passes
// unchanged. The prefix is taken off once, and a name shorter than five characters simply fails
// the comparison.
std::string withoutDev(std::string_view device) {
    if (device.substr(0, 5) == "/dev/")
        device.remove_prefix(5);
    return std::string(device);
}

Dictionary messageWithID(uint64_t id) {
    Dictionary message;
    message.set(kBackupMessageIdIPCKey, id);
    return message;
}

Dictionary deviceMessage(uint64_t id, std::string_view device) {
    Dictionary message = messageWithID(id);
    message.set(kKeelsondDeviceKey, withoutDev(device));
    return message;
}

// keelsond's reply, or the error object of a failed send (no keelsond, a broken connection, no reply).
// The reply may be long in coming: polkit's agent waits for the user's password, and erasing a large disk
// takes its time.
Value sendToKeelsond(const Dictionary& message) {
    // The current world supplies the socket path, so one must have been made current before the
    // first change is sent. Without it the caller gets an error value, the same shape as a failed
    // send.
    Error error;
    const auto world = world::World::current(&error);
    if (!world)
        return Value(
            ipcError(IPCErrorCode::InvalidService, "no connection to keelsond could be made", &error));
    IPCConnection::Options options = IPCConnection::defaultOptions();
    // The default is only ever raised to 30 minutes; a longer default stays in force.
    options.replyTimeout =
        std::max(options.replyTimeout, std::chrono::milliseconds(std::chrono::minutes(30)));
    // Each message gets a connection of its own, so no connection state carries over from one
    // change to the next.
    auto reply = IPCConnection(world->socketPath(), options, world).sendWithReply(message, &error);
    if (!reply)
        return Value(error);
    return Value(std::move(*reply));
}

// keelsond's answer, when it came with its number under `numberKey`; otherwise the reason, logged as
// keelsond (which does `what` for this user) not being reached.
struct Answer {
    Dictionary reply;
    // Zero is a real answer and means success for disks and preferences. That keelsond gave no
    // usable answer is told by the empty optional around this struct, not by a number.
    int64_t number = 0;
};
std::optional<Answer> askKeelsond(const Dictionary& message, std::string_view numberKey,
                                  std::string_view what, std::string* why = nullptr) {
    const Value reply = sendToKeelsond(message);
    const Dictionary* answer = reply.dictionary();
    const Value* number = answer ? answer->find(numberKey) : nullptr;
    // A dictionary alone is not enough: without an integer under numberKey the reply counts as no
    // answer, because success could not be told from failure.
    if (number && number->int64())
        return Answer{*answer, *number->int64()};
    const Error* error = reply.error();
    const std::string text = "keelsond, which " + std::string(what) + " for this user, cannot be reached: " +
                             (error ? error->localizedDescription() : std::string("keelsond gave no reply"));
    KLLog::error(kTag, text);
    // The caller's text is written only on this path. When an answer did come, the caller takes
    // any explanation from the reply itself.
    if (why)
        *why = text;
    return std::nullopt;
}

} // namespace

DaemonDiskBackend::DaemonDiskBackend(std::shared_ptr<dm::DiskBackend> reads)
    : _reads(std::move(reads)) {}

// Both kinds of erasing carry the same entries; the partition flag changes only the message
// number, and with it whether the whole disk or one volume is meant.
Dictionary DaemonDiskBackend::eraseMessage(std::string_view device, std::string_view personality,
                                           std::string_view name, bool partition) {
    Dictionary message =
        deviceMessage(partition ? kKeelsondPartitionDiskMessage : kKeelsondEraseMessage, device);
    message.set(kKeelsondPersonalityKey, std::string(personality));
    message.set(kKeelsondNameKey, std::string(name));
    return message;
}

Dictionary DaemonDiskBackend::addVolumeMessage(std::string_view container, const NewVolume& volume) {
    Dictionary message = deviceMessage(kKeelsondAddVolumeMessage, container);
    message.set(kKeelsondPersonalityKey, volume.personality);
    message.set(kKeelsondNameKey, volume.name);
    message.set(kKeelsondBackupRoleKey, volume.backupRole);
    // Password, hint and quota are left out when not given, so keelsond can tell "none" from a
    // value. The backup role is a plain flag and is sent either way.
    if (!volume.password.empty())
        message.set(kKeelsondPasswordKey, volume.password);
    if (volume.passphraseHint)
        message.set(kKeelsondPassphraseHintKey, *volume.passphraseHint);
    if (volume.quota)
        message.set(kKeelsondQuotaKey, *volume.quota);
    return message;
}

// Sends a disk change and returns its error number, 0 for success. Result and detail may each be
// null. After a success it also waits for the local back end to catch up, since the change was
// made in another process while the caller's next reads are answered here.
int32_t DaemonDiskBackend::_send(const Dictionary& message, Dictionary* result, std::string* detail) {
    const auto answered = askKeelsond(message, kKeelsondErrorNumberKey, "changes disks", detail);
    // The detail text has already been filled in by askKeelsond with the reason.
    if (!answered)
        return kDMErrorSessionUnavailable;
    const Dictionary* answer = &answered->reply;
    // Set before the number is looked at, so the caller has keelsond's explanation when the change
    // was refused.
    if (detail)
        *detail = answer->stringValue(kKeelsondDetailKey);
    const auto error = static_cast<int32_t>(answered->number);
    if (error != 0)
        return error;
    const Value* dictionary = answer->find(kKeelsondResultDictionaryKey);
    // The caller's dictionary is replaced as a whole, and only when the reply carries one; a
    // refusal has returned earlier and leaves it untouched.
    if (result && dictionary && dictionary->dictionary())
        *result = *dictionary->dictionary();
    // The machine's back end answers the caller's next questions: it sees keelsond's change first.
    if (auto machine = std::dynamic_pointer_cast<dm::MachineDiskBackend>(_reads))
        machine->settle();
    // When the operation reports a new disk, wait until the local back end can describe it;
    // otherwise a caller that looks it up at once could be told it does not exist. The disk
    // reference key is preferred and the identifier key is the fallback. The look is repeated
    // every 20 ms for up to 10 seconds, about 500 times, and blocks this thread meanwhile. Running
    // out of time is not a failure, because the change itself succeeded, so 0 is still returned.
    if (result) {
        const Value* made = result->find(kDMNewDiskDSDiskRefKey);
        if (!made)
            made = result->find(kDMNewDiskIdentifierKey);
        if (made && made->string()) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!_reads->describe(*made->string()) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return 0;
}

std::vector<std::string> DaemonDiskBackend::devices() {
    return _reads->devices();
}

std::optional<Dictionary> DaemonDiskBackend::describe(std::string_view device) {
    return _reads->describe(device);
}

std::optional<std::string> DaemonDiskBackend::deviceAtMountPoint(const std::filesystem::path& path) {
    return _reads->deviceAtMountPoint(path);
}

int32_t DaemonDiskBackend::mount(std::string_view device) {
    // With no place for a result or a detail, the caller learns only the error number. If keelsond
    // cannot be reached, the reason is still in the log.
    return _send(deviceMessage(kKeelsondMountMessage, device), nullptr, nullptr);
}

int32_t DaemonDiskBackend::unmount(std::string_view device, bool force) {
    Dictionary message = deviceMessage(kKeelsondUnmountMessage, device);
    // The key is sent only to ask for force; a plain unmount leaves it out.
    if (force)
        message.set(kKeelsondForceKey, true);
    return _send(message, nullptr, nullptr);
}

int32_t DaemonDiskBackend::eject(std::string_view device) {
    return _send(deviceMessage(kKeelsondEjectMessage, device), nullptr, nullptr);
}

int32_t DaemonDiskBackend::checkPartitionDisk(std::string_view device, std::string_view personality,
                                              std::string_view name) {
    // The checks change nothing, so the local back end answers them and no message is sent.
    return _reads->checkPartitionDisk(device, personality, name);
}

int32_t DaemonDiskBackend::checkErase(std::string_view device, std::string_view personality,
                                      std::string_view name) {
    return _reads->checkErase(device, personality, name);
}

std::string DaemonDiskBackend::wholeDiskOf(std::string_view device) {
    return _reads->wholeDiskOf(device);
}

int32_t DaemonDiskBackend::partitionDiskGPT(std::string_view device, std::string_view personality,
                                            std::string_view name, Dictionary& result, std::string& detail) {
    // The last argument selects the whole-disk message; erase below leaves it at its default to
    // name a single volume.
    return _send(eraseMessage(device, personality, name, true), &result, &detail);
}

int32_t DaemonDiskBackend::erase(std::string_view device, std::string_view personality, std::string_view name,
                                 Dictionary& result, std::string& detail) {
    return _send(eraseMessage(device, personality, name), &result, &detail);
}

int32_t DaemonDiskBackend::containerForVolume(std::string_view volume, std::string& container) {
    return _reads->containerForVolume(volume, container);
}

int32_t DaemonDiskBackend::containerForPhysicalStore(std::string_view store, std::string& container) {
    return _reads->containerForPhysicalStore(store, container);
}

int32_t DaemonDiskBackend::volumesForContainer(std::string_view container,
                                               std::vector<std::string>& volumes) {
    return _reads->volumesForContainer(container, volumes);
}

int32_t DaemonDiskBackend::checkAddVolume(std::string_view container, const NewVolume& volume) {
    return _reads->checkAddVolume(container, volume);
}

int32_t DaemonDiskBackend::addVolume(std::string_view container, const NewVolume& volume, Dictionary& result,
                                     std::string& detail) {
    return _send(addVolumeMessage(container, volume), &result, &detail);
}

int32_t DaemonDiskBackend::deleteVolume(std::string_view volume, std::string& detail) {
    // Deleting makes no new disk, so no result is asked for and the wait for one in _send is
    // skipped.
    return _send(deviceMessage(kKeelsondDeleteVolumeMessage, volume), nullptr, &detail);
}

std::shared_ptr<void> DaemonDiskBackend::observe(Observer observer) {
    // Observers are registered with the local back end, so what they hear is what it notices,
    // including changes that keelsond made.
    return _reads->observe(std::move(observer));
}

namespace {

// Returns keelsond's own status number unchanged, or errVaultNotAvailable when no usable answer
// came, so callers handle a single kind of code either way.
int32_t keychainStatus(const Dictionary& message) {
    const auto answered = askKeelsond(message, kKeelsondStatusKey, "writes the system keychain");
    return answered ? static_cast<int32_t>(answered->number) : errVaultNotAvailable;
}

} // namespace

DaemonSystemKeychain::DaemonSystemKeychain(std::shared_ptr<SystemKeychainConfig> reads)
    : _reads(std::move(reads)) {}

// The URL travels in its absolute text form, and the status is returned as it came. The two
// password methods below differ: they reduce it to a bool and hand out the number on request.
int32_t DaemonSystemKeychain::storeKeyInSystemKeychain(std::string_view password, std::string_view user,
                                                       const URL& serverURL, std::string_view description) {
    Dictionary message = messageWithID(kKeelsondStoreServerPasswordMessage);
    message.set(kKeelsondPasswordKey, std::string(password));
    message.set(kKeelsondUserKey, std::string(user));
    message.set(kKeelsondServerURLKey, serverURL.absoluteString());
    message.set(kKeelsondDescriptionKey, std::string(description));
    return keychainStatus(message);
}

bool DaemonSystemKeychain::storeSystemKeychainPassword(std::string_view password, std::string_view account,
                                                       std::string_view service, int32_t* status) {
    Dictionary message = messageWithID(kKeelsondStorePasswordMessage);
    message.set(kKeelsondPasswordKey, std::string(password));
    message.set(kKeelsondAccountKey, std::string(account));
    message.set(kKeelsondServiceKey, std::string(service));
    const int32_t result = keychainStatus(message);
    // The status is optional and is written on success as well as on failure, so a caller that
    // passes a pointer never reads a stale number.
    if (status)
        *status = result;
    return result == errVaultSuccess;
}

bool DaemonSystemKeychain::removeSystemKeychainPassword(std::string_view account, std::string_view service,
                                                        int32_t* status) {
    Dictionary message = messageWithID(kKeelsondRemovePasswordMessage);
    message.set(kKeelsondAccountKey, std::string(account));
    message.set(kKeelsondServiceKey, std::string(service));
    const int32_t result = keychainStatus(message);
    if (status)
        *status = result;
    return result == errVaultSuccess;
}

std::optional<std::string>
DaemonSystemKeychain::passwordForServer(const URL& serverURL, std::string_view user, int32_t* status) const {
    // Reading needs no message: this lookup and the two by account go to the local keychain object
    // with their arguments unchanged.
    return _reads->passwordForServer(serverURL, user, status);
}

std::optional<std::string> DaemonSystemKeychain::passwordForAccount(std::string_view account,
                                                                    std::string_view service,
                                                                    int32_t* status) const {
    return _reads->passwordForAccount(account, service, status);
}

std::optional<std::string> DaemonSystemKeychain::passwordForAccount(std::string_view account,
                                                                    int32_t* status) const {
    return _reads->passwordForAccount(account, status);
}

DaemonUserUtilities::DaemonUserUtilities(std::shared_ptr<UserUtilities> reads)
    : _reads(std::move(reads)) {}

// Sends a preference change and turns the outcome into a bool with an Error. The domain is used
// only to word the error when keelsond could not be reached; the message must already carry its
// own.
bool DaemonUserUtilities::_send(const Dictionary& message, std::string_view domain, Error* error) {
    std::string why;
    const auto answered =
        askKeelsond(message, kKeelsondErrorNumberKey, "writes the machine preferences", &why);
    if (!answered) {
        if (error)
            *error = preferencesError(PreferencesErrorCode::WriteFailed,
                                      "The machine preferences “" + std::string(domain) +
                                          "” could not be written: " + why);
        return false;
    }
    if (answered->number == 0)
        return true;
    // A refusal keeps keelsond's number as the error code, together with the domain it names. If
    // the reply names no domain the preferences domain is used, and if it has no text a fixed
    // sentence stands in, so the error is never blank.
    if (error) {
        const std::string text = answered->reply.stringValue(kKeelsondDetailKey);
        const std::string errorDomain = answered->reply.stringValue(kKeelsondErrorDomainKey);
        *error = Error(
            errorDomain.empty() ? std::string(kPreferencesErrorDomain) : errorDomain, answered->number,
            Dictionary{{kLocalizedDescriptionKey, text.empty() ? std::string("keelsond refused") : text}});
    }
    return false;
}

bool DaemonUserUtilities::setMachineString(std::string_view value, std::string_view key,
                                           std::string_view domain, Error* error) {
    // The typed setters wrap their argument in a Value and share setMachineData, so all of them
    // send the same message and the kind of the Value tells keelsond what to store.
    return setMachineData(Value(std::string(value)), key, domain, error);
}

bool DaemonUserUtilities::setMachineDictionary(const Dictionary& value, std::string_view key,
                                               std::string_view domain, Error* error) {
    return setMachineData(Value(value), key, domain, error);
}

bool DaemonUserUtilities::setMachineArray(const Array& value, std::string_view key, std::string_view domain,
                                          Error* error) {
    return setMachineData(Value(value), key, domain, error);
}

bool DaemonUserUtilities::setMachineBOOLValue(bool value, std::string_view key, std::string_view domain,
                                              Error* error) {
    return setMachineData(Value(value), key, domain, error);
}

bool DaemonUserUtilities::setMachineIntValue(int64_t value, std::string_view key, std::string_view domain,
                                             Error* error) {
    return setMachineData(Value(value), key, domain, error);
}

bool DaemonUserUtilities::setMachineData(const Value& value, std::string_view key, std::string_view domain,
                                         Error* error) {
    Dictionary message = messageWithID(kKeelsondSetPreferenceMessage);
    message.set(kKeelsondDomainKey, std::string(domain));
    message.set(kKeelsondPreferenceKey, std::string(key));
    // A null value travels as no value: the key is removed.
    if (value.kind() != Value::Kind::Null)
        message.set(kKeelsondValueKey, value);
    return _send(message, domain, error);
}

// Saving is a message of its own and carries only the domain. The values were sent one by one
// beforehand, so it has to follow the setters whose values it should cover.
bool DaemonUserUtilities::setMachinePreferencesForDomain(std::string_view domain, Error* error) {
    Dictionary message = messageWithID(kKeelsondSavePreferencesMessage);
    message.set(kKeelsondDomainKey, std::string(domain));
    return _send(message, domain, error);
}

std::optional<Dictionary> DaemonUserUtilities::machinePreferencesForDomain(std::string_view domain,
                                                                           Error* error) const {
    // Read through the local service, not asked of keelsond.
    return _reads->machinePreferencesForDomain(domain, error);
}

std::shared_ptr<const Dictionary>
DaemonUserUtilities::sharedMachinePreferencesForDomain(std::string_view domain, Error* error) const {
    return _reads->sharedMachinePreferencesForDomain(domain, error);
}

} // namespace kl
