#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <string>

namespace kl {

inline constexpr char kAuthorizationErrorDomain[] = "KLAuthorizationErrorDomain";

enum class AuthorizationErrorCode : int64_t {
    Denied = -60005,                // not an administrator, a wrong password, or the policy says no
    Canceled = -60006,              // the user dismissed the prompt
    InteractionNotAllowed = -60007, // nobody can be asked (no prompt, no authentication agent)
    Internal = -60008,              // the authorization service itself failed
};

Error authorizationError(AuthorizationErrorCode code, std::string description);

} // namespace kl
