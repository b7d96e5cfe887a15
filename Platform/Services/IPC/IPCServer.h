#pragma once

#include "Platform/Services/IPC/IPCListener.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kl {

// The daemon's side. One thread accepts, checks who each client is before anything of it is read, and reads
// every client's frame without blocking, each against its own deadline; a few workers hand whole messages to
// the handler; the loop writes the handler's reply, if any. So no number of clients that connect and send
// nothing, or send slowly, holds up the others. A refused peer, a malformed frame or a failing handler is
// logged and that connection closed; the server goes on.
class IPCServer {
public:
    using Admit = std::function<bool(const IPCPeerCredentials& peer)>;
    // The reply to write, or nullopt for a message that gets none.
    using Handler =
        std::function<std::optional<Dictionary>(const Dictionary& message, const IPCPeerCredentials& peer)>;

    static std::unique_ptr<IPCServer> start(std::unique_ptr<IPCListener> listener, Admit admit,
                                            Handler handler, size_t workers = 4);
    // Stops accepting, closes every connection that waits at once, and waits for the handlers that run.
    ~IPCServer();

    // Connections beyond these are closed at once (logged): one user cannot take every slot.
    static constexpr size_t kMaxConnectionsPerUser = 16;
    static constexpr size_t kMaxConnections = 256;
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Root and the given users (the owner of the world).
    static Admit admitRootAnd(std::vector<uid_t> users);

    const IPCListener& listener() const { return *_listener; }
    // What happened so far, for the daemon's status and for tests.
    struct Counts {
        uint64_t served = 0;
        uint64_t refused = 0;
        uint64_t failed = 0; // malformed frames, timeouts, failed replies, connections over the limits
    };
    Counts counts() const;

private:
    struct Client;
    struct Job {
        uint64_t id = 0;
        Dictionary message;
        IPCPeerCredentials peer;
        IPCFrameLimits limits;
    };
    struct Done {
        uint64_t id = 0;
        std::optional<Data> reply;
        bool failed = false;
    };

    IPCServer(std::unique_ptr<IPCListener> listener, Admit admit, Handler handler);
    void loop();
    void acceptAll(std::map<uint64_t, Client>& clients);
    // False when the client is finished with (its connection is closed then).
    bool readFrom(Client& client);
    bool writeTo(Client& client);
    void workLoop();
    void wake();

    std::unique_ptr<IPCListener> _listener;
    Admit _admit;
    Handler _handler;
    std::atomic<uint64_t> _served{0};
    std::atomic<uint64_t> _refused{0};
    std::atomic<uint64_t> _failed{0};
    int _wake = -1;
    uint64_t _nextID = 1;
    std::map<uid_t, size_t> _perUser;                   // the loop's alone
    uint64_t _overLimit = 0;                            // the loop's alone
    IPCChannel::Clock::time_point _acceptPausedUntil{}; // the loop's alone

    std::mutex _mutex;
    std::condition_variable _available;
    std::deque<Job> _messages;
    std::vector<Done> _done;
    bool _stopping = false;
    std::thread _loop;
    std::vector<std::thread> _workers;
};

} // namespace kl
