#pragma once

#include "Daemon/BackupDaemon.h"
#include "Platform/Services/IPC/IPCServer.h"

#include <memory>
#include <sys/types.h>
#include <vector>

namespace kl::daemon {

// keelsond as a whole: the backup daemon behind its socket.
class Keelsond {
public:
    // Serves the listener (already bound, or handed over by the service manager) for the world.
    static std::unique_ptr<Keelsond> start(std::shared_ptr<world::World> world,
                                           std::unique_ptr<IPCListener> listener, Error* error = nullptr);
    ~Keelsond(); // stops serving first, then the daemon

    BackupDaemon& daemon() { return *_daemon; }
    IPCServer& server() { return *_server; }

    // Who is served: root and the owner of the world's folder.
    static std::vector<uid_t> admittedUsers(const world::World& world);
    // A message: the request it stands for, handled; refused (logged) when it is malformed.
    std::optional<Dictionary> handleMessage(const Dictionary& message, const IPCPeerCredentials& peer);

private:
    Keelsond() = default;
    std::unique_ptr<BackupDaemon> _daemon;
    std::unique_ptr<IPCServer> _server;
};

} // namespace kl::daemon
