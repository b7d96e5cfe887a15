#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Writes, reads and deletes the passwords a destination needs after the pane has gone: its encryption
// password in the user's keychain (so that the user can recover it), and the passwords the backup daemon
// needs with no user present (a share's sign-in, a disk image's password) in the system keychain.
//
// Holds no state: make one wherever a password is stored. Every call is synchronous and may block on the
// keychains. Failures return false (or nothing) and set `error`, when given, to an error of
// kOSStatusErrorDomain whose code is the keychain's status, kMissingArgumentStatus for an absent argument,
// kUndecodableDataStatus for a stored password that is not UTF-8, or kSystemKeychainStoreFailedStatus for a
// system keychain store that failed without saying why. Passwords never appear in logs or errors.
class KeychainHelper {
public:
    // The access group of the pane's items in the user's keychain.
    static constexpr char kAccessGroup[] = "org.keelson.settings";

    static constexpr int32_t kMissingArgumentStatus = -100;
    static constexpr int32_t kUndecodableDataStatus = 22;
    static constexpr int32_t kSystemKeychainStoreFailedStatus = 80;

    static std::string localizedKeychainItemSyncablePasswordKind();
    // Two placeholders: the computer's name, then where the backups go.
    static std::string localizedKeychainItemSyncablePasswordCommentFormat();
    // One placeholder: the computer's name.
    static std::string localizedKeychainItemDiskImageCreationPasswordNameFormat();

    // A destination's encryption password in the user's keychain, keyed by `account` (the destination ID).
    // Any absent argument, or a password that is not UTF-8, stores nothing (kMissingArgumentStatus); an
    // empty password is stored. An item already there for the account fails with the duplicate-item status
    // and is left as it was: replacing means deleting first.
    bool storeSyncableKeychainPassword(std::optional<std::string_view> password,
                                       std::optional<std::string_view> account,
                                       std::optional<std::string_view> name,
                                       std::optional<std::string_view> kind,
                                       std::optional<std::string_view> where,
                                       std::optional<std::string_view> comment,
                                       kl::Error* error = nullptr) const;
    std::optional<std::string> retrieveSyncableKeychainPasswordForAccount(std::string_view account,
                                                                          kl::Error* error = nullptr) const;
    // Deletes every item of the account; none there fails with the item-not-found status.
    bool deleteSyncableKeychainPasswordForAccount(std::string_view account, kl::Error* error = nullptr) const;

    // The encryption password of a network destination, described by this computer and the share.
    bool storeDiskImageRecoveryPassword(std::string_view password, std::string_view destinationID,
                                        const kl::URL& networkURL, kl::Error* error = nullptr) const;

    // A share's sign-in, for the daemon to mount it again; replaces the password stored for the same user
    // and URL.
    bool storeSystemKeychainPassword(std::string_view password, std::string_view account,
                                     const kl::URL& networkURL, std::string_view kind,
                                     kl::Error* error = nullptr) const;
    // A password under an account and service name; replaces the one stored under the same pair.
    bool storeSystemKeychainPassword(std::string_view password, std::string_view account,
                                     std::string_view name, kl::Error* error = nullptr) const;

    // The password a new disk image is made with, under the destination ID, for the daemon to find by that
    // account alone. The service names this computer; the share plays no part in it.
    bool storeDiskImageCreationPassword(std::string_view password, std::string_view destinationID,
                                        const kl::URL& networkURL, kl::Error* error = nullptr) const;
    // An existing disk image's password under its encryption UUID and the service "<computer>.slabpack".
    // No UUID stores nothing (kMissingArgumentStatus).
    bool storeDiskImageDecryptionPassword(std::string_view password,
                                          std::optional<std::string_view> encryptionUUID,
                                          kl::Error* error = nullptr) const;
    // An encrypted container volume's password on this machine, under the volume's UUID and the service
    // keelsond unlocks the volume with (the one kept when the volume was made); replaces that password.
    bool storeEncryptedVolumePassword(std::string_view password, std::string_view volumeUUID,
                                      kl::Error* error = nullptr) const;
    // The decryption password stored now under the encryption UUID, if any.
    std::optional<std::string> retrieveDiskImageDecryptionPassword(std::string_view encryptionUUID) const;
    // Puts back what was stored under the UUID before a password that was then refused: `previous`, or
    // nothing at all.
    bool restoreDiskImageDecryptionPassword(std::string_view encryptionUUID,
                                            const std::optional<std::string>& previous,
                                            kl::Error* error = nullptr) const;
};
