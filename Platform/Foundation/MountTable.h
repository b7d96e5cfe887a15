#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kl {

// One line of the kernel's mount table (/proc/self/mountinfo), its fields decoded (\040 and the other
// octal escapes).
struct MountTableLine {
    std::filesystem::path mountPoint; // absolute
    std::string type;                 // "ext4", "proc", "fuse.keelson-smb", …
    std::string source;               // "/dev/sda2", "smb://ana@files/Backups", …
    std::string options;              // the mount's own: "rw,nosuid,…"
    std::string superOptions;         // the file system's: "rw,user_id=1000,…"
    dev_t device = 0;                 // the file system's, as st_dev gives it
};

// The lines in mount order; lines that are not of the table's form are skipped.
std::vector<MountTableLine> parseMountTableLines(std::string_view text);
// The table read from the file; empty when it cannot be read.
std::vector<MountTableLine> readMountTableLines(const std::filesystem::path& file = "/proc/self/mountinfo");

// Whether a comma-separated option list holds the option, and the value of "NAME=VALUE" in it ("" if none).
bool hasMountOption(std::string_view options, std::string_view option);
std::string mountOptionValue(std::string_view options, std::string_view name);

} // namespace kl
