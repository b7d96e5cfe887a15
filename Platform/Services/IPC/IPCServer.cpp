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

Error posixFailure(IPCErrorCode code, const std::string& description, int number) {
    const Error posix = kl_posixErrorWithCode(number);
    return ipcError(code, description + ": " + posix.localizedDescription(), &posix);
}

// 1, 10, 100, …: how often a flood of the same refusal is logged.
bool isPowerOfTen(uint64_t count) {
    while (count >= 10 && count % 10 == 0)
        count /= 10;
    return count == 1;
}

} // namespace

struct IPCServer::Client {
    enum class State { Reading, Handling, Writing };

    uint64_t id = 0;
    // With a worker while Handling: the entry then only holds the user's slot.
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

IPCServer::IPCServer(std::unique_ptr<IPCListener> listener, Admit admit, Handler handler)
    : _listener(std::move(listener))
    , _admit(std::move(admit))
    , _handler(std::move(handler))
    , _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

std::unique_ptr<IPCServer> IPCServer::start(std::unique_ptr<IPCListener> listener, Admit admit,
                                            Handler handler, size_t workers) {
    auto server =
        std::unique_ptr<IPCServer>(new IPCServer(std::move(listener), std::move(admit), std::move(handler)));
    for (size_t index = 0; index < std::max<size_t>(workers, 1); ++index)
        server->_workers.emplace_back([raw = server.get()] { raw->workLoop(); });
    server->_loop = std::thread([raw = server.get()] { raw->loop(); });
    return server;
}

IPCServer::~IPCServer() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        _messages.clear(); // not started: their connections close with the loop
    }
    _available.notify_all();
    wake();
    if (_loop.joinable())
        _loop.join();
    for (auto& worker : _workers)
        worker.join();
    if (_wake >= 0)
        ::close(_wake);
}

IPCServer::Admit IPCServer::admitRootAnd(std::vector<uid_t> users) {
    return [users = std::move(users)](const IPCPeerCredentials& peer) {
        return peer.uid == 0 || std::find(users.begin(), users.end(), peer.uid) != users.end();
    };
}

IPCServer::Counts IPCServer::counts() const {
    return Counts{_served.load(), _refused.load(), _failed.load()};
}

void IPCServer::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_wake, &one, sizeof one);
}

void IPCServer::loop() {
    std::map<uint64_t, Client> clients;
    const auto drop = [&](std::map<uint64_t, Client>::iterator found) {
        auto count = _perUser.find(found->second.uid);
        if (count != _perUser.end() && --count->second == 0)
            _perUser.erase(count);
        clients.erase(found);
    };
    std::vector<pollfd> entries;
    std::vector<uint64_t> polled;
    for (;;) {
        {
            std::lock_guard lock(_mutex);
            if (_stopping)
                break;
        }
        collectDone(clients);

        entries.clear();
        polled.clear();
        // After a failed accept (out of descriptors, say) the listener rests a moment instead of spinning.
        const bool accepting = IPCChannel::Clock::now() >= _acceptPausedUntil;
        entries.push_back({_listener->descriptor(), static_cast<short>(accepting ? POLLIN : 0), 0});
        entries.push_back({_wake, POLLIN, 0});
        auto next = accepting ? IPCChannel::Clock::time_point::max() : _acceptPausedUntil;
        for (const auto& [id, client] : clients) {
            if (client.state == Client::State::Handling)
                continue;
            entries.push_back({client.fd(),
                               static_cast<short>(client.state == Client::State::Reading ? POLLIN : POLLOUT),
                               0});
            polled.push_back(id);
            next = std::min(next, client.deadline);
        }
        int timeout = -1;
        if (next != IPCChannel::Clock::time_point::max()) {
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
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(_wake, &count, sizeof count);
        }
        for (size_t index = 0; index < polled.size(); ++index) {
            if (!entries[index + 2].revents)
                continue;
            auto found = clients.find(polled[index]);
            if (found == clients.end())
                continue;
            const bool keep = found->second.state == Client::State::Reading ? readFrom(found->second)
                                                                            : writeTo(found->second);
            if (!keep)
                drop(found);
        }
        const auto now = IPCChannel::Clock::now();
        for (auto it = clients.begin(); it != clients.end();) {
            auto current = it++;
            Client& client = current->second;
            if (client.state == Client::State::Handling || now < client.deadline)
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
        if (entries[0].revents) {
            collectDone(clients);
            acceptAll(clients);
        }
    }
    // Stopping: whoever still waits is closed now, not when their deadline comes.
    clients.clear();
    _perUser.clear();
}

void IPCServer::collectDone(std::map<uint64_t, Client>& clients) {
    std::vector<Done> done;
    {
        std::lock_guard lock(_mutex);
        done.swap(_done);
    }
    for (Done& item : done) {
        auto found = clients.find(item.id);
        if (found == clients.end())
            continue;
        Client& client = found->second;
        if (item.connection) {
            client.connection = std::move(item.connection);
            client.state = Client::State::Writing;
            client.reply = std::move(item.reply);
            client.written = item.written;
            client.deadline = IPCChannel::Clock::now() + client.connection->timeout();
            if (writeTo(client))
                continue;
        }
        auto count = _perUser.find(client.uid);
        if (count != _perUser.end() && --count->second == 0)
            _perUser.erase(count);
        clients.erase(found);
    }
}

void IPCServer::acceptAll(std::map<uint64_t, Client>& clients) {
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
        if (_admit && !_admit(peer)) {
            const uint64_t refused = ++_refused;
            if (isPowerOfTen(refused))
                KL_LOG_MESSAGE(1, kLogKey, "Refused a connection from process %d of user %u (%u so far)",
                               static_cast<int64_t>(peer.pid), static_cast<uint64_t>(peer.uid), refused);
            continue;
        }
        size_t& ofUser = _perUser[peer.uid];
        if (ofUser >= kMaxConnectionsPerUser || clients.size() >= kMaxConnections) {
            ++_failed;
            if (isPowerOfTen(++_overLimit))
                KL_LOG_MESSAGE(
                    1, kLogKey,
                    "Too many connections wait; closed the one of process %d of user %u (%u so far)",
                    static_cast<int64_t>(peer.pid), static_cast<uint64_t>(peer.uid), _overLimit);
            if (ofUser == 0)
                _perUser.erase(peer.uid);
            continue;
        }
        ++ofUser;
        Client client;
        client.id = _nextID++;
        client.uid = peer.uid;
        client.deadline = IPCChannel::Clock::now() + connection->timeout();
        client.connection = std::move(connection);
        const uint64_t id = client.id;
        auto [placed, inserted] = clients.emplace(id, std::move(client));
        // It may have sent its frame already.
        if (!readFrom(placed->second)) {
            auto count = _perUser.find(peer.uid);
            if (count != _perUser.end() && --count->second == 0)
                _perUser.erase(count);
            clients.erase(placed);
        }
    }
}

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
            const size_t have = client.body.size();
            wanted = std::min<size_t>(client.bodySize - have, kReadPiece);
            client.body.resize(have + wanted);
            into = client.body.data() + have;
        }
        const ssize_t got = ::recv(client.fd(), into, wanted, MSG_DONTWAIT);
        const int failure = errno;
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
        client.state = Client::State::Handling;
        {
            std::lock_guard lock(_mutex);
            _messages.push_back(Job{client.id, std::move(*message), std::move(client.connection)});
        }
        _available.notify_one();
        return true;
    }
}

bool IPCServer::writeTo(Client& client) {
    while (client.written < client.reply.size()) {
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

void IPCServer::workLoop() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(_mutex);
            _available.wait(lock, [this] { return _stopping || !_messages.empty(); });
            if (_stopping)
                return;
            job = std::move(_messages.front());
            _messages.pop_front();
        }
        bool failed = false;
        auto reply = handle(job, &failed);
        Done done{job.id, nullptr, {}, 0};
        if (failed) {
            ++_failed;
        } else if (!reply) {
            ++_served;
        } else {
            // Written here, without blocking: the socket's buffer takes a reply of usual size whole, and the
            // client hears it without waiting for the loop. What does not fit is the loop's to write.
            Client client;
            client.connection = std::move(job.connection);
            client.reply = std::move(*reply);
            if (writeTo(client)) {
                done.connection = std::move(client.connection);
                done.reply = std::move(client.reply);
                done.written = client.written;
            }
        }
        job.connection.reset(); // closed before the loop hears of it: nothing more goes to this client
        {
            std::lock_guard lock(_mutex);
            _done.push_back(std::move(done));
        }
        wake();
    }
}

} // namespace kl
