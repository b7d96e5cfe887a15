#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Services/DiskManagement/DiskBackend.h"

#include <memory>
#include <string>

namespace kl {
class SystemKeychainConfig;
}

namespace kl::dm {

// The system keychain's service of an encrypted container volume's password (the account is the volume's
// UUID): kept when the volume is made, for keelsond to unlock it without a user.
inline constexpr char kMachineVolumePasswordService[] = "Keelson encryption password";

// This machine's disks through udisks2. A Keelson container is a partition's ext4 file system (see
// MachineContainer); while it is mounted, the container is the device "PARTITION@" and each of its volumes
// "PARTITION@UUID".
//
// This machine's disks through udisks2 on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). The mapping
// onto the service's descriptions is in docs/machine.md. A GLib main loop on a thread of its own keeps the
// client's view current and delivers the change notifications.
class MachineDiskBackend : public DiskBackend {
public:
    // Null, with the error, when udisks2 cannot be reached. An encrypted volume's password is kept in
    // `keychain` (null: sharedSystemKeychainConfig() at each call).
    static std::shared_ptr<MachineDiskBackend>
    connect(Error* error = nullptr, std::shared_ptr<SystemKeychainConfig> keychain = nullptr);

    // While one lives on a thread, the mounts that thread makes (a mount, and the new container's mount of
    // an erase or a partitioning) are made for the user, in /media/USER as udisks2 makes a user's mounts
    // (this udisks2 cannot mount for another user itself). keelsond mounts so for a pane that is not root.
    class MountingFor {
    public:
        explicit MountingFor(std::string user);
        ~MountingFor();
        MountingFor(const MountingFor&) = delete;
        MountingFor& operator=(const MountingFor&) = delete;

    private:
        std::string _previous;
    };
    ~MachineDiskBackend() override;

    // Waits until every change udisks2 has announced so far is in the client's view (after a device was
    // attached elsewhere, say).
    void settle();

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

    struct State;

private:
    // Turns a freshly formatted ext4 partition into a mounted container with one volume.
    int32_t makeContainer(const std::string& device, std::string_view name, std::string& detail);

    explicit MachineDiskBackend(std::shared_ptr<State> state)
        : _state(std::move(state)) {}
    std::shared_ptr<State> _state;
};

} // namespace kl::dm
