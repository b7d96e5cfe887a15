#pragma once

#include "Platform/Services/IPC/IPCChannel.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace kl {

// Who is on the other end of a connection, as the kernel says (SO_PEERCRED): not what the peer claims.
struct IPCPeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const IPCPeerCredentials&) const = default;
};

// One accepted connection: the peer's credentials, then (if they are admitted) one frame in and
// possibly one frame out.
class IPCServerConnection {
public:
    IPCServerConnection(IPCChannel channel, IPCPeerCredentials peer, IPCFrameLimits limits,
                        std::chrono::milliseconds timeout);

    const IPCPeerCredentials& peer() const { return _peer; }
    // The message; an error for a peer that sends nothing in time, closes early or sends a bad frame.
    std::optional<Dictionary> receive(Error* error = nullptr);
    bool reply(const Dictionary& message, Error* error = nullptr);

    // For a server that reads many connections from one loop instead of blocking in receive().
    int descriptor() const { return _channel.fd(); }
    const std::string& peerName() const { return _channel.peerName(); }
    const IPCFrameLimits& limits() const { return _limits; }
    std::chrono::milliseconds timeout() const { return _timeout; }

private:
    IPCChannel _channel;
    IPCPeerCredentials _peer;
    IPCFrameLimits _limits;
    std::chrono::milliseconds _timeout;
};

// Who a socket file is made for (a root daemon of a user's world makes it that user's).
struct IPCSocketOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The daemon's listening socket.
class IPCListener {
public:
    struct Options {
        IPCFrameLimits limits;
        // How long a client has to send its frame, and the daemon to write its reply.
        std::chrono::milliseconds timeout{5'000};
        // The socket file's permissions. A system world's daemon opens it to everyone (0666) and relies on
        // the credential check; a user's world keeps it to its owner.
        mode_t mode = 0600;
        // When root makes the socket in a folder a user owns: the file is made with that user's rights (so
        // nothing in the path is followed with root's) and is theirs from the start; its mode is set before
        // it exists. Nothing is changed by path afterwards.
        std::optional<IPCSocketOwner> owner;
        // How long a socket file that somebody still holds is watched for its listener to go (a daemon
        // killed a moment ago whose process has not ended yet) before it counts as in use.
        std::chrono::milliseconds takeoverTimeout{5'000};
    };

    // Binds and listens at `path`. A socket file that nobody listens on any more is replaced, also one whose
    // listener is still ending; one that somebody serves, or a file that is no socket, is an error.
    static std::unique_ptr<IPCListener> listen(const std::filesystem::path& path, Options options,
                                               Error* error = nullptr);
    // Takes over a listening socket handed to this process (socket activation); it is not unlinked later.
    static std::unique_ptr<IPCListener> adopt(int fd, Options options, Error* error = nullptr);
    // The socket handed over by the service manager (LISTEN_PID is this process, LISTEN_FDS at least 1).
    static std::optional<int> activationSocket();

    ~IPCListener(); // closes, and removes the socket file it made (if it is still that one)
    IPCListener(const IPCListener&) = delete;
    IPCListener& operator=(const IPCListener&) = delete;

    // Waits for the next client; nullptr once stop() was called (error untouched) or on a failure.
    std::unique_ptr<IPCServerConnection> accept(Error* error = nullptr);
    // The next client that is waiting already, without blocking; nullptr when there is none (error
    // untouched) or on a failure.
    std::unique_ptr<IPCServerConnection> acceptPending(Error* error = nullptr);
    // The listening socket, for a server's poll loop.
    int descriptor() const { return _fd; }
    // Wakes accept() for good; safe from any thread.
    void stop();

    const std::filesystem::path& path() const { return _path; }

private:
    IPCListener(int fd, std::filesystem::path path, Options options, bool owned);
    static std::unique_ptr<IPCListener> listenHere(const std::filesystem::path& path, const Options& options,
                                                   Error* error);

    int _fd = -1;
    int _wake = -1;
    std::filesystem::path _path;
    Options _options;
    bool _ownsFile = false;
    dev_t _device = 0;
    ino_t _inode = 0;
};

} // namespace kl
