#pragma once

#include "Platform/Services/IPC/IPCListener.h"
#include "Platform/Services/IPC/IPCServer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kl::daemon {

// The daemon's socket: one thread accepts, a few workers serve, so that a slow client (one that connects
// and sends nothing, or waits for a password check) never holds up the others. Each connection: the peer's
// credentials are checked before anything is read, then one frame in, the handler, and its reply if any.
// Refused peers and malformed frames are logged and counted; serving goes on.
class DaemonServer {
public:
    using Handler =
        std::function<std::optional<Dictionary>(const Dictionary& message, const IPCPeerCredentials& peer)>;

    static std::unique_ptr<DaemonServer> start(std::unique_ptr<IPCListener> listener, IPCServer::Admit admit,
                                               Handler handler, size_t workers = 4);
    ~DaemonServer(); // stops accepting, lets the connections in hand finish
    DaemonServer(const DaemonServer&) = delete;
    DaemonServer& operator=(const DaemonServer&) = delete;

    IPCServer::Counts counts() const;
    const IPCListener& listener() const { return *_listener; }

    // Connections waiting for a worker beyond this are closed at once (logged).
    static constexpr size_t kMaxWaiting = 64;

private:
    DaemonServer(std::unique_ptr<IPCListener> listener, IPCServer::Admit admit, Handler handler);
    void acceptLoop();
    void workLoop();
    void serve(IPCServerConnection& connection);

    std::unique_ptr<IPCListener> _listener;
    IPCServer::Admit _admit;
    Handler _handler;
    std::atomic<uint64_t> _served{0}, _refused{0}, _failed{0};
    std::mutex _mutex;
    std::condition_variable _available;
    std::deque<std::unique_ptr<IPCServerConnection>> _waiting;
    bool _stopping = false;
    std::thread _acceptor;
    std::vector<std::thread> _workers;
};

} // namespace kl::daemon
