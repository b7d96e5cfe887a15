/*
 * Sends dictionaries to a local IPC service through a shared connection object. Creating one turns
 * the service name into a socket path. Each send then passes claim(), which checks and updates the
 * connection's state under its mutex, and only after that does the transport's blocking work
 * start, on the shared pool or on the caller's own thread. A failure travels back by the route the
 * function offers: the event handler, an error parameter, or a Value in place of the reply. Resume
 * must come before the first send, and Cancel is final because nothing clears its flag.
 */
#include "Platform/Services/IPC/KLIPC.h"

#include "Platform/Log/KLLogging.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/IPC/IPCError.h"
#include "Platform/Services/World/World.h"

#include <mutex>

namespace {
constexpr char kLogKey[] = "IPC";
}

// The mutex guards the three flags at the end and nothing else. The transport runs outside it, so
// cancelling does not have to wait for a send that is blocked on the socket.
class KLIPCConnection {
public:
    KLIPCConnection(std::string name, uint64_t flags, kl::IPCConnection transport, kl::Executor* targetQueue,
                    KLIPCEventHandler eventHandler)
        : name(std::move(name))
        , flags(flags)
        , transport(std::move(transport))
        , targetQueue(targetQueue ? targetQueue : &kl::ConcurrentPool::shared())
        , eventHandler(std::move(eventHandler))
        , interruptor(std::make_shared<kl::IPCConnection::Interruptor>()) {
        // `this->` matters here: the plain name is the constructor's parameter, which has been
        // moved from already.
        this->transport.setInterruptor(interruptor);
    }

    // Claims the right to send one message now; an error when the connection cannot send.
    std::optional<kl::Error> claim() {
        std::lock_guard lock(mutex);
        // Checked first, so a connection cancelled before it was ever resumed reports Cancelled,
        // not InvalidService.
        if (cancelled)
            return kl::ipcError(kl::IPCErrorCode::Cancelled, "The connection to " + name + " was cancelled");
        if (!resumed)
            return kl::ipcError(kl::IPCErrorCode::InvalidService,
                                "The connection to " + name + " was used before it was resumed");
        // With flags 3 (client 1 | one-shot 2) the first claim sets `used` and the second is
        // refused; with flags 1 `used` is set but never consulted. The claim is spent even if the
        // transport then fails, as nothing resets it.
        if ((flags & kKLIPCConnectionFlagOneShot) && used)
            return kl::ipcError(kl::IPCErrorCode::InvalidService,
                                "The one-shot connection to " + name + " has sent its message already");
        used = true;
        return std::nullopt;
    }

    void report(const kl::Error& error) {
        KL_LOG_MESSAGE(1, kLogKey, "Sending to %@ failed: %@", name, error.localizedDescription());
        // The job holds copies of the handler and the error, so it does not depend on the
        // connection still existing when it runs.
        if (eventHandler)
            targetQueue->enqueue(
                kl::Job([handler = eventHandler, event = kl::Value(error)] { handler(event); }));
    }

    const std::string name;
    const uint64_t flags;
    kl::IPCConnection transport;
    kl::Executor* const targetQueue;
    const KLIPCEventHandler eventHandler;
    const std::shared_ptr<kl::IPCConnection::Interruptor> interruptor;

    std::mutex mutex;
    bool resumed = false;
    bool cancelled = false;
    bool used = false;
};

KLIPCConnectionRef KLIPCCreateConnection(std::string_view name, uint64_t flags, kl::Executor* targetQueue,
                                         KLIPCEventHandler eventHandler) {
    if (!(flags & kKLIPCConnectionFlagClient)) {
        KL_LOG_MESSAGE(1, kLogKey, "A connection to %@ needs the client flag", std::string(name));
        return nullptr;
    }
    std::filesystem::path socket;
    // Stays null for a socket given by path: "/run/a.sock" is used as it stands, and only the
    // daemon's service name needs a world to find its socket.
    std::shared_ptr<kl::world::World> world;
    if (name == kBackupIPCConnectionName) {
        kl::Error error;
        world = kl::world::World::current(&error);
        if (!world) {
            KL_LOG_MESSAGE(1, kLogKey, "No world for %@: %@", std::string(name),
                           error.localizedDescription());
            return nullptr;
        }
        socket = world->socketPath();
    } else if (name.starts_with('/')) {
        socket = std::filesystem::path(name);
    } else {
        KL_LOG_MESSAGE(1, kLogKey, "No IPC service is called %@", std::string(name));
        return nullptr;
    }
    return std::make_shared<KLIPCConnection>(
        std::string(name), flags, kl::IPCConnection(socket, kl::IPCConnection::defaultOptions(), world),
        targetQueue, std::move(eventHandler));
}

void KLIPCConnectionResume(const KLIPCConnectionRef& connection) {
    if (!connection)
        return;
    std::lock_guard lock(connection->mutex);
    connection->resumed = true;
}

void KLIPCConnectionCancel(const KLIPCConnectionRef& connection) {
    if (!connection)
        return;
    {
        std::lock_guard lock(connection->mutex);
        connection->cancelled = true;
    }
    // The flag is set before this: a send that has yet to claim is refused by claim(), and one
    // that has claimed already is left to the interruptor.
    connection->interruptor->interrupt();
}

void KLIPCSendMessage(const KLIPCConnectionRef& connection, const kl::Dictionary& message) {
    if (!connection)
        return;
    if (const auto refused = connection->claim()) {
        connection->report(*refused);
        return;
    }
    // Capturing the reference by value keeps the connection alive until the send is over, even if
    // the caller drops its own at once.
    kl::ConcurrentPool::shared().enqueue(kl::Job([connection, message] {
        kl::Error error;
        if (!connection->transport.send(message, &error))
            connection->report(error);
    }));
}

bool KLIPCSendMessageWithBarrier(const KLIPCConnectionRef& connection, const kl::Dictionary& message,
                                 kl::Error* error) {
    if (!connection) {
        if (error)
            *error = kl::ipcError(kl::IPCErrorCode::InvalidService, "No connection");
        return false;
    }
    kl::Error failure;
    if (const auto refused = connection->claim())
        failure = *refused;
    else if (connection->transport.send(message, &failure))
        return true;
    // Refusals and transport failures both end here. They go to the log and the caller's `error`,
    // not to the event handler; on success `error` is left untouched.
    KL_LOG_MESSAGE(1, kLogKey, "Sending to %@ failed: %@", connection->name, failure.localizedDescription());
    if (error)
        *error = std::move(failure);
    return false;
}

void KLIPCSendMessageWithReply(const KLIPCConnectionRef& connection, const kl::Dictionary& message,
                               kl::Executor* replyQueue, KLIPCReplyHandler handler) {
    kl::Executor* const queue = replyQueue ? replyQueue : &kl::ConcurrentPool::shared();
    std::optional<kl::Error> refused;
    if (!connection)
        refused = kl::ipcError(kl::IPCErrorCode::InvalidService, "No connection");
    else
        refused = connection->claim();
    // A refusal is queued like a real reply, so the handler hears of it on the same queue as every
    // other outcome.
    if (refused) {
        if (handler)
            queue->enqueue(kl::Job([handler, reply = kl::Value(std::move(*refused))] { handler(reply); }));
        return;
    }
    kl::ConcurrentPool::shared().enqueue(kl::Job([connection, message, queue, handler] {
        kl::Error error;
        auto received = connection->transport.sendWithReply(message, &error);
        kl::Value reply = received ? kl::Value(std::move(*received)) : kl::Value(std::move(error));
        // Tested only after the exchange: without a handler the message is still sent and its
        // reply is dropped.
        if (!handler)
            return;
        // The transport's job runs on the pool already: a reply for the pool is handled here, not queued
        // for another of its threads.
        if (queue == &kl::ConcurrentPool::shared())
            handler(reply);
        else
            queue->enqueue(kl::Job([handler, reply = std::move(reply)] { handler(reply); }));
    }));
}

kl::Value KLIPCSendMessageWithReplySync(const KLIPCConnectionRef& connection, const kl::Dictionary& message) {
    if (!connection)
        return kl::Value(kl::ipcError(kl::IPCErrorCode::InvalidService, "No connection"));
    if (const auto refused = connection->claim())
        return kl::Value(*refused);
    kl::Error error;
    auto reply = connection->transport.sendWithReply(message, &error);
    return reply ? kl::Value(std::move(*reply)) : kl::Value(std::move(error));
}

std::string_view KLIPCConnectionGetName(const KLIPCConnectionRef& connection) {
    // The view points into the connection's own string, so it is valid only while the connection
    // lives.
    return connection ? std::string_view(connection->name) : std::string_view();
}

std::filesystem::path KLIPCConnectionGetSocketPath(const KLIPCConnectionRef& connection) {
    return connection ? connection->transport.socketPath() : std::filesystem::path();
}
