#pragma once

#include "Platform/Services/Keychain/UserKeychain.h"

#include <mutex>

namespace kl {

// The user's keychain in the desktop's Secret Service (gnome-keyring, KWallet's bridge, …), through
// libsecret on the session bus. Items carry our own schema, so that searches never see other programs'
// secrets. Nothing is ever kept anywhere else: without a Secret Service every call fails with
// errVaultNotAvailable.
class SecretServiceKeychain final : public UserKeychain {
public:
    int32_t add(const VaultItem& item, const std::map<std::string, std::string>& identity) override;
    int32_t copyFirstMatching(const std::map<std::string, std::string>& query, bool loadSecret,
                              VaultItem* found) override;
    int32_t removeAllMatching(const std::map<std::string, std::string>& query) override;

    // Forgets the connection to the service, so that the next call connects anew (to a service started
    // since, on whatever bus the environment names then).
    static void disconnect();

    static constexpr char kSchemaName[] = "org.keelson.vault.GenericPassword";

private:
    // Search, then store, must not interleave with another add of this process.
    std::mutex _mutex;
};

} // namespace kl
