#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Services/NetConnect/MachineNetBackend.h"
#include "Platform/Services/World/World.h"

#include <memory>
#include <optional>
#include <string>

namespace kl {

// What a program was told to work on, opened and made current for the process: a world (world::chooseBackend
// with --world, KEELSON_WORLD or a build tree) or this machine, with the machine's disk and network services
// in place before any session is made. Refused with the reason when both options are given, the world cannot
// be opened, or udisks2 cannot be reached.
std::shared_ptr<world::World> openBackend(const std::optional<std::string>& worldOption, bool machine,
                                          Error* error = nullptr);

// This machine with its files where `paths` says (tests: folders of their own) and the network service made
// with `network`: the machine's disk and network back ends in place and the machine made current (for a
// process that is not root, the disk back end and the system keychain that send their changes to
// keelsond: DaemonBackends.h). Refused
// when udisks2 cannot be reached or a folder cannot be made.
std::shared_ptr<world::World> openMachine(const world::MachinePaths& paths,
                                          nc::MachineNetBackend::Options network = {},
                                          Error* error = nullptr);

} // namespace kl
