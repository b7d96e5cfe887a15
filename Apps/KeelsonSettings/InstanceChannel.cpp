/*
 * Decides whether this process serves the window of a world or passes its requests to one that
 * already does. Under a file lock it first acts as a client through send(), and listens on the
 * socket itself only if that brings no acceptance. On the serving side a message is decoded as a
 * whole batch, given to the receiver and answered with a boolean, which send() at the other end
 * reads as the verdict.
 */
#include "Apps/KeelsonSettings/InstanceChannel.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/FileLock.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/IPC/IPCChannel.h"
#include "Platform/Services/IPC/IPCServer.h"

#include <unistd.h>

namespace kl::settingsapp {

namespace fs = std::filesystem;

namespace {

constexpr char kTag[] = "InstanceChannel";
constexpr char kAcceptedKey[] = "Accepted";
constexpr auto kTimeout = std::chrono::seconds(5);

} // namespace

fs::path InstanceChannel::socketPath(const fs::path& worldDirectory) {
    return worldDirectory / "keelson-settings.sock";
}

InstanceChannel::InstanceChannel(std::unique_ptr<IPCServer> server)
    : _server(std::move(server)) {}

// Defined here because the header only forward-declares IPCServer, and destroying the unique_ptr
// needs the complete type.
InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::send(const fs::path& path, const std::vector<HostRequest>& requests, Error* error) {
    // One deadline covers connecting, sending and the reply, so the three steps together get five
    // seconds, not five each.
    const auto deadline = IPCChannel::Clock::now() + kTimeout;
    auto channel = IPCChannel::connect(path, deadline, error);
    if (!channel)
        return false;
    if (!channel->sendFrame(requestsMessage(requests), deadline, {}, error))
        return false;
    channel->finishSending();
    const auto reply = channel->receiveFrame(deadline, {}, error);
    if (!reply)
        return false;
    // A reply that lacks the key, or holds something other than a boolean there, counts as a
    // refusal too.
    if (reply->value(kAcceptedKey).boolean() != true) {
        if (error)
            *error = Error(kPOSIXErrorDomain, EPROTO,
                           Dictionary{{kLocalizedDescriptionKey,
                                       std::string("The running window refused the request.")}});
        return false;
    }
    return true;
}

InstanceChannel::Result InstanceChannel::handOverOrServe(const fs::path& worldDirectory,
                                                         const std::vector<HostRequest>& requests,
                                                         Receiver receiver) {
    Result result;
    // Two invocations starting together must not both decide to serve.
    const FileLock lock(worldDirectory / ".keelson-settings.lock");
    // The result starts out as failed, so the early returns here and after listen() only need the
    // error filled in.
    if (!lock.held()) {
        result.error = kl_posixErrorWithCode(lock.error());
        return result;
    }

    const fs::path path = socketPath(worldDirectory);
    Error sendError;
    std::error_code ignored;
    // symlink_status() does not follow links, so only a real socket at the path is tried. With no
    // file there, the connection attempt is skipped.
    if (fs::is_socket(fs::symlink_status(path, ignored)) && send(path, requests, &sendError)) {
        result.outcome = Outcome::handedOver;
        return result;
    }

    IPCListener::Options options;
    options.mode = 0600;
    options.timeout = kTimeout;
    auto listener = IPCListener::listen(path, options, &result.error);
    if (!listener)
        return result;
    const uid_t self = ::geteuid();
    auto server = IPCServer::start(
        std::move(listener),
        // Root is no exception: another user's requests have no business in this user's window.
        [self](const IPCPeerCredentials& peer) { return peer.uid == self; },
        [receiver = std::move(receiver)](const Dictionary& message,
                                         const IPCPeerCredentials& peer) -> std::optional<Dictionary> {
            auto requests = requestsFromMessage(message);
            if (!requests) {
                KLLog::error(kTag, "Ignored a malformed request from process " + std::to_string(peer.pid));
                return Dictionary{{kAcceptedKey, false}};
            }
            KLLog::info(kTag, "Received " + std::to_string(requests->size()) + " request(s) from process " +
                                  std::to_string(peer.pid));
            // Runs before the reply is sent, so acceptance means that the receiver has returned,
            // not that the pane has acted.
            receiver(std::move(*requests));
            return Dictionary{{kAcceptedKey, true}};
        });
    result.outcome = Outcome::serving;
    // The constructor is private, which rules out make_unique.
    result.channel = std::unique_ptr<InstanceChannel>(new InstanceChannel(std::move(server)));
    return result;
}

} // namespace kl::settingsapp
