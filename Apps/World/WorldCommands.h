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

void show(const world::World& world, std::ostream& out);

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

} // namespace kl::worldtool
