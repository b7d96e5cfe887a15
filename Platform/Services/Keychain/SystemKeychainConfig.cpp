/*
 * Keeps passwords as items in a property list inside the world's keychain directory and answers
 * lookups from it. Stores and removals go through modifyItems, which locks, reads the whole list,
 * lets a callback edit it in memory and writes it back; lookups go through find, which takes the
 * same lock but writes nothing. No items are cached between calls, so what another process wrote
 * is seen at the next call. The shared configuration object at the end is a separate slot with its
 * own in-process mutex, filled at first use.
 */
#include "Platform/Services/Keychain/SystemKeychainConfig.h"

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/FileLock.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/Keychain/Vault.h"
#include "Platform/Services/World/World.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace kl {

namespace fs = std::filesystem;

namespace {

constexpr char kLogKey[] = "SystemKeychain";
constexpr int64_t kFormatVersion = 1;
constexpr fs::perms kSecretMode = fs::perms::owner_read | fs::perms::owner_write;

// Kind, account and service together are the key; the description and password are what a new
// store replaces. A server item and a password item with equal strings stay two items.
struct Item {
    enum class Kind { Server, Password };
    Kind kind = Kind::Password;
    std::string account; // the user name for a server item
    std::string service; // the server URL's string for a server item
    std::string description;
    Data password;
};

int32_t statusForErrno(int code) {
    return code == EACCES || code == EPERM || code == EROFS ? errVaultWritePermission : errVaultIO;
}

Data bytes(std::string_view text) {
    return Data(text.begin(), text.end());
}

// The items of the file; a missing file has none. nullopt with a status for one that cannot be read.
std::optional<std::vector<Item>> readItems(const fs::path& path, int32_t* status) {
    std::error_code code;
    if (!fs::exists(path, code)) {
        // exists() reports a missing file as false with no error, so an error here means that the
        // path could not be examined. Treating that as an empty keychain would let the next store
        // write a list without the old items.
        if (code) {
            *status = statusForErrno(code.value());
            return std::nullopt;
        }
        return std::vector<Item>{};
    }
    Error error;
    const auto contents = readWholeFile(path, &error, 16 * 1024 * 1024);
    if (!contents) {
        KL_LOG_MESSAGE(1, kLogKey, "Could not read the system keychain: %@", error.localizedDescription());
        *status = statusForErrno(static_cast<int>(error.code()));
        return std::nullopt;
    }
    const auto value = PropertyList::read(std::span<const uint8_t>(*contents), &error);
    const auto version = value ? (*value)["Version"].int64() : std::nullopt;
    const Array* entries = value ? (*value)["Items"].array() : nullptr;
    // With kFormatVersion at 1 only version 1 passes: 0 and 2 are both refused. Returning nullopt
    // makes modifyItems stop before it writes, so fields of a newer format are not lost in a
    // rewrite.
    if (!value || !version || *version < 1 || *version > kFormatVersion || !entries) {
        KL_LOG_MESSAGE(1, kLogKey,
                       "The system keychain “%@” is damaged or newer than this program; it is left as it is",
                       path.string());
        *status = errVaultDecode;
        return std::nullopt;
    }
    std::vector<Item> items;
    for (const Value& entry : *entries) {
        const std::string* kind = entry["Kind"].string();
        const std::string* account = entry["Account"].string();
        const std::string* service = entry["Service"].string();
        const Data* password = entry["Password"].data();
        // One bad entry rejects the whole list. Skipping it would drop it for good at the next
        // store, because writeItems writes only what was read here.
        if (!kind || (*kind != "Server" && *kind != "Password") || !account || !service || !password) {
            KL_LOG_MESSAGE(1, kLogKey, "The system keychain “%@” has a damaged item; it is left as it is",
                           path.string());
            *status = errVaultDecode;
            return std::nullopt;
        }
        Item item;
        item.kind = *kind == "Server" ? Item::Kind::Server : Item::Kind::Password;
        item.account = *account;
        item.service = *service;
        if (const std::string* description = entry["Description"].string())
            item.description = *description;
        item.password = *password;
        items.push_back(std::move(item));
    }
    return items;
}

bool writeItems(const fs::path& path, const std::vector<Item>& items, int32_t* status) {
    Array entries;
    for (const Item& item : items) {
        Dictionary entry{{"Kind", item.kind == Item::Kind::Server ? "Server" : "Password"},
                         {"Account", item.account},
                         {"Service", item.service}};
        // Left out when empty, as readItems takes a missing description for an empty one. The
        // password is written even when empty, because readItems refuses an item without one.
        if (!item.description.empty())
            entry.set("Description", item.description);
        entry.set("Password", item.password);
        entries.push_back(std::move(entry));
    }
    Error error;
    const auto encoded =
        PropertyList::write(Dictionary{{"Version", kFormatVersion}, {"Items", std::move(entries)}},
                            PropertyListFormat::XML, &error);
    if (!encoded) {
        *status = errVaultParam;
        return false;
    }
    if (!writeFileAtomically(path, std::span<const uint8_t>(*encoded), &error, kSecretMode)) {
        KL_LOG_MESSAGE(1, kLogKey, "Could not write the system keychain: %@", error.localizedDescription());
        *status = statusForErrno(static_cast<int>(error.code()));
        return false;
    }
    return true;
}

// Callers run this before they touch the file, so an injected failure leaves the keychain as it
// was. A fault of 0 or one outside int32_t becomes errVaultIO, since the call must not look like a
// success: 4294967296, for example, would narrow to 0.
std::optional<int32_t> injectedStatus(const world::World& world, std::string_view operation) {
    const auto fault = world.takeFault("SystemKeychain", operation);
    if (!fault)
        return std::nullopt;
    if (*fault == 0 || *fault < std::numeric_limits<int32_t>::min() ||
        *fault > std::numeric_limits<int32_t>::max())
        return errVaultIO;
    return static_cast<int32_t>(*fault);
}

// Adds or replaces the item with the same kind, account and service.
// Reads the items, lets `change` edit them (a status other than success writes nothing and is the
// answer), and writes them back, all under the keychain's lock.
template <class Change>
int32_t modifyItems(const world::World& world, Change change) {
    std::error_code code;
    // The result in `code` is not looked at: if the directory cannot be made, the lock file in it
    // cannot be opened either, and that error is the one returned.
    fs::create_directories(world.keychainDirectory(), code);
    fs::permissions(world.keychainDirectory(), fs::perms::owner_all, fs::perm_options::replace, code);
    // Held until return, so reading, changing and writing are one step to other holders. It is a
    // file of its own because an atomic write puts a new file in the keychain's place, and a lock
    // on the old one would no longer exclude anybody.
    const FileLock lock(world.keychainDirectory() / ".lock");
    if (!lock.held())
        return statusForErrno(lock.error());
    int32_t status = errVaultSuccess;
    const fs::path path = WorldSystemKeychain::pathIn(world);
    auto items = readItems(path, &status);
    if (!items)
        return status;
    if (const int32_t changed = change(*items); changed != errVaultSuccess)
        return changed;
    return writeItems(path, *items, &status) ? errVaultSuccess : status;
}

// Replaces by erasing the old item and appending the new one, so a stored item moves to the end of
// the list. That order shows in the lookup by account alone, which takes the first match: with
// services x and y stored in that order, storing x again makes y the first.
int32_t store(const world::World& world, Item item) {
    return modifyItems(world, [&](std::vector<Item>& items) {
        std::erase_if(items, [&](const Item& existing) {
            return existing.kind == item.kind && existing.account == item.account &&
                   existing.service == item.service;
        });
        items.push_back(std::move(item));
        return errVaultSuccess;
    });
}

// Removes the items that match; errVaultItemNotFound when none does.
template <class Match>
int32_t remove(const world::World& world, Match matches) {
    return modifyItems(world, [&](std::vector<Item>& items) {
        // errVaultItemNotFound makes modifyItems return before writing, so a removal that matches
        // nothing leaves the file untouched.
        return std::erase_if(items, matches) == 0 ? errVaultItemNotFound : errVaultSuccess;
    });
}

// Scans the items in file order under the same lock as the writers and returns the first password
// that matches. A null `status` is allowed; the outcome then goes to a local that is dropped.
template <class Match>
std::optional<std::string> find(const std::shared_ptr<world::World>& world, int32_t* status, Match matches) {
    int32_t ignored = 0;
    int32_t& result = status ? *status : ignored;
    if (!world) {
        result = errVaultNoSuchKeychain;
        return std::nullopt;
    }
    const FileLock lock(world->keychainDirectory() / ".lock");
    if (!lock.held()) {
        result = statusForErrno(lock.error());
        return std::nullopt;
    }
    const auto items = readItems(WorldSystemKeychain::pathIn(*world), &result);
    if (!items)
        return std::nullopt;
    for (const Item& item : *items) {
        if (matches(item)) {
            // Set here because readItems leaves the status alone when it succeeds, and the
            // caller's variable may still hold an earlier failure.
            result = errVaultSuccess;
            return std::string(item.password.begin(), item.password.end());
        }
    }
    result = errVaultItemNotFound;
    return std::nullopt;
}

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

// Gives the slot itself by reference, empty until first use or after nullptr was installed. Read
// or assign it only with sharedMutex held.
std::shared_ptr<SystemKeychainConfig>& installed() {
    static std::shared_ptr<SystemKeychainConfig> config;
    return config;
}

} // namespace

WorldSystemKeychain::WorldSystemKeychain(std::shared_ptr<world::World> world)
    : _world(std::move(world)) {}

fs::path WorldSystemKeychain::pathIn(const world::World& world) {
    return world.keychainDirectory() / kFileName;
}

std::shared_ptr<world::World> WorldSystemKeychain::world() const {
    return _world ? _world : world::World::current();
}

int32_t WorldSystemKeychain::storeKeyInSystemKeychain(std::string_view password, std::string_view user,
                                                      const URL& serverURL, std::string_view description) {
    // Taken once, so that the fault check and the store work on the same world even if the current
    // one changes meanwhile; the shared pointer keeps it alive until the call ends.
    const auto world = this->world();
    if (!world)
        return errVaultNoSuchKeychain;
    if (const auto injected = injectedStatus(*world, "storeKey"))
        return *injected;
    Item item;
    item.kind = Item::Kind::Server;
    item.account = user;
    item.service = serverURL.absoluteString();
    item.description = description;
    item.password = bytes(password);
    return store(*world, std::move(item));
}

bool WorldSystemKeychain::storeSystemKeychainPassword(std::string_view password, std::string_view account,
                                                      std::string_view service, int32_t* status) {
    int32_t ignored = 0;
    int32_t& result = status ? *status : ignored;
    const auto world = this->world();
    if (!world) {
        result = errVaultNoSuchKeychain;
        return false;
    }
    if (const auto injected = injectedStatus(*world, "storePassword")) {
        result = *injected;
        return false;
    }
    Item item;
    item.kind = Item::Kind::Password;
    item.account = account;
    item.service = service;
    item.password = bytes(password);
    result = store(*world, std::move(item));
    return result == errVaultSuccess;
}

bool WorldSystemKeychain::removeSystemKeychainPassword(std::string_view account, std::string_view service,
                                                       int32_t* status) {
    int32_t ignored = 0;
    int32_t& result = status ? *status : ignored;
    const auto world = this->world();
    if (!world) {
        result = errVaultNoSuchKeychain;
        return false;
    }
    result = remove(*world, [&](const Item& item) {
        return item.kind == Item::Kind::Password && item.account == account && item.service == service;
    });
    return result == errVaultSuccess;
}

std::optional<std::string> WorldSystemKeychain::passwordForServer(const URL& serverURL, std::string_view user,
                                                                  int32_t* status) const {
    return find(world(), status, [&](const Item& item) {
        return item.kind == Item::Kind::Server && item.account == user &&
               item.service == serverURL.absoluteString();
    });
}

std::optional<std::string> WorldSystemKeychain::passwordForAccount(std::string_view account,
                                                                   std::string_view service,
                                                                   int32_t* status) const {
    return find(world(), status, [&](const Item& item) {
        return item.kind == Item::Kind::Password && item.account == account && item.service == service;
    });
}

std::optional<std::string> WorldSystemKeychain::passwordForAccount(std::string_view account,
                                                                   int32_t* status) const {
    // Several services may have an item for this account; find returns the one earliest in the
    // file, which is the one stored longest ago.
    return find(world(), status, [&](const Item& item) {
        return item.kind == Item::Kind::Password && item.account == account;
    });
}

std::shared_ptr<SystemKeychainConfig> sharedSystemKeychainConfig() {
    std::lock_guard lock(sharedMutex());
    // Created without a world, so it follows the process's current world at each call. The mutex
    // keeps two first callers from making two objects.
    if (!installed())
        installed() = std::make_shared<WorldSystemKeychain>();
    return installed();
}

void setSharedSystemKeychainConfig(std::shared_ptr<SystemKeychainConfig> config) {
    std::lock_guard lock(sharedMutex());
    installed() = std::move(config);
}

} // namespace kl
