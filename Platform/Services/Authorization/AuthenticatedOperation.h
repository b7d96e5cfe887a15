#pragma once

#include "Platform/Services/Authorization/AuthorizationBackend.h"

#include <memory>

namespace kl::world {
class World;
}

namespace kl {

class AdministratorPrompt;

// Administrator authorization for an operation attached to a window: the platform's prompt (or whatever
// the installed back end does) appears on that window, and the block learns whether the user may go on.
//
// Injected fault (service "Authorization"): "authorize" makes the next request fail with that error code
// of kAuthorizationErrorDomain (−60005 denied, −60006 cancelled, …) without asking anybody.
class AuthenticatedOperation {
public:
    using Completion = std::function<void(std::optional<Error> error)>;

    static void performForWindowID(int64_t windowID, Completion withAuthorization);

    // The back end requests go to; until one is installed, backendForWorld of the current world with no
    // prompt (so polkit, or a refusal when the world keeps its own administrator password).
    static std::shared_ptr<AuthorizationBackend> backend();
    static void setBackend(std::shared_ptr<AuthorizationBackend> backend);

    // The back end a program installs: the in-window password prompt when the world keeps an administrator
    // password (the demo and test worlds), else polkit.
    static std::shared_ptr<AuthorizationBackend> backendForWorld(std::shared_ptr<world::World> world,
                                                                 std::shared_ptr<AdministratorPrompt> prompt);
};

} // namespace kl
