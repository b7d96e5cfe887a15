#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Keelson/BackupDestination.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace kl {
class KLConfiguration;
class KLDiskImage;
namespace world {
class World;
struct ShareRecord;
} // namespace world
} // namespace kl

namespace kl::daemon {

// This computer's disk image on a network destination's mounted share, with the password that opens it.
struct NetworkDiskImage {
    std::shared_ptr<KLDiskImage> image;
    std::optional<std::string> password; // for an encrypted image
    bool created = false;                // made by this call

    // Finds the image in the share's folder (`mountPoint`, directly in the world's mounts/). With
    // `mayCreate`, a share that holds none gets a new one (the destination's first backup): this computer's
    // name and host UUID, the configuration's disk-image volume name (else "Backups of <computer>"),
    // encrypted with the creation password the system keychain keeps under the destination ID (unencrypted
    // when there is none and the record does not say it is encrypted). A new image's password is stored
    // under its encryption UUID, and that UUID recorded on the destination.
    //
    // The folder is opened from mounts/ without following a link, and the image made relative to it: the
    // daemon may be root in a folder a user owns. An entry of the image's name that is no folder is left
    // alone.
    //
    // Errors of kBackupErrorDomain: DestinationUnavailable (no image and none may be made, a share that
    // allows none, a missing creation password, an unreadable keychain), WriteFailed (a read-only share,
    // the image could not be made), DiskImagePasswordMissing (no stored password opens the image).
    static std::optional<NetworkDiskImage>
    open(KLConfiguration& configuration, const world::World& world, const BackupDestination& destination,
         const world::ShareRecord& share, const std::filesystem::path& mountPoint,
         const std::string& displayName, bool mayCreate, Error* error = nullptr);
};

// The disk image a client names by an absolute path in the world's volumes/ or mounts/ (the password
// check): opened once, beneath that folder, one component at a time and never through a link, so that
// nothing the daemon reads of it lies outside the world. Errors of kDiskImageErrorDomain: InvalidArgument
// (elsewhere, a "." or ".." in the path, or a link on the way), NotFound (no image folder there), IOError.
// `folderInfo` receives what fstat says of the image folder opened.
std::shared_ptr<KLDiskImage> openWorldDiskImage(const world::World& world, const std::string& path,
                                                Error* error = nullptr, struct stat* folderInfo = nullptr);

// The system keychain's decryption password of an image: under its encryption UUID (from its Info.plist,
// else `keychainUUID`, the destination's record) and the service "<computer>.slabpack", else under the UUID
// alone.
std::optional<std::string> storedDiskImagePassword(const KLDiskImage& image,
                                                   const std::optional<std::string>& keychainUUID);
// The same for an encryption UUID known already (a machine image's).
std::optional<std::string> storedDiskImagePassword(const std::string& encryptionUUID);

// The service of an image's decryption password in the system keychain: "<computer>.slabpack".
std::string diskImageDecryptionService();
// Records the image's encryption UUID on the destination (read and written afresh).
void recordDiskImageKeychainUUID(KLConfiguration& configuration, const std::string& destinationID,
                                 const std::string& uuid);
// Stores an image's decryption password under its encryption UUID, where the daemon and the pane look
// (a failure is logged: the destination's creation password opens the image until then).
void storeDiskImageDecryptionPassword(const std::string& fileName, const std::string& password,
                                      const std::string& uuid);
// The creation password a new image of the destination is encrypted with, which the system keychain keeps
// under the destination ID: none for an unencrypted one. False with DestinationUnavailable when the keychain
// cannot be read, or when the destination is to be encrypted and has none.
bool readDiskImageCreationPassword(const BackupDestination& destination, const std::string& displayName,
                                   std::optional<std::string>& password, Error* error);

} // namespace kl::daemon
