#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::dm {

// One volume of a machine container: a directory of the container's file system (docs/machine.md).
struct ContainerVolume {
    std::string uuid; // upper-case, as volume UUIDs are
    std::string name;
    std::vector<std::string> roles; // "Backup"
    std::optional<int64_t> quota;   // bytes
    std::optional<std::string> passphraseHint;
    bool encrypted = false;
    bool unlocked = false; // an encrypted volume's key is in the kernel: its contents can be read
    std::filesystem::path path;
};

struct NewContainerVolume {
    std::string name;
    bool backupRole = false;
    std::string password;                      // empty: not encrypted
    std::optional<std::string> passphraseHint; // kept for encrypted volumes only
    std::optional<int64_t> quota;
};

// A Keelson container on a mounted ext4 file system made with the encrypt feature: a mark at its root and
// one directory per volume under .keelson-volumes, each with its name, role, quota and hint in extended
// attributes and, when encrypted, ext4's native encryption keyed by its password. Every entry is reached
// relative to the descriptor of the mount point opened at the start, never following a link. Errors are
// of the disk management domain.
class MachineContainer {
public:
    static std::optional<MachineContainer> open(const std::filesystem::path& mountPoint,
                                                Error* error = nullptr);
    // Marks the file system's root as a container; refused when it is one already.
    static std::optional<MachineContainer> create(const std::filesystem::path& mountPoint,
                                                  Error* error = nullptr);

    const std::string& uuid() const { return _uuid; }
    const std::filesystem::path& mountPoint() const { return _mountPoint; }

    std::vector<ContainerVolume> volumes() const;
    std::optional<ContainerVolume> volume(std::string_view uuid) const;
    // Made under a hidden name and renamed into place: complete or absent.
    std::optional<ContainerVolume> addVolume(const NewContainerVolume& options, Error* error = nullptr);
    bool deleteVolume(std::string_view uuid, Error* error = nullptr);
    // Gives the kernel the key of an encrypted volume (kDMErrorWrongPassword for another password) or takes
    // it away again, after which names and contents in the volume cannot be read.
    bool unlockVolume(std::string_view uuid, std::string_view password, Error* error = nullptr);
    bool lockVolume(std::string_view uuid, Error* error = nullptr);

private:
    MachineContainer() = default;
    struct Descriptor;
    std::shared_ptr<Descriptor> _root;
    std::filesystem::path _mountPoint;
    std::string _uuid;
};

} // namespace kl::dm
