/*
 * Carries out a one-message exchange over a fresh channel: connect, tie the channel to the
 * interruptor, send, close the sending side and, when a reply is wanted, wait for it and read it.
 * Each step may be replaced by an injected fault, and each has its own timeout, counted from when
 * the step begins. An interruptor shared with another thread can shut the socket down meanwhile;
 * its mutex guards the descriptor and the flag. The default options are process-wide, behind a
 * mutex of their own.
 */
#include "Platform/Services/IPC/IPCConnection.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Services/IPC/IPCError.h"
#include "Platform/Services/World/World.h"

#include <cerrno>
#include <sys/socket.h>

namespace kl {

namespace {

std::mutex& optionsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to shared state, so callers must hold optionsMutex while they use it.
IPCConnection::Options& defaults() {
    static IPCConnection::Options options;
    return options;
}

// Numbers from 1 to 4095 are taken as errno values and all others become EIO: 111 stays 111, while
// 0 or 5000 turns into EIO.
Error injectedError(IPCErrorCode code, std::string_view step, const std::string& path, int64_t number) {
    const Error posix = kl_posixErrorWithCode(number > 0 && number < 4096 ? static_cast<int>(number) : EIO);
    return ipcError(
        code, "Could not " + std::string(step) + " “" + path + "”: " + posix.localizedDescription(), &posix);
}

} // namespace

// Shuts the socket down rather than closing it: a thread waiting in poll wakes up, while the
// descriptor still belongs to the channel. Holding the lock keeps detach, and so the channel's
// close, from happening in between, when the number could already stand for another file. The flag
// is never cleared.
void IPCConnection::Interruptor::interrupt() {
    std::lock_guard lock(_mutex);
    _interrupted = true;
    if (_fd >= 0)
        ::shutdown(_fd, SHUT_RDWR);
}

bool IPCConnection::Interruptor::interrupted() const {
    std::lock_guard lock(_mutex);
    return _interrupted;
}

// Refuses once interrupted, which catches an interruption that came while the channel was still
// connecting and no descriptor was known.
bool IPCConnection::Interruptor::attach(int fd) {
    std::lock_guard lock(_mutex);
    if (_interrupted)
        return false;
    _fd = fd;
    return true;
}

void IPCConnection::Interruptor::detach() {
    std::lock_guard lock(_mutex);
    _fd = -1;
}

IPCConnection::Attachment::Attachment(Interruptor* interruptor, int fd)
    : _interruptor(interruptor) {
    // Without an interruptor nothing can cancel the call, and it counts as attached.
    attached = !_interruptor || _interruptor->attach(fd);
}

// Callers declare the attachment after the channel, so it is destroyed first and the interruptor
// forgets the descriptor before it is closed.
IPCConnection::Attachment::~Attachment() {
    if (_interruptor)
        _interruptor->detach();
}

IPCConnection::IPCConnection(std::filesystem::path socketPath, Options options,
                             std::shared_ptr<world::World> faults)
    : _socketPath(std::move(socketPath))
    , _options(options)
    , _faults(std::move(faults)) {}

IPCConnection::Options IPCConnection::defaultOptions() {
    std::lock_guard lock(optionsMutex());
    return defaults();
}

void IPCConnection::setDefaultOptions(const Options& options) {
    std::lock_guard lock(optionsMutex());
    defaults() = options;
}

// The error code overload keeps a failed lookup from throwing; it then counts as no faults. True
// also guarantees that `_faults` is set, which injected relies on.
bool IPCConnection::faultsPossible() const {
    std::error_code ignored;
    return _faults && std::filesystem::exists(_faults->faultsPath(), ignored);
}

std::optional<int64_t> IPCConnection::injected(bool possible, std::string_view operation) const {
    return possible ? _faults->takeFault("IPC", operation) : std::nullopt;
}

// The interruptor is not attached yet, so an interruption does not shorten the connecting; it
// takes effect once this returns.
std::optional<IPCChannel> IPCConnection::open(bool faultsPossible, Error* error) const {
    if (const auto fault = injected(faultsPossible, "connect")) {
        if (error)
            *error = injectedError(IPCErrorCode::ConnectFailed, "connect to", _socketPath.string(), *fault);
        return std::nullopt;
    }
    return IPCChannel::connect(_socketPath, IPCChannel::Clock::now() + _options.connectTimeout, error);
}

bool IPCConnection::send(const Dictionary& message, Error* error) const {
    const bool faulty = faultsPossible();
    auto channel = open(faulty, error);
    if (!channel)
        return false;
    const Attachment attachment(_interruptor.get(), channel->fd());
    if (!attachment.attached) {
        if (error)
            *error = ipcError(IPCErrorCode::Cancelled,
                              "The connection to “" + _socketPath.string() + "” was cancelled");
        return false;
    }
    if (const auto fault = injected(faulty, "send")) {
        if (error)
            *error = injectedError(IPCErrorCode::SendFailed, "send to", _socketPath.string(), *fault);
        return false;
    }
    if (!channel->sendFrame(message, IPCChannel::Clock::now() + _options.sendTimeout, _options.limits, error))
        return false;
    // Success means that the socket took the whole frame, not that the peer has read it.
    channel->finishSending();
    return true;
}

std::optional<Dictionary> IPCConnection::sendWithReply(const Dictionary& message, Error* error) const {
    const bool faulty = faultsPossible();
    auto channel = open(faulty, error);
    if (!channel)
        return std::nullopt;
    const Attachment attachment(_interruptor.get(), channel->fd());
    // Overwrites whatever error the failed step stored, since a socket shut down by the
    // interruptor would otherwise look like a broken connection.
    const auto cancelled = [&] {
        if (error)
            *error = ipcError(IPCErrorCode::Cancelled,
                              "The connection to “" + _socketPath.string() + "” was cancelled");
        return std::nullopt;
    };
    if (!attachment.attached)
        return cancelled();
    if (const auto fault = injected(faulty, "send")) {
        if (error)
            *error = injectedError(IPCErrorCode::SendFailed, "send to", _socketPath.string(), *fault);
        return std::nullopt;
    }
    if (!channel->sendFrame(message, IPCChannel::Clock::now() + _options.sendTimeout, _options.limits, error))
        return _interruptor && _interruptor->interrupted() ? cancelled() : std::nullopt;
    channel->finishSending();
    if (const auto fault = injected(faulty, "receive")) {
        if (error)
            *error = injectedError(IPCErrorCode::ReceiveFailed, "receive from", _socketPath.string(), *fault);
        return std::nullopt;
    }
    // One deadline covers both the wait and the read, so a reply that trickles in gets no extra
    // time.
    const auto deadline = IPCChannel::Clock::now() + _options.replyTimeout;
    // The reply cannot be there yet: wait for it first rather than try a read that finds nothing.
    channel->waitUntilReadable(deadline);
    auto reply = channel->receiveFrame(deadline, _options.limits, error);
    // A reply that arrived whole is returned even if the interruption came in the meantime.
    if (!reply && _interruptor && _interruptor->interrupted())
        return cancelled();
    return reply;
}

} // namespace kl
