/*
 * Keeps backup passwords in two stores: items in the pane's own access group, reached through the
 * Vault calls, and the system keychain, reached through kl::sharedSystemKeychainConfig(). The
 * methods for recovery, creation, decryption and volume passwords work out an account and a name,
 * then hand over to a general store method that writes, logs and reports failure. Account and name
 * together are the contract between writing and reading, so a change to how either is built must
 * be made on both sides. Failures come back as false or nullopt, with the reason in the caller's
 * kl::Error when one is given.
 */
#include "SettingsExtension/Utility/KeychainHelper.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/DiskManagement/MachineDiskBackend.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/Keychain/Vault.h"

namespace {

constexpr char kLogKey[] = "KeychainHelper";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text) {
    // Decodes one sequence per round and checks the resulting code point. Empty text passes, so an
    // empty password counts as encodable.
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t minimum = 0;
        uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            // The lead byte's high bits give the sequence length and its low bits the first part
            // of the code point; `minimum` is the smallest code point that needs that length.
            // Bytes C3 A9 give 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and
            // accepted.
            length = 2, minimum = 0x80, codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, minimum = 0x800, codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, minimum = 0x10000, codePoint = lead & 0x07;
        } else {
            // A continuation byte (80 to BF) or F8 and above cannot start a sequence.
            return false;
        }
        // Must come before the inner loop, which reads up to text[i + length - 1]. The subtraction
        // cannot wrap, because i is below the size here.
        if (text.size() - i < length)
            return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // The bit patterns alone let bad values through: C0 AF decodes to 0x2F, below the two-byte
        // minimum, and a lead of F5 to F7 goes beyond 0x10FFFF.
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

kl::Data bytes(std::string_view text) {
    return kl::Data(text.begin(), text.end());
}

// Callers that don't want the reason pass null, so the methods can call this without checking
// first.
void setError(kl::Error* error, int32_t status) {
    if (error)
        *error = kl_errorWithOSStatus(status);
}

// What finds the pane's encryption-password item: the account alone within our group.
kl::Dictionary syncableQuery(std::string_view account) {
    // Holds only what identifies the item, so deletion can use it unchanged while retrieval adds
    // its request for the data. These entries must match what storeSyncableKeychainPassword
    // writes, or stored items are no longer found.
    return kl::Dictionary{{kVaultClass, kVaultClassGenericPassword},
                          {kVaultAttrAccount, std::string(account)},
                          {kVaultAttrAccessGroup, KeychainHelper::kAccessGroup},
                          {kVaultUseProtectedKeychain, true}};
}

} // namespace

std::string KeychainHelper::localizedKeychainItemSyncablePasswordKind() {
    return KLLocalizedString(
        "Keelson Encryption Password",
        "Kind of the keychain item that holds a backup destination's encryption password");
}

std::string KeychainHelper::localizedKeychainItemSyncablePasswordCommentFormat() {
    // The placeholders are filled in order, computer name first; storeDiskImageRecoveryPassword
    // passes its arguments that way.
    return KLLocalizedString("Keelson encryption password for backing up “%@” to “%@”",
                             "Comment of the keychain item that holds a backup destination's encryption "
                             "password; the computer's name, then the backup disk or the network share");
}

std::string KeychainHelper::localizedKeychainItemDiskImageCreationPasswordNameFormat() {
    return KLLocalizedString("Keelson encryption password for “%@”",
                             "Name of the system keychain item that holds the password of a new network "
                             "backup disk image; the computer's name");
}

bool KeychainHelper::storeSyncableKeychainPassword(
    std::optional<std::string_view> password, std::optional<std::string_view> account,
    std::optional<std::string_view> name, std::optional<std::string_view> kind,
    std::optional<std::string_view> where, std::optional<std::string_view> comment, kl::Error* error) const {
    // A password that is not UTF-8 could be stored but never read back as text.
    const bool encodable = password && isValidUTF8(*password);
    // Stays in place when the branch below is skipped, so a missing argument and a password that
    // is not UTF-8 take the same logging and error path as a refused add.
    int32_t status = kMissingArgumentStatus;
    // Only absent values are turned away; empty strings count as given.
    if (comment && where && account && name && kind && encodable) {
        // Exactly these nine; readers find the item by class, account, group and the protected flag.
        kl::Dictionary attributes;
        attributes.set(kVaultClass, kVaultClassGenericPassword);
        attributes.set(kVaultAttrAccessGroup, kAccessGroup);
        attributes.set(kVaultUseProtectedKeychain, true);
        attributes.set(kVaultAttrLabel, std::string(*name));
        attributes.set(kVaultAttrDescription, std::string(*kind));
        attributes.set(kVaultAttrAccount, std::string(*account));
        attributes.set(kVaultAttrService, std::string(*where));
        attributes.set(kVaultAttrComment, std::string(*comment));
        attributes.set(kVaultValueData, bytes(*password));
        // Nothing looks for or replaces an earlier item first; whatever status the add returns for
        // an account that already has one goes to the caller.
        status = VaultItemAdd(attributes);
    }
    if (status == errVaultSuccess)
        return true;
    KL_LOG_MESSAGE(1, kLogKey, "Failed to add syncable keychain item for '%@' on '%@', error: %@", name,
                   where, VaultCopyErrorMessageString(status));
    setError(error, status);
    return false;
}

std::optional<std::string>
KeychainHelper::retrieveSyncableKeychainPasswordForAccount(std::string_view account, kl::Error* error) const {
    kl::Dictionary query = syncableQuery(account);
    // Without this flag the query only identifies the item; the password's bytes are what `result`
    // is read for.
    query.set(kVaultReturnData, true);
    kl::Value result;
    const int32_t status = VaultItemCopyMatching(query, &result);
    if (status != errVaultSuccess) {
        KL_LOG_MESSAGE(1, kLogKey, "Failed to copy matching item for identifier '%@', error: %@", account,
                       VaultCopyErrorMessageString(status));
        setError(error, status);
        return std::nullopt;
    }
    // A result that holds no bytes is treated like bytes that are not UTF-8. Zero bytes are valid
    // and come back as an empty string, distinct from nullopt.
    const kl::Data* data = result.data();
    if (!data || !isValidUTF8(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))) {
        KL_LOG_MESSAGE(1, kLogKey, "Failed to copy matching item for identifier '%@', error: %@", account,
                       VaultCopyErrorMessageString(errVaultDecode));
        // The log line above prints the text of errVaultDecode, but the caller's error is built
        // from kUndecodableDataStatus; compare against the latter.
        setError(error, kUndecodableDataStatus);
        return std::nullopt;
    }
    // Clears what an earlier call may have left in the same object. The store and delete methods
    // leave `error` untouched on success.
    if (error)
        *error = kl::Error();
    return std::string(data->begin(), data->end());
}

bool KeychainHelper::deleteSyncableKeychainPasswordForAccount(std::string_view account,
                                                              kl::Error* error) const {
    // An item that does not exist counts as a failure here, unlike in
    // restoreDiskImageDecryptionPassword.
    const int32_t status = VaultItemDelete(syncableQuery(account));
    if (status == errVaultSuccess)
        return true;
    KL_LOG_MESSAGE(1, kLogKey, "Failed to delete syncable keychain password for identifier '%@', error: %@",
                   account, VaultCopyErrorMessageString(status));
    setError(error, status);
    return false;
}

bool KeychainHelper::storeDiskImageRecoveryPassword(std::string_view password, std::string_view destinationID,
                                                    const kl::URL& networkURL, kl::Error* error) const {
    const std::string computerName = kl::KLSystemInformation::computerName();
    // The place is shown in keychain viewers and logged on failure: a password in the URL stays out of both.
    const std::string where = networkURL.description();
    const std::string comment =
        kl::stringWithFormat(localizedKeychainItemSyncablePasswordCommentFormat(), computerName, where);
    // The destination's ID becomes the account, so retrieveSyncableKeychainPasswordForAccount
    // finds the item by that ID; the computer name is just its label.
    return storeSyncableKeychainPassword(password, destinationID, computerName,
                                         localizedKeychainItemSyncablePasswordKind(), where, comment, error);
}

bool KeychainHelper::storeSystemKeychainPassword(std::string_view password, std::string_view account,
                                                 const kl::URL& networkURL, std::string_view kind,
                                                 kl::Error* error) const {
    // This overload gets the status as the return value, while the one taking a name gets a bool
    // and a separate status.
    const int32_t status =
        kl::sharedSystemKeychainConfig()->storeKeyInSystemKeychain(password, account, networkURL, kind);
    if (status != errVaultSuccess) {
        const kl::Error statusError = kl_errorWithOSStatus(status);
        KL_LOG_MESSAGE(1, kLogKey,
                       "Failed to store password in system keychain for account '%@', url '%@', error: %@",
                       account, networkURL, statusError);
        if (error)
            *error = statusError;
        return false;
    }
    KL_LOG_MESSAGE(0, kLogKey, "Stored password in system keychain for account '%@', url '%@'", account,
                   networkURL);
    return true;
}

bool KeychainHelper::storeSystemKeychainPassword(std::string_view password, std::string_view account,
                                                 std::string_view name, kl::Error* error) const {
    // Starting from success makes it possible to tell below whether a failed store supplied a
    // reason of its own.
    int32_t status = errVaultSuccess;
    if (kl::sharedSystemKeychainConfig()->storeSystemKeychainPassword(password, account, name, &status)) {
        KL_LOG_MESSAGE(0, kLogKey, "Stored password in system keychain for account '%@', name '%@'", account,
                       name);
        return true;
    }
    KL_LOG_MESSAGE(1, kLogKey, "Failed to store password in system keychain for account '%@', name '%@'",
                   account, name);
    // The keychain's own reason when it gives one says more than the generic failure.
    setError(error, status != errVaultSuccess ? status : kSystemKeychainStoreFailedStatus);
    return false;
}

bool KeychainHelper::storeDiskImageCreationPassword(std::string_view password, std::string_view destinationID,
                                                    const kl::URL&, kl::Error* error) const {
    // The URL plays no part: the entry is told apart by the destination's ID as account and by a
    // localized name containing the computer's name.
    const std::string name = kl::stringWithFormat(localizedKeychainItemDiskImageCreationPasswordNameFormat(),
                                                  kl::KLSystemInformation::computerName());
    return storeSystemKeychainPassword(password, destinationID, name, error);
}

bool KeychainHelper::storeDiskImageDecryptionPassword(std::string_view password,
                                                      std::optional<std::string_view> encryptionUUID,
                                                      kl::Error* error) const {
    // The daemon looks an image's password up under this service first, then by the UUID alone.
    const std::string name = kl::KLSystemInformation::computerName() + "." + kl::KLDiskImage::kExtension;
    // Without a UUID there is no account to file the password under, so the keychain is not
    // called. An empty UUID is not caught here.
    if (!encryptionUUID) {
        KL_LOG_MESSAGE(1, kLogKey, "Failed to store password in system keychain for account '%@', name '%@'",
                       encryptionUUID, name);
        setError(error, kMissingArgumentStatus);
        return false;
    }
    return storeSystemKeychainPassword(password, *encryptionUUID, name, error);
}

bool KeychainHelper::storeEncryptedVolumePassword(std::string_view password, std::string_view volumeUUID,
                                                  kl::Error* error) const {
    // Volumes share one fixed service name, so the UUID alone tells their entries apart.
    return storeSystemKeychainPassword(password, volumeUUID, kl::dm::kMachineVolumePasswordService, error);
}

std::optional<std::string>
KeychainHelper::retrieveDiskImageDecryptionPassword(std::string_view encryptionUUID) const {
    // Must be built exactly as in storeDiskImageDecryptionPassword. The computer name is read anew
    // on each call, so after a rename this asks for a different name than the one stored under.
    const std::string name = kl::KLSystemInformation::computerName() + "." + kl::KLDiskImage::kExtension;
    return kl::sharedSystemKeychainConfig()->passwordForAccount(encryptionUUID, name);
}

bool KeychainHelper::restoreDiskImageDecryptionPassword(std::string_view encryptionUUID,
                                                        const std::optional<std::string>& previous,
                                                        kl::Error* error) const {
    // Puts back the state from before a change: a previous password is written again, even an
    // empty one, while nullopt means there was no entry and the current one is removed.
    if (previous)
        return storeDiskImageDecryptionPassword(*previous, encryptionUUID, error);
    const std::string name = kl::KLSystemInformation::computerName() + "." + kl::KLDiskImage::kExtension;
    int32_t status = 0;
    // The goal is that no entry remains, so one that is already gone counts as success and leaves
    // `error` untouched.
    if (kl::sharedSystemKeychainConfig()->removeSystemKeychainPassword(encryptionUUID, name, &status) ||
        status == errVaultItemNotFound)
        return true;
    setError(error, status);
    return false;
}
