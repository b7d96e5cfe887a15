/*
 * Keeps authorization requests in a queue, oldest first, until another caller allows, denies or
 * cancels them. The back end at the end of the file only adds to that queue; both answer functions
 * and cancelAll finish an entry through complete. One mutex guards the queue and the id counter,
 * and completions run with it released.
 */
#include "Platform/Services/Authorization/AuthorizationPromptRegistry.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Services/Authorization/AuthorizationError.h"

namespace kl {

AuthorizationPromptRegistry& AuthorizationPromptRegistry::shared() {
    static AuthorizationPromptRegistry registry;
    return registry;
}

uint64_t AuthorizationPromptRegistry::add(AuthorizationRequest request, AuthorizationCompletion completion) {
    std::lock_guard lock(_mutex);
    const uint64_t id = _nextID++;
    // The new entry goes to the back, so the front is the oldest one, which answer(bool) relies
    // on.
    _pending.emplace_back(Pending{id, std::move(request)}, std::move(completion));
    _changed.notify_all();
    return id;
}

std::vector<AuthorizationPromptRegistry::Pending> AuthorizationPromptRegistry::pending() const {
    std::lock_guard lock(_mutex);
    // The list is a copy: an id in it may be answered by another thread before the caller uses it.
    std::vector<Pending> list;
    for (const auto& entry : _pending)
        list.push_back(entry.first);
    return list;
}

// Expects the lock held and the iterator valid, and returns with the lock released. Callers must
// not touch the queue or the iterator afterwards.
bool AuthorizationPromptRegistry::complete(
    std::deque<std::pair<Pending, AuthorizationCompletion>>::iterator entry, std::optional<Error> error,
    std::unique_lock<std::mutex>& lock) {
    // The completion and the id are taken out first, because erase destroys the entry.
    AuthorizationCompletion completion = std::move(entry->second);
    const uint64_t id = entry->first.id;
    _pending.erase(entry);
    _changed.notify_all();
    lock.unlock();
    KLLog::info("AuthorizationPromptRegistry",
                "Authorization request " + std::to_string(id) + (error ? " refused" : " allowed"));
    // Outside the lock: the completion may ask for another authorization at once.
    completion(std::move(error));
    return true;
}

bool AuthorizationPromptRegistry::answer(bool allow) {
    std::unique_lock lock(_mutex);
    if (_pending.empty())
        return false;
    return complete(_pending.begin(),
                    allow ? std::nullopt
                          : std::optional<Error>(authorizationError(AuthorizationErrorCode::Denied,
                                                                    "The authorization was denied.")),
                    lock);
}

bool AuthorizationPromptRegistry::answer(uint64_t id, bool allow) {
    std::unique_lock lock(_mutex);
    // Entries may leave out of order: with 1, 2 and 3 pending, answering 2 leaves 1 and 3, and
    // answer(bool) then takes 1. An id that is unknown or already answered gives false.
    for (auto entry = _pending.begin(); entry != _pending.end(); ++entry) {
        if (entry->first.id == id)
            return complete(entry,
                            allow ? std::nullopt
                                  : std::optional<Error>(authorizationError(AuthorizationErrorCode::Denied,
                                                                            "The authorization was denied.")),
                            lock);
    }
    return false;
}

void AuthorizationPromptRegistry::cancelAll() {
    for (;;) {
        // Locked anew in each round, because complete releases it. A request added by one of the
        // completions is therefore cancelled too.
        std::unique_lock lock(_mutex);
        if (_pending.empty())
            return;
        complete(_pending.begin(),
                 authorizationError(AuthorizationErrorCode::Canceled, "The authentication was cancelled."),
                 lock);
    }
}

bool AuthorizationPromptRegistry::waitForPending(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    // Removals signal the condition as well, so the predicate decides whether the wait is over.
    return _changed.wait_for(lock, timeout, [&] { return !_pending.empty(); });
}

PromptRegistryAuthorization::PromptRegistryAuthorization(AuthorizationPromptRegistry& registry)
    : _registry(registry) {}

void PromptRegistryAuthorization::authorize(const AuthorizationRequest& request,
                                            AuthorizationCompletion completion) {
    _registry.add(request, std::move(completion));
}

} // namespace kl
