#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Services/World/World.h"
#include "Platform/Services/World/WorldBuilder.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// What keelson-world's commands do, apart from reading the command line.
namespace kl::worldtool {

struct DemoOptions {
    std::string computerName = "Studio";
    std::string user = "alex";
    std::optional<std::string> sharePassword;   // the file server's account
    std::optional<std::string> stationPassword; // the base station's disk
    std::optional<std::string> adminPassword;
    double stepSeconds = 0.4;
};

// Builds the demo world in a fresh folder beside `directory` and renames it into place, so that a failure
// leaves nothing half-made. `directory` must be missing or empty. Prints the passwords it generated.
bool createDemo(const std::filesystem::path& directory, const DemoOptions& options, std::ostream& out,
                Error* error);

// Prints the world; false when a part of it is damaged (the damage is printed where that part would be).
bool show(const std::shared_ptr<world::World>& world, std::ostream& out);

// A configured destination record, as the pane would store it after setting one up.
struct DestinationOptions {
    std::optional<std::string> id;         // else a new UUID
    std::optional<std::string> volume;     // local: a volume of the world, by name or UUID
    std::optional<std::string> volumeUUID; // local: a volume the world need not have
    std::optional<std::string> url;        // network: the share's URL, without a password
    bool baseStation = false;              // network: a base station's disk
    std::optional<std::string> name;       // the name shown (else the volume's or share's)
    std::optional<int64_t> quotaBytes;
    std::optional<int64_t> encryptionState; // 0, 1 or 2
    std::optional<std::string> diskImageKeychainUUID;
    std::optional<std::string> macAddress;
    std::optional<std::string> filesystemTypeName;
    std::vector<std::string> trustedUUIDs;
    std::vector<std::string> excludedPaths;
};
// The new record's ID; the configuration's own checks apply (locks, unique IDs).
std::optional<std::string> addDestination(const std::shared_ptr<world::World>& world,
                                          const DestinationOptions& options, Error* error);

// A destination's last backup result in the daemon's status, as the daemon reports it: code 0 with no
// description is a success and clears the error.
struct StatusOptions {
    std::string destinationID;
    int64_t code = 0;
    std::optional<std::string> domain; // else the daemon's backup error domain
    std::optional<std::string> description;
    std::optional<std::string> suggestion;
    std::vector<std::string> recoveryOptions;
};
bool setStatus(const std::shared_ptr<world::World>& world, const StatusOptions& options, Error* error);

// "500G", "2T", "300M", "1.5T", or plain bytes.
std::optional<int64_t> parseSize(const std::string& text);
// "0x14", "20".
std::optional<int64_t> parseInteger(const std::string& text);
std::string formatSize(int64_t bytes);

// The fault points the services of this build know, as "SERVICE OPERATION — meaning".
struct FaultPoint {
    const char* service;
    const char* operation;
    const char* meaning;
};
const std::vector<FaultPoint>& knownFaultPoints();
bool isKnownFaultPoint(const std::string& service, const std::string& operation);

// A password read from standard input (one line), without echo when it is a terminal.
std::optional<std::string> readPassword(const std::string& prompt);
// A password from SOURCE: "-" is standard input (as readPassword), anything else a file whose first line is
// the password (/dev/fd/N reads an open descriptor). Never from the command line, where every user of the
// machine can read it. An empty password is refused.
std::optional<std::string> readSecret(const std::string& source, const std::string& prompt, Error* error);

// An account name for the demo's user: 1 to 32 of [A-Za-z0-9._-], not starting with "." or "-".
bool isAccountName(std::string_view name);
// A computer name: one line, at most 63 bytes, no "/", not "." or "..".
bool isComputerName(std::string_view name);

} // namespace kl::worldtool
