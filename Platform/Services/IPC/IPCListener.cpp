#include "Platform/Services/IPC/IPCListener.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/IPC/IPCError.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kl {

namespace fs = std::filesystem;

namespace {

constexpr char kLogKey[] = "IPCListener";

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

// This thread's file-system identity becomes the owner's (setfsuid is per thread) and its umask 0 (after
// unshare, umask and working directory are this thread's own): the socket is made as that user would make
// it, with exactly the mode asked for.
bool actAs(const std::optional<IPCSocketOwner>& owner, Error* error) {
    if (::unshare(CLONE_FS) == 0)
        ::umask(0);
    if (!owner || ::geteuid() != 0 || owner->uid == 0)
        return true;
    ::setfsgid(owner->gid);
    ::setfsuid(owner->uid);
    // Both calls answer the previous value: asking again tells whether they took.
    if (static_cast<uid_t>(::setfsuid(owner->uid)) != owner->uid ||
        static_cast<gid_t>(::setfsgid(owner->gid)) != owner->gid) {
        fail(error, IPCErrorCode::InvalidService,
             "The socket cannot be made as user " + std::to_string(owner->uid), EPERM);
        return false;
    }
    return true;
}

// The process that still holds a socket file, if anyone does. A listener that serves closes a connection
// that sends nothing at once; one whose process is ending (killed a moment ago, its descriptors not yet
// closed) never takes it, and the kernel resets it when that process's socket finally closes. Somebody that
// neither serves nor goes within `patience` still holds the name.
std::optional<pid_t> listenerStillThere(const fs::path& path, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const auto left = [&] {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<int64_t>(rest.count(), 0, 1 << 30));
    };
    bool logged = false;
    const auto sayWaiting = [&](pid_t holder) {
        if (!logged)
            KL_LOG_MESSAGE(0, kLogKey, "Waiting for process %d, which still holds “%@”, to serve or end",
                           static_cast<int64_t>(holder), path.string());
        logged = true;
    };
    for (;;) {
        int folderFd = -1;
        Error ignored;
        const auto address = socketAddressPath(path, &folderFd, &ignored);
        if (!address)
            return std::nullopt;
        sockaddr_un socketAddress{};
        socketAddress.sun_family = AF_UNIX;
        std::memcpy(socketAddress.sun_path, address->c_str(), address->size() + 1);
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int connected = probe < 0 ? -1
                                        : ::connect(probe, reinterpret_cast<const sockaddr*>(&socketAddress),
                                                    sizeof socketAddress);
        const int failure = errno;
        if (folderFd >= 0)
            ::close(folderFd);
        if (connected != 0) {
            if (probe >= 0)
                ::close(probe);
            if (failure != EAGAIN)
                return std::nullopt; // nobody listens
            // A full backlog: somebody listens, or did until a moment ago.
            if (left() == 0)
                return 0;
            sayWaiting(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left(), 20)));
            continue;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &length);
        ::shutdown(probe, SHUT_WR);
        std::optional<pid_t> holder = credentials.pid;
        pollfd entry{probe, POLLIN, 0};
        for (;;) {
            // Said once it takes a while, so that the wait can be told from a hang.
            const int ready = ::poll(&entry, 1, logged ? left() : std::min(left(), 100));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready > 0) {
                char byte = 0;
                if (::recv(probe, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET)
                    holder = std::nullopt; // its listener closed without ever taking the connection
                break;
            }
            if (left() == 0)
                break;
            sayWaiting(credentials.pid);
        }
        ::close(probe);
        return holder;
    }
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
    struct stat info {};
    if (owned && ::lstat(_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        _device = info.st_dev;
        _inode = info.st_ino;
    }
}

IPCListener::~IPCListener() {
    if (_ownsFile) {
        // Only our own socket: a newer daemon may have replaced it meanwhile.
        struct stat info {};
        if (_inode != 0 && ::lstat(_path.c_str(), &info) == 0 && info.st_dev == _device &&
            info.st_ino == _inode)
            ::unlink(_path.c_str());
    }
    if (_fd >= 0)
        ::close(_fd);
    if (_wake >= 0)
        ::close(_wake);
}

std::unique_ptr<IPCListener> IPCListener::listen(const fs::path& path, Options options, Error* error) {
    // On a thread of its own: the file-system identity and the umask change for this thread only.
    std::unique_ptr<IPCListener> made;
    Error failure;
    std::thread([&] {
        if (!actAs(options.owner, &failure))
            return;
        made = listenHere(path, options, &failure);
    }).join();
    if (!made && error)
        *error = std::move(failure);
    return made;
}

std::unique_ptr<IPCListener> IPCListener::listenHere(const fs::path& path, const Options& options,
                                                     Error* error) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode))
            return fail(error, IPCErrorCode::InvalidService,
                        "“" + path.string() + "” is there and is no socket", EEXIST);
        if (const auto holder = listenerStillThere(path, options.takeoverTimeout))
            return fail(error, IPCErrorCode::InvalidService,
                        "Another process (" + std::to_string(*holder) + ") listens on “" + path.string() +
                            "”",
                        EADDRINUSE);
        ::unlink(path.c_str()); // left behind by a daemon that is gone
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(error, IPCErrorCode::InvalidService, "No socket for “" + path.string() + "”", errno);
    // The file takes the socket's mode when bind makes it (the umask is 0 on this thread): no chmod by path
    // that a file swapped in meanwhile would receive.
    if (::fchmod(fd, options.mode) != 0) {
        const int failure = errno;
        ::close(fd);
        return fail(error, IPCErrorCode::InvalidService, "No socket for “" + path.string() + "”", failure);
    }
    Error addressError;
    if (bindTo(fd, path, &addressError) != 0) {
        const int failure = errno;
        ::close(fd);
        if (!addressError.domain().empty()) {
            if (error)
                *error = std::move(addressError);
            return nullptr;
        }
        return fail(error, IPCErrorCode::InvalidService, "Could not bind “" + path.string() + "”", failure);
    }
    auto listener = std::unique_ptr<IPCListener>(new IPCListener(fd, path, options, true));
    if (::listen(fd, 64) != 0)
        return fail(error, IPCErrorCode::InvalidService, "Could not listen on “" + path.string() + "”",
                    errno);
    return listener;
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
        if (entries[1].revents)
            return nullptr;
        Error failure;
        if (auto connection = acceptPending(&failure))
            return connection;
        if (!failure.domain().empty()) {
            if (error)
                *error = std::move(failure);
            return nullptr;
        }
    }
}

std::unique_ptr<IPCServerConnection> IPCListener::acceptPending(Error* error) {
    for (;;) {
        const int client = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN)
                return nullptr;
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
