/*
 * Opens a Unix stream socket for a server, either by binding a path or by taking over an inherited
 * descriptor, and turns each client into an IPCServerConnection. accept() blocks in poll() on two
 * descriptors, the listening socket and an eventfd that stop() writes to, so another thread can
 * end the wait. The connection it returns carries credentials read from the kernel and applies the
 * listener's limits and timeout to what it receives and replies.
 */
#include "Platform/Services/IPC/IPCListener.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Services/IPC/IPCError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kl {

namespace fs = std::filesystem;

namespace {

// Returns nullptr in every case, so listen() and adopt() can use it as their return value;
// accept() calls it only to fill the error.
std::unique_ptr<IPCListener> fail(Error* error, IPCErrorCode code, const std::string& description,
                                  int number) {
    if (error) {
        const Error posix = kl_posixErrorWithCode(number);
        *error = ipcError(code, description + ": " + posix.localizedDescription(), &posix);
    }
    return nullptr;
}

// Binds `fd` to the path, reaching long paths through the folder's descriptor.
int bindTo(int fd, const fs::path& path, Error* error) {
    int folderFd = -1;
    const auto address = socketAddressPath(path, &folderFd, error);
    if (!address)
        return -1;
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    std::memcpy(socketAddress.sun_path, address->c_str(), address->size() + 1);
    const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress);
    // close() may change errno, which listen() reads after a failed bind.
    const int failure = errno;
    if (folderFd >= 0)
        ::close(folderFd);
    errno = failure;
    return result;
}

} // namespace

IPCServerConnection::IPCServerConnection(IPCChannel channel, IPCPeerCredentials peer, IPCFrameLimits limits,
                                         std::chrono::milliseconds timeout)
    : _channel(std::move(channel))
    , _peer(peer)
    , _limits(limits)
    , _timeout(timeout) {}

// The time starts anew for receive() and reply(), so a slow handler does not use up the reply's
// share.
std::optional<Dictionary> IPCServerConnection::receive(Error* error) {
    return _channel.receiveFrame(IPCChannel::Clock::now() + _timeout, _limits, error);
}

bool IPCServerConnection::reply(const Dictionary& message, Error* error) {
    return _channel.sendFrame(message, IPCChannel::Clock::now() + _timeout, _limits, error);
}

IPCListener::IPCListener(int fd, fs::path path, Options options, bool owned)
    : _fd(fd)
    , _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , _path(std::move(path))
    , _options(options)
    , _ownsFile(owned) {
    // Device and inode identify the file just bound, so the destructor can tell it from a later
    // one at the same path.
    struct stat info {};
    if (owned && ::stat(_path.c_str(), &info) == 0) {
        _device = info.st_dev;
        _inode = info.st_ino;
    }
}

IPCListener::~IPCListener() {
    if (_ownsFile) {
        // Only our own socket: a newer daemon may have replaced it meanwhile.
        struct stat info {};
        if (::stat(_path.c_str(), &info) == 0 && info.st_dev == _device && info.st_ino == _inode)
            ::unlink(_path.c_str());
    }
    if (_fd >= 0)
        ::close(_fd);
    if (_wake >= 0)
        ::close(_wake);
}

std::unique_ptr<IPCListener> IPCListener::listen(const fs::path& path, Options options, Error* error) {
    struct stat info {};
    // lstat() does not follow a symbolic link, so a link at the path counts as no socket and is
    // left alone.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode))
            return fail(error, IPCErrorCode::InvalidService,
                        "“" + path.string() + "” is there and is no socket", EEXIST);
        Error ignored;
        // A successful trial connection shows a live listener. Otherwise the old file has to go,
        // since bind() fails with EADDRINUSE while it exists.
        if (IPCChannel::connect(path, IPCChannel::Clock::now() + std::chrono::seconds(1), &ignored))
            return fail(error, IPCErrorCode::InvalidService,
                        "Another process listens on “" + path.string() + "”", EADDRINUSE);
        ::unlink(path.c_str()); // left behind by a daemon that is gone
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(error, IPCErrorCode::InvalidService, "No socket for “" + path.string() + "”", errno);
    Error addressError;
    if (bindTo(fd, path, &addressError) != 0) {
        const int failure = errno;
        ::close(fd);
        // A filled error comes from socketAddressPath() and is passed on as it is; otherwise
        // bind() itself failed and errno explains it.
        if (!addressError.domain().empty()) {
            if (error)
                *error = std::move(addressError);
            return nullptr;
        }
        return fail(error, IPCErrorCode::InvalidService, "Could not bind “" + path.string() + "”", failure);
    }
    // The mode is set before listen(): until then connection attempts are refused, so no client
    // gets in under the permissions bind() left.
    if (::chmod(path.c_str(), options.mode) != 0 || ::listen(fd, 64) != 0) {
        const int failure = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(error, IPCErrorCode::InvalidService, "Could not listen on “" + path.string() + "”",
                    failure);
    }
    return std::unique_ptr<IPCListener>(new IPCListener(fd, path, options, true));
}

// On failure the descriptor stays open and remains the caller's; on success the listener closes it
// in its destructor.
std::unique_ptr<IPCListener> IPCListener::adopt(int fd, Options options, Error* error) {
    int type = 0;
    socklen_t length = sizeof type;
    int listening = 0;
    socklen_t listeningLength = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningLength) != 0 ||
        type != SOCK_STREAM || !listening)
        return fail(error, IPCErrorCode::InvalidService,
                    "Descriptor " + std::to_string(fd) + " is no listening socket", ENOTSOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // An unnamed or abstract socket has a zero first byte here, which leaves the path empty.
    sockaddr_un address{};
    socklen_t addressLength = sizeof address;
    fs::path path;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 && address.sun_path[0])
        path = address.sun_path;
    return std::unique_ptr<IPCListener>(new IPCListener(fd, path, options, false));
}

std::optional<int> IPCListener::activationSocket() {
    // LISTEN_PID is compared because a child process can inherit the variables without being the
    // one meant. Text that is no number parses as 0, which is not this process's id.
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (!pid || !count || std::strtol(pid, nullptr, 10) != ::getpid() || std::strtol(count, nullptr, 10) < 1)
        return std::nullopt;
    return 3; // the first descriptor the service manager passes
}

std::unique_ptr<IPCServerConnection> IPCListener::accept(Error* error) {
    for (;;) {
        pollfd entries[2] = {{_fd, POLLIN, 0}, {_wake, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail(error, IPCErrorCode::ReceiveFailed, "Waiting for clients failed", errno);
            return nullptr;
        }
        // Checked before the listening socket, so a stop wins over clients still queued. The error
        // stays untouched, which is how the caller tells a stop from a failure.
        if (entries[1].revents)
            return nullptr;
        // The client may be gone between poll() and here; as the listening socket is non-blocking,
        // that leads to another wait instead of a hang.
        const int client = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                continue;
            fail(error, IPCErrorCode::ReceiveFailed, "Accepting a client failed", errno);
            return nullptr;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            const int failure = errno;
            ::close(client);
            fail(error, IPCErrorCode::PeerRefused, "The client's credentials cannot be read", failure);
            return nullptr;
        }
        const IPCPeerCredentials peer{credentials.pid, credentials.uid, credentials.gid};
        IPCChannel channel(client,
                           "client " + std::to_string(peer.pid) + " (uid " + std::to_string(peer.uid) + ")");
        return std::make_unique<IPCServerConnection>(std::move(channel), peer, _options.limits,
                                                     _options.timeout);
    }
}

// Nothing reads the eventfd, so it stays readable and later accept() calls return at once too.
void IPCListener::stop() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_wake, &one, sizeof one);
}

} // namespace kl
