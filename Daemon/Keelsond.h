#pragma once

#include "Daemon/BackupDaemon.h"
#include "Daemon/PrivilegedOperations.h"
#include "Platform/Services/IPC/IPCServer.h"

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kl::daemon {

// keelsond as a whole: the backup daemon behind its socket.
class Keelsond {
public:
    // Serves the listener (already bound, or handed over by the service manager) for the world.
    // `machineFolders`: on a machine, folders that stand for its data volumes (tests). `authorizer` decides
    // the privileged requests of peers that are not root (null: polkit).
    static std::unique_ptr<Keelsond> start(std::shared_ptr<world::World> world,
                                           std::unique_ptr<IPCListener> listener, Error* error = nullptr,
                                           std::vector<std::filesystem::path> machineFolders = {},
                                           std::shared_ptr<PeerAuthorizer> authorizer = nullptr);
    ~Keelsond(); // stops serving first, then the daemon

    BackupDaemon& daemon() { return *_daemon; }
    IPCServer& server() { return *_server; }

    // Who is served on a world: root and the owner of the world's folder.
    static std::vector<uid_t> admittedUsers(const world::World& world);
    // On a machine: root and the people who administer it, the members of the groups below (looked up at
    // each request, so that a change of membership counts at once), may start, stop and verify the
    // machine's backups. Everyone else's pane shows the status, which is a file anybody may read, and may
    // send the privileged requests and the password check of an image on its own share mount, which polkit
    // decides one by one.
    static constexpr const char* kMachineGroups[] = {"sudo", "wheel", "admin", "keelson"};
    static bool isMachineAdministrator(uid_t uid);
    // Whether the user belongs to one of the groups (primary or supplementary); unknown users and groups
    // belong nowhere.
    static bool isInGroups(uid_t uid, const std::vector<std::string>& groups);
    // Who may connect at all: on a world, root and the world's owner; on a machine, everyone (the requests
    // are checked one by one, within the server's per-user and total limits).
    static IPCServer::Admit admission(const world::World& world);
    // A message: the request it stands for, handled; refused (logged) when it is malformed.
    std::optional<Dictionary> handleMessage(const Dictionary& message, const IPCPeerCredentials& peer);

private:
    Keelsond() = default;
    std::shared_ptr<world::World> _world;
    std::unique_ptr<BackupDaemon> _daemon;
    std::unique_ptr<PrivilegedOperations> _privileged;
    std::shared_ptr<PeerAuthorizer> _authorizer; // also for the password check of a pane that is not root
    std::unique_ptr<IPCServer> _server;
};

} // namespace kl::daemon
