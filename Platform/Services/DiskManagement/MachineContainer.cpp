/*
 * Keeps volumes as folders inside a mounted Linux file system, described by extended attributes
 * and, when they have a password, encrypted by the kernel's fscrypt. A folder is a container once
 * its root carries a UUID attribute; opening checks that mark and keeps a descriptor of the root,
 * from which the volume operations find their way by relative opens. Adding and deleting do their
 * work under dotted names that the listing passes over, so one rename makes a volume appear or
 * vanish. Locking and unlocking leave the folder alone: they remove the volume's key from the file
 * system or add it.
 */
#include "Platform/Services/DiskManagement/MachineContainer.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/PasswordHash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fscrypt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kl::dm {

namespace fs = std::filesystem;

namespace {

// This name and the attribute names below are the on-disk format: changing one makes existing
// containers or their volumes' properties impossible to find.
constexpr char kVolumesFolder[] = ".keelson-volumes";
constexpr char kContainerAttribute[] = "user.keelson.container";
constexpr char kNameAttribute[] = "user.keelson.name";
constexpr char kRoleAttribute[] = "user.keelson.role";
constexpr char kQuotaAttribute[] = "user.keelson.quota";
constexpr char kHintAttribute[] = "user.keelson.hint";
// "pbkdf2-sha512:ITERATIONS:SALT:KEY-IDENTIFIER", both in hexadecimal: how to make the key again and
// which key the kernel must report for it. Neither tells the password.
constexpr char kCryptoAttribute[] = "user.keelson.crypto";
// Used for new volumes only. The count is stored in each volume's record, so changing it here
// leaves existing volumes unlockable.
constexpr int kIterations = 200'000;

Error failure(int32_t number, std::string why) {
    return Error(kDiskManagementErrorDomain, number, Dictionary{{kDebugDescriptionKey, std::move(why)}});
}

// Returns false so that a bool method can return the call itself; methods with an optional result
// put std::nullopt after it with a comma. The caller may pass no error to fill.
bool fail(Error* error, int32_t number, std::string why) {
    if (error)
        *error = failure(number, std::move(why));
    return false;
}

// Two lower-case digits a byte, high half first: 47 gives digits[2] and digits[15], "2f".
// Identifiers are compared as such text, so the case matters.
std::string hex(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// The reverse of hex: "2f" gives 2 * 16 + 15 = 47. An odd length, an upper-case digit or another
// character gives nullopt; an empty text gives no bytes.
std::optional<std::vector<uint8_t>> unhex(std::string_view text) {
    if (text.size() % 2)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto digit = [](char c) -> int {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

// A value longer than the buffer makes the call fail and so looks the same as a missing attribute.
// The value has no terminator, hence the explicit size.
std::optional<std::string> attribute(int fd, const char* name) {
    char buffer[1024];
    const ssize_t size = ::fgetxattr(fd, name, buffer, sizeof buffer);
    if (size < 0)
        return std::nullopt;
    return std::string(buffer, static_cast<size_t>(size));
}

bool setAttribute(int fd, const char* name, std::string_view value) {
    return ::fsetxattr(fd, name, value.data(), value.size(), 0) == 0;
}

// Owns one descriptor for a scope. It may hold -1, so a failed open can be wrapped first and
// tested afterwards.
struct Closer {
    int fd = -1;
    explicit Closer(int descriptor)
        : fd(descriptor) {}
    ~Closer() {
        if (fd >= 0)
            ::close(fd);
    }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
};

// Resolves one name below an open folder. A symbolic link or anything that is not a folder fails
// here instead of being followed.
int openFolder(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A UUID in the form volume UUIDs have: nothing else is a volume's folder name.
bool isVolumeName(std::string_view name) {
    // 32 hexadecimal digits and 4 dashes, in groups of 8-4-4-4-12. A slash or a dot does not pass,
    // so a name given by a caller stays one entry of the volumes folder, and ".adding-" or
    // ".deleting-" names are not taken for volumes.
    if (name.size() != 36)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

// Removes a folder's contents below a descriptor without following links; 0 or an errno.
int removeContents(int folder) {
    // closedir closes the descriptor the listing was made from; the duplicate leaves the caller's
    // own open for the unlinkat calls.
    DIR* listing = ::fdopendir(::dup(folder));
    if (!listing)
        return errno;
    int result = 0;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Tried as a file first, which removes a link itself and not its target. EISDIR or EPERM
        // is the answer for a folder, which is then emptied and removed below.
        if (::unlinkat(folder, name.c_str(), 0) == 0)
            continue;
        if (errno != EISDIR && errno != EPERM) {
            // One entry that cannot be removed does not stop the rest; the last errno met is what
            // the caller gets.
            result = errno;
            continue;
        }
        const int child = openFolder(folder, name.c_str());
        if (child < 0) {
            result = errno;
            continue;
        }
        if (const int inner = removeContents(child))
            result = inner;
        ::close(child);
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
            result = errno;
    }
    ::closedir(listing);
    return result;
}

// The 64-byte key of a password (AES-256-XTS takes 64 bytes); empty when libcrypto cannot make it.
std::vector<uint8_t> deriveKey(std::string_view password, const std::vector<uint8_t>& salt, int iterations) {
    return world::deriveKeySHA512(password, salt, iterations, 64).value_or(std::vector<uint8_t>{});
}

// Adds the key to the file system; its identifier, or nullopt with errno set.
std::optional<std::string> addKey(int fd, const std::vector<uint8_t>& key) {
    // deriveKey reports failure as an empty key. errno is set here because the caller puts its
    // text into the error message.
    if (key.empty()) {
        errno = ELIBACC;
        return std::nullopt;
    }
    // The kernel expects the raw key directly behind the structure, in one block. The vector
    // starts out zeroed, which the reserved fields require.
    std::vector<uint8_t> buffer(sizeof(fscrypt_add_key_arg) + key.size());
    auto* argument = reinterpret_cast<fscrypt_add_key_arg*>(buffer.data());
    argument->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    argument->raw_size = static_cast<__u32>(key.size());
    std::memcpy(buffer.data() + sizeof(fscrypt_add_key_arg), key.data(), key.size());
    const int result = ::ioctl(fd, FS_IOC_ADD_ENCRYPTION_KEY, argument);
    // The kernel works out the identifier from the key and writes it into the argument, so it is
    // read before the buffer, which also holds the raw key, is wiped.
    const std::string identifier = hex(argument->key_spec.u.identifier, FSCRYPT_KEY_IDENTIFIER_SIZE);
    std::fill(buffer.begin(), buffer.end(), 0);
    if (result != 0)
        return std::nullopt;
    return identifier;
}

enum class Removal { Done, FilesBusy, Failed };

// A key whose files are still open is only partly removed: those files stay readable until it is asked
// again once they are closed.
Removal removeKey(int fd, const std::string& identifier) {
    const auto bytes = unhex(identifier);
    // The identifier may come from a stored attribute. Its length is checked before the copy into
    // the fixed-size field, and a malformed one never reaches the kernel.
    if (!bytes || bytes->size() != FSCRYPT_KEY_IDENTIFIER_SIZE)
        return Removal::Failed;
    fscrypt_remove_key_arg argument{};
    argument.key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    std::memcpy(argument.key_spec.u.identifier, bytes->data(), bytes->size());
    if (::ioctl(fd, FS_IOC_REMOVE_ENCRYPTION_KEY, &argument) != 0)
        return Removal::Failed;
    return (argument.removal_status_flags & FSCRYPT_KEY_REMOVAL_STATUS_FLAG_FILES_BUSY) ? Removal::FilesBusy
                                                                                        : Removal::Done;
}

// FSCRYPT_KEY_STATUS_ABSENT, _PRESENT or _INCOMPLETELY_REMOVED; absent when it cannot be asked.
uint32_t keyStatus(int fd, const std::string& identifier) {
    const auto bytes = unhex(identifier);
    if (!bytes || bytes->size() != FSCRYPT_KEY_IDENTIFIER_SIZE)
        return FSCRYPT_KEY_STATUS_ABSENT;
    fscrypt_get_key_status_arg argument{};
    argument.key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    std::memcpy(argument.key_spec.u.identifier, bytes->data(), bytes->size());
    return ::ioctl(fd, FS_IOC_GET_ENCRYPTION_KEY_STATUS, &argument) == 0 ? argument.status
                                                                         : FSCRYPT_KEY_STATUS_ABSENT;
}

bool keyPresent(int fd, const std::string& identifier) {
    // A key that is only partly removed does not count as present.
    return keyStatus(fd, identifier) == FSCRYPT_KEY_STATUS_PRESENT;
}

struct CryptoRecord {
    int iterations = 0;
    std::vector<uint8_t> salt;
    std::string identifier;
};

// Reads the stored record back. A missing attribute, another scheme, a wrong number of fields, a
// count below 1 or a bad salt all give nullopt. The identifier is taken as it stands; removeKey
// and keyStatus check it when they use it.
std::optional<CryptoRecord> cryptoRecord(int fd) {
    const auto text = attribute(fd, kCryptoAttribute);
    if (!text)
        return std::nullopt;
    std::vector<std::string> fields;
    size_t start = 0;
    // Takes the text before each colon; the rest after the last one is added below. Three colons
    // therefore give the four fields expected.
    for (size_t at; (at = text->find(':', start)) != std::string::npos; start = at + 1)
        fields.push_back(text->substr(start, at - start));
    fields.push_back(text->substr(start));
    if (fields.size() != 4 || fields[0] != "pbkdf2-sha512")
        return std::nullopt;
    CryptoRecord record;
    // Text that does not start with a number becomes 0 and is refused by the check below.
    record.iterations = std::atoi(fields[1].c_str());
    auto salt = unhex(fields[2]);
    if (record.iterations < 1 || !salt)
        return std::nullopt;
    record.salt = std::move(*salt);
    record.identifier = fields[3];
    return record;
}

} // namespace

// Closes the root when the last holder of the shared pointer lets go, which also covers the early
// returns of open.
struct MachineContainer::Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::optional<MachineContainer> MachineContainer::open(const fs::path& mountPoint, Error* error) {
    MachineContainer container;
    container._root = std::make_shared<Descriptor>();
    container._root->fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (container._root->fd < 0)
        return fail(error, kDMErrorDiskNotFound, "no folder at " + mountPoint.string()), std::nullopt;
    // The mark is what tells a container from an ordinary folder, and its value becomes the
    // container's UUID.
    const auto uuid = attribute(container._root->fd, kContainerAttribute);
    if (!uuid || !isVolumeName(*uuid))
        return fail(error, kDMErrorNotAContainer, mountPoint.string() + " holds no Keelson container"),
               std::nullopt;
    container._uuid = *uuid;
    container._mountPoint = mountPoint;
    return container;
}

std::optional<MachineContainer> MachineContainer::create(const fs::path& mountPoint, Error* error) {
    Closer root(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0)
        return fail(error, kDMErrorDiskNotFound, "no folder at " + mountPoint.string()), std::nullopt;
    if (attribute(root.fd, kContainerAttribute))
        return fail(error, kDMErrorAlreadyMounted, mountPoint.string() + " is a container already"),
               std::nullopt;
    // A volumes folder that exists already is accepted: an earlier attempt may have stopped before
    // the mark was set.
    if (::mkdirat(root.fd, kVolumesFolder, 0755) != 0 && errno != EEXIST)
        return fail(error, kDMErrorWriteFailed, std::string("volumes folder: ") + std::strerror(errno)),
               std::nullopt;
    // The mark comes last, so a folder that carries it has its volumes folder too. Without that
    // order, open could accept a container in which no volume can be added.
    if (!setAttribute(root.fd, kContainerAttribute, world::newVolumeUUID()))
        return fail(error, kDMErrorWriteFailed, std::string("container mark: ") + std::strerror(errno)),
               std::nullopt;
    ::fsync(root.fd);
    return open(mountPoint, error);
}

// An empty list stands both for no volumes and for a folder that cannot be read.
std::vector<ContainerVolume> MachineContainer::volumes() const {
    std::vector<ContainerVolume> found;
    Closer folder(openFolder(_root->fd, kVolumesFolder));
    if (folder.fd < 0)
        return found;
    DIR* listing = ::fdopendir(::dup(folder.fd));
    if (!listing)
        return found;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing))
        if (isVolumeName(entry->d_name))
            names.emplace_back(entry->d_name);
    ::closedir(listing);
    // readdir promises no order; sorting by UUID gives the same list each time.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        if (auto one = volume(name))
            found.push_back(std::move(*one));
    return found;
}

std::optional<ContainerVolume> MachineContainer::volume(std::string_view uuid) const {
    if (!isVolumeName(uuid))
        return std::nullopt;
    Closer folder(openFolder(_root->fd, kVolumesFolder));
    // A failed first open is passed on as -1, so one test covers both folders.
    Closer volume(folder.fd < 0 ? -1 : openFolder(folder.fd, std::string(uuid).c_str()));
    if (volume.fd < 0)
        return std::nullopt;
    ContainerVolume result;
    result.uuid = std::string(uuid);
    // Extended attributes are not encrypted by fscrypt, so name, role, quota and hint can be read
    // while the volume is locked. A volume without a name attribute goes by its UUID.
    result.name = attribute(volume.fd, kNameAttribute).value_or(result.uuid);
    if (const auto role = attribute(volume.fd, kRoleAttribute); role && !role->empty())
        result.roles.push_back(*role);
    if (const auto quota = attribute(volume.fd, kQuotaAttribute))
        result.quota = std::atoll(quota->c_str());
    result.passphraseHint = attribute(volume.fd, kHintAttribute);
    if (const auto crypto = cryptoRecord(volume.fd)) {
        result.encrypted = true;
        // Encryption is told from the record on the volume, the lock state from the kernel: the
        // volume is unlocked while the file system holds the key with this identifier.
        result.unlocked = keyPresent(volume.fd, crypto->identifier);
    }
    result.path = _mountPoint / kVolumesFolder / result.uuid;
    return result;
}

// Builds the volume under a hidden name: folder, attributes, then key, policy and record if there
// is a password. The final rename gives it its UUID name, and volumes() cannot list it before
// that.
std::optional<ContainerVolume> MachineContainer::addVolume(const NewContainerVolume& options, Error* error) {
    // The limit is in bytes, not characters, and stays well below what attribute can read back.
    if (options.name.empty() || options.name.size() > 255 || options.name.find('\0') != std::string::npos)
        return fail(error, kDMErrorInvalidName, "volume name"), std::nullopt;
    if (options.quota && *options.quota < 0)
        return fail(error, kDMErrorInvalidOptions, "negative quota"), std::nullopt;
    Closer folder(openFolder(_root->fd, kVolumesFolder));
    if (folder.fd < 0)
        return fail(error, kDMErrorWriteFailed, std::string("volumes folder: ") + std::strerror(errno)),
               std::nullopt;
    const std::string uuid = world::newVolumeUUID();
    const std::string hidden = ".adding-" + uuid;
    if (::mkdirat(folder.fd, hidden.c_str(), 0755) != 0)
        return fail(error, kDMErrorWriteFailed, std::string("new volume: ") + std::strerror(errno)),
               std::nullopt;
    auto undo = [&](std::string why) {
        // Saved first, because the clean-up calls below may change errno before the message is
        // made.
        const int saved = errno;
        if (Closer half(openFolder(folder.fd, hidden.c_str())); half.fd >= 0)
            removeContents(half.fd);
        ::unlinkat(folder.fd, hidden.c_str(), AT_REMOVEDIR);
        fail(error, kDMErrorWriteFailed, why + ": " + std::strerror(saved));
        return std::optional<ContainerVolume>();
    };
    Closer volume(openFolder(folder.fd, hidden.c_str()));
    if (volume.fd < 0)
        return undo("new volume");
    bool written = setAttribute(volume.fd, kNameAttribute, options.name);
    // Each step runs only if the one before succeeded, so errno still belongs to the first failure
    // when undo reads it.
    if (written && options.backupRole)
        written = setAttribute(volume.fd, kRoleAttribute, "Backup");
    if (written && options.quota)
        written = setAttribute(volume.fd, kQuotaAttribute, std::to_string(*options.quota));
    if (!written)
        return undo("volume attributes");
    // An empty password means a volume without encryption; a hint is then not stored either.
    if (!options.password.empty()) {
        std::vector<uint8_t> salt(32);
        try {
            world::fillWithRandomBytes(salt.data(), salt.size());
        } catch (const std::runtime_error&) {
            return undo("salt (no random bytes)");
        }
        auto key = deriveKey(options.password, salt, kIterations);
        const auto identifier = addKey(volume.fd, key);
        // The kernel has its own copy by now, so the key is wiped on success and failure alike,
        // before the result is looked at.
        std::fill(key.begin(), key.end(), 0);
        if (!identifier)
            return undo("encryption key (does the file system have the encrypt feature?)");
        // A policy can be set only on an empty folder, so this must come before anything is put
        // into the volume. It names the key by identifier, which is why the key is added first.
        fscrypt_policy_v2 policy{};
        policy.version = FSCRYPT_POLICY_V2;
        policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
        policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
        policy.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
        // Cannot be nullopt: the text was made by hex from exactly as many bytes as are copied
        // here.
        const auto bytes = unhex(*identifier);
        std::memcpy(policy.master_key_identifier, bytes->data(), FSCRYPT_KEY_IDENTIFIER_SIZE);
        if (::ioctl(volume.fd, FS_IOC_SET_ENCRYPTION_POLICY, &policy) != 0) {
            // Keys belong to the file system, not to a folder, so the container's root serves for
            // removal as well as the volume does.
            removeKey(_root->fd, *identifier);
            return undo("encryption policy");
        }
        // What unlockVolume needs to repeat the derivation and check its outcome. With 200000
        // iterations, a 32-byte salt and a 16-byte identifier it has 13 + 1 + 6 + 1 + 64 + 1 + 32
        // = 118 characters, well within the buffer of attribute.
        const std::string record = "pbkdf2-sha512:" + std::to_string(kIterations) + ":" +
                                   hex(salt.data(), salt.size()) + ":" + *identifier;
        if (!setAttribute(volume.fd, kCryptoAttribute, record) ||
            (options.passphraseHint && !options.passphraseHint->empty() &&
             !setAttribute(volume.fd, kHintAttribute, *options.passphraseHint))) {
            removeKey(_root->fd, *identifier);
            return undo("encryption record");
        }
    }
    ::fsync(volume.fd);
    // The volume is synced before the rename and its parent after it, so that a name that lasts
    // belongs to a finished volume. The key stays added: a new encrypted volume starts out
    // unlocked.
    if (::renameat(folder.fd, hidden.c_str(), folder.fd, uuid.c_str()) != 0)
        return undo("new volume's name");
    ::fsync(folder.fd);
    return this->volume(uuid);
}

bool MachineContainer::deleteVolume(std::string_view uuid, Error* error) {
    if (!isVolumeName(uuid))
        return fail(error, kDMErrorDiskNotFound, "no such volume");
    Closer folder(openFolder(_root->fd, kVolumesFolder));
    if (folder.fd < 0)
        return fail(error, kDMErrorDiskNotFound, "no volumes folder");
    const std::string name(uuid), aside = ".deleting-" + name;
    // Out of sight at once; what is left after a crash is removed by the next deletion's owner by hand.
    if (::renameat(folder.fd, name.c_str(), folder.fd, aside.c_str()) != 0)
        return fail(error, errno == ENOENT ? kDMErrorDiskNotFound : kDMErrorWriteFailed,
                    std::strerror(errno));
    // Read before anything is removed, since the record goes with the folder and the key can be
    // named only through it.
    std::optional<CryptoRecord> crypto;
    if (Closer volume(openFolder(folder.fd, aside.c_str())); volume.fd >= 0) {
        crypto = cryptoRecord(volume.fd);
        if (const int problem = removeContents(volume.fd))
            return fail(error, kDMErrorWriteFailed, std::strerror(problem));
    }
    if (::unlinkat(folder.fd, aside.c_str(), AT_REMOVEDIR) != 0)
        return fail(error, kDMErrorWriteFailed, std::strerror(errno));
    // Last, once no file needs the key. The outcome is not reported, as the volume itself is
    // already gone.
    if (crypto)
        removeKey(_root->fd, crypto->identifier);
    return true;
}

// The password is never compared with anything stored. It is turned into a key, the kernel names
// that key, and the name must match the one in the volume's record.
bool MachineContainer::unlockVolume(std::string_view uuid, std::string_view password, Error* error) {
    Closer folder(openFolder(_root->fd, kVolumesFolder));
    Closer volume(folder.fd < 0 || !isVolumeName(uuid) ? -1
                                                       : openFolder(folder.fd, std::string(uuid).c_str()));
    if (volume.fd < 0)
        return fail(error, kDMErrorDiskNotFound, "no such volume");
    const auto crypto = cryptoRecord(volume.fd);
    if (!crypto)
        return fail(error, kDMErrorInvalidOptions, "the volume is not encrypted");
    // Salt and iteration count come from the volume's record, not from the current constant, or
    // volumes made with another count would get a different key.
    auto key = deriveKey(password, crypto->salt, crypto->iterations);
    const auto identifier = addKey(volume.fd, key);
    std::fill(key.begin(), key.end(), 0);
    if (!identifier)
        return fail(error, kDMErrorWriteFailed, std::string("key not added: ") + std::strerror(errno));
    if (*identifier != crypto->identifier) {
        // Another password makes another key: take it out again.
        removeKey(_root->fd, *identifier);
        return fail(error, kDMErrorWrongPassword, "wrong password");
    }
    return true;
}

bool MachineContainer::lockVolume(std::string_view uuid, Error* error) {
    // Outlives the block below, at whose end both descriptors are closed; only then is the key
    // asked to go.
    std::optional<CryptoRecord> crypto;
    {
        Closer folder(openFolder(_root->fd, kVolumesFolder));
        Closer volume(
            folder.fd < 0 || !isVolumeName(uuid) ? -1 : openFolder(folder.fd, std::string(uuid).c_str()));
        if (volume.fd < 0)
            return fail(error, kDMErrorDiskNotFound, "no such volume");
        crypto = cryptoRecord(volume.fd);
    }
    if (!crypto)
        return fail(error, kDMErrorInvalidOptions, "the volume is not encrypted");
    // Asked on the container's root, which the key does not cover: an open descriptor of the volume would
    // keep its folder, and the names in it, readable.
    // Files still open in the volume (a backup's last descriptors being closed) keep it readable: asked again
    // for a moment, then said, never reported as locked while it is not.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Checked before each attempt, so a volume that is locked already succeeds, and so does
        // one whose key went during the last wait.
        if (keyStatus(_root->fd, crypto->identifier) == FSCRYPT_KEY_STATUS_ABSENT)
            return true;
        switch (removeKey(_root->fd, crypto->identifier)) {
        case Removal::Done:
            return true;
        case Removal::Failed:
            return fail(error, kDMErrorWriteFailed, std::string("key not removed: ") + std::strerror(errno));
        case Removal::FilesBusy:
            ::syncfs(_root->fd);
            ::usleep(20'000);
            // Leaves the switch, not the loop. Written-out data lets the kernel drop files that
            // are no longer open; 50 rounds of 20 ms make about one second of waiting, besides the
            // time the syncs take.
            break;
        }
    }
    // The removal has been asked for but is incomplete. Calling lockVolume again after the files
    // are closed can finish it.
    return fail(error, kDMErrorVolumeInUse,
                "files in the volume are still open: it stays readable until they close");
}

} // namespace kl::dm
