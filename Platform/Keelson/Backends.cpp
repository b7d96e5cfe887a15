/*
 * Opens what the process will work on and installs it as the current world, together with the
 * services that go with it. openBackend lets world::chooseBackend decide between a chosen world,
 * which only has to be made current, and this machine, which it hands to openMachine. There the
 * disk, keychain, preference and network services are put in place first and the world is made
 * current last.
 */
#include "Platform/Keelson/Backends.h"

#include "Platform/Keelson/DaemonBackends.h"
#include "Platform/Services/DiskManagement/DiskBackend.h"
#include "Platform/Services/DiskManagement/MachineDiskBackend.h"
#include "Platform/Services/NetConnect/MachineNetBackend.h"
#include "Platform/Services/NetConnect/NetBackend.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/World.h"

#include <unistd.h>

namespace kl {

std::shared_ptr<world::World> openBackend(const std::optional<std::string>& worldOption, bool machine,
                                          Error* error) {
    const auto backend =
        world::chooseBackend(worldOption.has_value(), machine, world::isInstalledProgram(), error);
    if (!backend)
        return nullptr;
    if (*backend == world::Backend::World) {
        auto world = world::openChosenWorld(worldOption, error);
        if (world)
            world::World::setCurrent(world);
        return world;
    }
    return openMachine(world::MachinePaths::system(), {}, error);
}

std::shared_ptr<world::World> openMachine(const world::MachinePaths& paths,
                                          nc::MachineNetBackend::Options network, Error* error) {
    // The two steps checked for failure, the disk connection and the machine's world, come before
    // the first shared service is replaced, so a null return leaves this function having installed
    // nothing.
    auto disks = dm::MachineDiskBackend::connect(error);
    if (!disks)
        return nullptr;
    auto computer = world::World::machine(paths, error);
    if (!computer)
        return nullptr;
    // Only root may change disks, the system keychain and the machine preferences on a machine: anyone
    // else's process has keelsond do it, as polkit allows.
    if (::geteuid() != 0) {
        // The wrapper takes over the connected back end and keeps it for reads.
        dm::useDiskBackend(std::make_shared<DaemonDiskBackend>(std::move(disks)));
        setSharedSystemKeychainConfig(
            std::make_shared<DaemonSystemKeychain>(std::make_shared<WorldSystemKeychain>(computer)));
        UserUtilities::setShared(
            std::make_shared<DaemonUserUtilities>(std::make_shared<WorldUserUtilities>(computer)));
    } else {
        dm::useDiskBackend(std::move(disks));
    }
    nc::useNetBackend(nc::MachineNetBackend::create(std::move(network)));
    world::World::setCurrent(computer);
    return computer;
}

} // namespace kl
