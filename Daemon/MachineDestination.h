#pragma once

#include "Platform/Foundation/Error.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kl::daemon {

// A local destination's container volume on this machine, made reachable for one activity through the
// process's disk session: the container's file system mounted when nobody had, and an encrypted volume
// unlocked with the password the system keychain keeps for it (under the volume's UUID, else under the
// destination ID). Going, it locks an encrypted volume (whoever unlocked it: the backups are not left
// readable between activities) and unmounts the file system when it mounted it.
class MachineDestinationVolume {
public:
    struct Request {
        std::string volumeUUID;
        std::string destinationID;
        std::string displayName;
        // The file-system UUID of the partition that held the volume last time: mounted first when the
        // volume is in no mounted container. Without one, every unmounted ext4 file system is looked into
        // (mounted and, when it is not the one, unmounted again).
        std::optional<std::string> knownStoreUUID;
    };

    // Nullopt without an error: the volume is on no disk now (the destination is unavailable). With an error
    // of kBackupErrorDomain: DiskImagePasswordMissing (no password, or one that does not unlock it),
    // DestinationUnavailable (mounting or unlocking failed otherwise).
    static std::unique_ptr<MachineDestinationVolume> attach(const Request& request, Error* error);
    ~MachineDestinationVolume();
    MachineDestinationVolume(const MachineDestinationVolume&) = delete;
    MachineDestinationVolume& operator=(const MachineDestinationVolume&) = delete;

    // The file-system UUID of the volume's partition (to remember for the next time).
    const std::string& storeUUID() const { return _storeUUID; }
    const std::filesystem::path& storeMountPoint() const { return _storeMountPoint; }
    bool mountedHere() const { return _mounted; }
    bool unlockedHere() const { return _unlocked; }

    // Locks and unmounts now (the store's files must all be closed); also done when the object goes.
    void release();

private:
    MachineDestinationVolume() = default;
    std::string _store;     // "loop3p1"
    std::string _storeUUID; // its file system's
    std::filesystem::path _storeMountPoint;
    std::string _volumeUUID;
    bool _mounted = false;
    bool _encrypted = false;
    bool _unlocked = false;
    bool _released = false;
};

} // namespace kl::daemon
