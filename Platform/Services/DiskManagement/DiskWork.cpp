/*
 * Changes disks on two sides that must agree: folders on the file system and the written disk
 * description. Folder changes take effect at once and are kept in a journal; saving the
 * description then decides whether that journal is settled or played backwards. Mounting and
 * unmounting run this whole path under the world's lock, from loading the disks to the save.
 * Lookups share a preparation step that finds the session and reads its disks.
 */
#include "Platform/Services/DiskManagement/DiskWork.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"

#include <cerrno>

namespace kl::dm {

namespace fs = std::filesystem;
using namespace kl::world;

namespace {
constexpr std::string_view kLogTag = "DiskManagement";
}

// Lets callers simply return on an error: rollback and commit both set _done, so this acts when
// neither has run.
FolderChanges::~FolderChanges() {
    if (!_done)
        rollback();
}

int FolderChanges::discard(const fs::path& folder) {
    std::error_code code;
    if (!fs::exists(folder, code))
        return 0;
    // A fresh UUID keeps several discards apart. The rename works only within one file system;
    // when it fails, its errno is returned and nothing is recorded.
    const fs::path aside = _world.volumeStoreDirectory() / (".discarded-" + newVolumeUUID());
    fs::rename(folder, aside, code);
    if (code)
        return code.value();
    _changes.push_back({Change::Kind::Discarded, folder, aside});
    return 0;
}

int FolderChanges::make(const fs::path& folder) {
    std::error_code code;
    // An existing folder must not enter the journal as Made, because rollback deletes a made
    // folder with everything in it.
    if (fs::exists(folder, code))
        return EEXIST;
    fs::create_directories(folder, code);
    if (code)
        return code.value();
    _changes.push_back({Change::Kind::Made, folder, {}});
    return 0;
}

int FolderChanges::move(const fs::path& from, const fs::path& to) {
    std::error_code code;
    if (fs::exists(to, code)) {
        // An empty leftover (a crash between the steps of an earlier move) may go; anything else stays.
        if (!fs::is_directory(to, code) || !fs::is_empty(to, code))
            return EEXIST;
        fs::remove(to, code);
    }
    // A missing source counts as an empty volume: the target is created and recorded as Made, so
    // undoing removes it instead of renaming it back.
    if (!fs::exists(from, code)) {
        fs::create_directories(to, code);
        if (code)
            return code.value();
        _changes.push_back({Change::Kind::Made, to, {}});
        return 0;
    }
    fs::rename(from, to, code);
    if (code)
        return code.value();
    _changes.push_back({Change::Kind::Moved, from, to});
    return 0;
}

void FolderChanges::rollback() {
    _done = true;
    // Newest first. After discard(X) and make(X), the new X is removed and then the old one is
    // renamed back; in the other order the restored contents could be deleted.
    for (auto it = _changes.rbegin(); it != _changes.rend(); ++it) {
        std::error_code code;
        switch (it->kind) {
        case Change::Kind::Discarded:
            fs::rename(it->to, it->from, code);
            break;
        case Change::Kind::Made:
            fs::remove_all(it->from, code);
            break;
        case Change::Kind::Moved:
            fs::rename(it->to, it->from, code);
            break;
        }
        if (code)
            KLLog::error(kLogTag, "Could not undo a change of “" + _world.relativeName(it->from) +
                                      "”: " + code.message());
    }
    _changes.clear();
}

void FolderChanges::commit() {
    _done = true;
    for (const Change& change : _changes) {
        // Made and moved folders already stand where they belong. A failed removal below is logged
        // and not returned, since the description is written by then.
        if (change.kind != Change::Kind::Discarded)
            continue;
        std::error_code code;
        fs::remove_all(change.to, code);
        if (code)
            KLLog::error(kLogTag, "Discarded contents left in “" + _world.relativeName(change.to) +
                                      "”: " + code.message());
    }
    _changes.clear();
}

// Walks from the error down its underlying errors to the first POSIX one; EIO stands in when there
// is none.
int errnoOf(const Error& error) {
    for (const Error* current = &error; current; current = current->underlyingError())
        if (current->domain() == kPOSIXErrorDomain)
            return static_cast<int>(current->code());
    return EIO;
}

Outcome saveAndSettle(const World& world, const DiskRecord& disk, FolderChanges& folders, Dictionary result) {
    Error error;
    if (!saveDisk(world, disk, &error)) {
        KLLog::error(kLogTag, "Disk change not written: " + error.localizedDescription());
        folders.rollback();
        return {kDMErrorWriteFailed, errnoOf(error), std::nullopt};
    }
    folders.commit();
    return {0, 0, std::move(result)};
}

int makeMountedVolume(const World& world, const DiskSet& set, FolderChanges& folders, VolumeRecord& volume) {
    volume.mountName = set.uniqueMountName(world, volume.name);
    return folders.make(volumeMountPoint(world, volume));
}

bool holdsSystemVolume(const DiskRecord& disk) {
    // A set of this one disk lends its walk over volumes.
    DiskSet single{{disk}};
    for (const DeviceLocation& location : single.volumes())
        if (single.volume(location)->hasRole(kVolumeRoleSystem))
            return true;
    return false;
}

int32_t changeMount(const World& world, const std::string& device, bool mount) {
    Error error;
    // Declared before folders and so destroyed after it: an undo on an early return still runs
    // under the lock.
    const auto held = world.lock(&error);
    if (!held)
        return kDMErrorWriteFailed;
    auto set = loadDisks(world, &error);
    if (!set)
        return kDMErrorWorldUnreadable;
    const auto location = set->locate(device);
    // Points into set, so the mount name changed below is part of the record saved at the end.
    VolumeRecord* volume = location ? set->volume(*location) : nullptr;
    if (!volume)
        return location ? kDMErrorNotAVolume : kDMErrorDiskNotFound;
    if (volume->hasRole(kVolumeRoleSystem))
        return kDMErrorVolumeInUse;
    FolderChanges folders(world);
    const fs::path store = world.volumeStoreDirectory() / volume->uuid;
    if (mount) {
        if (volume->mountName)
            return kDMErrorAlreadyMounted;
        volume->mountName = set->uniqueMountName(world, volume->name);
        if (const int code = folders.move(store, volumeMountPoint(world, *volume))) {
            KLLog::error(kLogTag, "Could not mount " + device + ": " +
                                      std::error_code(code, std::generic_category()).message());
            return kDMErrorWriteFailed;
        }
    } else {
        if (!volume->mountName)
            return kDMErrorNotMounted;
        // Taken before the reset, while the volume still has its mount name.
        const fs::path mountPoint = volumeMountPoint(world, *volume);
        volume->mountName.reset();
        if (const int code = folders.move(mountPoint, store)) {
            KLLog::error(kLogTag, "Could not unmount " + device + ": " +
                                      std::error_code(code, std::generic_category()).message());
            return kDMErrorWriteFailed;
        }
    }
    return saveAndSettle(world, set->disks[location->disk], folders).mainError;
}

int32_t prepareLookup(const std::shared_ptr<DMManager>& manager, std::string_view operation,
                      DSSessionRef& session, std::optional<DiskSet>& set) {
    session = manager ? manager->defaultDSSession() : nullptr;
    if (!session)
        return kDMErrorSessionUnavailable;
    // Containers and logical volume groups are a world's; the machine's have no such lookups yet.
    if (!session->world())
        return kDMErrorUnsupportedScheme;
    // A fault set for this operation becomes the result before the disks are read, and set is left
    // as it was.
    if (const auto fault = session->world()->takeFault(kFaultService, operation))
        return static_cast<int32_t>(*fault);
    Error error;
    set = loadDisks(*session->world(), &error);
    if (!set) {
        KLLog::error("DiskManagement", "Disks not read: " + error.localizedDescription());
        return kDMErrorWorldUnreadable;
    }
    return 0;
}

} // namespace kl::dm
