/*
 * Construction makes the folder and installs the world; destruction clears the current world to
 * null instead of restoring an earlier one, so lifetimes must not overlap.
 */
#pragma once

#include "Platform/Services/World/World.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kl::bench {

// A world in a temporary folder of its own, the process's current world while it lives, removed after.
struct TemporaryWorld {
    std::filesystem::path root;
    std::shared_ptr<kl::world::World> world;

    explicit TemporaryWorld(const std::string& prefix) {
        static int counter = 0;
        // Process id and counter keep concurrent runs and successive instances apart: prefix "ui"
        // in process 42 gives ui-42-0, then ui-42-1.
        root = std::filesystem::temp_directory_path() /
               (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(root);
        kl::Error error;
        world = kl::world::World::create(root, {}, &error);
        if (!world)
            throw std::runtime_error(error.description());
        kl::world::World::setCurrent(world);
    }
    ~TemporaryWorld() {
        kl::world::World::setCurrent(nullptr);
        // With an error code, a failed removal is not thrown out of the destructor, which would
        // terminate the process.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TemporaryWorld(const TemporaryWorld&) = delete;
    TemporaryWorld& operator=(const TemporaryWorld&) = delete;
};

} // namespace kl::bench
