/*
 * Tests the pieces that let an ordinary window host the settings pane: showing, hiding and
 * minimizing the window become select and unselect calls, and requests become reveal and open
 * calls on the controller. Requests also cross a socket as dictionaries, from a later instance to
 * the one already serving, and arrive there on another thread. The remaining tests put an
 * administrator's password question through the prompt registry and check which authorizer a
 * command-line name or a world leads to. Reveal and open calls take effect once the main actor
 * runs, so those tests run it before they look.
 */
#include "Apps/KeelsonSettings/HostAuthorization.h"
#include "Apps/KeelsonSettings/InstanceChannel.h"
#include "Apps/KeelsonSettings/PaneHost.h"
#include "Apps/KeelsonSettings/WindowSelection.h"
#include "Platform/Services/Authorization/AuthorizationError.h"
#include "Platform/Services/Authorization/PasswordPromptAuthorization.h"
#include "Platform/Services/IPC/IPCChannel.h"
#include "Platform/UI/PromptRegistry.h"
#include "tests/SettingsExtension/Extension/ExtensionTesting.h"

#include <QApplication>
#include <QWidget>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kl::test {
namespace {

using settingsapp::HostRequest;
using settingsapp::InstanceChannel;
using settingsapp::PaneHost;

// The host's calls on the pane, as the pane logged them.
std::vector<std::string> selectionCalls(const log::CaptureSink& logs) {
    // The tag is the only filter, so an error logged under it would also show up here and break a
    // comparison with an exact call sequence.
    std::vector<std::string> calls;
    for (const auto& record : logs.recordsWithTag("KLSettingsExtensionMain"))
        calls.push_back(record.message);
    return calls;
}

// Attaches a PaneHost to the controller that ControllerTest makes, and detaches it before that
// fixture is torn down.
class HostTest : public ControllerTest {
protected:
    // The base fixture goes first because the scene below is built around its controller.
    void SetUp() override {
        ControllerTest::SetUp();
        // The view factory captures this local copy by value, so it does not go back through the
        // fixture when it makes the view.
        auto self = controller;
        host = std::make_shared<PaneHost>(
            SettingsViewScene{controller, [self] { return SettingsPaneView{self}; }});
        host->attach();
    }
    void TearDown() override {
        // The host lets go of the pane while everything the base fixture set up is still there.
        host->detach();
        ControllerTest::TearDown();
    }
    std::shared_ptr<PaneHost> host;
};

TEST_F(HostTest, TheWindowSelectsThePaneWhileItIsShownAndNotMinimized) {
    // QApplication keeps references to argc and argv, so both are locals declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "KeelsonSettingsHostTests";
    char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt picks its platform plugin during this construction, so the variable must be set by now.
    // The zero passed to setenv keeps a platform already chosen in the environment.
    QApplication application(argc, argv);
    EXPECT_EQ(controller->settingsHost(), host) << "the pane keeps the host object";

    QWidget window;
    {
        // The inner scope ends the selection while the window lives on, so the hide that follows
        // it can show that the window no longer drives the host.
        const settingsapp::WindowSelection selection(&window, host);
        EXPECT_FALSE(host->isSelected()) << "a window not shown yet";
        // The first show gives willSelect, hide gives didUnselect, the second show willSelect,
        // minimizing didUnselect and showNormal willSelect. Maximizing adds nothing, because the
        // pane is selected already.
        window.show();
        window.hide();
        window.show();
        window.showMinimized();
        window.showNormal();
        window.setWindowState(Qt::WindowMaximized);
        EXPECT_TRUE(host->isSelected());
    }
    // With the selection gone this hide logs no sixth call, and the host stays as it was last
    // told.
    window.hide();
    EXPECT_TRUE(host->isSelected()) << "the window's selection ended with it";
    EXPECT_EQ(selectionCalls(*logs), (std::vector<std::string>{"willSelect", "didUnselect", "willSelect",
                                                               "didUnselect", "willSelect"}));
}

TEST_F(HostTest, RequestsReachThePaneAsTheHostsCalls) {
    host->perform(HostRequest::reveal("options"));
    // An event of no bytes cannot be decoded, so its arrival shows as the logged error and not as
    // a pending event.
    host->perform(HostRequest::openEvent({}));
    MainActor::runUntilIdle();
    EXPECT_EQ(controller->deepLinkAnchorKey(), MainSettingsView::DeepLinkAnchorKey::options);
    EXPECT_TRUE(logs->contains("Failed to handle CorvelEvent openParameter, error: "));
}

TEST(HostRequests, TravelAsDictionariesAndAnythingElseIsRefused) {
    // The samples sit at the edges of the encoding: bytes 0 and 255 must survive, and an empty key
    // is still a key, unlike the missing one refused below.
    const std::vector<HostRequest> requests{HostRequest::reveal("chooseDestination"),
                                            HostRequest::openEvent({0, 1, 2, 255}), HostRequest::reveal("")};
    EXPECT_EQ(settingsapp::requestsFromMessage(settingsapp::requestsMessage(requests)), requests);
    // An empty batch comes back as an empty vector. That differs from nullopt, which means the
    // message was refused.
    EXPECT_EQ(settingsapp::requestsFromMessage(settingsapp::requestsMessage({})), std::vector<HostRequest>{});

    // Each message gets a little further before it fails: no list, a list of the wrong type, an
    // element that is no dictionary, a reveal without its key, a key that is a number, event data
    // that is a string, and an unknown kind.
    const std::vector<Dictionary> malformed{
        {},
        {{"Requests", "reveal"}},
        {{"Requests", Array{Value("reveal")}}},
        {{"Requests", Array{Value(Dictionary{{"Kind", "reveal"}})}}},
        {{"Requests", Array{Value(Dictionary{{"Kind", "reveal"}, {"Key", 5}})}}},
        {{"Requests", Array{Value(Dictionary{{"Kind", "event"}, {"Event", "not bytes"}})}}},
        {{"Requests", Array{Value(Dictionary{{"Kind", "quit"}})}}},
        // One bad entry spoils the batch: none of it is performed.
        {{"Requests", Array{Value(HostRequest::reveal("options").dictionary()), Value(Dictionary{})}}},
    };
    for (const auto& message : malformed) {
        SCOPED_TRACE(message.description());
        EXPECT_EQ(settingsapp::requestsFromMessage(message), std::nullopt);
    }
}

// What the serving instance received, from the socket's thread.
struct Received {
    // The batch is stored under the mutex that guards the waiter's check, so a batch arriving just
    // before the wait begins is seen and no wake-up is lost.
    void add(std::vector<HostRequest> requests) {
        std::lock_guard lock(mutex);
        batches.push_back(std::move(requests));
        changed.notify_all();
    }
    // Returns at once if enough batches are there, otherwise after ten seconds at the latest with
    // whatever has come. Callers must therefore check the size. The result is a copy, so they can
    // read it without the lock.
    std::vector<std::vector<HostRequest>> waitFor(size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return batches.size() >= count; });
        return batches;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<HostRequest>> batches;
};

TEST(InstanceChannels, TheFirstServesAndLaterOnesHandOverTheirRequests) {
    TestWorld world;
    // Declared before the channel whose handler refers to it, so it is destroyed later even when
    // an assertion ends the test early.
    Received received;
    auto first =
        InstanceChannel::handOverOrServe(world.root(), {HostRequest::reveal("ignored")},
                                         [&received](auto requests) { received.add(std::move(requests)); });
    ASSERT_EQ(first.outcome, InstanceChannel::Outcome::serving) << first.error.description();
    const auto path = InstanceChannel::socketPath(world.root());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask leaves the permission bits: only the owner may read or write the socket.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::vector<HostRequest> handed{HostRequest::reveal("options"), HostRequest::openEvent({1, 2})};
    // An instance that hands over must not serve as well, so its handler fails the test if it is
    // ever called, and it gets no channel.
    auto second = InstanceChannel::handOverOrServe(world.root(), handed, [](auto) { ADD_FAILURE(); });
    EXPECT_EQ(second.outcome, InstanceChannel::Outcome::handedOver);
    EXPECT_EQ(second.channel, nullptr);
    // Delivery happens on another thread, so the batch may not be there yet when the second call
    // returns.
    const auto batches = received.waitFor(1);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], handed) << "the first instance's own requests are not sent to itself";

    // A frame that is no batch of requests is refused and reaches nobody.
    Error error;
    const auto deadline = IPCChannel::Clock::now() + std::chrono::seconds(5);
    auto channel = IPCChannel::connect(path, deadline, &error);
    ASSERT_TRUE(channel) << error.description();
    // The frame itself is well formed, so it is the content that gets refused: a string stands
    // where the list of requests belongs.
    ASSERT_TRUE(channel->sendFrame(Dictionary{{"Requests", "everything"}}, deadline, {}, &error));
    // Ends the sending direction only; the reply is still read from the same channel below.
    channel->finishSending();
    const auto reply = channel->receiveFrame(deadline, {}, &error);
    ASSERT_TRUE(reply) << error.description();
    EXPECT_EQ(reply->value("Accepted").boolean(), false);
    // A path below the socket file cannot exist, because a socket is no directory, so sending has
    // to fail.
    EXPECT_FALSE(InstanceChannel::send(path / "missing", handed, &error));

    first.channel.reset();
    EXPECT_FALSE(std::filesystem::exists(path)) << "the socket goes with its instance";
    // Still one batch: neither the refused frame nor the failed send reached the handler. The wait
    // returns at once, since its condition already holds.
    EXPECT_EQ(received.waitFor(1).size(), 1u);
}

TEST(InstanceChannels, ASocketLeftByAnEndedInstanceIsTakenOver) {
    TestWorld world;
    const auto path = InstanceChannel::socketPath(world.root());
    // Bound, then closed without removing the file: what a crashed window leaves.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path too long for sun_path would be cut off here and bound somewhere else; the is_socket
    // check below would then stop the test.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::is_socket(path));

    // The file exists but nobody listens behind it, so its presence alone must not count as a
    // running instance. Binding to a path that exists fails with EADDRINUSE, so the old file has
    // to go before the new instance can serve.
    auto claimed = InstanceChannel::handOverOrServe(world.root(), {}, [](auto) {});
    EXPECT_EQ(claimed.outcome, InstanceChannel::Outcome::serving) << claimed.error.description();
}

// The world's administrator password asked for through the prompt registry, as a window or a script shows it.
TEST(AdministratorPasswordPrompt, AsksAgainAfterAWrongPasswordAndNeverHoldsIt) {
    TestWorld world;
    ASSERT_TRUE(world->setAdminPassword("right horse"));
    // Lives longer than the authorization below, whose prompt is built on this registry.
    ui::PromptRegistry registry;
    PasswordPromptAuthorization authorization(
        std::make_shared<settingsapp::RegistryAdministratorPrompt>(registry), world.shared());

    // The outer optional tells whether the callback has run, the inner one whether it brought an
    // error: a result holding nullopt means allowed. It is shared so that a callback arriving
    // after a timed-out wait still has somewhere to write.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::optional<Error>> result;
    };
    const auto authorize = [&authorization](std::shared_ptr<Outcome> outcome) {
        AuthorizationRequest request;
        request.windowID = 3;
        request.message = "Keelson wants to change the backup settings of this computer.";
        authorization.authorize(request, [outcome](std::optional<Error> error) {
            std::lock_guard lock(outcome->mutex);
            outcome->result = std::move(error);
            outcome->done.notify_all();
        });
    };
    // The prompt appears some time after authorize is called, so this polls up to 1000 times with
    // 5 ms between looks, about five seconds. On a timeout it records a failure and returns an
    // empty prompt instead of hanging.
    const auto waitForPrompt = [&registry](size_t attempt) {
        for (int wait = 0; wait < 1000; ++wait) {
            const auto pending = registry.pending();
            if (!pending.empty())
                return pending.front();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no prompt for attempt " << attempt;
        return ui::PromptRegistry::Prompt{};
    };
    // An empty outer optional means that no answer came within twenty seconds, which callers must
    // tell apart from an answer without an error.
    const auto waitForResult = [](const std::shared_ptr<Outcome>& outcome) {
        std::unique_lock lock(outcome->mutex);
        outcome->done.wait_for(lock, std::chrono::seconds(20), [&] { return outcome->result.has_value(); });
        return outcome->result;
    };

    auto outcome = std::make_shared<Outcome>();
    authorize(outcome);
    const auto first = waitForPrompt(1);
    EXPECT_EQ(first.kind, ui::PromptRegistry::Kind::signIn);
    EXPECT_EQ(first.windowNumber, 3);
    EXPECT_EQ(first.title, "Enter an administrator’s password.");
    ASSERT_EQ(first.fields.size(), 1u);
    EXPECT_TRUE(first.fields[0].secret);
    // Accepting only delivers the text. The wrong password does not finish the request: the same
    // authorize call asks again.
    ASSERT_TRUE(registry.accept(first.id, {{"password", "wrong horse"}}));

    const auto second = waitForPrompt(2);
    // A different id proves that this is a new prompt and not the first one still pending.
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(second.title, "The password is not correct. Enter an administrator’s password.");
    EXPECT_TRUE(second.fields[0].value.empty()) << "the registry never holds what was typed";
    ASSERT_TRUE(registry.accept(second.id, {{"password", "right horse"}}));
    const auto allowed = waitForResult(outcome);
    ASSERT_TRUE(allowed.has_value());
    EXPECT_EQ(*allowed, std::nullopt);

    auto cancelled = std::make_shared<Outcome>();
    authorize(cancelled);
    // Cancelling finishes the request with an authorization error, where a wrong password would
    // have led to another prompt.
    ASSERT_TRUE(registry.cancel(waitForPrompt(1).id));
    const auto refused = waitForResult(cancelled);
    ASSERT_TRUE(refused.has_value() && refused->has_value());
    EXPECT_EQ((*refused)->domain(), kAuthorizationErrorDomain);
}

TEST(AuthorizationChoices, NamesOnTheCommandLineAndWhatTheyAnswer) {
    using settingsapp::AuthorizationChoice;
    EXPECT_EQ(settingsapp::parseAuthorizationChoice("polkit"), AuthorizationChoice::polkit);
    EXPECT_EQ(settingsapp::parseAuthorizationChoice("prompt"), AuthorizationChoice::prompt);
    EXPECT_EQ(settingsapp::parseAuthorizationChoice("allow"), AuthorizationChoice::allow);
    EXPECT_EQ(settingsapp::parseAuthorizationChoice("deny"), AuthorizationChoice::deny);
    EXPECT_EQ(settingsapp::parseAuthorizationChoice("auto"), AuthorizationChoice::automatic);
    // Names match by exact case, and an unknown one gives nullopt, not a default.
    EXPECT_EQ(settingsapp::parseAuthorizationChoice("Allow"), std::nullopt);

    for (const bool allow : {true, false}) {
        std::optional<std::optional<Error>> answer;
        settingsapp::FixedAuthorization(allow).authorize(
            {}, [&answer](std::optional<Error> error) { answer = error; });
        // The answer must come before authorize returns, since nothing here waits for it. Allowing
        // answers with no error, denying with one.
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->has_value(), !allow);
    }
}

TEST(AuthorizationChoices, OnAMachinePolkitDecidesUnlessTheCommandLineSaysOtherwise) {
    using settingsapp::AuthorizationChoice;
    TestWorld scratch;
    // A machine world is described by its four directories, here all placed under the scratch
    // world's root.
    const auto machine = world::World::machine(
        {scratch.root() / "etc", scratch.root() / "state", scratch.root() / "sock", scratch.root() / "log"});
    ASSERT_TRUE(machine);
    // Whether or not polkit is set up here: a machine has no password of its own to prompt for.
    EXPECT_EQ(settingsapp::describe(AuthorizationChoice::automatic, machine), "polkit");
    EXPECT_EQ(settingsapp::describe(AuthorizationChoice::prompt, machine), "an allow-or-deny prompt");
    EXPECT_EQ(settingsapp::describe(AuthorizationChoice::deny, machine), "deny everything");
    // The scratch world is no machine, so the automatic choice depends on whether polkit is
    // available where the test runs, and the expectation has to ask as well.
    EXPECT_EQ(settingsapp::describe(AuthorizationChoice::automatic, scratch.shared()),
              settingsapp::polkitAvailable() ? "polkit" : "an allow-or-deny prompt");
}

} // namespace
} // namespace kl::test
