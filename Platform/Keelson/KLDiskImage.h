#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// Errors of disk images. The codes are the POSIX-style results the daemon passes on when it checks an
// image's password (80 wrong password, 16 busy, 2 no such image).
inline constexpr char kDiskImageErrorDomain[] = "KLDiskImageErrorDomain";

enum class DiskImageErrorCode : int64_t {
    NotFound = 2,         // no image there
    IOError = 5,          // a file of the image could not be read or written (underlying error)
    Busy = 16,            // attached by another process
    AlreadyExists = 17,   // an image of that name is there already
    InvalidArgument = 22, // a name, place or password the image cannot take
    Damaged = 79,         // Info.plist is no property list, of a newer format, or lacks an entry
    WrongPassword = 80,
};

// Keys of imageInfoOpenEncryption:returningError:.
inline constexpr char kDiskImageEncryptionInfoKey[] = "Encryption Info"; // dictionary
inline constexpr char kDiskImageIsEncryptedKey[] = "Is Encrypted";       //   Boolean
inline constexpr char kDiskImageEncryptionUUIDKey[] = "UUID";            //   string ("" when not encrypted)
inline constexpr char kDiskImageImageUUIDKey[] = "Image UUID";           // string
inline constexpr char kDiskImageComputerNameKey[] = "Computer Name";     // string
inline constexpr char kDiskImageHostUUIDKey[] = "Host UUID";             // string, may be ""
inline constexpr char kDiskImageVolumeNameKey[] = "Volume Name";         // string
inline constexpr char kDiskImageCreatedKey[] = "Created";                // date
inline constexpr char kDiskImageSyncablePasswordIDKey[] = "Syncable Password ID"; // string, when set
inline constexpr char kDiskImageIsAttachedKey[] = "Is Attached";                  // Boolean
inline constexpr char kDiskImageContentsSizeKey[] = "Contents Size"; // integer bytes; opened images only

// The disk image of a computer on a share: <share>/<ComputerName>.slabpack, a directory holding Info.plist
// (identity, encryption, the password's salted hash) and Contents/ (what the image holds; backups go to
// Contents/Backups.keelson). The format is in docs/disks.md.
//
// On a machine world the image is one file of that name holding a file system of its own
// (dm::MachineDiskImage, docs/machine.md): it is found, described, detached from nobody and deleted here,
// but attaching it needs root and a loop device, which keelsond has: attach and validatePassword refuse it
// (IOError), unmountForce and eject answer Busy while a loop device holds it, and setSyncablePasswordID
// cannot write the description inside it (IOError).
class KLDiskImage {
public:
    static constexpr char kExtension[] = "slabpack";

    // "<name>.slabpack" for a computer name; a "/" or NUL in the name becomes "-", and an over-long name is
    // cut, so that the file stays inside the directory it is looked up in.
    static std::string fileNameForComputerName(std::string_view computerName);

    // This computer's image (KLSystemInformation::computerName) in the directory, when that is there; the
    // QoS (the configuration's backupQoS) does not change a lookup this cheap.
    static std::shared_ptr<KLDiskImage> diskImageMatchingThisComputerInDirectory(const URL& directory,
                                                                                 int64_t qos = 1);
    static std::shared_ptr<KLDiskImage> diskImageMatchingComputerInDirectory(const URL& directory,
                                                                             std::string_view computerName);
    // The image at a path (its .slabpack directory); NotFound when there is none. Images are only ever found
    // inside the current world, so nothing an image does can write elsewhere.
    static std::shared_ptr<KLDiskImage> diskImageAtURL(const URL& imageURL, Error* error = nullptr);
    // The image whose folder the caller opened beneath a folder it checked, without following a link (a
    // root daemon asked about a path in a folder a user owns); `imageURL` names it. What this object reads
    // (Info.plist, the attachment marker, Contents) is read beneath that descriptor and never through a link,
    // so a swap in the path meanwhile changes nothing. The descriptor is duplicated; attaching, deleting and
    // other changes still go by the URL.
    static std::shared_ptr<KLDiskImage> diskImageWithFolder(int imageFolderDescriptor, const URL& imageURL,
                                                            Error* error = nullptr);

    struct CreationOptions {
        std::string computerName;
        std::string hostUUID;
        std::string volumeName;              // the name the image's volume carries
        std::optional<std::string> password; // present and not empty: encrypted
    };
    // Makes a new, empty image in the directory, which must lie inside the current world (a share's
    // contents): built beside its place and renamed into it, so that no half-made image is ever seen.
    // AlreadyExists, InvalidArgument (a directory outside the world), IOError.
    static std::shared_ptr<KLDiskImage> create(const URL& directory, const CreationOptions& options,
                                               Error* error = nullptr);
    // The same in a directory the caller opened and checked (a root daemon in a folder a user owns):
    // everything is made relative to the descriptor and no link is followed, so a folder swapped for a link
    // meanwhile changes nothing. `directory` must name the descriptor's folder (InvalidArgument otherwise).
    // As root the image is given to the folder's owner.
    static std::shared_ptr<KLDiskImage> create(int directoryDescriptor, const URL& directory,
                                               const CreationOptions& options, Error* error = nullptr);

    const URL& url() const { return _url; } // the .slabpack directory
    std::string fileName() const { return _url.lastPathComponent(); }
    URL contentsURL() const;

    // Info.plist as the keys above say; Damaged or IOError when it cannot be read. With openEncryption the
    // contents' size is added, which an encrypted image tells only while attached.
    std::optional<Dictionary> imageInfoOpenEncryption(bool openEncryption, Error* error = nullptr) const;
    bool isEncrypted(Error* error = nullptr) const;

    // True for the image's password (always for an unencrypted image); WrongPassword, Damaged otherwise.
    bool validatePassword(std::string_view password, Error* error = nullptr) const;

    // Attaches the image for this process and gives its contents directory. An encrypted image needs its
    // password (WrongPassword); an image attached by another live process is Busy. Attaching twice is fine.
    std::optional<URL> attach(const std::optional<std::string>& password, Error* error = nullptr);
    // Detaches it if this process attached it.
    bool detach(Error* error = nullptr);
    bool isAttached() const; // by a live process, this one included

    // 0 when the image is (now) detached; 16 (busy) when another live process has it attached and force is
    // false; 5 when its files cannot be changed.
    int32_t unmountForce(bool force);
    // Detaches it whoever has it attached: 0 or 5.
    int32_t eject();

    // The destination ID whose keychain item holds the image's password.
    bool setSyncablePasswordID(std::string_view destinationID, Error* error = nullptr);

    // Deletes the image on a worker thread; the completion gets the error, if any, there. The image is first
    // renamed aside (so it is gone at once and never half there), then removed. False with the error when the
    // deletion cannot start (the image is gone, or attached by another live process).
    bool asynchronouslyDelete(std::function<void(std::optional<Error>)> completion, Error* error = nullptr);

    std::string description() const { return "<KLDiskImage " + _url.path() + ">"; }

private:
    explicit KLDiskImage(URL url, bool machineFile = false)
        : _url(std::move(url))
        , _machineFile(machineFile) {}
    int folder() const { return _folder ? *_folder : -1; }
    std::optional<Dictionary> machineImageInfo(Error* error) const;
    bool machineImageIsAttached() const;
    bool deleteMachineImage(std::function<void(std::optional<Error>)> completion, Error* error);

    URL _url;
    std::shared_ptr<const int> _folder; // diskImageWithFolder's descriptor, closed with the last copy
    bool _machineFile = false;          // a machine's image file (dm::MachineDiskImage)
};

} // namespace kl
