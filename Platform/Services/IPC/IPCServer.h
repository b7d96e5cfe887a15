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

// The daemon's side. One poll loop accepts, checks who each client is before anything of it is read, and
// reads every client's frame without blocking, each against its own deadline. The loop is run by one of a
// few threads at a time: the thread that has read a whole message hands the loop to an idle one and runs
// the handler itself, then writes its reply, if any, without blocking, so that nothing stands between a
// client's frame and its answer but the handler. At most `workers` handlers run at once, and one more thread
// always runs the loop. A reply the client does not take at once is the loop's to write, against a
// deadline. So no number of clients that connect and send nothing, or send or read slowly, holds up the
// others. A refused peer, a malformed frame or a failing handler is logged and that connection closed; the
// server goes on.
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
    struct Client {
        // Handed: its message went to a handler, which has the connection and the slot now.
        enum class State { Reading, Handed, Writing };

        uint64_t id = 0;
        std::unique_ptr<IPCServerConnection> connection;
        uid_t uid = 0;
        State state = State::Reading;
        IPCChannel::Clock::time_point deadline;
        uint8_t prefix[4] = {};
        size_t prefixRead = 0;
        uint32_t bodySize = 0;
        Data body;
        Data reply;
        size_t written = 0;

        const IPCPeerCredentials& peer() const { return connection->peer(); }
        int fd() const { return connection->descriptor(); }
    };
    // A whole message and its connection (and its user's slot), which the handler's thread owns.
    struct Job {
        Dictionary message;
        std::unique_ptr<IPCServerConnection> connection;
    };
    // A reply the client did not take at once: the rest is the loop's to write.
    struct Unsent {
        std::unique_ptr<IPCServerConnection> connection;
        Data reply;
        size_t written = 0;
    };

    IPCServer(std::unique_ptr<IPCListener> listener, Admit admit, Handler handler, size_t workers);
    // Each thread's life: runs the loop when nobody does, else a waiting message's handler.
    void run();
    // Runs the loop until this thread has a message to handle (the loop is handed on then), or until the
    // server stops or the loop fails (none).
    std::optional<Job> lead();
    // The message read this round for this thread to handle, when a handler may start (the loop is handed
    // on then); otherwise it waits for one.
    std::optional<Job> handOver();
    // Closes the connections whose deadline has passed.
    void dropLate();
    void acceptAll();
    // False when the client is finished with (its connection is closed then).
    bool readFrom(Client& client);
    bool writeTo(Client& client);
    void drop(std::map<uint64_t, Client>::iterator found);
    // A connection of the user may be taken on (counted then); its slot is given back when it is done with,
    // by the loop or by the handler's thread.
    bool takeSlot(uid_t uid);
    void releaseSlot(uid_t uid);
    // Takes the replies the handlers could not write whole.
    void collectUnsent();
    void work(Job job);
    // The handler's reply for the job, or none; nullopt-and-failed when it threw or cannot be encoded.
    std::optional<Data> handle(const Job& job, bool* failed);
    void wake();

    std::unique_ptr<IPCListener> _listener;
    Admit _admit;
    Handler _handler;
    std::atomic<uint64_t> _served{0};
    std::atomic<uint64_t> _refused{0};
    std::atomic<uint64_t> _failed{0};
    const size_t _maxHandlers;
    int _wake = -1;

    // The loop's alone, whichever thread runs it (it is handed on under _mutex).
    std::map<uint64_t, Client> _clients;
    std::vector<Job> _whole; // read this round, for a handler
    uint64_t _nextID = 1;
    uint64_t _overLimit = 0;
    IPCChannel::Clock::time_point _acceptPausedUntil{};

    std::mutex _slotsMutex;
    std::map<uid_t, size_t> _perUser;
    size_t _connections = 0;

    std::mutex _mutex;
    std::condition_variable _available;
    bool _leading = false; // a thread runs the loop
    size_t _handling = 0;  // handlers running
    std::deque<Job> _messages;
    std::vector<Unsent> _unsent;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

} // namespace kl
