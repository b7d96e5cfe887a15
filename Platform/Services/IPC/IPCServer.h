#pragma once

#include "Platform/Services/IPC/IPCListener.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kl {

// The daemon's side: a thread that accepts one client after another, checks who it is before reading
// anything, reads its one frame, hands it to the handler and writes the handler's reply, if any. A refused
// peer, a malformed frame or a failing handler is logged and that connection closed; the server goes on.
class IPCServer {
public:
    using Admit = std::function<bool(const IPCPeerCredentials& peer)>;
    // The reply to write, or nullopt for a message that gets none.
    using Handler =
        std::function<std::optional<Dictionary>(const Dictionary& message, const IPCPeerCredentials& peer)>;

    static std::unique_ptr<IPCServer> start(std::unique_ptr<IPCListener> listener, Admit admit,
                                            Handler handler);
    ~IPCServer(); // stops accepting and waits for the connection in hand
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Root and the given users (the owner of the world).
    static Admit admitRootAnd(std::vector<uid_t> users);

    const IPCListener& listener() const { return *_listener; }
    // What happened so far, for the daemon's status and for tests.
    struct Counts {
        uint64_t served = 0;
        uint64_t refused = 0;
        uint64_t failed = 0; // malformed frames, timeouts, failed replies
    };
    Counts counts() const;

private:
    IPCServer(std::unique_ptr<IPCListener> listener, Admit admit, Handler handler);
    void run();
    void serve(IPCServerConnection& connection);

    std::unique_ptr<IPCListener> _listener;
    Admit _admit;
    Handler _handler;
    std::atomic<uint64_t> _served{0};
    std::atomic<uint64_t> _refused{0};
    std::atomic<uint64_t> _failed{0};
    std::thread _thread;
};

} // namespace kl
