#pragma once

// The bytes as a peer would send them on the socket: length-prefixed frames read by the real channel, so
// that the prefix, the limit and a frame cut short are fuzzed too.

#include "Platform/Services/IPC/IPCChannel.h"

#include <chrono>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace kl::fuzz {

template <class Receive>
void forEachReceivedFrame(const uint8_t* bytes, size_t size, Receive receive) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    // Fuzz inputs are far smaller than a socket's buffer: everything is there before the first read.
    size_t written = 0;
    while (written < size) {
        const ssize_t result = ::send(ends[1], bytes + written, size - written, MSG_NOSIGNAL);
        if (result <= 0)
            break;
        written += static_cast<size_t>(result);
    }
    ::close(ends[1]);
    IPCChannel channel(ends[0], "fuzz peer");
    IPCFrameLimits limits;
    limits.maxFrameBytes = 64 * 1024;
    for (int frame = 0; frame < 64; ++frame) {
        Error error;
        const auto message =
            channel.receiveFrame(IPCChannel::Clock::now() + std::chrono::seconds(1), limits, &error);
        if (!message)
            return;
        receive(*message);
    }
}

} // namespace kl::fuzz
