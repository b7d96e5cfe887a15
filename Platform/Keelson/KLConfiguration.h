#pragma once

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/ConfigurationViewModel.h"
#include "Platform/Keelson/DestinationViewModel.h"
#include "Platform/Keelson/RestrictedSettingsOptions.h"
#include "Platform/Runtime/Task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

class UserUtilities;
class KLDisk;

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
// The name the volume of a new network destination's disk image gets ("Backups of …"), written by the pane
// when it sets up a share and read by the daemon when it makes the image: string.
inline constexpr char KLLocalizedDiskImageVolumeNameKey[] = "LocalizedDiskImageVolumeName";
// Feature switch: new destinations on the legacy network file protocol are offered without a warning.
inline constexpr char KLEnableNewQuoinDestinationsKey[] =
    "EnableNewQuoinDestinations"; // Boolean, default false
// Items excluded from backups to every destination: array of absolute path strings.
inline constexpr char KLExcludedPathsKey[] = "ExcludedPaths";
// Items can be excluded from one destination only: Boolean, default true.
inline constexpr char KLEnablePerDestinationExclusionsKey[] = "EnablePerDestinationExclusions";
// A suspension of the daemon's own activity while the pane changes disks: a dictionary with "Until" (date)
// and "PID" (integer, the suspending process). It holds while the date is ahead and that process lives.
inline constexpr char KLHelperActivitySuspensionKey[] = "HelperActivitySuspension";
inline constexpr char KLHelperActivitySuspensionUntilKey[] = "Until";
inline constexpr char KLHelperActivitySuspensionPIDKey[] = "PID";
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

    // KLLocalizedDiskImageVolumeNameKey; absent when none was stored or it is empty. An empty name is
    // InvalidValue.
    std::optional<std::string> localizedDiskImageVolumeName() const;
    bool setLocalizedDiskImageVolumeName(const std::string& name, Error* error = nullptr);

    // A Boolean of the domain; the default when absent or not a Boolean.
    bool boolForKey(std::string_view key, bool defaultValue) const;

    // The managed profile's locked settings, from the world's description; none when it cannot be read
    // (logged).
    RestrictedSettingsOptions restrictedSettings() const;

    // --- Sources and exclusions ---

    // The disks being backed up: the included volumes that are mounted in the world (one not mounted is left
    // out); with none stored, every mounted volume of the world's internal disks.
    std::vector<std::shared_ptr<const KLDisk>> includedDisks() const;
    // The volume UUIDs of includedDisks.
    std::vector<std::string> sourceVolumeUUIDs() const;
    // Paths excluded from every destination (absolute, normalized), in the stored order.
    std::vector<std::string> excludedPaths() const;
    // The same, shared: while the stored list is unchanged, every call gives the same list.
    std::shared_ptr<const std::vector<std::string>> sharedExcludedPaths() const;
    // Paths excluded from that destination only.
    std::vector<std::string> excludedPaths(std::string_view destinationID) const;
    // 1 when the item, or a folder it is in, is excluded from every destination; else 0.
    int64_t exclusionStatusForURL(const URL& url) const;
    bool enablePerDestinationExclusions() const;

    // --- The daemon's own activity ---

    // Holds the daemon's automatic work (backups, thinning) off the disks for the next
    // kHelperActivitySuspensionSeconds; renewed by every call. It ends by itself when that time has passed or
    // this process ends, or with resumeHelperActivity. The stamp is stored at once (a save is not needed).
    bool suspendHelperActivity(Error* error = nullptr);
    bool resumeHelperActivity(Error* error = nullptr);
    // Whether a suspension holds now (the daemon asks before it starts automatic work).
    bool isHelperActivitySuspended() const;
    static constexpr double kHelperActivitySuspensionSeconds = 120;

    // --- Destinations as records ---

    // The stored destinations that read as records, in order.
    std::vector<BackupDestination> destinations() const;
    // The same, shared: while the stored list is unchanged, every call gives the same records.
    std::shared_ptr<const std::vector<BackupDestination>> sharedDestinations() const;
    std::optional<BackupDestination> destination(std::string_view destinationID) const;

    // --- Asynchronous writes: each stores and saves, and fails with the error (ErrorException) ---
    // They run on the shared concurrent pool and resume on the caller's executor. The configuration must
    // outlive the task. `updating` is the snapshot the caller acted on; the write reads the stored
    // configuration afresh, so a stale snapshot cannot undo another process's change.

    // Appends the destination (locks 0x4); an ID already stored is InvalidValue.
    Task<void> addNewDestination(BackupDestination destination, ConfigurationViewModel updating);
    // Removes it with its own exclusions (locks 0x8); an unknown ID is not an error.
    Task<void> removeDestination(std::string destinationID, ConfigurationViewModel updating);

    // Runs `operation` after an administrator authenticated (the pane passes its authenticateUIOperation).
    using Authenticator = std::function<Task<void>(std::function<Task<void>()> operation)>;
    // Applies the block to a copy of the view model, then, through the authenticator, writes its decisions,
    // trusted UUIDs and error acknowledgement into the destination's record. An unknown destination is
    // InvalidValue; a refused authentication fails with its error and writes nothing.
    Task<void> modifyDestination(DestinationViewModel destination, Authenticator authenticator,
                                 std::function<void(DestinationViewModel&)> modifierBlock);
    // Stores the interval (locks 0x10) and the battery flag (0x20); an unchanged value needs no open lock.
    Task<void> write(ConfigurationViewModel configurationViewModel);
    // Excludes file URLs from every destination (no UUID; locks 0x40) or from one (locks 0x40 and 0x1).
    // Paths already excluded are not added twice; a URL that is no file URL is InvalidValue and nothing
    // is written.
    Task<void> addExcludedURLs(std::vector<URL> urls, std::optional<std::string> destinationUUID);
    // Drops the URL from the exclusions of all destinations (no UUID) or from that destination's own list;
    // same locks. A URL that is not excluded is no error.
    Task<void> removeExclusion(URL url, std::optional<std::string> destinationUUID);

    // The synchronous forms of the writes above (for programs without tasks, such as the daemon's tools).
    bool addDestination(const BackupDestination& destination, Error* error = nullptr);
    bool removeDestinationWithID(std::string_view destinationID, Error* error = nullptr);
    // Replaces the stored record with the same ID (never locked: no ID is added or dropped).
    bool replaceDestination(const BackupDestination& destination, Error* error = nullptr);
    bool writeConfigurationViewModel(const ConfigurationViewModel& model, Error* error = nullptr);
    bool addExcludedPaths(const std::vector<URL>& urls, const std::optional<std::string>& destinationID,
                          Error* error = nullptr);
    bool removeExcludedPath(const URL& url, const std::optional<std::string>& destinationID,
                            Error* error = nullptr);

    // While one lives, the reads this thread makes of this configuration share one read of the domain's
    // file (a snapshot makes many reads; another process's write is seen by the next batch).
    class ReadBatch {
    public:
        explicit ReadBatch(const KLConfiguration& configuration);
        ~ReadBatch();
        ReadBatch(const ReadBatch&) = delete;
        ReadBatch& operator=(const ReadBatch&) = delete;

    private:
        friend class KLConfiguration;
        const KLConfiguration* _configuration;
        std::shared_ptr<const Dictionary> _domain;
        std::optional<Error> _problem; // why _domain reads as empty
        ReadBatch* _outer;
    };

    // The stored configuration as read now (inside a ReadBatch, the batch's read); the same object while
    // the preference service keeps what it read. Empty when it cannot be read.
    std::shared_ptr<const Dictionary> storedDomain() const { return readDomain(); }

    // Why the stored configuration cannot be read (its file is damaged, so it reads as empty); none when it
    // reads. Inside a ReadBatch it shares the batch's read.
    std::optional<Error> readProblem() const;

    // The world the configuration belongs to (the current one unless given).
    std::shared_ptr<world::World> world(Error* error = nullptr) const;

protected:
    std::shared_ptr<UserUtilities> preferenceService() const;
    // Keeps the first storage failure for the next save and for the setter that caused it.
    void recordWriteFailure(const Error& error);
    // The first failure recorded since the last save, cleared.
    std::optional<Error> takeWriteFailure();

private:
    std::shared_ptr<const Dictionary> readDomain() const;
    std::shared_ptr<const Dictionary> readDomainFromService(std::optional<Error>* problem = nullptr) const;
    // The value under the key when it has the kind, else null (a wrong kind is logged once per key).
    Value typedValue(const Dictionary& domain, std::string_view key, Value::Kind kind) const;
    std::optional<Array> backupDestinationsIn(const Dictionary& domain) const;
    // The same in place (null for none); valid while the domain is.
    const Value* typedEntry(const Dictionary& domain, std::string_view key, Value::Kind kind) const;
    void reportOnce(const std::string& problem) const;
    void clearReported(std::string_view prefix) const;
    // Locks, then setRawValue; false with the lock or storage error.
    bool store(const Value& value, std::string_view key, int64_t lock, Error* error);
    // False with SettingLocked when any bit of `lock` is locked.
    bool checkLocks(int64_t lock, std::string_view setting, Error* error) const;
    bool replaceDestinationLocked(const BackupDestination& destination, Error* error);
    // A stored change followed by a save; false with the first error.
    bool saveAfter(bool stored, Error* error);
    Task<void> applyModification(std::string destinationID, Dictionary changes,
                                 std::vector<std::string> dropped);

    std::shared_ptr<UserUtilities> _service; // null: UserUtilities::shared() at each call
    std::shared_ptr<world::World> _world;    // null: World::current() at each call

    mutable std::mutex _mutex;
    // Serializes this process's read-modify-write changes of the stored lists.
    std::mutex _writeMutex;
    mutable std::set<std::string> _reported;
    std::optional<Error> _unsavedFailure;
    uint64_t _failureCount = 0;
    std::optional<Error> _lastFailure;
    // The records of the last stored destination list read, with that list and the domain it came from.
    mutable std::shared_ptr<const std::vector<BackupDestination>> _records;
    mutable Value _recordsSource;
    mutable std::weak_ptr<const Dictionary> _recordsDomain;
    // The same for the paths excluded from every destination.
    mutable std::shared_ptr<const std::vector<std::string>> _excludedPaths;
    mutable Value _excludedPathsSource;
};

} // namespace kl
