#include "Platform/Services/Preferences/WorldUserUtilities.h"

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/FileLock.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/Preferences/PreferencesError.h"
#include "Platform/Services/World/World.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace kl {

namespace fs = std::filesystem;

namespace {

constexpr char kLogKey[] = "UserUtilities";
constexpr char kExtension[] = ".plist";
constexpr size_t kMaxDomainLength = 200;

// The domain becomes a file name, so the slash is not among the allowed characters, and a leading
// dot is refused, which rules out “..” and “.lock”. “com.example.app” passes; “a/b” does not.
bool isDomainName(std::string_view domain) {
    if (domain.empty() || domain.size() > kMaxDomainLength || domain.front() == '.')
        return false;
    for (const char c : domain) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_';
        if (!plain)
            return false;
    }
    return true;
}

// Fills the error without a log line, because readDomain passes these failures to UnreadableFiles,
// which decides whether to log them.
bool failSilently(Error* error, Error made) {
    if (error)
        *error = std::move(made);
    return false;
}

// Returns false so that a bool function can log, hand over the error and leave in one statement.
// The message is logged first because the move may empty it.
bool fail(Error* error, Error made) {
    KL_LOG_MESSAGE(1, kLogKey, "%@", made.localizedDescription());
    if (error)
        *error = std::move(made);
    return false;
}

Error writeFailed(std::string_view domain, int code) {
    const Error posix = kl_posixErrorWithCode(code);
    return preferencesError(PreferencesErrorCode::WriteFailed,
                            "The preferences of “" + std::string(domain) +
                                "” could not be written: " + posix.localizedDescription(),
                            &posix);
}

// A file that cannot be read is reported once, not at every read of every process's poll; again only after
// it was readable in between.
class UnreadableFiles {
public:
    bool fail(const fs::path& path, Error* error, Error made) {
        bool first = false;
        {
            const std::lock_guard lock(_mutex);
            // The insert tests and marks the path in one step under the lock, so when two threads
            // fail on the same file at once, only one of them logs it.
            first = _paths.insert(path.string()).second;
        }
        // Logging happens after the lock is released, so a slow log does not hold up other
        // readers, and before the error is moved away.
        if (first)
            KL_LOG_MESSAGE(1, kLogKey, "%@", made.localizedDescription());
        if (error)
            *error = std::move(made);
        return false;
    }
    void readable(const fs::path& path) {
        const std::lock_guard lock(_mutex);
        _paths.erase(path.string());
    }

private:
    std::mutex _mutex;
    std::set<std::string> _paths;
};

// One record for the whole process, so several service objects reading the same file still log it
// once.
UnreadableFiles& unreadableFiles() {
    static UnreadableFiles files;
    return files;
}

std::optional<Dictionary> readDomainOnce(const fs::path& path, std::string_view domain, Error* error);

// What tells one version of a file from another: every write renames a new file into place.
struct FileIdentity {
    // A written file is kept before its rename, which sets its change time: until it is known, any matches.
    static constexpr int64_t kChangeUnknown = -1;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    bool operator==(const FileIdentity&) const = default;
    // Whether a file seen now is the version kept with this identity.
    bool matches(const FileIdentity& seen) const {
        return device == seen.device && inode == seen.inode && size == seen.size &&
               modified == seen.modified && (changed == kChangeUnknown || changed == seen.changed);
    }
};

int64_t nanoseconds(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileIdentity identityOf(const struct stat& info) {
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                        nanoseconds(info.st_ctim)};
}

// The identity of the file at the path; nullopt with errno set when there is none.
std::optional<FileIdentity> identityOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return identityOf(info);
}

// The parsed files of this process, by path: the version in place and, while a write of this process is
// about to replace it, the one that write kept before its rename.
class ParsedFiles {
public:
    std::shared_ptr<const Dictionary> find(const fs::path& path, const FileIdentity& identity) {
        const std::lock_guard lock(_mutex);
        const Entry* entry = matching(path, identity);
        return entry ? entry->contents : nullptr;
    }
    // The bytes this process wrote, while they are what the file holds.
    std::shared_ptr<const Data> writtenBytes(const fs::path& path, const FileIdentity& identity) {
        const std::lock_guard lock(_mutex);
        const Entry* entry = matching(path, identity);
        return entry ? entry->bytes : nullptr;
    }
    // The versions it replaces are handed back: a large one takes a while to free, which the caller does
    // once the new version is in place (never under the lock, which readers wait for).
    struct Entry;
    [[nodiscard]] std::vector<Entry> keep(const fs::path& path, const FileIdentity& identity,
                                          std::shared_ptr<const Dictionary> contents,
                                          std::shared_ptr<const Data> bytes = nullptr) {
        std::vector<Entry> replaced;
        const std::lock_guard lock(_mutex);
        auto& versions = _files[path.string()];
        for (auto entry = versions.begin(); entry != versions.end();)
            if (entry->identity.device == identity.device && entry->identity.inode == identity.inode) {
                replaced.push_back(std::move(*entry));
                entry = versions.erase(entry);
            } else {
                ++entry;
            }
        versions.insert(versions.begin(), Entry{identity, std::move(contents), std::move(bytes)});
        if (versions.size() > 2) {
            replaced.push_back(std::move(versions.back()));
            versions.pop_back();
        }
        return replaced;
    }
    void forget(const fs::path& path) {
        const std::lock_guard lock(_mutex);
        _files.erase(path.string());
    }

    struct Entry {
        FileIdentity identity;
        std::shared_ptr<const Dictionary> contents;
        std::shared_ptr<const Data> bytes;
    };

private:
    const Entry* matching(const fs::path& path, const FileIdentity& identity) const {
        const auto found = _files.find(path.string());
        if (found == _files.end())
            return nullptr;
        for (const Entry& entry : found->second)
            if (entry.identity.matches(identity))
                return &entry;
        return nullptr;
    }

    std::mutex _mutex;
    std::unordered_map<std::string, std::vector<Entry>> _files;
};

ParsedFiles& parsedFiles() {
    static ParsedFiles files;
    return files;
}

// The domain's preferences; a missing file has none. Parsed again only when the file was replaced.
std::shared_ptr<const Dictionary> readDomain(const fs::path& path, std::string_view domain, Error* error) {
    const auto before = identityOf(path);
    if (!before && errno == ENOENT) {
        parsedFiles().forget(path);
        unreadableFiles().readable(path);
        return std::make_shared<const Dictionary>();
    }
    if (before) {
        if (auto kept = parsedFiles().find(path, *before))
            return kept;
    }
    Error failure;
    auto preferences = readDomainOnce(path, domain, &failure);
    if (!preferences) {
        unreadableFiles().fail(path, error, std::move(failure));
        return nullptr;
    }
    unreadableFiles().readable(path);
    auto contents = std::make_shared<const Dictionary>(std::move(*preferences));
    // Kept only when no other write replaced the file while it was read.
    if (before && identityOf(path) == before) [[maybe_unused]]
        const auto replaced = parsedFiles().keep(path, *before, contents);
    return contents;
}

// A missing file gives an empty dictionary, while a file that is there but cannot be used gives
// nullopt. update relies on the difference: it may create the first but must not write over the
// second.
std::optional<Dictionary> readDomainOnce(const fs::path& path, std::string_view domain, Error* error) {
    std::error_code code;
    if (!fs::exists(path, code)) {
        // exists() returns false both for a missing file and for a failed lookup, and only the
        // code tells them apart. Taking a failed lookup for a missing file would let a setter
        // replace a full file with one holding a single key.
        if (code) {
            failSilently(error,
                         preferencesError(PreferencesErrorCode::Corrupt,
                                          "The preferences of “" + std::string(domain) + "” cannot be read"));
            return std::nullopt;
        }
        return Dictionary{};
    }
    Error readError;
    const auto bytes = readWholeFile(path, &readError, 16 * 1024 * 1024);
    if (!bytes) {
        failSilently(error,
                     preferencesError(PreferencesErrorCode::Corrupt,
                                      "The preferences of “" + std::string(domain) + "” cannot be read",
                                      &readError));
        return std::nullopt;
    }
    auto value = PropertyList::read(std::span<const uint8_t>(*bytes), &readError);
    if (!value || !value->dictionary()) {
        // A failed parse has a cause in readError. A list that parsed but has no dictionary at the
        // top has none, so null is passed instead.
        failSilently(error, preferencesError(PreferencesErrorCode::Corrupt,
                                             "The preferences file of “" + std::string(domain) +
                                                 "” is damaged; it is left as it is",
                                             value ? nullptr : &readError));
        return std::nullopt;
    }
    return std::move(*value->dictionary());
}

// The process's writes, counted for PreferenceWrites.
class WriteCounter {
public:
    // Never destroyed: a watcher's thread may still let go of its waker while the process exits.
    static WriteCounter& shared() {
        static WriteCounter* const counter = new WriteCounter;
        return *counter;
    }
    void settle() {
        _settled.fetch_add(1);
        const std::lock_guard lock(_mutex);
        const uint64_t one = 1;
        for (const int waker : _wakers)
            [[maybe_unused]] auto written = ::write(waker, &one, sizeof one);
    }
    uint64_t settled() const { return _settled.load(); }
    void add(int waker) {
        const std::lock_guard lock(_mutex);
        _wakers.push_back(waker);
    }
    void remove(int waker) {
        const std::lock_guard lock(_mutex);
        std::erase(_wakers, waker);
    }

private:
    std::atomic<uint64_t> _settled{0};
    std::mutex _mutex;
    std::vector<int> _wakers;
};

// Settles one write when it returns, whichever way it returns.
class CountedWrite {
public:
    CountedWrite() = default;
    ~CountedWrite() { WriteCounter::shared().settle(); }
    CountedWrite(const CountedWrite&) = delete;
    CountedWrite& operator=(const CountedWrite&) = delete;
};

// Turns a planned fault into an errno: 1 to 4095 pass unchanged and anything else becomes EIO. So
// 28 stays 28, while 0 or 5000 gives EIO.
std::optional<int64_t> injectedErrno(const world::World& world, std::string_view operation) {
    const auto fault = world.takeFault("Preferences", operation);
    if (!fault)
        return std::nullopt;
    return *fault > 0 && *fault < 4096 ? *fault : EIO;
}

} // namespace

WorldUserUtilities::WorldUserUtilities(std::shared_ptr<world::World> world)
    : _world(std::move(world)) {}

std::optional<fs::path> WorldUserUtilities::pathForDomain(const fs::path& prefsDirectory,
                                                          std::string_view domain) {
    if (!isDomainName(domain))
        return std::nullopt;
    return prefsDirectory / (std::string(domain) + kExtension);
}

std::optional<std::string> WorldUserUtilities::domainForFileName(std::string_view fileName) {
    if (!fileName.ends_with(kExtension))
        return std::nullopt;
    // sizeof counts the terminating zero, hence the minus one: six characters go, and
    // “com.example.plist” gives “com.example”. A bare “.plist” leaves an empty domain, which
    // isDomainName refuses.
    const std::string_view domain = fileName.substr(0, fileName.size() - (sizeof kExtension - 1));
    if (!isDomainName(domain))
        return std::nullopt;
    return std::string(domain);
}

std::shared_ptr<world::World> WorldUserUtilities::world(Error* error) const {
    if (_world)
        return _world;
    return world::World::current(error);
}

bool WorldUserUtilities::update(std::string_view domain, std::string_view operation,
                                const std::function<bool(Dictionary&, Error*)>& change, Error* error) {
    const CountedWrite counted;
    Error worldError;
    const auto world = this->world(&worldError);
    if (!world)
        return fail(error, worldError);
    const auto path = pathForDomain(world->prefsDirectory(), domain);
    if (!path)
        return fail(error, preferencesError(PreferencesErrorCode::InvalidDomain,
                                            "“" + std::string(domain) + "” is no preferences domain"));
    if (const auto injected = injectedErrno(*world, operation))
        return fail(error, writeFailed(domain, static_cast<int>(*injected)));

    // Root in a user's world writes as that user: no link there leads root's write elsewhere.
    const ActingAsFolderOwner asOwner(world->owner());
    // The versions this write replaces, freed when it is done and the lock is let go.
    std::vector<ParsedFiles::Entry> replaced;
    const auto retire = [&replaced](std::vector<ParsedFiles::Entry> versions) {
        std::move(versions.begin(), versions.end(), std::back_inserter(replaced));
    };
    std::error_code code;
    fs::create_directories(world->prefsDirectory(), code);
    const FileLock lock(world->prefsDirectory() / ".lock", 0644);
    if (!lock.held())
        return fail(error, writeFailed(domain, lock.error()));
    const auto stored = readDomain(*path, domain, error);
    if (!stored)
        return false;
    std::shared_ptr<const Dictionary> written = stored;
    const bool rewrite = operation == "save";
    if (rewrite) {
        // The file as this process last wrote it is saved already: it was flushed, with its folder, before
        // the write returned. Writing the same bytes again would cost a second encoding and two flushes.
        if (const auto identity = identityOf(*path); identity && parsedFiles().writtenBytes(*path, *identity))
            return true;
    }
    Value preferences{Dictionary(*stored)};
    if (!change(*preferences.dictionary(), error))
        return false;
    Error encodeError;
    auto encoded = PropertyList::write(preferences, PropertyListFormat::XML, &encodeError);
    if (!encoded)
        return fail(error,
                    preferencesError(PreferencesErrorCode::UnwritableValue,
                                     "A value for “" + std::string(domain) + "” has no property-list form",
                                     &encodeError));
    const auto bytes = std::make_shared<const Data>(std::move(*encoded));
    if (!rewrite)
        written = std::make_shared<const Dictionary>(std::move(*preferences.dictionary()));
    // Kept before the rename, so that a reader woken by it never parses what this process wrote; the rename
    // sets the change time, which is kept once the file is in place (still under the lock: the file there is
    // the one just written).
    AtomicWriteHooks hooks;
    hooks.beforeRename = [&](int descriptor) {
        struct stat info {};
        if (::fstat(descriptor, &info) != 0)
            return;
        FileIdentity identity = identityOf(info);
        identity.changed = FileIdentity::kChangeUnknown;
        retire(parsedFiles().keep(*path, identity, written, bytes));
    };
    hooks.afterRename = [&] {
        if (const auto identity = identityOf(*path))
            retire(parsedFiles().keep(*path, *identity, written, bytes));
        else
            parsedFiles().forget(*path);
        WriteCounter::shared().settle();
    };
    Error writeError;
    if (!writeFileAtomically(*path, std::span<const uint8_t>(*bytes), &writeError, std::nullopt, hooks)) {
        parsedFiles().forget(*path);
        return fail(error, writeFailed(domain, static_cast<int>(writeError.code())));
    }
    return true;
}

namespace {

// A setter's change: the key gets the value, or goes when the value is null.
std::function<bool(Dictionary&, Error*)> setting(std::string_view key, std::string_view domain, Value value) {
    // The function owns copies of the key, domain and value, so it does not depend on the caller's
    // buffers.
    return [key = std::string(key), domain = std::string(domain),
            value = std::move(value)](Dictionary& preferences, Error* error) {
        // These checks run inside the change, after the file was read. With both a damaged file
        // and an empty key, the caller therefore gets the Corrupt error, not InvalidKey.
        if (key.empty())
            return fail(error, preferencesError(PreferencesErrorCode::InvalidKey,
                                                "A preference of “" + domain + "” needs a key"));
        if (value.kind() == Value::Kind::Error)
            return fail(error, preferencesError(PreferencesErrorCode::UnwritableValue,
                                                "The value for “" + key + "” has no property-list form"));
        if (value.isNull())
            preferences.erase(key);
        else
            preferences.set(key, value);
        return true;
    };
}

} // namespace

bool WorldUserUtilities::setMachineString(std::string_view value, std::string_view key,
                                          std::string_view domain, Error* error) {
    return update(domain, "set", setting(key, domain, Value(value)), error);
}

bool WorldUserUtilities::setMachineDictionary(const Dictionary& value, std::string_view key,
                                              std::string_view domain, Error* error) {
    return update(domain, "set", setting(key, domain, Value(value)), error);
}

bool WorldUserUtilities::setMachineArray(const Array& value, std::string_view key, std::string_view domain,
                                         Error* error) {
    return update(domain, "set", setting(key, domain, Value(value)), error);
}

bool WorldUserUtilities::setMachineBOOLValue(bool value, std::string_view key, std::string_view domain,
                                             Error* error) {
    return update(domain, "set", setting(key, domain, Value(value)), error);
}

bool WorldUserUtilities::setMachineIntValue(int64_t value, std::string_view key, std::string_view domain,
                                            Error* error) {
    return update(domain, "set", setting(key, domain, Value(value)), error);
}

// A null value passes through to setting, which erases the key. The file is still rewritten then,
// and created when missing, even if the key was never there.
bool WorldUserUtilities::setMachineData(const Value& value, std::string_view key, std::string_view domain,
                                        Error* error) {
    return update(domain, "set", setting(key, domain, value), error);
}

bool WorldUserUtilities::setMachinePreferencesForDomain(std::string_view domain, Error* error) {
    // The change leaves the dictionary alone, yet update still encodes and replaces the file,
    // which is what watchers notice. A domain without a file gets one with an empty dictionary.
    return update(
        domain, "save", [](Dictionary&, Error*) { return true; }, error);
}

std::optional<fs::path> WorldUserUtilities::domainPath(std::string_view domain, Error* error) const {
    Error worldError;
    const auto world = this->world(&worldError);
    if (!world) {
        fail(error, worldError);
        return std::nullopt;
    }
    const auto path = pathForDomain(world->prefsDirectory(), domain);
    if (!path) {
        fail(error, preferencesError(PreferencesErrorCode::InvalidDomain,
                                     "“" + std::string(domain) + "” is no preferences domain"));
        return std::nullopt;
    }
    return path;
}

std::optional<Dictionary> WorldUserUtilities::machinePreferencesForDomain(std::string_view domain,
                                                                          Error* error) const {
    const auto preferences = sharedMachinePreferencesForDomain(domain, error);
    if (!preferences)
        return std::nullopt;
    return *preferences;
}

std::shared_ptr<const Dictionary>
WorldUserUtilities::sharedMachinePreferencesForDomain(std::string_view domain, Error* error) const {
    const auto path = domainPath(domain, error);
    if (!path)
        return nullptr;
    // Readers see whole files (they are renamed into place), so no lock is needed here.
    return readDomain(*path, domain, error);
}

uint64_t PreferenceWrites::settled() {
    return WriteCounter::shared().settled();
}

void PreferenceWrites::addWaker(int eventDescriptor) {
    WriteCounter::shared().add(eventDescriptor);
}

void PreferenceWrites::removeWaker(int eventDescriptor) {
    WriteCounter::shared().remove(eventDescriptor);
}

} // namespace kl
