/*
 * Sends an administrator request to the installed back end, or to a default chosen from the
 * current world, and lets at most one answer through to the caller. performForWindowID wraps the
 * caller's block first, so an injected fault and a back end's answer pass the same guard. The
 * installed back end is process-wide state behind one mutex, which is released again before
 * authorize runs.
 */
#include "Platform/Services/Authorization/AuthenticatedOperation.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/Authorization/AuthorizationError.h"
#include "Platform/Services/Authorization/PasswordPromptAuthorization.h"
#include "Platform/Services/Authorization/PolkitAuthorization.h"
#include "Platform/Services/World/World.h"

#include <atomic>
#include <mutex>

namespace kl {

namespace {

constexpr char kLogTag[] = "AuthenticatedOperation";

std::mutex& backendMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<AuthorizationBackend>& installed() {
    static std::shared_ptr<AuthorizationBackend> backend;
    return backend;
}

// Makes sure the caller hears exactly once: a second call from a back end is logged and dropped, and a back
// end that drops the request without answering fails it, so that nobody waits forever.
class OnceCompletion {
public:
    explicit OnceCompletion(AuthenticatedOperation::Completion completion)
        : _state(std::make_shared<State>(std::move(completion))) {}

    void operator()(std::optional<Error> error) const { _state->call(std::move(error)); }

private:
    // Shared by all copies of the guard. It is destroyed with the last copy, which is the moment
    // when no answer can come any more.
    struct State {
        explicit State(AuthenticatedOperation::Completion completion)
            : completion(std::move(completion)) {}
        ~State() {
            if (!called.exchange(true)) {
                KLLog::error(kLogTag, "An authorization request was dropped without an answer");
                if (completion)
                    completion(authorizationError(AuthorizationErrorCode::Internal,
                                                  "The authorization request was abandoned."));
            }
        }
        void call(std::optional<Error> error) {
            // exchange returns the old value, so of two threads answering at once only one sees
            // false and reaches the block.
            if (called.exchange(true)) {
                KLLog::error(kLogTag,
                             "An authorization request was answered twice; the second answer is ignored");
                return;
            }
            if (completion)
                completion(std::move(error));
        }
        AuthenticatedOperation::Completion completion;
        std::atomic<bool> called{false};
    };
    std::shared_ptr<State> _state;
};

} // namespace

std::shared_ptr<AuthorizationBackend> AuthenticatedOperation::backend() {
    std::lock_guard lock(backendMutex());
    // Installing null brings back the default, which is chosen afresh on each call and not stored.
    if (installed())
        return installed();
    return backendForWorld(world::World::current(), nullptr);
}

void AuthenticatedOperation::setBackend(std::shared_ptr<AuthorizationBackend> backend) {
    std::lock_guard lock(backendMutex());
    installed() = std::move(backend);
}

std::shared_ptr<AuthorizationBackend>
AuthenticatedOperation::backendForWorld(std::shared_ptr<world::World> world,
                                        std::shared_ptr<AdministratorPrompt> prompt) {
    // With a null prompt the password back end still gets the request, but refuses it with
    // InteractionNotAllowed.
    if (world && world->hasAdminPassword())
        return std::make_shared<PasswordPromptAuthorization>(std::move(prompt), std::move(world));
    return std::make_shared<PolkitAuthorization>();
}

void AuthenticatedOperation::performForWindowID(int64_t windowID, Completion withAuthorization) {
    const OnceCompletion completion(std::move(withAuthorization));
    if (const auto world = world::World::current()) {
        // The fault's value becomes the error code unchanged: -60006 reaches the caller as
        // Canceled, before a back end is even looked up.
        if (const auto fault = world->takeFault("Authorization", "authorize")) {
            completion(
                Error(kAuthorizationErrorDomain, *fault,
                      Dictionary{{kLocalizedDescriptionKey, std::string("The authorization failed.")}}));
            return;
        }
    }
    AuthorizationRequest request;
    request.windowID = windowID;
    request.message = KLLocalizedString("Keelson wants to change the backup settings of this computer.",
                                        "Reason shown in the administrator authentication prompt");
    // The temporary pointer keeps the back end alive until authorize returns, even if setBackend
    // replaces it meanwhile. The copy of the guard in the lambda keeps the request open after this
    // function has returned.
    backend()->authorize(request, [completion](std::optional<Error> error) { completion(std::move(error)); });
}

} // namespace kl
