#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kl::daemon {

struct StartBackupRequest {
    std::optional<std::string> destinationID;
    bool suppressRotation = false;
    bool forceConsistencyScan = false;
    bool operator==(const StartBackupRequest&) const = default;
};
struct StopRequest {
    bool operator==(const StopRequest&) const = default;
};
struct HealthCheckRequest {
    std::optional<std::string> destinationID;
    bool suppressRotation = false;
    bool operator==(const HealthCheckRequest&) const = default;
};
struct ValidatePasswordRequest {
    std::string diskImagePath;
    bool operator==(const ValidatePasswordRequest&) const = default;
};

using DaemonRequest =
    std::variant<StartBackupRequest, StopRequest, HealthCheckRequest, ValidatePasswordRequest>;

// What a log line may quote of a client's value: control characters, backslashes and bytes that are no
// UTF-8 escaped (\n, \x1b, …), so that no value starts a line of its own, and at most `limit` bytes of
// it, with the length of the whole when it is cut.
std::string loggableText(std::string_view text, size_t limit = 256);

// A request as the log tells it (client values in their loggable form).
std::string describeRequest(const DaemonRequest& request);

// The request a message stands for. A message without a known id, or with a key of the wrong type (an
// empty or non-UTF-8 destination ID, a relative disk-image path), is refused with an error saying why;
// keys a request does not use are ignored.
std::optional<DaemonRequest> parseDaemonRequest(const Dictionary& message, Error* error = nullptr);

inline constexpr char kDaemonRequestErrorDomain[] = "org.keelson.keelsond.request";
enum class DaemonRequestErrorCode : int64_t { MissingID = 1, UnknownID = 2, WrongType = 3 };

} // namespace kl::daemon
