#pragma once

// Header-only: TestSupport links only the log layer, so the programs that use these fakes link
// PlatformServicesAuthorization themselves.

#include "Platform/Services/Authorization/AdministratorPrompt.h"
#include "Platform/Services/Authorization/AuthorizationBackend.h"
#include "Platform/Services/Authorization/AuthorizationError.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kl::test {

// Remembers every request it was asked, in order.
class RecordingAuthorization : public AuthorizationBackend {
public:
    std::vector<AuthorizationRequest> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }

protected:
    void record(const AuthorizationRequest& request) {
        std::lock_guard lock(_mutex);
        _requests.push_back(request);
    }
    mutable std::mutex _mutex;

private:
    std::vector<AuthorizationRequest> _requests;
};

// Authorizes everything at once.
class AllowingAuthorization final : public RecordingAuthorization {
public:
    void authorize(const AuthorizationRequest& request, AuthorizationCompletion completion) override {
        record(request);
        completion(std::nullopt);
    }
};

// Refuses everything at once with the error given (Denied by default).
class DenyingAuthorization final : public RecordingAuthorization {
public:
    explicit DenyingAuthorization(Error error = authorizationError(AuthorizationErrorCode::Denied,
                                                                   "Denied by the test."))
        : _error(std::move(error)) {}
    void authorize(const AuthorizationRequest& request, AuthorizationCompletion completion) override {
        record(request);
        completion(_error);
    }

private:
    Error _error;
};

// Holds each request until the test answers it, oldest first, so that a test can look at what happens
// while a prompt is up.
class HoldingAuthorization final : public RecordingAuthorization {
public:
    void authorize(const AuthorizationRequest& request, AuthorizationCompletion completion) override {
        record(request);
        std::lock_guard lock(_mutex);
        _held.push_back(std::move(completion));
    }
    size_t heldCount() const {
        std::lock_guard lock(_mutex);
        return _held.size();
    }
    bool allow() { return answer(std::nullopt); }
    bool deny() { return answer(authorizationError(AuthorizationErrorCode::Denied, "Denied by the test.")); }
    bool cancel() {
        return answer(authorizationError(AuthorizationErrorCode::Canceled, "Cancelled by the test."));
    }
    bool answer(std::optional<Error> error) {
        AuthorizationCompletion completion;
        {
            std::lock_guard lock(_mutex);
            if (_held.empty())
                return false;
            completion = std::move(_held.front());
            _held.pop_front();
        }
        completion(std::move(error));
        return true;
    }

private:
    std::deque<AuthorizationCompletion> _held;
};

// The in-window prompt as a person would answer it: the passwords queued, one per request (nullopt
// cancels). Without a queued answer the request waits until the test queues one.
class ScriptedAdministratorPrompt final : public AdministratorPrompt {
public:
    void requestPassword(const Request& request, Answer answer) override {
        std::optional<std::optional<std::string>> next;
        {
            std::lock_guard lock(_mutex);
            _requests.push_back(request);
            if (_answers.empty()) {
                _waiting.push_back(std::move(answer));
                return;
            }
            next = std::move(_answers.front());
            _answers.pop_front();
        }
        answer(std::move(*next));
    }
    void dismiss(int64_t windowID) override {
        std::lock_guard lock(_mutex);
        _dismissed.push_back(windowID);
    }

    void queue(std::optional<std::string> password) {
        Answer waiting;
        {
            std::lock_guard lock(_mutex);
            if (_waiting.empty()) {
                _answers.push_back(std::move(password));
                return;
            }
            waiting = std::move(_waiting.front());
            _waiting.pop_front();
        }
        waiting(std::move(password));
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    std::vector<int64_t> dismissed() const {
        std::lock_guard lock(_mutex);
        return _dismissed;
    }

private:
    mutable std::mutex _mutex;
    std::deque<std::optional<std::string>> _answers;
    std::deque<Answer> _waiting;
    std::vector<Request> _requests;
    std::vector<int64_t> _dismissed;
};

} // namespace kl::test
