#pragma once

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kl {

namespace world {
class World;
}

// What keelsond last reported (WORLD/daemon/status.plist): the daemon's process, and an entry per
// destination ID with its phase, history, next backup and error.
struct DaemonStatus {
    std::optional<int64_t> daemonPID;
    std::optional<Date> updatedAt;
    Dictionary destinations; // destination ID → entry dictionary

    // Whether the process that wrote the status still runs: phases are shown only then.
    bool daemonIsRunning() const;
    // The entry of a destination; null when the daemon never reported on it.
    const Dictionary* entry(std::string_view destinationID) const;

    static std::filesystem::path directory(const world::World& world); // WORLD/daemon
    static std::filesystem::path path(const world::World& world);      // WORLD/daemon/status.plist

    // A missing file is no status; a damaged one, or one of the wrong shape, too (logged once until it
    // reads again).
    static DaemonStatus read(const world::World& world);
    // Writes the status as the daemon does (atomically, binary); for the daemon and for tests.
    static bool write(const world::World& world, const Dictionary& status, Error* error = nullptr);
};

} // namespace kl
