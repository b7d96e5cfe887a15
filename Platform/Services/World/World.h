#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileLock.h"
#include "Platform/Foundation/FolderOwnerIdentity.h"
#include "Platform/Foundation/Locale.h"
#include "Platform/Services/World/WorldDescription.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::world {

// Where the world directory is and why.
struct WorldChoice {
    enum class Source { Option, Environment, StateHome, Home, System };
    std::filesystem::path directory;
    Source source = Source::Option;
};

// --world DIR, else KEELSON_WORLD, else $XDG_STATE_HOME/keelson, else ~/.local/state/keelson; root uses
// /var/lib/keelson/world instead of the last two (beside the machine's own files in /var/lib/keelson, never
// sharing its keychain or status). A relative choice is taken from the current directory.
std::optional<WorldChoice> chooseWorldDirectory(const std::optional<std::filesystem::path>& option,
                                                const EnvironmentLookup& environment, bool isRoot,
                                                Error* error = nullptr);
// The same for this process: its environment and its effective user.
std::optional<WorldChoice> chooseWorldDirectory(const std::optional<std::filesystem::path>& option,
                                                Error* error = nullptr);

// An injected failure: the next `remaining` calls of the operation of the service fail with `error`
// (a service's own error number or status). Services ask takeFault at the point where the failure belongs.
struct Fault {
    std::string service;
    std::string operation;
    int64_t error = 0;
    int64_t remaining = 1;
    bool operator==(const Fault&) const = default;
};

// Where this computer keeps what a world keeps in its directory (docs/machine.md). Tests give folders of
// their own.
struct MachinePaths {
    std::filesystem::path preferences = "/etc/keelson";  // machine preferences, one file per domain
    std::filesystem::path state = "/var/lib/keelson";    // keychain/, daemon/status.plist, .lock
    std::filesystem::path socket = "/run/keelsond.sock"; // made by the service manager
    std::filesystem::path log;                           // empty: standard error only (the journal)
    // The system's places; the log is /var/log/keelson.log for root, the user's state folder otherwise.
    static MachinePaths system();
    // Everything in one folder instead (tests: the programs' --machine-root): FOLDER/etc, FOLDER/state,
    // FOLDER/keelsond.sock and FOLDER/keelson.log.
    static MachinePaths inFolder(const std::filesystem::path& folder);
};

// A world directory:
//   world.plist         the world's description (versioned)
//   faults.plist        injected failures
//   admin.plist         the administrator password's salted hash (mode 0600)
//   prefs/              machine preferences, one property list per domain
//   keychain/           the system keychain (mode 0600)
//   disks/DEVICE.plist  one described disk each; disks/store/UUID/ holds an unmounted volume's contents
//   volumes/NAME/       the mount points of local volumes (their contents are the volume's)
//   network/HOST.plist  one server each, with accounts and shares; network/shares/HOST/SHARE/ holds the
//                       contents of a share that is not mounted
//   mounts/NAME/        the mount points of network shares
//   keelsond.sock       the daemon's socket
// Every file is written whole and atomically; a change that reads, modifies and writes takes the world's
// lock (a file lock, so it holds across processes).
class World {
public:
    // An existing world; a directory without world.plist is refused (NotAWorld), a damaged description is
    // Corrupt, a newer one NewerVersion.
    static std::shared_ptr<World> open(const std::filesystem::path& root, Error* error = nullptr);
    // A new, empty world in a missing or empty directory (AlreadyExists otherwise).
    static std::shared_ptr<World> create(const std::filesystem::path& root,
                                         const WorldDescription& description, Error* error = nullptr);
    // Opens the world if it is there, else creates an empty one.
    static std::shared_ptr<World> openOrCreate(const std::filesystem::path& root, Error* error = nullptr);
    // This computer instead of a world: preferences, keychain, socket and status live where MachinePaths
    // says; disks, volumes and servers are the machine's own (the programs put the machine's back ends in
    // place), so the world's disk and network folders are never read. A machine has no description file
    // (the host's name and battery are asked of the system), no injected faults and no administrator
    // password of its own (polkit decides).
    static std::shared_ptr<World> machine(const MachinePaths& paths = MachinePaths::system(),
                                          Error* error = nullptr);
    bool isMachine() const { return _machine.has_value(); }

    // The world the services of this process work on: the one set (tests, programs with --world), else the
    // chosen one (chooseWorldDirectory without an option), opened or created on first use.
    static std::shared_ptr<World> current(Error* error = nullptr);
    static void setCurrent(std::shared_ptr<World> world); // null: choose again on next use

    const std::filesystem::path& root() const { return _root; }
    std::filesystem::path descriptionPath() const { return _root / "world.plist"; }
    std::filesystem::path faultsPath() const { return _root / "faults.plist"; }
    std::filesystem::path adminPasswordPath() const { return _root / "admin.plist"; }
    std::filesystem::path lockPath() const { return _root / ".lock"; }
    // Where the programs working on this world append their log (kl::log::openLogFile); empty on a machine
    // whose log is standard error.
    std::filesystem::path logFilePath() const { return _machine ? _machine->log : _root / "keelson.log"; }
    std::filesystem::path prefsDirectory() const {
        return _machine ? _machine->preferences : _root / "prefs";
    }
    std::filesystem::path keychainDirectory() const { return _root / "keychain"; }
    std::filesystem::path disksDirectory() const { return _root / "disks"; }
    std::filesystem::path volumeStoreDirectory() const { return _root / "disks" / "store"; }
    std::filesystem::path volumesDirectory() const { return _root / "volumes"; }
    std::filesystem::path networkDirectory() const { return _root / "network"; }
    std::filesystem::path shareStoreDirectory() const { return _root / "network" / "shares"; }
    std::filesystem::path mountsDirectory() const { return _root / "mounts"; }
    std::filesystem::path socketPath() const { return _machine ? _machine->socket : _root / "keelsond.sock"; }

    // The user whose world this is, when the process is root and the world is not root's: every file
    // operation of the world (and of services writing into it by path) runs acting as that user.
    const std::optional<FolderOwner>& owner() const { return _owner; }

    // A path inside the world for an error text ("disks/disk2.plist").
    std::string relativeName(const std::filesystem::path& path) const;

    // Held while a change reads and rewrites world files. Not re-entrant: functions that need it while the
    // caller holds it take the lock as a parameter.
    using Lock = FileLock;
    std::optional<Lock> lock(Error* error = nullptr) const;

    // Property-list files of the world, by path. Reading: NotFound when missing, Corrupt when unreadable
    // as a property list (the error names the file). Writing: XML, atomic, WriteFailed with the POSIX error
    // underneath (a full disk says so).
    std::optional<Value> readPropertyList(const std::filesystem::path& path, Error* error = nullptr) const;
    bool writePropertyList(const std::filesystem::path& path, const Value& value, Error* error = nullptr,
                           std::optional<std::filesystem::perms> mode = std::nullopt) const;

    // world.plist, read afresh each time (another process may have changed it).
    std::optional<WorldDescription> description(Error* error = nullptr) const;
    // Reads, changes and writes world.plist under the lock; the change may refuse by returning false.
    bool updateDescription(const std::function<bool(WorldDescription&, Error*)>& change,
                           Error* error = nullptr);

    // Injected failures.
    std::optional<std::vector<Fault>> faults(Error* error = nullptr) const;
    // Replaces the fault of the same service and operation; remaining 0 removes it.
    bool setFault(const Fault& fault, Error* error = nullptr);
    bool clearFaults(Error* error = nullptr);
    // Consumes one injected failure of the operation, if any, and returns its error. A damaged faults file
    // injects nothing (and is logged once per call).
    std::optional<int64_t> takeFault(std::string_view service, std::string_view operation) const;

    // The administrator password, as a salted hash in admin.plist (mode 0600). An empty password is refused.
    bool setAdminPassword(std::string_view password, Error* error = nullptr);
    bool hasAdminPassword() const;
    // False when no password is set or its record is damaged.
    bool checkAdminPassword(std::string_view password) const;

private:
    explicit World(std::filesystem::path root, std::optional<MachinePaths> machine = std::nullopt)
        : _root(std::move(root))
        , _machine(std::move(machine))
        , _owner(FolderOwner::ofFolderForRoot(_root)) {}
    bool makeLayout(Error* error) const;
    bool refuseOnMachine(std::string_view what, Error* error) const;

    std::filesystem::path _root;
    std::optional<MachinePaths> _machine;
    std::optional<FolderOwner> _owner;
};

// The world a program was told to work on, opened: what every program with a --world option calls, so that
// each refuses the same things with the same words. `option` is the option's value when it was given (an
// empty value is refused, not taken as "the default"); else the choice above. A missing path, a plain file
// and a directory that holds no world each get their own message, which says how to make one; nothing is
// created.
std::shared_ptr<World> openChosenWorld(const std::optional<std::string>& option, Error* error = nullptr);

// The back end a program works on, the same way for every program: `--world DIR` (or KEELSON_WORLD) that
// world; `--machine` this computer (both at once is refused); neither: an installed program the machine, a
// program run from its build tree the chosen world. A program that gets the machine puts the machine's
// service back ends in place itself.
enum class Backend { World, Machine };
std::optional<Backend> chooseBackend(bool worldGiven, bool machineGiven, bool installed,
                                     Error* error = nullptr);
// Whether this process's executable lies outside a build tree (no CMakeCache.txt two folders up).
bool isInstalledProgram();
// "this machine" or "the world at DIR", for --help and the log.
std::string describeBackend(const World& world);

} // namespace kl::world
