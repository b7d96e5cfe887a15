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
// the handler and write its reply, if any, straight away without blocking (the client waits for nothing but
// its handler); a reply the client does not take at once goes back to the loop, which writes the rest
// against a deadline. So no number of clients that connect and send nothing, or send or read slowly, holds
// up the others. A refused peer, a malformed frame or a failing handler is logged and that connection
// closed; the server goes on.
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
    // A whole message and its connection, which the worker owns while the handler runs.
    struct Job {
        uint64_t id = 0;
        Dictionary message;
        std::unique_ptr<IPCServerConnection> connection;
    };
    // What a worker tells the loop: the connection is finished with (its slot is free), or the rest of its
    // reply is the loop's to write.
    struct Done {
        uint64_t id = 0;
        std::unique_ptr<IPCServerConnection> connection; // none: finished with
        Data reply;
        size_t written = 0;
    };

    IPCServer(std::unique_ptr<IPCListener> listener, Admit admit, Handler handler);
    void loop();
    void acceptAll(std::map<uint64_t, Client>& clients);
    // False when the client is finished with (its connection is closed then).
    bool readFrom(Client& client);
    bool writeTo(Client& client);
    // Takes what the workers finished; before accepting too, so that a finished client's slot is free.
    void collectDone(std::map<uint64_t, Client>& clients);
    void workLoop();
    // The handler's reply for the job, or none; nullopt-and-failed when it threw or cannot be encoded.
    std::optional<Data> handle(const Job& job, bool* failed);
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
