/*
 * Tests who may perform a privileged operation, from the static entry point down to each back end:
 * fakes, a password prompt, a scripted prompt registry and pkcheck. A request goes in with a
 * completion, the installed back end decides, and an Outcome records how often and with what the
 * completion was called. Tests that go through the entry point install a back end first, and the
 * fixture's teardown removes it, because it is shared by the whole process. Tests of one back end
 * call authorize() on it directly.
 */
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Services/Authorization/AuthenticatedOperation.h"
#include "Platform/Services/Authorization/AuthorizationError.h"
#include "Platform/Services/Authorization/PasswordPromptAuthorization.h"
#include "Platform/Services/Authorization/PolkitAuthorization.h"
#include "Platform/Services/Authorization/PromptRegistryAuthorization.h"
#include "Platform/UI/Headless/ScriptRunner.h"
#include "Platform/UI/PromptRegistry.h"
#include "tests/Support/AuthorizationFakes.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kl::AuthorizationErrorCode;
namespace fs = std::filesystem;

// The outcome of one request: nullopt until it is answered; then the error, or none.
class Outcome {
public:
    // The returned function points back at this object, so the Outcome must live until the request
    // has been answered.
    kl::AuthenticatedOperation::Completion completion() {
        return [this](std::optional<kl::Error> error) {
            std::lock_guard lock(_mutex);
            // Every call is counted, not just the first, so that a test can prove the caller heard
            // exactly once.
            ++_calls;
            _error = std::move(error);
            // Notified under the lock: wait() cannot return, and its caller cannot destroy this
            // object, until the callback is done with the condition variable.
            _changed.notify_all();
        };
    }
    kl::AuthorizationCompletion backendCompletion() { return completion(); }
    // Waits for the answer: true when it came.
    bool wait(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(_mutex);
        // The predicate covers an answer that came before the wait began, as well as spurious
        // wake-ups.
        return _changed.wait_for(lock, timeout, [&] { return _calls > 0; });
    }
    bool answered() {
        std::lock_guard lock(_mutex);
        return _calls > 0;
    }
    int calls() {
        std::lock_guard lock(_mutex);
        return _calls;
    }
    bool allowed() {
        std::lock_guard lock(_mutex);
        // The count is needed too, because a request not yet answered also has no error.
        return _calls > 0 && !_error;
    }
    bool failedWith(AuthorizationErrorCode code) {
        std::lock_guard lock(_mutex);
        return _calls > 0 && _error && _error->is(kl::kAuthorizationErrorDomain, code);
    }
    std::optional<kl::Error> error() {
        std::lock_guard lock(_mutex);
        return _error;
    }

private:
    // Guards the count and the error, since an answer may arrive on another thread than the one
    // that checks it.
    std::mutex _mutex;
    std::condition_variable _changed;
    int _calls = 0;
    std::optional<kl::Error> _error;
};

class AuthorizationTest : public testing::Test {
protected:
    // Clears the shared back end, so no later test runs against this one's fake.
    void TearDown() override { kl::AuthenticatedOperation::setBackend(nullptr); }
    kl::test::TestWorld world;
};

TEST_F(AuthorizationTest, TheInstalledBackEndDecidesForTheWindow) {
    auto allowing = std::make_shared<kl::test::AllowingAuthorization>();
    kl::AuthenticatedOperation::setBackend(allowing);
    Outcome allowed;
    kl::AuthenticatedOperation::performForWindowID(42, allowed.completion());
    // Read without waiting: the fake answers inside the call.
    EXPECT_TRUE(allowed.allowed());
    ASSERT_EQ(allowing->requests().size(), 1u);
    EXPECT_EQ(allowing->requests()[0].windowID, 42);
    EXPECT_EQ(allowing->requests()[0].actionID, "org.keelson.settings.administer");
    EXPECT_FALSE(allowing->requests()[0].message.empty());

    kl::AuthenticatedOperation::setBackend(std::make_shared<kl::test::DenyingAuthorization>());
    Outcome denied;
    kl::AuthenticatedOperation::performForWindowID(42, denied.completion());
    EXPECT_TRUE(denied.failedWith(AuthorizationErrorCode::Denied));
}

TEST_F(AuthorizationTest, AHeldPromptAnswersOnlyWhenAnswered) {
    // The fake collects requests, and each cancel() or allow() answers the oldest one still held.
    // The cancel therefore reaches the first outcome only, and the allow the second.
    auto holding = std::make_shared<kl::test::HoldingAuthorization>();
    kl::AuthenticatedOperation::setBackend(holding);
    Outcome first;
    Outcome second;
    kl::AuthenticatedOperation::performForWindowID(7, first.completion());
    kl::AuthenticatedOperation::performForWindowID(7, second.completion());
    EXPECT_FALSE(first.answered());
    EXPECT_EQ(holding->heldCount(), 2u);
    EXPECT_TRUE(holding->cancel());
    EXPECT_TRUE(first.failedWith(AuthorizationErrorCode::Canceled));
    EXPECT_FALSE(second.answered());
    EXPECT_TRUE(holding->allow());
    EXPECT_TRUE(second.allowed());
    EXPECT_FALSE(holding->allow()) << "nothing left to answer";
}

TEST_F(AuthorizationTest, AnInjectedFaultFailsWithoutAskingAnybody) {
    auto allowing = std::make_shared<kl::test::AllowingAuthorization>();
    kl::AuthenticatedOperation::setBackend(allowing);
    // The fault stands in for the back end's answer, so the back end must not see the request at
    // all. It serves one request: the next is passed on and allowed.
    ASSERT_TRUE(world->setFault({"Authorization", "authorize", -60006, 1}));
    Outcome outcome;
    kl::AuthenticatedOperation::performForWindowID(1, outcome.completion());
    EXPECT_TRUE(outcome.failedWith(AuthorizationErrorCode::Canceled));
    EXPECT_TRUE(allowing->requests().empty());
    Outcome next;
    kl::AuthenticatedOperation::performForWindowID(1, next.completion());
    EXPECT_TRUE(next.allowed());
}

// A back end that answers twice, or never.
class CarelessAuthorization final : public kl::AuthorizationBackend {
public:
    // The number is how many times each request is answered: 2 for a double answer, 0 for silence.
    explicit CarelessAuthorization(int answers)
        : _answers(answers) {}
    void authorize(const kl::AuthorizationRequest&, kl::AuthorizationCompletion completion) override {
        for (int answer = 0; answer < _answers; ++answer)
            completion(std::nullopt);
    }

private:
    int _answers;
};

TEST_F(AuthorizationTest, TheCallerHearsExactlyOnceWhateverTheBackEndDoes) {
    kl::log::ScopedCapture capture;
    kl::AuthenticatedOperation::setBackend(std::make_shared<CarelessAuthorization>(2));
    Outcome twice;
    kl::AuthenticatedOperation::performForWindowID(1, twice.completion());
    // Both answers are given before performForWindowID() returns, so the second has already been
    // dropped when the count is read.
    EXPECT_EQ(twice.calls(), 1);
    EXPECT_TRUE(capture->contains("answered twice"));

    // With no answers, the completion is let go unused when authorize() returns. That alone has to
    // produce an Internal error, and without delay, since nothing here waits.
    kl::AuthenticatedOperation::setBackend(std::make_shared<CarelessAuthorization>(0));
    Outcome never;
    kl::AuthenticatedOperation::performForWindowID(1, never.completion());
    EXPECT_EQ(never.calls(), 1);
    EXPECT_TRUE(never.failedWith(AuthorizationErrorCode::Internal));
}

TEST_F(AuthorizationTest, TheWorldsAdministratorPasswordPicksTheInWindowPrompt) {
    auto prompt = std::make_shared<kl::test::ScriptedAdministratorPrompt>();
    // The same prompt is passed both times, so the administrator password is the only thing that
    // changes the choice. Without one the choice is polkit.
    EXPECT_TRUE(std::dynamic_pointer_cast<kl::PolkitAuthorization>(
        kl::AuthenticatedOperation::backendForWorld(world.shared(), prompt)));
    ASSERT_TRUE(world->setAdminPassword("correct horse"));
    EXPECT_TRUE(std::dynamic_pointer_cast<kl::PasswordPromptAuthorization>(
        kl::AuthenticatedOperation::backendForWorld(world.shared(), prompt)));
}

class PasswordPromptTest : public AuthorizationTest {
protected:
    // The back end below is a member and is built before this runs, so it must look the password
    // up when a request comes and not when it is constructed.
    void SetUp() override { ASSERT_TRUE(world->setAdminPassword("correct horse")); }

    // Declared before the back end because members are initialised in order of declaration and the
    // back end takes this pointer.
    std::shared_ptr<kl::test::ScriptedAdministratorPrompt> prompt =
        std::make_shared<kl::test::ScriptedAdministratorPrompt>();
    kl::PasswordPromptAuthorization backend{prompt, nullptr, 3};
};

TEST_F(PasswordPromptTest, TheRightPasswordAuthorizesAndWrongOnesAskAgain) {
    kl::log::ScopedCapture capture;
    // Each queued entry answers one prompt, in order: the first attempt fails and the second
    // succeeds.
    prompt->queue("wrong");
    prompt->queue("correct horse");
    Outcome outcome;
    backend.authorize({99, kl::kAdministerActionID, "why"}, outcome.backendCompletion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(outcome.allowed());
    const auto requests = prompt->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].windowID, 99);
    EXPECT_EQ(requests[0].message, "why");
    // Attempts count from 1. The failure flag belongs to the attempt before, so it is false on the
    // first request and true on the second.
    EXPECT_EQ(requests[0].attempt, 1);
    EXPECT_FALSE(requests[0].previousAttemptFailed);
    EXPECT_EQ(requests[1].attempt, 2);
    EXPECT_TRUE(requests[1].previousAttemptFailed);
    EXPECT_FALSE(capture->anyLineContains("correct horse"));
    // The closing quote limits the search to the typed word at the end of a quoted value, so a
    // message that merely says "wrong" does not fail the test.
    EXPECT_FALSE(capture->anyLineContains("wrong\""));
}

TEST_F(PasswordPromptTest, ThreeWrongPasswordsAreDeniedAndTheSheetGoes) {
    for (int attempt = 0; attempt < 3; ++attempt)
        prompt->queue("guess " + std::to_string(attempt));
    Outcome outcome;
    backend.authorize({5, kl::kAdministerActionID, ""}, outcome.backendCompletion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(outcome.failedWith(AuthorizationErrorCode::Denied));
    EXPECT_EQ(prompt->requests().size(), 3u);
    // The prompt is dismissed once, for the window that asked, and not once for each failed
    // attempt.
    EXPECT_EQ(prompt->dismissed(), std::vector<int64_t>{5});
}

TEST_F(PasswordPromptTest, CancellingThePromptCancelsTheRequest) {
    Outcome outcome;
    backend.authorize({5, kl::kAdministerActionID, ""}, outcome.backendCompletion());
    EXPECT_FALSE(outcome.answered()) << "the prompt is up, nobody answered";
    // An empty answer means that the user cancelled. It is queued after the request, so it must
    // reach a prompt that is already waiting.
    prompt->queue(std::nullopt);
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(outcome.failedWith(AuthorizationErrorCode::Canceled));
}

TEST_F(AuthorizationTest, WithoutAnAdministratorPasswordOrAPromptNobodyIsAsked) {
    auto prompt = std::make_shared<kl::test::ScriptedAdministratorPrompt>();
    Outcome noPassword;
    kl::PasswordPromptAuthorization(prompt, world.shared())
        .authorize({1, kl::kAdministerActionID, ""}, noPassword.backendCompletion());
    // Checked without waiting: with no password set, the refusal comes before authorize() returns.
    EXPECT_TRUE(noPassword.failedWith(AuthorizationErrorCode::Denied));
    EXPECT_TRUE(prompt->requests().empty());

    // With a password in place, the missing prompt is the only obstacle left, and the error
    // changes from Denied to InteractionNotAllowed.
    ASSERT_TRUE(world->setAdminPassword("secret"));
    Outcome noPrompt;
    kl::PasswordPromptAuthorization(nullptr, world.shared())
        .authorize({1, kl::kAdministerActionID, ""}, noPrompt.backendCompletion());
    EXPECT_TRUE(noPrompt.failedWith(AuthorizationErrorCode::InteractionNotAllowed));
}

// The headless back end: each request is an authorization prompt that a script answers.
class RegistryAuthorizationTest : public AuthorizationTest {
protected:
    void SetUp() override {
        // Main-actor work now runs only when the test thread drives it, so prompts and scripts
        // take turns in a fixed order.
        queue = kl::MainActor::installManualQueue();
        screen = std::make_unique<kl::ui::HeadlessScreen>();
        runner = std::make_unique<kl::ui::ScriptRunner>(*screen);
        kl::AuthenticatedOperation::setBackend(std::make_shared<kl::PromptRegistryAuthorization>());
    }
    void TearDown() override {
        // The registry is shared by the whole process, so a prompt left behind would be the oldest
        // one in the next test.
        for (const auto& prompt : kl::ui::PromptRegistry::shared().pending())
            kl::ui::PromptRegistry::shared().remove(prompt.id);
        // The runner was built on the screen, so it goes first. Then the queue is drained of what
        // both left there, and the base class removes the back end last.
        runner.reset();
        screen.reset();
        kl::MainActor::runUntilQuiescent();
        AuthorizationTest::TearDown();
    }
    int run(const std::string& script) {
        std::istringstream input(script);
        // Both streams are cleared so that a check sees the text of its own run only. The result
        // is the script's status, 0 when every command succeeded.
        output.str("");
        errors.str("");
        return runner->run(input, output, errors);
    }

    std::shared_ptr<kl::ManualMainQueue> queue;
    std::unique_ptr<kl::ui::HeadlessScreen> screen;
    std::unique_ptr<kl::ui::ScriptRunner> runner;
    std::ostringstream output, errors;
};

TEST_F(RegistryAuthorizationTest, AScriptsAuthAllowAndDenyAnswerTheRequestsOldestFirst) {
    Outcome first;
    Outcome second;
    Outcome third;
    kl::AuthenticatedOperation::performForWindowID(1, first.completion());
    kl::AuthenticatedOperation::performForWindowID(2, second.completion());
    kl::AuthenticatedOperation::performForWindowID(3, third.completion());
    // A snapshot in order of arrival. Its ids stay usable below, after the script has answered the
    // first two prompts.
    const auto pending = kl::ui::PromptRegistry::shared().pending();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].windowNumber, 1);
    EXPECT_EQ(pending[0].kind, kl::ui::PromptRegistry::Kind::authorization);
    EXPECT_FALSE(first.answered()) << "the prompt waits for its answer";

    ASSERT_EQ(run("dump\nexpect \"Keelson wants to change the backup settings of this computer.\"\n"), 0)
        << errors.str();
    EXPECT_NE(output.str().find("authorization prompt on window 1 "), std::string::npos) << output.str();

    // Each command takes the oldest prompt still waiting, so windows 1 and 2 are answered and
    // window 3 is left.
    EXPECT_EQ(run("auth allow\nauth deny\n"), 0) << errors.str();
    EXPECT_TRUE(first.allowed());
    EXPECT_TRUE(second.failedWith(AuthorizationErrorCode::Denied));
    EXPECT_FALSE(third.answered());

    // Withdrawn unanswered (the dialog went away): the caller still hears, once.
    EXPECT_TRUE(kl::ui::PromptRegistry::shared().remove(pending[2].id));
    EXPECT_TRUE(third.failedWith(AuthorizationErrorCode::Internal));
    EXPECT_EQ(third.calls(), 1);
    // With no prompt left, the command fails the script with status 1 and does not wait for a
    // prompt to appear.
    EXPECT_EQ(run("auth allow\n"), 1);
    EXPECT_NE(errors.str().find("no authorization prompt is waiting"), std::string::npos) << errors.str();
}

class PolkitTest : public AuthorizationTest {
protected:
    // A pkcheck that records its arguments and exits with the status given.
    fs::path fakePkcheck(int status) const {
        const fs::path script = world.root() / ("pkcheck-" + std::to_string(status));
        // The script writes one argument per line and a fixed text to standard error. The stream
        // is a temporary, so the file is closed before it is run: Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << arguments().string()
                              << "'\necho 'said by pkcheck' >&2\nexit " << status << "\n";
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }
    // One path for all the fake scripts, so it holds the arguments of the latest run only.
    fs::path arguments() const { return world.root() / "pkcheck-arguments"; }

    // Runs one request to its end and returns its error; an empty result stands for authorization.
    // A request that never answers would look the same, which is why the wait is checked.
    std::optional<kl::Error> authorize(const fs::path& pkcheck) {
        kl::PolkitAuthorization::Options options;
        options.pkcheck = pkcheck.string();
        Outcome outcome;
        // The back end is a temporary and is gone before the wait begins, so the answer must not
        // depend on it staying alive.
        kl::PolkitAuthorization(options).authorize({1, kl::kAdministerActionID, ""},
                                                   outcome.backendCompletion());
        EXPECT_TRUE(outcome.wait());
        return outcome.error();
    }
};

TEST_F(PolkitTest, PkchecksAnswerIsTheAuthorization) {
    // Maps each exit status to the expected error, with no code meaning authorized. The 127 row
    // covers a status other than 0 to 3.
    const struct {
        int status;
        std::optional<AuthorizationErrorCode> code;
    } cases[] = {
        {0, std::nullopt},
        {1, AuthorizationErrorCode::Denied},
        {2, AuthorizationErrorCode::InteractionNotAllowed},
        {3, AuthorizationErrorCode::Canceled},
        {127, AuthorizationErrorCode::Internal},
    };
    for (const auto& c : cases) {
        const auto error = authorize(fakePkcheck(c.status));
        if (!c.code) {
            EXPECT_FALSE(error) << c.status;
            continue;
        }
        ASSERT_TRUE(error) << c.status;
        EXPECT_TRUE(error->is(kl::kAuthorizationErrorDomain, *c.code)) << c.status;
    }
    const auto error = authorize(fakePkcheck(127));
    // What pkcheck wrote to standard error must end up in the description, so the user can learn
    // the cause.
    EXPECT_NE(error->localizedDescription().find("said by pkcheck"), std::string::npos);
}

TEST_F(PolkitTest, PkcheckIsToldTheActionAndThisProcessByItsStartTime) {
    ASSERT_FALSE(authorize(fakePkcheck(0)));
    std::ifstream in(arguments());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::ifstream stat("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The second field of this file is the program name in parentheses, which may itself contain
    // spaces or parentheses. Searching for the last ')' and skipping two characters lands on field
    // 3.
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    // Reads fields 3 to 22 and keeps the last: field 22 is the start time of the process.
    for (int index = 3; index <= 22; ++index)
        fields >> field;
    // The start time tells this process from a later one that was given the same number.
    const std::string process = std::to_string(::getpid()) + "," + field + "," + std::to_string(::getuid());
    EXPECT_EQ(lines, (std::vector<std::string>{"--action-id", "org.keelson.settings.administer", "--process",
                                               process, "--allow-user-interaction"}));
}

TEST_F(PolkitTest, AMissingPkcheckIsAnInternalError) {
    const auto error = authorize(world.root() / "no-such-pkcheck");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kl::kAuthorizationErrorDomain, AuthorizationErrorCode::Internal));
}

TEST(PolkitPolicyTest, ThePolicyTheProjectInstallsDefinesTheAction) {
    // The test reads the policy from the source tree, so it needs this variable in its environment
    // and fails without it.
    const char* source = std::getenv("KL_SOURCE_DIR");
    ASSERT_TRUE(source);
    std::ifstream in(fs::path(source) /
                     "Platform/Services/Authorization/Resources/org.keelson.settings.policy");
    const std::string policy((std::istreambuf_iterator<char>(in)), {});
    // The id must be the same text the back end hands to pkcheck, or polkit would not know the
    // action.
    EXPECT_NE(policy.find("<action id=\"org.keelson.settings.administer\">"), std::string::npos);
    // In polkit's terms, a user in an active session must authenticate as an administrator, and
    // the authorization is then kept for a short time.
    EXPECT_NE(policy.find("<allow_active>auth_admin_keep</allow_active>"), std::string::npos);
    EXPECT_NE(policy.find("policyconfig.dtd"), std::string::npos);
}

} // namespace
