/*
 * Serves clients with one accepting thread and a pool of workers. acceptLoop() checks each peer's
 * credentials and queues the connection; a worker takes it, reads one message, calls the handler
 * and sends its reply, if any. The queue and the stopping flag are shared under the mutex, with a
 * condition variable to wake workers. The handler runs on the worker threads, so with several
 * workers it must cope with concurrent calls.
 */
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
                                            Handler handler, size_t workers) {
    auto server =
        std::unique_ptr<IPCServer>(new IPCServer(std::move(listener), std::move(admit), std::move(handler)));
    // A count of 0 still starts one worker, or queued clients would never be served. The threads
    // hold a raw pointer, which stays valid because the destructor joins them.
    for (size_t index = 0; index < std::max<size_t>(workers, 1); ++index)
        server->_workers.emplace_back([raw = server.get()] { raw->workLoop(); });
    server->_acceptor = std::thread([raw = server.get()] { raw->acceptLoop(); });
    return server;
}

// The order matters: once the acceptor is joined nothing more is queued, and the workers then
// serve what is left before they end. Setting the flag under the mutex keeps a worker from missing
// the wake-up between its check and its sleep.
IPCServer::~IPCServer() {
    _listener->stop();
    if (_acceptor.joinable())
        _acceptor.join();
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _available.notify_all();
    for (auto& worker : _workers)
        worker.join();
}

// An empty list admits root alone.
IPCServer::Admit IPCServer::admitRootAnd(std::vector<uid_t> users) {
    return [users = std::move(users)](const IPCPeerCredentials& peer) {
        return peer.uid == 0 || std::find(users.begin(), users.end(), peer.uid) != users.end();
    };
}

IPCServer::Counts IPCServer::counts() const {
    return Counts{_served.load(), _refused.load(), _failed.load()};
}

void IPCServer::acceptLoop() {
    for (;;) {
        Error error;
        auto connection = _listener->accept(&error);
        if (!connection) {
            // An empty domain means stop() was called; after a failure the loop goes on accepting.
            if (!error.domain().empty()) {
                KL_LOG_MESSAGE(1, kLogKey, "%@", error.localizedDescription());
                continue;
            }
            return; // stopped
        }
        // Who it is, before anything of it is read or queued.
        const IPCPeerCredentials peer = connection->peer();
        if (_admit && !_admit(peer)) {
            ++_refused;
            KL_LOG_MESSAGE(1, kLogKey, "Refused a connection from process %d of user %u",
                           static_cast<int64_t>(peer.pid), static_cast<uint64_t>(peer.uid));
            continue;
        }
        std::lock_guard lock(_mutex);
        // Leaving the iteration destroys the connection and so closes it; the lock, declared
        // later, is released first.
        if (_waiting.size() >= kMaxWaiting) {
            ++_failed;
            KL_LOG_MESSAGE(1, kLogKey, "Too many clients wait; closed the connection of process %d",
                           static_cast<int64_t>(peer.pid));
            continue;
        }
        _waiting.push_back(std::move(connection));
        _available.notify_one();
    }
}

void IPCServer::workLoop() {
    for (;;) {
        std::unique_ptr<IPCServerConnection> connection;
        {
            std::unique_lock lock(_mutex);
            _available.wait(lock, [this] { return _stopping || !_waiting.empty(); });
            // The wait ended with nothing queued, so the server is stopping; while clients remain,
            // they are still served.
            if (_waiting.empty())
                return;
            connection = std::move(_waiting.front());
            _waiting.pop_front();
        }
        serve(*connection);
    }
}

void IPCServer::serve(IPCServerConnection& connection) {
    const IPCPeerCredentials& peer = connection.peer();
    Error error;
    const auto message = connection.receive(&error);
    if (!message) {
        ++_failed;
        KL_LOG_MESSAGE(1, kLogKey, "Refused a message from process %d: %@", static_cast<int64_t>(peer.pid),
                       error.localizedDescription());
        return;
    }
    std::optional<Dictionary> reply;
    // An exception that left the thread's function would terminate the whole process.
    try {
        reply = _handler(*message, peer);
    } catch (...) {
        ++_failed;
        KL_LOG_MESSAGE(1, kLogKey, "Handling a message from process %d failed: %@",
                       static_cast<int64_t>(peer.pid), currentExceptionError().localizedDescription());
        return;
    }
    // A handler that returns no reply still counts as served; the client just sees the connection
    // close.
    if (reply && !connection.reply(*reply, &error)) {
        ++_failed;
        KL_LOG_MESSAGE(1, kLogKey, "The reply to process %d was not delivered: %@",
                       static_cast<int64_t>(peer.pid), error.localizedDescription());
        return;
    }
    ++_served;
}

} // namespace kl
