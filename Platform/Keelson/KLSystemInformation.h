#pragma once

#include <filesystem>
#include <string>

namespace kl {

namespace world {
class World;
}

// Facts about this computer, as the world says them, else as the machine does.
class KLSystemInformation {
public:
    // The world's computer name; else the host name; else "Linux".
    static std::string computerName();
    // The world's battery setting when it has one; else whether the machine has a battery of its own
    // (the power-supply class lists a "Battery" whose scope is not "Device", as a mouse's is).
    static bool hasInternalBattery();

    // This computer's identity: the world's HostUUID (never on a machine), else /etc/machine-id as an
    // upper-case UUID, else a UUID made from the host name (stable across runs).
    static std::string hostUUID();
    static std::string hostUUID(const world::World* world, const std::filesystem::path& machineIDFile);

    // The same for a given world (null: none) and power-supply folder, for tests. On a machine the name is
    // the pretty host name of /etc/machine-info when one is set, else the host name.
    static std::string computerName(const world::World* world);
    static std::string computerName(const world::World* world, const std::filesystem::path& machineInfoFile);
    static bool hasInternalBattery(const world::World* world, const std::filesystem::path& powerSupplyFolder);
    // Whether the computer runs on its battery now: the world's Battery when it has one (present and on
    // battery); else a battery of the power-supply class discharges and no mains supply is online.
    static bool isOnBatteryPower(const world::World* world, const std::filesystem::path& powerSupplyFolder);

    static constexpr char kPowerSupplyFolder[] = "/sys/class/power_supply";
    static constexpr char kMachineIDFile[] = "/etc/machine-id";
    static constexpr char kMachineInfoFile[] = "/etc/machine-info";
};

} // namespace kl
