#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kl::daemon {

struct StartBackupRequest {
    std::optional<std::string> destinationID;
    bool suppressRotation = false;
    bool forceConsistencyScan = false;
    bool operator==(const StartBackupRequest&) const = default;
};
struct StopRequest {
    bool operator==(const StopRequest&) const = default;
};
struct HealthCheckRequest {
    std::optional<std::string> destinationID;
    bool suppressRotation = false;
    bool operator==(const HealthCheckRequest&) const = default;
};
struct ValidatePasswordRequest {
    std::string diskImagePath;
    bool operator==(const ValidatePasswordRequest&) const = default;
};

// The disk service's changing operations, which keelsond runs as root for a pane that is not root.
struct DiskRequest {
    enum class Operation { Erase, PartitionDisk, AddVolume, DeleteVolume, Mount, Unmount, Eject };
    Operation operation = Operation::Mount;
    // As the disk back end names it: "sdb", "loop0p1", a container "sdb1@" or its volume "sdb1@UUID".
    std::string device;
    std::string personality; // erase, partition, add volume
    std::string name;        // erase, partition, add volume
    bool backupRole = false; // add volume
    std::string password;    // add volume; empty: not encrypted
    std::optional<std::string> passphraseHint;
    std::optional<int64_t> quota;
    bool force = false; // unmount
    bool operator==(const DiskRequest&) const = default;
};
// The system keychain's writes; its lookups stay keelsond's own.
struct KeychainRequest {
    enum class Operation { StoreServerPassword, StorePassword, RemovePassword };
    Operation operation = Operation::StorePassword;
    std::string password;    // the stores
    std::string user;        // a server's
    std::string serverURL;   // a server's, without a password of its own
    std::string description; // a server's
    std::string account;     // by account and service
    std::string service;
    bool operator==(const KeychainRequest&) const = default;
};

// The machine preferences' writes, in the backup configuration's domains only.
struct PreferencesRequest {
    enum class Operation { SetValue, Save };
    Operation operation = Operation::Save;
    std::string domain;
    std::string key;            // a value's
    std::optional<Value> value; // absent: the key is removed
    bool operator==(const PreferencesRequest&) const = default;
};

using DaemonRequest = std::variant<StartBackupRequest, StopRequest, HealthCheckRequest,
                                   ValidatePasswordRequest, DiskRequest, KeychainRequest, PreferencesRequest>;

// Whether the request changes the machine for its sender (a disk, the system keychain, the machine
// preferences): allowed only to root or a process polkit authorizes.
bool isPrivileged(const DaemonRequest& request);

// Whether the text is a device name of the form the disk back end uses: a kernel block device name
// ("sdb", "loop0p1", "nvme0n1p2"), optionally followed by "@" and a container volume's UUID.
bool isDeviceName(std::string_view text);

// What a log line may quote of a client's value: control characters, backslashes and bytes that are no
// UTF-8 escaped (\n, \x1b, …), so that no value starts a line of its own, and at most `limit` bytes of
// it, with the length of the whole when it is cut.
std::string loggableText(std::string_view text, size_t limit = 256);

// A request as the log tells it (client values in their loggable form, a password as "********").
std::string describeRequest(const DaemonRequest& request);

// The request a message stands for. A message without a known id, or with a key of the wrong type (an
// empty or non-UTF-8 destination ID, a relative disk-image path, a device that is no device name, a text
// longer than its bound or no UTF-8), is refused with an error saying why; keys a request does not use
// are ignored.
std::optional<DaemonRequest> parseDaemonRequest(const Dictionary& message, Error* error = nullptr);

inline constexpr char kDaemonRequestErrorDomain[] = "org.keelson.keelsond.request";
enum class DaemonRequestErrorCode : int64_t { MissingID = 1, UnknownID = 2, WrongType = 3 };

} // namespace kl::daemon
