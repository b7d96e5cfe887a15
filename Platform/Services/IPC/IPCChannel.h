#pragma once

#include "Platform/Foundation/Value.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace kl {

// The wire format: each frame is a 4-byte big-endian length, then that many bytes of a binary property
// list whose top value is a dictionary.
struct IPCFrameLimits {
    static constexpr size_t kDefaultMaxFrameBytes = 1024 * 1024;
    size_t maxFrameBytes = kDefaultMaxFrameBytes;
};

std::optional<Data> encodeIPCFrame(const Dictionary& message, const IPCFrameLimits& limits = {},
                                   Error* error = nullptr);
// The body of a frame (without its length prefix).
std::optional<Dictionary> decodeIPCFrameBody(std::span<const uint8_t> body, const IPCFrameLimits& limits = {},
                                             Error* error = nullptr);

// One connected stream socket carrying frames, closed with the object. Reads and writes give up at their
// deadline; a peer that closes early, a length beyond the limit or a damaged body is an error, never a
// crash, and nothing past a refused length is read.
class IPCChannel {
public:
    using Clock = std::chrono::steady_clock;

    explicit IPCChannel(int fd, std::string peerName);
    ~IPCChannel();
    IPCChannel(IPCChannel&& other) noexcept;
    IPCChannel& operator=(IPCChannel&&) = delete;
    IPCChannel(const IPCChannel&) = delete;
    IPCChannel& operator=(const IPCChannel&) = delete;

    // Connects to the socket at `path` (paths longer than a socket address holds are reached through the
    // folder's descriptor).
    static std::optional<IPCChannel> connect(const std::filesystem::path& path, Clock::time_point deadline,
                                             Error* error = nullptr);

    bool sendFrame(const Dictionary& message, Clock::time_point deadline, const IPCFrameLimits& limits = {},
                   Error* error = nullptr);
    std::optional<Dictionary> receiveFrame(Clock::time_point deadline, const IPCFrameLimits& limits = {},
                                           Error* error = nullptr);
    // Tells the peer that nothing more comes (it reads end-of-file after the frame).
    void finishSending();
    // Waits until something can be read (or the peer closed, or the deadline passed): receiveFrame then
    // starts with a read that finds data. Its outcome is receiveFrame's to report.
    void waitUntilReadable(Clock::time_point deadline) const;

    int fd() const { return _fd; }
    const std::string& peerName() const { return _peerName; }

private:
    bool writeAll(const uint8_t* bytes, size_t size, Clock::time_point deadline, Error* error);
    // Whole `size` bytes, or an error; `atFrameStart` tells a clean end-of-file before any byte apart.
    bool readAll(uint8_t* bytes, size_t size, Clock::time_point deadline, bool atFrameStart, Error* error);

    int _fd = -1;
    std::string _peerName;
};

// The address for a socket path: itself, or /proc/self/fd/N/NAME through an opened folder when the path is
// too long for a socket address. `folderFd` receives that folder's descriptor (close it after use).
std::optional<std::string> socketAddressPath(const std::filesystem::path& path, int* folderFd, Error* error);

} // namespace kl
