/*
 * Carries out partitioning and erasing of disks in the background and reports each step to a
 * delegate. An operation first picks its route: a session with a machine back end goes through
 * startOnMachine, otherwise a plan made of a check and a commit goes to start. Both routes refuse
 * bad requests at once with an error number, mark the disk busy, then spawn a coroutine on the
 * shared pool. That coroutine does the work, clears the busy mark and sends the finish callback,
 * with every callback passing through deliver. The busy set is shared by all managers, while
 * session, delegate and done flag belong to one manager under its mutex.
 */
#include "Platform/Services/DiskManagement/DMManager.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/Services/DiskManagement/DiskWork.h"
#include "Platform/Services/World/FileSystems.h"

#include <cerrno>
#include <set>

namespace fs = std::filesystem;
using namespace kl;
using namespace kl::world;
using kl::dm::FolderChanges;
using kl::dm::OperationPlan;
using kl::dm::Outcome;

namespace {

constexpr std::string_view kLogTag = "DiskManagement";
// 200 MiB, as 200 × 1,048,576 = 209,715,200. A GPT disk must hold this plus kSmallestVolume,
// 210,763,776 bytes in total, or partitionDisk refuses it.
constexpr int64_t kEFISize = 209'715'200;
constexpr int64_t kSmallestVolume = 1'048'576;

// Disks with an operation running, by world and physical disk: one operation per disk at a time.
std::mutex& busyMutex() {
    // Guards busyDisks. Hold it for the set access alone: deliver may run delegate code on the
    // same thread, and that code may start another operation, which takes this mutex again.
    static std::mutex mutex;
    return mutex;
}
std::set<std::string>& busyDisks() {
    static std::set<std::string> disks;
    return disks;
}

// What a world operation needs after start has returned. The shared pointers keep the manager and
// world alive until the coroutine ends, even if the caller drops its own.
struct Running {
    std::shared_ptr<DMManager> manager;
    std::shared_ptr<World> world;
    OperationPlan plan;
    // World root, a newline and the whole disk's device name. It must be the very string inserted
    // in start, since runOperation erases by it.
    std::string busyKey;
    double stepSeconds = 0;
};

// Applies the plan under the world lock, from a freshly loaded disk set. Every failure comes back
// as an Outcome with a non-zero mainError, so that runOperation still reaches its cleanup and the
// finish callback.
Outcome commit(Running& running) {
    const World& world = *running.world;
    if (const auto fault = world.takeFault(dm::kFaultService, running.plan.faultName))
        return {static_cast<int32_t>(*fault), 0, std::nullopt};
    Error error;
    // Held until return, so the load, the second check and the commit see one state of the disks.
    // Loading before taking the lock would let another change slip in between and be overwritten.
    const auto held = world.lock(&error);
    if (!held)
        return {kDMErrorWriteFailed, dm::errnoOf(error), std::nullopt};
    auto set = loadDisks(world, &error);
    if (!set) {
        KLLog::error(kLogTag, "Disks not read: " + error.localizedDescription());
        return {kDMErrorWorldUnreadable, 0, std::nullopt};
    }
    // The world may have changed since the operation was asked for.
    if (const int32_t problem = running.plan.check(*set))
        return {problem, 0, std::nullopt};
    // An exception escaping from here would skip the busy cleanup in runOperation, leaving the
    // disk refused as busy from then on.
    try {
        return running.plan.commit(world, *set);
    } catch (const std::exception& exception) {
        KLLog::error(kLogTag, std::string("Disk operation failed: ") + exception.what());
        return {kDMErrorWriteFailed, EIO, std::nullopt};
    }
}

// Takes the shared pointer by value so that the coroutine owns its state across the sleeps. The
// disks are not touched until the three waits are over; with a step of 0.5 seconds, commit runs
// after about 1.5 seconds.
Task<void> runOperation(std::shared_ptr<Running> running) {
    DMManager& manager = *running->manager;
    const DSDiskRef disk = running->plan.disk;
    // Plans that clear announcesStart have callers that announce the start themselves; announcing
    // it here too would report it twice.
    if (running->plan.announcesStart)
        manager.deliver([disk](DMAsyncDelegate& delegate) { delegate.dmAsyncStartedForDisk(disk); });
    manager.deliver([disk](DMAsyncDelegate& delegate) { delegate.dmAsyncProgressForDisk(disk, true, 0); });
    if (!running->plan.message.empty())
        manager.deliver([disk, message = running->plan.message](DMAsyncDelegate& delegate) {
            delegate.dmAsyncMessageForDisk(disk, message, Dictionary{});
        });
    for (const float percent : {10.0f, 40.0f, 70.0f}) {
        co_await kl::sleep(running->stepSeconds);
        manager.deliver([disk, percent](DMAsyncDelegate& delegate) {
            delegate.dmAsyncProgressForDisk(disk, false, percent);
        });
    }
    Outcome outcome = commit(*running);
    if (outcome.mainError == 0)
        manager.deliver(
            [disk](DMAsyncDelegate& delegate) { delegate.dmAsyncProgressForDisk(disk, false, 100); });
    {
        // The mark goes before the finish callback is delivered. A delegate that starts its next
        // operation on this disk from that callback would otherwise get kDMErrorDiskBusy.
        std::lock_guard lock(busyMutex());
        busyDisks().erase(running->busyKey);
    }
    manager.deliver([disk, outcome = std::move(outcome)](DMAsyncDelegate& delegate) {
        delegate.dmAsyncFinishedForDisk(disk, outcome.mainError, outcome.detailError, outcome.result);
    });
}

// Where an operation's disk is, for the checks: 0 and the location, or an error number.
int32_t locateDisk(const DiskSet& set, const DSDiskRef& disk, DeviceLocation& location) {
    // A null disk takes the same path as an unknown device, so the plan checks need no null test
    // of their own. The location is written only on success.
    const auto found = disk ? set.locate(disk->device()) : std::nullopt;
    if (!found)
        return kDMErrorDiskNotFound;
    location = *found;
    return 0;
}

// Wraps a copy of the record in a one-disk set so that DiskSet can list its volumes. The first
// error number stays in `failure` and stops further discards; a value already non-zero on entry
// means nothing is discarded.
void discardVolumesOf(const World& world, const DiskRecord& disk, FolderChanges& folders, int& failure) {
    DiskSet single{{disk}};
    for (const DeviceLocation& location : single.volumes())
        if (!failure)
            failure = folders.discard(volumeContentsPath(world, *single.volume(location)));
}

VolumeRecord freshVolume(std::string device, std::string_view name, const FileSystemInfo& info) {
    VolumeRecord volume;
    volume.device = std::move(device);
    volume.uuid = newVolumeUUID();
    volume.name = std::string(name);
    volume.personality = std::string(info.personality);
    return volume;
}

// A partition formatted with `info`: a plain volume, or a container store with one volume.
int formatPartition(const World& world, const DiskSet& set, FolderChanges& folders,
                    PartitionRecord& partition, std::string_view name, const FileSystemInfo& info) {
    // The old records are dropped first, so that a partition that changes from container to plain
    // volume, or back, does not keep both.
    partition.volume.reset();
    partition.container.reset();
    VolumeRecord volume;
    if (info.isContainer) {
        ContainerRecord container;
        // The container gets the next unused disk number and its volume is slice 1 of it: if the
        // next number is 5, they are disk5 and disk5s1. The number comes from `set`, so records
        // being replaced must have left the set before this call.
        container.device = "disk" + std::to_string(set.nextDeviceNumber());
        container.uuid = newVolumeUUID();
        volume = freshVolume(container.device + "s1", name, info);
        // The volume is mounted before it is attached to the partition. On failure the partition
        // is left with neither volume nor container, and its content kind is unchanged.
        if (const int failure = dm::makeMountedVolume(world, set, folders, volume))
            return failure;
        container.volumes.push_back(std::move(volume));
        partition.content = PartitionContent::ContainerStore;
        partition.container = std::move(container);
    } else {
        volume = freshVolume(partition.device, name, info);
        if (const int failure = dm::makeMountedVolume(world, set, folders, volume))
            return failure;
        partition.content = PartitionContent::Volume;
        partition.volume = std::move(volume);
    }
    return 0;
}

// An operation on the machine's disks: the back end does the work, on a worker thread; the callbacks are
// those of a world operation.
struct MachineRunning {
    std::shared_ptr<DMManager> manager;
    std::shared_ptr<dm::DiskBackend> backend;
    DSDiskRef disk;
    std::string busyKey;
    std::string message;
    // Returns 0 or an error number, fills the dictionary with the result and the string with a
    // technical detail for the log.
    std::function<int32_t(dm::DiskBackend&, Dictionary&, std::string&)> work;
    bool announcesStart = true;
};

// The machine counterpart of runOperation. It has no timed steps: progress goes from indeterminate
// straight to 100, and the latter is sent only on success.
Task<void> runMachineOperation(std::shared_ptr<MachineRunning> running) {
    DMManager& manager = *running->manager;
    const DSDiskRef disk = running->disk;
    if (running->announcesStart)
        manager.deliver([disk](DMAsyncDelegate& delegate) { delegate.dmAsyncStartedForDisk(disk); });
    manager.deliver([disk](DMAsyncDelegate& delegate) { delegate.dmAsyncProgressForDisk(disk, true, 0); });
    manager.deliver([disk, message = running->message](DMAsyncDelegate& delegate) {
        delegate.dmAsyncMessageForDisk(disk, message, Dictionary{});
    });
    Dictionary result;
    std::string detail;
    // Starts as a failure, so that work that throws before returning a number is still reported as
    // an error.
    int32_t error = kDMErrorWriteFailed;
    try {
        error = running->work(*running->backend, result, detail);
    } catch (const std::exception& exception) {
        detail = exception.what();
    }
    if (error != 0)
        KLLog::error(kLogTag, running->message + " failed: " + DMUnlocalizedTechnicalErrorString(error) +
                                  (detail.empty() ? std::string() : " (" + detail + ")"));
    else
        manager.deliver(
            [disk](DMAsyncDelegate& delegate) { delegate.dmAsyncProgressForDisk(disk, false, 100); });
    {
        std::lock_guard lock(busyMutex());
        busyDisks().erase(running->busyKey);
    }
    std::optional<Dictionary> dictionary;
    // The result is passed on only for a success; after an error the delegate gets no dictionary,
    // even if the work had begun to fill one.
    if (error == 0)
        dictionary = std::move(result);
    manager.deliver([disk, error, dictionary = std::move(dictionary)](DMAsyncDelegate& delegate) {
        delegate.dmAsyncFinishedForDisk(disk, error, 0, dictionary);
    });
    // Makes this function a coroutine, which it would not be otherwise, as it awaits nothing.
    co_return;
}

} // namespace

int32_t DMManager::startOnMachine(const DSDiskRef& disk, std::string message, int32_t problem,
                                  std::function<int32_t(dm::DiskBackend&, Dictionary&, std::string&)> work,
                                  bool announcesStart) {
    const DSSessionRef session = defaultDSSession();
    if (!session || isDone() || !session->backend())
        return kDMErrorSessionUnavailable;
    // The caller has already run its checks, but a missing session takes precedence over their
    // result. `disk` is dereferenced below, so a caller passing 0 here must pass a non-null disk.
    if (problem != 0)
        return problem;
    auto running = std::make_shared<MachineRunning>();
    // The whole disk is the key, so two slices of one disk exclude each other. The "machine"
    // prefix takes the place that the world root has in the keys of start.
    running->busyKey = "machine\n" + session->backend()->wholeDiskOf(disk->device());
    {
        std::lock_guard lock(busyMutex());
        // The insert both tests and claims in one step under the lock. From here to the spawn
        // there is no other error return, so the coroutine is left to remove the mark.
        if (!busyDisks().insert(running->busyKey).second)
            return kDMErrorDiskBusy;
    }
    running->manager = shared_from_this();
    running->backend = session->backend();
    running->disk = disk;
    running->message = std::move(message);
    running->work = std::move(work);
    running->announcesStart = announcesStart;
    kl::spawn(ConcurrentPool::shared(), &runMachineOperation, std::move(running));
    return 0;
}

std::shared_ptr<DMManager> DMManager::create() {
    kl::dm::registerErrorDescriptions();
    if (auto world = World::current(); world && world->takeFault(dm::kFaultService, "managerCreate"))
        return nullptr;
    // The constructor is private, which rules out make_shared. The object must be owned by a
    // shared_ptr because the operations call shared_from_this.
    return std::shared_ptr<DMManager>(new DMManager());
}

DSSessionRef DMManager::defaultDSSession() const {
    std::lock_guard lock(_mutex);
    return _session;
}

void DMManager::setDefaultDSSession(DSSessionRef session) {
    std::lock_guard lock(_mutex);
    _session = std::move(session);
}

std::shared_ptr<DMAsyncDelegate> DMManager::delegate() const {
    std::lock_guard lock(_mutex);
    // After done this stays null, even if setDelegate is called again. Otherwise it returns a
    // strong reference, which keeps the delegate alive for the length of a callback, or null if it
    // has gone.
    return _done ? nullptr : _delegate.lock();
}

void DMManager::setDelegate(const std::shared_ptr<DMAsyncDelegate>& delegate) {
    std::lock_guard lock(_mutex);
    _delegate = delegate;
}

// Does not stop running operations: they still commit and release their disks, but deliver finds
// no delegate. There is no way back, as nothing resets the flag.
void DMManager::done() {
    std::lock_guard lock(_mutex);
    _done = true;
    _delegate.reset();
    _session.reset();
}

bool DMManager::isDone() const {
    std::lock_guard lock(_mutex);
    return _done;
}

// Sends a callback to the delegate on the session's run loop, or directly on the calling thread if
// there is no session or run loop. No manager lock is held during the callback, so the delegate
// may call the manager again.
void DMManager::deliver(std::function<void(DMAsyncDelegate&)> callback) {
    auto self = shared_from_this();
    const DSSessionRef session = defaultDSSession();
    Executor* runLoop = session ? session->runLoop() : nullptr;
    auto job = [self, callback = std::move(callback)] {
        // The delegate is looked up when the job runs, not when it is queued. A call to done in
        // between therefore drops callbacks that are already waiting.
        if (auto delegate = self->delegate())
            callback(*delegate);
    };
    if (runLoop)
        runLoop->enqueue(Job(std::move(job)));
    else
        job();
}

// Checks the plan on the calling thread and, if it passes, claims the disk and spawns
// runOperation. The plan's check sees a set loaded without the world lock, so its verdict is only
// an early answer; commit repeats it.
int32_t DMManager::start(OperationPlan plan) {
    const DSSessionRef session = defaultDSSession();
    if (!session || isDone() || !session->world())
        return kDMErrorSessionUnavailable;
    auto world = session->world();
    // The ".start" fault fails the call at once, with no callback. The plain fault name is taken
    // later in commit and arrives through the finish callback.
    if (const auto fault = world->takeFault(dm::kFaultService, plan.faultName + ".start"))
        return static_cast<int32_t>(*fault);
    Error error;
    const auto set = loadDisks(*world, &error);
    if (!set) {
        KLLog::error(kLogTag, "Disks not read: " + error.localizedDescription());
        return kDMErrorWorldUnreadable;
    }
    if (const int32_t problem = plan.check(*set))
        return problem;
    auto running = std::make_shared<Running>();
    // Built before `world` and `plan` are moved into the running state below, because both are
    // read here.
    running->busyKey = world->root().string() + "\n" + plan.busyDisk;
    {
        std::lock_guard lock(busyMutex());
        if (!busyDisks().insert(running->busyKey).second)
            return kDMErrorDiskBusy;
    }
    const auto description = world->description();
    running->stepSeconds = description ? description->operationStepSeconds : 0;
    running->manager = shared_from_this();
    running->world = std::move(world);
    running->plan = std::move(plan);
    kl::spawn(ConcurrentPool::shared(), &runOperation, std::move(running));
    return 0;
}

int32_t DMManager::partitionDisk(const DSDiskRef& disk, DMPartitionScheme scheme,
                                 std::string_view personality, std::string_view name) {
    // This route returns in any case, so the world plan further down is for sessions without a
    // back end.
    if (const DSSessionRef session = defaultDSSession(); session && session->backend()) {
        if (!disk)
            return kDMErrorDiskNotFound;
        // A backup disk boots nothing: the machine makes GPT maps only.
        const int32_t problem =
            scheme != DMPartitionScheme::GPT
                ? kDMErrorUnsupportedScheme
                : session->backend()->checkPartitionDisk(disk->device(), personality, name);
        return startOnMachine(
            disk, "Partitioning " + disk->device() + " with one " + std::string(personality) + " volume",
            problem,
            [device = disk->device(), personality = std::string(personality),
             name = std::string(name)](dm::DiskBackend& backend, Dictionary& result, std::string& detail) {
                return backend.partitionDiskGPT(device, personality, name, result, detail);
            });
    }
    const FileSystemInfo* info = fileSystemForPersonality(personality);
    const std::string volumeName(name);
    // The order decides which error wins: a disk with a system volume gives kDMErrorVolumeInUse
    // even if the personality is unknown too. Captures are by value, since the check runs again on
    // the worker after this call has returned.
    auto check = [disk, info, volumeName, scheme](const DiskSet& set) -> int32_t {
        DeviceLocation location;
        if (const int32_t problem = locateDisk(set, disk, location))
            return problem;
        const DiskRecord& whole = set.disks[location.disk];
        if (dm::holdsSystemVolume(whole))
            return kDMErrorVolumeInUse;
        if (!info)
            return kDMErrorUnknownPersonality;
        if (!isValidVolumeName(volumeName))
            return kDMErrorInvalidName;
        const int64_t needed = (scheme == DMPartitionScheme::GPT ? kEFISize : 0) + kSmallestVolume;
        if (whole.size < needed)
            return kDMErrorNotEnoughSpace;
        return 0;
    };
    auto commit = [disk, info, volumeName, scheme](const World& world, DiskSet& set) -> Outcome {
        DeviceLocation location;
        // The result can be ignored and `info` used without a test: the plan's check has just
        // passed on this same set, and it refuses a missing disk and an unknown personality.
        locateDisk(set, disk, location);
        DiskRecord& whole = set.disks[location.disk];
        FolderChanges folders(world);
        int failure = 0;
        // Must come before the partitions are cleared, because the volumes whose folders are to go
        // are found through those records.
        discardVolumesOf(world, whole, folders, failure);
        if (failure)
            return {kDMErrorWriteFailed, failure, std::nullopt};
        whole.partitions.clear();
        whole.logicalVolumeGroups.clear();
        whole.scheme = scheme == DMPartitionScheme::GPT ? PartitionScheme::GPT : PartitionScheme::MBR;
        Array entries;
        int64_t remaining = whole.size;
        if (scheme == DMPartitionScheme::GPT) {
            whole.partitions.push_back({whole.device + "s1", kEFISize, PartitionContent::EFI});
            // The data partition gets the rest of the disk. A GPT disk of 1,000,000,000 bytes
            // leaves 790,284,800 for it; with MBR it gets the full size.
            remaining -= kEFISize;
        }
        // The number follows from the partitions already in the map: with GPT the EFI partition is
        // s1 and this one s2, with MBR this one is s1.
        PartitionRecord data{whole.device + "s" + std::to_string(whole.partitions.size() + 1), remaining};
        if ((failure = formatPartition(world, set, folders, data, volumeName, *info)))
            return {kDMErrorWriteFailed, failure, std::nullopt};
        whole.partitions.push_back(std::move(data));
        for (const PartitionRecord& partition : whole.partitions)
            entries.push_back(partition.device);
        return dm::saveAndSettle(world, whole, folders,
                                 Dictionary{{kDMNewMapEntriesDSDiskRefsKey, std::move(entries)}});
    };
    // Any device on the disk resolves to the whole disk's name, so operations on different slices
    // share one busy key. If the lookup finds nothing the name stays empty, and the check in start
    // refuses the disk before the key is built.
    std::string busy;
    if (const DSSessionRef session = defaultDSSession(); session && disk)
        if (const auto set = loadDisks(*session->world()))
            if (const auto location = set->locate(disk->device()))
                busy = set->disks[location->disk].device;
    return start({"partition", disk, busy, true,
                  "Partitioning " + (disk ? disk->device() : std::string("?")) + " with one " +
                      std::string(personality) + " volume",
                  check, commit});
}

int32_t DMManager::eraseVolume(const DSDiskRef& disk, std::string_view name, std::string_view personality) {
    if (const DSSessionRef session = defaultDSSession(); session && session->backend()) {
        if (!disk)
            return kDMErrorDiskNotFound;
        return startOnMachine(
            disk, "Erasing " + disk->device() + " as " + std::string(personality),
            session->backend()->checkErase(disk->device(), personality, name),
            [device = disk->device(), personality = std::string(personality),
             name = std::string(name)](dm::DiskBackend& backend, Dictionary& result, std::string& detail) {
                return backend.erase(device, personality, name, result, detail);
            });
    }
    const FileSystemInfo* info = fileSystemForPersonality(personality);
    const std::string volumeName(name);
    auto check = [disk, info, volumeName](const DiskSet& set) -> int32_t {
        using Kind = DeviceLocation::Kind;
        DeviceLocation location;
        if (const int32_t problem = locateDisk(set, disk, location))
            return problem;
        const DiskRecord& whole = set.disks[location.disk];
        // Only partitions, container volumes and logical volumes get past this test; the commit
        // relies on that when it treats everything else as a partition.
        if (location.kind == Kind::WholeDisk || location.kind == Kind::Container)
            return kDMErrorNotAVolume;
        if (location.kind == Kind::Partition) {
            const PartitionRecord& partition = whole.partitions[location.partition];
            if (partition.content == PartitionContent::EFI ||
                partition.content == PartitionContent::PhysicalVolume)
                return kDMErrorNotAVolume;
            // Erasing a container's partition would take all volumes in it, so one system volume
            // among them blocks the erase.
            if (partition.container)
                for (const VolumeRecord& volume : partition.container->volumes)
                    if (volume.hasRole(kVolumeRoleSystem))
                        return kDMErrorVolumeInUse;
        }
        if (const VolumeRecord* volume = set.volume(location); volume && volume->hasRole(kVolumeRoleSystem))
            return kDMErrorVolumeInUse;
        if (!info)
            return kDMErrorUnknownPersonality;
        // A container volume can only take a container personality, a logical volume only a plain
        // one. A partition can take either, as formatPartition builds whichever is asked for.
        if ((location.kind == Kind::ContainerVolume && !info->isContainer) ||
            (location.kind == Kind::LogicalVolume && info->isContainer))
            return kDMErrorPersonalityNotAllowed;
        if (!isValidVolumeName(volumeName))
            return kDMErrorInvalidName;
        return 0;
    };
    auto commit = [disk, info, volumeName](const World& world, DiskSet& set) -> Outcome {
        using Kind = DeviceLocation::Kind;
        DeviceLocation location;
        locateDisk(set, disk, location);
        DiskRecord& whole = set.disks[location.disk];
        FolderChanges folders(world);
        int failure = 0;
        if (location.kind == Kind::ContainerVolume || location.kind == Kind::LogicalVolume) {
            // A reference into the set, so the assignment at the end of this branch replaces the
            // record in place. The device name carries over to the new record, while UUID, name
            // and personality are fresh.
            VolumeRecord& volume = *set.volume(location);
            if ((failure = folders.discard(volumeContentsPath(world, volume))))
                return {kDMErrorWriteFailed, failure, std::nullopt};
            VolumeRecord erased = freshVolume(volume.device, volumeName, *info);
            volume.mountName.reset(); // its name is free again
            if ((failure = dm::makeMountedVolume(world, set, folders, erased)))
                return {kDMErrorWriteFailed, failure, std::nullopt};
            volume = std::move(erased);
        } else {
            PartitionRecord& partition = whole.partitions[location.partition];
            // A temporary disk record with just this partition limits the discard to its own
            // volumes; passing `whole` would discard those of its neighbours too.
            DiskRecord onlyPartition;
            onlyPartition.partitions.push_back(partition);
            discardVolumesOf(world, onlyPartition, folders, failure);
            if (failure)
                return {kDMErrorWriteFailed, failure, std::nullopt};
            // Free the old names and device numbers before the new volume takes its own.
            partition.volume.reset();
            partition.container.reset();
            partition.content = PartitionContent::Free;
            if ((failure = formatPartition(world, set, folders, partition, volumeName, *info)))
                return {kDMErrorWriteFailed, failure, std::nullopt};
        }
        return dm::saveAndSettle(world, whole, folders,
                                 Dictionary{{kDMNewDiskIdentifierKey, disk->device()}});
    };
    std::string busy;
    if (const DSSessionRef session = defaultDSSession(); session && disk)
        if (const auto set = loadDisks(*session->world()))
            if (const auto location = set->locate(disk->device()))
                busy = set->disks[location->disk].device;
    return start({"erase", disk, busy, true,
                  "Erasing " + (disk ? disk->device() : std::string("?")) + " as " + std::string(personality),
                  check, commit});
}
