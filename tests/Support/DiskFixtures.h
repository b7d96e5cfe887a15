#pragma once

// Header-only, like TestWorld.h: the programs that use it link the world's library themselves.

#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/WorldBuilder.h"
#include "tests/Support/TestWorld.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kl::test {

// A file server with one share, not mounted.
inline void addShare(const TestWorld& world, const std::string& host, const kl::world::ShareRecord& share,
                     const std::string& displayName = "Office NAS") {
    Error error;
    if (!kl::world::loadServer(*world, host) &&
        !kl::world::addServer(
            *world, {.host = host, .displayName = displayName, .accounts = {{"alex", "s3cret"}}}, &error))
        throw std::runtime_error("test world: " + error.localizedDescription());
    if (!kl::world::addShare(*world, host, share, &error))
        throw std::runtime_error("test world: " + error.localizedDescription());
}

// What a sign-in and mount leave in the world: the share's contents moved to mounts/MOUNTNAME and the
// mount recorded. Returns the mount point.
inline std::filesystem::path mountShare(const TestWorld& world, const std::string& host,
                                        const std::string& share, const std::string& mountName,
                                        const std::string& scheme = "smb", const std::string& user = "alex") {
    Error error;
    auto server = kl::world::loadServer(*world, host, &error);
    if (!server || !server->share(share))
        throw std::runtime_error("test world: no share " + share);
    const auto store = kl::world::shareStorePath(*world, host, share);
    const auto mountPoint = world->mountsDirectory() / mountName;
    std::filesystem::create_directories(world->mountsDirectory());
    std::filesystem::rename(store, mountPoint);
    server->share(share)->mount = kl::world::ShareMountRecord{mountName, user, scheme};
    if (!kl::world::saveServer(*world, *server, &error))
        throw std::runtime_error("test world: " + error.localizedDescription());
    return mountPoint;
}

} // namespace kl::test
