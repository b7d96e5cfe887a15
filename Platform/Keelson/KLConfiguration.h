#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Keelson/RestrictedSettingsOptions.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

class UserUtilities;

namespace world {
class World;
}

// The machine preferences domain that holds the backup configuration.
inline constexpr char KLDefaultsDomain[] = "org.keelson.backup";
// The domain a save writes out as a whole: the same file as the single values, so that the save is what
// tells readers the configuration's file is complete.
inline constexpr char kBackupPrefsPlist[] = "org.keelson.backup";
// Written by postConfigurationChangedNotifications only: a stamp whose change tells every process that the
// configuration changed as a whole (after a save), beside the per-value changes of KLDefaultsDomain.
inline constexpr char KLConfigurationChangedDomain[] = "org.keelson.backup.changed";

// Keys of KLDefaultsDomain.
inline constexpr char KLAutomaticBackupsIntervalKey[] =
    "AutomaticBackupsInterval";                                           // real seconds; absent: manual
inline constexpr char KLBackUpOnBatteryKey[] = "BackUpOnBattery";         // Boolean, default false
inline constexpr char KLBackupDestinationsKey[] = "Destinations";         // array of dictionaries
inline constexpr char KLDestinationIDKey[] = "DestinationID";             // string, in each destination
inline constexpr char KLIncludedVolumeUUIDsKey[] = "IncludedVolumeUUIDs"; // array of strings
inline constexpr char KLBackupQoSKey[] = "BackupQoS";                     // integer (KLBackupQoS)
inline constexpr char KLMenuExtraEnabledKey[] = "MenuExtraEnabled";       // Boolean, default false
// Feature switch: new destinations on the legacy network file protocol are offered without a warning.
inline constexpr char KLEnableNewQuoinDestinationsKey[] =
    "EnableNewQuoinDestinations"; // Boolean, default false
// In KLConfigurationChangedDomain: the date of the last posted change.
inline constexpr char KLConfigurationChangedAtKey[] = "ChangedAt";

// How eagerly backup work may use the machine; the default leaves room for the user's own work.
enum class KLBackupQoS : int64_t { Background = 0, Utility = 1, UserInitiated = 2 };

// The backup configuration, stored in the machine preferences domain KLDefaultsDomain.
//
// Reads go to the preference service each time, so a change made by another process is seen at the next
// read. A damaged domain file reads as empty (logged once, never overwritten: the service refuses writes to
// it); a value of the wrong type reads as absent or as its default (logged once per key).
//
// Writes: the typed setters check the managed profile's locks (restrictedSettings) and validate, then store
// through setRawValue, the storage hook that subclasses replace (AdminConfiguration). A failed or refused
// write returns false with the error and writes nothing; a storage failure is also kept until the next save,
// which then returns false with it, so that callers that ignore a setter's result still learn of it.
//
// Safe to use from any thread.
class KLConfiguration {
public:
    // The process's preference service (UserUtilities::shared()) and current world, looked up at each call.
    KLConfiguration();
    // A given service; a null world means the process's current world (restricted settings).
    explicit KLConfiguration(std::shared_ptr<UserUtilities> service,
                             std::shared_ptr<world::World> world = nullptr);
    virtual ~KLConfiguration();
    KLConfiguration(const KLConfiguration&) = delete;
    KLConfiguration& operator=(const KLConfiguration&) = delete;

    // Storage of one value under a key of KLDefaultsDomain; a null value removes the key. No lock check:
    // use the typed setters. A failure is recorded with recordWriteFailure.
    virtual void setRawValue(const Value& value, std::string_view key);
    // Writes the domain out and posts the change notification. False, with the preference service's error,
    // when that write or any write since the last save failed.
    virtual bool save(Error* error = nullptr);
    // Tells every process that reads the configuration to read it again (KLConfigurationChangedDomain).
    void postConfigurationChangedNotifications();

    // Whether a changed domain reported by a preferences watcher concerns the configuration.
    static bool isConfigurationDomain(std::string_view domain);

    // Seconds between automatic backups; absent: backups run only when started by hand.
    std::optional<double> automaticBackupsInterval() const;
    bool setAutomaticBackupsInterval(std::optional<double> seconds, Error* error = nullptr);

    bool backUpOnBattery() const;
    bool setBackUpOnBattery(bool backUpOnBattery, Error* error = nullptr);

    // The destinations, each a dictionary with at least a non-empty KLDestinationIDKey; absent when there is
    // none. Entries without an ID are skipped (logged).
    std::optional<Array> backupDestinations() const;
    // Absent or empty removes them all. Adding a destination needs the add lock open, dropping one the
    // remove lock; IDs must be unique.
    bool setBackupDestinations(const std::optional<Array>& destinations, Error* error = nullptr);

    // The volume UUIDs of the disks being backed up.
    std::vector<std::string> includedVolumeUUIDs() const;
    bool setIncludedVolumeUUIDs(const std::vector<std::string>& uuids, Error* error = nullptr);

    KLBackupQoS backupQoS() const; // Utility unless set

    bool menuExtraEnabled() const;
    bool setMenuExtraEnabled(bool enabled, Error* error = nullptr);

    // A Boolean of the domain; the default when absent or not a Boolean.
    bool boolForKey(std::string_view key, bool defaultValue) const;

    // The managed profile's locked settings, from the world's description; none when it cannot be read
    // (logged).
    RestrictedSettingsOptions restrictedSettings() const;

protected:
    std::shared_ptr<UserUtilities> preferenceService() const;
    // Keeps the first storage failure for the next save and for the setter that caused it.
    void recordWriteFailure(const Error& error);
    // The first failure recorded since the last save, cleared.
    std::optional<Error> takeWriteFailure();

private:
    Dictionary readDomain() const;
    // The value under the key when it has the kind, else null (a wrong kind is logged once per key).
    Value typedValue(const Dictionary& domain, std::string_view key, Value::Kind kind) const;
    void reportOnce(const std::string& problem) const;
    void clearReported(std::string_view prefix) const;
    // Locks, then setRawValue; false with the lock or storage error.
    bool store(const Value& value, std::string_view key, int64_t lock, Error* error);

    std::shared_ptr<UserUtilities> _service; // null: UserUtilities::shared() at each call
    std::shared_ptr<world::World> _world;    // null: World::current() at each call

    mutable std::mutex _mutex;
    mutable std::set<std::string> _reported;
    std::optional<Error> _unsavedFailure;
    uint64_t _failureCount = 0;
    std::optional<Error> _lastFailure;
};

} // namespace kl
