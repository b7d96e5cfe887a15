#pragma once

#include "Platform/Services/DiskManagement/DiskBackend.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/Preferences/UserUtilities.h"

#include <memory>

namespace kl {

// The disk back end of a pane that is not root: what only reads (devices, descriptions, the checks, the
// container lookups, the change notifications) comes from `reads`, the machine's own back end; what changes a
// disk is sent to keelsond, which runs it as root once polkit has authorized this process. keelsond's reply
// keeps the disk service's error numbers; no keelsond to be reached is kDMErrorSessionUnavailable.
class DaemonDiskBackend final : public dm::DiskBackend {
public:
    explicit DaemonDiskBackend(std::shared_ptr<dm::DiskBackend> reads);

    std::vector<std::string> devices() override;
    std::optional<Dictionary> describe(std::string_view device) override;
    std::optional<std::string> deviceAtMountPoint(const std::filesystem::path& path) override;
    int32_t mount(std::string_view device) override;
    int32_t unmount(std::string_view device, bool force) override;
    int32_t eject(std::string_view device) override;
    int32_t checkPartitionDisk(std::string_view device, std::string_view personality,
                               std::string_view name) override;
    int32_t checkErase(std::string_view device, std::string_view personality, std::string_view name) override;
    std::string wholeDiskOf(std::string_view device) override;
    int32_t partitionDiskGPT(std::string_view device, std::string_view personality, std::string_view name,
                             Dictionary& result, std::string& detail) override;
    int32_t erase(std::string_view device, std::string_view personality, std::string_view name,
                  Dictionary& result, std::string& detail) override;
    int32_t containerForVolume(std::string_view volume, std::string& container) override;
    int32_t containerForPhysicalStore(std::string_view store, std::string& container) override;
    int32_t volumesForContainer(std::string_view container, std::vector<std::string>& volumes) override;
    int32_t checkAddVolume(std::string_view container, const NewVolume& volume) override;
    int32_t addVolume(std::string_view container, const NewVolume& volume, Dictionary& result,
                      std::string& detail) override;
    int32_t deleteVolume(std::string_view volume, std::string& detail) override;
    std::shared_ptr<void> observe(Observer observer) override;

    // The messages sent for the changing operations.
    static Dictionary eraseMessage(std::string_view device, std::string_view personality,
                                   std::string_view name, bool partition = false);
    static Dictionary addVolumeMessage(std::string_view container, const NewVolume& volume);

private:
    // Sends the message and waits for keelsond's reply; after a change, until the machine's back end sees
    // what it made.
    int32_t _send(const Dictionary& message, Dictionary* result, std::string* detail);

    std::shared_ptr<dm::DiskBackend> _reads;
};

// The system keychain of a pane that is not root: the writes go to keelsond (polkit authorizes them), the
// lookups read the machine's keychain file, which only root may (keelsond's own lookups are its own). No
// keelsond to be reached is errVaultNotAvailable; a refused authorization errVaultAuthFailed.
class DaemonSystemKeychain final : public SystemKeychainConfig {
public:
    explicit DaemonSystemKeychain(std::shared_ptr<SystemKeychainConfig> reads);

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

private:
    std::shared_ptr<SystemKeychainConfig> _reads;
};

// The machine preferences of a pane that is not root: the files are root's, so every write is sent to
// keelsond (polkit authorizes it), which writes its own copy; what is read comes from the files, which
// anyone may read. No keelsond to be reached is a write failure with the reason.
class DaemonUserUtilities final : public UserUtilities {
public:
    explicit DaemonUserUtilities(std::shared_ptr<UserUtilities> reads);

    bool setMachineString(std::string_view value, std::string_view key, std::string_view domain,
                          Error* error = nullptr) override;
    bool setMachineDictionary(const Dictionary& value, std::string_view key, std::string_view domain,
                              Error* error = nullptr) override;
    bool setMachineArray(const Array& value, std::string_view key, std::string_view domain,
                         Error* error = nullptr) override;
    bool setMachineBOOLValue(bool value, std::string_view key, std::string_view domain,
                             Error* error = nullptr) override;
    bool setMachineIntValue(int64_t value, std::string_view key, std::string_view domain,
                            Error* error = nullptr) override;
    bool setMachineData(const Value& value, std::string_view key, std::string_view domain,
                        Error* error = nullptr) override;
    bool setMachinePreferencesForDomain(std::string_view domain, Error* error = nullptr) override;
    std::optional<Dictionary> machinePreferencesForDomain(std::string_view domain,
                                                          Error* error = nullptr) const override;
    std::shared_ptr<const Dictionary>
    sharedMachinePreferencesForDomain(std::string_view domain, Error* error = nullptr) const override;

private:
    bool _send(const Dictionary& message, std::string_view domain, Error* error);

    std::shared_ptr<UserUtilities> _reads;
};

} // namespace kl
