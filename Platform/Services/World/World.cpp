/*
 * Finds, makes, opens and changes a world, which is either a directory of property lists and
 * folders or the machine itself, for which much here is refused or answered with nothing.
 * chooseWorldDirectory picks a path, and open or create turns it into a World; both run
 * makeLayout. The property lists pass through readPropertyList and writePropertyList, which turn
 * low-level errors into world errors. Changes to the description and the faults hold lock() from
 * the read to the write, or two processes could undo each other's work. current keeps one world
 * for the process behind a mutex.
 */
#include "Platform/Services/World/World.h"

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/World/PasswordHash.h"
#include "Platform/Services/World/RecordReader.h"
#include "Platform/Services/World/WorldError.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kl::world {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTag = "World";

// Makes a variable that is set but empty count as unset.
const char* nonEmpty(const char* value) {
    return value && *value ? value : nullptr;
}

// Puts the system's own text in brackets after the description and passes the errno error along as
// the underlying one.
Error posixWorldError(WorldErrorCode code, std::string description, int errnoValue) {
    const Error posix = kl_posixErrorWithCode(errnoValue);
    return worldError(code, std::move(description) + " (" + posix.localizedDescription() + ")", &posix);
}

// A static inside a function is made on first use, so the mutex and the pointer below also work
// for code that runs during static initialisation.
std::mutex& currentMutex() {
    static std::mutex mutex;
    return mutex;
}
// To be read or set only with currentMutex held, as current and setCurrent do.
std::shared_ptr<World>& currentWorld() {
    static std::shared_ptr<World> world;
    return world;
}

Value faultsValue(const std::vector<Fault>& faults) {
    Array entries;
    for (const Fault& fault : faults)
        entries.push_back(Dictionary{{"Service", fault.service},
                                     {"Operation", fault.operation},
                                     {"Error", fault.error},
                                     {"Remaining", fault.remaining}});
    return Dictionary{{"Version", int64_t{1}}, {"Faults", std::move(entries)}};
}

// One damaged fault refuses the whole list; a write based on a partial list would drop the rest
// from the file.
std::optional<std::vector<Fault>> faultsFromValue(const Value& value, Error* error) {
    RecordReader reader(value, "faults.plist");
    std::vector<Fault> faults;
    for (const Value& entry : reader.array("Faults")) {
        RecordReader faultReader(entry, "faults.plist");
        Fault fault;
        fault.service = faultReader.string("Service");
        fault.operation = faultReader.string("Operation");
        fault.error = faultReader.integer("Error");
        fault.remaining = faultReader.integer("Remaining");
        if (!faultReader.ok()) {
            reader.fail("a fault is damaged: " + *faultReader.problem());
            break;
        }
        faults.push_back(std::move(fault));
    }
    if (!reader.ok()) {
        if (error)
            *error = corruptFileError("faults.plist", *reader.problem());
        return std::nullopt;
    }
    return faults;
}

} // namespace

// The first source that gives a path wins: the option, KEELSON_WORLD, the system folder for root,
// XDG_STATE_HOME, HOME. With only HOME=/home/u the result is /home/u/.local/state/keelson. Nothing
// is made, and the directory need not exist. The environment and root status come in as arguments,
// so the choice can be tried without changing the process.
std::optional<WorldChoice> chooseWorldDirectory(const std::optional<fs::path>& option,
                                                const EnvironmentLookup& environment, bool isRoot,
                                                Error* error) {
    // Fixes the path against the current directory now, so a later change of directory does not
    // move the world. "..” is resolved as text, without following links: "../w" in /a/b becomes
    // /a/w. If the current directory cannot be found, the path stays as given.
    auto absolute = [](const fs::path& path) {
        std::error_code ignored;
        const fs::path made = fs::absolute(path, ignored);
        return made.empty() ? path : made.lexically_normal();
    };
    // An empty option counts as none here; openChosenWorld refuses it before it gets this far.
    if (option && !option->empty())
        return WorldChoice{absolute(*option), WorldChoice::Source::Option};
    if (const char* fromEnvironment = nonEmpty(environment("KEELSON_WORLD")))
        return WorldChoice{absolute(fromEnvironment), WorldChoice::Source::Environment};
    // Root stops here and does not look at HOME, which under sudo may still be the calling user's.
    if (isRoot)
        return WorldChoice{"/var/lib/keelson/world", WorldChoice::Source::System};
    // Relative state folders are ignored, as the base-directory rules say.
    if (const char* state = nonEmpty(environment("XDG_STATE_HOME")); state && state[0] == '/')
        return WorldChoice{fs::path(state) / "keelson", WorldChoice::Source::StateHome};
    if (const char* home = nonEmpty(environment("HOME")); home && home[0] == '/')
        return WorldChoice{fs::path(home) / ".local" / "state" / "keelson", WorldChoice::Source::Home};
    if (error)
        *error = worldError(WorldErrorCode::NoWorld,
                            "No world directory could be chosen: give --world DIR or set KEELSON_WORLD.");
    return std::nullopt;
}

// Goes by the effective user, since that is the one whose rights the file operations will have.
std::optional<WorldChoice> chooseWorldDirectory(const std::optional<fs::path>& option, Error* error) {
    return chooseWorldDirectory(option, processEnvironment, ::geteuid() == 0, error);
}

// Opens a world that already exists and makes none, unlike openOrCreate. The checks run from the
// outside in, path, kind, then content, so that each way of pointing at the wrong place gets its
// own advice.
std::shared_ptr<World> openChosenWorld(const std::optional<std::string>& option, Error* error) {
    auto refuse = [error](WorldErrorCode code, std::string text) -> std::shared_ptr<World> {
        if (error)
            *error = worldError(code, std::move(text));
        return nullptr;
    };
    // An empty value is easily produced by an unset shell variable. Passing it on would quietly
    // open the default world in place of the one that was meant.
    if (option && option->empty())
        return refuse(WorldErrorCode::NoWorld,
                      "--world needs a directory; leave the option out to use the default world.");
    const auto choice = chooseWorldDirectory(option ? std::optional<fs::path>(*option) : std::nullopt, error);
    if (!choice)
        return nullptr;
    const fs::path& directory = choice->directory;
    const std::string named = "“" + directory.string() + "”";
    std::error_code code;
    const auto status = fs::status(directory, code);
    // Tested before `code`, because a missing path can set the error code as well and would then
    // be reported as unreachable.
    if (status.type() == fs::file_type::not_found)
        return refuse(WorldErrorCode::NoWorld, "There is no world at " + named +
                                                   ". Make one with: keelson-world create-demo " +
                                                   directory.string());
    if (code)
        return refuse(WorldErrorCode::NoWorld,
                      "The world " + named + " cannot be reached: " + code.message() + ".");
    if (status.type() != fs::file_type::directory)
        return refuse(WorldErrorCode::NotAWorld,
                      named + " is a file, not a world directory. Give a world directory, or make a new "
                              "one with: keelson-world create-demo NEW-DIRECTORY");
    // An empty folder can be filled where it is, because World::create accepts one. A folder with
    // content cannot, so there the advice is to take a new one. If the folder cannot be listed, it
    // is treated as having content.
    if (!fs::exists(directory / "world.plist", code)) {
        if (fs::is_empty(directory, code) && !code)
            return refuse(WorldErrorCode::NotAWorld, named +
                                                         " is an empty folder, not a Keelson world. Make one "
                                                         "there with: keelson-world create-demo " +
                                                         directory.string());
        return refuse(WorldErrorCode::NotAWorld,
                      named + " is not a Keelson world (it has no world.plist). Make one in a new folder "
                              "with: keelson-world create-demo NEW-DIRECTORY");
    }
    // open checks for world.plist again, which covers a world that vanished in between.
    return World::open(directory, error);
}

// Sets only the log; the other paths keep the defaults of MachinePaths. For a user whose state
// folder is /home/u/.local/state/keelson, the log is
// /home/u/.local/state/keelson-settings/keelson.log, beside the world and not in it. When no
// directory can be chosen, the log keeps its default too.
MachinePaths MachinePaths::system() {
    MachinePaths paths;
    if (::geteuid() == 0) {
        paths.log = "/var/log/keelson.log";
    } else if (const auto choice = chooseWorldDirectory(std::nullopt)) {
        // The user's own state folder: a pane on the machine writes nothing into the machine's folders.
        paths.log = choice->directory.parent_path() / "keelson-settings" / "keelson.log";
    }
    return paths;
}

MachinePaths MachinePaths::inFolder(const fs::path& folder) {
    // Filled by position, so the order has to follow the fields of MachinePaths.
    return {folder / "etc", folder / "state", folder / "keelsond.sock", folder / "keelson.log"};
}

// The machine's state folder serves as the root of this World. For a user the folders may be
// missing and the call still succeeds; only root can get a failure here.
std::shared_ptr<World> World::machine(const MachinePaths& paths, Error* error) {
    auto machine = std::shared_ptr<World>(new World(paths.state, paths));
    // Root makes its folders; a user's process only reads what root made.
    if (::geteuid() == 0) {
        for (const fs::path& folder : {paths.preferences, paths.state, machine->keychainDirectory()}) {
            std::error_code code;
            // Folders that already exist count as success, so this can run on each start.
            fs::create_directories(folder, code);
            if (code) {
                if (error)
                    *error = posixWorldError(WorldErrorCode::WriteFailed,
                                             "Could not make “" + folder.string() + "”", code.value());
                return nullptr;
            }
        }
        std::error_code code;
        // create_directories leaves a mode that depends on the umask; replace sets exactly 0700
        // and so drops the bits for group and others.
        fs::permissions(machine->keychainDirectory(), fs::perms::owner_all, fs::perm_options::replace, code);
    }
    return machine;
}

// Returns true when it refused, so callers write: if refused, return false. `what` completes the
// sentence "This computer has no …" and has to be worded to fit.
bool World::refuseOnMachine(std::string_view what, Error* error) const {
    if (!_machine)
        return false;
    if (error)
        *error = worldError(WorldErrorCode::NotOnMachine, "This computer has no " + std::string(what) +
                                                              ": that belongs to a world directory.");
    return true;
}

// A flag beats the environment, and the environment beats the kind of installation: --machine wins
// even when KEELSON_WORLD is set. nullopt is returned only for the two flags together.
std::optional<Backend> chooseBackend(bool worldGiven, bool machineGiven, bool installed, Error* error) {
    if (worldGiven && machineGiven) {
        if (error)
            *error = worldError(WorldErrorCode::InvalidArgument,
                                "--world and --machine cannot be given together: choose one back end.");
        return std::nullopt;
    }
    if (machineGiven)
        return Backend::Machine;
    if (worldGiven)
        return Backend::World;
    const char* fromEnvironment = ::getenv("KEELSON_WORLD");
    if (fromEnvironment && *fromEnvironment)
        return Backend::World;
    // With nothing said, a program run from its build tree works on a world directory and leaves
    // the developer's machine alone.
    return installed ? Backend::Machine : Backend::World;
}

// CMake keeps CMakeCache.txt at the top of a build tree, so a program at build/bin/x is recognised
// by build/CMakeCache.txt. Just that one level is looked at; a program that lies deeper in the
// tree counts as installed, as does one whose own path cannot be read.
bool isInstalledProgram() {
    std::error_code code;
    const fs::path executable = fs::read_symlink("/proc/self/exe", code);
    if (code)
        return true;
    return !fs::exists(executable.parent_path().parent_path() / "CMakeCache.txt", code);
}

std::string describeBackend(const World& world) {
    return world.isMachine() ? "this machine" : "the world at " + world.root().string();
}

// Nothing is made until the description has been read, so pointing this at some other directory
// leaves no world folders in it.
std::shared_ptr<World> World::open(const fs::path& root, Error* error) {
    auto world = std::shared_ptr<World>(new World(root));
    std::error_code code;
    // Without this test the missing file would come back from description as NotFound, which says
    // less than NotAWorld.
    if (!fs::exists(world->descriptionPath(), code)) {
        if (error)
            *error = worldError(WorldErrorCode::NotAWorld, "“" + root.string() + "” is not a Keelson world.");
        return nullptr;
    }
    if (!world->description(error))
        return nullptr;
    // Folders that a newer layout adds, or that someone removed by hand.
    if (!world->makeLayout(error))
        return nullptr;
    return world;
}

// world.plist is written last, after the folders: open takes its presence as the sign of a world,
// so an attempt that fails halfway is not mistaken for one.
std::shared_ptr<World> World::create(const fs::path& root, const WorldDescription& description,
                                     Error* error) {
    // Made only if it reads back: a world this program cannot open is no world.
    WorldDescription checked = description;
    // Whatever version the caller passed in is replaced, here for the trial and again below for
    // the file.
    checked.version = kWorldFormatVersion;
    Error invalid;
    if (!WorldDescription::fromValue(checked.toValue(), &invalid)) {
        if (error)
            *error = worldError(WorldErrorCode::InvalidArgument,
                                "The world cannot be made: " + invalid.localizedDescription());
        return nullptr;
    }
    std::error_code code;
    // An empty directory is accepted, so a user may prepare one. is_directory has to be asked
    // first, because is_empty is also true for a file of zero length.
    if (fs::exists(root, code) && (!fs::is_directory(root, code) || !fs::is_empty(root, code))) {
        if (error)
            *error = worldError(WorldErrorCode::AlreadyExists,
                                "“" + root.string() + "” exists and is not an empty directory.");
        return nullptr;
    }
    fs::create_directories(root, code);
    if (code) {
        if (error)
            *error = posixWorldError(WorldErrorCode::WriteFailed, "Could not make “" + root.string() + "”",
                                     code.value());
        return nullptr;
    }
    auto world = std::shared_ptr<World>(new World(root));
    if (!world->makeLayout(error))
        return nullptr;
    WorldDescription written = description;
    written.version = kWorldFormatVersion;
    if (!world->writePropertyList(world->descriptionPath(), written.toValue(), error))
        return nullptr;
    return world;
}

// Decides by world.plist alone. A directory that has other content but no world.plist goes to
// create, which refuses it with AlreadyExists.
std::shared_ptr<World> World::openOrCreate(const fs::path& root, Error* error) {
    std::error_code code;
    if (fs::exists(root / "world.plist", code))
        return open(root, error);
    return create(root, WorldDescription{}, error);
}

// The mutex is held while the world is opened, so two threads that call this first do not both
// make one. After a failure the pointer is still null, and the next call tries again.
std::shared_ptr<World> World::current(Error* error) {
    std::lock_guard lock(currentMutex());
    if (!currentWorld()) {
        const auto choice = chooseWorldDirectory(std::nullopt, error);
        if (!choice)
            return nullptr;
        currentWorld() = openOrCreate(choice->directory, error);
    }
    return currentWorld();
}

// Callers that still hold the former world keep it alive through their own pointer. Setting null
// makes the next call of current choose and open a world afresh.
void World::setCurrent(std::shared_ptr<World> world) {
    std::lock_guard lock(currentMutex());
    currentWorld() = std::move(world);
}

// Can be repeated at will: folders that exist are left as they are and missing ones are added. The
// first folder that cannot be made ends it with false.
bool World::makeLayout(Error* error) const {
    const ActingAsFolderOwner asOwner(_owner);
    for (const fs::path& folder :
         {prefsDirectory(), keychainDirectory(), disksDirectory(), volumeStoreDirectory(), volumesDirectory(),
          networkDirectory(), shareStoreDirectory(), mountsDirectory()}) {
        std::error_code code;
        fs::create_directories(folder, code);
        if (code) {
            if (error)
                *error = posixWorldError(WorldErrorCode::WriteFailed,
                                         "Could not make the world folder “" + relativeName(folder) + "”",
                                         code.value());
            return false;
        }
    }
    std::error_code code;
    fs::permissions(keychainDirectory(), fs::perms::owner_all, fs::perm_options::replace, code);
    // Server records hold password hashes; a world made by an older program left them readable to all.
    // Through a descriptor, never a link, and only files of this process's own user with one name.
    for (fs::directory_iterator it(networkDirectory(), code), end; !code && it != end; it.increment(code)) {
        if (it->path().extension() != ".plist")
            continue;
        // O_NONBLOCK matters for a named pipe called something.plist: opening it for reading would
        // otherwise wait until somebody writes to it.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat info {};
        // The checks and the change go through the same descriptor, so they concern the same file
        // even if the name is given to another one meanwhile. The mask 077 picks the bits for
        // group and others: 0644 leaves 044 and is narrowed to 0600, while 0600 leaves 0 and is
        // not touched.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            info.st_nlink == 1 && (info.st_mode & 077) != 0)
            (void)::fchmod(fd, 0600);
        ::close(fd);
    }
    return true;
}

// Shortens paths for messages: with the root /w, /w/network/nas.local.plist becomes
// network/nas.local.plist. A path outside the root, such as /etc/x, would become ../etc/x and is
// given in full. It works on the text alone, so the file need not exist.
std::string World::relativeName(const fs::path& path) const {
    const fs::path relative = path.lexically_relative(_root);
    if (relative.empty() || *relative.begin() == "..")
        return path.string();
    return relative.string();
}

// The caller must keep the result in a variable until its write is done; dropping it at once would
// leave the read and the write uncovered.
std::optional<World::Lock> World::lock(Error* error) const {
    const ActingAsFolderOwner asOwner(_owner);
    Lock lock(lockPath());
    if (!lock.held()) {
        if (error)
            *error = posixWorldError(WorldErrorCode::LockFailed,
                                     lock.failedToOpen() ? "Could not open the world’s lock"
                                                         : "Could not take the world’s lock",
                                     lock.error());
        return std::nullopt;
    }
    return lock;
}

// Takes no lock. A caller that wants to write back what it read must take the lock before this
// call, not after it.
std::optional<Value> World::readPropertyList(const fs::path& path, Error* error) const {
    const ActingAsFolderOwner asOwner(_owner);
    Error readError;
    const auto bytes = readWholeFile(path, &readError, 16 * 1024 * 1024);
    if (!bytes) {
        if (error) {
            // Only a missing file is NotFound. Any other failure to read, a refused permission
            // included, is reported as Corrupt, with the cause underneath.
            if (readError.code() == ENOENT)
                *error = worldError(WorldErrorCode::NotFound,
                                    "The world file “" + relativeName(path) + "” is missing.", &readError);
            else
                *error =
                    worldError(WorldErrorCode::Corrupt,
                               "The world file “" + relativeName(path) + "” cannot be read.", &readError);
        }
        return std::nullopt;
    }
    Error parseError;
    auto value = PropertyList::read(std::span<const uint8_t>(*bytes), &parseError);
    if (!value) {
        if (error) {
            *error = corruptFileError(relativeName(path), "it is not a property list");
            // corruptFileError is given only text, so the error is built again with the same
            // domain and code and with the parser's error added as the underlying one.
            Dictionary info = error->userInfo();
            info.set(kUnderlyingErrorKey, parseError);
            *error = Error(error->domain(), error->code(), std::move(info));
        }
        return std::nullopt;
    }
    return value;
}

// The value is encoded completely before the file is touched, so one that a property list cannot
// hold leaves the old file as it was. Callers with password hashes pass `mode`; the others leave
// it out.
bool World::writePropertyList(const fs::path& path, const Value& value, Error* error,
                              std::optional<fs::perms> mode) const {
    const ActingAsFolderOwner asOwner(_owner);
    Error writeError;
    const auto bytes = PropertyList::write(value, PropertyListFormat::XML, &writeError);
    if (!bytes) {
        if (error)
            *error = worldError(WorldErrorCode::InvalidArgument,
                                "The world file “" + relativeName(path) + "” cannot hold this value.",
                                &writeError);
        return false;
    }
    if (!writeFileAtomically(path, std::span<const uint8_t>(*bytes), &writeError, mode)) {
        if (error) {
            std::string text = "The world file “" + relativeName(path) + "” could not be written";
            // Only a code from the POSIX domain is an errno; any other number would be given an
            // unrelated system text.
            if (writeError.domain() == kPOSIXErrorDomain)
                text += " (" +
                        kl_posixErrorWithCode(static_cast<int>(writeError.code())).localizedDescription() +
                        ")";
            *error = worldError(WorldErrorCode::WriteFailed, text + ".", &writeError);
        }
        return false;
    }
    return true;
}

std::optional<WorldDescription> World::description(Error* error) const {
    // Every entry's "ask the system" value.
    if (_machine)
        return WorldDescription{};
    const auto value = readPropertyList(descriptionPath(), error);
    if (!value)
        return std::nullopt;
    return WorldDescription::fromValue(*value, error);
}

// Runs `change` on a fresh copy while the lock is held, checks the result and only then writes. If
// `change` returns false, nothing is written and its own error stands.
bool World::updateDescription(const std::function<bool(WorldDescription&, Error*)>& change, Error* error) {
    if (refuseOnMachine("world description", error))
        return false;
    const auto held = lock(error);
    if (!held)
        return false;
    auto current = description(error);
    if (!current)
        return false;
    if (!change(*current, error))
        return false;
    // Each successful change stores the description in the current format, whatever version was
    // read.
    current->version = kWorldFormatVersion;
    Error invalid;
    // Puts the result through the parser that open will use, so a change that this parser refuses
    // is caught before it replaces a description that can still be read.
    if (!WorldDescription::fromValue(current->toValue(), &invalid)) {
        if (error)
            *error = worldError(WorldErrorCode::InvalidArgument,
                                "The change was not made: " + invalid.localizedDescription());
        return false;
    }
    return writePropertyList(descriptionPath(), current->toValue(), error);
}

// A missing file means no faults and is no error; it is first written when a fault is set or the
// list is cleared.
std::optional<std::vector<Fault>> World::faults(Error* error) const {
    if (_machine)
        return std::vector<Fault>{};
    std::error_code code;
    if (!fs::exists(faultsPath(), code))
        return std::vector<Fault>{};
    const auto value = readPropertyList(faultsPath(), error);
    if (!value)
        return std::nullopt;
    return faultsFromValue(*value, error);
}

// Replaces the entry for the same service and operation and does not add to it: a count of 3 set
// over a remaining 2 leaves 3, not 5. A count of 0 just removes the entry.
bool World::setFault(const Fault& fault, Error* error) {
    if (refuseOnMachine("injected faults", error))
        return false;
    if (fault.service.empty() || fault.operation.empty() || fault.remaining < 0) {
        if (error)
            *error = worldError(WorldErrorCode::InvalidArgument,
                                "A fault needs a service, an operation and a count of at least 0.");
        return false;
    }
    const auto held = lock(error);
    if (!held)
        return false;
    auto current = faults(error);
    if (!current)
        return false;
    std::erase_if(*current, [&](const Fault& existing) {
        return existing.service == fault.service && existing.operation == fault.operation;
    });
    if (fault.remaining > 0)
        current->push_back(fault);
    return writePropertyList(faultsPath(), faultsValue(*current), error);
}

// Writes an empty list without reading the old one, so it also gets rid of a faults file that is
// damaged.
bool World::clearFaults(Error* error) {
    if (refuseOnMachine("injected faults", error))
        return false;
    const auto held = lock(error);
    if (!held)
        return false;
    return writePropertyList(faultsPath(), faultsValue({}), error);
}

// Returns the error code the calling operation should fail with, or nullopt to let it go ahead.
// Trouble with the faults file is logged and not returned, so that it does not itself break the
// operation being asked about.
std::optional<int64_t> World::takeFault(std::string_view service, std::string_view operation) const {
    if (_machine)
        return std::nullopt;
    const ActingAsFolderOwner asOwner(_owner);
    std::error_code code;
    // Asked before the lock is taken, so an operation in a world without faults does not pay for
    // locking. faults asks again under the lock.
    if (!fs::exists(faultsPath(), code))
        return std::nullopt;
    Error error;
    const auto held = lock(&error);
    if (!held) {
        KLLog::error(kLogTag, "Injected faults not read: " + error.localizedDescription());
        return std::nullopt;
    }
    auto current = faults(&error);
    if (!current) {
        KLLog::error(kLogTag, "Injected faults not read: " + error.localizedDescription());
        return std::nullopt;
    }
    for (auto it = current->begin(); it != current->end(); ++it) {
        if (it->service != service || it->operation != operation)
            continue;
        // Copied first, because erase invalidates the iterator.
        const int64_t injected = it->error;
        // A count of 2 goes to 1 and the entry stays; a count of 1 goes to 0 and the entry is
        // removed, so this is the last time it strikes.
        if (--it->remaining <= 0)
            current->erase(it);
        // If the new count cannot be stored, the fault is still injected now, and it will strike
        // again because the file keeps the old count.
        if (!writePropertyList(faultsPath(), faultsValue(*current), &error))
            KLLog::error(kLogTag, "Injected fault not counted down: " + error.localizedDescription());
        KLLog::info(kLogTag, "Injecting error " + std::to_string(injected) + " into " + std::string(service) +
                                 " " + std::string(operation));
        return injected;
    }
    return std::nullopt;
}

bool World::setAdminPassword(std::string_view password, Error* error) {
    if (refuseOnMachine("administrator password of its own", error))
        return false;
    if (password.empty()) {
        if (error)
            *error =
                worldError(WorldErrorCode::InvalidArgument, "The administrator password must not be empty.");
        return false;
    }
    // The hash is made before the lock is taken: its many iterations take time, and other
    // processes need not wait for them.
    const Value record =
        Dictionary{{"Version", int64_t{1}}, {"Password", PasswordHash::make(password).toValue()}};
    const auto held = lock(error);
    if (!held)
        return false;
    return writePropertyList(adminPasswordPath(), record, error,
                             fs::perms::owner_read | fs::perms::owner_write);
}

// Tells only that the file is there, not that its record can be read or checked.
bool World::hasAdminPassword() const {
    const ActingAsFolderOwner asOwner(_owner);
    if (_machine)
        return false;
    std::error_code code;
    return fs::exists(adminPasswordPath(), code);
}

// A missing password, an unreadable file, a damaged record and a wrong password all give false;
// only the damaged record is logged. To tell "none set" from "wrong", ask hasAdminPassword.
bool World::checkAdminPassword(std::string_view password) const {
    if (_machine)
        return false;
    Error error;
    const auto value = readPropertyList(adminPasswordPath(), &error);
    if (!value)
        return false;
    std::string problem;
    const auto hash = PasswordHash::fromValue((*value)["Password"], &problem);
    if (!hash) {
        KLLog::error(kLogTag, "The administrator password record is damaged: " + problem);
        return false;
    }
    return hash->matches(password);
}

} // namespace kl::world
