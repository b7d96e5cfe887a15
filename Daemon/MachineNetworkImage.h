#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Services/DiskManagement/MachineDiskImage.h"

#include <filesystem>
#include <memory>
#include <string>

namespace kl {
class KLConfiguration;
} // namespace kl

namespace kl::daemon {

// This computer's disk image on a network destination's share on the machine: the file
// "<computer>.slabpack" (dm::MachineDiskImage) in the share's folder, attached and unlocked for one activity.
//
// The daemon makes it at the destination's first backup: attaching needs root and loop devices, which the
// pane has not, so the pane leaves the destination's creation password in the system keychain (under the
// destination ID) and the daemon makes the image with it, sized to the destination's quota (else the
// share's size) but sparse, then keeps the password under the image's encryption UUID, as on a world.
class MachineNetworkImage {
public:
    // Finds the image in the share mounted at `mountPoint` (with `mayCreate`, makes it when there is none)
    // and opens it with the system keychain's password. Errors of kBackupErrorDomain: DestinationUnavailable
    // (no image and none may be made, a share that cannot be read, an image that cannot be attached, a
    // missing creation password), DiskImagePasswordMissing (no stored password opens it), WriteFailed (it
    // could not be made).
    static std::unique_ptr<MachineNetworkImage> open(KLConfiguration& configuration,
                                                     const BackupDestination& destination,
                                                     const std::filesystem::path& mountPoint,
                                                     const std::string& displayName, bool mayCreate,
                                                     Error* error = nullptr);
    ~MachineNetworkImage(); // detach()
    MachineNetworkImage(const MachineNetworkImage&) = delete;
    MachineNetworkImage& operator=(const MachineNetworkImage&) = delete;

    // The unlocked volume's folder, where the backups go.
    const std::filesystem::path& contents() const;
    bool created() const { return _created; }
    // Locks the volume and detaches the image (every file in it must be closed first). Doing it twice is
    // fine.
    void detach();

    // The password check of an image file in a share's folder (opened by the caller beneath a mount of the
    // network service): attached as for a backup, unlocked with the password the system keychain keeps under
    // the encryption UUID of its Info.plist, and detached again. Results of kKeelsondResult*.
    static int32_t checkStoredPassword(int folder, const std::string& name);
    // The same for the image file opened already, its loop device bound by `binder` (`name` names it in
    // the log).
    static int32_t checkStoredPasswordOfFile(int file, const std::string& name,
                                             const dm::MachineDiskImage::LoopBinder& binder);

private:
    MachineNetworkImage() = default;
    static int32_t checkAttached(std::unique_ptr<dm::MachineDiskImage> image, Error& error,
                                 const std::string& name);
    std::unique_ptr<dm::MachineDiskImage> _image;
    std::string _fileName;
    bool _created = false;
};

} // namespace kl::daemon
