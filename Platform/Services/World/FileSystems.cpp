/*
 * Keeps a fixed table of the file systems a volume can have and finds a row by personality without
 * regard to case. The pointers and the span handed out refer to that static table, so they stay
 * usable for the whole run.
 */
#include "Platform/Services/World/FileSystems.h"

#include <algorithm>
#include <cctype>

namespace kl::world {

namespace {
// After the three names the flags are positional: caseSensitive, isContainer,
// supportsBackupStores, journaled.
constexpr FileSystemInfo kFileSystems[] = {
    {kBramblePersonality, "bramble", "Bramble", false, true, true, true},
    {kCaseSensitiveBramblePersonality, "bramble", "Bramble (Case-sensitive)", true, true, true, true},
    {kPlankPersonality, "plank", "Plank (Journaled)", false, false, false, true},
    {kCaseSensitivePlankPersonality, "plank", "Plank (Case-sensitive, Journaled)", true, false, false, true},
    {kExFATPersonality, "exfat", "ExFAT", false, false, false, false},
    {kFAT32Personality, "msdos", "FAT32", false, false, false, false},
};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // Passing both end iterators makes strings of different length unequal, so "Bramble" does not
    // match as a prefix.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}
} // namespace

std::span<const FileSystemInfo> fileSystems() {
    return kFileSystems;
}

const FileSystemInfo* fileSystemForPersonality(std::string_view personality) {
    for (const FileSystemInfo& info : kFileSystems)
        if (equalIgnoringCase(info.personality, personality))
            return &info;
    return nullptr;
}

} // namespace kl::world
