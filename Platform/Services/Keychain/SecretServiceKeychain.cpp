/*
 * Keeps secrets in the desktop's keyring over the Secret Service, calling libsecret through
 * function pointers filled in at run time. An operation locks `_mutex`, gets a service reference
 * from connect(), and works on what search() finds for a set of attributes. What GLib hands back
 * is held by small owners that free it through lib(), so none of them may hold anything before
 * connect() has loaded the library. Errors become errVault statuses in statusForError(), while a
 * call that fails without an error is taken as a prompt the user dismissed.
 */
#include "Platform/Services/Keychain/SecretServiceKeychain.h"

#include "Platform/Foundation/LoadedLibrary.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/Keychain/Vault.h"

#include <libsecret/secret.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace kl {

namespace {

constexpr char kLogKey[] = "SecretServiceKeychain";

// libsecret and the GIO and GObject libraries under it are loaded on the first keychain call, not with the
// program: most runs of the pane never reach the keychain, and loading them costs every start its time and
// memory. The headers still give every function its type.
#define KL_SECRET_FUNCTIONS(X)                                                                               \
    X(g_bus_get_sync)                                                                                        \
    X(g_dbus_connection_is_closed)                                                                           \
    X(g_dbus_connection_set_exit_on_close)                                                                   \
    X(g_dbus_error_quark)                                                                                    \
    X(g_error_free)                                                                                          \
    X(g_error_matches)                                                                                       \
    X(g_free)                                                                                                \
    X(g_hash_table_insert)                                                                                   \
    X(g_hash_table_iter_init)                                                                                \
    X(g_hash_table_iter_next)                                                                                \
    X(g_hash_table_new_full)                                                                                 \
    X(g_hash_table_unref)                                                                                    \
    X(g_io_error_quark)                                                                                      \
    X(g_list_free_full)                                                                                      \
    X(g_object_unref)                                                                                        \
    X(g_str_equal)                                                                                           \
    X(g_str_hash)                                                                                            \
    X(g_strdup)                                                                                              \
    X(g_utf8_validate)                                                                                       \
    X(secret_error_get_quark)                                                                                \
    X(secret_item_delete_sync)                                                                               \
    X(secret_item_get_attributes)                                                                            \
    X(secret_item_get_secret)                                                                                \
    X(secret_service_disconnect)                                                                             \
    X(secret_service_get_sync)                                                                               \
    X(secret_service_search_sync)                                                                            \
    X(secret_service_store_sync)                                                                             \
    X(secret_value_get)                                                                                      \
    X(secret_value_new)                                                                                      \
    X(secret_value_unref)

// One pointer for each function in the list above, null until resolveSecret() fills it. A function
// added to the list gets its field and its lookup together, so the two cannot drift apart.
struct SecretLibrary {
// The `::` picks the library's function from the headers; without it the name would mean the
// member being declared.
#define KL_DECLARE(name) decltype(&::name) name = nullptr;
    KL_SECRET_FUNCTIONS(KL_DECLARE)
#undef KL_DECLARE
};

// The soname with its version, since the plain .so name usually comes only with development
// packages.
constexpr char kLibrary[] = "libsecret-1.so.0";

// Expands to one lookup per listed function: its name as a string is the symbol to find, and the
// member of the same name is where the pointer goes.
void resolveSecret(void* library, SecretLibrary& functions, std::string& missing) {
#define KL_RESOLVE(name) LoadedLibrary::resolve(library, #name, functions.name, missing);
    KL_SECRET_FUNCTIONS(KL_RESOLVE)
#undef KL_RESOLVE
}

// The library, loaded on the first call; null when it cannot be (the keychain is then not available), which
// is logged once.
const SecretLibrary* loadLibrary() {
    std::string problem;
    const SecretLibrary* library = LoadedLibrary::functions<SecretLibrary>(kLibrary, resolveSecret, &problem);
    static std::once_flag logged;
    if (library == nullptr)
        std::call_once(logged, [&] { KL_LOG_MESSAGE(1, kLogKey, "Cannot load libsecret: %@", problem); });
    return library;
}

// Only after connect() succeeded: the library is loaded then.
const SecretLibrary& lib() {
    return *LoadedLibrary::loaded<SecretLibrary>();
}

// Every attribute an item may carry; libsecret refuses attributes a schema does not name.
const SecretSchema* schema() {
    // Static because libsecret is given a bare pointer to it. With SECRET_SCHEMA_NONE the schema's
    // name takes part in matching, so items stored under another schema are not found even if
    // their attributes agree. The entry with the null name ends the list, and a new attribute must
    // go before it.
    static const SecretSchema value = {
        SecretServiceKeychain::kSchemaName,
        SECRET_SCHEMA_NONE,
        {
            {kVaultClass, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kVaultAttrAccessGroup, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kVaultUseProtectedKeychain, SECRET_SCHEMA_ATTRIBUTE_BOOLEAN},
            {kVaultAttrLabel, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kVaultAttrDescription, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kVaultAttrAccount, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kVaultAttrService, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kVaultAttrComment, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &value;
}

// Like the owners below, this frees through the loaded library. unique_ptr skips the call for a
// null pointer, so an empty owner never touches lib().
struct GErrorFree {
    void operator()(GError* error) const { lib().g_error_free(error); }
};
using ErrorPointer = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
    void operator()(gpointer object) const { lib().g_object_unref(object); }
};
using ServicePointer = std::unique_ptr<SecretService, ObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { lib().g_hash_table_unref(table); }
};
using HashTablePointer = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { lib().secret_value_unref(value); }
};
using ValuePointer = std::unique_ptr<SecretValue, ValueUnref>;

// A list of items from a search, each unreferenced with the list.
class ItemList {
public:
    // Takes over the list and the reference to each item in it. A null list is GLib's empty list,
    // here a search without matches.
    explicit ItemList(GList* list)
        : _list(list) {}
    ~ItemList() { lib().g_list_free_full(_list, lib().g_object_unref); }
    // A copy would free the same list and drop the same references twice.
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    GList* get() const { return _list; }

private:
    GList* _list;
};

// `forced`: the status to report whatever the error says.
int32_t statusForError(const GError* error, std::string_view action,
                       std::optional<int32_t> forced = std::nullopt) {
    // What remains when no branch below matches. g_error_matches compares domain and code
    // together, while any code of the D-Bus domain counts as not available. So G_IO_ERROR_CLOSED
    // gives errVaultNotAvailable, but G_IO_ERROR_TIMED_OUT is not listed and stays errVaultIO.
    // `error` must not be null even with a forced status, because its message is logged.
    int32_t status = errVaultIO;
    if (forced)
        status = *forced;
    else if (lib().g_error_matches(error, lib().secret_error_get_quark(), SECRET_ERROR_IS_LOCKED))
        status = errVaultInteractionNotAllowed;
    else if (lib().g_error_matches(error, lib().secret_error_get_quark(), SECRET_ERROR_NO_SUCH_OBJECT))
        status = errVaultItemNotFound;
    else if (lib().g_error_matches(error, lib().g_io_error_quark(), G_IO_ERROR_CANCELLED))
        status = errVaultUserCanceled;
    else if (error->domain == lib().g_dbus_error_quark() ||
             lib().g_error_matches(error, lib().g_io_error_quark(), G_IO_ERROR_NOT_FOUND) ||
             lib().g_error_matches(error, lib().g_io_error_quark(), G_IO_ERROR_CLOSED) ||
             lib().g_error_matches(error, lib().g_io_error_quark(), G_IO_ERROR_FAILED) ||
             lib().g_error_matches(error, lib().g_io_error_quark(), G_IO_ERROR_CONNECTION_REFUSED))
        status = errVaultNotAvailable;
    KL_LOG_MESSAGE(1, kLogKey, "%@ failed: %s (status %d)", std::string(action), error->message, status);
    return status;
}

std::mutex& connectionMutex() {
    // One mutex for the whole process, because the session bus connection and libsecret's default
    // service are shared by the whole process too. Operations already hold `_mutex` when they take
    // it, so code that holds this one must not go on to lock `_mutex`.
    static std::mutex mutex;
    return mutex;
}

// The service proxy, or a status. A dying session bus must not end the program (GDBus raises SIGTERM on
// its shared connection by default), so that connection is told to stay quiet before libsecret uses it.
ServicePointer connect(int32_t* status) {
    std::lock_guard lock(connectionMutex());
    if (loadLibrary() == nullptr) {
        *status = errVaultNotAvailable;
        return nullptr;
    }
    GError* raw = nullptr;
    GDBusConnection* bus = lib().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (!bus) {
        ErrorPointer error(raw);
        // Whatever the reason, there is no keychain to talk to.
        *status = statusForError(error.get(), "Connecting to the session bus", errVaultNotAvailable);
        return nullptr;
    }
    if (lib().g_dbus_connection_is_closed(bus)) {
        // A bus that went away stays cached by GDBus; libsecret's service on it is useless too.
        lib().g_object_unref(bus);
        // Makes libsecret forget its shared proxy, so that a later connect() asks for a new one
        // instead of getting the one on the dead bus.
        lib().secret_service_disconnect();
        KL_LOG_MESSAGE(1, kLogKey, "The session bus connection is closed");
        *status = errVaultNotAvailable;
        return nullptr;
    }
    lib().g_dbus_connection_set_exit_on_close(bus, FALSE);
    lib().g_object_unref(bus);

    // `raw` can be used again because it is still null: GLib sets it only on failure, and a
    // failure above has returned already. GLib wants it null on entry.
    SecretService* service = lib().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    if (!service) {
        ErrorPointer error(raw);
        *status = statusForError(error.get(), "Connecting to the Secret Service", errVaultNotAvailable);
        return nullptr;
    }
    *status = errVaultSuccess;
    // The reference belongs to the caller from here on. The connection mutex is released on
    // return, so searching, storing and deleting run without it.
    return ServicePointer(service);
}

HashTablePointer attributeTable(const std::map<std::string, std::string>& attributes) {
    // The table owns its keys and values and releases them with g_free, which is why each string
    // goes in as a g_strdup copy and not as a pointer into the map.
    HashTablePointer table(
        lib().g_hash_table_new_full(lib().g_str_hash, lib().g_str_equal, lib().g_free, lib().g_free));
    for (const auto& [key, value] : attributes)
        lib().g_hash_table_insert(table.get(), lib().g_strdup(key.c_str()), lib().g_strdup(value.c_str()));
    return table;
}

bool isUTF8(const Data& bytes) {
    // Only picks the content type stored with the secret; reading it back goes by bytes and length
    // alone. As the length is passed, a zero byte counts as invalid: "ab" is text, but 'a', 0, 'b'
    // is stored as application/octet-stream.
    return lib().g_utf8_validate(reinterpret_cast<const gchar*>(bytes.data()),
                                 static_cast<gssize>(bytes.size()), nullptr);
}

// Searches with our schema; the list may be empty.
std::unique_ptr<ItemList> search(SecretService* service, const std::map<std::string, std::string>& query,
                                 bool loadSecrets, int32_t* status) {
    const auto table = attributeTable(query);
    // ALL asks for every match instead of just the first. Without secrets the search leaves locked
    // items locked and still lists them, so add() and removeAllMatching() raise no unlock prompt
    // by searching. With secrets, UNLOCK may prompt the user before the values are loaded. The
    // cast is needed because combining the flags yields an integer.
    const auto flags = static_cast<SecretSearchFlags>(
        SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS : 0));
    GError* raw = nullptr;
    GList* items = lib().secret_service_search_sync(service, schema(), table.get(), flags, nullptr, &raw);
    // The error decides, not the list: a null list also means that nothing matched.
    if (raw) {
        ErrorPointer error(raw);
        lib().g_list_free_full(items, lib().g_object_unref);
        *status = statusForError(error.get(), "Searching the keychain");
        return nullptr;
    }
    *status = errVaultSuccess;
    // Callers have to tell two things apart: a null pointer is a failed search with its status
    // set, while a list whose get() is null is a search that worked and found nothing.
    return std::make_unique<ItemList>(items);
}

} // namespace

int32_t SecretServiceKeychain::add(const VaultItem& item,
                                   const std::map<std::string, std::string>& identity) {
    // Held from the search to the store, so two adds under this mutex cannot both find the
    // identity free and then both store it.
    std::lock_guard lock(_mutex);
    int32_t status = errVaultSuccess;
    const auto service = connect(&status);
    if (!service)
        return status;

    // The service replaces an item with the very same attributes without a word, and keeps two items
    // that differ in any other attribute: both would lose an existing password unseen.
    const auto existing = search(service.get(), identity, false, &status);
    if (!existing)
        return status;
    // `identity` is what makes an item unique, `item.attributes` what gets stored. An item that
    // shares the identity but has, say, another comment is still a duplicate.
    if (existing->get())
        return errVaultDuplicateItem;

    const auto table = attributeTable(item.attributes);
    const ValuePointer value(lib().secret_value_new(
        reinterpret_cast<const gchar*>(item.secret.data()), static_cast<gssize>(item.secret.size()),
        isUTF8(item.secret) ? "text/plain" : "application/octet-stream"));
    const auto labelEntry = item.attributes.find(kVaultAttrLabel);
    const auto accountEntry = item.attributes.find(kVaultAttrAccount);
    // The name that keyring programs show: the label attribute if there is one, else the account,
    // else a fixed name. An item with account "anna" and no label is shown as "anna".
    const std::string label = labelEntry != item.attributes.end()     ? labelEntry->second
                              : accountEntry != item.attributes.end() ? accountEntry->second
                                                                      : std::string("Keelson");
    GError* raw = nullptr;
    if (!lib().secret_service_store_sync(service.get(), schema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                         label.c_str(), value.get(), nullptr, &raw)) {
        if (!raw)
            return errVaultUserCanceled; // a prompt to unlock the keychain was dismissed
        ErrorPointer error(raw);
        return statusForError(error.get(), "Storing in the keychain");
    }
    return errVaultSuccess;
}

int32_t SecretServiceKeychain::copyFirstMatching(const std::map<std::string, std::string>& query,
                                                 bool loadSecret, VaultItem* found) {
    std::lock_guard lock(_mutex);
    int32_t status = errVaultSuccess;
    const auto service = connect(&status);
    if (!service)
        return status;
    const auto items = search(service.get(), query, loadSecret, &status);
    if (!items)
        return status;
    if (!items->get())
        return errVaultItemNotFound;

    // Borrowed from the list, so it is good only as long as `items` is.
    auto* item = static_cast<SecretItem*>(items->get()->data);
    // Filled in first and moved to `found` at the very end, so a failure on the way leaves the
    // caller's item as it was.
    VaultItem result;
    const HashTablePointer attributes(lib().secret_item_get_attributes(item));
    GHashTableIter iterator;
    gpointer key = nullptr;
    gpointer value = nullptr;
    lib().g_hash_table_iter_init(&iterator, attributes.get());
    while (lib().g_hash_table_iter_next(&iterator, &key, &value)) {
        // libsecret adds attributes of its own, such as xdg:schema with the schema's name. They
        // are left out so that the caller gets back only what was stored. The strings belong to
        // the table, and emplace copies them.
        const std::string_view name(static_cast<const char*>(key));
        if (!name.starts_with("xdg:"))
            result.attributes.emplace(name, static_cast<const char*>(value));
    }
    if (loadSecret) {
        const ValuePointer secret(lib().secret_item_get_secret(item));
        if (!secret)
            return errVaultInteractionNotAllowed; // still locked: the unlock prompt was refused
        gsize length = 0;
        // The bytes belong to `secret` and go away with it, hence the copy. Its end comes from
        // `length`, not from a terminator, so a secret with zero bytes inside comes back whole.
        const gchar* bytes = lib().secret_value_get(secret.get(), &length);
        result.secret.assign(reinterpret_cast<const uint8_t*>(bytes),
                             reinterpret_cast<const uint8_t*>(bytes) + length);
    }
    // `found` may be null when the caller only wants to know whether a match exists.
    if (found)
        *found = std::move(result);
    return errVaultSuccess;
}

int32_t SecretServiceKeychain::removeAllMatching(const std::map<std::string, std::string>& query) {
    std::lock_guard lock(_mutex);
    int32_t status = errVaultSuccess;
    const auto service = connect(&status);
    if (!service)
        return status;
    const auto items = search(service.get(), query, false, &status);
    if (!items)
        return status;
    if (!items->get())
        return errVaultItemNotFound;
    // Deletes one item at a time and stops at the first that fails; what was deleted before stays
    // deleted. If the second of three matches fails, the first is gone, the third is untouched,
    // and the second's status is returned.
    for (GList* entry = items->get(); entry; entry = entry->next) {
        GError* raw = nullptr;
        if (!lib().secret_item_delete_sync(static_cast<SecretItem*>(entry->data), nullptr, &raw)) {
            // As in add(), false without an error means that the user dismissed a prompt.
            if (!raw)
                return errVaultUserCanceled;
            ErrorPointer error(raw);
            return statusForError(error.get(), "Deleting from the keychain");
        }
    }
    return errVaultSuccess;
}

void SecretServiceKeychain::disconnect() {
    // Does not take `_mutex`, so it waits for another thread's connect() but not for a whole
    // operation. An operation under way keeps its own reference to the service; the next connect()
    // gets a new proxy.
    std::lock_guard lock(connectionMutex());
    // Never loaded: there is no connection to forget.
    if (LoadedLibrary::loaded<SecretLibrary>() != nullptr)
        lib().secret_service_disconnect();
}

} // namespace kl
