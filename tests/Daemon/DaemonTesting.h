#pragma once

#include "Daemon/BackupDaemon.h"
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
