/*
 * Reads and writes the backup configuration kept in the machine preferences. A getter takes the
 * domain from readDomain, accepts an entry only if its kind fits, and otherwise falls back to a
 * default or to absent, logging each distinct problem once. A setter goes through store, which
 * checks the managed locks before it writes, and refuses without writing if one applies. Write
 * failures are remembered under _mutex, which also guards the set of reported problems, so that a
 * later save can still return the first of them. A ReadBatch on the calling thread makes the
 * getters share one copy of the domain.
 */
#include "Platform/Keelson/KLConfiguration.h"

#include "Platform/Foundation/Date.h"
#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/Preferences/UserUtilities.h"
#include "Platform/Services/World/World.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace kl {

namespace {

constexpr char kTag[] = "KLConfiguration";

// Gives the words for one lock bit in log and error messages. A lock that guards a single setting
// has no entry here and is named by the preference key.
std::string lockedSettingName(std::string_view key, int64_t lock) {
    if (lock == RestrictedSettingsOptions::kAddDestinations)
        return "adding destinations";
    if (lock == RestrictedSettingsOptions::kRemoveDestinations)
        return "removing destinations";
    if (lock == RestrictedSettingsOptions::kBackupActions)
        return "backing up and per-destination exclusions";
    if (lock == RestrictedSettingsOptions::kExclusions)
        return "exclusions";
    return std::string(key);
}

// Null when the ID is missing, not a string or empty. The pointer leads into the destination
// passed in, so it must not outlive that value.
const std::string* destinationID(const Value& destination) {
    const std::string* id = destination[KLDestinationIDKey].string();
    return id && !id->empty() ? id : nullptr;
}

// The URL text without the password of its user information: "smb://alex:pw@nas/Backups" is kept as
// "smb://alex@nas/Backups". Absent when there is no password in it.
std::optional<std::string> withoutPassword(const std::string& text) {
    const auto url = URL::parse(text);
    if (!url || !url->password())
        return std::nullopt;
    const size_t authority = text.find("//", text.find(':'));
    if (authority == std::string::npos)
        return std::nullopt;
    const size_t begin = authority + 2;
    const size_t end = std::min(text.find_first_of("/?#", begin), text.size());
    // Searching back from the authority's end ignores an '@' in the path and finds the last one
    // before the host, so a password that itself contains '@' is cut whole.
    const size_t at = text.rfind('@', end);
    if (at == std::string::npos || at < begin)
        return std::nullopt;
    const size_t colon = text.find(':', begin);
    if (colon == std::string::npos || colon > at)
        return std::nullopt;
    return text.substr(0, colon) + text.substr(at);
}

} // namespace

KLConfiguration::KLConfiguration() = default;

// Either argument may be null: preferenceService() and world() then look up the shared one at each
// call.
KLConfiguration::KLConfiguration(std::shared_ptr<UserUtilities> service, std::shared_ptr<world::World> world)
    : _service(std::move(service))
    , _world(std::move(world)) {}

KLConfiguration::~KLConfiguration() = default;

std::shared_ptr<UserUtilities> KLConfiguration::preferenceService() const {
    return _service ? _service : UserUtilities::shared();
}

// Returns no result. A failure is recorded instead, where store notices it by the count and save
// picks it up later.
void KLConfiguration::setRawValue(const Value& value, std::string_view key) {
    Error error;
    if (!preferenceService()->setMachineData(value, key, KLDefaultsDomain, &error))
        recordWriteFailure(error);
}

// Succeeds only if the domain was written and no setter has failed since the last save. A setter's
// failure takes precedence over this call's own, and is handed out once: the next save starts
// without it.
bool KLConfiguration::save(Error* error) {
    Error writeError;
    const bool written = preferenceService()->setMachinePreferencesForDomain(kBackupPrefsPlist, &writeError);
    // Runs after the write, so that whoever is told of the change reads the new state, and runs
    // when the write failed too.
    postConfigurationChangedNotifications();
    auto earlier = takeWriteFailure();
    if (earlier) {
        if (error)
            *error = *earlier;
        return false;
    }
    if (!written) {
        KLLog::error(kTag, "Failed to save the configuration: " + writeError.description());
        if (error)
            *error = writeError;
        return false;
    }
    return true;
}

// Announces a change by storing the current time in a domain of its own. It calls the service
// directly, not setRawValue, so a failure here is only logged and does not make a save fail.
void KLConfiguration::postConfigurationChangedNotifications() {
    Error error;
    if (!preferenceService()->setMachineData(Date::now(), KLConfigurationChangedAtKey,
                                             KLConfigurationChangedDomain, &error))
        KLLog::error(kTag, "Failed to post the configuration change: " + error.description());
}

// The announcement's domain counts as well, so a watcher that filters by this test also reacts to
// postConfigurationChangedNotifications.
bool KLConfiguration::isConfigurationDomain(std::string_view domain) {
    return domain == KLDefaultsDomain || domain == kBackupPrefsPlist ||
           domain == KLConfigurationChangedDomain;
}

void KLConfiguration::recordWriteFailure(const Error& error) {
    KLLog::error(kTag, "Failed to write the configuration: " + error.description());
    std::lock_guard lock(_mutex);
    // The first failure is kept for save, while the last one is kept for the store call that has
    // just failed. If setter A fails and then setter B, each returns its own error and save
    // returns A's.
    if (!_unsavedFailure)
        _unsavedFailure = error;
    _lastFailure = error;
    ++_failureCount;
}

std::optional<Error> KLConfiguration::takeWriteFailure() {
    std::lock_guard lock(_mutex);
    auto failure = std::move(_unsavedFailure);
    // Moving out of an optional leaves it engaged, so without the reset the next save would find a
    // failure again.
    _unsavedFailure.reset();
    return failure;
}

// The whole text is the key: the same problem is logged again only after clearReported has removed
// it, while a different value in the text counts as a new problem. The lock is released before
// logging.
void KLConfiguration::reportOnce(const std::string& problem) const {
    {
        std::lock_guard lock(_mutex);
        if (!_reported.insert(problem).second)
            return;
    }
    KLLog::error(kTag, problem);
}

void KLConfiguration::clearReported(std::string_view prefix) const {
    std::lock_guard lock(_mutex);
    // The set is sorted, so the entries with the prefix lie next to each other from lower_bound
    // on, and the loop can stop at the first that lacks it.
    for (auto it = _reported.lower_bound(std::string(prefix));
         it != _reported.end() && it->starts_with(prefix);)
        it = _reported.erase(it);
}

namespace {
// The innermost batch of this thread. Other threads do not see it, so the batch's members need no
// lock.
thread_local KLConfiguration::ReadBatch* tReadBatch = nullptr;
}

// Batches form a stack through _outer, so they must end in reverse order and on the thread that
// began them. The configuration is held by plain pointer and has to outlive the batch.
KLConfiguration::ReadBatch::ReadBatch(const KLConfiguration& configuration)
    : _configuration(&configuration)
    , _outer(tReadBatch) {
    tReadBatch = this;
}

KLConfiguration::ReadBatch::~ReadBatch() {
    tReadBatch = _outer;
}

// Within a batch the first call reads and later ones return the same copy, so several getters
// agree with each other even if the preferences change meanwhile. A write does not refresh that
// copy.
std::shared_ptr<const Dictionary> KLConfiguration::readDomain() const {
    // Looks outward too, since the innermost batch may belong to another configuration.
    for (ReadBatch* batch = tReadBatch; batch; batch = batch->_outer) {
        if (batch->_configuration == this) {
            if (!batch->_domain)
                batch->_domain = readDomainFromService(&batch->_problem);
            return batch->_domain;
        }
    }
    return readDomainFromService();
}

std::optional<Error> KLConfiguration::readProblem() const {
    for (ReadBatch* batch = tReadBatch; batch; batch = batch->_outer) {
        if (batch->_configuration == this) {
            // Fills the batch if nothing has been read in it yet; before that _problem says
            // nothing. Outside a batch the domain is read afresh just for its error.
            readDomain();
            return batch->_problem;
        }
    }
    std::optional<Error> problem;
    readDomainFromService(&problem);
    return problem;
}

// Never returns null: a failed read gives an empty dictionary, so getters need no check of their
// own. The problem is set only on failure and left alone otherwise.
std::shared_ptr<const Dictionary>
KLConfiguration::readDomainFromService(std::optional<Error>* problem) const {
    Error error;
    auto domain = preferenceService()->sharedMachinePreferencesForDomain(KLDefaultsDomain, &error);
    if (!domain) {
        if (problem)
            *problem = error;
        // Read as empty until it is repaired; the service refuses to overwrite it.
        reportOnce("Cannot read the configuration: " + error.description());
        return std::make_shared<const Dictionary>();
    }
    // Once a read works, the old report is forgotten, so that a later failure is logged again.
    clearReported("Cannot read the configuration: ");
    return domain;
}

// Returns a copy, because callers pass the dictionary of a temporary pointer that is gone after
// the statement. A null value stands for both absent and wrong kind.
Value KLConfiguration::typedValue(const Dictionary& domain, std::string_view key, Value::Kind kind) const {
    const Value* value = typedEntry(domain, key, kind);
    return value ? *value : Value();
}

// The pointer leads into the domain, which the caller must keep alive while using it.
const Value* KLConfiguration::typedEntry(const Dictionary& domain, std::string_view key,
                                         Value::Kind kind) const {
    const Value* value = domain.find(key);
    if (!value)
        return nullptr;
    // Numbers may be stored in another numeric kind than the one asked for, as long as they
    // convert. A boolean is kept from passing as a real number, and every other kind has to match
    // exactly.
    const bool matches =
        value->kind() == kind ||
        (kind == Value::Kind::Real && value->real().has_value() && value->kind() != Value::Kind::Boolean) ||
        (kind == Value::Kind::Signed && value->int64().has_value());
    if (!matches) {
        reportOnce("Ignoring the configuration's " + std::string(key) + ": expected " +
                   std::string(kindName(kind)) + ", found " + std::string(kindName(value->kind())));
        return nullptr;
    }
    return value;
}

// The lock is a mask, and one restricted bit in it is enough to refuse. Bits are tried from the
// lowest up: for a mask of 6 the loop visits 1, 2 and 4, skips 1, and names the first of 2 and 4
// that is restricted.
bool KLConfiguration::checkLocks(int64_t lock, std::string_view key, Error* error) const {
    if (lock == 0)
        return true;
    const auto restricted = restrictedSettings();
    for (int64_t bit = 1; bit <= lock; bit <<= 1) {
        if ((lock & bit) && restricted.contains(bit)) {
            KLLog::error(kTag, "Refusing to change a locked setting: " + lockedSettingName(key, bit));
            if (error)
                *error = settingLockedError(lockedSettingName(key, bit));
            return false;
        }
    }
    return true;
}

// The common end of the setters. Since setRawValue returns nothing, a failure shows as a changed
// count: 4 before and 5 after means this write failed.
bool KLConfiguration::store(const Value& value, std::string_view key, int64_t lock, Error* error) {
    if (!checkLocks(lock, key, error))
        return false;
    uint64_t before = 0;
    {
        std::lock_guard guard(_mutex);
        before = _failureCount;
    }
    // Must run without _mutex held, because recordWriteFailure locks it.
    setRawValue(value, key);
    std::lock_guard guard(_mutex);
    if (_failureCount != before) {
        if (error && _lastFailure)
            *error = *_lastFailure;
        return false;
    }
    return true;
}

std::optional<double> KLConfiguration::automaticBackupsInterval() const {
    const auto value = typedValue(*readDomain(), KLAutomaticBackupsIntervalKey, Value::Kind::Real).real();
    // Infinity would pass the comparison with zero, hence the finite check as well.
    if (value && !(std::isfinite(*value) && *value > 0)) {
        reportOnce("Ignoring the configuration's " + std::string(KLAutomaticBackupsIntervalKey) +
                   ": not a positive number of seconds");
        return std::nullopt;
    }
    return value;
}

// Applies the getter's own test, so an accepted interval is not ignored when read back. No
// interval is stored as a null value.
bool KLConfiguration::setAutomaticBackupsInterval(std::optional<double> seconds, Error* error) {
    if (seconds && !(std::isfinite(*seconds) && *seconds > 0)) {
        if (error)
            *error =
                invalidConfigurationValueError("the backup interval must be a positive number of seconds");
        return false;
    }
    return store(seconds ? Value(*seconds) : Value(), KLAutomaticBackupsIntervalKey,
                 RestrictedSettingsOptions::kBackupFrequency, error);
}

bool KLConfiguration::backUpOnBattery() const {
    return boolForKey(KLBackUpOnBatteryKey, false);
}

bool KLConfiguration::setBackUpOnBattery(bool backUpOnBattery, Error* error) {
    return store(backUpOnBattery, KLBackUpOnBatteryKey, RestrictedSettingsOptions::kBackUpOnBattery, error);
}

std::optional<Array> KLConfiguration::backupDestinations() const {
    return backupDestinationsIn(*readDomain());
}

// Drops entries without a usable ID, so callers may dereference destinationID on what they get. If
// none is left the result is absent, never an empty array.
std::optional<Array> KLConfiguration::backupDestinationsIn(const Dictionary& domain) const {
    const Value* value = typedEntry(domain, KLBackupDestinationsKey, Value::Kind::Array);
    if (!value)
        return std::nullopt;
    Array destinations;
    for (const Value& destination : *value->array()) {
        if (destination.dictionary() && destinationID(destination))
            destinations.push_back(destination);
        else
            reportOnce("Ignoring a configured destination without an ID: " + destination.description());
    }
    if (destinations.empty())
        return std::nullopt;
    return destinations;
}

// Checks the new list, works out from its difference to the stored one which locks apply, and
// stores it in a single write. With A and B stored, a list of A unchanged and C needs the add lock
// for C and the remove lock for B. A mere change of order needs none.
bool KLConfiguration::setBackupDestinations(const std::optional<Array>& destinations, Error* error) {
    std::unordered_set<std::string> newIDs;
    if (destinations) {
        for (const Value& destination : *destinations) {
            const std::string* id = destination.dictionary() ? destinationID(destination) : nullptr;
            if (!id) {
                if (error)
                    *error = invalidConfigurationValueError("a destination needs a dictionary with an ID");
                return false;
            }
            // The comparison below goes by ID, so two records with the same one could not be told
            // apart.
            if (!newIDs.insert(*id).second) {
                if (error)
                    *error = invalidConfigurationValueError("two destinations with the ID " + *id);
                return false;
            }
        }
    }
    // Each stored ID with its own exclusions (null when it has none).
    std::unordered_map<std::string, Value> oldExclusions;
    if (const auto current = backupDestinations())
        for (const Value& destination : *current)
            oldExclusions.emplace(*destinationID(destination), destination[kDestinationExcludedPathsKey]);

    int64_t lock = 0;
    if (destinations) {
        for (const Value& destination : *destinations) {
            const auto old = oldExclusions.find(*destinationID(destination));
            if (old == oldExclusions.end())
                lock |= RestrictedSettingsOptions::kAddDestinations;
            // A kept destination's own exclusions are locked as addExcludedURLs locks them, whichever way
            // the record is written (a destination added back keeps its list under the add lock alone).
            else if (destination[kDestinationExcludedPathsKey] != old->second)
                lock |= RestrictedSettingsOptions::kExclusions | RestrictedSettingsOptions::kBackupActions;
        }
    }
    // Without a list newIDs is empty, so every stored destination counts as removed.
    for (const auto& [id, exclusions] : oldExclusions)
        if (!newIDs.contains(id))
            lock |= RestrictedSettingsOptions::kRemoveDestinations;

    // None is stored as no key, so that readers see "absent" rather than an empty list.
    if (newIDs.empty())
        return store(Value(), KLBackupDestinationsKey, lock, error);
    // The preferences are readable by every process: a share's password belongs in the keychain only.
    Array stored = *destinations;
    // Works on the copy; the caller's array keeps its URLs. The log names the destination by ID
    // and leaves the URL out.
    for (Value& destination : stored) {
        Dictionary* record = destination.dictionary();
        const std::string* text = record ? record->value(kDestinationNetworkURLKey).string() : nullptr;
        if (auto safe = text ? withoutPassword(*text) : std::nullopt) {
            KLLog::error(kTag, "Storing the destination " + *destinationID(destination) +
                                   " without the password of its network URL");
            record->set(kDestinationNetworkURLKey, std::move(*safe));
        }
    }
    return store(Value(std::move(stored)), KLBackupDestinationsKey, lock, error);
}

// Unlike backupDestinations, gives an empty list both when the key is absent and when it holds
// nothing usable.
std::vector<std::string> KLConfiguration::includedVolumeUUIDs() const {
    const auto value = typedValue(*readDomain(), KLIncludedVolumeUUIDsKey, Value::Kind::Array);
    std::vector<std::string> uuids;
    if (const Array* array = value.array()) {
        for (const Value& uuid : *array) {
            if (uuid.string() && !uuid.string()->empty())
                uuids.push_back(*uuid.string());
            else
                reportOnce("Ignoring an included volume that is no UUID: " + uuid.description());
        }
    }
    return uuids;
}

// One empty UUID refuses the whole list before anything is written. An empty list is stored as an
// empty array, not as an absent key.
bool KLConfiguration::setIncludedVolumeUUIDs(const std::vector<std::string>& uuids, Error* error) {
    Array array;
    for (const auto& uuid : uuids) {
        if (uuid.empty()) {
            if (error)
                *error = invalidConfigurationValueError("an included volume needs a UUID");
            return false;
        }
        array.emplace_back(uuid);
    }
    return store(Value(std::move(array)), KLIncludedVolumeUUIDsKey, 0, error);
}

KLBackupQoS KLConfiguration::backupQoS() const {
    const auto value = typedValue(*readDomain(), KLBackupQoSKey, Value::Kind::Signed).int64();
    if (!value)
        return KLBackupQoS::Utility;
    // The range is checked before the cast, which would otherwise turn any stored number into an
    // enumeration value. Absent, wrong kind and out of range all read as Utility.
    if (*value < static_cast<int64_t>(KLBackupQoS::Background) ||
        *value > static_cast<int64_t>(KLBackupQoS::UserInitiated)) {
        reportOnce("Ignoring the configuration's " + std::string(KLBackupQoSKey) + ": unknown value " +
                   std::to_string(*value));
        return KLBackupQoS::Utility;
    }
    return static_cast<KLBackupQoS>(*value);
}

bool KLConfiguration::menuExtraEnabled() const {
    return boolForKey(KLMenuExtraEnabledKey, false);
}

bool KLConfiguration::setMenuExtraEnabled(bool enabled, Error* error) {
    return store(enabled, KLMenuExtraEnabledKey, 0, error);
}

std::optional<std::string> KLConfiguration::localizedDiskImageVolumeName() const {
    // typedValue hands back a copy: keep it while the name is read out of it.
    const Value value = typedValue(*readDomain(), KLLocalizedDiskImageVolumeNameKey, Value::Kind::String);
    const std::string* name = value.string();
    if (!name || name->empty())
        return std::nullopt;
    return *name;
}

// An empty name is refused because the getter would read it back as absent.
bool KLConfiguration::setLocalizedDiskImageVolumeName(const std::string& name, Error* error) {
    if (name.empty()) {
        if (error)
            *error = invalidConfigurationValueError("an empty disk image volume name");
        return false;
    }
    return store(name, KLLocalizedDiskImageVolumeNameKey, 0, error);
}

// Only a stored boolean counts: a number in its place is reported and the default returned.
bool KLConfiguration::boolForKey(std::string_view key, bool defaultValue) const {
    return typedValue(*readDomain(), key, Value::Kind::Boolean).boolean().value_or(defaultValue);
}

std::shared_ptr<world::World> KLConfiguration::world(Error* error) const {
    return _world ? _world : world::World::current(error);
}

// Asks the world at each call and keeps nothing, so a change of the managed settings takes effect
// with the next setter that checks a lock. The one error object serves both steps, so the report
// carries the message of the step that failed.
RestrictedSettingsOptions KLConfiguration::restrictedSettings() const {
    Error error;
    auto world = this->world(&error);
    std::optional<world::WorldDescription> description;
    if (world)
        description = world->description(&error);
    if (!description) {
        reportOnce("Cannot read the managed settings: " + error.description());
        return {};
    }
    clearReported("Cannot read the managed settings: ");
    return RestrictedSettingsOptions{description->restrictedSettings};
}

} // namespace kl
