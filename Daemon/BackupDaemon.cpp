#include "Daemon/BackupDaemon.h"

#include "Daemon/BackupError.h"
#include "Daemon/DiskArrivals.h"
#include "Daemon/FileDescriptor.h"
#include "Daemon/MachineDestination.h"
#include "Daemon/MachineNetworkImage.h"
#include "Daemon/MachineSources.h"
#include "Daemon/NetworkDiskImage.h"
#include "Daemon/OpenAsUser.h"
#include "Daemon/ShareMount.h"
#include "Daemon/SnapshotEngine.h"
#include "Daemon/SnapshotVerifier.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Keelson/WorldVolumes.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Services/DiskManagement/DiskBackend.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/NetConnect/NetBackend.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "Platform/Services/Preferences/PreferencesWatcher.h"
#include "Platform/Services/World/World.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <linux/magic.h>
#include <map>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace kl::daemon {

namespace fs = std::filesystem;

namespace {

constexpr char kLogKey[] = "BackupDaemon";
// Automatic work held off by a suspension, or by battery power, is looked at again this often.
constexpr double kDeferralSeconds = 60;
constexpr double kSuspensionRetrySeconds = 15;

// Gives the names that clients read in the status for the engine's steps. Starting, Stopping and
// Verifying are no engine steps and are written elsewhere. The last return covers a value outside
// the enum, which the switch leaves unhandled.
std::string_view phaseName(SnapshotProgress::Step step) {
    switch (step) {
    case SnapshotProgress::Step::Preparing:
        return "Preparing";
    case SnapshotProgress::Step::Thinning:
        return "Thinning";
    case SnapshotProgress::Step::Copying:
        return "Copying";
    case SnapshotProgress::Step::Finishing:
        return "Finishing";
    }
    return "Preparing";
}

Dictionary phaseEntry(std::string_view activity, std::string_view name, Date startedAt) {
    return Dictionary{{status::kActivity, std::string(activity)},
                      {status::kName, std::string(name)},
                      {status::kStartedAt, startedAt}};
}

std::optional<Date> dateOf(const Dictionary& entry, std::string_view key) {
    return entry.value(key).date();
}

// Whether `path` lies inside `folder` once both are resolved (links and ".." included).
bool isInside(const fs::path& path, const fs::path& folder) {
    std::error_code code;
    const fs::path resolved = fs::weakly_canonical(path, code);
    if (code)
        return false;
    const fs::path base = fs::weakly_canonical(folder, code);
    if (code)
        return false;
    // Compares component by component, not character by character: for the folder /vol/Backup,
    // /vol/Backup/a is inside and /vol/Backup2 is not. A folder counts as inside itself, which
    // validateDiskImagePassword uses to test two paths for equality.
    const auto [end, _] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    return end == base.end();
}

// The password check's answer for a disk image's error. A damaged image answers the image's own 79, which
// the protocol has no name for and the pane reads as a failed check.
int32_t resultForImageError(const Error& error, int64_t otherwise) {
    int64_t result = otherwise;
    if (error.domain() == kDiskImageErrorDomain) {
        switch (static_cast<DiskImageErrorCode>(error.code())) {
        case DiskImageErrorCode::NotFound:
            result = kKeelsondResultNotFound;
            break;
        case DiskImageErrorCode::IOError:
        case DiskImageErrorCode::AlreadyExists:
            result = kKeelsondResultIOError;
            break;
        case DiskImageErrorCode::Busy:
            result = kKeelsondResultBusy;
            break;
        case DiskImageErrorCode::InvalidArgument:
            result = kKeelsondResultInvalidArgument;
            break;
        case DiskImageErrorCode::WrongPassword:
            result = kKeelsondResultAuthenticationError;
            break;
        case DiskImageErrorCode::Damaged:
            result = static_cast<int64_t>(DiskImageErrorCode::Damaged);
            break;
        }
    }
    return static_cast<int32_t>(result);
}

} // namespace

// Where a destination's backups go for one activity, and what to undo afterwards (release).
struct BackupDaemon::Resolved {
    BackupDestination destination;
    std::string displayName;
    SnapshotStore store;
    std::shared_ptr<KLDiskImage> image; // attached for this activity (network destinations)
    std::shared_ptr<ShareMount> share;  // network destinations; unmounted afterwards if mounted for this one
    // A machine's container volume: locked afterwards when encrypted, unmounted when mounted for it.
    std::shared_ptr<MachineDestinationVolume> machineVolume;
    std::optional<int64_t> volumeQuota; // the destination volume's own (a container volume's)
    // A machine's image file on the share: locked and detached afterwards, before the share is unmounted.
    std::shared_ptr<MachineNetworkImage> machineImage;
};

namespace {

// The file system that held a machine destination's container volume the last time it was found.
constexpr char kContainerStoreUUIDKey[] = "ContainerStoreUUID";

} // namespace

// The status path is built from the member _options, because the parameter has been moved from by
// then; _options must therefore be declared before _status. _startedAt serves the scheduler as the
// earliest point from which an interval is counted.
BackupDaemon::BackupDaemon(Options options)
    : _options(std::move(options))
    , _configuration(std::make_unique<KLConfiguration>())
    , _status(_options.world->root() / "daemon" / "status.plist")
    , _startedAt(Date::now()) {}

BackupDaemon::~BackupDaemon() {
    stop();
}

bool BackupDaemon::start(Error* error) {
    // Never through a link: the world may belong to a user and the daemon to root.
    Error folderError;
    if (!openDirectoryNoFollow(_status.path().parent_path(), true, &folderError)) {
        if (error)
            *error = Error(kPOSIXErrorDomain, folderError.code(),
                           Dictionary{{kLocalizedDescriptionKey, "The status folder cannot be made: " +
                                                                     folderError.localizedDescription()}});
        return false;
    }
    _status.loadPrevious();
    applyConfiguration();
    _status.flush();
    Error watchError;
    auto self = this;
    _watcher = PreferencesWatcher::start(
        _options.world->prefsDirectory(),
        [self](const std::string& domain) {
            if (KLConfiguration::isConfigurationDomain(domain))
                self->configurationChanged();
        },
        ConcurrentPool::shared(), &watchError);
    if (!_watcher)
        KL_LOG_MESSAGE(1, kLogKey, "Configuration changes are not watched: %@",
                       watchError.localizedDescription());
    // On a machine a user expects a backup soon after plugging the backup disk in, when one is due.
    const auto disks = _options.world->isMachine() ? dm::currentDiskBackend() : nullptr;
    {
        std::lock_guard lock(_mutex);
        _stopping = false;
        _started = true;
        _watchesDisks = disks != nullptr;
        _disksChanged = _watchesDisks; // the first look is what is here at the start
    }
    if (disks)
        _diskObservation = disks->observe([self] {
            {
                std::lock_guard lock(self->_mutex);
                self->_disksChanged = true;
                self->_wake = true;
            }
            self->_changed.notify_all();
        });
    _scheduler = std::thread([this] { schedulerLoop(); });
    KL_LOG_MESSAGE(0, kLogKey, "keelsond %d serves the world “%@”", static_cast<int64_t>(::getpid()),
                   _options.world->root().string());
    return true;
}

void BackupDaemon::beginStopping() {
    {
        std::lock_guard lock(_mutex);
        if (!_started)
            return;
        _stopping = true;
        _cancel = true;
    }
    _changed.notify_all();
}

void BackupDaemon::stop() {
    {
        std::lock_guard lock(_mutex);
        if (!_started)
            return;
        _started = false;
        _stopping = true;
        _cancel = true;
    }
    _changed.notify_all();
    // The watcher's callbacks reach this object; none runs once it is gone. The same holds for the disks'.
    _watcher.reset();
    _diskObservation.reset();
    if (_scheduler.joinable())
        _scheduler.join();
    std::thread activity;
    {
        std::lock_guard lock(_mutex);
        activity = std::move(_activity);
    }
    if (activity.joinable())
        activity.join();
    _status.flush();
}

std::optional<Dictionary> BackupDaemon::handle(const DaemonRequest& request, const IPCPeerCredentials* peer) {
    KL_LOG_MESSAGE(0, kLogKey, "Request: %@", describeRequest(request));
    Error error;
    // A managed profile that locks backing up now and verifying holds for every client, not only the
    // pane's buttons; automatic backups go on.
    const bool startsActivity = std::holds_alternative<StartBackupRequest>(request) ||
                                std::holds_alternative<HealthCheckRequest>(request);
    if (startsActivity &&
        _configuration->restrictedSettings().contains(RestrictedSettingsOptions::kBackupActions)) {
        KL_LOG_MESSAGE(1, kLogKey, "Refused %@: backing up now and verifying are locked by a managed profile",
                       describeRequest(request));
        return std::nullopt;
    }
    if (const auto* start = std::get_if<StartBackupRequest>(&request)) {
        if (!startBackup(*start, &error))
            KL_LOG_MESSAGE(1, kLogKey, "No backup started: %@", error.localizedDescription());
    } else if (std::holds_alternative<StopRequest>(request)) {
        stopActivity();
    } else if (const auto* check = std::get_if<HealthCheckRequest>(&request)) {
        if (!startHealthCheck(*check, &error))
            KL_LOG_MESSAGE(1, kLogKey, "No verification started: %@", error.localizedDescription());
    } else if (const auto* validate = std::get_if<ValidatePasswordRequest>(&request)) {
        return passwordCheckReply(peer ? validateDiskImagePassword(validate->diskImagePath, *peer, false)
                                       : validateDiskImagePassword(validate->diskImagePath));
    }
    return std::nullopt;
}

Dictionary BackupDaemon::passwordCheckReply(int32_t result) {
    return Dictionary{{kKeelsondResultKey, static_cast<uint64_t>(static_cast<uint32_t>(result))}};
}

std::optional<std::string> BackupDaemon::chooseDestination(const std::optional<std::string>& destinationID,
                                                           bool suppressRotation, Error* error) const {
    const auto destinations = _configuration->destinations();
    if (destinationID) {
        for (const auto& destination : destinations)
            if (destination.destinationID() == *destinationID)
                return *destinationID;
        if (error)
            *error = backupError(BackupErrorCode::UnknownDestination, "No destination with the ID “" +
                                                                          loggableText(*destinationID) +
                                                                          "” is configured");
        return std::nullopt;
    }
    if (destinations.empty()) {
        if (error)
            *error = backupError(BackupErrorCode::UnknownDestination, "No destination is configured");
        return std::nullopt;
    }
    // Rotation: the destination that waited longest (never backed up first); without rotation, stay
    // with the one backed up last.
    const std::string* chosen = nullptr;
    std::optional<Date> chosenDate;
    for (const auto& destination : destinations) {
        const auto last = dateOf(_status.entry(destination.destinationID()), status::kLastBackupDate);
        const bool better =
            !chosen ||
            (suppressRotation ? (last && (!chosenDate || *last > *chosenDate))
                              : (!last ? chosenDate.has_value() : (chosenDate && *last < *chosenDate)));
        if (better) {
            chosen = &destination.destinationID();
            chosenDate = last;
        }
    }
    return *chosen;
}

bool BackupDaemon::startBackup(const StartBackupRequest& request, Error* error) {
    const auto destinationID = chooseDestination(request.destinationID, request.suppressRotation, error);
    return destinationID &&
           launch(ActivityKind::Backup, *destinationID, request.forceConsistencyScan, false, error);
}

// Passes true for suppressRotation, so that without an ID the destination backed up last is
// verified, not the one whose turn comes next.
bool BackupDaemon::startHealthCheck(const HealthCheckRequest& request, Error* error) {
    const auto destinationID = chooseDestination(request.destinationID, true, error);
    return destinationID && launch(ActivityKind::HealthCheck, *destinationID, false, false, error);
}

bool BackupDaemon::launch(ActivityKind kind, const std::string& destinationID, bool forceConsistencyScan,
                          bool automatic, Error* error) {
    std::thread finished;
    uint64_t number = 0;
    {
        std::lock_guard lock(_mutex);
        if (_stopping || !_started) {
            if (error)
                *error = backupError(BackupErrorCode::Busy, "The daemon is stopping");
            return false;
        }
        if (_running) {
            if (error)
                *error = backupError(BackupErrorCode::Busy,
                                     "An activity runs already for destination " + _runningDestination);
            return false;
        }
        finished = std::move(_activity);
        number = ++_activityNumber;
        _running = true;
        _runningDestination = destinationID;
        _cancel = false;
    }
    if (finished.joinable())
        finished.join(); // the previous activity has ended; only its thread is left
    const Date started = Date::now();
    _status.update(destinationID, [&](Dictionary& entry) {
        entry.set(status::kPhase,
                  phaseEntry(kind == ActivityKind::Backup ? "Backup" : "HealthCheck",
                             kind == ActivityKind::Backup ? "Starting" : "Verifying", started));
    });
    std::lock_guard lock(_mutex);
    _activity = std::thread([this, kind, destinationID, forceConsistencyScan, automatic, number] {
        if (kind == ActivityKind::Backup)
            runBackup(destinationID, forceConsistencyScan, automatic);
        else
            runHealthCheck(destinationID);
        SnapshotEngine::returnFreedMemory();
        // Normally the activity's last status change ended it already.
        endActivityIfRunning(number);
    });
    return true;
}

// Ends an activity in one step: the final status change, the idle flags, then the wake-up. The
// change runs with _mutex held and must not take it again.
void BackupDaemon::endActivity(const std::string& destinationID, const StatusWriter::Change& change) {
    {
        // Under the lock, so that a client that sees the phase gone is never told that an activity still
        // runs, and the next activity's first phase comes after this one's last status.
        std::lock_guard lock(_mutex);
        _status.update(destinationID, change);
        markIdleLocked();
    }
    _changed.notify_all();
}

void BackupDaemon::endActivityIfRunning(uint64_t number) {
    {
        // Once the activity has ended, the next one may have started (its launch waits for this thread):
        // that one is not this thread's to end.
        std::lock_guard lock(_mutex);
        if (!_running || _activityNumber != number)
            return;
        markIdleLocked();
    }
    _changed.notify_all();
}

// Needs _mutex held by the caller, who must also notify _changed afterwards. _wake is set so that
// the scheduler, which waits without a time limit while an activity runs, computes the schedule
// again from the new last backup date.
void BackupDaemon::markIdleLocked() {
    _running = false;
    _runningDestination.clear();
    _attachedImage.reset();
    _wake = true;
}

// Only asks for the stop and does not wait for it; the activity's own thread has to notice _cancel
// and end through endActivity. waitUntilIdle is the call for waiting until that has happened.
void BackupDaemon::stopActivity() {
    // Under the lock: the activity cannot end between the check and the phase change.
    std::lock_guard lock(_mutex);
    if (!_running) {
        KL_LOG_MESSAGE(0, kLogKey, "Nothing runs that could be stopped");
        return;
    }
    _cancel = true;
    _status.update(_runningDestination, [](Dictionary& entry) {
        Value* phase = entry.find(status::kPhase);
        if (phase && phase->dictionary()) {
            phase->dictionary()->set(status::kName, "Stopping");
            phase->dictionary()->erase(status::kFraction);
        }
    });
}

bool BackupDaemon::isBusy() const {
    std::lock_guard lock(_mutex);
    return _running;
}

void BackupDaemon::waitUntilIdle() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return !_running; });
}

void BackupDaemon::configurationChanged() {
    applyConfiguration();
    {
        std::lock_guard lock(_mutex);
        // What held automatic work off (battery, a suspension) is looked at again with the new settings.
        _deferredUntil.reset();
        _wake = true;
        // A destination added meanwhile has its disk here already: that is no disk being connected.
        _disksChanged = _watchesDisks;
    }
    _changed.notify_all();
}

void BackupDaemon::applyConfiguration() {
    std::set<std::string> ids;
    std::map<std::string, Date> acknowledged;
    for (const auto& destination : _configuration->destinations()) {
        ids.insert(destination.destinationID());
        if (const auto date = destination.dictionary().value(kDestinationErrorAcknowledgedAtKey).date())
            acknowledged.emplace(destination.destinationID(), *date);
    }
    _status.setAcknowledgements(std::move(acknowledged));
    _status.retain(ids);
}

std::optional<BackupDaemon::Resolved> BackupDaemon::resolve(const std::string& destinationID,
                                                            bool mayCreateImage, Error* error) {
    auto destination = _configuration->destination(destinationID);
    if (!destination) {
        if (error)
            *error = backupError(BackupErrorCode::UnknownDestination,
                                 "No destination with the ID “" + destinationID + "” is configured");
        return std::nullopt;
    }
    const std::string displayName = destination->volumeName().value_or(destinationID);
    auto unavailable = [&](const Error* underlying = nullptr) {
        if (error)
            *error = destinationUnavailableError(displayName, underlying);
        return std::nullopt;
    };
    Error loadError;
    auto volumes = WorldVolumes::load(*_options.world, &loadError);
    if (!volumes)
        return unavailable(&loadError);

    if (destination->kind() == BackupDestination::Kind::local) {
        const auto uuid = destination->volumeUUID();
        // On a machine the volume may be on a disk that is not mounted, or locked: made reachable first.
        std::shared_ptr<MachineDestinationVolume> machineVolume;
        if (_options.world->isMachine() && uuid) {
            const Dictionary entry = _status.entry(destinationID);
            std::optional<std::string> known;
            if (const std::string* stored = entry.value(kContainerStoreUUIDKey).string();
                stored && !stored->empty())
                known = *stored;
            Error attachError;
            machineVolume =
                MachineDestinationVolume::attach({*uuid, destinationID, displayName, known}, &attachError);
            if (!machineVolume && !attachError.domain().empty()) {
                if (error)
                    *error = attachError;
                return std::nullopt;
            }
            if (machineVolume) {
                if (!machineVolume->storeUUID().empty())
                    _status.update(destinationID, [&](Dictionary& entry) {
                        entry.set(kContainerStoreUUIDKey, machineVolume->storeUUID());
                    });
                volumes = WorldVolumes::load(*_options.world, &loadError);
                if (!volumes)
                    return unavailable(&loadError);
            }
        }
        const WorldVolumes::LocalVolume* volume = uuid ? volumes->localVolumeWithUUID(*uuid) : nullptr;
        if (!volume && destination->volumeName()) {
            // Another disk under the destination's name: only a trusted one is backed up to.
            const WorldVolumes::LocalVolume* namesake = nullptr;
            for (const auto& candidate : volumes->localVolumes)
                if (candidate.volume.name == *destination->volumeName()) {
                    namesake = &candidate;
                    break;
                }
            if (namesake) {
                const Value& trustedValue = destination->dictionary().value(kDestinationTrustedUUIDsKey);
                const Array* trusted = trustedValue.array();
                const bool listed =
                    trusted && std::any_of(trusted->begin(), trusted->end(), [&](const Value& item) {
                        return item.string() && *item.string() == namesake->volume.uuid;
                    });
                if (trusted && trusted->empty()) {
                    // The user chose to trust the disk found: it becomes the destination's volume.
                    Dictionary record = destination->dictionary();
                    record.set(kDestinationVolumeUUIDKey, namesake->volume.uuid);
                    record.set(kDestinationTrustedUUIDsKey, Array{Value(namesake->volume.uuid)});
                    Error writeError;
                    const auto updated = BackupDestination::fromDictionary(record, &writeError);
                    if (!updated || !_configuration->replaceDestination(*updated, &writeError))
                        KL_LOG_MESSAGE(1, kLogKey, "Recording the trusted disk of %@ failed: %@",
                                       destinationID, writeError.localizedDescription());
                    else
                        destination = updated;
                    volume = namesake;
                } else if (listed) {
                    volume = namesake;
                } else {
                    if (error)
                        *error = untrustedDiskError(displayName);
                    return std::nullopt;
                }
            }
        }
        if (!volume)
            return unavailable();
        if (volume->volume.readOnly) {
            if (error)
                *error = readOnlyDestinationError(displayName);
            return std::nullopt;
        }
        return Resolved{*destination,
                        displayName,
                        SnapshotStore::atRoot(volume->mountPoint),
                        nullptr,
                        nullptr,
                        std::move(machineVolume),
                        volume->volume.quota};
    }

    // A network destination: this computer's disk image on the share, which is mounted for the activity
    // when nobody has mounted it.
    const auto url = destination->networkURL();
    const WorldVolumes::Share* share = url ? volumes->shareWithURL(*url) : nullptr;
    // On a machine the destination's URL is all the daemon needs: the pane signed in to the server as its
    // user, so root's network service may never have heard of it.
    WorldVolumes::Share named;
    if (!share && url && _options.world->isMachine() && url->host() && !url->lastPathComponent().empty()) {
        named.server.host = *url->host();
        named.server.displayName = *url->host();
        named.share.name = url->lastPathComponent();
        named.urlForRemounting = *url;
        share = &named;
    }
    const std::string shareName = share ? share->share.name : displayName;
    if (!share)
        return unavailable();
    std::shared_ptr<ShareMount> mount = ShareMount::open(url, *share, shareName, _cancel, error);
    if (!mount)
        return std::nullopt;
    // From here on a failure unmounts what was mounted for it (the last reference to `mount` goes).
    if (_options.world->isMachine()) {
        if (const auto info = NCMountInfoForPath(mount->mountPoint());
            info && info->access != world::AccessRight::ReadWrite) {
            KL_LOG_MESSAGE(1, kLogKey, "The share “%@” is mounted without write access", shareName);
            if (error)
                *error = readOnlyDestinationError(shareName);
            return std::nullopt;
        }
        std::shared_ptr<MachineNetworkImage> image = MachineNetworkImage::open(
            *_configuration, *destination, mount->mountPoint(), shareName, mayCreateImage, error);
        if (!image)
            return std::nullopt;
        {
            std::lock_guard lock(_mutex);
            _attachedImage = (mount->mountPoint() /
                              KLDiskImage::fileNameForComputerName(KLSystemInformation::computerName()))
                                 .string();
        }
        Resolved resolved{*destination, shareName, SnapshotStore::atRoot(image->contents()), nullptr,
                          std::move(mount)};
        // What the image's file system holds in all is less than the file's size (the quota): the oldest
        // backups go to stay under it, rather than the backup failing on a full image.
        struct statvfs inside {};
        if (::statvfs(image->contents().c_str(), &inside) == 0 && inside.f_blocks > 0)
            resolved.volumeQuota =
                static_cast<int64_t>(inside.f_blocks) * static_cast<int64_t>(inside.f_frsize);
        resolved.machineImage = std::move(image);
        return resolved;
    }
    auto found = NetworkDiskImage::open(*_configuration, *_options.world, *destination, share->share,
                                        mount->mountPoint(), shareName, mayCreateImage, error);
    if (!found)
        return std::nullopt;
    {
        std::lock_guard lock(_mutex);
        _attachedImage = found->image->url().path();
    }
    Error imageError;
    const auto contents = found->image->attach(found->password, &imageError);
    if (!contents) {
        if (imageError.is(kDiskImageErrorDomain, DiskImageErrorCode::WrongPassword)) {
            if (error)
                *error = diskImagePasswordError(shareName);
            return std::nullopt;
        }
        return unavailable(&imageError);
    }
    return Resolved{*destination, shareName, SnapshotStore::atRoot(contents->path()), found->image,
                    std::move(mount)};
}

// A backup into a share's image that failed because the server went away (every write fails then) is the
// destination being unavailable, not a disk refusing writes.
Error BackupDaemon::unreachableShareError(const Resolved& resolved, const Error& failure) const {
    const auto network = nc::currentNetBackend();
    const auto url = resolved.destination.networkURL();
    if (!network || !url || failure.is(kBackupErrorDomain, BackupErrorCode::Cancelled))
        return failure;
    nc::NetBackend::ServerInfo info;
    const int32_t status = network->describeServer(*url, info);
    if (status != kNCStatusServerNotFound)
        return failure;
    KL_LOG_MESSAGE(1, kLogKey, "The server of %@ went away during the backup: %@",
                   resolved.destination.destinationID(), failure.description());
    return destinationUnavailableError(resolved.displayName, &failure);
}

void BackupDaemon::release(Resolved& resolved) {
    // The image first: the share it lies on is unmounted after it.
    if (resolved.machineImage) {
        // The store's descriptor would keep the image's file system busy.
        resolved.store = SnapshotStore(resolved.store.directory());
        resolved.machineImage->detach();
        resolved.machineImage.reset();
    }
    if (resolved.image) {
        Error detachError;
        if (!resolved.image->detach(&detachError))
            KL_LOG_MESSAGE(1, kLogKey, "Detaching %@ failed: %@", resolved.image->description(),
                           detachError.localizedDescription());
        resolved.image.reset();
    }
    if (resolved.share) {
        resolved.share->unmount();
        resolved.share.reset();
    }
    if (resolved.machineVolume) {
        // The store's descriptor would keep the volume's names readable and its file system busy.
        resolved.store = SnapshotStore(resolved.store.directory());
        resolved.machineVolume->release();
        resolved.machineVolume.reset();
    }
}

void BackupDaemon::refreshHistory(Dictionary& entry, const std::vector<SnapshotInfo>& snapshots) const {
    if (snapshots.empty()) {
        entry.erase(status::kOldestBackupDate);
        entry.erase(status::kNewestBackupDate);
        return;
    }
    entry.set(status::kOldestBackupDate, snapshots.front().date);
    entry.set(status::kNewestBackupDate, snapshots.back().date);
}

void BackupDaemon::finishBackup(const std::string& destinationID, const std::optional<Error>& error,
                                const std::optional<std::vector<SnapshotInfo>>& snapshots) {
    const Date now = Date::now();
    endActivity(destinationID, [&](Dictionary& entry) {
        entry.erase(status::kPhase);
        entry.set(status::kLastBackupDate, now);
        entry.set(status::kLastBackupResultCode, error ? error->code() : 0);
        // A stop the user asked for is no error to show.
        if (error && !error->is(kBackupErrorDomain, BackupErrorCode::Cancelled))
            entry.set(status::kError, statusErrorEntry(*error, now));
        else
            entry.erase(status::kError);
        if (snapshots)
            refreshHistory(entry, *snapshots);
    });
    if (error)
        KL_LOG_MESSAGE(error->is(kBackupErrorDomain, BackupErrorCode::Cancelled) ? 0 : 1, kLogKey,
                       "The backup to %@ ended: %@", destinationID, error->description());
}

void BackupDaemon::runBackup(const std::string& destinationID, bool forceConsistencyScan, bool automatic) {
    KL_LOG_MESSAGE(0, kLogKey, "Backing up to %@%@%@", destinationID, automatic ? " (automatic)" : "",
                   forceConsistencyScan ? " with a consistency scan" : "");
    // An injected failure comes before the destination is touched: nothing is mounted, made or written.
    if (auto injected = injectedBackupFailure(destinationID)) {
        finishBackup(destinationID, injected, std::nullopt);
        return;
    }
    Error error;
    auto resolved = resolve(destinationID, true, &error);
    if (!resolved) {
        finishBackup(destinationID, error, std::nullopt);
        return;
    }
    std::optional<Error> outcome = backUp(*resolved, forceConsistencyScan);
    if (outcome && resolved->machineImage)
        outcome = unreachableShareError(*resolved, *outcome);
    // The history is read while the store is reachable; the image and a share mounted for the backup go
    // before the daemon is idle again, so the next activity finds them as they were before this one.
    std::optional<std::vector<SnapshotInfo>> snapshots;
    if (resolved->store.exists())
        snapshots = resolved->store.snapshots();
    release(*resolved);
    finishBackup(destinationID, outcome, snapshots);
}

std::optional<Error> BackupDaemon::injectedBackupFailure(const std::string& destinationID) const {
    // The destination's own fault first, then the one for any destination.
    auto code =
        _options.world->takeFault(kFaultService, std::string(kBackupFaultOperation) + "." + destinationID);
    if (!code)
        code = _options.world->takeFault(kFaultService, kBackupFaultOperation);
    if (!code)
        return std::nullopt;
    if (*code == 0) {
        KL_LOG_MESSAGE(1, kLogKey, "An injected backup failure of %@ with code 0 is ignored", destinationID);
        return std::nullopt;
    }
    const auto destination = _configuration->destination(destinationID);
    const std::string name = destination ? destination->volumeName().value_or(destinationID) : destinationID;
    KL_LOG_MESSAGE(0, kLogKey, "The backup to %@ fails with the injected code %d", destinationID, *code);
    return backupErrorForCode(*code, name);
}

std::optional<Error> BackupDaemon::backUp(Resolved& resolved, bool forceConsistencyScan) {
    const std::string& destinationID = resolved.destination.destinationID();
    const SnapshotStore& store = resolved.store;
    const Dictionary& record = resolved.destination.dictionary();

    SnapshotRequest request;
    request.forceConsistencyScan = forceConsistencyScan;
    request.quotaBytes = resolved.destination.quotaBytes();
    // A container volume's quota holds too (it is the volume's size as the pane shows it): the oldest
    // backups go to stay under it.
    if (resolved.volumeQuota && *resolved.volumeQuota > 0 &&
        (!request.quotaBytes || *resolved.volumeQuota < *request.quotaBytes))
        request.quotaBytes = resolved.volumeQuota;

    // Whose backups these are.
    const std::string hostUUID = KLSystemInformation::hostUUID();
    const std::string computerName = KLSystemInformation::computerName();
    Error infoError;
    if (store.exists()) {
        auto info = store.readInfo(&infoError);
        if (info && info->hostUUID != hostUUID) {
            const auto decision = record.value(kDestinationInheritanceDecisionKey).int64().value_or(0);
            if (decision != 2 && decision != 3) {
                return otherComputersBackupsError(
                    resolved.displayName, info->computerName.empty() ? info->hostUUID : info->computerName);
            }
            // 2 continues the other computer's backups; 3 starts anew beside them.
            request.linkToPrevious = decision == 2;
            SnapshotStore::Info adopted{hostUUID, computerName, info->previousHostUUIDs};
            adopted.previousHostUUIDs.push_back(info->hostUUID);
            if (!store.writeInfo(adopted, &infoError)) {
                return writeFailedError(&infoError);
            }
            KL_LOG_MESSAGE(0, kLogKey, "%@ the backups of %@ on %@",
                           decision == 2 ? "Inherited" : "Started anew beside", info->hostUUID,
                           destinationID);
        }
    }
    if (!store.prepare(SnapshotStore::Info{hostUUID, computerName, {}}, &infoError)) {
        return writeFailedError(&infoError);
    }

    // Damaged backups are not built upon: the user decides first.
    const Dictionary entry = _status.entry(destinationID);
    const Dictionary* healthCheck = entry.value(status::kHealthCheck).dictionary();
    if (healthCheck && healthCheck->value(status::kHealthCheckResultCode).int64() ==
                           static_cast<int64_t>(BackupErrorCode::BackupsDamaged)) {
        const auto checked = healthCheck->value(status::kHealthCheckDate).date();
        const auto newest = store.newest();
        if (!checked || !newest || newest->date < *checked) {
            if (record.value(kDestinationHealthCheckDecisionKey).int64().value_or(0) != 1) {
                return backupsDamagedError(resolved.displayName);
            }
            request.linkToPrevious = false;
        }
    }

    // Sources: the included volumes (as the pane counts them) that are mounted, never the destination itself;
    // on a machine its data volumes.
    Error loadError;
    const auto volumes = WorldVolumes::load(*_options.world, &loadError);
    std::vector<fs::path> exclusions;
    for (const auto& path : _configuration->excludedPaths())
        exclusions.emplace_back(path);
    for (const auto& path : _configuration->excludedPaths(destinationID))
        exclusions.emplace_back(path);
    if (_options.world->isMachine()) {
        request.sources = machineSourcesFor(store, volumes ? &*volumes : nullptr, exclusions);
    } else {
        for (const std::string& uuid : _configuration->sourceVolumeUUIDs()) {
            const auto* volume = volumes ? volumes->localVolumeWithUUID(uuid) : nullptr;
            if (!volume) {
                KL_LOG_MESSAGE(1, kLogKey, "The included volume %@ is not mounted and is left out", uuid);
                continue;
            }
            if (isInside(store.directory(), volume->mountPoint)) {
                KL_LOG_MESSAGE(1, kLogKey, "The included volume “%@” holds the destination and is left out",
                               volume->volume.name);
                continue;
            }
            request.sources.push_back(
                SnapshotSource{volume->mountPoint.filename().string(), volume->mountPoint, exclusions});
        }
    }
    if (request.sources.empty()) {
        return backupError(BackupErrorCode::NothingToBackUp,
                           KLLocalizedString("No disk is included in backups.", "Daemon error: no sources"));
    }

    SnapshotEngine engine(store);
    const Dictionary* startingPhase = entry.value(status::kPhase).dictionary();
    const Date started =
        (startingPhase ? dateOf(*startingPhase, status::kStartedAt) : std::nullopt).value_or(Date::now());
    std::string lastStep;
    const auto progress = [&](const SnapshotProgress& step) {
        if (_options.progressObserver)
            _options.progressObserver(step);
        const std::string name(phaseName(step.step));
        const bool changed = name != lastStep;
        lastStep = name;
        _status.update(
            destinationID,
            [&](Dictionary& fields) {
                const Dictionary* current = fields.value(status::kPhase).dictionary();
                if (current && current->value(status::kName).string() &&
                    *current->value(status::kName).string() == "Stopping")
                    return; // a stop was asked for; the phase says so until the attempt ends
                Dictionary phase = phaseEntry("Backup", name, started);
                if (const auto fraction = step.fraction())
                    phase.set(status::kFraction, *fraction);
                if (step.step != SnapshotProgress::Step::Preparing) {
                    phase.set(status::kFilesDone, step.filesDone);
                    phase.set(status::kFilesTotal, step.filesTotal);
                    phase.set(status::kBytesDone, step.bytesDone);
                    phase.set(status::kBytesTotal, step.bytesTotal);
                }
                fields.set(status::kPhase, std::move(phase));
            },
            !changed);
    };
    Error error;
    const auto result = engine.run(request, _cancel, progress, &error);
    if (!result)
        return error;
    KL_LOG_MESSAGE(0, kLogKey, "Snapshot %@ of %@ is complete: %d copied (%d bytes), %d shared, %d skipped",
                   result->snapshot.name, destinationID, result->filesCopied, result->bytesCopied,
                   result->filesLinked, result->skipped);
    return std::nullopt;
}

std::vector<SnapshotSource> BackupDaemon::machineSourcesFor(const SnapshotStore& store,
                                                            const WorldVolumes* volumes,
                                                            std::vector<fs::path> exclusions) const {
    MachineSourcePlan plan;
    plan.table = readMountTable();
    plan.homes = userHomes();
    plan.folders = _options.machineFolders;
    // Never the backups (this destination's or another's), nor the passwords the daemon keeps.
    plan.destinations.push_back(store.directory().parent_path());
    if (volumes) {
        for (const auto& destination : _configuration->destinations()) {
            const auto uuid = destination.volumeUUID();
            if (const auto* volume = uuid ? volumes->localVolumeWithUUID(*uuid) : nullptr)
                plan.destinations.push_back(volume->mountPoint);
        }
        for (const auto& volume : volumes->localVolumes)
            if (volume.volume.hasRole("Backup"))
                plan.destinations.push_back(volume.mountPoint);
    }
    exclusions.push_back(_options.world->keychainDirectory());
    plan.alsoExcluded = std::move(exclusions);
    std::vector<SnapshotSource> sources;
    for (SnapshotSource& source : machineSources(plan)) {
        if (isInside(source.root, store.directory().parent_path())) {
            KL_LOG_MESSAGE(1, kLogKey, "“%@” lies on the destination and is left out", source.root.string());
            continue;
        }
        sources.push_back(std::move(source));
    }
    return sources;
}

void BackupDaemon::runHealthCheck(const std::string& destinationID) {
    KL_LOG_MESSAGE(0, kLogKey, "Verifying the backups of %@", destinationID);
    Error error;
    // A verification never makes a disk image: without one there is nothing to verify.
    auto resolved = resolve(destinationID, false, &error);
    const Date started = Date::now();
    auto record = [&](int64_t code, std::vector<std::string> findings) {
        endActivity(destinationID, [&](Dictionary& entry) {
            entry.erase(status::kPhase);
            entry.set(status::kHealthCheck,
                      Dictionary{{status::kHealthCheckDate, Date::now()},
                                 {status::kHealthCheckResultCode, code},
                                 {status::kHealthCheckFindings, Array(findings.begin(), findings.end())}});
            if (code == static_cast<int64_t>(BackupErrorCode::BackupsDamaged)) {
                const Date now = Date::now();
                entry.set(status::kError,
                          statusErrorEntry(
                              backupsDamagedError(resolved ? resolved->displayName : destinationID), now));
                entry.set(status::kLastBackupResultCode, code);
            }
        });
    };
    if (!resolved) {
        KL_LOG_MESSAGE(1, kLogKey, "The backups of %@ cannot be verified: %@", destinationID,
                       error.description());
        record(error.code(), {error.localizedDescription()});
        return;
    }
    const auto result = SnapshotVerifier::verify(
        resolved->store, _cancel,
        [&](int64_t done, int64_t total) {
            _status.update(
                destinationID,
                [&](Dictionary& entry) {
                    Dictionary phase = phaseEntry("HealthCheck", "Verifying", started);
                    if (total > 0)
                        phase.set(status::kFraction, static_cast<double>(done) / static_cast<double>(total));
                    phase.set(status::kBytesDone, done);
                    phase.set(status::kBytesTotal, total);
                    entry.set(status::kPhase, std::move(phase));
                },
                true);
        },
        &error);
    // Detached and unmounted before the daemon is idle again.
    release(*resolved);
    if (!result) {
        if (error.is(kBackupErrorDomain, BackupErrorCode::Cancelled)) {
            endActivity(destinationID, [](Dictionary& entry) { entry.erase(status::kPhase); });
            KL_LOG_MESSAGE(0, kLogKey, "The verification of %@ was stopped", destinationID);
            return;
        }
        record(error.code(), {error.localizedDescription()});
        return;
    }
    KL_LOG_MESSAGE(result->sound() ? 0 : 1, kLogKey, "Verified %d files in %d snapshots of %@: %@",
                   result->filesChecked, result->snapshotsChecked, destinationID,
                   result->sound() ? std::string("sound")
                                   : std::to_string(result->findings.size()) + " problems");
    record(result->sound() ? 0 : static_cast<int64_t>(BackupErrorCode::BackupsDamaged), result->findings);
}

std::optional<std::string> BackupDaemon::imageInUse() const {
    std::lock_guard lock(_mutex);
    return _attachedImage;
}

int32_t BackupDaemon::validateDiskImagePassword(const std::string& path) {
    // Only images in the world's volumes and shares, opened once beneath those folders and never through a
    // link, and everything of the image read beneath that: the daemon may run as root, and the answer tells
    // whether a password opens a file.
    const std::string shown = loggableText(path);
    if (_options.world->isMachine())
        return validateMachineDiskImagePassword(path, nullptr, false);
    Error error;
    struct stat opened {};
    const auto image = openWorldDiskImage(*_options.world, path, &error, &opened);
    if (!image) {
        if (error.is(kDiskImageErrorDomain, DiskImageErrorCode::InvalidArgument)) {
            KL_LOG_MESSAGE(1, kLogKey, "Refused to check the password of “%@”: %@", shown,
                           error.localizedDescription());
            return static_cast<int32_t>(kKeelsondResultInvalidArgument);
        }
        KL_LOG_MESSAGE(1, kLogKey, "No disk image at “%@”: %@", shown, error.localizedDescription());
        return resultForImageError(error, kKeelsondResultNotFound);
    }
    struct stat attached {};
    if (const auto inUse = imageInUse(); inUse && ::stat(inUse->c_str(), &attached) == 0 &&
                                         attached.st_dev == opened.st_dev &&
                                         attached.st_ino == opened.st_ino) {
        KL_LOG_MESSAGE(0, kLogKey, "The disk image “%@” is in use by a backup", shown);
        return static_cast<int32_t>(kKeelsondResultBusy);
    }
    if (!image->isEncrypted(&error)) {
        if (!error.domain().empty()) {
            KL_LOG_MESSAGE(1, kLogKey, "The disk image “%@” cannot be read: %@", shown,
                           error.localizedDescription());
            return resultForImageError(error, kKeelsondResultIOError);
        }
        return static_cast<int32_t>(kKeelsondResultValid);
    }
    const auto password = storedDiskImagePassword(*image, std::nullopt);
    if (!password) {
        KL_LOG_MESSAGE(1, kLogKey, "The system keychain holds no password for “%@”", shown);
        return static_cast<int32_t>(kKeelsondResultAuthenticationError);
    }
    if (!image->validatePassword(*password, &error)) {
        KL_LOG_MESSAGE(1, kLogKey, "The stored password of “%@” was refused: %@", shown,
                       error.localizedDescription());
        return resultForImageError(error, kKeelsondResultAuthenticationError);
    }
    return static_cast<int32_t>(kKeelsondResultValid);
}

int32_t BackupDaemon::validateDiskImagePassword(const std::string& path, const IPCPeerCredentials& peer,
                                                bool onlyOwnMount) {
    if (!_options.world->isMachine())
        return onlyOwnMount ? static_cast<int32_t>(kKeelsondResultInvalidArgument)
                            : validateDiskImagePassword(path);
    return validateMachineDiskImagePassword(path, &peer, onlyOwnMount);
}

// On a machine an image is a file on a share of the network service: "MOUNT/NAME.slabpack" with MOUNT in the
// mount table. The asker's own mount is the asker's to open (validateOnPeersMount). A mount of another user
// refuses root, so the daemon mounts that share itself with the sign-in of the system keychain for the
// mount's URL; only what it mounted is unmounted.
int32_t BackupDaemon::validateMachineDiskImagePassword(const std::string& path,
                                                       const IPCPeerCredentials* peer, bool onlyOwnMount) {
    const std::string shown = loggableText(path);
    const fs::path image(path);
    bool plain =
        image.is_absolute() && image.filename().extension() == std::string(".") + KLDiskImage::kExtension;
    for (const auto& part : image)
        if (part == "." || part == "..")
            plain = false;
    const auto info = plain ? NCMountInfoForPath(image.parent_path()) : std::nullopt;
    if (!info || info->mountPoint.lexically_normal() != image.parent_path().lexically_normal()) {
        KL_LOG_MESSAGE(1, kLogKey, "Refused to check the password of “%@”: not an image file on a share",
                       shown);
        return static_cast<int32_t>(kKeelsondResultInvalidArgument);
    }
    if (peer && peer->uid != 0 && peer->uid != ::geteuid() && info->owner == peer->uid)
        return validateOnPeersMount(image, *info, *peer);
    if (onlyOwnMount) {
        KL_LOG_MESSAGE(1, kLogKey,
                       "Refused to check the password of “%@” for uid %d: not on a share it mounted", shown,
                       static_cast<int64_t>(peer ? peer->uid : 0));
        return static_cast<int32_t>(kKeelsondResultInvalidArgument);
    }
    const auto network = nc::currentNetBackend();
    bool reachable = false;
    if (network)
        for (const auto& mount : network->mounts())
            reachable = reachable || mount.mountPoint == info->mountPoint;
    std::shared_ptr<ShareMount> mounted;
    fs::path folderPath = info->mountPoint;
    if (!reachable) {
        WorldVolumes::Share share;
        share.server.host = info->host;
        share.share.name = info->shareName;
        share.urlForRemounting = info->remountURL;
        Error error;
        const std::atomic<bool> never{false};
        mounted = ShareMount::open(info->remountURL, share, info->shareName, never, &error);
        if (!mounted) {
            KL_LOG_MESSAGE(1, kLogKey, "The share of “%@” cannot be mounted for the password check: %@",
                           shown, error.localizedDescription());
            return static_cast<int32_t>(kKeelsondResultNotAvailableNow);
        }
        folderPath = mounted->mountPoint();
    }
    const FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        KL_LOG_MESSAGE(1, kLogKey, "The share of “%@” cannot be opened: %@", shown,
                       kl_posixErrorWithCode(errno).localizedDescription());
        return static_cast<int32_t>(kKeelsondResultIOError);
    }
    const int32_t result = MachineNetworkImage::checkStoredPassword(folder.get(), image.filename().string());
    KL_LOG_MESSAGE(0, kLogKey, "The password check of “%@” answers %d", shown, static_cast<int64_t>(result));
    return result;
}

// The peer's own FUSE mount lets nobody else in, root included, and stays so: a child that has become the
// peer opens the image there and hands back the descriptor, so the peer reaches nothing it could not open
// itself. What comes back must be a regular file of that very mount.
int32_t BackupDaemon::validateOnPeersMount(const fs::path& image, const NCMountInfo& mount,
                                           const IPCPeerCredentials& peer) {
    const std::string shown = loggableText(image.string());
    const std::string name = image.filename().string();
    // The running backup's image on the daemon's own mount of the same share is the same file.
    if (const auto inUse = imageInUse(); inUse && fs::path(*inUse).filename() == name) {
        const auto backup = NCMountInfoForPath(fs::path(*inUse).parent_path());
        if (backup && backup->host == mount.host && backup->shareName == mount.shareName &&
            backup->remountURL.port() == mount.remountURL.port()) {
            KL_LOG_MESSAGE(0, kLogKey, "The disk image “%@” is in use by a backup", shown);
            return static_cast<int32_t>(kKeelsondResultBusy);
        }
    }
    int failure = 0;
    const auto opened = FileOpenedAsUser::open(mount.mountPoint.string(), name, peer.uid, peer.gid, &failure);
    if (!opened) {
        KL_LOG_MESSAGE(1, kLogKey, "“%@” cannot be opened as uid %d: %@", shown,
                       static_cast<int64_t>(peer.uid), kl_posixErrorWithCode(failure).localizedDescription());
        switch (failure) {
        case ENOENT:
            return static_cast<int32_t>(kKeelsondResultNotFound);
        case EINVAL:
        case ELOOP:
        case EISDIR:
            return static_cast<int32_t>(kKeelsondResultInvalidArgument);
        case ETIMEDOUT:
            return static_cast<int32_t>(kKeelsondResultNotAvailableNow);
        default:
            return static_cast<int32_t>(kKeelsondResultIOError);
        }
    }
    // Root may not ask the user's FUSE server about the file; what the kernel knows of it without asking is
    // enough: the file system it lies on and, unless refused, its type.
    const int file = opened->file();
    struct statfs system {};
    struct statx known {};
    const bool onTheMount = ::fstatfs(file, &system) == 0 && system.f_type == FUSE_SUPER_MAGIC &&
                            ::statx(file, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &known) == 0 &&
                            makedev(known.stx_dev_major, known.stx_dev_minor) == mount.device;
    struct stat info {};
    if (!onTheMount || (::fstat(file, &info) == 0 && !S_ISREG(info.st_mode))) {
        KL_LOG_MESSAGE(1, kLogKey, "Refused to check the password of “%@”: not a file of the share's mount",
                       shown);
        return static_cast<int32_t>(kKeelsondResultInvalidArgument);
    }
    std::lock_guard lock(_passwordCheckMutex);
    const int32_t result = MachineNetworkImage::checkStoredPasswordOfFile(
        file, name, [&](int device, bool readOnly) { return opened->bindLoopDevice(device, readOnly); });
    KL_LOG_MESSAGE(0, kLogKey, "The password check of “%@” for uid %d answers %d", shown,
                   static_cast<int64_t>(peer.uid), static_cast<int64_t>(result));
    return result;
}

void BackupDaemon::schedulerLoop() {
    std::optional<Date> announced;
    std::vector<std::string> announcedOrder;
    for (;;) {
        bool disksChanged = false;
        {
            std::lock_guard lock(_mutex);
            disksChanged = std::exchange(_disksChanged, false);
        }
        if (disksChanged)
            noteDiskChanges();
        const auto interval = _configuration->automaticBackupsInterval();
        std::optional<Date> due;
        std::vector<std::string> order;
        if (interval && *interval > 0) {
            // Next: one interval after the last attempt on any destination (or after the daemon started).
            Date last = _startedAt;
            std::vector<std::pair<std::optional<Date>, std::string>> waiting;
            for (const auto& destination : _configuration->destinations()) {
                const auto date = dateOf(_status.entry(destination.destinationID()), status::kLastBackupDate);
                if (date && *date > last)
                    last = *date;
                waiting.emplace_back(date, destination.destinationID());
            }
            std::stable_sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
                return !a.first ? b.first.has_value() : (b.first && *a.first < *b.first);
            });
            for (auto& item : waiting)
                order.push_back(std::move(item.second));
            due = last.addingTimeInterval(*interval);
            std::lock_guard lock(_mutex);
            if (_deferredUntil && *_deferredUntil > *due)
                due = _deferredUntil;
        }
        if (due != announced || order != announcedOrder) {
            // Each destination in rotation order gets its turn one interval after the one before it.
            for (size_t position = 0; position < order.size(); ++position)
                _status.update(order[position], [&](Dictionary& entry) {
                    entry.set(status::kNextBackupDate,
                              due->addingTimeInterval(*interval * static_cast<double>(position)));
                });
            if (!due)
                for (const auto& destination : _configuration->destinations())
                    _status.update(destination.destinationID(),
                                   [](Dictionary& entry) { entry.erase(status::kNextBackupDate); });
            announced = due;
            announcedOrder = order;
        }
        // A destination whose disk was connected and whose backup is due goes first, now (or once what
        // holds automatic work off has been looked at again).
        const std::optional<std::string> connected = nextConnectedDestination(interval);
        std::unique_lock lock(_mutex);
        if (_stopping)
            return;
        std::optional<Date> wakeAt = due;
        if (connected) {
            const Date now = Date::now();
            const Date at = _deferredUntil && *_deferredUntil > now ? *_deferredUntil : now;
            if (!wakeAt || at < *wakeAt)
                wakeAt = at;
        }
        const auto isWoken = [this] { return _wake || _stopping; };
        bool woken = false;
        if (!wakeAt || _running) {
            _changed.wait(lock, isWoken); // an activity's end wakes the loop
            woken = true;
        } else {
            const double seconds = wakeAt->timeIntervalSince(Date::now());
            if (seconds > 0)
                woken = _changed.wait_for(lock, std::chrono::duration<double>(std::min(seconds, 3600.0)),
                                          isWoken);
        }
        _wake = false;
        if (_stopping)
            return;
        // Woken by a change: the schedule is computed again from what is true now.
        if (woken || !wakeAt || Date::now() < *wakeAt || _running)
            continue;
        lock.unlock();
        if (_configuration->isHelperActivitySuspended()) {
            KL_LOG_MESSAGE(0, kLogKey,
                           "The automatic backup waits: the pane holds the daemon's activity off");
            std::lock_guard deferLock(_mutex);
            _deferredUntil = Date::now().addingTimeInterval(kSuspensionRetrySeconds);
            continue;
        }
        if (!_configuration->backUpOnBattery() &&
            KLSystemInformation::isOnBatteryPower(_options.world.get(), _options.powerSupplyFolder)) {
            KL_LOG_MESSAGE(0, kLogKey, "The automatic backup waits for mains power");
            std::lock_guard deferLock(_mutex);
            _deferredUntil = Date::now().addingTimeInterval(kDeferralSeconds);
            continue;
        }
        {
            std::lock_guard deferLock(_mutex);
            _deferredUntil.reset();
        }
        if (order.empty())
            continue;
        const std::string chosen = connected ? *connected : order.front();
        Error error;
        if (!launch(ActivityKind::Backup, chosen, false, true, &error)) {
            KL_LOG_MESSAGE(1, kLogKey, "The automatic backup did not start: %@",
                           error.localizedDescription());
            std::lock_guard deferLock(_mutex);
            _deferredUntil = Date::now().addingTimeInterval(kDeferralSeconds);
        } else if (connected) {
            std::erase(_connected, chosen);
        }
    }
}

void BackupDaemon::noteDiskChanges() {
    const auto disks = dm::currentDiskBackend();
    if (!disks)
        return;
    std::vector<WatchedVolume> watched;
    std::set<std::string> ids;
    for (const auto& destination : _configuration->destinations()) {
        const auto uuid = destination.volumeUUID();
        if (destination.kind() != BackupDestination::Kind::local || !uuid || uuid->empty())
            continue;
        WatchedVolume volume{destination.destinationID(), *uuid, std::nullopt};
        const Dictionary entry = _status.entry(destination.destinationID());
        if (const std::string* store = entry.value(kContainerStoreUUIDKey).string(); store && !store->empty())
            volume.storeUUID = *store;
        ids.insert(destination.destinationID());
        watched.push_back(std::move(volume));
    }
    std::set<std::string> here = destinationsWithDiskHere(*disks, watched);
    const auto interval = _configuration->automaticBackupsInterval();
    for (const std::string& id : here) {
        // A destination not looked at before (just added) has its disk here already: nothing was connected.
        if (_disksHere.contains(id) || !_watchedDestinations.contains(id))
            continue;
        const bool due = backupDueOnConnect(_status.entry(id), interval, Date::now());
        KL_LOG_MESSAGE(0, kLogKey, "The disk of %@ was connected: %@", id,
                       due        ? std::string("its backup is due")
                       : interval ? std::string("its next backup is not due yet")
                                  : std::string("automatic backups are off"));
        if (due && std::find(_connected.begin(), _connected.end(), id) == _connected.end())
            _connected.push_back(id);
    }
    for (const std::string& id : _disksHere)
        if (!here.contains(id) && ids.contains(id))
            KL_LOG_MESSAGE(0, kLogKey, "The disk of %@ was disconnected", id);
    _disksHere = std::move(here);
    _watchedDestinations = std::move(ids);
}

std::optional<std::string> BackupDaemon::nextConnectedDestination(std::optional<double> interval) {
    // A destination forgotten, unplugged again, or backed up meanwhile waits no more.
    const Date now = Date::now();
    std::erase_if(_connected, [&](const std::string& id) {
        return !_configuration->destination(id) || !_disksHere.contains(id) ||
               !backupDueOnConnect(_status.entry(id), interval, now);
    });
    if (_connected.empty())
        return std::nullopt;
    return _connected.front();
}

} // namespace kl::daemon
