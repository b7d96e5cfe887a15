#pragma once

#include "Platform/Foundation/URL.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kl::world {
class World;
}

namespace kl {

// The system keychain: passwords that the backup daemon needs with no user present (a share's sign-in, a
// disk image's password). Storing an item whose key is already there replaces its password, so that a
// changed password reaches the daemon.
//
// Injected faults (service "SystemKeychain"): "storeKey" makes storeKeyInSystemKeychain return the
// injected status; "storePassword" makes storeSystemKeychainPassword fail.
class SystemKeychainConfig {
public:
    virtual ~SystemKeychainConfig() = default;

    // A share's sign-in, keyed by the server URL and the user name. Returns a status (0 is success).
    virtual int32_t storeKeyInSystemKeychain(std::string_view password, std::string_view user,
                                             const URL& serverURL, std::string_view description) = 0;
    // A password keyed by account and service. `status`, when given, says why it failed.
    virtual bool storeSystemKeychainPassword(std::string_view password, std::string_view account,
                                             std::string_view service, int32_t* status = nullptr) = 0;

    // Removes the password of the account and service; none there is errVaultItemNotFound.
    virtual bool removeSystemKeychainPassword(std::string_view account, std::string_view service,
                                              int32_t* status = nullptr) = 0;

    // The daemon's lookups; nullopt with errVaultItemNotFound (or why the keychain cannot be read).
    virtual std::optional<std::string> passwordForServer(const URL& serverURL, std::string_view user,
                                                         int32_t* status = nullptr) const = 0;
    virtual std::optional<std::string> passwordForAccount(std::string_view account, std::string_view service,
                                                          int32_t* status = nullptr) const = 0;
    // Any item of the account, whatever its service (a disk image's password is found by its UUID alone).
    virtual std::optional<std::string> passwordForAccount(std::string_view account,
                                                          int32_t* status = nullptr) const = 0;
};

// The system keychain as a file of the world, keychain/System.keychain: a property list of mode 0600,
// owned by whoever owns the world (root for a system world), replaced atomically under keychain/.lock so
// that the pane and the daemon never lose each other's items. A damaged file is never overwritten: stores
// fail with errVaultDecode until someone looks at it.
class WorldSystemKeychain final : public SystemKeychainConfig {
public:
    // A null world means the current world of the process, looked up at each call.
    explicit WorldSystemKeychain(std::shared_ptr<world::World> world = nullptr);

    int32_t storeKeyInSystemKeychain(std::string_view password, std::string_view user, const URL& serverURL,
                                     std::string_view description) override;
    bool storeSystemKeychainPassword(std::string_view password, std::string_view account,
                                     std::string_view service, int32_t* status = nullptr) override;
    bool removeSystemKeychainPassword(std::string_view account, std::string_view service,
                                      int32_t* status = nullptr) override;
    std::optional<std::string> passwordForServer(const URL& serverURL, std::string_view user,
                                                 int32_t* status = nullptr) const override;
    std::optional<std::string> passwordForAccount(std::string_view account, std::string_view service,
                                                  int32_t* status = nullptr) const override;
    std::optional<std::string> passwordForAccount(std::string_view account,
                                                  int32_t* status = nullptr) const override;

    static constexpr char kFileName[] = "System.keychain";
    static std::filesystem::path pathIn(const world::World& world);

private:
    std::shared_ptr<world::World> world() const;

    std::shared_ptr<world::World> _world;
};

// The configuration object the pane stores through: the one installed, else the current world's.
std::shared_ptr<SystemKeychainConfig> sharedSystemKeychainConfig();
// Installs another back end (a privileged one for a system world; tests); nullptr restores the world's.
void setSharedSystemKeychainConfig(std::shared_ptr<SystemKeychainConfig> config);

} // namespace kl
