#include "Platform/Keelson/KLSystemInformation.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Services/World/World.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits.h>
#include <system_error>
#include <unistd.h>

namespace kl {

namespace {

constexpr char kTag[] = "KLSystemInformation";

std::shared_ptr<world::World> currentWorld() {
    Error error;
    auto world = world::World::current(&error);
    if (!world)
        KLLog::error(kTag, "No world to read the computer's description from: " + error.description());
    return world;
}

std::optional<world::WorldDescription> describe(const world::World* world) {
    if (!world)
        return std::nullopt;
    Error error;
    auto description = world->description(&error);
    if (!description)
        KLLog::error(kTag, "Cannot read the world's description: " + error.description());
    return description;
}

// The first line of a sysfs attribute, without its newline; empty when missing.
std::string readAttribute(const std::filesystem::path& path) {
    // A file that cannot be opened leaves the line empty, so callers can compare a missing
    // attribute like any other value.
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// "0123456789abcdef0123456789abcdef" as "01234567-89AB-CDEF-0123-456789ABCDEF"; empty unless 32 hex digits.
std::string uuidFromHex(std::string_view hex) {
    if (hex.size() != 32)
        return {};
    std::string uuid;
    for (size_t i = 0; i < hex.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])))
            return {};
        // The dash goes in before the digit at that index, giving groups of 8, 4, 4, 4 and 12
        // digits.
        if (i == 8 || i == 12 || i == 16 || i == 20)
            uuid.push_back('-');
        uuid.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))));
    }
    return uuid;
}

// A stable UUID-shaped name made from a string (FNV-1a, twice), for a machine without a machine ID.
std::string uuidFromName(std::string_view name) {
    // Unsigned overflow wraps by definition, so a name gives the same two hashes on every run.
    // Changing a constant here would change the identity of machines that depend on this fallback.
    uint64_t a = 1469598103934665603ull, b = 1099511628211ull ^ 0x9e3779b97f4a7c15ull;
    for (unsigned char c : name) {
        a = (a ^ c) * 1099511628211ull;
        b = (b ^ c) * 1099511628211ull + 0x632be59bd9b4e019ull;
    }
    // Each hash prints as 16 zero-padded digits, so 32 digits and the terminator fill the 33 bytes
    // and uuidFromHex accepts the result.
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return uuidFromHex(hex);
}

} // namespace

std::string KLSystemInformation::hostUUID() {
    const auto world = currentWorld();
    return hostUUID(world.get(), kMachineIDFile);
}

std::string KLSystemInformation::hostUUID(const world::World* world,
                                          const std::filesystem::path& machineIDFile) {
    // A machine has no description file: a world.plist left in its state folder is no identity of it.
    if (world && !world->isMachine()) {
        Error error;
        if (auto raw = world->readPropertyList(world->descriptionPath(), &error)) {
            if (const std::string* stored = (*raw)["HostUUID"].string(); stored && !stored->empty())
                return *stored;
        }
    }
    if (auto uuid = uuidFromHex(readAttribute(machineIDFile)); !uuid.empty())
        return uuid;
    return uuidFromName("keelson-host:" + computerName(world));
}

std::string KLSystemInformation::computerName() {
    const auto world = currentWorld();
    return computerName(world.get());
}

std::string KLSystemInformation::computerName(const world::World* world) {
    return computerName(world, kMachineInfoFile);
}

std::string KLSystemInformation::computerName(const world::World* world,
                                              const std::filesystem::path& machineInfoFile) {
    if (const auto description = describe(world); description && !description->computerName.empty())
        return description->computerName;
    // A machine's name as its owner gave it (hostnamectl set-hostname --pretty), else its host name.
    if (world && world->isMachine()) {
        std::ifstream file(machineInfoFile);
        std::string line;
        while (std::getline(file, line)) {
            constexpr std::string_view key = "PRETTY_HOSTNAME=";
            if (!line.starts_with(key))
                continue;
            std::string value = line.substr(key.size());
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            if (!value.empty())
                return value;
        }
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
        return host;
    return "Linux";
}

bool KLSystemInformation::hasInternalBattery() {
    const auto world = currentWorld();
    return hasInternalBattery(world.get(), kPowerSupplyFolder);
}

bool KLSystemInformation::hasInternalBattery(const world::World* world,
                                             const std::filesystem::path& powerSupplyFolder) {
    if (const auto description = describe(world); description && description->battery)
        return description->battery->present;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(powerSupplyFolder, error)) {
        // A battery without a scope file reads as "" here and so counts as the computer's own.
        if (readAttribute(entry.path() / "type") == "Battery" &&
            readAttribute(entry.path() / "scope") != "Device")
            return true;
    }
    return false;
}

bool KLSystemInformation::isOnBatteryPower(const world::World* world,
                                           const std::filesystem::path& powerSupplyFolder) {
    if (const auto description = describe(world); description && description->battery)
        return description->battery->present && description->battery->onBattery;
    // Both facts are gathered over the whole folder, because entries come in no set order and
    // mains may follow the battery. A discharging battery with mains online at "1" gives false;
    // with "0" it gives true.
    bool mainsOnline = false;
    bool discharging = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(powerSupplyFolder, error)) {
        const std::string type = readAttribute(entry.path() / "type");
        if (type == "Mains" && readAttribute(entry.path() / "online") == "1")
            mainsOnline = true;
        if (type == "Battery" && readAttribute(entry.path() / "scope") != "Device" &&
            readAttribute(entry.path() / "status") == "Discharging")
            discharging = true;
    }
    return discharging && !mainsOnline;
}

} // namespace kl
