#pragma once

#include "Platform/Services/NetConnect/SignInPrompt.h"
#include "Platform/UI/PromptRegistry.h"

#include <map>
#include <mutex>

// The sign-in dialog as a sign-in prompt in the UI layer's registry: the headless screen shows it (the
// server, the proposed user name, a password field) and a script's `signin "USER" "PASSWORD"` or
// `signin cancel` answers it; a windowed back end shows its own dialog for it. The password goes straight
// to the answer: the registry never holds it.
class PromptRegistrySignInPrompt final : public SignInPrompt {
public:
    explicit PromptRegistrySignInPrompt(kl::ui::PromptRegistry& registry = kl::ui::PromptRegistry::shared());
    ~PromptRegistrySignInPrompt() override;

    void promptForSignIn(const SignInRequest& request,
                         std::function<void(std::optional<SignInAnswer>)> answer) override;
    void dismissSignIn(NCRequestID requestID) override;

    // The prompt's texts for a request, without registering it.
    static kl::ui::PromptRegistry::Request promptFor(const SignInRequest& request);

private:
    struct Shown;
    kl::ui::PromptRegistry& _registry;
    std::shared_ptr<Shown> _shown; // request → prompt, shared with the answers that may outlive us
};
