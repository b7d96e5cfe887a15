#include "Platform/Services/DiskManagement/MachineDiskImage.h"

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/MachineTool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kl::dm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTag = "DiskImage";
constexpr char kInfoFile[] = "Info.plist";
// Where attached images are mounted: root's alone.
constexpr char kMountFolder[] = "/run/keelson/images";
// Below this mkfs.ext4 makes no file system with room for a journal and backups.
constexpr int64_t kSmallestImage = 16 * 1024 * 1024;

bool fail(Error* error, int32_t number, std::string why) {
    if (error)
        *error =
            Error(kDiskManagementErrorDomain, number, Dictionary{{kDebugDescriptionKey, std::move(why)}});
    return false;
}

std::string posixText(int number) {
    return std::strerror(number);
}

loop_config loopConfiguration(int file, bool readOnly) {
    loop_config config{};
    config.fd = static_cast<uint32_t>(file);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
    static constexpr char kName[] = "keelson-image";
    std::memcpy(config.info.lo_file_name, kName, sizeof kName);
    return config;
}

bool validName(std::string_view name) {
    return !name.empty() && name.size() <= 240 && name.front() != '.' &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A loop device bound to the open file, auto-clearing once its last user goes; its descriptor and name.
// `binder`, when given, binds the device instead of this process (errno, 0 when bound).
std::optional<std::pair<int, std::string>>
bindLoopDevice(int file, bool readOnly, std::string& why,
               const MachineDiskImage::LoopBinder* binder = nullptr) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        why = "no loop devices (/dev/loop-control: " + posixText(errno) + ")";
        return std::nullopt;
    }
    // Another process may take the free device first: then ask again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            why = "no free loop device: " + posixText(errno);
            break;
        }
        const std::string name = "loop" + std::to_string(number);
        const int device = ::open(("/dev/" + name).c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (device < 0) {
            why = "/dev/" + name + ": " + posixText(errno);
            continue;
        }
        const int failure =
            binder ? (*binder)(device, readOnly) : MachineDiskImage::bindLoopDevice(device, file, readOnly);
        if (failure == 0) {
            ::close(control);
            return std::pair{device, name};
        }
        why = "the loop device could not be bound: " + posixText(failure);
        ::close(device);
        if (failure != EBUSY)
            break;
    }
    ::close(control);
    return std::nullopt;
}

// Where the open file lies, as the kernel names it.
std::string pathOf(int file) {
    char target[4096];
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + std::to_string(file)).c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// The loop device that holds the file, if one does. Root may not stat a file of another user's FUSE mount,
// nor does the kernel tell root the inode behind a loop device bound to one: then the backing file's path
// (the kernel's own name of it, on that very mount) tells.
std::optional<std::string> loopDeviceHolding(int file) {
    struct stat info {};
    const bool known = ::fstat(file, &info) == 0;
    const std::string path = known ? std::string() : pathOf(file);
    if (!known && path.empty())
        return std::nullopt;
    DIR* folder = ::opendir("/sys/block");
    if (!folder)
        return std::nullopt;
    std::optional<std::string> found;
    while (dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind("loop", 0) != 0)
            continue;
        const int device = ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (device < 0)
            continue;
        loop_info64 status{};
        const bool bound = ::ioctl(device, LOOP_GET_STATUS64, &status) == 0;
        ::close(device);
        bool holds = bound && known && status.lo_inode == info.st_ino && status.lo_device == info.st_dev;
        if (!known) {
            std::ifstream backing("/sys/block/" + name + "/loop/backing_file");
            std::string line;
            holds = std::getline(backing, line) && line == path;
        }
        if (holds) {
            found = name;
            break;
        }
    }
    ::closedir(folder);
    return found;
}

// Gives up the loop device and waits until the kernel has let the file go: whoever else still has the device
// open for a moment (udev probing it) delays the clearing, and a caller that attaches the file again right
// afterwards must not find it busy.
void releaseLoopDevice(int device, const std::string& name) {
    if (device < 0)
        return;
    ::ioctl(device, LOOP_CLR_FD);
    ::close(device);
    for (int waited = 0; waited < 500; ++waited) {
        const int probe = ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (probe < 0)
            return;
        loop_info64 status{};
        const bool bound = ::ioctl(probe, LOOP_GET_STATUS64, &status) == 0;
        ::close(probe);
        if (!bound)
            return;
        ::usleep(10'000);
    }
    KLLog::error(kLogTag, "The loop device " + name + " still holds its disk image after 5 seconds");
}

std::optional<fs::path> makeMountPoint(std::string& why) {
    std::error_code code;
    fs::create_directories(kMountFolder, code);
    if (code || ::chmod(kMountFolder, 0700) != 0) {
        why = std::string("the folder ") + kMountFolder + " cannot be made: " + code.message();
        return std::nullopt;
    }
    std::string pattern = std::string(kMountFolder) + "/XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        why = "no mount point: " + posixText(errno);
        return std::nullopt;
    }
    return fs::path(pattern);
}

void unmountAndRemove(const fs::path& point) {
    if (point.empty())
        return;
    // A file left open (a failed step still reading it) only delays the unmount; the loop device follows.
    if (::umount2(point.c_str(), 0) != 0 && errno == EBUSY)
        ::umount2(point.c_str(), MNT_DETACH);
    ::rmdir(point.c_str());
}

bool mountImage(const std::string& device, const fs::path& point, bool readOnly, std::string& why) {
    unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | (readOnly ? MS_RDONLY : 0);
    if (::mount(("/dev/" + device).c_str(), point.c_str(), "ext4", flags, nullptr) != 0) {
        why = "the image's file system cannot be mounted: " + posixText(errno);
        return false;
    }
    return true;
}

// The image file `name` of the folder, opened with `flags` (never through a link); -1 with the error when
// the name cannot be an image's or the file cannot be opened.
int openImageFile(int folder, std::string_view name, int flags, Error* error) {
    if (!validName(name)) {
        fail(error, kDMErrorInvalidName, "“" + std::string(name) + "” cannot name a disk image");
        return -1;
    }
    const int file = ::openat(folder, std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        const int failure = errno;
        fail(error, failure == ENOENT ? kDMErrorDiskNotFound : kDMErrorWriteFailed,
             "the image “" + std::string(name) + "” cannot be opened: " + posixText(failure));
    }
    return file;
}

std::string hiddenName(std::string_view name) {
    std::random_device random;
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%08x", random());
    return "." + std::string(name) + ".creating-" + suffix;
}

} // namespace

bool MachineDiskImage::create(int folder, std::string_view name, const Options& options, Error* error) {
    if (!validName(name))
        return fail(error, kDMErrorInvalidName, "“" + std::string(name) + "” cannot name a disk image");
    if (options.size < kSmallestImage)
        return fail(error, kDMErrorInvalidOptions, "a disk image needs at least 16 MiB");
    struct stat existing {};
    if (::fstatat(folder, std::string(name).c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return fail(error, kDMErrorAlreadyExists, "“" + std::string(name) + "” exists already");

    const std::string hidden = hiddenName(name);
    int file = ::openat(folder, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0)
        return fail(error, kDMErrorWriteFailed, "the image file cannot be made: " + posixText(errno));
    std::string why;
    std::optional<std::pair<int, std::string>> loop;
    std::optional<fs::path> point;
    bool mounted = false;
    const auto abandon = [&](int32_t number) {
        if (mounted)
            unmountAndRemove(*point);
        else if (point)
            ::rmdir(point->c_str());
        if (loop)
            releaseLoopDevice(loop->first, loop->second);
        if (file >= 0)
            ::close(file);
        ::unlinkat(folder, hidden.c_str(), 0);
        KLLog::error(kLogTag, "The disk image “" + std::string(name) + "” was not made: " + why);
        return fail(error, number, why);
    };

    // Sparse: the file takes room on the share only as the backups fill it.
    if (::ftruncate(file, options.size) != 0) {
        why = "the image file cannot take its size: " + posixText(errno);
        return abandon(kDMErrorNotEnoughSpace);
    }
    loop = dm::bindLoopDevice(file, false, why);
    if (!loop)
        return abandon(kDMErrorWriteFailed);
    const std::string label = options.volumeName.substr(0, 16);
    if (runMachineTool({"mkfs.ext4", "-q", "-F", "-O", "encrypt", "-E", "nodiscard", "-m", "0", "-L", label,
                        "/dev/" + loop->second}) != 0) {
        why = "mkfs.ext4 could not make the image's file system";
        return abandon(kDMErrorWriteFailed);
    }
    point = makeMountPoint(why);
    if (!point)
        return abandon(kDMErrorWriteFailed);
    mounted = mountImage(loop->second, *point, false, why);
    if (!mounted)
        return abandon(kDMErrorWriteFailed);
    {
        Error step;
        auto container = MachineContainer::create(*point, &step);
        const auto volume = container ? container->addVolume({options.volumeName, true, options.password,
                                                              options.passphraseHint, std::nullopt},
                                                             &step)
                                      : std::nullopt;
        if (volume && volume->encrypted)
            container->lockVolume(volume->uuid);
        if (!volume) {
            const Value* detail = step.userInfo().find(kDebugDescriptionKey);
            why = detail && detail->string() ? *detail->string() : step.localizedDescription();
            return abandon(static_cast<int32_t>(step.code()));
        }
        const auto bytes = PropertyList::write(Value(options.info), PropertyListFormat::XML, &step);
        if (!bytes || !writeFileAtomically(*point / kInfoFile, std::span<const uint8_t>(*bytes), &step)) {
            why = "Info.plist cannot be written: " + step.localizedDescription();
            return abandon(kDMErrorWriteFailed);
        }
    }
    const int root = ::open(point->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) {
        ::syncfs(root);
        ::close(root);
    }
    unmountAndRemove(*point);
    mounted = false;
    point.reset();
    releaseLoopDevice(loop->first, loop->second);
    loop.reset();
    if (::fsync(file) != 0) {
        why = "the image file cannot be flushed: " + posixText(errno);
        return abandon(kDMErrorWriteFailed);
    }
    // An SMB server refuses to rename a file that is open (ours, or the loop device's for a moment after it
    // was freed): closed first, and tried again while the kernel still holds it.
    ::close(file);
    file = -1;
    int renamed = ::renameat2(folder, hidden.c_str(), folder, std::string(name).c_str(), RENAME_NOREPLACE);
    for (int attempt = 0; renamed != 0 && errno == EBUSY && attempt < 100; ++attempt) {
        ::usleep(50'000);
        renamed = ::renameat2(folder, hidden.c_str(), folder, std::string(name).c_str(), RENAME_NOREPLACE);
    }
    if (renamed != 0) {
        const int failure = errno;
        why = failure == EEXIST ? "“" + std::string(name) + "” exists already"
                                : "the image cannot be put in place: " + posixText(failure);
        return abandon(failure == EEXIST ? kDMErrorAlreadyExists : kDMErrorWriteFailed);
    }
    ::fsync(folder);
    KLLog::info(kLogTag, "Made the disk image “" + std::string(name) + "”" +
                             (options.password.empty() ? "" : ", encrypted"));
    return true;
}

bool MachineDiskImage::isAttached(int folder, std::string_view name) {
    const int file =
        ::openat(folder, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (file < 0)
        return false;
    const bool attached = loopDeviceHolding(file).has_value();
    ::close(file);
    return attached;
}

std::optional<Dictionary> MachineDiskImage::readInfo(int folder, std::string_view name, Error* error) {
    const int file = openImageFile(folder, name, O_RDONLY, error);
    if (file < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(file);
        fail(error, kDMErrorNotAContainer, "“" + std::string(name) + "” is no disk image file");
        return std::nullopt;
    }
    // Not in PATH for a user on Debian; a tool of e2fsprogs, beside mkfs.ext4.
    std::string debugfs;
    for (const char* place : {"/usr/sbin/debugfs", "/sbin/debugfs"})
        if (::access(place, X_OK) == 0) {
            debugfs = place;
            break;
        }
    if (debugfs.empty()) {
        ::close(file);
        fail(error, kDMErrorUnsupportedScheme, "no debugfs (e2fsprogs) to read the image's description with");
        return std::nullopt;
    }
    // Catastrophic mode: read-only, and the allocation bitmaps (which describe nothing read here) are not
    // loaded. The file is handed over by its descriptor, so a name swapped meanwhile changes nothing.
    std::string bytes;
    const int status = runMachineToolOnFile(
        {debugfs, "-c", "-R", std::string("cat /") + kInfoFile, "/dev/fd/3"}, file, bytes, 1024 * 1024);
    ::close(file);
    Error readError;
    const auto value =
        status == 0 && !bytes.empty()
            ? PropertyList::read(
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                  &readError)
            : std::nullopt;
    if (!value || !value->dictionary()) {
        fail(error, kDMErrorNotAContainer,
             "“" + std::string(name) +
                 "” holds no Keelson disk image description (debugfs: " + std::to_string(status) + ")");
        return std::nullopt;
    }
    return *value->dictionary();
}

std::unique_ptr<MachineDiskImage> MachineDiskImage::attach(int folder, std::string_view name, bool readOnly,
                                                           Error* error) {
    return open(folder, name, readOnly, 0, error);
}

std::unique_ptr<MachineDiskImage> MachineDiskImage::attachGrowingTo(int folder, std::string_view name,
                                                                    int64_t size, Error* error) {
    return open(folder, name, false, size, error);
}

int64_t MachineDiskImage::fileSystemSize() const {
    if (_loop < 0)
        return 0;
    // The ext4 superblock, 1024 bytes in: its magic, block count (low word, and the high one of a 64-bit
    // file system) and block size.
    unsigned char block[1024];
    if (::pread(_loop, block, sizeof block, 1024) != static_cast<ssize_t>(sizeof block))
        return 0;
    const auto word = [&](size_t at) {
        return static_cast<uint64_t>(block[at]) | static_cast<uint64_t>(block[at + 1]) << 8 |
               static_cast<uint64_t>(block[at + 2]) << 16 | static_cast<uint64_t>(block[at + 3]) << 24;
    };
    constexpr uint64_t kIncompatible64Bit = 0x80;
    const uint64_t logSize = word(0x18);
    if ((block[0x38] | block[0x39] << 8) != 0xEF53 || logSize > 6)
        return 0;
    const uint64_t blocks = word(0x04) | ((word(0x60) & kIncompatible64Bit) ? word(0x150) << 32 : 0);
    return static_cast<int64_t>(blocks << (10 + logSize));
}

void MachineDiskImage::growFileSystem(std::string_view name) {
    uint64_t device = 0;
    const int64_t before = fileSystemSize();
    // ext4 grows in whole blocks: less than one more is nothing to grow.
    if (::ioctl(_loop, BLKGETSIZE64, &device) != 0 || before <= 0 ||
        static_cast<int64_t>(device) - before < 4096)
        return;
    const std::string path = "/dev/" + _device;
    // resize2fs grows only a file system checked since it was last mounted; 1 is errors corrected.
    const int checked = runMachineTool({"e2fsck", "-f", "-p", path});
    if (checked != 0 && checked != 1) {
        KLLog::error(kLogTag, "The disk image “" + std::string(name) + "” is not grown: e2fsck ended with " +
                                  std::to_string(checked));
        return;
    }
    if (runMachineTool({"resize2fs", path}) != 0) {
        KLLog::error(kLogTag, "The disk image “" + std::string(name) + "” is not grown: resize2fs failed");
        return;
    }
    KLLog::info(kLogTag, "The file system of the disk image “" + std::string(name) + "” grew from " +
                             std::to_string(before) + " to " + std::to_string(fileSystemSize()) + " bytes");
}

std::unique_ptr<MachineDiskImage> MachineDiskImage::open(int folder, std::string_view name, bool readOnly,
                                                         int64_t growTo, Error* error) {
    const int file = openImageFile(folder, name, readOnly ? O_RDONLY : O_RDWR, error);
    if (file < 0)
        return nullptr;
    return openFile(file, name, readOnly, growTo, error);
}

int MachineDiskImage::bindLoopDevice(int device, int file, bool readOnly) {
    loop_config config = loopConfiguration(file, readOnly);
    return ::ioctl(device, LOOP_CONFIGURE, &config) == 0 ? 0 : errno;
}

std::unique_ptr<MachineDiskImage> MachineDiskImage::attachFile(int file, std::string_view name, bool readOnly,
                                                               const LoopBinder& binder, Error* error) {
    const int own = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        fail(error, kDMErrorWriteFailed, "the image “" + std::string(name) + "”: " + posixText(errno));
        return nullptr;
    }
    // Bound for writing only when it was opened for writing.
    const int mode = ::fcntl(own, F_GETFL);
    if (!readOnly && (mode < 0 || (mode & O_ACCMODE) != O_RDWR)) {
        ::close(own);
        fail(error, kDMErrorWriteFailed, "the image “" + std::string(name) + "” is not open for writing");
        return nullptr;
    }
    return openFile(own, name, readOnly, 0, error, &binder);
}

std::unique_ptr<MachineDiskImage> MachineDiskImage::openFile(int file, std::string_view name, bool readOnly,
                                                             int64_t growTo, Error* error,
                                                             const LoopBinder* binder) {
    std::string why;
    // A file root may not stat (another user's FUSE mount, opened by that user) is checked by the loop
    // driver, which binds only a regular file or a block device (which such a mount cannot open: nodev).
    struct stat info {};
    const bool known = ::fstat(file, &info) == 0;
    if (known ? !S_ISREG(info.st_mode) : (errno != EACCES || growTo > 0)) {
        ::close(file);
        fail(error, kDMErrorNotAContainer, "“" + std::string(name) + "” is no disk image file");
        return nullptr;
    }
    if (const auto holder = loopDeviceHolding(file)) {
        ::close(file);
        fail(error, kDMErrorDiskBusy, "“" + std::string(name) + "” is attached already (" + *holder + ")");
        return nullptr;
    }
    // Sparse again: the share gives room only as the backups fill it.
    if (growTo > info.st_size) {
        if (::ftruncate(file, growTo) == 0)
            KLLog::info(kLogTag, "The disk image “" + std::string(name) + "” is now " +
                                     std::to_string(growTo) + " bytes long");
        else
            KLLog::error(kLogTag, "The disk image “" + std::string(name) + "” cannot take " +
                                      std::to_string(growTo) + " bytes: " + posixText(errno));
    }
    std::unique_ptr<MachineDiskImage> image(new MachineDiskImage);
    auto loop = dm::bindLoopDevice(file, readOnly, why, binder);
    // The loop device holds the file from here on.
    ::close(file);
    if (!loop) {
        fail(error, kDMErrorWriteFailed, why);
        return nullptr;
    }
    image->_loop = loop->first;
    image->_device = loop->second;
    if (growTo > 0)
        image->growFileSystem(name);
    auto point = makeMountPoint(why);
    if (!point) {
        fail(error, kDMErrorWriteFailed, why);
        return nullptr;
    }
    if (!mountImage(image->_device, *point, readOnly, why)) {
        ::rmdir(point->c_str());
        fail(error, kDMErrorNotAContainer, why);
        return nullptr;
    }
    image->_mountPoint = *point;
    Error step;
    image->_container = MachineContainer::open(*point, &step);
    const auto volumes = image->_container ? image->_container->volumes() : std::vector<ContainerVolume>{};
    if (volumes.size() != 1) {
        fail(error, kDMErrorNotAContainer, "“" + std::string(name) + "” holds no Keelson disk image");
        return nullptr;
    }
    image->_volume = volumes.front();
    Error readError;
    if (const auto bytes = readWholeFile(*point / kInfoFile, &readError, 1024 * 1024)) {
        const auto value = PropertyList::read(std::span<const uint8_t>(*bytes), &readError);
        if (value && value->dictionary())
            image->_info = *value->dictionary();
    }
    return image;
}

MachineDiskImage::~MachineDiskImage() {
    detach();
}

bool MachineDiskImage::unlock(std::string_view password, Error* error) {
    if (isUnlocked())
        return true;
    if (!_container)
        return fail(error, kDMErrorNotMounted, "the image is detached");
    if (!_container->unlockVolume(_volume.uuid, password, error))
        return false;
    if (const auto opened = _container->volume(_volume.uuid))
        _volume = *opened;
    return true;
}

bool MachineDiskImage::detach(Error* error) {
    if (_loop < 0)
        return true;
    bool ok = true;
    if (_container && _volume.encrypted && _volume.unlocked)
        ok = _container->lockVolume(_volume.uuid, error);
    // The container holds a descriptor of the mount point: it goes before the unmount.
    _container.reset();
    unmountAndRemove(_mountPoint);
    _mountPoint.clear();
    releaseLoopDevice(_loop, _device);
    _loop = -1;
    _volume.unlocked = false;
    return ok;
}

} // namespace kl::dm
