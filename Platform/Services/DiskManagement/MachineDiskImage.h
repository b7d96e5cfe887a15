#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Services/DiskManagement/MachineContainer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kl::dm {

// A disk image on the machine: one sparse file holding an ext4 file system made with the encrypt feature,
// whose root is a Keelson container (MachineContainer) with a single backup volume, beside the image's
// description "Info.plist" (never a secret). It is attached through a loop device bound to the file's
// descriptor, so that a path swapped meanwhile changes nothing, and mounted (nosuid, nodev, noexec) at a
// private folder of root's; the file may lie on a share's mount. Every call needs root. Errors are of the
// disk management domain, with what went wrong in the debug description.
class MachineDiskImage {
public:
    struct Options {
        int64_t size = 0; // the file's length: the most the image can ever hold (blocks are used as written)
        std::string volumeName;
        std::string password; // empty: not encrypted
        std::optional<std::string> passphraseHint;
        Dictionary info; // kept in Info.plist
    };
    // Makes the image `name` in the folder, under a hidden name first and renamed into place once complete,
    // so that no half-made image is ever seen. kDMErrorAlreadyExists, kDMErrorInvalidName,
    // kDMErrorInvalidOptions (a size too small for a file system), kDMErrorWriteFailed.
    static bool create(int folder, std::string_view name, const Options& options, Error* error = nullptr);

    // Attaches the image `name` of the folder, never through a link. kDMErrorDiskNotFound, kDMErrorDiskBusy
    // (attached already, by this process or another), kDMErrorNotAContainer (a file that holds no image).
    static std::unique_ptr<MachineDiskImage> attach(int folder, std::string_view name, bool readOnly,
                                                    Error* error = nullptr);
    // The same for an image file opened already by someone who may where root may not (another user's FUSE
    // mount, which answers nobody else, root included); `name` only names it in errors, and the descriptor
    // stays the caller's. The loop driver asks the file's size as whoever binds the device, so `binder`
    // binds it (bindLoopDevice below, in a process that is that user): given the loop device open for
    // writing, it answers 0 or an errno value.
    using LoopBinder = std::function<int(int device, bool readOnly)>;
    static std::unique_ptr<MachineDiskImage> attachFile(int file, std::string_view name, bool readOnly,
                                                        const LoopBinder& binder, Error* error = nullptr);
    // Binds the open loop device to the file as attached images are (auto-clearing, read-only or not): 0
    // or an errno value. Only system calls: safe in a child forked from threads.
    static int bindLoopDevice(int device, int file, bool readOnly);
    // The same for writing, after letting the image hold up to `size` bytes: a shorter file is lengthened
    // (sparse) and its file system grown over it before it is mounted (e2fsck, then resize2fs; growing a
    // mounted one would need CAP_SYS_RESOURCE, which a daemon in a container may lack). A file system that
    // an earlier growth left shorter than its file is grown too. A smaller size changes nothing: the image
    // does not shrink, and a smaller limit is the backups' to keep. A growth that fails is logged and the
    // image attached as it is.
    static std::unique_ptr<MachineDiskImage> attachGrowingTo(int folder, std::string_view name, int64_t size,
                                                             Error* error = nullptr);
    ~MachineDiskImage(); // detach()
    MachineDiskImage(const MachineDiskImage&) = delete;
    MachineDiskImage& operator=(const MachineDiskImage&) = delete;

    // Whether a loop device holds the file now.
    static bool isAttached(int folder, std::string_view name);

    // Info.plist of the image `name` in the folder, read out of its file system without attaching it
    // (debugfs from e2fsprogs reads the file read-only, in a process of its own): needs no root, only read
    // access to the file, and works while the image is attached. kDMErrorDiskNotFound, kDMErrorNotAContainer
    // (a file that holds no image's description).
    static std::optional<Dictionary> readInfo(int folder, std::string_view name, Error* error = nullptr);

    // Info.plist; nullopt when it is missing or damaged.
    const std::optional<Dictionary>& info() const { return _info; }
    bool isEncrypted() const { return _volume.encrypted; }
    bool isUnlocked() const { return !_volume.encrypted || _volume.unlocked; }
    // Opens an encrypted volume (kDMErrorWrongPassword for another password); true for a plain or open one.
    bool unlock(std::string_view password, Error* error = nullptr);
    // The volume's folder, where the backups go; its names read as ciphertext while it is locked.
    const std::filesystem::path& contents() const { return _volume.path; }
    const std::string& device() const { return _device; } // "loop3"
    // What the file system holds in all, its own records included, from its superblock; 0 when detached.
    int64_t fileSystemSize() const;
    // Locks the volume, unmounts the file system and frees the loop device. Doing it twice is fine.
    bool detach(Error* error = nullptr);

private:
    MachineDiskImage() = default;
    static std::unique_ptr<MachineDiskImage> open(int folder, std::string_view name, bool readOnly,
                                                  int64_t growTo, Error* error);
    // Takes the descriptor over.
    static std::unique_ptr<MachineDiskImage> openFile(int file, std::string_view name, bool readOnly,
                                                      int64_t growTo, Error* error,
                                                      const LoopBinder* binder = nullptr);
    void growFileSystem(std::string_view name);

    std::string _device;
    int _loop = -1; // held open: the loop device (auto-clearing) lives as long as the image is attached
    std::filesystem::path _mountPoint;
    std::optional<MachineContainer> _container;
    ContainerVolume _volume;
    std::optional<Dictionary> _info;
};

} // namespace kl::dm
