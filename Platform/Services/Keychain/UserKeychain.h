#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kl {

// One item as the stores see it: every attribute as a string (the protected flag as "true" or "false",
// the class under kVaultClass) and the secret's bytes.
struct VaultItem {
    std::map<std::string, std::string> attributes;
    Data secret;
};

// The store behind the Vault calls, which check and normalise their arguments before they get here.
class UserKeychain {
public:
    virtual ~UserKeychain() = default;

    // `identity` names the attributes that make an item unique: an item matching them all is a duplicate.
    virtual int32_t add(const VaultItem& item, const std::map<std::string, std::string>& identity) = 0;
    // Matches of every given attribute, the secrets loaded only when asked for.
    virtual int32_t copyFirstMatching(const std::map<std::string, std::string>& query, bool loadSecret,
                                      VaultItem* found) = 0;
    virtual int32_t removeAllMatching(const std::map<std::string, std::string>& query) = 0;

    // The store the Vault calls use: the Secret Service unless one was installed.
    static std::shared_ptr<UserKeychain> shared();
    // Installs a store (nullptr restores the Secret Service).
    static void setShared(std::shared_ptr<UserKeychain> keychain);
};

} // namespace kl
