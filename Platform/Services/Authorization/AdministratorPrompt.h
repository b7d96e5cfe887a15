#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kl {

// The in-window password prompt, which the user-interface layer implements: a sheet on the window that asks
// for the administrator's password.
class AdministratorPrompt {
public:
    struct Request {
        int64_t windowID = 0;
        std::string message;
        int attempt = 1;                    // 1 for the first time, then 2, 3, …
        bool previousAttemptFailed = false; // the last password was wrong: say so
    };
    // The answer: the password typed, or nullopt when the user cancelled.
    using Answer = std::function<void(std::optional<std::string> password)>;

    virtual ~AdministratorPrompt() = default;
    // Shows the prompt and calls `answer` exactly once, from any thread.
    virtual void requestPassword(const Request& request, Answer answer) = 0;
    // Takes the prompt away (all attempts used up) without an answer being needed.
    virtual void dismiss(int64_t /*windowID*/) {}
};

} // namespace kl
