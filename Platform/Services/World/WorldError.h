#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kl::world {

// Errors about the world itself: its directory and the files that describe it. The user info's description
// names the file and what is wrong with it.
inline constexpr char kWorldErrorDomain[] = "KLWorldErrorDomain";

enum class WorldErrorCode : int64_t {
    NotAWorld = 1,       // the directory has no world description
    Corrupt = 2,         // a world file is no property list, or has missing or mistyped entries
    NewerVersion = 3,    // written by a newer program than this one
    WriteFailed = 4,     // a file could not be written (the underlying error says why: a full disk, rights)
    NotFound = 5,        // no such disk, volume, server, share or account
    AlreadyExists = 6,   // a world, disk or share of that name is there already
    InvalidArgument = 7, // a name, size or value that the world cannot hold
    LockFailed = 8,      // the world's lock could not be taken
    NoWorld = 9,         // no world directory could be chosen (no home, no state folder)
    NotOnMachine = 10,   // a world's own thing (description file, faults, password) asked of a machine
};

Error worldError(WorldErrorCode code, std::string description, const Error* underlying = nullptr);

// "Corrupt" error naming the file and the problem: "disks/disk2.plist: “Size” is not an integer".
Error corruptFileError(std::string_view file, std::string_view problem);

} // namespace kl::world
