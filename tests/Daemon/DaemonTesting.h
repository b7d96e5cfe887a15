#pragma once

#include "Daemon/BackupDaemon.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "tests/Support/TestWorld.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace kl::test {

// A file's bytes (empty when it cannot be read), and a file written with its folders made.
inline std::string read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

inline void write(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// The computer's "Data" disk, backed up, and a "Backups" disk with a destination on it.
struct DataBackedUpToBackups {
    std::filesystem::path source;          // the Data volume
    std::filesystem::path destinationRoot; // the Backups volume
    std::string destinationID;
};

inline DataBackedUpToBackups backUpDataToBackups(const TestWorld& world, KLConfiguration& configuration) {
    world::NewDisk data;
    data.mediaName = "Data Disk";
    data.volumes.push_back(world::NewVolume{"Data", "Plank Journaled"});
    const auto dataDisk = world.addDisk(data);
    world::NewDisk backups;
    backups.mediaName = "Backup Disk";
    backups.volumes.push_back(world::NewVolume{"Backups", "Plank Journaled"});
    world.addDisk(backups);
    DataBackedUpToBackups made{world->volumesDirectory() / "Data", world->volumesDirectory() / "Backups", {}};
    std::filesystem::create_directories(made.source);

    Error error;
    for (const auto& partition : dataDisk.partitions) {
        if (partition.volume) {
            EXPECT_TRUE(configuration.setIncludedVolumeUUIDs({partition.volume->uuid}, &error))
                << error.description();
        }
    }
    auto destination = BackupDestination::initNewDestinationWithMountPoint(
        URL::fileURL(made.destinationRoot.string(), true), configuration, &error);
    if (!destination) {
        ADD_FAILURE() << error.description();
        return made;
    }
    made.destinationID = destination->destinationID();
    EXPECT_TRUE(configuration.addDestination(*destination, &error)) << error.description();
    return made;
}

// A daemon on the test's world, started, with no power supply to read (it never waits on battery); null,
// with the reason reported, when it does not start.
inline std::unique_ptr<daemon::BackupDaemon> startedDaemon(const TestWorld& world) {
    auto started = std::make_unique<daemon::BackupDaemon>(
        daemon::BackupDaemon::Options{world.shared(), world.root() / "no-power-supply"});
    Error error;
    if (!started->start(&error)) {
        ADD_FAILURE() << error.description();
        return nullptr;
    }
    return started;
}

// Runs one backup to the end and gives the destination's status entry.
inline Dictionary backUpToTheEnd(daemon::BackupDaemon& daemon, const std::string& id) {
    Error error;
    EXPECT_TRUE(daemon.startBackup({id, true, false}, &error)) << error.description();
    daemon.waitUntilIdle();
    return daemon.status().entry(id);
}

} // namespace kl::test
