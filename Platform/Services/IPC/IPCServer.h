#pragma once

#include "Platform/Services/IPC/IPCListener.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kl {

// The daemon's side: one thread accepts and checks who each client is before anything of it is read; a few
// workers then read its one frame, hand it to the handler and write the handler's reply, if any, so that a
// slow client (one that connects and sends nothing, or waits for a long check) never holds up the others. A
// refused peer, a malformed frame or a failing handler is logged and that connection closed; the server goes
// on.
class IPCServer {
public:
    using Admit = std::function<bool(const IPCPeerCredentials& peer)>;
    // The reply to write, or nullopt for a message that gets none.
    using Handler =
        std::function<std::optional<Dictionary>(const Dictionary& message, const IPCPeerCredentials& peer)>;

    static std::unique_ptr<IPCServer> start(std::unique_ptr<IPCListener> listener, Admit admit,
                                            Handler handler, size_t workers = 4);
    ~IPCServer(); // stops accepting and lets the connections in hand finish

    // Connections waiting for a worker beyond this are closed at once (logged).
    static constexpr size_t kMaxWaiting = 64;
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
    void acceptLoop();
    void workLoop();
    void serve(IPCServerConnection& connection);

    std::unique_ptr<IPCListener> _listener;
    Admit _admit;
    Handler _handler;
    std::atomic<uint64_t> _served{0};
    std::atomic<uint64_t> _refused{0};
    std::atomic<uint64_t> _failed{0};
    std::mutex _mutex;
    std::condition_variable _available;
    std::deque<std::unique_ptr<IPCServerConnection>> _waiting;
    bool _stopping = false;
    std::thread _acceptor;
    std::vector<std::thread> _workers;
};

} // namespace kl
