#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/World.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kl::world {

// Adding disks and servers to a world: what `keelson-world add-disk`, `add-share` and `create-demo` do, and
// what tests use to set up the worlds they need. Each call takes the world's lock and writes one file.

struct NewVolume {
    std::string name;
    std::string personality = "Bramble";
    std::vector<std::string> roles;
    bool encrypted = false;
    bool readOnly = false;
    bool mounted = true;
    std::optional<int64_t> quota;
    // A known identity ("8-4-4-4-12" hexadecimal, kept upper-case); else a new one. No two volumes of a
    // world share one.
    std::optional<std::string> uuid;
};

struct NewDisk {
    // How the volumes sit on the disk: each on a partition of its own; all in one container (on one
    // partition, their personality must be a container one); all as logical volumes of one group (each on a
    // physical volume partition); or no partition at all.
    enum class Layout { Partitions, Container, LogicalVolumeGroup, Blank };

    std::string mediaName = "External Disk";
    int64_t size = 500'000'000'000;
    bool internal = false;
    std::string protocol = "USB";
    PartitionScheme scheme = PartitionScheme::GPT;
    Layout layout = Layout::Partitions;
    std::vector<NewVolume> volumes;
};

// A name a person gives (a disk, volume, share, server or account): not empty, no control characters
// (a newline would forge a line wherever the name is shown or logged).
bool isPrintableName(std::string_view name);
// The roles a volume may have: kVolumeRoleSystem, kVolumeRoleData, kVolumeRoleBackup.
bool isKnownVolumeRole(std::string_view role);
// "8-4-4-4-12" hexadecimal digits, either case.
bool isVolumeUUID(std::string_view text);

// The new disk as written (devices and UUIDs assigned, mounted volumes with their mount points made).
std::optional<DiskRecord> addDisk(const World& world, const NewDisk& disk, Error* error = nullptr);

struct NewAccount {
    std::string user;
    std::string password; // hashed here; never stored
};

struct NewServer {
    std::string host;
    std::string displayName;
    ServerRecord::Kind kind = ServerRecord::Kind::FileServer;
    std::string macAddress;
    bool passwordOnly = false;
    std::vector<NewAccount> accounts;
};

// AlreadyExists when the host has a server already.
bool addServer(const World& world, const NewServer& server, Error* error = nullptr);

// Adds a share to an existing server and makes its (empty) contents folder. AlreadyExists for a share of
// that name; NotFound for an unknown server.
bool addShare(const World& world, std::string_view host, const ShareRecord& share, Error* error = nullptr);

// Adds or replaces an account of a server (the password is hashed).
bool setAccount(const World& world, std::string_view host, const NewAccount& account, Error* error = nullptr);

} // namespace kl::world
