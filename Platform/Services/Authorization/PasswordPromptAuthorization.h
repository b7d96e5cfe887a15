#pragma once

#include "Platform/Services/Authorization/AdministratorPrompt.h"
#include "Platform/Services/Authorization/AuthorizationBackend.h"

#include <memory>

namespace kl::world {
class World;
}

namespace kl {

// Authorization by the world's administrator password: the prompt on the window asks for it, and it is
// checked against the salted hash the world keeps (admin.plist). A wrong password asks again, up to
// `attempts` times; then the request is denied. The password is checked on the shared pool (the hash is
// slow on purpose) and never logged or kept.
class PasswordPromptAuthorization final : public AuthorizationBackend {
public:
    // A null world means the current world of the process, looked up at each request.
    PasswordPromptAuthorization(std::shared_ptr<AdministratorPrompt> prompt,
                                std::shared_ptr<world::World> world = nullptr, int attempts = 3);
    void authorize(const AuthorizationRequest& request, AuthorizationCompletion completion) override;

private:
    struct Attempt;
    static void ask(std::shared_ptr<Attempt> attempt);

    std::shared_ptr<AdministratorPrompt> _prompt;
    std::shared_ptr<world::World> _world;
    int _attempts;
};

} // namespace kl
