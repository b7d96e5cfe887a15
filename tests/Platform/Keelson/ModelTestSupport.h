#pragma once

#include "KeelsonTestSupport.h"
#include "Platform/Keelson/AdminConfiguration.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/DaemonStatus.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/WorldBuilder.h"
#include "tests/Support/DiskFixtures.h"
#include "tests/Support/TestWorld.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace kl::test {

// Runs a task made by `make` (a plain lambda that returns a Task) on the pool and waits for it; rethrows.
template <class F>
auto runTask(F make) {
    return kl::spawn(kl::ConcurrentPool::shared(), std::move(make)).wait();
}

// The error a task failed with; a blank error when it succeeded.
template <class F>
Error taskError(F make) {
    try {
        runTask(std::move(make));
    } catch (const ErrorException& failure) {
        return failure.error();
    }
    return Error();
}

// A computer with its own disk (the read-only system volume and "Data", the sources by default), an external
// disk "Backup Disk", an external container disk "Media", and the file server nas.local with the share
// "Backups" (mounted as mounts/Backups) and the legacy-protocol share "Archive", and a base station with the
// disk "Station Disk".
struct ModelWorld {
    TestWorld world;
    std::shared_ptr<WorldUserUtilities> service = std::make_shared<WorldUserUtilities>(world.shared());
    std::shared_ptr<AdminConfiguration> configuration =
        std::make_shared<AdminConfiguration>(service, world.shared());
    world::DiskRecord internal, backupDisk, media;
    std::filesystem::path shareMount;

    ModelWorld() {
        internal = world.addDisk({.mediaName = "Internal SSD",
                                  .size = 1'000'000'000'000,
                                  .internal = true,
                                  .protocol = "PCI",
                                  .layout = world::NewDisk::Layout::Container,
                                  .volumes = {{.name = "Keelson HD", .roles = {"System"}, .readOnly = true},
                                              {.name = "Data", .roles = {"Data"}}}});
        TestWorld::writeFile(world->volumesDirectory() / "Data" / "Users" / "alex" / "notes.txt",
                             std::string(1000, 'x'));
        backupDisk = world.addDisk({.mediaName = "Backup Disk",
                                    .size = 2'000'000'000'000,
                                    .volumes = {{.name = "Backups", .personality = "Plank Journaled"}}});
        media = world.addDisk({.mediaName = "Media Drive",
                               .layout = world::NewDisk::Layout::Container,
                               .volumes = {{.name = "Media"}}});
        addShare(world, "nas.local", {.name = "Backups", .capacity = 4'000'000'000'000});
        addShare(world, "nas.local", {.name = "Archive", .protocols = {"quoin"}});
        shareMount = mountShare(world, "nas.local", "Backups", "Backups");
        Error error;
        world::addServer(*world,
                         {.host = "station.local",
                          .displayName = "Station",
                          .kind = world::ServerRecord::Kind::BaseStation,
                          .macAddress = "00:11:22:33:44:55",
                          .passwordOnly = true,
                          .accounts = {{"station", "pw"}}},
                         &error);
        world::addShare(*world, "station.local", {.name = "Station Disk", .protocols = {"smb"}}, &error);
    }

    // A new destination record for a mount point of this world; throws when the framework refuses it.
    BackupDestination newDestination(const URL& mountPoint) const {
        Error error;
        auto destination =
            BackupDestination::initNewDestinationWithMountPoint(mountPoint, *configuration, &error);
        if (!destination)
            throw std::runtime_error("no destination: " + error.description());
        return *destination;
    }

    std::string uuidOf(const world::DiskRecord& disk, std::string_view name) const {
        for (const auto& partition : disk.partitions) {
            if (partition.volume && partition.volume->name == name)
                return partition.volume->uuid;
            if (partition.container)
                for (const auto& volume : partition.container->volumes)
                    if (volume.name == name)
                        return volume.uuid;
        }
        return {};
    }
    URL volumeURL(std::string_view name) const {
        return URL::fileURL((world->volumesDirectory() / std::string(name)).string(), true);
    }
    Dictionary storedDomain() const {
        const Value domain = preferencesOnDisk(*world, KLDefaultsDomain);
        return domain.dictionary() ? *domain.dictionary() : Dictionary();
    }
};

} // namespace kl::test
