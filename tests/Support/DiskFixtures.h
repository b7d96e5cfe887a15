#pragma once

// Header-only, like TestWorld.h: the programs that use it link the world's library themselves.

#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/WorldBuilder.h"
#include "tests/Support/TestWorld.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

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

// The disks of a setup: the computer's own disk with its data volumes (and, beside them, `spare` volumes
// of nothing in particular), each data volume holding a file.
inline void addInternalDisk(const TestWorld& world, const std::vector<std::string>& names = {"Data"},
                            const std::vector<std::string>& spare = {}) {
    kl::world::NewDisk disk{.mediaName = "Internal SSD",
                            .internal = true,
                            .protocol = "PCI",
                            .layout = kl::world::NewDisk::Layout::Container};
    for (const auto& name : names)
        disk.volumes.push_back({.name = name, .roles = {"Data"}});
    for (const auto& name : spare)
        disk.volumes.push_back({.name = name});
    world.addDisk(disk);
    for (const auto& name : names)
        TestWorld::writeFile(world->volumesDirectory() / name / "Users" / "alex" / "notes.txt", "notes");
}

// A 2 TB drive with the container file system and the user's films on its volume "Media".
inline void addMediaDisk(const TestWorld& world) {
    world.addDisk({.mediaName = "Media Drive",
                   .size = 2'000'000'000'000,
                   .protocol = "Thunderbolt",
                   .layout = kl::world::NewDisk::Layout::Container,
                   .volumes = {{.name = "Media"}}});
    TestWorld::writeFile(world->volumesDirectory() / "Media" / "Films" / "list.txt", "A film or two.");
}

// An old drive with a legacy partition map and file system, and old photos on its volume "OLD DRIVE".
inline void addOldDrive(const TestWorld& world) {
    world.addDisk({.mediaName = "Old Drive",
                   .size = 320'000'000'000,
                   .scheme = kl::world::PartitionScheme::MBR,
                   .volumes = {{.name = "OLD DRIVE", .personality = "FAT32"}}});
    TestWorld::writeFile(world->volumesDirectory() / "OLD DRIVE" / "Holiday 2019" / "readme.txt",
                         "Old photos.");
}

} // namespace kl::test
