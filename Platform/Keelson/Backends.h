#pragma once

#include "Platform/Foundation/Error.h"

#include <memory>
#include <optional>
#include <string>

namespace kl {
namespace world {
class World;
}

// What a program was told to work on, opened and made current for the process: a world (world::chooseBackend
// with --world, KEELSON_WORLD or a build tree) or this machine, with the machine's disk and network services
// in place before any session is made. Refused with the reason when both options are given, the world cannot
// be opened, or udisks2 cannot be reached.
std::shared_ptr<world::World> openBackend(const std::optional<std::string>& worldOption, bool machine,
                                          Error* error = nullptr);

} // namespace kl
