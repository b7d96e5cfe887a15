#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <string>

namespace kl {

inline constexpr char kIPCErrorDomain[] = "KLIPCErrorDomain";

enum class IPCErrorCode : int64_t {
    InvalidService = 1, // no socket is known for the name, or the connection was used wrongly
    ConnectFailed = 2,  // nobody listens (the daemon is not running); the POSIX error is underneath
    SendFailed = 3,     // the frame could not be written whole
    ReceiveFailed = 4,  // reading failed, or the peer closed before a whole frame came
    TimedOut = 5,       // the peer sent or read nothing within the time allowed
    FrameTooLarge = 6,  // the length prefix is beyond the limit (nothing of the body is read)
    MalformedFrame = 7, // an empty frame, or a body that is no binary property-list dictionary
    PeerRefused = 8,    // the peer's credentials are not admitted
    Cancelled = 9,      // the connection was cancelled
};

// The description says what failed and names the socket.
Error ipcError(IPCErrorCode code, std::string description, const Error* underlying = nullptr);

} // namespace kl
