#pragma once

#include "Daemon/DaemonRequest.h"
#include "Daemon/SnapshotStore.h"
#include "Daemon/StatusWriter.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Services/IPC/IPCListener.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct NCMountInfo;

namespace kl {
class KLConfiguration;
class KLDiskImage;
class PreferencesWatcher;
struct WorldVolumes;
namespace world {
class World;
}
} // namespace kl

namespace kl::daemon {

struct SnapshotProgress;
struct SnapshotSource;

// Fault points of the world's faults file (docs/world.md): `backup` makes the next backup of any
// destination fail with the injected result code, `backup.DESTINATION-ID` only that destination's.
inline constexpr char kFaultService[] = "keelsond";
inline constexpr char kBackupFaultOperation[] = "backup";

// The daemon's work: one activity at a time (a backup attempt or a verification) on a thread of its own,
// automatic backups on the configured interval (and, on a machine, when a destination's disk is plugged in
// and its backup is due), and the status file that tells the framework about all of it. Requests come from
// any thread and return at once; the password check answers synchronously.
class BackupDaemon {
public:
    struct Options {
        std::shared_ptr<world::World> world;
        std::filesystem::path powerSupplyFolder = "/sys/class/power_supply";
        // Sees every progress report of a backup on the activity's thread before the status does (tests hold
        // a backup at a step of their choice with it).
        std::function<void(const SnapshotProgress&)> progressObserver;
        // On a machine: folders that stand for its data volumes (tests), instead of the file systems of the
        // mount table that hold "/" and the users' homes.
        std::vector<std::filesystem::path> machineFolders;
    };

    explicit BackupDaemon(Options options);
    ~BackupDaemon(); // stop()
    BackupDaemon(const BackupDaemon&) = delete;
    BackupDaemon& operator=(const BackupDaemon&) = delete;

    // Takes over the earlier status, writes this daemon's, starts the scheduler and the configuration watch.
    bool start(Error* error = nullptr);
    // Stops the running activity (its half-made snapshot is discarded) and the scheduler; the status file
    // is left without phases.
    void stop();
    // The first step of stop(), which returns at once: no activity starts any more and the running one is
    // told to stop, while the caller winds down what else serves the daemon.
    void beginStopping();

    // The reply for the request, if it gets one (only the password check does). `peer`: who asked, for the
    // password check of an image on that user's own share mount.
    std::optional<Dictionary> handle(const DaemonRequest& request, const IPCPeerCredentials* peer = nullptr);

    // False with Busy, UnknownDestination (no such destination, or none configured) when nothing started.
    bool startBackup(const StartBackupRequest& request, Error* error = nullptr);
    bool startHealthCheck(const HealthCheckRequest& request, Error* error = nullptr);
    // Stops the running attempt or verification; nothing when none runs.
    void stopActivity();
    // kKeelsondResultValid when the system keychain's password opens the image; else AuthenticationError
    // (wrong or missing password), Busy, NotFound (no such image), InvalidArgument (a path outside the
    // world's volumes and shares), IOError (unreadable), or 79 for a damaged image (KLDaemonProtocol.h).
    int32_t validateDiskImagePassword(const std::string& path);
    // On a machine, asked by `peer`: an image file on the peer's own FUSE mount of the network service
    // (which refuses root) is opened as the peer and checked through that descriptor; any other path is
    // checked as above, or with `onlyOwnMount` refused (InvalidArgument).
    int32_t validateDiskImagePassword(const std::string& path, const IPCPeerCredentials& peer,
                                      bool onlyOwnMount);
    static Dictionary passwordCheckReply(int32_t result);

    bool isBusy() const;
    // Waits until no activity runs (tests, shutdown).
    void waitUntilIdle();
    // Reads the configuration again (its domain changed).
    void configurationChanged();

    StatusWriter& status() { return _status; }
    const std::shared_ptr<world::World>& world() const { return _options.world; }

private:
    enum class ActivityKind { Backup, HealthCheck };
    struct Resolved;

    bool launch(ActivityKind kind, const std::string& destinationID, bool forceConsistencyScan,
                bool automatic, Error* error);
    std::optional<std::string> chooseDestination(const std::optional<std::string>& destinationID,
                                                 bool suppressRotation, Error* error) const;
    void runBackup(const std::string& destinationID, bool forceConsistencyScan, bool automatic);
    void runHealthCheck(const std::string& destinationID);
    // Where the destination's backups go for one activity: its volume, or the disk image on its share (the
    // share mounted for it when nobody has, the image made when `mayCreateImage` and there is none).
    std::optional<Resolved> resolve(const std::string& destinationID, bool mayCreateImage, Error* error);
    // Detaches the image and unmounts a share mounted for the activity.
    void release(Resolved& resolved);
    Error unreachableShareError(const Resolved& resolved, const Error& failure) const;
    int32_t validateMachineDiskImagePassword(const std::string& path, const IPCPeerCredentials* peer,
                                             bool onlyOwnMount);
    int32_t validateOnPeersMount(const std::filesystem::path& image, const NCMountInfo& mount,
                                 const IPCPeerCredentials& peer);
    // The attempt on a resolved destination: none when a snapshot was made, else why not.
    std::optional<Error> backUp(Resolved& resolved, bool forceConsistencyScan);
    // A machine's data volumes (or the folders standing for them), each leaving out every destination.
    std::vector<SnapshotSource> machineSourcesFor(const SnapshotStore& store, const WorldVolumes* volumes,
                                                  std::vector<std::filesystem::path> exclusions) const;
    // The failure injected for the destination's next backup (it is used up), as the daemon reports it.
    std::optional<Error> injectedBackupFailure(const std::string& destinationID) const;
    // `snapshots`: the store's complete snapshots at the end, when it exists.
    void finishBackup(const std::string& destinationID, const std::optional<Error>& error,
                      const std::optional<std::vector<SnapshotInfo>>& snapshots);
    void refreshHistory(Dictionary& entry, const std::vector<SnapshotInfo>& snapshots) const;
    // The activity's last status change, and the daemon idle again.
    void endActivity(const std::string& destinationID, const StatusWriter::Change& change);
    // Makes the daemon idle if activity `number` is still marked running (its run ended without a change).
    void endActivityIfRunning(uint64_t number);
    void markIdleLocked();
    void schedulerLoop();
    // On a machine: which destinations' disks are here now; one connected since the last look whose backup
    // is due joins `_connected`.
    void noteDiskChanges();
    // The first destination connected meanwhile that is still here and due, if any.
    std::optional<std::string> nextConnectedDestination(std::optional<double> interval);
    void applyConfiguration();
    std::optional<std::string> imageInUse() const;

    Options _options;
    std::unique_ptr<KLConfiguration> _configuration;
    StatusWriter _status;
    Date _startedAt;

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::thread _activity;
    bool _running = false;
    uint64_t _activityNumber = 0; // counts launches, so that an ended activity's thread leaves the next alone
    std::string _runningDestination;
    std::optional<std::string> _attachedImage; // the disk image the running backup writes into
    // One image attached for a password check at a time: the same file attached twice would be mounted twice.
    std::mutex _passwordCheckMutex;
    std::atomic<bool> _cancel{false};
    bool _stopping = false;
    bool _wake = false;
    std::optional<Date> _deferredUntil;
    std::thread _scheduler;
    std::unique_ptr<PreferencesWatcher> _watcher;
    // The machine's disk service tells of disks that come and go; the scheduler looks at them afresh.
    std::shared_ptr<void> _diskObservation;
    bool _watchesDisks = false; // under _mutex, as the next
    bool _disksChanged = false;
    // The scheduler's own: the destinations looked at last time, those whose disk was here, and those
    // connected since whose backup is due (oldest first).
    std::set<std::string> _watchedDestinations;
    std::set<std::string> _disksHere;
    std::vector<std::string> _connected;
    bool _started = false;
};

} // namespace kl::daemon
