/*
 * Serves framed requests over a Unix socket with a fixed pool of threads that take turns at one
 * poll loop. The thread leading the loop accepts clients, checks and limits them, and collects
 * their frames without blocking. When a message is whole, that thread gives up the lead and
 * handles it itself while an idle one carries on polling; with every handler busy, messages queue
 * instead. A reply that the socket does not take at once goes back to the loop for writing. The
 * mutex guards the queues and the lead, while the client map and whatever else the loop alone uses
 * is passed on with the lead.
 */
#include "Platform/Services/IPC/IPCServer.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/IPC/IPCError.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kl {

namespace {

constexpr char kLogKey[] = "IPCServer";
// A frame's body is taken in pieces of this size, so that a length alone reserves no memory.
constexpr size_t kReadPiece = 64 * 1024;

// Takes the error number as an argument because building the strings could change errno; callers
// save it right after the failed call.
Error posixFailure(IPCErrorCode code, const std::string& description, int number) {
    const Error posix = kl_posixErrorWithCode(number);
    return ipcError(code, description + ": " + posix.localizedDescription(), &posix);
}

// 1, 10, 100, …: how often a flood of the same refusal is logged.
bool isPowerOfTen(uint64_t count) {
    // Trailing zeros are stripped: 1000 ends at 1 and counts, 20 ends at 2 and 110 at 11, which do
    // not. Zero skips the loop and gives false.
    while (count >= 10 && count % 10 == 0)
        count /= 10;
    return count == 1;
}

} // namespace

// A worker count of 0 is raised to 1, since with no handler allowed a whole message would stay
// queued for good.
IPCServer::IPCServer(std::unique_ptr<IPCListener> listener, Admit admit, Handler handler, size_t workers)
    : _listener(std::move(listener))
    , _admit(std::move(admit))
    , _handler(std::move(handler))
    , _maxHandlers(std::max<size_t>(workers, 1))
    , _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The threads start only after the constructor is done, because run() uses all the members at
// once. With workers = 4, five threads start. They hold a raw pointer, which stays valid because
// the destructor joins them before any member goes away.
std::unique_ptr<IPCServer> IPCServer::start(std::unique_ptr<IPCListener> listener, Admit admit,
                                            Handler handler, size_t workers) {
    auto server = std::unique_ptr<IPCServer>(
        new IPCServer(std::move(listener), std::move(admit), std::move(handler), workers));
    // One thread more than handlers may run: there is always one for the loop.
    for (size_t index = 0; index <= server->_maxHandlers; ++index)
        server->_threads.emplace_back([raw = server.get()] { raw->run(); });
    return server;
}

// Waits for handlers that are already running, so a handler that never returns blocks destruction.
// The flag is set under the mutex so that no thread can miss it between testing its condition and
// going to sleep. Idle threads need the notify, whereas the leader sits in poll and needs the
// eventfd. Only after the joins may the eventfd be closed.
IPCServer::~IPCServer() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        _messages.clear(); // not started: their connections close now
    }
    _available.notify_all();
    wake();
    for (auto& thread : _threads)
        thread.join();
    if (_wake >= 0)
        ::close(_wake);
}

// The list is moved into the returned callable, so later changes to the caller's vector have no
// effect. An empty list admits root alone.
IPCServer::Admit IPCServer::admitRootAnd(std::vector<uid_t> users) {
    return [users = std::move(users)](const IPCPeerCredentials& peer) {
        return peer.uid == 0 || std::find(users.begin(), users.end(), peer.uid) != users.end();
    };
}

// The three numbers are loaded one after another, so under load they need not belong to the same
// instant.
IPCServer::Counts IPCServer::counts() const {
    return Counts{_served.load(), _refused.load(), _failed.load()};
}

// The eventfd keeps a counter, so a wake sent while the leader is not in poll is still there when
// it next polls. A failed write on a full counter loses nothing, as the descriptor is readable
// then anyway.
void IPCServer::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_wake, &one, sizeof one);
}

// The body of each thread. The mutex is held here except while leading or handling. A thread that
// finishes a job tests the condition again itself, so a message queued while all handlers were
// busy is picked up without a further notify.
void IPCServer::run() {
    std::unique_lock lock(_mutex);
    for (;;) {
        _available.wait(lock, [this] {
            return _stopping || !_leading || (!_messages.empty() && _handling < _maxHandlers);
        });
        if (_stopping)
            return;
        std::optional<Job> job;
        // A missing leader comes before queued messages: without one, no client would be read,
        // accepted or timed out.
        if (!_leading) {
            _leading = true;
            lock.unlock();
            // A job returned from here was already counted in _handling by handOver(), so the
            // decrement below fits both branches. When there is none, _leading stays true, which
            // keeps other threads from starting the loop again.
            job = lead();
            lock.lock();
            if (!job)
                return; // stopping, or the loop failed: then nobody runs it again
        } else {
            job = std::move(_messages.front());
            _messages.pop_front();
            ++_handling;
        }
        lock.unlock();
        work(std::move(*job));
        lock.lock();
        --_handling;
    }
}

// A slot stands for one open connection and is held from accept until close, through reading,
// handling and writing. The leader and the handlers both change the counts, hence a mutex of their
// own; it is never taken while _mutex is held.
bool IPCServer::takeSlot(uid_t uid) {
    std::lock_guard lock(_slotsMutex);
    size_t& ofUser = _perUser[uid];
    if (ofUser >= kMaxConnectionsPerUser || _connections >= kMaxConnections) {
        // The lookup above creates an entry of 0 for a new user. If the total limit refuses that
        // user, the entry has to go, or the map would grow with each new uid turned away.
        if (ofUser == 0)
            _perUser.erase(uid);
        return false;
    }
    ++ofUser;
    ++_connections;
    return true;
}

void IPCServer::releaseSlot(uid_t uid) {
    std::lock_guard lock(_slotsMutex);
    auto count = _perUser.find(uid);
    if (count == _perUser.end())
        return; // the server stopped and forgot them all
    if (--count->second == 0)
        _perUser.erase(count);
    --_connections;
}

// A client in state Handed has passed its connection to a job, and the slot went along; work()
// releases it later. Releasing it here too would count it twice. The stored uid is used because
// the connection may have been moved out.
void IPCServer::drop(std::map<uint64_t, Client>::iterator found) {
    if (found->second.state != Client::State::Handed)
        releaseSlot(found->second.uid);
    _clients.erase(found);
}

// Runs rounds of polling until there is a message for this thread, or returns nothing when the
// server stops or poll fails. Each round starts with the unsent replies, so one that was queued
// during a change of leader is found by the next leader even if its wake was already consumed.
std::optional<IPCServer::Job> IPCServer::lead() {
    std::vector<pollfd> entries;
    std::vector<uint64_t> polled;
    for (;;) {
        {
            std::lock_guard lock(_mutex);
            if (_stopping)
                break;
        }
        collectUnsent();
        dropLate();

        entries.clear();
        polled.clear();
        // After a failed accept (out of descriptors, say) the listener rests a moment instead of spinning.
        const bool accepting = IPCChannel::Clock::now() >= _acceptPausedUntil;
        // The listener is entry 0 and the eventfd entry 1, so the client polled[i] belongs to
        // entry i + 2. Both vectors have to be filled in the same order.
        entries.push_back({_listener->descriptor(), static_cast<short>(accepting ? POLLIN : 0), 0});
        entries.push_back({_wake, POLLIN, 0});
        auto next = accepting ? IPCChannel::Clock::time_point::max() : _acceptPausedUntil;
        for (const auto& [id, client] : _clients) {
            entries.push_back({client.fd(),
                               static_cast<short>(client.state == Client::State::Reading ? POLLIN : POLLOUT),
                               0});
            polled.push_back(id);
            next = std::min(next, client.deadline);
        }
        int timeout = -1;
        if (next != IPCChannel::Clock::time_point::max()) {
            // The cast drops fractions, so 1 ms is added: with 7.4 ms left poll waits 8, and with
            // 0.4 ms left it waits 1 rather than spinning on 0. A deadline passed by 3.2 ms gives
            // -2, which is clamped to 0, as a negative timeout would wait forever.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - IPCChannel::Clock::now())
                    .count() +
                1;
            timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
        }
        if (::poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR) {
            KL_LOG_MESSAGE(1, kLogKey, "Waiting for clients failed: %@",
                           kl_posixErrorWithCode(errno).localizedDescription());
            break;
        }
        if (entries[1].revents) {
            // Reading resets the counter; otherwise poll would return at once in every round. The
            // work behind the wake is looked for at the top of the next round.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(_wake, &count, sizeof count);
        }
        // A whole message is handled at once: what else poll reported is still ready for the next round
        // (poll reports a state, not an event), and deadlines are looked at at the start of every round.
        for (size_t index = 0; index < polled.size(); ++index) {
            if (!entries[index + 2].revents)
                continue;
            auto found = _clients.find(polled[index]);
            if (found == _clients.end())
                continue;
            const bool keep = found->second.state == Client::State::Reading ? readFrom(found->second)
                                                                            : writeTo(found->second);
            if (!keep || found->second.state == Client::State::Handed)
                drop(found);
            if (auto job = handOver())
                return job;
        }
        if (entries[0].revents) {
            acceptAll();
            if (auto job = handOver())
                return job;
        }
    }
    // Stopping (or the loop failed): whoever still waits is closed now, not when their deadline comes.
    _clients.clear();
    _whole.clear();
    {
        // Handlers may still be running with slots of their own. Their releaseSlot() then finds no
        // entry and leaves the total at 0 instead of taking it below.
        std::lock_guard lock(_slotsMutex);
        _perUser.clear();
        _connections = 0;
    }
    return std::nullopt;
}

// Moves finished messages to the shared queue in order of arrival and decides whether this thread
// stays leader. With one of two handlers busy, it takes the front job, raises _handling to 2 and
// gives up the lead; with both busy, it gets nothing and keeps polling. Once the mutex is
// released, another thread may own the client map, so the caller must return without touching it.
std::optional<IPCServer::Job> IPCServer::handOver() {
    if (_whole.empty())
        return std::nullopt;
    std::unique_lock lock(_mutex);
    if (_stopping) {
        _whole.clear(); // not started: closed now
        return std::nullopt;
    }
    for (Job& job : _whole)
        _messages.push_back(std::move(job));
    _whole.clear();
    if (_handling >= _maxHandlers)
        return std::nullopt; // it waits for a handler to finish; the loop goes on here
    // This thread handles the first, and an idle one takes the loop over (and the others, if any).
    Job mine = std::move(_messages.front());
    _messages.pop_front();
    ++_handling;
    _leading = false;
    const bool more = !_messages.empty();
    lock.unlock();
    // Idle threads all wait on the same condition, so any single one can take over the lead. With
    // messages left over, more are woken to handle those too.
    if (more)
        _available.notify_all();
    else
        _available.notify_one();
    return mine;
}

// A deadline is a fixed point in time, set at accept for reading and in collectUnsent() for
// writing. Bytes that trickle in do not extend it.
void IPCServer::dropLate() {
    const auto now = IPCChannel::Clock::now();
    for (auto it = _clients.begin(); it != _clients.end();) {
        // The iterator moves on before drop() erases the current entry; erasing from a map leaves
        // the other iterators valid.
        auto current = it++;
        Client& client = current->second;
        if (now < client.deadline)
            continue;
        ++_failed;
        const Error error =
            ipcError(IPCErrorCode::TimedOut,
                     client.state == Client::State::Reading
                         ? "“" + client.connection->peerName() + "” sent no whole frame in time"
                         : "“" + client.connection->peerName() + "” took no reply in time");
        if (client.state == Client::State::Reading)
            KL_LOG_MESSAGE(1, kLogKey, "Refused a message from process %d: %@",
                           static_cast<int64_t>(client.peer().pid), error.localizedDescription());
        else
            KL_LOG_MESSAGE(1, kLogKey, "The reply to process %d was not delivered: %@",
                           static_cast<int64_t>(client.peer().pid), error.localizedDescription());
        drop(current);
    }
}

// Takes over replies that work() could not write whole. No slot is taken, as the connection still
// has the one from its accept. The list is swapped out under the lock so that no socket is written
// while handlers wait for the mutex.
void IPCServer::collectUnsent() {
    std::vector<Unsent> unsent;
    {
        std::lock_guard lock(_mutex);
        unsent.swap(_unsent);
    }
    for (Unsent& item : unsent) {
        Client client;
        client.id = _nextID++;
        client.uid = item.connection->peer().uid;
        client.state = Client::State::Writing;
        client.deadline = IPCChannel::Clock::now() + item.connection->timeout();
        client.connection = std::move(item.connection);
        client.reply = std::move(item.reply);
        client.written = item.written;
        auto [placed, inserted] = _clients.emplace(client.id, std::move(client));
        // Tried at once, because the client may have read on since the handler's attempt; poll
        // then only watches what still does not fit.
        if (!writeTo(placed->second))
            drop(placed);
    }
}

void IPCServer::acceptAll() {
    for (;;) {
        Error error;
        auto connection = _listener->acceptPending(&error);
        if (!connection) {
            if (!error.domain().empty()) {
                KL_LOG_MESSAGE(1, kLogKey, "%@", error.localizedDescription());
                _acceptPausedUntil = IPCChannel::Clock::now() + std::chrono::milliseconds(100);
            }
            return;
        }
        // Who it is, before anything of it is read.
        const IPCPeerCredentials peer = connection->peer();
        // Only the leader calls this, so one call runs at a time. With an empty callable, each
        // peer goes on to the slot check.
        if (_admit && !_admit(peer)) {
            const uint64_t refused = ++_refused;
            if (isPowerOfTen(refused))
                KL_LOG_MESSAGE(1, kLogKey, "Refused a connection from process %d of user %u (%u so far)",
                               static_cast<int64_t>(peer.pid), static_cast<uint64_t>(peer.uid), refused);
            continue;
        }
        if (!takeSlot(peer.uid)) {
            ++_failed;
            if (isPowerOfTen(++_overLimit))
                KL_LOG_MESSAGE(
                    1, kLogKey,
                    "Too many connections wait; closed the one of process %d of user %u (%u so far)",
                    static_cast<int64_t>(peer.pid), static_cast<uint64_t>(peer.uid), _overLimit);
            continue;
        }
        Client client;
        client.id = _nextID++;
        client.uid = peer.uid;
        client.deadline = IPCChannel::Clock::now() + connection->timeout();
        client.connection = std::move(connection);
        const uint64_t id = client.id;
        auto [placed, inserted] = _clients.emplace(id, std::move(client));
        // It may have sent its frame already; then it is handled first, and the rest are taken next round.
        if (!readFrom(placed->second) || placed->second.state == Client::State::Handed)
            drop(placed);
        if (!_whole.empty())
            return;
    }
}

// Returns false when the client is to be dropped, and true when it should wait for more or its
// message is whole, which the state Handed tells apart. Progress is kept in the client, so a frame
// may arrive in any number of pieces over many rounds.
bool IPCServer::readFrom(Client& client) {
    const auto refuse = [&](const Error& error) {
        ++_failed;
        KL_LOG_MESSAGE(1, kLogKey, "Refused a message from process %d: %@",
                       static_cast<int64_t>(client.peer().pid), error.localizedDescription());
        return false;
    };
    const std::string& name = client.connection->peerName();
    const size_t limit = client.connection->limits().maxFrameBytes;
    for (;;) {
        uint8_t* into;
        size_t wanted;
        const bool inPrefix = client.prefixRead < sizeof client.prefix;
        if (inPrefix) {
            into = client.prefix + client.prefixRead;
            wanted = sizeof client.prefix - client.prefixRead;
        } else {
            // At most the rest of this frame is asked for. A body of 100000 bytes is read as 65536
            // and then 34464 if the socket has it all, and memory grows only as the data comes.
            const size_t have = client.body.size();
            wanted = std::min<size_t>(client.bodySize - have, kReadPiece);
            client.body.resize(have + wanted);
            into = client.body.data() + have;
        }
        const ssize_t got = ::recv(client.fd(), into, wanted, MSG_DONTWAIT);
        const int failure = errno;
        // The buffer was enlarged before the read and is cut back to what came: if 1000 of 65536
        // bytes arrived, 64536 are removed again, and after an error all of them are. The size of
        // the body thus tells how much was read.
        if (!inPrefix)
            client.body.resize(client.body.size() - wanted + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        if (got == 0) {
            // Gone before a single byte (a probe whether anybody listens): nothing to report.
            if (client.prefixRead == 0)
                return false;
            return refuse(ipcError(IPCErrorCode::ReceiveFailed,
                                   "“" + name + "” closed the connection in the middle of a frame"));
        }
        if (got < 0) {
            if (failure == EAGAIN || failure == EINTR)
                return true;
            return refuse(
                posixFailure(IPCErrorCode::ReceiveFailed, "Could not receive from “" + name + "”", failure));
        }
        if (inPrefix) {
            client.prefixRead += static_cast<size_t>(got);
            if (client.prefixRead < sizeof client.prefix)
                continue;
            const uint8_t* p = client.prefix;
            // The length is big-endian: the bytes 00 01 86 A0 mean 100000. It is checked against
            // zero and the limit before any of the body is read.
            client.bodySize =
                (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
            if (client.bodySize == 0)
                return refuse(
                    ipcError(IPCErrorCode::MalformedFrame, "An empty frame came from “" + name + "”"));
            if (client.bodySize > limit)
                return refuse(ipcError(IPCErrorCode::FrameTooLarge,
                                       "A frame of " + std::to_string(client.bodySize) +
                                           " bytes came from “" + name + "”, more than the " +
                                           std::to_string(limit) + " allowed"));
            continue;
        }
        if (client.body.size() < client.bodySize)
            continue;
        Error error;
        auto message = decodeIPCFrameBody(client.body, client.connection->limits(), &error);
        client.body = Data();
        if (!message)
            return refuse(error);
        client.state = Client::State::Handed;
        // The connection leaves the client here, so peer() and fd() must not be used on it
        // afterwards; the caller sees Handed and drops the entry.
        _whole.push_back(Job{std::move(*message), std::move(client.connection)});
        return true;
    }
}

// Returns true only while part of the reply is still to be sent. False means finished, delivered
// or not, and the matching counter has been raised already. The written count lets a later call go
// on where this one stopped.
bool IPCServer::writeTo(Client& client) {
    while (client.written < client.reply.size()) {
        // MSG_NOSIGNAL turns a client that has gone into an ordinary error; without it, SIGPIPE
        // could end the whole process.
        const ssize_t sent = ::send(client.fd(), client.reply.data() + client.written,
                                    client.reply.size() - client.written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client.written += static_cast<size_t>(sent);
            continue;
        }
        const int failure = errno;
        if (sent < 0 && (failure == EAGAIN || failure == EINTR))
            return true;
        ++_failed;
        const Error error = posixFailure(
            IPCErrorCode::SendFailed, "Could not send to “" + client.connection->peerName() + "”", failure);
        KL_LOG_MESSAGE(1, kLogKey, "The reply to process %d was not delivered: %@",
                       static_cast<int64_t>(client.peer().pid), error.localizedDescription());
        return false;
    }
    ++_served;
    return false; // delivered: the connection is done
}

// An empty result with `failed` unset means that the handler wants no reply, which counts as
// served. No lock is held during the call, and several threads may be in the handler at the same
// time.
std::optional<Data> IPCServer::handle(const Job& job, bool* failed) {
    const IPCPeerCredentials& peer = job.connection->peer();
    try {
        const auto reply = _handler(job.message, peer);
        if (!reply)
            return std::nullopt;
        Error error;
        auto frame = encodeIPCFrame(*reply, job.connection->limits(), &error);
        if (!frame) {
            *failed = true;
            KL_LOG_MESSAGE(1, kLogKey, "The reply to process %d was not delivered: %@",
                           static_cast<int64_t>(peer.pid), error.localizedDescription());
        }
        return frame;
    } catch (...) {
        *failed = true;
        KL_LOG_MESSAGE(1, kLogKey, "Handling a message from process %d failed: %@",
                       static_cast<int64_t>(peer.pid), currentExceptionError().localizedDescription());
        return std::nullopt;
    }
}

// Runs the handler and sees the connection to its end: closed here, or passed to the loop along
// with its slot. The uid is copied first because the connection may be gone by the time the slot
// is released.
void IPCServer::work(Job job) {
    const uid_t uid = job.connection->peer().uid;
    bool failed = false;
    auto reply = handle(job, &failed);
    if (failed) {
        ++_failed;
    } else if (!reply) {
        ++_served;
    } else {
        // Written here, without blocking: the socket's buffer takes a reply of usual size whole. What does
        // not fit is the loop's to write, so that a client that does not read holds up no handler.
        Client client;
        client.connection = std::move(job.connection);
        client.reply = std::move(*reply);
        if (writeTo(client)) {
            {
                std::lock_guard lock(_mutex);
                _unsent.push_back(
                    Unsent{std::move(client.connection), std::move(client.reply), client.written});
            }
            // The wake comes after the reply is queued; the other way round, the leader could
            // look, find nothing and go back to sleep.
            wake();
            return; // the slot goes with it
        }
    }
    job.connection.reset(); // closed: nothing more goes to this client
    releaseSlot(uid);
}

} // namespace kl
