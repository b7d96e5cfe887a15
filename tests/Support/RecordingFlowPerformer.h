#pragma once

// Header-only: TestSupport links only the log layer, so the programs that use this fake link SettingsFlows
// themselves.

#include "Platform/Runtime/Continuation.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/TaskHandle.h"
#include "SettingsExtension/SettingsFlows/SettingsFlowPerformer.h"

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kl::test {

// A performer for flow tests: it records every action, in order, and answers on the main actor with the
// answers queued beforehand (none when the queue is empty). With holding() on, each action waits until the
// test answers it with respond() or fail(), so that a test can look between the steps of a flow.
class RecordingFlowPerformer final : public SettingsFlowPerformer {
public:
    explicit RecordingFlowPerformer(std::shared_ptr<KLConfiguration> configuration = nullptr)
        : _configuration(std::move(configuration)) {}

    std::shared_ptr<KLConfiguration> configuration() const override { return _configuration; }

    // What the flow asked for so far.
    const std::vector<Settings::FlowAction>& actions() const { return _actions; }
    std::vector<std::string> actionDescriptions() const {
        std::vector<std::string> descriptions;
        for (const auto& action : _actions)
            descriptions.push_back(action.description());
        return descriptions;
    }
    const std::vector<std::string>& warnedVolumeIDs() const { return _warnedVolumeIDs; }

    // Answers for the next actions, in order.
    void queue(std::optional<Settings::FlowResponse> response) {
        _answers.push_back(Answer{std::move(response), {}});
    }
    void queueFailure(kl::Error error) {
        _answers.push_back(Answer{std::nullopt, std::make_exception_ptr(ErrorException(std::move(error)))});
    }
    void setWarningAnswer(bool answer) { _warningAnswer = answer; }

    // While holding, actions wait for respond() or fail(), oldest first.
    void setHolding(bool holding) { _holding = holding; }
    std::size_t waitingCount() const { return _waiting.size(); }
    void respond(std::optional<Settings::FlowResponse> response) {
        auto waiting = takeWaiting();
        waiting.resume(std::move(response));
    }
    void fail(kl::Error error) {
        auto waiting = takeWaiting();
        waiting.resumeThrowing(std::make_exception_ptr(ErrorException(std::move(error))));
    }

    Task<std::optional<Settings::FlowResponse>> operator()(Settings::FlowAction action) override {
        co_await resumeOn(MainActor::shared());
        _actions.push_back(action);
        if (_holding) {
            co_return co_await withThrowingContinuation<std::optional<Settings::FlowResponse>>(
                "RecordingFlowPerformer",
                [this](ThrowingContinuation<std::optional<Settings::FlowResponse>> c) {
                    _waiting.push_back(std::move(c));
                });
        }
        if (_answers.empty())
            co_return std::nullopt;
        Answer answer = std::move(_answers.front());
        _answers.pop_front();
        if (answer.failure)
            std::rethrow_exception(answer.failure);
        co_return std::move(answer.response);
    }

    Task<bool> warnAboutQuoinObsoletionIfNeeded(std::string volumeViewModelID) override {
        co_await resumeOn(MainActor::shared());
        _warnedVolumeIDs.push_back(std::move(volumeViewModelID));
        co_return _warningAnswer;
    }

private:
    struct Answer {
        std::optional<Settings::FlowResponse> response;
        std::exception_ptr failure;
    };
    ThrowingContinuation<std::optional<Settings::FlowResponse>> takeWaiting() {
        if (_waiting.empty())
            throw std::logic_error("no flow action is waiting for an answer");
        auto waiting = std::move(_waiting.front());
        _waiting.pop_front();
        return waiting;
    }

    std::shared_ptr<KLConfiguration> _configuration;
    std::vector<Settings::FlowAction> _actions;
    std::vector<std::string> _warnedVolumeIDs;
    std::deque<Answer> _answers;
    std::deque<ThrowingContinuation<std::optional<Settings::FlowResponse>>> _waiting;
    bool _holding = false;
    bool _warningAnswer = false;
};

// Starts one action on the main actor, as a flow sends it, and hands back its task: a test steps the screen,
// then reads handle.isFinished() and handle.wait() (the response, or the action's failure rethrown). The
// performer must outlive the task.
inline TaskHandle<std::optional<Settings::FlowResponse>> perform(SettingsFlowPerformer& performer,
                                                                 Settings::FlowAction action) {
    return spawn(
        MainActor::shared(),
        [](SettingsFlowPerformer* performer,
           Settings::FlowAction action) -> Task<std::optional<Settings::FlowResponse>> {
            co_return co_await (*performer)(std::move(action));
        },
        &performer, std::move(action));
}

} // namespace kl::test
