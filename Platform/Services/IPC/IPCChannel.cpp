/*
 * Turns dictionaries into length-prefixed frames and back, and moves them over a Unix stream
 * socket under a deadline. Sending encodes the whole frame first and then writes it; receiving
 * reads the prefix, checks the length, reads the body and decodes it. Socket calls are tried
 * without blocking, and waiting is left to one poll helper, which turns a passed deadline into
 * ETIMEDOUT so that callers can report a timeout apart from other failures. The channel owns its
 * descriptor, and its position in the stream is the only state between frames.
 */
#include "Platform/Services/IPC/IPCChannel.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Services/IPC/IPCError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kl {

namespace fs = std::filesystem;

namespace {

// Returns false so that a bool function can store the error and leave in one statement; a null
// `error` drops the details.
bool fail(Error* error, Error made) {
    if (error)
        *error = std::move(made);
    return false;
}

Error posixFailure(IPCErrorCode code, std::string description, int number) {
    const Error posix = kl_posixErrorWithCode(number);
    return ipcError(code, description + ": " + posix.localizedDescription(), &posix);
}

// Milliseconds left until the deadline, for poll; 0 once it has passed.
int millisecondsUntil(IPCChannel::Clock::time_point deadline) {
    // The cast drops fractions, so 0.4 ms left counts as 0 and poll does not wait. The cap of 1 <<
    // 30 ms, about 12 days, keeps a distant deadline within poll's int.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - IPCChannel::Clock::now());
    if (left.count() <= 0)
        return 0;
    return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits until the descriptor is ready for `events`; false at the deadline.
bool waitFor(int fd, short events, IPCChannel::Clock::time_point deadline, int* failure) {
    // The time left is worked out anew on each round, so repeated signals cannot stretch the wait
    // past the deadline. With the deadline gone, poll still looks once, and a descriptor that is
    // ready by then counts as success.
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
        // Poll also reports errors and hang-ups this way, whatever was asked for: true means that
        // the next socket call will not wait, not that it will succeed.
        if (ready > 0)
            return true;
        if (ready == 0) {
            *failure = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) {
            *failure = errno;
            return false;
        }
    }
}

} // namespace

std::optional<Data> encodeIPCFrame(const Dictionary& message, const IPCFrameLimits& limits, Error* error) {
    Error encodeError;
    auto body = PropertyList::write(Value(message), PropertyListFormat::Binary, &encodeError);
    if (!body) {
        fail(error,
             ipcError(IPCErrorCode::SendFailed, "The message has no property-list form", &encodeError));
        return std::nullopt;
    }
    // The limit counts the body alone: a body of exactly maxFrameBytes passes and makes a frame 4
    // bytes longer.
    if (body->size() > limits.maxFrameBytes) {
        fail(error,
             ipcError(IPCErrorCode::FrameTooLarge, "The message is " + std::to_string(body->size()) +
                                                       " bytes long, more than the " +
                                                       std::to_string(limits.maxFrameBytes) + " allowed"));
        return std::nullopt;
    }
    // Most significant byte first, whatever the machine's own order: a body of 300 bytes (0x12C)
    // gets the prefix 00 00 01 2C.
    const auto size = static_cast<uint32_t>(body->size());
    Data frame{static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
               static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    frame.insert(frame.end(), body->begin(), body->end());
    return frame;
}

std::optional<Dictionary> decodeIPCFrameBody(std::span<const uint8_t> body, const IPCFrameLimits& limits,
                                             Error* error) {
    PropertyListLimits plistLimits;
    plistLimits.maxBytes = limits.maxFrameBytes;
    Error readError;
    // Starts as XML, so the check below passes only when the reader has reported the binary form.
    PropertyListFormat format = PropertyListFormat::XML;
    auto value = PropertyList::read(body, &readError, &format, plistLimits);
    if (!value) {
        fail(error, ipcError(IPCErrorCode::MalformedFrame, "The frame is no property list", &readError));
        return std::nullopt;
    }
    if (format != PropertyListFormat::Binary) {
        fail(error, ipcError(IPCErrorCode::MalformedFrame, "The frame is no binary property list"));
        return std::nullopt;
    }
    if (!value->dictionary()) {
        fail(error,
             ipcError(IPCErrorCode::MalformedFrame,
                      "The frame holds " + std::string(kindName(value->kind())) + ", not a dictionary"));
        return std::nullopt;
    }
    return std::move(*value->dictionary());
}

std::optional<std::string> socketAddressPath(const fs::path& path, int* folderFd, Error* error) {
    *folderFd = -1;
    // One byte is kept for the closing null: on Linux, where sun_path has 108 bytes, a path of up
    // to 107 is used as it is.
    constexpr size_t capacity = sizeof(sockaddr_un::sun_path) - 1;
    if (path.native().size() <= capacity)
        return path.native();
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // O_PATH only names the folder, so no read permission on it is needed.
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail(error, posixFailure(IPCErrorCode::ConnectFailed,
                                 "The folder of “" + path.string() + "” cannot be opened", errno));
        return std::nullopt;
    }
    // With descriptor 7, a socket named agent.sock becomes /proc/self/fd/7/agent.sock, 26 bytes
    // however deep its folder lies. It resolves only while the descriptor is open, so the caller
    // must connect before closing it. Only the name can still be too long: with a one-digit
    // descriptor, 91 bytes is the most that fits.
    std::string shortened = "/proc/self/fd/" + std::to_string(fd) + "/" + path.filename().string();
    if (shortened.size() > capacity) {
        ::close(fd);
        fail(error, ipcError(IPCErrorCode::InvalidService,
                             "The socket name “" + path.filename().string() + "” is too long"));
        return std::nullopt;
    }
    *folderFd = fd;
    return shortened;
}

IPCChannel::IPCChannel(int fd, std::string peerName)
    : _fd(fd)
    , _peerName(std::move(peerName)) {}

IPCChannel::~IPCChannel() {
    if (_fd >= 0)
        ::close(_fd);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
IPCChannel::IPCChannel(IPCChannel&& other) noexcept
    : _fd(std::exchange(other._fd, -1))
    , _peerName(std::move(other._peerName)) {}

std::optional<IPCChannel> IPCChannel::connect(const fs::path& path, Clock::time_point deadline,
                                              Error* error) {
    int folderFd = -1;
    const auto address = socketAddressPath(path, &folderFd, error);
    if (!address)
        return std::nullopt;
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    // The copy includes the closing null; socketAddressPath has made sure that both fit.
    std::memcpy(socketAddress.sun_path, address->c_str(), address->size() + 1);

    // The channel owns the socket from the start, so every return below closes it. The original
    // path, not the shortened one, becomes the peer's name in errors.
    IPCChannel channel(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), path.string());
    if (channel._fd < 0) {
        const int failure = errno;
        if (folderFd >= 0)
            ::close(folderFd);
        fail(error,
             posixFailure(IPCErrorCode::ConnectFailed, "No socket for “" + path.string() + "”", failure));
        return std::nullopt;
    }
    int result =
        ::connect(channel._fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress);
    // errno is saved before the folder is closed, since close may overwrite it.
    int failure = result == 0 ? 0 : errno;
    if (folderFd >= 0)
        ::close(folderFd);
    // A listener whose backlog is full makes a non-blocking connect wait: give it until the deadline.
    while (result != 0 && (failure == EAGAIN || failure == EINPROGRESS || failure == EINTR)) {
        if (!waitFor(channel._fd, POLLOUT, deadline, &failure))
            break;
        socklen_t length = sizeof failure;
        if (::getsockopt(channel._fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0)
            failure = errno;
        result = failure == 0 ? 0 : -1;
    }
    if (result != 0) {
        fail(error, posixFailure(failure == ETIMEDOUT ? IPCErrorCode::TimedOut : IPCErrorCode::ConnectFailed,
                                 "Could not connect to “" + path.string() + "”", failure));
        return std::nullopt;
    }
    return channel;
}

// The deadline covers the whole buffer, not each send. A send may take only part: of 10000 bytes,
// 4096 may go first, and the next round offers the other 5904. After a failure part of a frame may
// be out, so the stream cannot carry another.
bool IPCChannel::writeAll(const uint8_t* bytes, size_t size, Clock::time_point deadline, Error* error) {
    size_t written = 0;
    while (written < size) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process; MSG_DONTWAIT keeps the deadline in force even on a descriptor opened as
        // blocking.
        const ssize_t result = ::send(_fd, bytes + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result > 0) {
            written += static_cast<size_t>(result);
            continue;
        }
        int failure = errno;
        // When the wait fails, it replaces `failure` with its own reason, which then picks the
        // error code below.
        if (result < 0 && (failure == EAGAIN || failure == EINTR) &&
            waitFor(_fd, POLLOUT, deadline, &failure))
            continue;
        return fail(error,
                    posixFailure(failure == ETIMEDOUT ? IPCErrorCode::TimedOut : IPCErrorCode::SendFailed,
                                 "Could not send to “" + _peerName + "”", failure));
    }
    return true;
}

bool IPCChannel::readAll(uint8_t* bytes, size_t size, Clock::time_point deadline, bool atFrameStart,
                         Error* error) {
    size_t got = 0;
    while (got < size) {
        const ssize_t result = ::recv(_fd, bytes + got, size - got, MSG_DONTWAIT);
        if (result > 0) {
            got += static_cast<size_t>(result);
            continue;
        }
        // Zero bytes mean that the peer closed its side. Only before the first byte of a frame is
        // that a missing reply; later it is a truncated one.
        if (result == 0)
            return fail(error,
                        ipcError(IPCErrorCode::ReceiveFailed,
                                 atFrameStart && got == 0
                                     ? "“" + _peerName + "” closed the connection without a reply"
                                     : "“" + _peerName + "” closed the connection in the middle of a frame"));
        int failure = errno;
        if ((failure == EAGAIN || failure == EINTR) && waitFor(_fd, POLLIN, deadline, &failure))
            continue;
        return fail(error,
                    posixFailure(failure == ETIMEDOUT ? IPCErrorCode::TimedOut : IPCErrorCode::ReceiveFailed,
                                 "Could not receive from “" + _peerName + "”", failure));
    }
    return true;
}

bool IPCChannel::sendFrame(const Dictionary& message, Clock::time_point deadline,
                           const IPCFrameLimits& limits, Error* error) {
    const auto frame = encodeIPCFrame(message, limits, error);
    return frame && writeAll(frame->data(), frame->size(), deadline, error);
}

std::optional<Dictionary> IPCChannel::receiveFrame(Clock::time_point deadline, const IPCFrameLimits& limits,
                                                   Error* error) {
    uint8_t prefix[4];
    if (!readAll(prefix, sizeof prefix, deadline, true, error))
        return std::nullopt;
    // Each byte is widened before shifting, because a byte of 0x80 or more shifted by 24 would not
    // fit a signed int. The bytes 00 00 01 2C give 300.
    const uint32_t size = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                          (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
    if (size == 0) {
        fail(error, ipcError(IPCErrorCode::MalformedFrame, "An empty frame came from “" + _peerName + "”"));
        return std::nullopt;
    }
    // Refused before the body is allocated: a prefix of FF FF FF FF would otherwise ask for almost
    // 4 GiB. The body stays unread in the socket, so no further frame can be received on this
    // channel.
    if (size > limits.maxFrameBytes) {
        fail(error, ipcError(IPCErrorCode::FrameTooLarge,
                             "A frame of " + std::to_string(size) + " bytes came from “" + _peerName +
                                 "”, more than the " + std::to_string(limits.maxFrameBytes) + " allowed"));
        return std::nullopt;
    }
    Data body(size);
    // The prefix has been read, so an end-of-file here is in the middle of a frame even when no
    // byte of the body came.
    if (!readAll(body.data(), body.size(), deadline, false, error))
        return std::nullopt;
    return decodeIPCFrameBody(body, limits, error);
}

// Closes the sending direction only, so a reply can still be received; no frame can be sent
// afterwards.
void IPCChannel::finishSending() {
    ::shutdown(_fd, SHUT_WR);
}

void IPCChannel::waitUntilReadable(Clock::time_point deadline) const {
    int ignored = 0;
    waitFor(_fd, POLLIN, deadline, &ignored);
}

} // namespace kl
