#pragma once

#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/UI/Environment.h"
#include "Platform/UI/Window.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace kl {

// The window lookups and the administrator authentication of a view that knows its window. The tasks copy
// the window action, so they do not depend on the view value that made them.
Task<std::shared_ptr<ui::Window>> currentWindow(ui::CurrentWindowAction withCurrentWindow);
// The window's attached sheet when one is attached, else the window itself; null off screen.
Task<std::shared_ptr<ui::Window>> currentSheetOrWindow(ui::CurrentWindowAction withCurrentWindow);
// Asks the administrator authentication service to authorize an operation for the current sheet or window.
// Throws the POSIX invalid-argument error when there is no window, and the service's error when it refuses;
// both are logged (tag "AuthenticatedOperation").
Task<void> authenticateForCurrentWindow(ui::CurrentWindowAction withCurrentWindow);

namespace detail {

template <class T>
struct AuthenticatedResult {
    using Type = T;
};
template <class T>
struct AuthenticatedResult<Task<T>> {
    using Type = T;
};

} // namespace detail

// Authenticates, then runs `operation` (a callable returning a value or a Task) in a main-actor task of its
// own, so that the caller's cancellation does not reach a write that was authorized, and returns its result
// or rethrows its failure. The operation is not run when authentication fails.
template <class Operation>
auto authenticateUIOperation(ui::CurrentWindowAction withCurrentWindow, Operation operation)
    -> Task<typename detail::AuthenticatedResult<std::invoke_result_t<Operation&>>::Type> {
    using Made = std::invoke_result_t<Operation&>;
    using Result = typename detail::AuthenticatedResult<Made>::Type;
    co_await resumeOn(MainActor::shared());
    co_await authenticateForCurrentWindow(std::move(withCurrentWindow));
    auto run = [operation = std::move(operation)]() mutable -> Task<Result> {
        if constexpr (detail::IsTask<Made>::value) {
            if constexpr (std::is_void_v<Result>)
                co_await operation();
            else
                co_return co_await operation();
        } else if constexpr (std::is_void_v<Result>) {
            operation();
            co_return;
        } else {
            co_return operation();
        }
    };
    auto handle = spawn(MainActor::shared(), std::move(run));
    if constexpr (std::is_void_v<Result>)
        co_await handle.value();
    else
        co_return co_await handle.value();
}

// A view that finds the window hosting it and runs operations that need an administrator's authentication
// in a prompt attached to that window.
class Authenticatable {
public:
    virtual ~Authenticatable() = default;

    virtual ui::CurrentWindowAction withCurrentWindow() const = 0;

    Task<std::shared_ptr<ui::Window>> currentWindow() const { return kl::currentWindow(withCurrentWindow()); }
    Task<std::shared_ptr<ui::Window>> currentSheetOrWindow() const {
        return kl::currentSheetOrWindow(withCurrentWindow());
    }
    template <class Operation>
    auto authenticateUIOperation(Operation operation) const {
        return kl::authenticateUIOperation(withCurrentWindow(), std::move(operation));
    }
};

} // namespace kl
