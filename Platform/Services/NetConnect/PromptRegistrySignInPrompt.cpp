/*
 * Turns sign-in requests into prompts in the UI registry and carries the answers back. The
 * registry id of a shown prompt is kept under its request id, so that a request closed early can
 * take its prompt down and the destructor can cancel what is left. The map sits behind a mutex in
 * a block that the answer closures reach only through a weak pointer, so an answer arriving after
 * this object is gone is still delivered.
 */
#include "Platform/Services/NetConnect/PromptRegistrySignInPrompt.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Log/StringFormat.h"

using kl::ui::PromptRegistry;

struct PromptRegistrySignInPrompt::Shown {
    std::mutex mutex;
    std::map<NCRequestID, std::uint64_t> prompts;
};

PromptRegistrySignInPrompt::PromptRegistrySignInPrompt(PromptRegistry& registry)
    : _registry(registry)
    , _shown(std::make_shared<Shown>()) {}

PromptRegistrySignInPrompt::~PromptRegistrySignInPrompt() {
    // A dialog left up would never be answered: its requests end as cancelled instead of waiting forever.
    std::map<NCRequestID, std::uint64_t> left;
    {
        std::lock_guard lock(_shown->mutex);
        left.swap(_shown->prompts);
    }
    // Cancelled with the mutex released: an answer run from inside cancel takes the same mutex to
    // erase its entry and would deadlock.
    for (const auto& [request, prompt] : left)
        _registry.cancel(prompt);
}

PromptRegistry::Request PromptRegistrySignInPrompt::promptFor(const SignInRequest& request) {
    PromptRegistry::Request prompt;
    prompt.kind = PromptRegistry::Kind::signIn;
    const std::string server = "“" + request.serverName + "”";
    if (request.passwordOnly)
        prompt.title =
            kl::stringWithFormat(KLLocalizedString("Enter the password for %@.",
                                                   "Sign-in prompt title, password only; the server"),
                                 server);
    else
        prompt.title =
            kl::stringWithFormat(KLLocalizedString("Enter your name and password for the server %@.",
                                                   "Sign-in prompt title; the server"),
                                 server);
    // A problem wins over the share name: a repeated request for a share shows why it asks again,
    // not the share.
    if (request.problem)
        prompt.message = *request.problem;
    else if (!request.shareName.empty())
        prompt.message = kl::stringWithFormat(
            KLLocalizedString("To mount “%@”.", "Sign-in prompt message; the share"), request.shareName);
    // With passwordOnly the prompt has a single field, so the values come back without "user" and
    // the answer falls back on the suggested name.
    if (!request.passwordOnly)
        prompt.fields.push_back(
            {"user", KLLocalizedString("Name", "Sign-in prompt field"), request.suggestedUser, false});
    prompt.fields.push_back({"password", KLLocalizedString("Password", "Sign-in prompt field"), "", true});
    return prompt;
}

void PromptRegistrySignInPrompt::promptForSignIn(const SignInRequest& request,
                                                 std::function<void(std::optional<SignInAnswer>)> answer) {
    // Held across add, so that an answer from another thread forgets the prompt only once it is recorded;
    // the answer forgets it before NetConnect hears, so a retry's prompt is never the one forgotten.
    std::lock_guard lock(_shown->mutex);
    const NCRequestID requestID = request.requestID;
    const std::string suggestedUser = request.suggestedUser;
    // The closure copies what it needs because `request` is only borrowed for this call. The mutex
    // is not recursive, so the registry must not run the closure on this thread before add
    // returns.
    const std::uint64_t id = _registry.add(
        promptFor(request), [shown = std::weak_ptr<Shown>(_shown), requestID, suggestedUser,
                             answer = std::move(answer)](std::optional<PromptRegistry::Values> values) {
            if (const auto held = shown.lock()) {
                std::lock_guard forget(held->mutex);
                held->prompts.erase(requestID);
            }
            if (!values) {
                answer(std::nullopt);
                return;
            }
            SignInAnswer credentials;
            const auto user = values->find("user");
            credentials.user = user != values->end() ? user->second : suggestedUser;
            // A missing field yields an empty password, since operator[] inserts an empty string.
            credentials.password = std::move((*values)["password"]);
            answer(std::move(credentials));
        });
    _shown->prompts[requestID] = id;
}

void PromptRegistrySignInPrompt::dismissSignIn(NCRequestID requestID) {
    std::lock_guard lock(_shown->mutex);
    const auto found = _shown->prompts.find(requestID);
    if (found == _shown->prompts.end())
        return;
    // Called with the mutex held, so remove must not run the answer on this thread.
    _registry.remove(found->second);
    _shown->prompts.erase(found);
}
