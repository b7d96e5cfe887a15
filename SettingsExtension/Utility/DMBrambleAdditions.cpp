/*
 * Prepares volumes in containers: looks up a container or its single volume, builds the options
 * for a new backup volume, and starts adding or deleting one. The lookups answer directly. Adding
 * and deleting first announce the start to the manager's delegate, then call the service, and
 * queue a finished callback themselves only when the operation could not start.
 */
#include "SettingsExtension/Utility/DMBrambleAdditions.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Services/DiskManagement/DMFilesystem.h"

#include <vector>

using namespace kl;

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool isValidUTF8(std::string_view text) {
    size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        size_t length = 1;
        // Worked example: C3 A9 has lead C3, so length 2 and point 3; the next byte makes it (3 <<
        // 6) | 0x29 = 0xE9, which is at least 0x80 and passes. C0 80 gives point 0, below 0x80,
        // and is refused as overlong.
        uint32_t point = lead, lowest = 0;
        if (lead >= 0xF0 && lead < 0xF8) {
            length = 4, point = lead & 0x07u, lowest = 0x10000;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3, point = lead & 0x0Fu, lowest = 0x800;
        } else if (lead >= 0xC0 && lead < 0xE0) {
            length = 2, point = lead & 0x1Fu, lowest = 0x80;
        } else if (lead >= 0x80) {
            // Bytes 80 to BF only continue a character, and F8 upwards never occur in UTF-8.
            return false;
        }
        // index is below size() here, so the subtraction cannot wrap, and the loop below stays
        // inside the text.
        if (text.size() - index < length)
            return false;
        for (size_t next = 1; next < length; ++next) {
            const auto byte = static_cast<unsigned char>(text[index + next]);
            if ((byte & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (byte & 0x3Fu);
        }
        if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        index += length;
    }
    return true;
}

void announceStart(DMManager& manager, const DSDiskRef& disk) {
    if (const auto delegate = manager.delegate())
        delegate->dmAsyncStartedForDisk(disk);
}

// An operation that did not start still finishes later, as a running one would, so the caller always sees
// its start first. The job keeps the manager and the disk alive until it has run; a manager that is done by
// then has no delegate and tells nobody.
void finishUnstarted(DMManager& manager, const DSDiskRef& disk, int32_t mainError) {
    // shared_from_this() requires a manager that is already owned by a shared pointer. The disk is
    // captured by value because the caller's reference may be gone when the job runs.
    MainActor::shared().enqueue(Job([manager = manager.shared_from_this(), disk, mainError] {
        if (const auto delegate = manager->delegate())
            delegate->dmAsyncFinishedForDisk(disk, mainError, 0, std::nullopt);
    }));
}

} // namespace

DSDiskRef kl_containerForVolume(const DMBramble& bramble, const DSDiskRef& volume, Error* error) {
    DSDiskRef container;
    if (const int32_t result = bramble.containerForVolume(volume, &container)) {
        if (error)
            *error = kl_errorWithDMDiskErrorType(result);
        return nullptr;
    }
    return container;
}

DSDiskRef kl_brambleVolumeRefFromDiskRef(const DMBramble& bramble, const DSDiskRef& disk) {
    if (!disk)
        return nullptr;
    DSDiskRef container;
    if (bramble.containerForPhysicalStore(disk, &container) != 0)
        return disk;
    // From here on the disk is known to be a physical store, so failures give null: returning the
    // disk would pass the store off as a volume. With two volumes there is no telling which one is
    // meant.
    std::vector<DSDiskRef> volumes;
    if (bramble.volumesForContainer(container, &volumes) == 0 && volumes.size() == 1)
        return volumes.front();
    return nullptr;
}

std::optional<Dictionary> kl_brambleBackupVolumeOptions(const std::optional<std::string>& password,
                                                        const std::optional<std::string>& hint,
                                                        std::optional<int64_t> quota) {
    Dictionary options{{kDMVolumeRoleBackupKey, true}};
    // An empty password counts as none, and its hint goes with it: password "" with hint "pet"
    // leaves just the role and any quota.
    if (password && !password->empty()) {
        if (!isValidUTF8(*password))
            return std::nullopt;
        options.set(kDMVolumeCryptoPassdataKey, Data(password->begin(), password->end()));
        // A hint only means something for an encrypted volume.
        if (hint && !hint->empty())
            options.set(kDMVolumeCryptoPassphraseHintKey, *hint);
    }
    // Only presence is tested, so a quota of 0 is handed on as 0 and not treated as no limit.
    if (quota)
        options.set(kDMVolumeQuotaKey, *quota);
    return options;
}

void kl_addBrambleVolumeToContainer(DMBramble& bramble, const DSDiskRef& container, std::string_view name,
                                    std::string_view personality, const std::optional<std::string>& password,
                                    const std::optional<std::string>& hint, std::optional<int64_t> quota,
                                    DMManager& diskManager) {
    // Announced before the options are built, so that a password failure also comes after a start.
    announceStart(diskManager, container);
    const std::optional<Dictionary> options = kl_brambleBackupVolumeOptions(password, hint, quota);
    if (!options) {
        KL_LOG_MESSAGE(1, std::nullopt, "Failed to UTF8 encode password!");
        finishUnstarted(diskManager, container, kDMErrorPasswordEncodingFailed);
        return;
    }
    const auto filesystem = DMFilesystem::filesystemForPersonality(personality);
    // Zero means the operation is running and its finish comes through the delegate; finishing it
    // here as well would report it twice.
    if (const int32_t result = bramble.addVolumeToContainer(container, filesystem, name, *options))
        finishUnstarted(diskManager, container, result);
}

void kl_deleteBrambleVolume(DMBramble& bramble, const DSDiskRef& volume, DMManager& diskManager) {
    announceStart(diskManager, volume);
    // As with adding, only a nonzero result is finished here.
    if (const int32_t result = bramble.deleteVolume(volume, std::nullopt))
        finishUnstarted(diskManager, volume, result);
}
