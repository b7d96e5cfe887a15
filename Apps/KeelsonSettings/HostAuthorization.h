#pragma once

#include "Platform/Services/Authorization/AdministratorPrompt.h"
#include "Platform/Services/Authorization/AuthorizationBackend.h"
#include "Platform/UI/PromptRegistry.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kl::world {
class World;
}

namespace kl::settingsapp {

// The administrator password prompt as a prompt of the UI layer's registry: the window shows it as a dialog,
// a headless script answers it with `signin "" "PASSWORD"`. The password goes straight to the answer.
class RegistryAdministratorPrompt final : public AdministratorPrompt {
public:
    explicit RegistryAdministratorPrompt(ui::PromptRegistry& registry = ui::PromptRegistry::shared());
    void requestPassword(const Request& request, Answer answer) override;
    void dismiss(int64_t windowID) override;

private:
    ui::PromptRegistry& _registry;
};

// Answers every request the same way at once: the user chose so on the command line.
class FixedAuthorization final : public AuthorizationBackend {
public:
    explicit FixedAuthorization(bool allow)
        : _allow(allow) {}
    void authorize(const AuthorizationRequest& request, AuthorizationCompletion completion) override;

private:
    bool _allow;
};

enum class AuthorizationChoice { automatic, polkit, prompt, allow, deny };
std::optional<AuthorizationChoice> parseAuthorizationChoice(std::string_view text);

// Whether polkit can decide for us: pkcheck is installed and knows the pane's action.
bool polkitAvailable();

// The back end for a choice. `prompt`: the world's administrator password when it keeps one, else an
// allow-or-deny prompt; automatic: polkit on a machine, on a world polkit when available, else `prompt`.
std::shared_ptr<AuthorizationBackend> authorizationBackend(AuthorizationChoice choice,
                                                           const std::shared_ptr<world::World>& world);
// What a choice resolved to, for the log.
std::string describe(AuthorizationChoice choice, const std::shared_ptr<world::World>& world);

} // namespace kl::settingsapp
