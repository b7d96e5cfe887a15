#pragma once

#include "Platform/Services/Authorization/AuthorizationBackend.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace kl {

// Authorization requests waiting for somebody to answer them: a headless script's `auth allow|deny`, or a
// test. Process-wide; safe from any thread.
class AuthorizationPromptRegistry {
public:
    static AuthorizationPromptRegistry& shared();

    struct Pending {
        uint64_t id = 0;
        AuthorizationRequest request;
    };

    uint64_t add(AuthorizationRequest request, AuthorizationCompletion completion);
    std::vector<Pending> pending() const;

    // Answers the oldest pending request (allow: authorized; deny: Denied). False when none is pending.
    bool answer(bool allow);
    bool answer(uint64_t id, bool allow);
    // Cancels every pending request (the window went away).
    void cancelAll();
    // Waits until at least one request is pending; false at the timeout.
    bool waitForPending(std::chrono::milliseconds timeout) const;

private:
    bool complete(std::deque<std::pair<Pending, AuthorizationCompletion>>::iterator entry,
                  std::optional<Error> error, std::unique_lock<std::mutex>& lock);

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::deque<std::pair<Pending, AuthorizationCompletion>> _pending;
    uint64_t _nextID = 1;
};

// The back end of headless runs: every request waits in the registry until it is answered.
class PromptRegistryAuthorization final : public AuthorizationBackend {
public:
    explicit PromptRegistryAuthorization(
        AuthorizationPromptRegistry& registry = AuthorizationPromptRegistry::shared());
    void authorize(const AuthorizationRequest& request, AuthorizationCompletion completion) override;

private:
    AuthorizationPromptRegistry& _registry;
};

} // namespace kl
