#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kl::world {

// The file systems a world's volumes can have, by personality (the name a caller asks for) and by type
// (the short name a volume's description reports). "bramble" is the container file system: one physical
// store holds a container, the container holds volumes that share its space.
struct FileSystemInfo {
    std::string_view personality; // "Bramble", "Case-sensitive Bramble", "Plank Journaled", …
    std::string_view type;        // "bramble", "plank", "exfat", "msdos"
    std::string_view displayName; // for people: "Bramble (Case-sensitive)"
    bool caseSensitive = false;
    bool isContainer = false; // volumes live in a container
    bool supportsBackupStores = false;
    bool journaled = false;
};

std::span<const FileSystemInfo> fileSystems();
// Case-insensitive lookup of a personality; null when unknown.
const FileSystemInfo* fileSystemForPersonality(std::string_view personality);

inline constexpr std::string_view kBramblePersonality = "Bramble";
inline constexpr std::string_view kCaseSensitiveBramblePersonality = "Case-sensitive Bramble";
inline constexpr std::string_view kPlankPersonality = "Plank Journaled";
inline constexpr std::string_view kCaseSensitivePlankPersonality = "Case-sensitive Plank Journaled";
inline constexpr std::string_view kExFATPersonality = "ExFAT";
inline constexpr std::string_view kFAT32Personality = "FAT32";

} // namespace kl::world
