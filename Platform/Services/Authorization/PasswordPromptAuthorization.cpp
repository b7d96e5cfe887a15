/*
 * Authorizes a request by asking for a password in the window and checking it against the world's
 * administrator password. authorize turns away requests that cannot be asked or checked, then
 * hands an Attempt to ask. ask shows the prompt, checks the answer on the concurrent pool and
 * calls itself again after a wrong password until the attempts run out. The closures share
 * ownership of the Attempt, which keeps the request alive between these steps.
 */
#include "Platform/Services/Authorization/PasswordPromptAuthorization.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Services/Authorization/AuthorizationError.h"
#include "Platform/Services/World/World.h"

#include <cstring>

namespace kl {

namespace {

constexpr char kLogTag[] = "PasswordPromptAuthorization";

// Overwrites the characters before the string's memory is given back.
void wipe(std::string& secret) {
    // Writing through volatile keeps the compiler from dropping stores to memory that is not read
    // again. clear comes last because it sets the size the loop depends on to zero.
    volatile char* bytes = secret.data();
    for (size_t index = 0; index < secret.size(); ++index)
        bytes[index] = 0;
    secret.clear();
}

} // namespace

// One request on its way through the prompts; it holds what it needs, so the back end may go first.
struct PasswordPromptAuthorization::Attempt {
    AuthorizationRequest request;
    AuthorizationCompletion completion;
    std::shared_ptr<world::World> world;
    std::shared_ptr<AdministratorPrompt> prompt;
    int allowed = 3;
    int number = 1;
};

// At least one attempt is granted: a count of 0 or -2 becomes 1.
PasswordPromptAuthorization::PasswordPromptAuthorization(std::shared_ptr<AdministratorPrompt> prompt,
                                                         std::shared_ptr<world::World> world, int attempts)
    : _prompt(std::move(prompt))
    , _world(std::move(world))
    , _attempts(attempts < 1 ? 1 : attempts) {}

void PasswordPromptAuthorization::authorize(const AuthorizationRequest& request,
                                            AuthorizationCompletion completion) {
    if (!_prompt) {
        completion(authorizationError(AuthorizationErrorCode::InteractionNotAllowed,
                                      "There is no window to ask for the administrator’s password in."));
        return;
    }
    Error worldError;
    // Without a world of its own, the back end looks up the current one for each request.
    // worldError is filled only by that lookup.
    auto world = _world ? _world : world::World::current(&worldError);
    if (!world) {
        completion(authorizationError(AuthorizationErrorCode::Internal,
                                      "The administrator password cannot be checked: " +
                                          worldError.localizedDescription()));
        return;
    }
    if (!world->hasAdminPassword()) {
        completion(authorizationError(AuthorizationErrorCode::Denied,
                                      "No administrator password is set up on this computer."));
        return;
    }
    auto attempt = std::make_shared<Attempt>();
    attempt->request = request;
    attempt->completion = std::move(completion);
    attempt->world = std::move(world);
    attempt->prompt = _prompt;
    attempt->allowed = _attempts;
    ask(std::move(attempt));
}

// The lambdas capture the attempt and not the back end, which may be destroyed while a prompt is
// open.
void PasswordPromptAuthorization::ask(std::shared_ptr<Attempt> attempt) {
    // The number grows only after a wrong password, so any value above 1 means that the last one
    // failed.
    const AdministratorPrompt::Request prompt{attempt->request.windowID, attempt->request.message,
                                              attempt->number, attempt->number > 1};
    attempt->prompt->requestPassword(prompt, [attempt](std::optional<std::string> password) {
        // Cancelling ends the whole request, however many attempts are left.
        if (!password) {
            attempt->completion(
                authorizationError(AuthorizationErrorCode::Canceled, "The authentication was cancelled."));
            return;
        }
        // The check leaves the thread that delivered the answer, so the completion or the next
        // prompt is then called from a pool thread. The lambda is mutable so that it can wipe its
        // own copy of the password.
        ConcurrentPool::shared().enqueue(Job([attempt, typed = std::move(*password)]() mutable {
            const bool matches = attempt->world->checkAdminPassword(typed);
            // Wiped before the result is acted on, so the typed text does not outlast the check on
            // any branch below.
            wipe(typed);
            if (matches) {
                attempt->completion(std::nullopt);
                return;
            }
            KLLog::info(kLogTag, "Wrong administrator password, attempt " + std::to_string(attempt->number));
            // With 3 allowed, wrong passwords at numbers 1 and 2 prompt again, and the one at
            // number 3 closes the prompt and denies the request.
            if (attempt->number >= attempt->allowed) {
                attempt->prompt->dismiss(attempt->request.windowID);
                attempt->completion(authorizationError(AuthorizationErrorCode::Denied,
                                                       "The administrator password was not correct."));
                return;
            }
            ++attempt->number;
            ask(attempt);
        }));
    });
}

} // namespace kl
