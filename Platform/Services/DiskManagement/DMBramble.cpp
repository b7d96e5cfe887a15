/*
 * Looks up how containers, their stores and their volumes relate, and adds or deletes volumes.
 * Each public method has two routes: with a machine back end in the session, the question or job
 * goes there; otherwise it works on the disk records. Lookups answer at once with 0 or an error
 * code. The two changes build a check, which only reads the records, and a commit, which edits
 * records and folders, and hand both to the manager's start; commit relies on check having passed.
 * On the machine route, startOnMachine gets the check's result and a job instead.
 */
#include "Platform/Services/DiskManagement/DMBramble.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Services/DiskManagement/DiskWork.h"

#include <charconv>

using namespace kl;
using namespace kl::world;
using kl::dm::FolderChanges;
using kl::dm::Outcome;
using kl::dm::prepareLookup;

namespace {

// The least free space in bytes, 1 MiB, that a container needs to take another volume. A store of
// 10,000,000 bytes with 9,000,000 used has 1,000,000 left and is refused; exactly 1,048,576 left
// is accepted.
constexpr int64_t kSmallestVolume = 1'048'576;

// Volumes share the space of their container's store, so the space taken is the sum over their
// content folders. Quotas play no part, and each call asks for the size of every folder again.
int64_t usedBytes(const World& world, const ContainerRecord& container) {
    int64_t used = 0;
    for (const VolumeRecord& volume : container.volumes)
        used += directorySize(volumeContentsPath(world, volume));
    return used;
}

// The number that ends a volume's device name: for "disk3s2" in "disk3" it skips the five
// characters and the "s" and reads 2. The device must be longer than the container's name, since
// substr throws when its start lies past the end. A suffix that is no number leaves 0.
int volumeNumber(const std::string& device, const std::string& container) {
    int number = 0;
    const std::string_view suffix = std::string_view(device).substr(container.size() + 1);
    std::from_chars(suffix.data(), suffix.data() + suffix.size(), number);
    return number;
}

// Finds the whole disk that holds a device, be it a partition, a container or a volume, because
// each location carries its disk's index. No manager, session or disk, unreadable records and an
// unknown device all give an empty string, so callers need not test first.
std::string physicalDiskOf(const std::shared_ptr<DMManager>& manager, const DSDiskRef& disk) {
    const DSSessionRef session = manager ? manager->defaultDSSession() : nullptr;
    if (!session || !disk)
        return {};
    const auto set = loadDisks(*session->world());
    const auto location = set ? set->locate(disk->device()) : std::nullopt;
    return location ? set->disks[location->disk].device : std::string();
}

} // namespace

namespace {

// The session's back end when it is the machine's.
std::shared_ptr<kl::dm::DiskBackend> machineOf(const std::shared_ptr<DMManager>& manager) {
    const DSSessionRef session = manager ? manager->defaultDSSession() : nullptr;
    return session ? session->backend() : nullptr;
}

// A synchronous lookup on the machine that answers one device.
int32_t machineLookup(const std::shared_ptr<DMManager>& manager, const DSDiskRef& disk, DSDiskRef* out,
                      int32_t (kl::dm::DiskBackend::*lookup)(std::string_view, std::string&)) {
    if (!disk)
        return kDMErrorDiskNotFound;
    std::string found;
    // Callers must have found a back end already, since the result of machineOf is not tested
    // here. The temporary shared pointer lasts until the call is over and so keeps the back end
    // alive during it. The member pointer chooses the question, which lets both container lookups
    // share this code.
    if (const int32_t problem = (machineOf(manager).get()->*lookup)(disk->device(), found))
        return problem;
    if (out)
        *out = std::make_shared<DSDisk>(manager->defaultDSSession(), found);
    return 0;
}

} // namespace

int32_t DMBramble::containerForVolume(const DSDiskRef& volume, DSDiskRef* container) const {
    if (machineOf(_manager))
        return machineLookup(_manager, volume, container, &kl::dm::DiskBackend::containerForVolume);
    DSSessionRef session;
    std::optional<DiskSet> set;
    if (const int32_t problem = prepareLookup(_manager, "containerForVolume", session, set))
        return problem;
    const auto location = volume ? set->locate(volume->device()) : std::nullopt;
    if (!location)
        return kDMErrorDiskNotFound;
    // Must come before the lines below: they dereference the partition's container, which an
    // ordinary partition does not have.
    if (location->kind != DeviceLocation::Kind::ContainerVolume)
        return kDMErrorNotInContainer;
    if (container)
        *container = std::make_shared<DSDisk>(
            session, set->disks[location->disk].partitions[location->partition].container->device);
    return 0;
}

int32_t DMBramble::containerForPhysicalStore(const DSDiskRef& disk, DSDiskRef* container) const {
    if (machineOf(_manager))
        return machineLookup(_manager, disk, container, &kl::dm::DiskBackend::containerForPhysicalStore);
    DSSessionRef session;
    std::optional<DiskSet> set;
    if (const int32_t problem = prepareLookup(_manager, "containerForPhysicalStore", session, set))
        return problem;
    const auto location = disk ? set->locate(disk->device()) : std::nullopt;
    if (!location)
        return kDMErrorDiskNotFound;
    // The container's own device is refused too, because the question starts from the partition
    // beneath it. An ordinary partition passes this test and is refused below for having no
    // container.
    if (location->kind != DeviceLocation::Kind::Partition)
        return kDMErrorNotAPhysicalStore;
    const PartitionRecord& partition = set->disks[location->disk].partitions[location->partition];
    if (!partition.container)
        return kDMErrorNotAPhysicalStore;
    if (container)
        *container = std::make_shared<DSDisk>(session, partition.container->device);
    return 0;
}

int32_t DMBramble::volumesForContainer(const DSDiskRef& container, std::vector<DSDiskRef>* volumes) const {
    if (const auto backend = machineOf(_manager)) {
        if (!container)
            return kDMErrorDiskNotFound;
        std::vector<std::string> names;
        if (const int32_t problem = backend->volumesForContainer(container->device(), names))
            return problem;
        if (volumes) {
            volumes->clear();
            for (const std::string& name : names)
                volumes->push_back(std::make_shared<DSDisk>(_manager->defaultDSSession(), name));
        }
        return 0;
    }
    DSSessionRef session;
    std::optional<DiskSet> set;
    if (const int32_t problem = prepareLookup(_manager, "volumesForContainer", session, set))
        return problem;
    const auto location = container ? set->locate(container->device()) : std::nullopt;
    if (!location)
        return kDMErrorDiskNotFound;
    if (location->kind != DeviceLocation::Kind::Container)
        return kDMErrorNotAContainer;
    // The list is replaced, not added to, and stays untouched when the lookup fails. A container
    // without volumes gives an empty list and 0.
    if (volumes) {
        volumes->clear();
        for (const VolumeRecord& volume :
             set->disks[location->disk].partitions[location->partition].container->volumes)
            volumes->push_back(std::make_shared<DSDisk>(session, volume.device));
    }
    return 0;
}

int32_t DMBramble::addVolumeToContainer(const DSDiskRef& container,
                                        const std::shared_ptr<const DMFilesystem>& filesystem,
                                        std::string_view name, const Dictionary& options) {
    const std::string volumeName(name);
    // The options, checked once here: the plan keeps what they mean, not the password itself.
    bool backupRole = false, encrypted = false, optionsValid = true;
    std::optional<std::string> hint;
    std::optional<int64_t> quota;
    // A missing option is fine, but one of the wrong type spoils the whole request. The flag only
    // remembers that here; it becomes kDMErrorInvalidOptions later, so that on the records route
    // an unknown container or a bad name is reported first.
    if (const Value* value = options.find(kDMVolumeRoleBackupKey))
        optionsValid &= value->boolean().has_value(), backupRole = value->boolean().value_or(false);
    // Empty data is valid and means an unencrypted volume; a value that holds no data at all is
    // invalid.
    if (const Value* value = options.find(kDMVolumeCryptoPassdataKey))
        optionsValid &= value->data() != nullptr, encrypted = value->data() && !value->data()->empty();
    if (const Value* value = options.find(kDMVolumeCryptoPassphraseHintKey)) {
        optionsValid &= value->string() != nullptr;
        if (value->string() && !value->string()->empty())
            hint = *value->string();
    }
    if (const Value* value = options.find(kDMVolumeQuotaKey)) {
        // A real number is refused before int64 is asked, so 1.5e9 is invalid although it is
        // whole. Of the integers, 0 passes and -1 does not.
        const auto bytes = value->kind() == Value::Kind::Real ? std::nullopt : value->int64();
        optionsValid &= bytes.has_value() && *bytes >= 0;
        quota = bytes;
    }
    const FileSystemInfo* info = filesystem ? &filesystem->info() : nullptr;

    // The order decides which error is seen: a missing container together with a bad name gives
    // kDMErrorDiskNotFound. The records come in as a parameter instead of being captured, so the
    // same check can run again on newer ones.
    auto check = [container, info, volumeName, optionsValid, quota](const DiskSet& set) -> int32_t {
        const auto location = container ? set.locate(container->device()) : std::nullopt;
        if (!location)
            return kDMErrorDiskNotFound;
        if (location->kind != DeviceLocation::Kind::Container)
            return kDMErrorNotAContainer;
        if (!info)
            return kDMErrorUnknownPersonality;
        if (!info->isContainer)
            return kDMErrorPersonalityNotAllowed;
        if (!isValidVolumeName(volumeName))
            return kDMErrorInvalidName;
        const PartitionRecord& store = set.disks[location->disk].partitions[location->partition];
        // A quota may equal the store's size but not exceed it: on a store of 500,000,000 bytes,
        // 500,000,000 passes and 500,000,001 fails.
        if (!optionsValid || (quota && *quota > store.size))
            return kDMErrorInvalidOptions;
        return 0;
    };
    auto commit = [container, info, volumeName, backupRole, encrypted, hint, quota](const World& world,
                                                                                    DiskSet& set) -> Outcome {
        // The location is used untested, so check must have passed on these same records. The
        // references point into the set, which is how the edits below reach the disk given to
        // saveAndSettle.
        const auto location = set.locate(container->device());
        DiskRecord& disk = set.disks[location->disk];
        PartitionRecord& store = disk.partitions[location->partition];
        ContainerRecord& record = *store.container;
        if (store.size - usedBytes(world, record) < kSmallestVolume)
            return {kDMErrorNotEnoughSpace, 0, std::nullopt};
        // Counts on from the highest number in use, not from how many volumes there are: with s1
        // and s3 present the next is s4, where a count would give s3 twice. An empty container
        // starts at s1.
        int highest = 0;
        for (const VolumeRecord& volume : record.volumes)
            highest = std::max(highest, volumeNumber(volume.device, record.device));
        VolumeRecord volume;
        volume.device = record.device + "s" + std::to_string(highest + 1);
        volume.uuid = newVolumeUUID();
        volume.name = volumeName;
        volume.personality = std::string(info->personality);
        if (backupRole)
            volume.roles.push_back(kVolumeRoleBackup);
        volume.encrypted = encrypted;
        if (encrypted)
            volume.passphraseHint = hint;
        volume.quota = quota;
        FolderChanges folders(world);
        // The volume joins the container's list only after this has succeeded, so a failure
        // returns with the list unchanged.
        if (const int failure = dm::makeMountedVolume(world, set, folders, volume))
            return {kDMErrorWriteFailed, failure, std::nullopt};
        // Copied first because the next line moves the volume away, while the result still has to
        // carry its name.
        const std::string device = volume.device;
        record.volumes.push_back(std::move(volume));
        return dm::saveAndSettle(world, disk, folders, Dictionary{{kDMNewDiskDSDiskRefKey, device}});
    };
    // A full container is refused before the operation starts, and again at the end if it filled meanwhile.
    auto checkWithSpace = [check, container, manager = _manager](const DiskSet& set) -> int32_t {
        // Has to go first, since the lines after it use the location and the container untested.
        // Without a session the space test is left out here, but commit makes its own.
        if (const int32_t problem = check(set))
            return problem;
        const auto location = set.locate(container->device());
        const PartitionRecord& store = set.disks[location->disk].partitions[location->partition];
        const DSSessionRef session = manager->defaultDSSession();
        if (session && store.size - usedBytes(*session->world(), *store.container) < kSmallestVolume)
            return kDMErrorNotEnoughSpace;
        return 0;
    };
    // The lambdas above have only been built, not run, so a null manager can still be turned away
    // here; everything below calls it.
    if (!_manager)
        return kDMErrorSessionUnavailable;
    if (const auto backend = machineOf(_manager)) {
        if (!container)
            return kDMErrorDiskNotFound;
        // The machine needs the password itself, not just the fact that there is one, so this copy
        // carries it and the job below holds a copy too.
        kl::dm::DiskBackend::NewVolume volume{
            volumeName, filesystem ? filesystem->personality() : std::string(), backupRole, {}, hint, quota};
        if (const Value* value = options.find(kDMVolumeCryptoPassdataKey); value && value->data())
            volume.password.assign(value->data()->begin(), value->data()->end());
        // A hint is dropped when there is no password, the same rule commit follows for the
        // records.
        if (volume.password.empty())
            volume.passphraseHint.reset();
        // With invalid options the back end is not asked at all. The problem is not returned from
        // here but goes to startOnMachine along with the job.
        const int32_t problem =
            optionsValid ? backend->checkAddVolume(container->device(), volume) : kDMErrorInvalidOptions;
        return _manager->startOnMachine(
            container, "Adding volume “" + volumeName + "”", problem,
            [device = container->device(), volume](kl::dm::DiskBackend& machine, Dictionary& result,
                                                   std::string& detail) {
                return machine.addVolume(device, volume, result, detail);
            },
            false);
    }
    return _manager->start({"addVolume", container, physicalDiskOf(_manager, container), false,
                            "Adding volume “" + volumeName + "”", checkWithSpace, commit});
}

// Removes one volume from its container, the folder first and the record after it. The options are
// not looked at.
int32_t DMBramble::deleteVolume(const DSDiskRef& volume, const std::optional<Dictionary>&) {
    auto check = [volume](const DiskSet& set) -> int32_t {
        const auto location = volume ? set.locate(volume->device()) : std::nullopt;
        if (!location)
            return kDMErrorDiskNotFound;
        if (location->kind != DeviceLocation::Kind::ContainerVolume)
            return kDMErrorNotInContainer;
        // A volume with the system role counts as in use and is refused before anything is
        // touched. The dereference relies on the kind test above.
        if (set.volume(*location)->hasRole(kVolumeRoleSystem))
            return kDMErrorVolumeInUse;
        return 0;
    };
    auto commit = [volume](const World& world, DiskSet& set) -> Outcome {
        const auto location = set.locate(volume->device());
        DiskRecord& disk = set.disks[location->disk];
        ContainerRecord& container = *disk.partitions[location->partition].container;
        FolderChanges folders(world);
        // Discarding comes before the erase for two reasons: the index in location is good only
        // until then, and a failure here returns with the volume still on the list.
        if (const int failure =
                folders.discard(volumeContentsPath(world, container.volumes[location->volume])))
            return {kDMErrorWriteFailed, failure, std::nullopt};
        container.volumes.erase(container.volumes.begin() + static_cast<std::ptrdiff_t>(location->volume));
        return dm::saveAndSettle(world, disk, folders);
    };
    if (!_manager)
        return kDMErrorSessionUnavailable;
    if (const auto backend = machineOf(_manager)) {
        if (!volume)
            return kDMErrorDiskNotFound;
        std::string container;
        // The container's name is thrown away; the lookup serves as the check, and only its error
        // code is passed on as the problem.
        const int32_t problem = backend->containerForVolume(volume->device(), container);
        return _manager->startOnMachine(
            volume, "Deleting volume " + volume->device(), problem,
            [device = volume->device()](kl::dm::DiskBackend& machine, Dictionary&, std::string& detail) {
                return machine.deleteVolume(device, detail);
            },
            false);
    }
    // The volume may still be null here, unlike on the machine route: physicalDiskOf then gives an
    // empty name, the text shows "?" and check answers kDMErrorDiskNotFound.
    return _manager->start({"deleteVolume", volume, physicalDiskOf(_manager, volume), false,
                            "Deleting volume " + (volume ? volume->device() : std::string("?")), check,
                            commit});
}
