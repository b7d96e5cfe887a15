/*
 * Turns dictionaries of item attributes into string maps and hands them to the installed store as
 * add, find and delete calls. Each of the three item calls runs the same steps: normalise checks
 * the input and fills the map, injectedStatus may end the call early, and UserKeychain::shared()
 * supplies the store that does the work. Adding fills in missing identity attributes, while
 * queries leave them out so that they match more widely. The store pointer is the one piece of
 * shared state here, and a mutex guards it.
 */
#include "Platform/Services/Keychain/Vault.h"

#include "Platform/Services/Keychain/SecretServiceKeychain.h"
#include "Platform/Services/World/World.h"

#include <limits>
#include <mutex>
#include <string_view>

namespace kl {

namespace {

constexpr std::string_view kStringAttributes[] = {kVaultAttrAccessGroup, kVaultAttrLabel,
                                                  kVaultAttrDescription, kVaultAttrAccount,
                                                  kVaultAttrService,     kVaultAttrComment};
// What makes an item unique; always stored, so that an item without one of them cannot pass for another.
constexpr std::string_view kIdentityAttributes[] = {
    kVaultClass, kVaultAttrAccessGroup, kVaultUseProtectedKeychain, kVaultAttrAccount, kVaultAttrService};

bool isStringAttribute(std::string_view key) {
    for (const auto attribute : kStringAttributes)
        if (key == attribute)
            return true;
    return false;
}

// Attributes travel as C strings to the Secret Service: a NUL inside would cut them short.
bool attributeString(const Value& value, std::string* out) {
    const std::string* string = value.string();
    if (!string || string->find('\0') != std::string::npos)
        return false;
    *out = *string;
    return true;
}

// The class and the matching attributes of an item or a query, as the stores take them. Keys outside
// `allowed` and values of the wrong kind make the whole call a parameter error.
int32_t normalise(const Dictionary& input, std::map<std::string, std::string>* attributes,
                  std::initializer_list<std::string_view> allowed) {
    // A class that is not a string is a parameter error, while a string naming another class gives
    // errVaultUnimplemented, so a caller can tell a malformed call from an unsupported one.
    const Value& itemClass = input.value(kVaultClass);
    if (!itemClass.string())
        return errVaultParam;
    if (*itemClass.string() != kVaultClassGenericPassword)
        return errVaultUnimplemented;
    (*attributes)[kVaultClass] = kVaultClassGenericPassword;
    for (const auto& [key, value] : input) {
        if (key == kVaultClass)
            continue;
        if (isStringAttribute(key)) {
            // The map entry is created before the value is checked, so a failed call can leave an
            // empty attribute behind. Callers must drop the map unless the status is
            // errVaultSuccess.
            if (!attributeString(value, &(*attributes)[key]))
                return errVaultParam;
        } else if (key == kVaultUseProtectedKeychain) {
            const auto flag = value.boolean();
            if (!flag)
                return errVaultParam;
            (*attributes)[key] = *flag ? "true" : "false";
        } else {
            // Allowed keys are accepted but not copied into the map, because they are not
            // attributes to match; the caller reads them from its own dictionary. Since the
            // queries do not list kVaultValueData, searching by secret ends here with
            // errVaultParam.
            bool known = false;
            for (const auto name : allowed)
                known = known || key == name;
            if (!known)
                return errVaultParam;
        }
    }
    return errVaultSuccess;
}

// nullopt means carry on. The item calls ask only after their argument checks, so a malformed call
// reports its own error rather than the injected one.
std::optional<int32_t> injectedStatus(std::string_view operation) {
    const auto world = world::World::current();
    if (!world)
        return std::nullopt;
    const auto fault = world->takeFault("Keychain", operation);
    if (!fault)
        return std::nullopt;
    // The fault's number can be wider than a status. 3000000000, for example, is above the int32_t
    // maximum of 2147483647 and becomes errVaultParam instead of being cut to some other status.
    if (*fault < std::numeric_limits<int32_t>::min() || *fault > std::numeric_limits<int32_t>::max())
        return errVaultParam;
    return static_cast<int32_t>(*fault);
}

// Reverses normalise for results: the protected flag goes back from "true" to a Boolean, and other
// text under that key reads as false.
Value attributesValue(const std::map<std::string, std::string>& attributes) {
    Dictionary dictionary;
    for (const auto& [key, value] : attributes) {
        if (key == kVaultUseProtectedKeychain)
            dictionary.set(key, value == "true");
        else
            dictionary.set(key, value);
    }
    return dictionary;
}

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers must hold sharedMutex() while they use the returned reference, since it is the stored
// pointer itself and not a copy.
std::shared_ptr<UserKeychain>& installed() {
    static std::shared_ptr<UserKeychain> keychain;
    return keychain;
}

} // namespace

std::shared_ptr<UserKeychain> UserKeychain::shared() {
    std::lock_guard lock(sharedMutex());
    // The default store is made on first use, under the lock, so two threads arriving together get
    // the same one. The caller receives its own shared_ptr, which keeps the store alive through a
    // call even if setShared replaces it meanwhile.
    if (!installed())
        installed() = std::make_shared<SecretServiceKeychain>();
    return installed();
}

void UserKeychain::setShared(std::shared_ptr<UserKeychain> keychain) {
    std::lock_guard lock(sharedMutex());
    installed() = std::move(keychain);
}

} // namespace kl

int32_t VaultItemAdd(const kl::Dictionary& attributes, kl::Value* result) {
    if (result)
        *result = kl::Value();
    kl::VaultItem item;
    const int32_t status = kl::normalise(attributes, &item.attributes,
                                         {kVaultValueData, kVaultReturnData, kVaultReturnAttributes});
    if (status != errVaultSuccess)
        return status;
    const kl::Value& secret = attributes.value(kVaultValueData);
    if (!secret.data())
        return errVaultParam;
    item.secret = *secret.data();
    // try_emplace keeps what the caller gave and fills only the gaps. An item with just the
    // account "ann" gets an empty access group and service and the protected flag "false". Without
    // these entries the at() calls below would throw.
    item.attributes.try_emplace(kVaultAttrAccessGroup);
    item.attributes.try_emplace(kVaultUseProtectedKeychain, "false");
    item.attributes.try_emplace(kVaultAttrAccount);
    item.attributes.try_emplace(kVaultAttrService);
    if (const auto injected = kl::injectedStatus("add"))
        return *injected;
    // Label, description and comment stay out of the identity, so two items that differ only in
    // their labels count as the same item.
    std::map<std::string, std::string> identity;
    for (const auto key : kl::kIdentityAttributes)
        identity.emplace(key, item.attributes.at(std::string(key)));
    return kl::UserKeychain::shared()->add(item, identity);
}

int32_t VaultItemCopyMatching(const kl::Dictionary& query, kl::Value* result) {
    if (result)
        *result = kl::Value();
    // No defaults are added here, unlike in VaultItemAdd: an attribute the query leaves out is no
    // condition at all, rather than a match for an empty value.
    std::map<std::string, std::string> attributes;
    const int32_t status = kl::normalise(query, &attributes, {kVaultReturnData, kVaultReturnAttributes});
    if (status != errVaultSuccess)
        return status;
    const bool returnData = query.value(kVaultReturnData).boolean().value_or(false);
    const bool returnAttributes = query.value(kVaultReturnAttributes).boolean().value_or(false);
    // A null result is fine when neither return flag is set; the call then only tells whether a
    // match exists.
    if ((returnData || returnAttributes) && !result)
        return errVaultParam;
    if (const auto injected = kl::injectedStatus("copyMatching"))
        return *injected;
    kl::VaultItem found;
    const int32_t copied = kl::UserKeychain::shared()->copyFirstMatching(attributes, returnData, &found);
    if (copied != errVaultSuccess)
        return copied;
    if (returnAttributes) {
        kl::Value dictionary = kl::attributesValue(found.attributes);
        if (returnData)
            dictionary.dictionary()->set(kVaultValueData, std::move(found.secret));
        *result = std::move(dictionary);
    } else if (returnData) {
        *result = kl::Value(std::move(found.secret));
    }
    return errVaultSuccess;
}

int32_t VaultItemDelete(const kl::Dictionary& query) {
    // The return keys are accepted and have no effect, so a query used for finding can be reused
    // for deleting. A query with nothing but the class puts no further limit on what is removed.
    std::map<std::string, std::string> attributes;
    const int32_t status = kl::normalise(query, &attributes, {kVaultReturnData, kVaultReturnAttributes});
    if (status != errVaultSuccess)
        return status;
    if (const auto injected = kl::injectedStatus("delete"))
        return *injected;
    return kl::UserKeychain::shared()->removeAllMatching(attributes);
}

std::string VaultCopyErrorMessageString(int32_t status) {
    switch (status) {
    case errVaultSuccess:
        return "No error.";
    case errVaultUnimplemented:
        return "Function or operation not implemented.";
    case errVaultIO:
        return "I/O error.";
    case errVaultWritePermission:
        return "Write permissions error.";
    case errVaultParam:
        return "One or more parameters passed to a function were not valid.";
    case errVaultAllocate:
        return "Failed to allocate memory.";
    case errVaultUserCanceled:
        return "User canceled the operation.";
    case errVaultNotAvailable:
        return "No keychain is available. The Secret Service may not be running.";
    case errVaultReadOnly:
        return "This keychain cannot be modified.";
    case errVaultAuthFailed:
        return "The user name or passphrase you entered is not correct.";
    case errVaultNoSuchKeychain:
        return "The specified keychain could not be found.";
    case errVaultDuplicateItem:
        return "The specified item already exists in the keychain.";
    case errVaultItemNotFound:
        return "The specified item could not be found in the keychain.";
    case errVaultInteractionNotAllowed:
        return "User interaction is not allowed.";
    case errVaultDecode:
        return "Unable to decode the provided data.";
    default:
        return "An unknown keychain error occurred (" + std::to_string(status) + ").";
    }
}
