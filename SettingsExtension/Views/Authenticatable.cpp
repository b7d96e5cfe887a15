/*
 * Finds the window or sheet that hosts a view and asks for an administrator's authentication
 * attached to it. Both the window action and the authentication service answer through callbacks,
 * which continuations turn into tasks that can be awaited. Authentication first looks up the sheet
 * or window, then passes its number to the service, and completes or throws with the service's
 * answer.
 */
#include "SettingsExtension/Views/Authenticatable.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/Continuation.h"
#include "Platform/Services/Authorization/AuthenticatedOperation.h"

#include <cerrno>

namespace kl {

namespace {

constexpr char kLogTag[] = "AuthenticatedOperation";

Task<std::shared_ptr<ui::Window>> lookUpWindow(ui::CurrentWindowAction withCurrentWindow, bool preferSheet,
                                               std::string name) {
    co_await resumeOn(MainActor::shared());
    // The closure may refer to withCurrentWindow because the parameter lives in this coroutine's
    // frame, which stays suspended until the continuation resumes. The inner callback copies what
    // it needs, as it can run after the outer closure has returned.
    auto window = co_await withContinuation<std::shared_ptr<ui::Window>>(
        std::move(name), [&withCurrentWindow, preferSheet](Continuation<std::shared_ptr<ui::Window>> found) {
            withCurrentWindow([found, preferSheet](std::shared_ptr<ui::Window> window) {
                // A null window skips the sheet lookup and is passed on as null, so the waiting
                // task still resumes.
                if (preferSheet && window)
                    if (auto sheet = window->attachedSheet())
                        window = std::move(sheet);
                found.resume(std::move(window));
            });
        });
    co_return window;
}

} // namespace

Task<std::shared_ptr<ui::Window>> currentWindow(ui::CurrentWindowAction withCurrentWindow) {
    return lookUpWindow(std::move(withCurrentWindow), false, "currentWindow()");
}

Task<std::shared_ptr<ui::Window>> currentSheetOrWindow(ui::CurrentWindowAction withCurrentWindow) {
    return lookUpWindow(std::move(withCurrentWindow), true, "currentSheetOrWindow()");
}

Task<void> authenticateForCurrentWindow(ui::CurrentWindowAction withCurrentWindow) {
    auto target = co_await currentSheetOrWindow(std::move(withCurrentWindow));
    if (!target) {
        KLLog::error(kLogTag, "Couldn't find window to authenticate operation!");
        throwError(kl_posixErrorWithCode(EINVAL));
    }
    const int64_t windowID = target->number();
    co_await withThrowingContinuation<void>(
        "authenticateUIOperation(_:)", [windowID](ThrowingContinuation<void> done) {
            // Exactly one of the two branches resumes the continuation; a path that resumed
            // neither would leave the caller waiting for good.
            AuthenticatedOperation::performForWindowID(windowID, [done](std::optional<Error> error) {
                if (error) {
                    KLLog::error(kLogTag, "Failed to authenticate, error: " + error->description());
                    done.resumeThrowing(ErrorException(std::move(*error)));
                } else {
                    done.resume();
                }
            });
        });
}

} // namespace kl
