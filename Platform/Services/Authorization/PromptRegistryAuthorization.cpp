/*
 * Turns an authorization request into a prompt in the UI registry and its answer into the
 * completion's result. The callback given to the registry owns the completion and does not refer
 * to this object.
 */
#include "Platform/Services/Authorization/PromptRegistryAuthorization.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/Authorization/AuthorizationError.h"

#include <limits>

namespace kl {

// The registry is held by reference, so it must outlive this back end.
PromptRegistryAuthorization::PromptRegistryAuthorization(ui::PromptRegistry& registry)
    : _registry(registry) {}

void PromptRegistryAuthorization::authorize(const AuthorizationRequest& request,
                                            AuthorizationCompletion completion) {
    ui::PromptRegistry::Request prompt;
    // An ID of 5000000000 becomes 0 here; a plain cast would wrap it to 705032704, which could be
    // the number of another window.
    prompt.kind = ui::PromptRegistry::Kind::authorization;
    // Window numbers are ints; an ID out of their range names no window we have.
    prompt.windowNumber = request.windowID >= 0 && request.windowID <= std::numeric_limits<int>::max()
                              ? static_cast<int>(request.windowID)
                              : 0;
    prompt.title = KLLocalizedString("An administrator’s authorization is needed.",
                                     "Title of the administrator authorization prompt");
    prompt.message = request.message;
    _registry.add(std::move(prompt), [completion = std::move(completion)](
                                         std::optional<ui::PromptRegistry::Values> values) {
        KLLog::info("PromptRegistryAuthorization",
                    std::string("Authorization request ") + (values ? "allowed" : "denied"));
        // Only the presence of values counts, not what they hold: an allowed prompt completes
        // without an error.
        if (values)
            completion(std::nullopt);
        else
            completion(authorizationError(AuthorizationErrorCode::Denied, "The authorization was denied."));
    });
}

} // namespace kl
