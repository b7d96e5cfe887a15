#pragma once

#include "Platform/Services/Authorization/AuthorizationBackend.h"
#include "Platform/UI/PromptRegistry.h"

namespace kl {

// The back end of headless runs: every request waits as an authorization prompt in the UI layer's
// registry, where the headless screen shows it and a script's `auth allow|deny` answers it. Allowing
// authorizes; denying fails with Denied; a prompt withdrawn without an answer fails as abandoned.
class PromptRegistryAuthorization final : public AuthorizationBackend {
public:
    explicit PromptRegistryAuthorization(ui::PromptRegistry& registry = ui::PromptRegistry::shared());
    void authorize(const AuthorizationRequest& request, AuthorizationCompletion completion) override;

private:
    ui::PromptRegistry& _registry;
};

} // namespace kl
