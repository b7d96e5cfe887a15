#include "Daemon/Keelsond.h"

#include "Platform/Log/KLLogging.h"
#include "Platform/Services/World/World.h"

#include <sys/stat.h>

namespace kl::daemon {

namespace {
constexpr char kLogKey[] = "keelsond";
}

std::vector<uid_t> Keelsond::admittedUsers(const world::World& world) {
    std::vector<uid_t> users{0};
    struct stat info {};
    if (::stat(world.root().c_str(), &info) == 0 && info.st_uid != 0)
        users.push_back(info.st_uid);
    return users;
}

std::unique_ptr<Keelsond> Keelsond::start(std::shared_ptr<world::World> world,
                                          std::unique_ptr<IPCListener> listener, Error* error) {
    auto keelsond = std::unique_ptr<Keelsond>(new Keelsond());
    const auto users = admittedUsers(*world);
    keelsond->_daemon = std::make_unique<BackupDaemon>(BackupDaemon::Options{world});
    if (!keelsond->_daemon->start(error))
        return nullptr;
    Keelsond* raw = keelsond.get();
    keelsond->_server = IPCServer::start(std::move(listener), IPCServer::admitRootAnd(users),
                                         [raw](const Dictionary& message, const IPCPeerCredentials& peer) {
                                             return raw->handleMessage(message, peer);
                                         });
    return keelsond;
}

Keelsond::~Keelsond() {
    // The running backup is told first, so that it winds down while the clients are let go; a client still
    // waiting is closed at once, not at its deadline.
    if (_daemon)
        _daemon->beginStopping();
    _server.reset();
    _daemon.reset();
}

std::optional<Dictionary> Keelsond::handleMessage(const Dictionary& message, const IPCPeerCredentials& peer) {
    Error error;
    const auto request = parseDaemonRequest(message, &error);
    if (!request) {
        // The message's values are not logged: a malformed one may carry anything.
        KL_LOG_MESSAGE(1, kLogKey, "Refused a message from process %d: %@", static_cast<int64_t>(peer.pid),
                       error.localizedDescription());
        return std::nullopt;
    }
    return _daemon->handle(*request);
}

} // namespace kl::daemon
