/*
 * Finds, makes, describes, attaches and deletes the disk images that hold a computer's backups. An
 * image is either a folder with Info.plist, Contents and, while a process holds it,
 * Attached.plist, or a machine's single regular file, for which _machineFile sends calls to
 * dm::MachineDiskImage or makes them refuse because keelsond does that work. Factories check the
 * place and the extension; later calls read the image's state afresh from disk, so processes
 * coordinate through the Attached.plist marker and the lock file rather than through objects.
 * Creation and deletion both go through a hidden sibling name and a rename, so the visible name
 * appears and disappears in one step.
 */
#include "Platform/Keelson/KLDiskImage.h"

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/FileLock.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/DiskManagement/MachineDiskImage.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/PasswordHash.h"
#include "Platform/Services/World/World.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kl {

namespace {

constexpr char kTag[] = "KLDiskImage";
// Written into both property lists. readInfo accepts 1 up to this number and calls anything higher
// damaged, so raising it makes new images unreadable to programs still built with the lower
// number.
constexpr int64_t kFormatVersion = 1;

// Info.plist
constexpr char kInfoFile[] = "Info.plist";
// Used in Info.plist and in Attached.plist; only the one in Info.plist is checked when read.
constexpr char kVersionKey[] = "Version";
constexpr char kPasswordHashKey[] = "Password Hash"; // inside "Encryption Info", when encrypted
// Attached.plist: who has the image attached.
constexpr char kAttachedFile[] = "Attached.plist";
// The process ID of the holder; readAttachment takes a marker without it as held by process 0,
// which counts as dead.
constexpr char kProcessKey[] = "Process";
constexpr char kAttachedAtKey[] = "Attached At";
// Lies inside the image folder, so it is renamed and removed together with the image.
constexpr char kLockFile[] = ".lock";
// The folder attach hands to its caller. attach treats an image without it as damaged.
constexpr char kContentsDirectory[] = "Contents";

// Builds the error for both audiences: a localized sentence with the image's name put in place of
// %@, and an untranslated debug text with paths and causes. The switch has no default, so a new
// code needs its own case here or its sentence stays empty.
Error imageError(DiskImageErrorCode code, const std::string& imageName, std::string debug,
                 std::optional<Error> underlying = std::nullopt) {
    std::string text;
    switch (code) {
    case DiskImageErrorCode::NotFound:
        text = KLLocalizedString("The disk image “%@” cannot be found.",
                                 "Error when a backup disk image is gone");
        break;
    case DiskImageErrorCode::Busy:
        text = KLLocalizedString("The disk image “%@” is in use.",
                                 "Error when a backup disk image is attached by another process");
        break;
    case DiskImageErrorCode::AlreadyExists:
        text = KLLocalizedString("A disk image named “%@” already exists.",
                                 "Error when a backup disk image of that name is there already");
        break;
    case DiskImageErrorCode::WrongPassword:
        text = KLLocalizedString("The password of the disk image “%@” is incorrect.",
                                 "Error when a backup disk image's password does not match");
        break;
    case DiskImageErrorCode::Damaged:
        text = KLLocalizedString("The disk image “%@” is damaged.",
                                 "Error when a backup disk image's information cannot be read");
        break;
    case DiskImageErrorCode::InvalidArgument:
        text = KLLocalizedString("The disk image “%@” cannot be made there.",
                                 "Error when a backup disk image cannot be made in a folder or with a name");
        break;
    case DiskImageErrorCode::IOError:
        text = KLLocalizedString("The disk image “%@” cannot be read or written.",
                                 "Error when the files of a backup disk image fail");
        break;
    }
    Dictionary info{{kLocalizedDescriptionKey, stringWithFormat(text, imageName)},
                    {kDebugDescriptionKey, std::move(debug)}};
    // The key is set only when there is a cause, so readers of the error can take its presence as
    // meaning that one exists.
    if (underlying)
        info.set(kUnderlyingErrorKey, std::move(*underlying));
    return Error(kDiskImageErrorDomain, code, std::move(info));
}

// Lets callers pass null when they don't care for the reason; the error is then dropped and only
// the return value tells of the failure.
void fail(Error* out, Error error) {
    if (out)
        *out = std::move(error);
}

Error posixError(int code, const fs::path&) {
    return kl_posixErrorWithCode(code);
}

// Signal 0 delivers nothing and only checks that the process could be signalled. EPERM also means
// alive: the process exists but belongs to another user.
bool processIsAlive(int64_t pid) {
    // Zero and negative numbers would address process groups instead of one process, and a number
    // above INT32_MAX would change in the cast to pid_t. Both can come from a damaged marker, and
    // both count as dead.
    if (pid <= 0 || pid > INT32_MAX)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Whether the path lies on a volume or share of the machine that is neither the system's nor the user's
// data: where a backup disk image can be.
bool onMachineBackupStore(const fs::path& canonical) {
    // Climbs from the path towards the root, and the nearest mount decides. For /media/ann/Disk/x
    // it asks about that path, /media/ann/Disk, /media/ann and /media, but not about / itself, so
    // a path with no mount found on the way is no backup store.
    const DSSessionRef session = DSSessionCreate();
    for (fs::path place = canonical; place != place.root_path() && place.has_relative_path();
         place = place.parent_path()) {
        // Shares are asked about first and need no further check; the roles below matter only for
        // local volumes.
        if (NCMountInfoForPath(place))
            return true;
        const DSDiskRef disk =
            session && session->backend() ? DSDiskCreateFromVolumePath(session, place) : nullptr;
        // A place without a description is not a volume's mount point, so the climb goes on. The
        // first one with a description ends it: with no roles it can hold images, with any role it
        // cannot, whatever is mounted further up.
        if (const auto description = disk ? DSDiskCopyDescription(disk) : std::nullopt) {
            const Array* roles = description->value(kDSDescriptionVolumeRolesKey).array();
            return !roles || roles->empty();
        }
    }
    return false;
}

// Whether the path lies inside the current world (both resolved), so that nothing a caller names can make
// an image be written or removed elsewhere; on a machine, on one of its backup stores.
bool insideCurrentWorld(const fs::path& path) {
    const auto world = world::World::current();
    if (!world)
        return false;
    std::error_code code;
    // Links are resolved before the comparison, so a link inside the world that leads out of it is
    // judged by where it leads. The weak form also accepts a path whose last parts don't exist
    // yet.
    const fs::path canonical = fs::weakly_canonical(path, code);
    if (code)
        return false;
    if (world->isMachine())
        return onMachineBackupStore(canonical);
    const fs::path root = fs::weakly_canonical(world->root(), code);
    if (code)
        return false;
    // With the root /w, /w/mounts/a gives mounts/a and passes, /x gives ../x and is refused, and
    // /w itself gives a single dot and is refused too: the root is not inside itself.
    const fs::path relative = canonical.lexically_relative(root);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// Reads a property list by path and insists on a dictionary at its top, so callers may dereference
// dictionary() without asking again.
std::optional<Value> readPlist(const fs::path& path, const std::string& imageName, Error* error) {
    Error readError;
    const auto bytes = readWholeFile(path, &readError, 1024 * 1024);
    if (!bytes) {
        std::error_code code;
        // A missing file means a damaged image rather than a missing one: readInfo has checked by
        // then that the image folder exists. Any other read failure is an IOError, since the file
        // may be whole.
        const bool missing = !fs::exists(path, code);
        fail(error, imageError(missing ? DiskImageErrorCode::Damaged : DiskImageErrorCode::IOError, imageName,
                               (missing ? "missing " : "unreadable ") + path.string(), readError));
        return std::nullopt;
    }
    auto value = PropertyList::read(std::span<const uint8_t>(*bytes), &readError);
    if (!value || !value->dictionary()) {
        fail(error, imageError(DiskImageErrorCode::Damaged, imageName, "no property list: " + path.string(),
                               value ? std::nullopt : std::optional<Error>(readError)));
        return std::nullopt;
    }
    return value;
}

// The same beneath an image folder's descriptor: a regular file of that folder, never through a link.
std::optional<Value> readPlistAt(int folder, const char* name, const fs::path& shown,
                                 const std::string& imageName, Error* error) {
    // O_NONBLOCK keeps the open from hanging when the name turns out to be a pipe; the regular
    // file check after it then refuses it. O_NOFOLLOW makes the open fail on a link.
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Kept now because fstat, read and close may change errno before the error is built.
    const int failure = errno;
    struct stat info {};
    std::vector<uint8_t> bytes;
    // The size limit of 1 MiB is checked before the buffer is made, so a huge file costs no
    // memory.
    bool read = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= 1024 * 1024;
    if (read) {
        bytes.resize(static_cast<size_t>(info.st_size));
        size_t got = 0;
        // A read may return less than asked, so it repeats until the size fstat gave is reached.
        // An interrupted read is tried again; an end of file before that size means the file
        // shrank meanwhile and counts as unreadable, not as a short list.
        while (read && got < bytes.size()) {
            const ssize_t count = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (count < 0 && errno == EINTR)
                continue;
            read = count > 0;
            got += read ? static_cast<size_t>(count) : 0;
        }
    }
    if (fd >= 0)
        ::close(fd);
    if (!read) {
        // Only a failed open with ENOENT is a missing file. A link, a folder in its place or an
        // oversized file exists, and is reported as an IOError.
        const bool missing = fd < 0 && failure == ENOENT;
        fail(error, imageError(missing ? DiskImageErrorCode::Damaged : DiskImageErrorCode::IOError, imageName,
                               (missing ? "missing " : "unreadable ") + shown.string()));
        return std::nullopt;
    }
    Error readError;
    auto value = PropertyList::read(std::span<const uint8_t>(bytes), &readError);
    if (!value || !value->dictionary()) {
        fail(error, imageError(DiskImageErrorCode::Damaged, imageName, "no property list: " + shown.string(),
                               value ? std::nullopt : std::optional<Error>(readError)));
        return std::nullopt;
    }
    return value;
}

// Encodes the whole list before the file is touched, then replaces it atomically, so a concurrent
// reader finds the old list or the new one.
bool writePlist(const fs::path& path, const Value& value, const std::string& imageName, Error* error) {
    Error writeError;
    const auto bytes = PropertyList::write(value, PropertyListFormat::XML, &writeError);
    if (!bytes || !writeFileAtomically(path, std::span<const uint8_t>(*bytes), &writeError)) {
        fail(error,
             imageError(DiskImageErrorCode::IOError, imageName, "cannot write " + path.string(), writeError));
        return false;
    }
    return true;
}

// Info.plist, checked: every entry a reader relies on is there and of its type.
struct ImageInfo {
    // The dictionary as read, with entries this code doesn't know. setSyncablePasswordID writes it
    // back, so those entries and the password hash survive a change.
    Dictionary raw;
    bool encrypted = false;
    std::string encryptionUUID;
    // Set whenever encrypted is true, because readInfo fails otherwise; validatePassword and
    // attach dereference it on that ground.
    std::optional<world::PasswordHash> passwordHash;
};

// `folder`: the image folder's descriptor, when the image was opened through one (-1: by path).
std::optional<ImageInfo> readInfo(const fs::path& image, const std::string& imageName, Error* error,
                                  int folder = -1) {
    std::error_code code;
    // With a descriptor the folder is known to be there, so only the path form has to tell a
    // missing image from a damaged one.
    if (folder < 0 && !fs::is_directory(image, code)) {
        fail(error, imageError(DiskImageErrorCode::NotFound, imageName, "no image at " + image.string()));
        return std::nullopt;
    }
    auto value = folder >= 0 ? readPlistAt(folder, kInfoFile, image / kInfoFile, imageName, error)
                             : readPlist(image / kInfoFile, imageName, error);
    if (!value)
        return std::nullopt;
    ImageInfo info;
    info.raw = *value->dictionary();
    // Sets the error and returns nullopt, so each check below can report and leave in one
    // statement.
    auto damaged = [&](const std::string& problem) {
        fail(error, imageError(DiskImageErrorCode::Damaged, imageName,
                               (image / kInfoFile).string() + ": " + problem));
        return std::nullopt;
    };
    // With kFormatVersion at 1, version 1 passes, a missing, non-integer or 0 version is refused
    // as no Version, and 2 is refused as a newer format.
    const auto version = info.raw.value(kVersionKey).int64();
    if (!version || *version < 1)
        return damaged("no Version");
    if (*version > kFormatVersion)
        return damaged("a newer format (version " + std::to_string(*version) + ")");
    for (const char* key : {kDiskImageImageUUIDKey, kDiskImageComputerNameKey})
        if (!info.raw.value(key).string())
            return damaged(std::string("no string ") + key);
    const Value& encryption = info.raw.value(kDiskImageEncryptionInfoKey);
    // A missing flag is damage and is not taken as false: otherwise an encrypted image that lost
    // the entry would be shown as open to anyone.
    const auto isEncrypted = encryption[kDiskImageIsEncryptedKey].boolean();
    if (!encryption.dictionary() || !isEncrypted)
        return damaged("no Encryption Info with Is Encrypted");
    info.encrypted = *isEncrypted;
    if (info.encrypted) {
        const std::string* uuid = encryption[kDiskImageEncryptionUUIDKey].string();
        std::string problem;
        // A failed parse leaves its reason in problem, which is reported only after the UUID
        // check; an image lacking both is therefore reported for its UUID.
        info.passwordHash = world::PasswordHash::fromValue(encryption[kPasswordHashKey], &problem);
        if (!uuid || uuid->empty())
            return damaged("an encrypted image without UUID");
        if (!info.passwordHash)
            return damaged("Password Hash: " + problem);
        info.encryptionUUID = *uuid;
    }
    return info;
}

// What Attached.plist says of the holder. Process 0 stands for a marker that could not be read or
// names no process.
struct Attachment {
    int64_t process = 0;
    bool alive = false;
};

// nullopt means no marker at all. A marker left by a dead process still gives an Attachment, with
// alive false, so that callers can replace or remove it.
std::optional<Attachment> readAttachment(const fs::path& image, int folder = -1) {
    std::error_code code;
    // Beneath a descriptor the marker is looked up without following a link, to match readPlistAt,
    // which would refuse one.
    struct stat marker {};
    if (folder >= 0 ? ::fstatat(folder, kAttachedFile, &marker, AT_SYMLINK_NOFOLLOW) != 0
                    : !fs::exists(image / kAttachedFile, code))
        return std::nullopt;
    // The read error is thrown away, and the image name passed with it is left empty for that
    // reason.
    Error ignored;
    const auto value = folder >= 0 ? readPlistAt(folder, kAttachedFile, image / kAttachedFile, "", &ignored)
                                   : readPlist(image / kAttachedFile, "", &ignored);
    Attachment attachment;
    // A damaged marker is stale: nobody can be shown to hold the image.
    if (value)
        attachment.process = (*value)[kProcessKey].int64().value_or(0);
    // A process ID can be given to a new process after the holder dies; such a marker counts as
    // alive until that process ends too or unmountForce(true) removes it.
    attachment.alive = processIsAlive(attachment.process);
    return attachment;
}

// Serializes changes to Attached.plist and Info.plist among processes. Callers keep the returned
// lock in a local variable until they return; a temporary would end it at once.
std::optional<FileLock> lockImage(const fs::path& image, const std::string& imageName, Error* error) {
    FileLock lock(image / kLockFile);
    if (!lock.held()) {
        // ENOENT while opening the lock file means that the image folder itself is gone, for
        // instance renamed away by a deletion, so it is reported as NotFound.
        fail(error, imageError(lock.failedToOpen() && lock.error() == ENOENT ? DiskImageErrorCode::NotFound
                                                                             : DiskImageErrorCode::IOError,
                               imageName, "cannot lock " + image.string(),
                               posixError(lock.error(), image / kLockFile)));
        return std::nullopt;
    }
    return lock;
}

// Eight characters of a fresh UUID, enough to keep the hidden names of two simultaneous creations
// or deletions of one image apart.
std::string randomSuffix() {
    return world::newVolumeUUID().substr(0, 8);
}

// No current world counts as not being on a machine; the callers then refuse through
// insideCurrentWorld, which is false without a world.
bool onMachine() {
    const auto world = world::World::current();
    return world && world->isMachine();
}

// A machine's image file at the path: a regular file, not through a link, on one of its backup stores.
bool isMachineImageFile(const fs::path& path) {
    struct stat info {};
    // lstat looks at the name itself, so a link to an image file is refused even when its target
    // would pass. The costlier question of the place comes last.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && insideCurrentWorld(path);
}

// The folder of a machine image file, which its reads go beneath; -1 with errno.
int openImageFolder(const fs::path& image) {
    // The caller closes the descriptor. Links in the parent path are followed here; only the
    // file's own name is looked up beneath the descriptor afterwards.
    return ::open(image.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Takes the debug text of a lower error, so that the image's own error carries the precise cause
// instead of a general description.
std::string debugText(const Error& error) {
    const Value* detail = error.userInfo().find(kDebugDescriptionKey);
    return detail && detail->string() ? *detail->string() : error.description();
}

} // namespace

// The name is the only link between a computer and its image, so lookup and creation must both
// come through here. Two computer names that differ only in a slash and a hyphen share one image
// name: a/b and a-b both give a-b.
std::string KLDiskImage::fileNameForComputerName(std::string_view computerName) {
    std::string name;
    for (char c : computerName)
        name += (c == '/' || c == '\0') ? '-' : c;
    // 255 bytes for the whole name; a cut never splits a UTF-8 sequence.
    constexpr size_t kMaximum = 255 - sizeof(kExtension); // the extension and its dot
    if (name.size() > kMaximum) {
        // Bytes of the form 10xxxxxx continue a character. If the byte at the cut is one, the cut
        // moves back to the character's first byte, and resize drops the whole character; if it
        // begins a character, the cut already lies between two.
        size_t cut = kMaximum;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    // Without this an empty name would give a file name that is only a dot and the extension,
    // which is hidden.
    if (name.empty())
        name = "Computer";
    return name + "." + kExtension;
}

std::shared_ptr<KLDiskImage> KLDiskImage::diskImageMatchingThisComputerInDirectory(const URL& directory,
                                                                                   int64_t) {
    return diskImageMatchingComputerInDirectory(directory, KLSystemInformation::computerName());
}

// Returns null for anything but a usable image and gives no reason. Only the kind and place are
// checked here; a damaged Info.plist shows up when the image is first read.
std::shared_ptr<KLDiskImage>
KLDiskImage::diskImageMatchingComputerInDirectory(const URL& directory, std::string_view computerName) {
    if (!directory.isFileURL())
        return nullptr;
    const fs::path path = fs::path(directory.path()) / fileNameForComputerName(computerName);
    // On a machine only the single-file form is looked for. The flag passed to the constructor
    // marks the object as such a file for its whole life.
    if (onMachine()) {
        if (!isMachineImageFile(path))
            return nullptr;
        return std::shared_ptr<KLDiskImage>(new KLDiskImage(URL::fileURL(path.string(), false), true));
    }
    std::error_code code;
    if (!fs::is_directory(path, code) || !insideCurrentWorld(path))
        return nullptr;
    return std::shared_ptr<KLDiskImage>(new KLDiskImage(URL::fileURL(path.string(), true)));
}

// Takes either form. The single file is tried first on a machine; whatever fails that test goes on
// to the folder test, so a folder image on a machine's backup store is accepted as well.
std::shared_ptr<KLDiskImage> KLDiskImage::diskImageAtURL(const URL& imageURL, Error* error) {
    if (onMachine() && imageURL.isFileURL() && imageURL.pathExtension() == kExtension &&
        isMachineImageFile(imageURL.path()))
        return std::shared_ptr<KLDiskImage>(new KLDiskImage(URL::fileURL(imageURL.path(), false), true));
    std::error_code code;
    // The folder must exist and lie inside the world. All refusals give the same NotFound,
    // whichever test failed.
    if (!imageURL.isFileURL() || imageURL.pathExtension() != kExtension ||
        !fs::is_directory(imageURL.path(), code) || !insideCurrentWorld(imageURL.path())) {
        fail(error, imageError(DiskImageErrorCode::NotFound, imageURL.lastPathComponent(),
                               "no image at " + imageURL.description()));
        return nullptr;
    }
    return std::shared_ptr<KLDiskImage>(new KLDiskImage(URL::fileURL(imageURL.path(), true)));
}

// Makes an image whose reads go beneath an open folder, so that renaming or replacing the path
// doesn't redirect them. Describing, password checks and isAttached use the descriptor; attaching,
// detaching, changing and deleting go by the URL's path.
std::shared_ptr<KLDiskImage> KLDiskImage::diskImageWithFolder(int imageFolderDescriptor, const URL& imageURL,
                                                              Error* error) {
    struct stat info {};
    // The object keeps its own duplicate, so the caller may close its descriptor at any time and
    // remains responsible for doing so.
    const int copy = imageFolderDescriptor >= 0 ? ::fcntl(imageFolderDescriptor, F_DUPFD_CLOEXEC, 0) : -1;
    if (copy < 0 || ::fstat(copy, &info) != 0 || !S_ISDIR(info.st_mode) || !imageURL.isFileURL() ||
        imageURL.pathExtension() != kExtension) {
        if (copy >= 0)
            ::close(copy);
        fail(error, imageError(DiskImageErrorCode::NotFound, imageURL.lastPathComponent(),
                               "no image at " + imageURL.description()));
        return nullptr;
    }
    auto image = std::shared_ptr<KLDiskImage>(new KLDiskImage(URL::fileURL(imageURL.path(), true)));
    // The shared pointer's deleter closes the duplicate when the last owner lets go, so no method
    // has to close it.
    image->_folder = std::shared_ptr<const int>(new int(copy), [](const int* fd) {
        ::close(*fd);
        delete fd;
    });
    return image;
}

// Opens the folder and leaves the work to the overload with a descriptor, which checks the place
// again against what was opened.
std::shared_ptr<KLDiskImage> KLDiskImage::create(const URL& directory, const CreationOptions& options,
                                                 Error* error) {
    const std::string fileName = fileNameForComputerName(options.computerName);
    std::error_code code;
    if (!directory.isFileURL() || !fs::is_directory(directory.path(), code) ||
        !insideCurrentWorld(directory.path())) {
        fail(error, imageError(DiskImageErrorCode::InvalidArgument, fileName,
                               "not a folder of the world: " + directory.description()));
        return nullptr;
    }
    // The descriptor belongs to this call: the other overload doesn't close it, whether it
    // succeeds or fails.
    const int folder = ::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        fail(error, imageError(DiskImageErrorCode::IOError, fileName, "cannot open " + directory.path(),
                               posixError(errno, directory.path())));
        return nullptr;
    }
    auto image = create(folder, directory, options, error);
    ::close(folder);
    return image;
}

// Makes the whole image beneath the caller's descriptor, which stays open. On failure nothing
// appears at the image's visible name.
std::shared_ptr<KLDiskImage> KLDiskImage::create(int directoryDescriptor, const URL& directory,
                                                 const CreationOptions& options, Error* error) {
    const std::string fileName = fileNameForComputerName(options.computerName);
    // The descriptor and the URL must be one folder of the world: the URL is what the image is known by.
    struct stat folderInfo {};
    struct stat namedInfo {};
    // Device and inode number together identify a folder. Comparing those of the descriptor with
    // those of the path ensures that the place that was checked is the place written to.
    if (!directory.isFileURL() || directoryDescriptor < 0 || ::fstat(directoryDescriptor, &folderInfo) != 0 ||
        !S_ISDIR(folderInfo.st_mode) || ::stat(directory.path().c_str(), &namedInfo) != 0 ||
        namedInfo.st_dev != folderInfo.st_dev || namedInfo.st_ino != folderInfo.st_ino ||
        !insideCurrentWorld(directory.path())) {
        fail(error, imageError(DiskImageErrorCode::InvalidArgument, fileName,
                               "not a folder of the world: " + directory.description()));
        return nullptr;
    }
    // Needed here because fileNameForComputerName turns an empty name into Computer, which would
    // give an image that belongs to no computer.
    if (options.computerName.empty()) {
        fail(error, imageError(DiskImageErrorCode::InvalidArgument, fileName, "no computer name"));
        return nullptr;
    }
    const fs::path target = fs::path(directory.path()) / fileName;
    struct stat existing {};
    // An early answer before the password is hashed and anything is written. A link counts as
    // existing even when it leads nowhere. The rename at the end settles the case where another
    // process makes the image in between.
    if (::fstatat(directoryDescriptor, fileName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        fail(error, imageError(DiskImageErrorCode::AlreadyExists, fileName, target.string()));
        return nullptr;
    }

    Dictionary encryption{{kDiskImageIsEncryptedKey, false}};
    // An empty password counts as none and gives an unencrypted image.
    const bool encrypted = options.password && !options.password->empty();
    if (encrypted) {
        encryption.set(kDiskImageIsEncryptedKey, true);
        encryption.set(kDiskImageEncryptionUUIDKey, world::newVolumeUUID());
        // Only the hash is stored, not the password, so validatePassword can check a password but
        // the image cannot give it back.
        encryption.set(kPasswordHashKey, world::PasswordHash::make(*options.password).toValue());
    }
    const Dictionary info{{kVersionKey, kFormatVersion},
                          {kDiskImageImageUUIDKey, world::newVolumeUUID()},
                          {kDiskImageComputerNameKey, options.computerName},
                          {kDiskImageHostUUIDKey, options.hostUUID},
                          {kDiskImageVolumeNameKey, options.volumeName},
                          {kDiskImageCreatedKey, Date::now()},
                          {kDiskImageEncryptionInfoKey, std::move(encryption)}};
    // Encoded before the first folder is made, so a failure here has nothing to clean up.
    Error encodeError;
    const auto bytes = PropertyList::write(info, PropertyListFormat::XML, &encodeError);
    if (!bytes) {
        fail(error,
             imageError(DiskImageErrorCode::IOError, fileName, "cannot encode Info.plist", encodeError));
        return nullptr;
    }

    // Built under a hidden name beside its place, flushed, then renamed into it: a reader sees no image or a
    // whole one. Only what this call made is ever removed again.
    const std::string partialName = "." + fileName + ".partial-" + randomSuffix();
    const fs::path partialPath = fs::path(directory.path()) / partialName;
    int partial = -1;
    // Record how far the work has come. abandon removes only what these flags say this call made.
    bool madeContents = false, madeInfo = false;
    // Cleans up in reverse: the entries first, since a folder can only be removed when empty, then
    // the folder. The error number comes in as an argument because the cleanup calls overwrite
    // errno. EEXIST becomes AlreadyExists, chiefly for the final rename.
    auto abandon = [&](const std::string& what, int number) {
        if (partial >= 0) {
            if (madeInfo)
                ::unlinkat(partial, kInfoFile, 0);
            if (madeContents)
                ::unlinkat(partial, kContentsDirectory, AT_REMOVEDIR);
            ::close(partial);
        }
        ::unlinkat(directoryDescriptor, partialName.c_str(), AT_REMOVEDIR);
        fail(error,
             imageError(number == EEXIST ? DiskImageErrorCode::AlreadyExists : DiskImageErrorCode::IOError,
                        fileName, what + " " + partialPath.string(), posixError(number, partialPath)));
        return nullptr;
    };
    // A failure here must not go through abandon: the hidden folder is then not this call's, and
    // removing it could hit another's work.
    if (::mkdirat(directoryDescriptor, partialName.c_str(), 0755) != 0) {
        const int number = errno;
        fail(error, imageError(DiskImageErrorCode::IOError, fileName, "cannot make " + partialPath.string(),
                               posixError(number, partialPath)));
        return nullptr;
    }
    // From here on the new folder is reached through its own descriptor, and O_NOFOLLOW refuses a
    // link put in its place.
    partial =
        ::openat(directoryDescriptor, partialName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (partial < 0)
        return abandon("cannot open", errno);
    if (::mkdirat(partial, kContentsDirectory, 0755) != 0)
        return abandon("cannot make Contents in", errno);
    madeContents = true;
    // O_EXCL ensures that this call creates the file, which is what allows abandon to remove it
    // once madeInfo is set.
    const int file = ::openat(partial, kInfoFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0)
        return abandon("cannot write Info.plist in", errno);
    madeInfo = true;
    size_t written = 0;
    // A write may take only part of the bytes, so it goes on from where the last one stopped. An
    // interrupted write is repeated; one that takes nothing sets no errno, so EIO stands in for
    // it.
    while (written < bytes->size()) {
        const ssize_t part = ::write(file, bytes->data() + written, bytes->size() - written);
        if (part < 0 && errno == EINTR)
            continue;
        if (part <= 0) {
            const int number = part < 0 ? errno : EIO;
            ::close(file);
            return abandon("cannot write Info.plist in", number);
        }
        written += static_cast<size_t>(part);
    }
    // The contents must be on disk before the rename makes them visible, or a crash could leave a
    // named image with an empty Info.plist. errno is saved because close may change it.
    const bool flushed = ::fsync(file) == 0;
    const int flushError = errno;
    ::close(file);
    if (!flushed)
        return abandon("cannot flush Info.plist in", flushError);
    // A root daemon makes the image in a user's share: it belongs to whoever owns the share's folder.
    if (::geteuid() == 0 && folderInfo.st_uid != 0) {
        // The entries change hands before the folder that holds them. The chain stops at the first
        // failure, so errno still belongs to the call that failed.
        const bool given =
            ::fchownat(partial, kInfoFile, folderInfo.st_uid, folderInfo.st_gid, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fchownat(partial, kContentsDirectory, folderInfo.st_uid, folderInfo.st_gid,
                       AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fchown(partial, folderInfo.st_uid, folderInfo.st_gid) == 0;
        if (!given)
            return abandon("cannot give to the share's owner", errno);
    }
    // Flushes the folder's own entries, Info.plist and Contents, before it gets its visible name.
    if (::fsync(partial) != 0)
        return abandon("cannot flush", errno);
    // RENAME_NOREPLACE makes the check and the rename one step: if two processes create the same
    // image, one succeeds and the other gets EEXIST, cleans up its own folder and reports
    // AlreadyExists.
    if (::renameat2(directoryDescriptor, partialName.c_str(), directoryDescriptor, fileName.c_str(),
                    RENAME_NOREPLACE) != 0)
        return abandon("cannot rename into " + target.string() + ":", errno);
    ::close(partial);
    ::fsync(directoryDescriptor);
    // The image is in place by now, so a failed flush of the directory no longer turns the result
    // into an error.
    KLLog::info(kTag, "Created disk image " + target.string() + (encrypted ? " (encrypted)" : ""));
    return std::shared_ptr<KLDiskImage>(new KLDiskImage(URL::fileURL(target.string(), true)));
}

// Only composes the path, whether or not the image is attached. For a folder image, attach returns
// it after its checks.
URL KLDiskImage::contentsURL() const {
    return _url.appendingPathComponent(kContentsDirectory, true);
}

// Gives the same keys as the folder form, with the exception of the contents size. The error
// number of a failed open is used at once, before anything else can change it.
std::optional<Dictionary> KLDiskImage::machineImageInfo(Error* error) const {
    const fs::path image(_url.path());
    const int parent = openImageFolder(image);
    if (parent < 0) {
        fail(error, imageError(DiskImageErrorCode::IOError, fileName(),
                               "cannot open the folder of " + image.string(),
                               posixError(errno, image.parent_path())));
        return std::nullopt;
    }
    Error readError;
    auto raw = dm::MachineDiskImage::readInfo(parent, fileName(), &readError);
    ::close(parent);
    if (!raw) {
        // Only the disk-not-found code means that the image is gone; every other failure to read
        // the description is reported as damage, with the lower error beneath.
        const bool missing = readError.code() == kDMErrorDiskNotFound;
        fail(error, imageError(missing ? DiskImageErrorCode::NotFound : DiskImageErrorCode::Damaged,
                               fileName(), debugText(readError), readError));
        return std::nullopt;
    }
    const Value& encryption = raw->value(kDiskImageEncryptionInfoKey);
    const auto encrypted = encryption[kDiskImageIsEncryptedKey].boolean();
    const std::string* uuid = encryption[kDiskImageEncryptionUUIDKey].string();
    // An unencrypted image needs no UUID; an encrypted one without it is damaged, as in readInfo.
    if (!encryption.dictionary() || !encrypted || (*encrypted && (!uuid || uuid->empty()))) {
        fail(error, imageError(DiskImageErrorCode::Damaged, fileName(),
                               image.string() + ": no Encryption Info with Is Encrypted and its UUID"));
        return std::nullopt;
    }
    // Built anew from the two entries callers need instead of copied, so whatever else the stored
    // dictionary holds stays inside.
    Dictionary result{{kDiskImageEncryptionInfoKey,
                       Dictionary{{kDiskImageIsEncryptedKey, *encrypted},
                                  {kDiskImageEncryptionUUIDKey, *encrypted ? *uuid : std::string()}}}};
    // Optional entries: one that is absent is left out of the result, so callers must expect any
    // of these keys to be missing.
    for (const char* key : {kDiskImageImageUUIDKey, kDiskImageComputerNameKey, kDiskImageHostUUIDKey,
                            kDiskImageVolumeNameKey, kDiskImageCreatedKey, kDiskImageSyncablePasswordIDKey})
        if (const Value* value = raw->find(key))
            result.set(key, *value);
    result.set(kDiskImageIsAttachedKey, machineImageIsAttached());
    return result;
}

// A folder that cannot be opened gives false, so the answer means known to be attached, not
// certainly free.
bool KLDiskImage::machineImageIsAttached() const {
    const int parent = openImageFolder(_url.path());
    if (parent < 0)
        return false;
    // The answer holds for this moment only; nothing here keeps the image from being attached
    // right after.
    const bool attached = dm::MachineDiskImage::isAttached(parent, fileName());
    ::close(parent);
    return attached;
}

// Describes the image without attaching it. openEncryption asks for the contents size as well,
// which is given only if the image is unencrypted or a live process has it attached; otherwise the
// key is absent, not zero.
std::optional<Dictionary> KLDiskImage::imageInfoOpenEncryption(bool openEncryption, Error* error) const {
    // A machine image's description lies inside its file system, read without attaching it; the size of its
    // contents is keelsond's to tell, which attaches it.
    if (_machineFile)
        return machineImageInfo(error);
    const fs::path image(_url.path());
    const auto info = readInfo(image, fileName(), error, folder());
    if (!info)
        return std::nullopt;
    // The password hash is deliberately not among these entries: only the flag and the UUID leave
    // this code.
    Dictionary result{
        {kDiskImageEncryptionInfoKey, Dictionary{{kDiskImageIsEncryptedKey, info->encrypted},
                                                 {kDiskImageEncryptionUUIDKey, info->encryptionUUID}}}};
    for (const char* key : {kDiskImageImageUUIDKey, kDiskImageComputerNameKey, kDiskImageHostUUIDKey,
                            kDiskImageVolumeNameKey, kDiskImageCreatedKey, kDiskImageSyncablePasswordIDKey})
        if (const Value* value = info->raw.find(key))
            result.set(key, *value);
    const auto attachment = readAttachment(image, folder());
    // A marker left by a dead process doesn't count, so after a crash the image shows as detached
    // though Attached.plist is still there.
    const bool attached = attachment && attachment->alive;
    result.set(kDiskImageIsAttachedKey, attached);
    if (openEncryption && (!info->encrypted || attached)) {
        if (folder() < 0) {
            result.set(kDiskImageContentsSizeKey, world::directorySize(image / kContentsDirectory));
        } else {
            // Contents itself opened without following a link; its walk goes through that descriptor.
            const int contents =
                ::openat(folder(), kContentsDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // directorySize takes a path, so the descriptor is passed as its entry under
            // /proc/self/fd. It must stay open until the walk ends. A Contents that cannot be
            // opened counts as 0 bytes.
            result.set(kDiskImageContentsSizeKey,
                       contents < 0 ? int64_t{0}
                                    : world::directorySize("/proc/self/fd/" + std::to_string(contents)));
            if (contents >= 0)
                ::close(contents);
        }
    }
    return result;
}

// False also when the image cannot be read, so a caller who must tell an open image from a damaged
// one has to look at the error.
bool KLDiskImage::isEncrypted(Error* error) const {
    if (_machineFile) {
        const auto info = machineImageInfo(error);
        return info &&
               info->value(kDiskImageEncryptionInfoKey)[kDiskImageIsEncryptedKey].boolean().value_or(false);
    }
    const auto info = readInfo(fs::path(_url.path()), fileName(), error, folder());
    return info && info->encrypted;
}

// Checks without attaching and writes nothing.
bool KLDiskImage::validatePassword(std::string_view password, Error* error) const {
    if (_machineFile) {
        fail(error, imageError(DiskImageErrorCode::IOError, fileName(),
                               "a machine image's password is checked by keelsond, which attaches it"));
        return false;
    }
    const auto info = readInfo(fs::path(_url.path()), fileName(), error, folder());
    if (!info)
        return false;
    // An unencrypted image accepts any password. The hash may be dereferenced because readInfo
    // guarantees it for an encrypted image.
    if (!info->encrypted || info->passwordHash->matches(password))
        return true;
    fail(error,
         imageError(DiskImageErrorCode::WrongPassword, fileName(), "wrong password for " + _url.path()));
    return false;
}

// Holds the image by writing Attached.plist with this process's ID. The lock covers only the check
// and the write; after the return the marker alone keeps others out, until detach removes it or
// the process dies.
std::optional<URL> KLDiskImage::attach(const std::optional<std::string>& password, Error* error) {
    if (_machineFile) {
        fail(error, imageError(DiskImageErrorCode::IOError, fileName(),
                               "a machine image is attached by keelsond (root and a loop device)"));
        return std::nullopt;
    }
    const fs::path image(_url.path());
    const auto info = readInfo(image, fileName(), error);
    if (!info)
        return std::nullopt;
    // A missing password and a wrong one give the same code and differ only in the debug text, so
    // a caller who wants to ask first should use isEncrypted.
    if (info->encrypted && (!password || !info->passwordHash->matches(*password))) {
        fail(error, imageError(DiskImageErrorCode::WrongPassword, fileName(),
                               "attach " + _url.path() + (password ? ": wrong password" : ": no password")));
        return std::nullopt;
    }
    std::error_code code;
    if (!fs::is_directory(image / kContentsDirectory, code)) {
        fail(error, imageError(DiskImageErrorCode::Damaged, fileName(), "no Contents in " + _url.path()));
        return std::nullopt;
    }
    // Taken before the marker is read: two processes that both found no marker would otherwise
    // both write one and both believe they hold the image.
    const auto lock = lockImage(image, fileName(), error);
    if (!lock)
        return std::nullopt;
    const auto attachment = readAttachment(image);
    // Say the marker names process 500. If 500 is alive and another process, the image is busy; if
    // it is dead, its marker is overwritten below; if it is this process, the marker stays and the
    // call succeeds again.
    if (attachment && attachment->alive && attachment->process != ::getpid()) {
        fail(error, imageError(DiskImageErrorCode::Busy, fileName(),
                               "attached by process " + std::to_string(attachment->process)));
        return std::nullopt;
    }
    // Attachments are not counted: attaching twice in one process leaves one marker, and a single
    // detach ends both.
    if (!attachment || attachment->process != ::getpid()) {
        const Dictionary marker{{kVersionKey, kFormatVersion},
                                {kProcessKey, int64_t(::getpid())},
                                {kDiskImageComputerNameKey, KLSystemInformation::computerName()},
                                {kAttachedAtKey, Date::now()}};
        if (!writePlist(image / kAttachedFile, marker, fileName(), error))
            return std::nullopt;
    }
    return contentsURL();
}

// Removes only this process's own marker. With no marker, or another's, there is nothing to undo
// and the call succeeds, so it can be repeated.
bool KLDiskImage::detach(Error* error) {
    if (_machineFile)
        return true; // never attached by this object
    const fs::path image(_url.path());
    const auto attachment = readAttachment(image);
    if (!attachment || attachment->process != ::getpid())
        return true;
    const auto lock = lockImage(image, fileName(), error);
    if (!lock)
        return false;
    std::error_code code;
    // A file that is already gone is no error for remove, so only a real failure gets past the
    // check below.
    fs::remove(image / kAttachedFile, code);
    if (code) {
        fail(error, imageError(DiskImageErrorCode::IOError, fileName(), "cannot detach " + _url.path(),
                               posixError(code.value(), image / kAttachedFile)));
        return false;
    }
    return true;
}

// True for any live holder, this process included; a stale marker gives false.
bool KLDiskImage::isAttached() const {
    if (_machineFile)
        return machineImageIsAttached();
    const auto attachment = readAttachment(fs::path(_url.path()), folder());
    return attachment && attachment->alive;
}

// Returns 0 or a DiskImageErrorCode as a number, and has no Error to fill. Without force it
// removes a stale marker or this process's own; with force it also takes away that of another live
// process. For a machine's file force changes nothing.
int32_t KLDiskImage::unmountForce(bool force) {
    const fs::path image(_url.path());
    if (_machineFile) {
        if (!isMachineImageFile(image))
            return int32_t(DiskImageErrorCode::NotFound);
        // A loop device holds it only while keelsond backs up into it or checks its password: never taken
        // from under the daemon.
        return machineImageIsAttached() ? int32_t(DiskImageErrorCode::Busy) : 0;
    }
    std::error_code code;
    if (!fs::is_directory(image, code))
        return int32_t(DiskImageErrorCode::NotFound);
    const auto attachment = readAttachment(image);
    // No marker means nothing is attached, which is already the wanted state.
    if (!attachment)
        return 0;
    if (attachment->alive && attachment->process != ::getpid() && !force)
        return int32_t(DiskImageErrorCode::Busy);
    // Receives the reason for a failed lock, but only the number IOError goes back to the caller.
    Error error;
    const auto lock = lockImage(image, fileName(), &error);
    if (!lock)
        return int32_t(DiskImageErrorCode::IOError);
    fs::remove(image / kAttachedFile, code);
    if (code) {
        KLLog::error(kTag, "Cannot detach " + image.string() + ": " + code.message());
        return int32_t(DiskImageErrorCode::IOError);
    }
    // Logged because the other process isn't told that its marker is gone and may still be using
    // Contents.
    if (attachment->alive && attachment->process != ::getpid())
        KLLog::info(kTag,
                    "Detached " + image.string() + " from process " + std::to_string(attachment->process));
    return 0;
}

// Takes the image even from another live process, whereas a machine's file held by a loop device
// still gives Busy.
int32_t KLDiskImage::eject() {
    return unmountForce(true);
}

// Records which destination's password belongs to the image; an empty ID removes the entry.
bool KLDiskImage::setSyncablePasswordID(std::string_view destinationID, Error* error) {
    if (_machineFile) {
        fail(error, imageError(DiskImageErrorCode::IOError, fileName(),
                               "the description of a machine image lies inside its file system, which only "
                               "keelsond attaches"));
        return false;
    }
    const fs::path image(_url.path());
    // The lock comes before the read, since this changes one entry of a whole file: two such
    // changes at once would otherwise both start from the same state, and the later write would
    // undo the earlier one.
    const auto lock = lockImage(image, fileName(), error);
    if (!lock)
        return false;
    auto info = readInfo(image, fileName(), error);
    if (!info)
        return false;
    if (destinationID.empty())
        info->raw.erase(kDiskImageSyncablePasswordIDKey);
    else
        info->raw.set(kDiskImageSyncablePasswordIDKey, std::string(destinationID));
    return writePlist(image / kInfoFile, info->raw, fileName(), error);
}

// False means nothing was changed and the completion will not be called. True means the image has
// left its place; the completion then reports from the worker thread whether the file itself could
// be removed.
bool KLDiskImage::deleteMachineImage(std::function<void(std::optional<Error>)> completion, Error* error) {
    const fs::path image(_url.path());
    if (!isMachineImageFile(image)) {
        fail(error, imageError(DiskImageErrorCode::NotFound, fileName(), "no image at " + image.string()));
        return false;
    }
    const int parent = openImageFolder(image);
    if (parent < 0) {
        fail(error, imageError(DiskImageErrorCode::IOError, fileName(),
                               "cannot open the folder of " + image.string(),
                               posixError(errno, image.parent_path())));
        return false;
    }
    // Asked before the rename, since a loop device would go on using the file under its new name
    // and keep its space taken.
    if (dm::MachineDiskImage::isAttached(parent, fileName())) {
        ::close(parent);
        fail(error,
             imageError(DiskImageErrorCode::Busy, fileName(), "a loop device holds " + image.string()));
        return false;
    }
    // Gone from its place at once, beneath the folder's descriptor; the file (the whole image) follows on a
    // worker thread.
    const std::string doomed = "." + fileName() + ".deleting-" + randomSuffix();
    if (::renameat(parent, fileName().c_str(), parent, doomed.c_str()) != 0) {
        // Saved before close, which may change errno.
        const int failure = errno;
        ::close(parent);
        fail(error, imageError(DiskImageErrorCode::IOError, fileName(), "cannot delete " + image.string(),
                               posixError(failure, image)));
        return false;
    }
    KLLog::info(kTag, "Deleting disk image " + image.string());
    // The folder's descriptor passes to the job, which closes it after the unlink; this function
    // must not close it once the job is queued. The strings are copied, so the job doesn't need
    // this object to live on.
    ConcurrentPool::shared().enqueue(Job([parent, doomed, shown = image.parent_path() / doomed,
                                          name = fileName(), completion = std::move(completion)] {
        std::optional<Error> result;
        if (::unlinkat(parent, doomed.c_str(), 0) != 0) {
            const int failure = errno;
            KLLog::error(kTag, "Cannot remove " + shown.string() + ": " + std::strerror(failure));
            result = imageError(DiskImageErrorCode::IOError, name, "cannot remove " + shown.string(),
                                posixError(failure, shown));
        }
        ::close(parent);
        // An empty optional means success. The completion may itself be empty, in which case a
        // failure is only logged.
        if (completion)
            completion(std::move(result));
    }));
    return true;
}

// Follows the same contract as deleteMachineImage: false leaves the image as it was and drops the
// completion, true means it is gone from its place and the completion follows.
bool KLDiskImage::asynchronouslyDelete(std::function<void(std::optional<Error>)> completion, Error* error) {
    if (_machineFile)
        return deleteMachineImage(std::move(completion), error);
    const fs::path image(_url.path());
    std::error_code code;
    if (!fs::is_directory(image, code)) {
        fail(error, imageError(DiskImageErrorCode::NotFound, fileName(), "no image at " + image.string()));
        return false;
    }
    // Checked again although the factories did so, since the current world or the links on the
    // path may have changed since the object was made, and what follows removes a whole tree.
    if (!insideCurrentWorld(image)) {
        fail(error, imageError(DiskImageErrorCode::InvalidArgument, fileName(),
                               "outside the world: " + image.string()));
        return false;
    }
    // Only another live process prevents the deletion. This process's own marker and a stale one
    // don't, and they are removed along with the folder.
    if (const auto attachment = readAttachment(image);
        attachment && attachment->alive && attachment->process != ::getpid()) {
        fail(error, imageError(DiskImageErrorCode::Busy, fileName(),
                               "attached by process " + std::to_string(attachment->process)));
        return false;
    }
    // Gone from its place at once; the removal of what it held follows on a worker thread.
    const fs::path doomed = image.parent_path() / ("." + fileName() + ".deleting-" + randomSuffix());
    // The new name is in the same folder, so this is a rename within one file system and takes no
    // longer for a large image than for an empty one. A new image of the same name can be created
    // right away.
    fs::rename(image, doomed, code);
    if (code) {
        fail(error, imageError(DiskImageErrorCode::IOError, fileName(), "cannot delete " + image.string(),
                               posixError(code.value(), image)));
        return false;
    }
    KLLog::info(kTag, "Deleting disk image " + image.string());
    ConcurrentPool::shared().enqueue(Job([doomed, name = fileName(), completion = std::move(completion)] {
        std::error_code removeError;
        // A failure part way leaves the rest under the hidden name; the image is not put back,
        // because some of its contents may already be gone.
        fs::remove_all(doomed, removeError);
        std::optional<Error> result;
        if (removeError) {
            KLLog::error(kTag, "Cannot remove " + doomed.string() + ": " + removeError.message());
            result = imageError(DiskImageErrorCode::IOError, name, "cannot remove " + doomed.string(),
                                posixError(removeError.value(), doomed));
        }
        if (completion)
            completion(std::move(result));
    }));
    return true;
}

} // namespace kl
