#include "Platform/Keelson/KLSystemInformation.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Services/World/World.h"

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
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

} // namespace

std::string KLSystemInformation::computerName() {
    const auto world = currentWorld();
    return computerName(world.get());
}

std::string KLSystemInformation::computerName(const world::World* world) {
    if (const auto description = describe(world); description && !description->computerName.empty())
        return description->computerName;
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
        if (readAttribute(entry.path() / "type") == "Battery" &&
            readAttribute(entry.path() / "scope") != "Device")
            return true;
    }
    return false;
}

} // namespace kl
