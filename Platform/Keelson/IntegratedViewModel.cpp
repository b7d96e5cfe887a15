#include "Platform/Keelson/IntegratedViewModel.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/DaemonStatus.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLFileSizeString.h"
#include "Platform/Keelson/WorldVolumes.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Services/DiskManagement/DiskChangeNotifier.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/FileSystems.h"
#include "Platform/Services/World/World.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace kl {

namespace fs = std::filesystem;

namespace {

constexpr char kTag[] = "IntegratedViewModel";

// Lowercases byte by byte, for sorting only. The cast to unsigned char is needed because tolower
// is undefined for negative values, which bytes above 127 can be when char is signed.
std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string serverName(const world::ServerRecord& server) {
    return server.displayName.empty() ? server.host : server.displayName;
}

VolumeViewModel localVolumeModel(const WorldVolumes::LocalVolume& local) {
    LocalVolumeInfo info;
    info.mountPoint = URL::fileURL(local.mountPoint.string(), true);
    info.volumeUUID = local.volume.uuid;
    info.isInternal = local.internal;
    VolumeViewModel model = VolumeViewModel::local(std::move(info));
    model.name = local.volume.name;
    model.volumeDescription = VolumeSizeLine::localDisk(local.capacity, local.internal);
    model.icon = IconService::diskIcon(local.internal ? DiskIconKind::Internal : DiskIconKind::External);
    model.quota = local.volume.quota;
    model.maxQuota = local.capacity;
    return model;
}

VolumeViewModel shareVolumeModel(const WorldVolumes::Share& share) {
    std::optional<URL> mountPoint;
    if (share.mountPoint)
        mountPoint = URL::fileURL(share.mountPoint->string(), true);
    const bool smb = std::find(share.share.protocols.begin(), share.share.protocols.end(),
                               std::string(world::kSMBScheme)) != share.share.protocols.end();
    VolumeViewModel model;
    if (share.isBaseStation()) {
        BrindleDiskVolumeInfo brindle;
        brindle.brindleDiskURL = share.urlForRemounting;
        brindle.brindleDiskFlags.rawValue = smb ? BrindleDiskFlags::supportsSMB : 0;
        brindle.macAddress = share.server.macAddress;
        brindle.mountPoint = mountPoint;
        if (smb) {
            NetworkVolumeInfo network{share.urlForRemounting, mountPoint};
            model = VolumeViewModel::networkAndBrindleDisk(std::move(network), std::move(brindle));
        } else {
            model = VolumeViewModel::brindleDisk(std::move(brindle));
        }
        model.icon = IconService::serverIcon(ServerIconKind::BaseStation);
    } else {
        model = VolumeViewModel::network(NetworkVolumeInfo{share.urlForRemounting, mountPoint});
        model.icon = IconService::serverIcon(ServerIconKind::Share);
    }
    model.name = share.share.name;
    model.serverName = serverName(share.server);
    model.volumeDescription = VolumeSizeLine::networkShare(share.share.capacity);
    model.maxQuota = share.share.capacity;
    return model;
}

// Rebuilds an error from its stored form. Domain and Code are both required, and without either
// the result is no error; the texts and buttons are optional extras in userInfo.
std::optional<Error> statusError(const Dictionary& entry) {
    const Dictionary* stored = entry.value("Error").dictionary();
    if (!stored)
        return std::nullopt;
    const std::string* domain = stored->value("Domain").string();
    const auto code = stored->value("Code").int64();
    if (!domain || !code)
        return std::nullopt;
    Dictionary userInfo;
    if (const std::string* text = stored->value("Description").string())
        userInfo.set(kLocalizedDescriptionKey, *text);
    if (const std::string* text = stored->value("RecoverySuggestion").string())
        userInfo.set(kLocalizedRecoverySuggestionKey, *text);
    if (const Array* options = stored->value("RecoveryOptions").array()) {
        Array buttons;
        for (const Value& option : *options)
            if (option.string())
                buttons.push_back(option);
        // The key is set only when at least one option was a string, so an empty or malformed list
        // looks the same as none.
        if (!buttons.empty())
            userInfo.set(kLocalizedRecoveryOptionsKey, std::move(buttons));
    }
    return Error(*domain, *code, std::move(userInfo));
}

// Reads leniently: a value that is not an array gives an empty set, items that are not strings are
// skipped, and duplicates collapse.
std::set<std::string> stringSet(const Value& value) {
    std::set<std::string> strings;
    if (const Array* array = value.array())
        for (const Value& item : *array)
            if (item.string())
                strings.insert(*item.string());
    return strings;
}

// Treats an empty string like a missing key, so callers have one absent case to handle.
std::optional<std::string> nonEmpty(const Dictionary& dictionary, std::string_view key) {
    const std::string* value = dictionary.value(key).string();
    return value && !value->empty() ? std::optional<std::string>(*value) : std::nullopt;
}

// Bytes on a source volume. Measuring walks every file, and a running backup brings a snapshot with every
// status write, so a measure is reused for a while: the recommendation need not follow each file. Without
// `walk`, the last measure (however old) is given and `needsWalk` says whether a walk is due; nothing that
// shows the first snapshot waits for the user's files.
std::optional<int64_t> sourceSize(const fs::path& mountPoint, bool walk, bool* needsWalk) {
    constexpr auto kReuseFor = std::chrono::seconds(30);
    struct Measure {
        int64_t bytes;
        std::chrono::steady_clock::time_point at;
    };
    static std::mutex mutex;
    static std::map<std::string, Measure> measures;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex);
        const auto it = measures.find(mountPoint.string());
        const bool fresh = it != measures.end() && now - it->second.at < kReuseFor;
        if (fresh)
            return it->second.bytes;
        if (!walk) {
            *needsWalk = true;
            return it != measures.end() ? std::optional<int64_t>(it->second.bytes) : std::nullopt;
        }
    }
    const int64_t bytes = world::directorySize(mountPoint);
    std::lock_guard lock(mutex);
    for (auto it = measures.begin(); it != measures.end();)
        it = now - it->second.at >= kReuseFor * 10 ? measures.erase(it) : std::next(it);
    measures[mountPoint.string()] = Measure{bytes, now};
    return bytes;
}

struct Inputs {
    const KLConfiguration& configuration;
    const std::optional<WorldVolumes>& volumes;
    const DaemonStatus& status;
    bool daemonIsRunning;
    const ConfigurationViewModel& configurationViewModel;
};

DestinationViewModel destinationModel(const BackupDestination& record, const Inputs& in) {
    const Dictionary& d = record.dictionary();
    DestinationViewModel model;
    model.id = record.destinationID();
    model.destinationID = record.destinationID();
    model.startBackupOptions = KLBackupOptions::suppressRotation;

    switch (record.kind()) {
    case BackupDestination::Kind::local:
        model.kind.value = DestinationViewModel::Kind::Value::local;
        break;
    case BackupDestination::Kind::network:
        model.kind.value = DestinationViewModel::Kind::Value::network;
        break;
    case BackupDestination::Kind::brindleDisk:
        model.kind.value = DestinationViewModel::Kind::Value::brindleDisk;
        break;
    }

    // The volume as the world has it now.
    if (in.volumes) {
        if (record.kind() == BackupDestination::Kind::local) {
            if (auto uuid = record.volumeUUID()) {
                // A volume keelsond locked between backups is connected all the same.
                if (const auto* local = in.volumes->localVolumeWithUUID(*uuid))
                    model.volumeViewModel = localVolumeModel(*local);
                else if (const auto* locked = in.volumes->lockedVolumeWithUUID(*uuid))
                    model.volumeViewModel = localVolumeModel(*locked);
            }
        } else if (auto url = record.networkURL()) {
            if (const auto* share = in.volumes->shareWithURL(*url))
                model.volumeViewModel = shareVolumeModel(*share);
        }
    }
    model.displayName = record.volumeName().value_or(model.volumeViewModel ? model.volumeViewModel->name
                                                                           : model.destinationID);
    if (model.volumeViewModel) {
        model.icon = model.volumeViewModel->icon;
        model.volumeDescription = model.volumeViewModel->serverName
                                      ? *model.volumeViewModel->serverName
                                      : model.volumeViewModel->volumeDescription.text();
    } else {
        model.icon = model.kind.isNetworkDestination() ? IconService::serverIcon(ServerIconKind::Share)
                                                       : IconService::diskIcon(DiskIconKind::External);
        model.volumeDescription =
            KLLocalizedString("Not connected", "A destination whose disk is not connected");
    }

    model.filesystemTypeName = nonEmpty(d, kDestinationFilesystemTypeNameKey);
    model.diskImageKeychainUUID = nonEmpty(d, kDestinationDiskImageKeychainUUIDKey);
    if (record.kind() == BackupDestination::Kind::local)
        if (auto uuid = record.volumeUUID(); uuid && !uuid->empty())
            model.volumeUUID = std::move(uuid);
    model.cisternMACAddress = nonEmpty(d, kDestinationBrindleMACAddressKey);
    model.inheritanceHostUUID = nonEmpty(d, kDestinationInheritanceHostUUIDKey);
    switch (d.value(kDestinationInheritanceDecisionKey).int64().value_or(0)) {
    case 2:
        model.inheritanceDecision = KLInheritanceDecision::inherit;
        break;
    case 3:
        model.inheritanceDecision = KLInheritanceDecision::startNew;
        break;
    default:
        break;
    }
    if (d.value(kDestinationHealthCheckDecisionKey).int64() == 1)
        model.healthCheckDecision = KLHealthCheckDecision::startNewBackup;
    model.trustedUUIDs = stringSet(d.value(kDestinationTrustedUUIDsKey));

    // History: the daemon's entry once it reported on the destination, else the stored record's.
    const Dictionary* entry = in.status.entry(record.destinationID());
    const Dictionary& history = entry ? *entry : d;
    model.oldestBackupDate = history.value(kDestinationOldestBackupDateKey).date();
    model.newestBackupDate = history.value(kDestinationNewestBackupDateKey).date();
    model.lastBackupResultCode = history.value(kDestinationLastBackupResultCodeKey).int64().value_or(0);
    const auto lastBackupDate = history.value(kDestinationLastBackupDateKey).date();
    const auto acknowledged = d.value(kDestinationErrorAcknowledgedAtKey).date();
    if (entry) {
        model.userVisibleError = statusError(*entry);
        // An acknowledged error stays hidden until a later attempt fails again.
        const auto errorDate = entry->value("Error")["Date"].date();
        if (acknowledged && model.userVisibleError && (!errorDate || *errorDate <= *acknowledged))
            model.userVisibleError.reset();
        if (acknowledged && (!lastBackupDate || *lastBackupDate <= *acknowledged))
            model.lastBackupResultCode = 0;
        if (in.daemonIsRunning)
            if (const Dictionary* phase = entry->value("Phase").dictionary())
                model.lastPhase = BackupPhase::fromStatus(*phase);
    }

    if (!in.configurationViewModel.automaticBackupsInterval)
        model.nextBackup = NextBackup{NextBackup::Kind::automaticBackupsOff, std::nullopt};
    else if (!model.volumeViewModel || !model.volumeViewModel->isMounted)
        model.nextBackup = NextBackup{NextBackup::Kind::whenDestinationAvailable, std::nullopt};
    else if (entry)
        if (auto next = entry->value("NextBackupDate").date())
            model.nextBackup = NextBackup{NextBackup::Kind::scheduled, next};
    return model;
}

// The user's exclusions of the last snapshot of a stream, by destination and path: an item whose path is
// still excluded is taken as it was, without looking at its file again (its icon) or parsing its path.
class ExclusionCache {
public:
    struct Item {
        ExcludedItemViewModel model;
        std::string sortName; // the display name, case folded
    };
    const Item* find(const std::optional<std::string>& destinationID, const std::string& path) const {
        const auto found = _items.find(key(destinationID, path));
        return found == _items.end() ? nullptr : &found->second;
    }
    // Replaces the cache by what the snapshot just made holds.
    void keepOnly(std::unordered_map<std::string, Item> items) { _items = std::move(items); }
    static std::string key(const std::optional<std::string>& destinationID, const std::string& path) {
        return destinationID.value_or("") + '\0' + path;
    }

    // An item the framework adds (a destination's own volume), with its path.
    using VolumeItem = std::pair<ExcludedItemViewModel, std::string>;
    // What the last snapshot's whole list was made from.
    struct Made {
        std::shared_ptr<const std::vector<std::string>> paths;
        std::shared_ptr<const std::vector<BackupDestination>> records; // their own exclusions
        std::vector<VolumeItem> volumes;                               // the destinations' volumes
    };
    std::optional<Made> made;

private:
    std::unordered_map<std::string, Item> _items;
};

// What the destinations of the last snapshot of a stream were made from: a write that changes none of it
// (the battery option, an exclusion) takes them as they were.
struct DestinationCache {
    std::shared_ptr<const std::vector<BackupDestination>> records;
    std::optional<WorldVolumes> volumes;
    Dictionary status;
    bool daemonIsRunning = false;
    bool automaticBackups = false;
};

// The volumes and shares of a list of destination records.
struct DestinationPlaces {
    std::shared_ptr<const std::vector<BackupDestination>> records;
    std::set<std::string> volumeUUIDs;
    std::set<std::pair<std::string, std::string>> shares; // host, share name
};

// What a stream keeps between its snapshots: the last one, and what its parts were made from. A part whose
// inputs are unchanged is moved out of the last snapshot into the next, which then becomes the last.
struct StreamMemory {
    ExclusionCache exclusions;
    DestinationCache destinations;
    std::shared_ptr<const DestinationPlaces> places;
    bool hasLast = false; // whether `last` is the snapshot the caches describe
    IntegratedViewModel last;
};

// The parts a snapshot took over from the last one (equal to it by construction).
struct Reused {
    bool destinations = false;
    bool exclusions = false;
};

// Whether a snapshot shows what the last one did, given the parts it took over from it.
bool showsTheSame(const IntegratedViewModel& next, const IntegratedViewModel& last, Reused reused) {
    return next.configurationViewModel == last.configurationViewModel &&
           (reused.destinations || next.destinationViewModels == last.destinationViewModels) &&
           (reused.exclusions || next.excludedItemViewModels == last.excludedItemViewModels) &&
           next.availableVolumeViewModels == last.availableVolumeViewModels &&
           next.recommendedDestinationCapacity == last.recommendedDestinationCapacity &&
           next.damage == last.damage;
}

ExcludedItemViewModel excludedItem(const std::string& path, std::optional<std::string> destinationID,
                                   bool eligible) {
    ExcludedItemViewModel item;
    item.url = URL::fileURL(path, false);
    item.destinationUUID = std::move(destinationID);
    const fs::path p(path);
    // A path that ends in a slash has no filename part, so the full path is shown: \"/data/music\"
    // gives \"music\", but \"/\" stays \"/\".
    item.displayName = p.has_filename() ? p.filename().string() : path;
    item.image = IconService::fileIcon(p);
    item.eligibleForBackup = eligible;
    return item;
}

} // namespace

std::optional<VolumeViewModel>
IntegratedViewModel::availableVolumeViewModel(std::string_view volumeID) const {
    if (!availableVolumeViewModels)
        return std::nullopt;
    for (const auto& volume : *availableVolumeViewModels)
        if (volume.id == volumeID)
            return volume;
    // A share offered without an account is named by the account that signed in once it is mounted (its URL
    // for remounting gains the user): the same share, still being set up.
    const auto wanted = URL::parse(volumeID);
    if (!wanted || wanted->isFileURL() || wanted->user())
        return std::nullopt;
    for (const auto& volume : *availableVolumeViewModels) {
        if (!volume.networkInfo || !volume.networkInfo->mountPoint)
            continue;
        const URL& url = volume.networkInfo->urlForRemounting;
        if (url.scheme() == wanted->scheme() && url.host() == wanted->host() &&
            url.port() == wanted->port() && url.path() == wanted->path())
            return volume;
    }
    return std::nullopt;
}

namespace {

std::vector<ExcludedItemViewModel>
orderedExclusions(const std::vector<std::string>& userPaths, const std::vector<BackupDestination>& records,
                  const std::vector<ExclusionCache::VolumeItem>& volumeItems, ExclusionCache* cache);

// With walkSources false, the backed-up volumes are not measured again: their last sizes are used (none,
// and no recommended capacity, before the first measure) and needsWalk says a measure is due.
IntegratedViewModel makeSnapshot(const KLConfiguration& configuration,
                                 const std::shared_ptr<world::World>& givenWorld, bool walkSources,
                                 bool* needsWalk, StreamMemory* memory = nullptr, Reused* reused = nullptr) {
    ExclusionCache* cache = memory ? &memory->exclusions : nullptr;
    DestinationCache* destinationCache = memory && memory->hasLast ? &memory->destinations : nullptr;
    bool walkDue = false;
    IntegratedViewModel snapshot;
    Error error;
    auto world = givenWorld ? givenWorld : configuration.world(&error);
    // One read of the configuration for the whole snapshot: every value comes from the same version.
    const KLConfiguration::ReadBatch batch(configuration);

    ConfigurationViewModel& options = snapshot.configurationViewModel;
    options.automaticBackupsInterval = configuration.automaticBackupsInterval();
    if (configuration.backUpOnBattery())
        options.flags.insert(ConfigurationViewModel::Flags::backUpOnBattery);
    options.restrictedSettings = configuration.restrictedSettings();
    options.enablePerDestinationExclusions = configuration.enablePerDestinationExclusions();

    std::optional<WorldVolumes> volumes;
    DaemonStatus status;
    if (const auto problem = configuration.readProblem()) {
        const std::string file =
            world ? world->relativeName(world->prefsDirectory() / (std::string(KLDefaultsDomain) + ".plist"))
                  : std::string(KLDefaultsDomain);
        snapshot.damage.push_back(stringWithFormat(
            KLLocalizedString("The backup settings file “%@” is damaged, so the settings cannot be shown or "
                              "changed. Repair or remove the file.",
                              "Notice: the configuration file cannot be read; %@ is its path in the world"),
            file));
    }
    if (world) {
        if (!world->description(&error))
            snapshot.damage.push_back(error.localizedDescription());
        volumes = WorldVolumes::load(*world, &error);
        if (!volumes) {
            KLLog::error(kTag, "Cannot read the world's volumes: " + error.description());
            snapshot.damage.push_back(error.localizedDescription());
        }
        status = DaemonStatus::read(*world);
    } else {
        KLLog::error(kTag, "No world: " + error.description());
    }

    const auto sharedRecords = configuration.sharedDestinations();
    const std::vector<BackupDestination>& records = *sharedRecords;
    const bool daemonIsRunning = !status.destinations.empty() && status.daemonIsRunning();
    const bool automaticBackups = options.automaticBackupsInterval.has_value();
    if (destinationCache && destinationCache->records == sharedRecords &&
        destinationCache->daemonIsRunning == daemonIsRunning &&
        destinationCache->automaticBackups == automaticBackups && destinationCache->volumes == volumes &&
        destinationCache->status == status.destinations) {
        snapshot.destinationViewModels = std::move(memory->last.destinationViewModels);
        reused->destinations = true;
    } else {
        const Inputs inputs{configuration, volumes, status, daemonIsRunning, options};
        bool anyPhase = false;
        for (const auto& record : records) {
            auto model = destinationModel(record, inputs);
            anyPhase = anyPhase || model.lastPhase.has_value();
            snapshot.destinationViewModels.set(record.destinationID(), std::move(model));
        }
        // The daemon runs one activity at a time: while one runs, no other destination can start.
        if (anyPhase) {
            for (const auto& record : records) {
                DestinationViewModel* model = snapshot.destinationViewModels.find(record.destinationID());
                if (!model->lastPhase)
                    model->flags.rawValue |= DestinationViewModel::Flags::disableBackupStarts;
            }
        }
        if (memory)
            memory->destinations = DestinationCache{sharedRecords, volumes, status.destinations,
                                                    daemonIsRunning, automaticBackups};
    }

    // Where the destinations are: their volumes and shares are no sources and not on offer.
    std::shared_ptr<const DestinationPlaces> places =
        memory && memory->places && memory->places->records == sharedRecords ? memory->places : nullptr;
    if (!places) {
        auto made = std::make_shared<DestinationPlaces>();
        made->records = sharedRecords;
        for (const auto& record : records) {
            if (auto uuid = record.volumeUUID())
                made->volumeUUIDs.insert(*uuid);
            if (auto url = record.networkURL())
                made->shares.insert({url->host().value_or(""), url->lastPathComponent()});
        }
        places = made;
        if (memory)
            memory->places = places;
    }
    const std::set<std::string>& destinationVolumeUUIDs = places->volumeUUIDs;
    const std::set<std::pair<std::string, std::string>>& destinationShares = places->shares;

    // Exclusions: the user's, then what the framework always leaves out (the destinations' own volumes).
    std::vector<ExclusionCache::VolumeItem> volumeItems;
    if (volumes) {
        for (const auto& local : volumes->localVolumes) {
            if (destinationVolumeUUIDs.contains(local.volume.uuid)) {
                auto item = excludedItem(local.mountPoint.string(), std::nullopt, false);
                item.displayName = local.volume.name;
                item.image =
                    IconService::diskIcon(local.internal ? DiskIconKind::Internal : DiskIconKind::External);
                volumeItems.emplace_back(std::move(item), local.mountPoint.string());
            }
        }
    }
    const auto userPaths = configuration.sharedExcludedPaths();
    // The same lists as the last snapshot's give the same items in the same order.
    if (memory && memory->hasLast && cache->made && cache->made->records == sharedRecords &&
        cache->made->paths == userPaths && cache->made->volumes == volumeItems) {
        snapshot.excludedItemViewModels = std::move(memory->last.excludedItemViewModels);
        reused->exclusions = true;
    } else {
        snapshot.excludedItemViewModels = orderedExclusions(*userPaths, records, volumeItems, cache);
        if (cache)
            cache->made = ExclusionCache::Made{userPaths, sharedRecords, std::move(volumeItems)};
    }

    std::set<std::string> sources;
    if (volumes) {
        for (const auto& uuid : configuration.sourceVolumeUUIDs())
            sources.insert(uuid);
        std::vector<VolumeViewModel> offered;
        for (const auto& local : volumes->localVolumes) {
            if (sources.contains(local.volume.uuid) || destinationVolumeUUIDs.contains(local.volume.uuid) ||
                local.volume.readOnly || local.volume.hasRole(world::kVolumeRoleSystem))
                continue;
            offered.push_back(localVolumeModel(local));
        }
        std::stable_sort(offered.begin(), offered.end(),
                         [](const VolumeViewModel& a, const VolumeViewModel& b) {
                             return folded(a.name) < folded(b.name);
                         });
        for (const auto& share : volumes->shares) {
            if (destinationShares.contains({share.server.host, share.share.name}))
                continue;
            offered.push_back(shareVolumeModel(share));
        }
        snapshot.availableVolumeViewModels = std::move(offered);

        int64_t backedUp = 0;
        bool measured = true;
        for (const auto& local : volumes->localVolumes) {
            if (!sources.contains(local.volume.uuid))
                continue;
            const auto size = sourceSize(local.mountPoint, walkSources, &walkDue);
            measured = measured && size.has_value();
            backedUp += size.value_or(0);
        }
        if (!sources.empty() && measured)
            snapshot.recommendedDestinationCapacity = static_cast<uint64_t>(backedUp) * 2;
    }
    if (needsWalk)
        *needsWalk = walkDue;
    return snapshot;
}

// The user's exclusions (of all destinations, then of each) and the destinations' volumes, in display
// order (operator<), with each item's keys worked out once rather than at every comparison; a stream reuses
// the items it made before (an unchanged list is not made again at all: see makeSnapshot).
std::vector<ExcludedItemViewModel>
orderedExclusions(const std::vector<std::string>& userPaths, const std::vector<BackupDestination>& records,
                  const std::vector<ExclusionCache::VolumeItem>& volumeItems, ExclusionCache* cache) {
    std::vector<ExcludedItemViewModel> excluded;
    std::vector<std::string> sortNames;
    std::vector<std::string> sortPaths;
    std::unordered_map<std::string, ExclusionCache::Item> made;
    const auto addUserItem = [&](const std::string& path, const std::optional<std::string>& destinationID) {
        const ExclusionCache::Item* kept = cache ? cache->find(destinationID, path) : nullptr;
        ExclusionCache::Item item =
            kept ? *kept : ExclusionCache::Item{excludedItem(path, destinationID, true), {}};
        if (!kept)
            item.sortName = folded(item.model.displayName);
        excluded.push_back(item.model);
        sortNames.push_back(item.sortName);
        sortPaths.push_back(path);
        if (cache)
            made.emplace(ExclusionCache::key(destinationID, path), std::move(item));
    };
    for (const auto& path : userPaths)
        addUserItem(path, std::nullopt);
    for (const auto& record : records) {
        const Value& paths = record.dictionary().value(kDestinationExcludedPathsKey);
        if (const Array* array = paths.array())
            for (const Value& path : *array)
                if (const std::string* text = path.string(); text && !text->empty() && text->front() == '/')
                    addUserItem(*text, record.destinationID());
    }
    if (cache)
        cache->keepOnly(std::move(made));
    for (const auto& [item, path] : volumeItems) {
        sortNames.push_back(folded(item.displayName));
        sortPaths.push_back(path);
        excluded.push_back(item);
    }

    struct Keyed {
        std::string name, path;
        const std::optional<std::string>* destination;
        size_t index;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(excluded.size());
    for (size_t i = 0; i < excluded.size(); ++i)
        keyed.push_back({std::move(sortNames[i]), std::move(sortPaths[i]), &excluded[i].destinationUUID, i});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (const int byName = a.name.compare(b.name))
            return byName < 0;
        if (const int byPath = a.path.compare(b.path))
            return byPath < 0;
        return *a.destination < *b.destination;
    });
    std::vector<ExcludedItemViewModel> ordered;
    ordered.reserve(excluded.size());
    for (const Keyed& item : keyed)
        ordered.push_back(std::move(excluded[item.index]));
    return ordered;
}

} // namespace

IntegratedViewModel IntegratedViewModel::make(const KLConfiguration& configuration,
                                              const std::shared_ptr<world::World>& givenWorld) {
    return makeSnapshot(configuration, givenWorld, true, nullptr);
}

std::string IntegratedViewModel::description() const {
    return "IntegratedViewModel(" + configurationViewModel.description() +
           " destinations: " + std::to_string(destinationViewModels.size()) +
           " exclusions: " + std::to_string(excludedItemViewModels ? excludedItemViewModels->size() : 0) +
           " volumes: " + std::to_string(availableVolumeViewModels ? availableVolumeViewModels->size() : 0) +
           (damage.empty() ? std::string() : " damaged files: " + std::to_string(damage.size())) + ")";
}

// --- The stream ---

namespace {

// Watches the world's folders whose files make up a snapshot, and wakes the producer on a change. On a
// machine the disks are its disk service's: their changes come from it rather than from files.
class WorldWatcher {
public:
    explicit WorldWatcher(const world::World& world) {
        if (world.isMachine()) {
            if (const auto disks = dm::currentDiskBackend())
                _disks = dm::DiskChangeNotifier::create(*disks);
            _needsDisks = true;
        }
        _inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        _stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        _ownWrites = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (_ownWrites >= 0)
            PreferenceWrites::addWaker(_ownWrites);
        std::error_code code;
        fs::create_directories(DaemonStatus::directory(world), code);
        fs::create_directories(world.prefsDirectory(), code);
        constexpr uint32_t kMask = IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_CREATE;
        std::vector<fs::path> folders{world.root(), world.prefsDirectory(), DaemonStatus::directory(world)};
        if (!world.isMachine()) {
            folders.push_back(world.disksDirectory());
            folders.push_back(world.networkDirectory());
        }
        for (const fs::path& folder : folders) {
            const int watch = _inotify >= 0 ? ::inotify_add_watch(_inotify, folder.c_str(), kMask) : -1;
            if (folder == world.prefsDirectory())
                _prefsWatch = watch;
        }
    }
    ~WorldWatcher() {
        if (_ownWrites >= 0) {
            PreferenceWrites::removeWaker(_ownWrites);
            ::close(_ownWrites);
        }
        if (_inotify >= 0)
            ::close(_inotify);
        if (_stop >= 0)
            ::close(_stop);
    }
    WorldWatcher(const WorldWatcher&) = delete;
    WorldWatcher& operator=(const WorldWatcher&) = delete;

    bool valid() const { return _inotify >= 0 && _stop >= 0 && _ownWrites >= 0 && (!_needsDisks || _disks); }
    void stop() {
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(_stop, &one, sizeof one);
    }

    enum class Wake { change, timeout, stop, ownWrite };
    // Waits up to `timeoutMs` (−1: no limit) for a change of a file that matters, and with `ownWrites` also
    // for the return of a preferences write of this process.
    Wake wait(int timeoutMs, bool ownWrites = false) {
        for (;;) {
            // The disks' descriptor last, so that the first three keep their places without it.
            pollfd fds[4] = {{_inotify, POLLIN, 0},
                             {_stop, POLLIN, 0},
                             {ownWrites ? _ownWrites : -1, POLLIN, 0},
                             {_disks ? _disks->fd() : -1, POLLIN, 0}};
            const int ready = ::poll(fds, 4, timeoutMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return ready == 0 ? Wake::timeout : Wake::stop;
            if (fds[1].revents)
                return Wake::stop;
            if (fds[3].revents && _disks->drain()) {
                _otherChange = true;
                return Wake::change;
            }
            if (fds[0].revents && drain())
                return Wake::change;
            if (ownWrites && fds[2].revents) {
                uint64_t count = 0;
                [[maybe_unused]] auto read = ::read(_ownWrites, &count, sizeof count);
                return Wake::ownWrite;
            }
        }
    }

    // Whether a file other than the configuration's changed since the last call.
    bool takeOtherChange() { return std::exchange(_otherChange, false); }

private:
    // Reads what is queued; true when a file that matters changed (not the writers' hidden temporaries).
    bool drain() {
        bool relevant = false;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t length = ::read(_inotify, buffer, sizeof buffer);
            if (length <= 0)
                return relevant;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
                if ((event->mask & IN_Q_OVERFLOW) ||
                    (!name.empty() && name.front() != '.' && name.ends_with(".plist"))) {
                    relevant = true;
                    if (!(event->wd == _prefsWatch &&
                          (name == kConfigurationFile || name == kChangeNoticeFile)))
                        _otherChange = true;
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    static constexpr std::string_view kConfigurationFile = "org.keelson.backup.plist";
    static constexpr std::string_view kChangeNoticeFile = "org.keelson.backup.changed.plist";
    static_assert(kConfigurationFile.substr(0, kConfigurationFile.size() - 6) == KLDefaultsDomain);
    static_assert(kChangeNoticeFile.substr(0, kChangeNoticeFile.size() - 6) == KLConfigurationChangedDomain);

    int _inotify = -1;
    int _stop = -1;
    int _ownWrites = -1;
    std::unique_ptr<dm::DiskChangeNotifier> _disks;
    bool _needsDisks = false;
    int _prefsWatch = -1;
    bool _otherChange = false;
};

std::atomic<int64_t> gActiveStreams{0};

// The producers of this process's streams. At exit they are stopped and awaited for a while: a producer
// still reading files while the process tears down what they use would crash it.
class Producers {
public:
    // Never destroyed: producers leave it while the process exits.
    static Producers& shared() {
        static Producers* const producers = new Producers;
        return *producers;
    }
    void add(std::shared_ptr<WorldWatcher> watcher) {
        const std::lock_guard lock(_mutex);
        if (!_registered) {
            _registered = true;
            std::atexit([] { shared().stopAll(std::chrono::seconds(2)); });
        }
        _watchers.push_back(std::move(watcher));
    }
    void remove(const std::shared_ptr<WorldWatcher>& watcher) {
        const std::lock_guard lock(_mutex);
        std::erase(_watchers, watcher);
        _done.notify_all();
    }

    void stopAll(std::chrono::milliseconds limit) {
        std::unique_lock lock(_mutex);
        for (const auto& watcher : _watchers)
            watcher->stop();
        _done.wait_for(lock, limit, [&] { return _watchers.empty(); });
    }

private:
    std::mutex _mutex;
    std::condition_variable _done;
    std::vector<std::shared_ptr<WorldWatcher>> _watchers;
    bool _registered = false;
};

// Leaves Producers when the producer's work is over, whichever way it ends.
class ProducerRegistration {
public:
    explicit ProducerRegistration(std::shared_ptr<WorldWatcher> watcher)
        : _watcher(std::move(watcher)) {}
    ~ProducerRegistration() { Producers::shared().remove(_watcher); }
    ProducerRegistration(const ProducerRegistration&) = delete;
    ProducerRegistration& operator=(const ProducerRegistration&) = delete;

private:
    std::shared_ptr<WorldWatcher> _watcher;
};

// Changes come in bursts (a save renames several files); wait for a short quiet moment, but not for long.
constexpr int kQuietMilliseconds = 3;
constexpr auto kLongestBurst = std::chrono::milliseconds(50);
// While a phase is shown, look again now and then: a daemon that died writes no last status.
constexpr int kPhaseRecheckMilliseconds = 1000;

bool hasPhase(const IntegratedViewModel& snapshot) {
    for (const auto& [id, destination] : snapshot.destinationViewModels)
        if (destination.lastPhase)
            return true;
    return false;
}

constexpr char kFaultService[] = "Keelson";

// A failure injected into a running stream, as the world's faults say.
bool injectedFailure(const world::World& world,
                     AsyncThrowingStream<IntegratedViewModel>::Continuation& continuation) {
    const auto fault = world.takeFault(kFaultService, "viewModelStream");
    if (!fault)
        return false;
    const Error error = kl_posixErrorWithCode(static_cast<int>(*fault));
    KLLog::info(kTag, "The snapshot stream fails as injected: " + error.description());
    continuation.finish(std::make_exception_ptr(ErrorException(error)));
    return true;
}

void produce(std::shared_ptr<WorldWatcher> watcher, std::shared_ptr<KLConfiguration> configuration,
             std::shared_ptr<world::World> world, std::optional<IntegratedViewModel> first, bool walkDue,
             std::chrono::milliseconds hold,
             AsyncThrowingStream<IntegratedViewModel>::Continuation continuation) {
    const ProducerRegistration registration(watcher);
    StreamMemory memory;
    // A held first snapshot is read when the hold ends, so it shows what changed meanwhile.
    const auto holdEnd = std::chrono::steady_clock::now() + hold;
    for (auto now = std::chrono::steady_clock::now(); !first && now < holdEnd;
         now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(holdEnd - now).count();
        if (watcher->wait(static_cast<int>(std::max<int64_t>(1, left))) == WorldWatcher::Wake::stop) {
            gActiveStreams.fetch_sub(1);
            return;
        }
    }
    if (!first) {
        Reused none;
        first = makeSnapshot(*configuration, world, false, &walkDue, &memory, &none);
        if (!continuation.yield(*first)) {
            gActiveStreams.fetch_sub(1);
            return;
        }
        memory.hasLast = true;
    }
    IntegratedViewModel& last = memory.last;
    last = std::move(*first);
    // This process's preference writes that had settled when the last snapshot was begun.
    uint64_t settledBefore = PreferenceWrites::settled();
    // The configuration as the last snapshot was begun: a change of its file that leaves what it holds as
    // it was (a save writes it again, the change notice is another file) needs no snapshot.
    std::shared_ptr<const Dictionary> lastDomain;
    // Makes a snapshot and sends it unless it shows what the last one did; false when the consumer has gone.
    const auto next = [&](bool walkSources) {
        lastDomain = configuration->storedDomain();
        Reused reused;
        auto snapshot = makeSnapshot(*configuration, world, walkSources, walkSources ? nullptr : &walkDue,
                                     &memory, &reused);
        memory.hasLast = true;
        if (showsTheSame(snapshot, last, reused)) {
            last = std::move(snapshot);
            return true;
        }
        auto sent = snapshot;
        last = std::move(snapshot);
        return continuation.yield(std::move(sent));
    };
    for (;;) {
        if (injectedFailure(*world, continuation))
            break;
        // The sizes of the backed-up volumes come in a later snapshot than the rest.
        if (walkDue && !next(true))
            break;
        walkDue = false;
        auto wake = watcher->wait(hasPhase(last) ? kPhaseRecheckMilliseconds : -1);
        if (wake == WorldWatcher::Wake::stop)
            break;
        const bool changed = wake == WorldWatcher::Wake::change;
        if (wake == WorldWatcher::Wake::change) {
            // A file this process wrote is readable once the write says it is in place: after that, with no
            // other change queued, the burst is over. For other processes' writes a quiet moment ends it.
            const auto burstEnd = std::chrono::steady_clock::now() + kLongestBurst;
            while (std::chrono::steady_clock::now() < burstEnd) {
                if (PreferenceWrites::settled() != settledBefore) {
                    const auto queued = watcher->wait(0);
                    if (queued == WorldWatcher::Wake::change)
                        continue;
                    if (queued == WorldWatcher::Wake::stop)
                        wake = queued;
                    break;
                }
                wake = watcher->wait(kQuietMilliseconds, true);
                if (wake == WorldWatcher::Wake::timeout || wake == WorldWatcher::Wake::stop)
                    break;
            }
            if (wake == WorldWatcher::Wake::stop)
                break;
        }
        settledBefore = PreferenceWrites::settled();
        if (changed && !watcher->takeOtherChange() && configuration->storedDomain() == lastDomain)
            continue;
        if (!next(false))
            break;
    }
    gActiveStreams.fetch_sub(1);
}

} // namespace

AsyncThrowingStream<IntegratedViewModel>
IntegratedViewModel::integratedViewModels(std::shared_ptr<KLConfiguration> configuration,
                                          std::optional<UIComponent>) {
    auto [stream, continuation] = AsyncThrowingStream<IntegratedViewModel>::makeStream();
    Error error;
    auto world = configuration ? configuration->world(&error) : nullptr;
    if (!world) {
        if (!configuration)
            error = Error(kFoundationErrorDomain, FoundationErrorCode::UnexpectedException,
                          Dictionary{{kDebugDescriptionKey, "no configuration"}});
        KLLog::error(kTag, "Cannot watch the backup configuration: " + error.description());
        continuation.finish(std::make_exception_ptr(ErrorException(error)));
        return std::move(stream);
    }
    auto watcher = std::make_shared<WorldWatcher>(*world);
    if (!watcher->valid()) {
        error = kl_posixErrorWithCode(errno);
        KLLog::error(kTag, "Cannot watch the world for changes: " + error.description());
        continuation.finish(std::make_exception_ptr(ErrorException(error)));
        return std::move(stream);
    }
    // The watch is in place before the first snapshot is read, so no change between the two is missed.
    std::optional<IntegratedViewModel> first;
    bool walkDue = false;
    const auto hold =
        std::chrono::milliseconds(world->takeFault(kFaultService, "firstSnapshot.hold").value_or(0));
    if (hold.count() > 0) {
        KLLog::info(kTag,
                    "Holding the first snapshot for " + std::to_string(hold.count()) + " ms, as injected");
    } else {
        first = makeSnapshot(*configuration, world, false, &walkDue);
        continuation.yield(*first);
    }
    continuation.setOnTermination([watcher](StreamTermination) { watcher->stop(); });
    gActiveStreams.fetch_add(1);
    Producers::shared().add(watcher);
    std::thread(produce, watcher, std::move(configuration), std::move(world), std::move(first), walkDue, hold,
                std::move(continuation))
        .detach();
    return std::move(stream);
}

void IntegratedViewModel::stopStreams(std::chrono::milliseconds limit) {
    Producers::shared().stopAll(limit);
}

// Counts producer threads that have not finished, so it may drop slightly after a stream was
// terminated.
int64_t IntegratedViewModel::activeStreamCount() {
    return gActiveStreams.load();
}

} // namespace kl
