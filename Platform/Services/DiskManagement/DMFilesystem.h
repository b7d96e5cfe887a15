#pragma once

#include "Platform/Services/World/FileSystems.h"

#include <memory>
#include <string>
#include <string_view>

// A file system the service can make, by personality ("Bramble", "Case-sensitive Bramble",
// "Plank Journaled", "ExFAT", …; see docs/world.md).
class DMFilesystem {
public:
    // Null for an unknown personality (letter case does not matter).
    static std::shared_ptr<const DMFilesystem> filesystemForPersonality(std::string_view personality);

    const std::string& personality() const { return _personality; }
    const kl::world::FileSystemInfo& info() const { return *_info; }
    bool isContainerFilesystem() const { return _info->isContainer; }
    std::string description() const { return _personality; }

    explicit DMFilesystem(const kl::world::FileSystemInfo& info)
        : _personality(info.personality)
        , _info(&info) {}

private:
    std::string _personality;
    const kl::world::FileSystemInfo* _info;
};
