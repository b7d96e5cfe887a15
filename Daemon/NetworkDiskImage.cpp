/*
 * Finds or makes this computer's disk image on a mounted network share and pairs it with the
 * password that opens it. NetworkDiskImage::open opens the share's folder by descriptor, then
 * either hands an image already there to existingImage or checks the share, reads the creation
 * password and makes a new one. Passwords move between two places in the system keychain: the
 * creation password under the destination ID, and the decryption password under the image's
 * encryption UUID, which is also recorded on the destination. openWorldDiskImage stands apart from
 * that path: it opens an image named by a client's path, walking down from the world's root
 * without following links.
 */
#include "Daemon/NetworkDiskImage.h"

#include "Daemon/BackupError.h"
#include "Daemon/FileDescriptor.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/Keychain/Vault.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/World.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kl::daemon {

namespace fs = std::filesystem;

namespace {

constexpr char kLogKey[] = "NetworkDiskImage";

// An empty UUID counts as none, so callers never use an empty string as a keychain account. An
// image without readable encryption info gives nothing as well.
std::optional<std::string> encryptionUUIDOf(const KLDiskImage& image) {
    const auto info = image.imageInfoOpenEncryption(false);
    const std::string* uuid =
        info ? info->value(kDiskImageEncryptionInfoKey)[kDiskImageEncryptionUUIDKey].string() : nullptr;
    if (!uuid || uuid->empty())
        return std::nullopt;
    return *uuid;
}

// The share's folder, opened from the world's mounts/ without following a link.
std::optional<int> openShareFolder(const world::World& world, const fs::path& mountPoint, int* problem) {
    // The mount point must be a direct child of mounts/, compared as text only. With mounts at
    // "/w/mounts", "/w/mounts/Share/" normalizes, loses its trailing slash and gives the name
    // "Share", while "/w/mounts/a/b" has the parent "/w/mounts/a" and is refused with EINVAL.
    const fs::path mounts = world.mountsDirectory();
    fs::path normal = mountPoint.lexically_normal();
    if (normal.filename().empty())
        normal = normal.parent_path(); // written with a trailing "/"
    const std::string name = normal.filename().string();
    if (name.empty() || name == "." || name == ".." ||
        normal.parent_path().lexically_normal() != mounts.lexically_normal()) {
        *problem = EINVAL;
        return std::nullopt;
    }
    FileDescriptor folder(::open(mounts.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        *problem = errno;
        return std::nullopt;
    }
    // Opened relative to the descriptor of mounts/, so a change to the path after the check above
    // cannot lead elsewhere. O_NOFOLLOW makes a link in the share's place fail instead of being
    // entered.
    const int share = ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (share < 0) {
        *problem = errno;
        return std::nullopt;
    }
    // The caller owns this descriptor and has to close it; open() puts it into a FileDescriptor at
    // once.
    return share;
}

// Lets a caller report and return in one statement; a null `error` just drops the details.
std::optional<NetworkDiskImage> fail(Error* error, Error failure) {
    if (error)
        *error = std::move(failure);
    return std::nullopt;
}

// Tries the passwords in a fixed order: the one stored for the image's encryption UUID, then the
// destination's creation password. An encrypted image that neither opens ends in
// diskImagePasswordError, and `created` is false on each successful return, even when another
// maker has only just put the image there.
std::optional<NetworkDiskImage> existingImage(KLConfiguration& configuration,
                                              const BackupDestination& destination,
                                              const fs::path& mountPoint, const std::string& displayName,
                                              Error* error) {
    auto image =
        KLDiskImage::diskImageMatchingThisComputerInDirectory(URL::fileURL(mountPoint.string(), true));
    if (!image)
        return fail(error, destinationUnavailableError(displayName));
    Error imageError;
    if (!image->isEncrypted(&imageError))
        return NetworkDiskImage{image, std::nullopt, false}; // a damaged one fails when it is attached
    const std::string* recordedUUID =
        destination.dictionary().value(kDestinationDiskImageKeychainUUIDKey).string();
    // The UUID recorded on the destination counts only when the image itself gives none.
    auto password = storedDiskImagePassword(*image, recordedUUID ? std::optional<std::string>(*recordedUUID)
                                                                 : std::nullopt);
    if (!password) {
        // An image made with the destination's creation password whose own item is missing (its store
        // failed): the creation password opens it, and is stored under the image's UUID now.
        auto creation = sharedSystemKeychainConfig()->passwordForAccount(destination.destinationID());
        // The password is tested against the image before it is stored, because the destination
        // may have been given a new creation password since the image was made. Without the test a
        // wrong one would be filed under the image's UUID and found first from then on.
        if (creation && !creation->empty() && image->validatePassword(*creation)) {
            KL_LOG_MESSAGE(0, kLogKey, "“%@” opens with the creation password of %@", image->fileName(),
                           destination.destinationID());
            // Without a UUID there is no account to file the password under. The image still opens
            // with it this time, and the next call comes through this fallback again.
            if (const auto uuid = encryptionUUIDOf(*image)) {
                storeDiskImageDecryptionPassword(image->fileName(), *creation, *uuid);
                recordDiskImageKeychainUUID(configuration, destination.destinationID(), *uuid);
            }
            password = std::move(creation);
        }
    }
    if (!password)
        return fail(error, diskImagePasswordError(displayName));
    return NetworkDiskImage{image, std::move(password), false};
}

} // namespace

// For a computer named "desk" this is "desk.slabpack". Storing and looking up both build the
// service here, so they agree as long as the computer keeps its name.
std::string diskImageDecryptionService() {
    return KLSystemInformation::computerName() + "." + KLDiskImage::kExtension;
}

void recordDiskImageKeychainUUID(KLConfiguration& configuration, const std::string& destinationID,
                                 const std::string& uuid) {
    // Read and written afresh, so that nothing the pane wrote meanwhile is lost.
    auto current = configuration.destination(destinationID);
    // The destination may have been removed since the backup began; there is then nothing to
    // record on, and that is no error.
    if (!current)
        return;
    // An unchanged UUID is not written again, which spares the configuration a needless write.
    const std::string* recorded = current->dictionary().value(kDestinationDiskImageKeychainUUIDKey).string();
    if (recorded && *recorded == uuid)
        return;
    current->setDiskImageKeychainUUID(uuid);
    Error error;
    // A failure is only logged, since the record is a fallback for images whose own UUID cannot be
    // read.
    if (configuration.replaceDestination(*current, &error))
        KL_LOG_MESSAGE(0, kLogKey, "Recorded the disk image's encryption UUID %@ on %@", uuid, destinationID);
    else
        KL_LOG_MESSAGE(1, kLogKey, "Recording the disk image's encryption UUID on %@ failed: %@",
                       destinationID, error.localizedDescription());
}

// The UUID is the account and the computer's service name the service, the pair
// storedDiskImagePassword tries first. Callers get no result, so a failed store does not stop a
// backup.
void storeDiskImageDecryptionPassword(const std::string& fileName, const std::string& password,
                                      const std::string& uuid) {
    int32_t status = errVaultSuccess;
    if (sharedSystemKeychainConfig()->storeSystemKeychainPassword(password, uuid,
                                                                  diskImageDecryptionService(), &status))
        KL_LOG_MESSAGE(0, kLogKey,
                       "Stored the password (********) of “%@” in the system keychain under its encryption "
                       "UUID %@",
                       fileName, uuid);
    else
        KL_LOG_MESSAGE(1, kLogKey,
                       "Storing the password of “%@” under its encryption UUID failed: %@; the destination's "
                       "creation password opens it until then",
                       fileName, kl_errorWithOSStatus(status).localizedDescription());
}

// True with no password means that an unencrypted image may be made, so the cases that must not
// end there return false with the error set. open() therefore returns at once on false and adds no
// error of its own.
bool readDiskImageCreationPassword(const BackupDestination& destination, const std::string& displayName,
                                   std::optional<std::string>& password, Error* error) {
    // Starts as "not found", so that a missing password counts as a failure only when the keychain
    // reports another status.
    int32_t status = errVaultItemNotFound;
    password = sharedSystemKeychainConfig()->passwordForAccount(destination.destinationID(), &status);
    // An empty password is treated as none, so it cannot end up encrypting an image.
    if (password && password->empty())
        password.reset();
    if (!password && status != errVaultItemNotFound && status != errVaultSuccess) {
        // Never an unencrypted image because the keychain could not be read.
        const Error keychainError = kl_errorWithOSStatus(status);
        KL_LOG_MESSAGE(1, kLogKey, "The creation password of %@ cannot be read from the system keychain: %@",
                       destination.destinationID(), keychainError.localizedDescription());
        if (error)
            *error = destinationUnavailableError(displayName, &keychainError);
        return false;
    }
    // The record decides what a missing password means: a known state other than 0 refuses, while
    // 0 or no known state lets an unencrypted image be made.
    const auto state = destination.lastKnownEncryptionState();
    if (!password && state && *state != 0) {
        KL_LOG_MESSAGE(1, kLogKey,
                       "%@ is to be encrypted, but the system keychain holds no creation password for it; no "
                       "disk image is made",
                       destination.destinationID());
        if (error)
            *error = backupError(
                BackupErrorCode::DestinationUnavailable,
                stringWithFormat(KLLocalizedString("The backup disk image on “%@” cannot be made: "
                                                   "its encryption password is missing.",
                                                   "Daemon error: no creation password for the "
                                                   "disk image of an encrypted network backup disk"),
                                 displayName),
                KLLocalizedString("Set up the backup disk again to choose its password.",
                                  "Daemon error: no creation password, suggestion"));
        return false;
    }
    return true;
}

std::shared_ptr<KLDiskImage> openWorldDiskImage(const world::World& world, const std::string& path,
                                                Error* error, struct stat* folderInfo) {
    const auto refuse = [&](DiskImageErrorCode code, const std::string& why) -> std::shared_ptr<KLDiskImage> {
        if (error)
            *error = Error(kDiskImageErrorDomain, code, Dictionary{{kLocalizedDescriptionKey, why}});
        return nullptr;
    };
    // Which allowed folder it names, by the words of the path alone (nothing is resolved).
    std::vector<std::string> parts;
    // Splits the path into its names: "/w/volumes/Disk/a.slabpack" gives "w", "volumes", "Disk",
    // "a.slabpack". Doubled and trailing slashes vanish here, but "." and ".." stay and are
    // refused further down.
    for (const auto& part : fs::path(path))
        if (!part.empty() && part != "/")
            parts.push_back(part.string());
    // Returns how many leading names the folder takes up, or nothing when the path lies elsewhere.
    // For "/w/volumes" and the path above that is 2, so the walk starts at "Disk". Whole names are
    // compared, so "/w/volumes2/x" does not match.
    const auto below = [&](const fs::path& folder) -> std::optional<size_t> {
        size_t index = 0;
        std::error_code ignored;
        for (const auto& part : fs::absolute(folder, ignored).lexically_normal()) {
            if (part.empty() || part == "/")
                continue;
            if (index >= parts.size() || parts[index] != part.string())
                return std::nullopt;
            ++index;
        }
        return index;
    };
    const char* allowed = nullptr;
    std::optional<size_t> start;
    if ((start = below(world.volumesDirectory())))
        allowed = "volumes";
    else if ((start = below(world.mountsDirectory())))
        allowed = "mounts";
    // The order matters: `start` is read only once a folder matched, and front() only on a path
    // that is not empty. The slash is checked separately because "w/volumes/x" splits into the
    // same names as "/w/volumes/x". A path that names volumes/ or mounts/ itself has no names left
    // and is refused.
    if (!allowed || path.empty() || path.front() != '/' || *start >= parts.size())
        return refuse(DiskImageErrorCode::InvalidArgument, "not on a volume or share of the world");
    // openat would take ".." as a real step upwards and could leave the allowed folder, so such
    // names are refused before anything is opened.
    for (size_t index = *start; index < parts.size(); ++index)
        if (parts[index] == "." || parts[index] == "..")
            return refuse(DiskImageErrorCode::InvalidArgument, "a path with “.” or “..”");

    // The root itself is opened without O_NOFOLLOW, so it may be reached through a link; from here
    // down no link is followed.
    FileDescriptor root(::open(world.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return refuse(DiskImageErrorCode::IOError, "the world cannot be opened");
    constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int current = ::openat(root.get(), allowed, kFolderFlags);
    // At the top of each turn `current` is the folder that should hold parts[index], or negative
    // with the reason in errno. With a start of 2 and four names, turns 2 and 3 open "Disk" and
    // "a.slabpack", and turn 4 leaves the loop with the image folder open. Testing at the top
    // covers the first openat above as well.
    for (size_t index = *start;; ++index) {
        if (current < 0) {
            const int failure = errno;
            if (failure == ELOOP)
                return refuse(DiskImageErrorCode::InvalidArgument, "a link on the way");
            if (failure == ENOENT || failure == ENOTDIR)
                return refuse(DiskImageErrorCode::NotFound, "no such folder");
            return refuse(DiskImageErrorCode::IOError, kl_posixErrorWithCode(failure).localizedDescription());
        }
        if (index == parts.size())
            break;
        const std::string& name = parts[index];
        // A link is told apart from a missing folder: O_DIRECTORY alone may answer ENOTDIR for it.
        struct stat info {};
        // A failure of fstatat itself is passed over, since the openat below meets the same name
        // and reports the error.
        if (::fstatat(current, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            ::close(current);
            return refuse(DiskImageErrorCode::InvalidArgument, "a link on the way");
        }
        const int next = ::openat(current, name.c_str(), kFolderFlags);
        // close() may overwrite errno, so the result of openat is kept across it and put back for
        // the test at the top of the next turn.
        const int failure = errno;
        ::close(current);
        current = next;
        errno = failure;
    }
    const FileDescriptor image(current);
    // Taken from the open descriptor, so the caller learns about the very folder the image is read
    // from, not whatever the path names later.
    if (folderInfo && ::fstat(image.get(), folderInfo) != 0)
        return refuse(DiskImageErrorCode::IOError, kl_posixErrorWithCode(errno).localizedDescription());
    return KLDiskImage::diskImageWithFolder(image.get(), URL::fileURL(path, true), error);
}

std::optional<std::string> storedDiskImagePassword(const KLDiskImage& image,
                                                   const std::optional<std::string>& keychainUUID) {
    // `keychainUUID` stands in only when the image gives no UUID. When the image has one but the
    // keychain holds no password for it, the recorded UUID is not tried.
    auto uuid = encryptionUUIDOf(image);
    if (!uuid && keychainUUID && !keychainUUID->empty())
        uuid = keychainUUID;
    if (!uuid)
        return std::nullopt;
    return storedDiskImagePassword(*uuid);
}

std::optional<std::string> storedDiskImagePassword(const std::string& encryptionUUID) {
    const auto keychain = sharedSystemKeychainConfig();
    // The entry with this computer's service wins; the lookup by UUID alone runs only when that
    // one finds nothing.
    if (auto password = keychain->passwordForAccount(encryptionUUID, diskImageDecryptionService()))
        return password;
    return keychain->passwordForAccount(encryptionUUID);
}

// The checks that need no secret come first: the folder, an existing entry, `mayCreate`, the
// share's permission for images and write access. Only then is the creation password read and the
// image made, so a refused share leaves nothing behind.
std::optional<NetworkDiskImage>
NetworkDiskImage::open(KLConfiguration& configuration, const world::World& world,
                       const BackupDestination& destination, const world::ShareRecord& share,
                       const fs::path& mountPoint, const std::string& displayName, bool mayCreate,
                       Error* error) {
    int problem = 0;
    const auto opened = openShareFolder(world, mountPoint, &problem);
    if (!opened) {
        const Error posix = kl_posixErrorWithCode(problem);
        KL_LOG_MESSAGE(1, kLogKey, "The folder of the share “%@” at “%@” cannot be opened: %@", share.name,
                       mountPoint.string(), posix.localizedDescription());
        return fail(error, destinationUnavailableError(displayName, &posix));
    }
    const FileDescriptor folder(*opened);
    const std::string computerName = KLSystemInformation::computerName();
    const std::string fileName = KLDiskImage::fileNameForComputerName(computerName);
    struct stat entry {};
    // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a link with the image's name is no folder
    // and is refused, even when it points to one.
    if (::fstatat(folder.get(), fileName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(entry.st_mode)) {
            KL_LOG_MESSAGE(1, kLogKey, "“%@” on the share “%@” is no disk image; it is left alone", fileName,
                           share.name);
            return fail(error, destinationUnavailableError(displayName));
        }
        return existingImage(configuration, destination, mountPoint, displayName, error);
    }
    // Only ENOENT proves that the name is free. After any other failure, such as EIO from a
    // stalled server, an image may well exist, so none is made. errno is still that of the fstatat
    // above.
    if (errno != ENOENT) {
        const Error posix = kl_posixErrorWithCode(errno);
        return fail(error, destinationUnavailableError(displayName, &posix));
    }
    if (!mayCreate) {
        KL_LOG_MESSAGE(1, kLogKey, "The share “%@” holds no disk image of this computer", share.name);
        return fail(error, destinationUnavailableError(displayName));
    }

    // The destination's first backup: its image is made here.
    KL_LOG_MESSAGE(0, kLogKey, "The share “%@” holds no disk image of this computer; making “%@”", share.name,
                   fileName);
    if (!share.supportsBackupDiskImages) {
        KL_LOG_MESSAGE(1, kLogKey, "The share “%@” does not allow backup disk images", share.name);
        return fail(
            error, backupError(
                       BackupErrorCode::DestinationUnavailable,
                       stringWithFormat(KLLocalizedString("The share “%@” does not allow backup disk images.",
                                                          "Daemon error: a network backup disk whose "
                                                          "server does not allow backup disk images"),
                                        displayName),
                       KLLocalizedString("Allow backup disk images for the share on its server, or choose "
                                         "another backup disk.",
                                         "Daemon error: share without backup disk images, suggestion")));
    }
    if (!NCCheckAccess(mountPoint, kNCAccessRead | kNCAccessWrite)) {
        KL_LOG_MESSAGE(1, kLogKey, "The share “%@” is mounted without write access", share.name);
        return fail(error, readOnlyDestinationError(displayName));
    }

    std::optional<std::string> password;
    // The error is already filled in, so it is passed on as it is.
    if (!readDiskImageCreationPassword(destination, displayName, password, error))
        return std::nullopt;

    KLDiskImage::CreationOptions options;
    options.computerName = computerName;
    options.hostUUID = KLSystemInformation::hostUUID();
    options.volumeName = configuration.localizedDiskImageVolumeName().value_or(stringWithFormat(
        KLLocalizedString("Backups of %@", "Format for default name of a backup disk"), computerName));
    options.password = password;
    KL_LOG_MESSAGE(0, kLogKey, "Making “%@” on the share “%@”: volume “%@”, %@", fileName, share.name,
                   options.volumeName,
                   password ? "encrypted with the destination's creation password (********)"
                            : "not encrypted");
    Error createError;
    auto image =
        KLDiskImage::create(folder.get(), URL::fileURL(mountPoint.string(), true), options, &createError);
    if (!image) {
        // Another maker can create the image between the fstatat above and this call. That image
        // is then opened like any found one, with its own password lookup, and the options
        // prepared here are dropped.
        if (createError.is(kDiskImageErrorDomain, DiskImageErrorCode::AlreadyExists)) {
            KL_LOG_MESSAGE(0, kLogKey, "“%@” appeared on the share meanwhile; it is used", fileName);
            return existingImage(configuration, destination, mountPoint, displayName, error);
        }
        KL_LOG_MESSAGE(1, kLogKey, "Making “%@” on the share “%@” failed: %@", fileName, share.name,
                       createError.description());
        return fail(error, writeFailedError(&createError));
    }
    // This can only follow the creation, because the encryption UUID is read from the finished
    // image. If storing fails, the next open finds no password under the UUID and existingImage
    // falls back to the creation password.
    if (password) {
        if (const auto uuid = encryptionUUIDOf(*image)) {
            storeDiskImageDecryptionPassword(image->fileName(), *password, *uuid);
            recordDiskImageKeychainUUID(configuration, destination.destinationID(), *uuid);
        }
    }
    return NetworkDiskImage{image, std::move(password), true};
}

} // namespace kl::daemon
