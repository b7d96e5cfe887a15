// The configuration's destinations, exclusions, helper suspension and its asynchronous writes.
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Keelson/KLDisk.h"
#include "Platform/Keelson/WorldVolumes.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/ConcurrentPool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <unistd.h>

namespace kl {

namespace {

// Derives the backup sources, exclusions, helper suspension and destination records from the
// stored configuration domain, and changes them there. Reads start at readDomain; the two shared
// lists are cached under _mutex and rebuilt when the stored array differs. Changes to
// destinations, exclusions and the view model's settings take _writeMutex, reread what is stored,
// edit that copy, and go through saveAfter, which saves only if storing worked. Private helpers
// ending in Locked expect _writeMutex to be held already. The Task methods move to the shared
// pool, run a synchronous change there and turn its false result into a thrown ErrorException.
constexpr char kTag[] = "KLConfiguration";

// An absolute, lexically normal path without a trailing "/" (but "/" itself); absent for anything that is
// no file URL or names no absolute path.
std::optional<std::string> normalizedExclusionPath(const URL& url) {
    if (!url.isFileURL())
        return std::nullopt;
    const std::string path = url.path();
    // A path with an embedded NUL is refused because C file calls would stop at the NUL and so act
    // on a shorter path than the one stored.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    // The normalization works on the text alone, so symbolic links are not resolved and the item
    // need not exist. For example "/Users/a/../b/" becomes "/Users/b/", and the loop below then
    // makes it "/Users/b".
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    // The size test keeps "/" itself from being reduced to an empty string. Dropping the slash
    // matters because exclusions are compared as plain strings here, and isSameOrInside expects a
    // folder without one.
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

// The character after the prefix must be "/", so that a sibling with a longer name does not match:
// "/Data/Foobar" starts with "/Data/Foo", but its character at index 9 is "b". Except for "/", the
// folder must come without a trailing slash, or items inside it would not match.
bool isSameOrInside(std::string_view path, std::string_view folder) {
    // The general test fails for the root, since the character after its single "/" is the first
    // letter of a name.
    if (folder == "/")
        return true;
    return path == folder ||
           (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// Tolerates damaged lists: a value that is no array gives an empty list, and items that are not
// strings, are empty or are relative are skipped. Callers that edit the result and store it again
// therefore write a list without those items.
std::vector<std::string> stringsOf(const Value& value) {
    std::vector<std::string> strings;
    if (const Array* array = value.array())
        for (const Value& item : *array)
            if (const std::string* string = item.string();
                string && !string->empty() && string->front() == '/')
                strings.push_back(*string);
    return strings;
}

Array arrayOf(const std::vector<std::string>& strings) {
    Array array;
    array.reserve(strings.size());
    for (const auto& string : strings)
        array.emplace_back(string);
    return array;
}

bool processIsAlive(int64_t pid) {
    // Zero and negative numbers address process groups in kill, and a number above INT32_MAX would
    // change its value in the cast, so neither may reach the call.
    if (pid <= 0 || pid > INT32_MAX)
        return false;
    // Signal 0 delivers nothing and only tests whether the process can be signalled. EPERM means
    // that it exists but belongs to another user, which still counts as alive; errno is looked at
    // only after kill has failed.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Bridges the two error styles: the synchronous methods return false and fill an Error, while a
// Task reports failure by an exception that its awaiter receives.
[[noreturn]] void fail(const Error& error) {
    throw ErrorException(error);
}

} // namespace

// --- Sources ---

std::vector<std::string> KLConfiguration::sourceVolumeUUIDs() const {
    auto stored = includedVolumeUUIDs();
    auto world = this->world();
    auto volumes = world ? WorldVolumes::load(*world) : std::nullopt;
    // When the volumes cannot be read, the stored choice is returned unfiltered, so here the
    // result may name volumes that are not mounted.
    if (!volumes)
        return stored;
    std::vector<std::string> mounted;
    // The fallback to internal disks depends on nothing being stored, not on nothing being
    // mounted. If two UUIDs are stored and neither volume is mounted, the result is empty, and no
    // disk the user did not choose is put in their place.
    if (!stored.empty()) {
        for (const auto& uuid : stored)
            if (volumes->localVolumeWithUUID(uuid))
                mounted.push_back(uuid);
        return mounted;
    }
    // Nothing chosen: the computer's own disks are what a backup is for.
    for (const auto& local : volumes->localVolumes)
        if (local.internal)
            mounted.push_back(local.volume.uuid);
    return mounted;
}

// A disk can fail to load although its UUID was just listed, for instance when it is unmounted in
// between. It is logged and left out, so the result can be shorter than sourceVolumeUUIDs.
std::vector<std::shared_ptr<const KLDisk>> KLConfiguration::includedDisks() const {
    std::vector<std::shared_ptr<const KLDisk>> disks;
    for (const auto& uuid : sourceVolumeUUIDs()) {
        Error error;
        if (auto disk = KLDisk::initWithVolumeUUID(uuid, &error))
            disks.push_back(std::move(disk));
        else
            KLLog::error(kTag, "Leaving out an included volume: " + error.description());
    }
    return disks;
}

// --- Exclusions ---

std::vector<std::string> KLConfiguration::excludedPaths() const {
    const auto domain = readDomain();
    // The pointer refers into the domain, so the local shared pointer has to stay in scope until
    // the strings have been copied out.
    const Value* paths = typedEntry(*domain, KLExcludedPathsKey, Value::Kind::Array);
    return paths ? stringsOf(*paths) : std::vector<std::string>();
}

std::shared_ptr<const std::vector<std::string>> KLConfiguration::sharedExcludedPaths() const {
    const auto domain = readDomain();
    const Value* stored = typedEntry(*domain, KLExcludedPathsKey, Value::Kind::Array);
    // An absent list is treated as an empty array, so that its result can be cached and compared
    // like a stored one.
    static const Value kNone = Array{};
    const Value& array = stored ? *stored : kNone;
    {
        std::lock_guard lock(_mutex);
        if (_excludedPaths && _excludedPathsSource == array)
            return _excludedPaths;
    }
    // The list is built without holding _mutex. Two threads may therefore both build it after a
    // change, and the later one sets the cache; lists already handed out stay valid because they
    // are shared and const.
    auto paths = std::make_shared<const std::vector<std::string>>(stringsOf(array));
    std::lock_guard lock(_mutex);
    _excludedPaths = paths;
    _excludedPathsSource = array;
    return paths;
}

std::vector<std::string> KLConfiguration::excludedPaths(std::string_view destinationID) const {
    if (auto record = destination(destinationID))
        return stringsOf(record->dictionary().value(kDestinationExcludedPathsKey));
    return {};
}

// Looks only at the list that applies to all destinations; exclusions of a single destination do
// not count. With "/Data" excluded, "/Data/x" gives 1 and "/Database" gives 0. A URL that cannot
// be normalized gives 0.
int64_t KLConfiguration::exclusionStatusForURL(const URL& url) const {
    const auto path = normalizedExclusionPath(url);
    if (!path)
        return 0;
    for (const auto& excluded : excludedPaths())
        if (isSameOrInside(*path, excluded))
            return 1;
    return 0;
}

bool KLConfiguration::enablePerDestinationExclusions() const {
    return boolForKey(KLEnablePerDestinationExclusionsKey, true);
}

bool KLConfiguration::addExcludedPaths(const std::vector<URL>& urls,
                                       const std::optional<std::string>& destinationID, Error* error) {
    // All URLs are checked before the lock is taken and anything is written, so one bad URL
    // rejects the whole call.
    std::vector<std::string> paths;
    for (const URL& url : urls) {
        auto path = normalizedExclusionPath(url);
        if (!path) {
            if (error)
                *error = invalidConfigurationValueError("an exclusion must be an absolute file URL: " +
                                                        url.description());
            return false;
        }
        paths.push_back(std::move(*path));
    }
    // The bits are combined so that one check covers both: 0x40 for the common list, 0x40 | 0x1 =
    // 0x41 for a single destination. The global branch can then call store with lock 0, which has
    // no bit to test.
    const int64_t lock = RestrictedSettingsOptions::kExclusions |
                         (destinationID ? RestrictedSettingsOptions::kBackupActions : 0);
    std::lock_guard guard(_writeMutex);
    if (!checkLocks(lock, KLExcludedPathsKey, error))
        return false;
    // The search runs over the growing list, so a path given twice in one call is added once.
    // Existing entries keep their order and new ones follow in the order given.
    auto addTo = [&](std::vector<std::string> existing) {
        for (const auto& path : paths)
            if (std::find(existing.begin(), existing.end(), path) == existing.end())
                existing.push_back(path);
        return existing;
    };
    if (!destinationID)
        return saveAfter(store(Value(arrayOf(addTo(excludedPaths()))), KLExcludedPathsKey, 0, error), error);

    auto record = destination(*destinationID);
    if (!record) {
        if (error)
            *error = invalidConfigurationValueError("no destination with the ID " + *destinationID);
        return false;
    }
    Dictionary dictionary = record->dictionary();
    dictionary.set(kDestinationExcludedPathsKey,
                   arrayOf(addTo(stringsOf(dictionary.value(kDestinationExcludedPathsKey)))));
    // The edited dictionary must read as a record again before it replaces the stored one;
    // otherwise the error is filled in and nothing is stored.
    auto changed = BackupDestination::fromDictionary(dictionary, error);
    return changed && saveAfter(replaceDestinationLocked(*changed, error), error);
}

// Removes entries equal to the normalized path only. If "/Data" is excluded and "/Data/x" is
// removed, the list stays as it is and "/Data/x" remains excluded through its parent. The locks
// are checked before the list is searched, so a locked setting fails even for a path that is not
// excluded.
bool KLConfiguration::removeExcludedPath(const URL& url, const std::optional<std::string>& destinationID,
                                         Error* error) {
    const auto path = normalizedExclusionPath(url);
    if (!path) {
        if (error)
            *error = invalidConfigurationValueError("an exclusion must be an absolute file URL: " +
                                                    url.description());
        return false;
    }
    const int64_t lock = RestrictedSettingsOptions::kExclusions |
                         (destinationID ? RestrictedSettingsOptions::kBackupActions : 0);
    std::lock_guard guard(_writeMutex);
    if (!checkLocks(lock, KLExcludedPathsKey, error))
        return false;
    auto without = [&](std::vector<std::string> existing) {
        std::erase(existing, *path);
        return existing;
    };
    if (!destinationID) {
        auto paths = excludedPaths();
        // Nothing to remove counts as success and returns without a write or a save, so no change
        // notification goes out.
        if (std::find(paths.begin(), paths.end(), *path) == paths.end())
            return true;
        const auto kept = without(std::move(paths));
        // An empty result is stored as a null value, which removes the key instead of leaving an
        // empty array behind.
        return saveAfter(store(kept.empty() ? Value() : Value(arrayOf(kept)), KLExcludedPathsKey, 0, error),
                         error);
    }
    auto record = destination(*destinationID);
    if (!record)
        return true;
    Dictionary dictionary = record->dictionary();
    const auto kept = without(stringsOf(dictionary.value(kDestinationExcludedPathsKey)));
    if (kept.empty())
        dictionary.erase(kDestinationExcludedPathsKey);
    else
        dictionary.set(kDestinationExcludedPathsKey, arrayOf(kept));
    auto changed = BackupDestination::fromDictionary(dictionary, error);
    return changed && saveAfter(replaceDestinationLocked(*changed, error), error);
}

// --- Helper suspension ---

bool KLConfiguration::suspendHelperActivity(Error* error) {
    Dictionary suspension;
    suspension.set(KLHelperActivitySuspensionUntilKey,
                   Date::fromTimeIntervalSince1970(Date::now().timeIntervalSince1970() +
                                                   kHelperActivitySuspensionSeconds));
    suspension.set(KLHelperActivitySuspensionPIDKey, static_cast<int64_t>(::getpid()));
    return store(Value(std::move(suspension)), KLHelperActivitySuspensionKey, 0, error);
}

bool KLConfiguration::resumeHelperActivity(Error* error) {
    return saveAfter(store(Value(), KLHelperActivitySuspensionKey, 0, error), error);
}

// Both parts have to be present and hold together. The date ends a suspension that was not
// renewed, and the process check ends it early when the suspending process is gone. A missing or
// wrongly typed part counts as not suspended.
bool KLConfiguration::isHelperActivitySuspended() const {
    const Value suspension =
        typedValue(*readDomain(), KLHelperActivitySuspensionKey, Value::Kind::Dictionary);
    const auto until = suspension[KLHelperActivitySuspensionUntilKey].date();
    const auto pid = suspension[KLHelperActivitySuspensionPIDKey].int64();
    return until && pid && Date::now() < *until && processIsAlive(*pid);
}

// --- Destinations ---

std::vector<BackupDestination> KLConfiguration::destinations() const {
    return *sharedDestinations();
}

std::shared_ptr<const std::vector<BackupDestination>> KLConfiguration::sharedDestinations() const {
    const auto domain = readDomain();
    const Value* stored = typedEntry(*domain, KLBackupDestinationsKey, Value::Kind::Array);
    static const Value kNone = Array{};
    const Value& array = stored ? *stored : kNone;
    {
        // The same stored list (a write of another key keeps it) gives the same records.
        std::lock_guard lock(_mutex);
        // The pointer comparison avoids comparing the lists while the service still hands out the
        // same domain; the value comparison covers a reread with an unchanged list. Holding the
        // domain weakly keeps the cache from extending its life, and an expired pointer is null
        // and so cannot match.
        if (_records && (_recordsDomain.lock() == domain || _recordsSource == array))
            return _records;
    }
    auto records = std::make_shared<std::vector<BackupDestination>>();
    if (const auto valid = backupDestinationsIn(*domain)) {
        records->reserve(valid->size());
        for (const Value& entry : *valid) {
            // One unreadable record is reported and skipped, so the other destinations stay
            // usable. The result can thus be shorter than backupDestinations.
            Error error;
            if (auto record = BackupDestination::fromDictionary(*entry.dictionary(), &error))
                records->push_back(std::move(*record));
            else
                reportOnce("Ignoring a configured destination: " + error.description());
        }
    }
    std::lock_guard lock(_mutex);
    _records = records;
    _recordsSource = array;
    _recordsDomain = domain;
    return records;
}

std::optional<BackupDestination> KLConfiguration::destination(std::string_view destinationID) const {
    // destinations() returns a copy, which lives until the loop ends, so moving a record out of it
    // leaves the cached shared records intact.
    for (auto& record : destinations())
        if (record.destinationID() == destinationID)
            return std::move(record);
    return std::nullopt;
}

// The duplicate test comes before setBackupDestinations checks the add lock, so an ID already
// stored is reported as an invalid value even when adding is locked.
bool KLConfiguration::addDestination(const BackupDestination& destination, Error* error) {
    std::lock_guard guard(_writeMutex);
    Array stored = backupDestinations().value_or(Array{});
    for (const Value& entry : stored) {
        // The string can be dereferenced without a test because backupDestinations leaves out
        // entries that lack an ID. The other loops over that list rely on the same rule.
        if (*entry[KLDestinationIDKey].string() == destination.destinationID()) {
            if (error)
                *error = invalidConfigurationValueError(
                    "a destination with the ID " + destination.destinationID() + " is configured already");
            return false;
        }
    }
    stored.emplace_back(destination.dictionary());
    return saveAfter(setBackupDestinations(stored, error), error);
}

// A destination's own exclusions are part of its dictionary and so disappear with the entry; no
// second key needs cleaning up.
bool KLConfiguration::removeDestinationWithID(std::string_view destinationID, Error* error) {
    std::lock_guard guard(_writeMutex);
    const auto current = backupDestinations();
    if (!current)
        return true;
    Array kept;
    for (const Value& entry : *current)
        if (*entry[KLDestinationIDKey].string() != destinationID)
            kept.push_back(entry);
    // Equal sizes mean that no entry had the ID. That is success without a write, so the remove
    // lock is not consulted either.
    if (kept.size() == current->size())
        return true;
    return saveAfter(setBackupDestinations(kept.empty() ? std::nullopt : std::optional<Array>(kept), error),
                     error);
}

bool KLConfiguration::replaceDestination(const BackupDestination& destination, Error* error) {
    std::lock_guard guard(_writeMutex);
    return saveAfter(replaceDestinationLocked(destination, error), error);
}

// The caller must hold _writeMutex, from reading the record it changed to the save, or a
// concurrent change in this process could be overwritten. The mutex is not recursive, so neither
// this method nor setBackupDestinations may lock it again. It only stores; callers pass the result
// to saveAfter.
bool KLConfiguration::replaceDestinationLocked(const BackupDestination& destination, Error* error) {
    auto stored = backupDestinations();
    bool found = false;
    if (stored) {
        for (Value& entry : *stored) {
            if (*entry[KLDestinationIDKey].string() == destination.destinationID()) {
                entry = Value(destination.dictionary());
                found = true;
            }
        }
    }
    if (!found) {
        if (error)
            *error =
                invalidConfigurationValueError("no destination with the ID " + destination.destinationID());
        return false;
    }
    return setBackupDestinations(stored, error);
}

bool KLConfiguration::writeConfigurationViewModel(const ConfigurationViewModel& model, Error* error) {
    std::lock_guard guard(_writeMutex);
    // Only what differs is written, so an open lock is needed only for what the user changed; every lock is
    // checked before the first write, so a refusal leaves nothing half-written.
    const bool intervalChanged = model.automaticBackupsInterval != automaticBackupsInterval();
    const bool battery = model.flags.contains(ConfigurationViewModel::Flags::backUpOnBattery);
    const bool batteryChanged = battery != backUpOnBattery();
    if (!intervalChanged && !batteryChanged)
        return true;
    if ((intervalChanged &&
         !checkLocks(RestrictedSettingsOptions::kBackupFrequency, KLAutomaticBackupsIntervalKey, error)) ||
        (batteryChanged &&
         !checkLocks(RestrictedSettingsOptions::kBackUpOnBattery, KLBackUpOnBatteryKey, error)))
        return false;
    if (intervalChanged && !setAutomaticBackupsInterval(model.automaticBackupsInterval, error))
        return saveAfter(false, error);
    if (batteryChanged && !setBackUpOnBattery(battery, error))
        return saveAfter(false, error);
    return saveAfter(true, error);
}

// The change itself runs while the argument is evaluated, so it is finished before this body
// starts. With true, the result is that of save, which also fails for an earlier write failure
// still recorded.
bool KLConfiguration::saveAfter(bool stored, Error* error) {
    if (!stored) {
        // A refused or failed change is not kept for the next save: the caller has its error now.
        takeWriteFailure();
        return false;
    }
    return save(error);
}

// --- Asynchronous forms ---

Task<void> KLConfiguration::addNewDestination(BackupDestination destination, ConfigurationViewModel) {
    co_await resumeOn(ConcurrentPool::shared());
    Error error;
    if (!addDestination(destination, &error))
        fail(error);
}

Task<void> KLConfiguration::removeDestination(std::string destinationID, ConfigurationViewModel) {
    co_await resumeOn(ConcurrentPool::shared());
    Error error;
    if (!removeDestinationWithID(destinationID, &error))
        fail(error);
}

// Collects the edits as keys to set and keys to drop instead of a finished record.
// applyModification lays them over the record as stored at that moment, so fields outside these
// keys keep what others wrote while the user was authenticating.
Task<void> KLConfiguration::modifyDestination(DestinationViewModel destination, Authenticator authenticator,
                                              std::function<void(DestinationViewModel&)> modifierBlock) {
    DestinationViewModel modified = destination;
    if (modifierBlock)
        modifierBlock(modified);

    // The decisions as they are to be stored; a decision back to undecided drops its key.
    Dictionary changes;
    std::vector<std::string> dropped;
    auto setOrDrop = [&](const char* key, std::optional<Value> value) {
        if (value)
            changes.set(key, std::move(*value));
        else
            dropped.emplace_back(key);
    };
    // Value 0 stands for undecided and is represented by an absent key, so it goes to the dropped
    // list.
    const auto inheritance = static_cast<int64_t>(modified.inheritanceDecision);
    setOrDrop(kDestinationInheritanceDecisionKey,
              inheritance ? std::optional<Value>(inheritance) : std::nullopt);
    setOrDrop(kDestinationInheritanceHostUUIDKey, modified.inheritanceHostUUID
                                                      ? std::optional<Value>(*modified.inheritanceHostUUID)
                                                      : std::nullopt);
    const auto healthCheck = static_cast<int64_t>(modified.healthCheckDecision);
    setOrDrop(kDestinationHealthCheckDecisionKey,
              healthCheck ? std::optional<Value>(healthCheck) : std::nullopt);
    changes.set(kDestinationTrustedUUIDsKey, arrayOf(std::vector<std::string>(modified.trustedUUIDs.begin(),
                                                                              modified.trustedUUIDs.end())));
    // Acknowledging an error also sets the last result code to 0 in the same write. Without an
    // acknowledgement neither key is set or dropped, and the record keeps its own.
    if (modified.errorAcknowledgedAt) {
        changes.set(kDestinationErrorAcknowledgedAtKey, *modified.errorAcknowledgedAt);
        changes.set(kDestinationLastBackupResultCodeKey, int64_t(0));
    }

    if (!authenticator) {
        co_await applyModification(modified.destinationID, std::move(changes), std::move(dropped));
        co_return;
    }
    // The captures are copies, and applyModification takes its arguments by value, so the returned
    // task owns its data even if the authenticator destroys this function before the task ends.
    // Since nothing is moved out of the captures, calling it twice would work too. Only the
    // configuration itself must outlive the task.
    std::function<Task<void>()> operation = [this, id = modified.destinationID, changes, dropped]() {
        return applyModification(id, changes, dropped);
    };
    co_await authenticator(std::move(operation));
}

Task<void> KLConfiguration::applyModification(std::string destinationID, Dictionary changes,
                                              std::vector<std::string> dropped) {
    co_await resumeOn(ConcurrentPool::shared());
    Error error;
    bool ok = false;
    {
        std::lock_guard guard(_writeMutex);
        auto record = destination(destinationID);
        if (!record) {
            error = invalidConfigurationValueError("no destination with the ID " + destinationID);
        } else {
            Dictionary dictionary = record->dictionary();
            dictionary.merge(changes);
            // A key is either in the changes or in the dropped list, so erasing after the merge
            // cannot undo a value just set.
            for (const auto& key : dropped)
                dictionary.erase(key);
            auto changed = BackupDestination::fromDictionary(dictionary, &error);
            ok = changed && saveAfter(replaceDestinationLocked(*changed, &error), &error);
        }
    }
    // Thrown outside the block, after _writeMutex has been released.
    if (!ok)
        fail(error);
}

Task<void> KLConfiguration::write(ConfigurationViewModel configurationViewModel) {
    co_await resumeOn(ConcurrentPool::shared());
    Error error;
    if (!writeConfigurationViewModel(configurationViewModel, &error))
        fail(error);
}

// The URLs and the ID are taken by value because the coroutine continues on a pool thread, where
// references to the caller's variables might no longer be valid.
Task<void> KLConfiguration::addExcludedURLs(std::vector<URL> urls,
                                            std::optional<std::string> destinationUUID) {
    co_await resumeOn(ConcurrentPool::shared());
    Error error;
    if (!addExcludedPaths(urls, destinationUUID, &error))
        fail(error);
}

Task<void> KLConfiguration::removeExclusion(URL url, std::optional<std::string> destinationUUID) {
    co_await resumeOn(ConcurrentPool::shared());
    Error error;
    if (!removeExcludedPath(url, destinationUUID, &error))
        fail(error);
}

} // namespace kl
