#pragma once

// Header-only: TestSupport links only the log layer (the thread-sanitizer build has nothing more), so the
// programs that use this fixture link PlatformServicesWorld themselves.

#include "Platform/Services/World/World.h"
#include "Platform/Services/World/WorldBuilder.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace kl::test {

// A world description whose computer has the given name ("Backups of Studio").
inline kl::world::WorldDescription computerNamed(std::string name) {
    kl::world::WorldDescription description;
    description.computerName = std::move(name);
    return description;
}

// A fresh world in a temporary directory, installed as the process's current world for the fixture's life
// and removed afterwards.
class TestWorld {
public:
    explicit TestWorld(const kl::world::WorldDescription& description = {}) {
        static std::atomic<int> counter{0};
        _root = std::filesystem::temp_directory_path() /
                ("kl-world-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(_root);
        Error error;
        _world = kl::world::World::create(_root, description, &error);
        if (!_world)
            throw std::runtime_error("test world: " + error.localizedDescription());
        kl::world::World::setCurrent(_world);
    }
    ~TestWorld() {
        kl::world::World::setCurrent(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(_root, ignored);
    }
    TestWorld(const TestWorld&) = delete;
    TestWorld& operator=(const TestWorld&) = delete;

    kl::world::World& operator*() const { return *_world; }
    kl::world::World* operator->() const { return _world.get(); }
    const std::shared_ptr<kl::world::World>& shared() const { return _world; }
    const std::filesystem::path& root() const { return _root; }

    // Adds a disk and fails the test program loudly when the world refuses it.
    kl::world::DiskRecord addDisk(const kl::world::NewDisk& disk) const {
        Error error;
        auto added = kl::world::addDisk(*_world, disk, &error);
        if (!added)
            throw std::runtime_error("test world: " + error.localizedDescription());
        return *added;
    }

    static void writeFile(const std::filesystem::path& path, std::string_view contents) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
    }

private:
    std::filesystem::path _root;
    std::shared_ptr<kl::world::World> _world;
};

} // namespace kl::test
