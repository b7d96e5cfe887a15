#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kl {

// The one right the pane asks for: changing the machine's backup settings.
inline constexpr char kAdministerActionID[] = "org.keelson.settings.administer";

struct AuthorizationRequest {
    int64_t windowID = 0; // the window the prompt is attached to
    std::string actionID = kAdministerActionID;
    std::string message; // why the prompt is shown, for the person asked
};

// Called exactly once: no error means authorized.
using AuthorizationCompletion = std::function<void(std::optional<Error> error)>;

// Something that decides whether the user may administer this machine, asking them if it has to. The
// completion may run on any thread, later or before authorize returns.
class AuthorizationBackend {
public:
    virtual ~AuthorizationBackend() = default;
    virtual void authorize(const AuthorizationRequest& request, AuthorizationCompletion completion) = 0;
};

} // namespace kl
