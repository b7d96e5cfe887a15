#include "Platform/Services/IPC/IPCServer.h"

#include "Platform/Log/KLLogging.h"

#include <algorithm>

namespace kl {

namespace {
constexpr char kLogKey[] = "IPCServer";
}

IPCServer::IPCServer(std::unique_ptr<IPCListener> listener, Admit admit, Handler handler)
    : _listener(std::move(listener))
    , _admit(std::move(admit))
    , _handler(std::move(handler)) {}

std::unique_ptr<IPCServer> IPCServer::start(std::unique_ptr<IPCListener> listener, Admit admit,
                                            Handler handler) {
    auto server =
        std::unique_ptr<IPCServer>(new IPCServer(std::move(listener), std::move(admit), std::move(handler)));
    server->_thread = std::thread([raw = server.get()] { raw->run(); });
    return server;
}

IPCServer::~IPCServer() {
    _listener->stop();
    if (_thread.joinable())
        _thread.join();
}

IPCServer::Admit IPCServer::admitRootAnd(std::vector<uid_t> users) {
    return [users = std::move(users)](const IPCPeerCredentials& peer) {
        return peer.uid == 0 || std::find(users.begin(), users.end(), peer.uid) != users.end();
    };
}

IPCServer::Counts IPCServer::counts() const {
    return Counts{_served.load(), _refused.load(), _failed.load()};
}

void IPCServer::run() {
    for (;;) {
        Error error;
        auto connection = _listener->accept(&error);
        if (!connection) {
            if (!error.domain().empty()) {
                KL_LOG_MESSAGE(1, kLogKey, "%@", error.localizedDescription());
                continue;
            }
            return; // stopped
        }
        serve(*connection);
    }
}

void IPCServer::serve(IPCServerConnection& connection) {
    const IPCPeerCredentials& peer = connection.peer();
    if (_admit && !_admit(peer)) {
        ++_refused;
        KL_LOG_MESSAGE(1, kLogKey, "Refused a connection from process %d of user %u",
                       static_cast<int64_t>(peer.pid), static_cast<uint64_t>(peer.uid));
        return;
    }
    Error error;
    const auto message = connection.receive(&error);
    if (!message) {
        ++_failed;
        KL_LOG_MESSAGE(1, kLogKey, "Refused a message from process %d: %@", static_cast<int64_t>(peer.pid),
                       error.localizedDescription());
        return;
    }
    std::optional<Dictionary> reply;
    try {
        reply = _handler(*message, peer);
    } catch (...) {
        ++_failed;
        KL_LOG_MESSAGE(1, kLogKey, "Handling a message from process %d failed: %@",
                       static_cast<int64_t>(peer.pid), currentExceptionError().localizedDescription());
        return;
    }
    if (reply && !connection.reply(*reply, &error)) {
        ++_failed;
        KL_LOG_MESSAGE(1, kLogKey, "The reply to process %d was not delivered: %@",
                       static_cast<int64_t>(peer.pid), error.localizedDescription());
        return;
    }
    ++_served;
}

} // namespace kl
