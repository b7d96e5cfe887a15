/*
 * Opens this computer's disk image on a mounted share, making it first when that is allowed and
 * none is there, and unlocks it with a password from the system keychain. open() holds the share's
 * folder as a descriptor and reaches the image file relative to it, so its steps work in the same
 * folder even if the path changes. After attaching, it tries several stored passwords in a fixed
 * order. The password checks take a shorter way: both attach the image and hand it to
 * checkAttached(), which turns the outcome into a result code.
 */
#include "Daemon/MachineNetworkImage.h"

#include "Daemon/BackupError.h"
#include "Daemon/FileDescriptor.h"
#include "Daemon/NetworkDiskImage.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/MachineDiskImage.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/World/DiskModel.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kl::daemon {

namespace fs = std::filesystem;

namespace {

constexpr char kLogKey[] = "MachineNetworkImage";
// mkfs.ext4 makes no file system with room for backups below this.
constexpr int64_t kSmallestImage = 16 * 1024 * 1024;

std::unique_ptr<MachineNetworkImage> fail(Error* error, Error failure) {
    if (error)
        *error = std::move(failure);
    return nullptr;
}

// The share's folder: the mount point's parent is root's mounts folder, and the mount point itself is opened
// without following a link.
int openShareFolder(const fs::path& mountPoint) {
    // A trailing slash leaves the file name empty: "/mnt/share/" becomes "/mnt/share", which
    // splits into the parent "/mnt" and the name "share".
    fs::path normal = mountPoint.lexically_normal();
    if (normal.filename().empty())
        normal = normal.parent_path();
    // O_NOFOLLOW applies only to the last part of a path, so the parent and the folder are opened
    // in two steps and neither may be a link. The caller owns the descriptor returned.
    const FileDescriptor parent(
        ::open(normal.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent)
        return -1;
    return ::openat(parent.get(), normal.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// No info, no UUID and an empty UUID all count as none. The empty one is normal: open() writes it
// into an image made without a password.
std::optional<std::string> encryptionUUIDOf(const dm::MachineDiskImage& image) {
    if (!image.info())
        return std::nullopt;
    const std::string* uuid =
        image.info()->value(kDiskImageEncryptionInfoKey)[kDiskImageEncryptionUUIDKey].string();
    if (!uuid || uuid->empty())
        return std::nullopt;
    return *uuid;
}

// The size an image is made with: the destination's quota, else what the share holds in all.
int64_t imageSize(const BackupDestination& destination, int folder) {
    if (const auto quota = destination.quotaBytes(); quota && *quota > 0)
        return *quota;
    struct statvfs share {};
    // Zero falls below kSmallestImage, so no image is made when the share's size cannot be read.
    if (::fstatvfs(folder, &share) != 0)
        return 0;
    // f_blocks counts units of f_frsize bytes: 262144 blocks of 4096 bytes give 1073741824 bytes.
    // Both factors are widened before they are multiplied.
    return static_cast<int64_t>(share.f_blocks) * static_cast<int64_t>(share.f_frsize);
}

} // namespace

// Reads through _image, so it must not be called after detach(), which resets it.
const fs::path& MachineNetworkImage::contents() const {
    return _image->contents();
}

MachineNetworkImage::~MachineNetworkImage() {
    detach();
}

void MachineNetworkImage::detach() {
    if (!_image)
        return;
    Error error;
    // The image object is dropped below whether or not this succeeds, which also makes a second
    // call return at once.
    if (!_image->detach(&error))
        KL_LOG_MESSAGE(1, kLogKey, "Locking “%@” before detaching it failed: %@", _fileName,
                       error.description());
    else
        KL_LOG_MESSAGE(0, kLogKey, "Detached “%@”", _fileName);
    _image.reset();
}

int32_t MachineNetworkImage::checkStoredPassword(int folder, const std::string& name) {
    // An image in use, by a running backup for instance, is reported busy and left as it is.
    if (dm::MachineDiskImage::isAttached(folder, name))
        return static_cast<int32_t>(kKeelsondResultBusy);
    Error error;
    auto image = dm::MachineDiskImage::attach(folder, name, false, &error);
    return checkAttached(std::move(image), error, name);
}

int32_t MachineNetworkImage::checkStoredPasswordOfFile(int file, const std::string& name,
                                                       const dm::MachineDiskImage::LoopBinder& binder) {
    Error error;
    auto image = dm::MachineDiskImage::attachFile(file, name, false, binder, &error);
    return checkAttached(std::move(image), error, name);
}

// Takes over the image, so it goes at each return. `error` comes in with the reason a failed
// attach gave and is used again for the unlock.
int32_t MachineNetworkImage::checkAttached(std::unique_ptr<dm::MachineDiskImage> image, Error& error,
                                           const std::string& name) {
    if (!image) {
        KL_LOG_MESSAGE(1, kLogKey, "“%@” cannot be attached for its password check: %@", name,
                       error.description());
        switch (error.code()) {
        case kDMErrorDiskNotFound:
            return static_cast<int32_t>(kKeelsondResultNotFound);
        case kDMErrorDiskBusy:
            return static_cast<int32_t>(kKeelsondResultBusy);
        case kDMErrorNotAContainer:
            return static_cast<int32_t>(DiskImageErrorCode::Damaged);
        default:
            return static_cast<int32_t>(kKeelsondResultIOError);
        }
    }
    if (!image->isEncrypted())
        return static_cast<int32_t>(kKeelsondResultValid);
    const auto uuid = encryptionUUIDOf(*image);
    std::optional<std::string> password;
    // Looks only under the image's own UUID; the creation password under the destination ID, which
    // open() also tries, is not asked for here. An image without a UUID ends like one without a
    // stored password.
    if (uuid)
        password = storedDiskImagePassword(*uuid);
    if (!password) {
        KL_LOG_MESSAGE(1, kLogKey, "The system keychain holds no password for “%@”", name);
        return static_cast<int32_t>(kKeelsondResultAuthenticationError);
    }
    if (!image->unlock(*password, &error)) {
        KL_LOG_MESSAGE(1, kLogKey, "The stored password of “%@” was refused: %@", name, error.description());
        return static_cast<int32_t>(error.code() == kDMErrorWrongPassword ? kKeelsondResultAuthenticationError
                                                                          : kKeelsondResultIOError);
    }
    image->detach();
    return static_cast<int32_t>(kKeelsondResultValid);
}

std::unique_ptr<MachineNetworkImage> MachineNetworkImage::open(KLConfiguration& configuration,
                                                               const BackupDestination& destination,
                                                               const fs::path& mountPoint,
                                                               const std::string& displayName, bool mayCreate,
                                                               Error* error) {
    const FileDescriptor folder(openShareFolder(mountPoint));
    if (!folder) {
        // Taken before the log call, which could change errno.
        const Error posix = kl_posixErrorWithCode(errno);
        KL_LOG_MESSAGE(1, kLogKey, "The share at “%@” cannot be opened: %@", mountPoint.string(),
                       posix.localizedDescription());
        return fail(error, destinationUnavailableError(displayName, &posix));
    }
    const std::string computerName = KLSystemInformation::computerName();
    const std::string fileName = KLDiskImage::fileNameForComputerName(computerName);
    std::unique_ptr<MachineNetworkImage> result(new MachineNetworkImage);
    result->_fileName = fileName;

    struct stat entry {};
    std::optional<std::string> creationPassword;
    // A link is examined itself rather than its target, so it fails the regular-file test below
    // and is refused.
    if (::fstatat(folder.get(), fileName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only ENOENT proves that there is no image. Any other failure must not lead to making
        // one.
        if (errno != ENOENT) {
            const Error posix = kl_posixErrorWithCode(errno);
            return fail(error, destinationUnavailableError(displayName, &posix));
        }
        if (!mayCreate) {
            KL_LOG_MESSAGE(1, kLogKey, "The share at “%@” holds no “%@”", mountPoint.string(), fileName);
            return fail(error, destinationUnavailableError(displayName));
        }
        if (!readDiskImageCreationPassword(destination, displayName, creationPassword, error))
            return nullptr;
        dm::MachineDiskImage::Options options;
        options.size = imageSize(destination, folder.get());
        if (options.size < kSmallestImage) {
            KL_LOG_MESSAGE(1, kLogKey, "A disk image of %d bytes is too small to make", options.size);
            return fail(error, writeFailedError());
        }
        options.volumeName = configuration.localizedDiskImageVolumeName().value_or(stringWithFormat(
            KLLocalizedString("Backups of %@", "Format for default name of a backup disk"), computerName));
        options.password = creationPassword.value_or("");
        // Names the keychain item that will hold the password, and goes into the image's info so
        // that a later open() can find that item.
        const std::string encryptionUUID = creationPassword ? world::newVolumeUUID() : std::string();
        options.info = Dictionary{
            {kDiskImageImageUUIDKey, world::newVolumeUUID()},
            {kDiskImageComputerNameKey, computerName},
            {kDiskImageHostUUIDKey, KLSystemInformation::hostUUID()},
            {kDiskImageVolumeNameKey, options.volumeName},
            {kDiskImageCreatedKey, Date::now()},
            {kDiskImageEncryptionInfoKey, Dictionary{{kDiskImageIsEncryptedKey, creationPassword.has_value()},
                                                     {kDiskImageEncryptionUUIDKey, encryptionUUID}}}};
        KL_LOG_MESSAGE(0, kLogKey, "Making “%@” at “%@”: %d bytes (sparse), volume “%@”, %@", fileName,
                       mountPoint.string(), options.size, options.volumeName,
                       creationPassword ? "encrypted with the destination's creation password (********)"
                                        : "not encrypted");
        Error createError;
        if (!dm::MachineDiskImage::create(folder.get(), fileName, options, &createError)) {
            if (createError.code() != kDMErrorAlreadyExists) {
                KL_LOG_MESSAGE(1, kLogKey, "Making “%@” failed: %@", fileName, createError.description());
                return fail(error, writeFailedError(&createError));
            }
            KL_LOG_MESSAGE(0, kLogKey, "“%@” appeared on the share meanwhile; it is used", fileName);
            // The password was meant for an image that was not made. Unset, it lets the one found
            // go the ordinary way, with a lookup by UUID and then by destination ID.
            creationPassword.reset();
        } else {
            result->_created = true;
            if (creationPassword) {
                // Stored before the attach, so that a failure there does not leave an existing
                // image without its keychain item. The UUID recorded on the destination serves
                // later when the image's info names none.
                storeDiskImageDecryptionPassword(fileName, *creationPassword, encryptionUUID);
                recordDiskImageKeychainUUID(configuration, destination.destinationID(), encryptionUUID);
            }
        }
    } else if (!S_ISREG(entry.st_mode)) {
        // A folder, link or device under this name is neither attached nor replaced.
        KL_LOG_MESSAGE(1, kLogKey, "“%@” on the share is no disk image file; it is left alone", fileName);
        return fail(error, destinationUnavailableError(displayName));
    }

    // An image just made has its size already, and a caller that may not create only opens what is
    // there, so both attach without growing.
    Error attachError;
    // A backup's attach honours the destination's limit as it is now: an image made smaller (a quota raised
    // since, or taken away: then the share's size) grows to it. A smaller limit leaves the file as it is: the
    // backups are kept under the destination's quota.
    result->_image = mayCreate && !result->_created
                         ? dm::MachineDiskImage::attachGrowingTo(
                               folder.get(), fileName, imageSize(destination, folder.get()), &attachError)
                         : dm::MachineDiskImage::attach(folder.get(), fileName, false, &attachError);
    if (!result->_image) {
        KL_LOG_MESSAGE(1, kLogKey, "Attaching “%@” failed: %@", fileName, attachError.description());
        return fail(error, destinationUnavailableError(displayName, &attachError));
    }
    KL_LOG_MESSAGE(0, kLogKey, "Attached “%@” at /dev/%@", fileName, result->_image->device());
    if (!result->_image->isEncrypted())
        return result;

    // Its own item first (under the encryption UUID of its Info.plist, else the one on the destination),
    // then the creation password of an image whose own item is missing (its store failed).
    std::optional<std::string> uuid = encryptionUUIDOf(*result->_image);
    if (!uuid)
        if (const std::string* recorded =
                destination.dictionary().value(kDestinationDiskImageKeychainUUIDKey).string();
            recorded && !recorded->empty())
            uuid = *recorded;
    const auto keychain = sharedSystemKeychainConfig();
    // Tried in this order. An item the keychain does not hold stays in the list as an empty entry
    // and is skipped in the loop, so positions do not shift.
    std::vector<std::optional<std::string>> candidates;
    if (creationPassword)
        candidates.push_back(creationPassword);
    if (uuid) {
        candidates.push_back(keychain->passwordForAccount(*uuid, diskImageDecryptionService()));
        candidates.push_back(keychain->passwordForAccount(*uuid));
    }
    bool fromCreation = false;
    // The password under the destination ID goes last, and the loop recognises it by that
    // position.
    if (!creationPassword) {
        candidates.push_back(keychain->passwordForAccount(destination.destinationID()));
        fromCreation = true;
    }
    for (size_t index = 0; index < candidates.size(); ++index) {
        const auto& password = candidates[index];
        if (!password || password->empty())
            continue;
        Error unlockError;
        if (result->_image->unlock(*password, &unlockError)) {
            // With a UUID and no password from this call's creation there are three entries, so
            // index 2 is the one from the destination ID (2 + 1 == 3). When it fits, it is stored
            // under the image's UUID, where the next open() looks first. Without a UUID there is
            // nothing to file it under.
            if (fromCreation && index + 1 == candidates.size() && uuid) {
                KL_LOG_MESSAGE(0, kLogKey, "“%@” opens with the creation password of %@", fileName,
                               destination.destinationID());
                storeDiskImageDecryptionPassword(fileName, *password, *uuid);
                recordDiskImageKeychainUUID(configuration, destination.destinationID(), *uuid);
            }
            return result;
        }
        // A wrong password moves on to the next entry. Another failure does not speak against the
        // password, so the search ends there.
        if (unlockError.code() != kDMErrorWrongPassword) {
            KL_LOG_MESSAGE(1, kLogKey, "Unlocking “%@” failed: %@", fileName, unlockError.description());
            result->detach();
            return fail(error, destinationUnavailableError(displayName, &unlockError));
        }
    }
    KL_LOG_MESSAGE(1, kLogKey, "No password in the system keychain opens “%@”", fileName);
    result->detach();
    return fail(error, diskImagePasswordError(displayName));
}

} // namespace kl::daemon
