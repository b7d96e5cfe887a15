#pragma once

#include "Daemon/DaemonRequest.h"
#include "Platform/Services/IPC/IPCListener.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kl {
class SystemKeychainConfig;
class UserUtilities;
namespace dm {
class DiskBackend;
}
namespace world {
class World;
}
} // namespace kl

namespace kl::daemon {

// Whether a peer that is not root may have keelsond change the machine for it (a disk, the system
// keychain). Asked once per privileged request, on the handler's thread; it may block while the user's
// authentication agent prompts.
class PeerAuthorizer {
public:
    virtual ~PeerAuthorizer() = default;
    // nullopt when authorized; else why not (the text is logged and sent back).
    virtual std::optional<std::string> authorize(const IPCPeerCredentials& peer) = 0;
};

// polkit's answer for org.keelson.settings.administer: pkcheck about the peer's process itself, named by
// its pid, start time and uid, with user interaction allowed, so that the peer's agent prompts as for any
// administrator operation. pkcheck reaches polkit on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
class PolkitPeerAuthorizer final : public PeerAuthorizer {
public:
    explicit PolkitPeerAuthorizer(std::string pkcheck = "pkcheck");
    std::optional<std::string> authorize(const IPCPeerCredentials& peer) override;

private:
    std::string _pkcheck;
};

// keelsond's side of the privileged requests: on a machine, the disk service's changing operations run
// with keelsond's own disk back end as root, and the writes of the system keychain and of the backup
// configuration go to the machine's files. Root is served at once; anyone else when the authorizer says yes.
// A world refuses them all: there the pane does them itself.
class PrivilegedOperations {
public:
    struct Options {
        std::shared_ptr<world::World> world;
        std::shared_ptr<PeerAuthorizer> authorizer;
        // Null: connected to udisks2 at the first disk request, with `keychain` for the volumes' passwords.
        std::shared_ptr<dm::DiskBackend> disks;
        // Null: the world's own system keychain file.
        std::shared_ptr<SystemKeychainConfig> keychain;
        // Null: the world's own preference files.
        std::shared_ptr<UserUtilities> preferences;
    };
    explicit PrivilegedOperations(Options options);
    ~PrivilegedOperations();

    // The reply to a privileged request (isPrivileged): the disk service's error number, result and
    // detail, or the keychain's status, or whether the preferences were written. A refused request has
    // changed nothing.
    Dictionary handle(const DaemonRequest& request, const IPCPeerCredentials& peer);
    // The reply to a message with a privileged request's id that could not be read (nullopt for any other
    // id: no reply), saying why.
    static std::optional<Dictionary> malformedReply(std::optional<uint64_t> id, const std::string& why);

private:
    Dictionary _handleDisk(const DiskRequest& request, const IPCPeerCredentials& peer);
    Dictionary _handleKeychain(const KeychainRequest& request);
    Dictionary _handlePreferences(const PreferencesRequest& request);
    std::shared_ptr<dm::DiskBackend> _disks(std::string& detail);

    Options _options;
    std::mutex _disksMutex; // the back end's connection
    // One disk change at a time: two clients' operations on the same disk would undo each other.
    std::mutex _changeMutex;
};

} // namespace kl::daemon
