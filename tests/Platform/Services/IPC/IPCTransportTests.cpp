/*
 * Runs the IPC client calls against a real server in the same process, over a Unix socket in the
 * test's own world. The fixture's handler records a message with its sender, runs the hold if one
 * is set, and answers validation requests only. Replies asked for on the main actor arrive through
 * a manual queue, so a test has to drive that queue until the reply is there. Tests about handler
 * limits, slots and long replies start a server with a handler of their own, while raw channels
 * and plain sockets play clients and daemons that do not behave.
 */
#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/IPC/IPCError.h"
#include "Platform/Services/IPC/IPCServer.h"
#include "Platform/Services/IPC/KLIPC.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kl::Dictionary;
using kl::IPCErrorCode;
using kl::Value;

// The one message id the fixture's handler answers; a message with another id is recorded and its
// connection closed without a reply.
constexpr uint64_t kValidate = 2000;

// What the daemon side saw, in order.
struct Received {
    // Guards messages: handlers append on the server's threads while the test's thread waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<Dictionary, kl::IPCPeerCredentials>> messages;

    void add(const Dictionary& message, const kl::IPCPeerCredentials& peer) {
        std::lock_guard lock(mutex);
        messages.emplace_back(message, peer);
        changed.notify_all();
    }
    // Succeeds at once if the messages are already there, and gives up after 5 s. It asks for at
    // least count, so a message too many goes unnoticed here and needs a check of its own.
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return messages.size() >= count; });
    }
};

class IPCTransportTest : public testing::Test {
protected:
    void SetUp() override {
        // With a manual queue nothing runs on the main actor until the test calls runUntilIdle, so
        // a reply callback runs at a moment the test chooses.
        mainQueue = kl::MainActor::installManualQueue();
        kl::IPCConnection::Options options;
        // These limits are shorter than the 5 s and 10 s the helpers wait, so a stuck step ends
        // with the connection's own error before a helper gives up.
        options.connectTimeout = 2s;
        options.sendTimeout = 2s;
        options.replyTimeout = 2s;
        kl::IPCConnection::setDefaultOptions(options);
    }
    void TearDown() override {
        // The server goes first, while the list, the hold and the world that its handler and
        // socket depend on still exist.
        server.reset();
        kl::IPCConnection::setDefaultOptions({});
    }

    // A daemon on the world's socket that answers validation requests with {"result": 0}.
    void startServer(kl::IPCServer::Admit admit = nullptr, kl::IPCListener::Options options = {}) {
        kl::Error error;
        auto listener = kl::IPCListener::listen(world->socketPath(), options, &error);
        ASSERT_TRUE(listener) << error.description();
        server = kl::IPCServer::start(std::move(listener), std::move(admit),
                                      [this](const Dictionary& message, const kl::IPCPeerCredentials& peer) {
                                          // Recorded before the hold runs: once waitFor returns,
                                          // the request has arrived while its reply may still be
                                          // held back. The cancelling test depends on this order.
                                          received.add(message, peer);
                                          if (const auto held = holdForNextMessage())
                                              held();
                                          std::optional<Dictionary> reply;
                                          if (message.value(kBackupMessageIdIPCKey).uint64() == kValidate)
                                              reply = Dictionary{{"result", uint64_t{0}}};
                                          return reply;
                                      });
    }

    static KLIPCConnectionRef connection() {
        auto made = KLIPCCreateConnection(kBackupIPCConnectionName, kKLIPCConnectionFlagsClientOneShot,
                                          nullptr, nullptr);
        // A connection must be resumed before it sends, and it carries one message only, so tests
        // call this anew for every message.
        KLIPCConnectionResume(made);
        return made;
    }

    // Sends with a reply delivered on the main actor and drives it until the reply comes.
    Value sendWithReply(const Dictionary& message, KLIPCConnectionRef through = nullptr) {
        if (!through)
            through = connection();
        std::optional<Value> reply;
        // The callback runs inside runUntilIdle below, on this same thread, so reply needs no
        // lock.
        KLIPCSendMessageWithReply(through, message, &kl::MainActor::shared(), [&](const Value& value) {
            EXPECT_TRUE(kl::MainActor::shared().isCurrent());
            reply = value;
        });
        // A daemon that fails or stays silent should give an error value within the 2 s limits.
        // The text "no reply" comes back only if the callback never ran, and it is neither a
        // dictionary nor an error, so either check on it fails.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!reply && std::chrono::steady_clock::now() < deadline) {
            mainQueue->runUntilIdle();
            std::this_thread::sleep_for(2ms);
        }
        KLIPCConnectionCancel(through);
        return reply.value_or(Value("no reply"));
    }

    // Writes raw bytes on a new connection to the world's socket, as a broken or hostile client would.
    void sendRaw(const kl::Data& bytes, bool thenClose = true) const {
        // Uses the channel's descriptor directly, because the framing calls would put a correct
        // length in front of the bytes. A failed ASSERT in here ends this helper, not the test
        // that called it.
        auto channel = kl::IPCChannel::connect(world->socketPath(), kl::IPCChannel::Clock::now() + 2s);
        ASSERT_TRUE(channel);
        if (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would end the whole test program.
            ASSERT_EQ(::send(channel->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(bytes.size()));
        }
        if (thenClose)
            return;
        // Keeps the connection open for 400 ms, longer than the 300 ms timeout of the servers it
        // is used against, so the server gives up before this client closes.
        std::this_thread::sleep_for(400ms);
    }

    kl::test::TestWorld world;
    std::shared_ptr<kl::ManualMainQueue> mainQueue;
    Received received;
    // What the server does before it answers; a test sets it while workers of earlier messages may read it.
    void setHold(std::function<void()> next) {
        std::lock_guard lock(holdMutex);
        hold = std::move(next);
    }
    // The function is copied under the lock and called after it is released, so a handler sitting
    // in its hold does not block setHold or another handler. The hold is not cleared: it runs for
    // every later message until setHold replaces it.
    std::function<void()> holdForNextMessage() {
        std::lock_guard lock(holdMutex);
        return hold;
    }
    std::mutex holdMutex;
    std::function<void()> hold;
    // Declared last and so destroyed first, because its handler reaches received and hold through
    // this.
    std::unique_ptr<kl::IPCServer> server;
};

TEST_F(IPCTransportTest, AMessageWithABarrierReachesTheDaemonWithTheSendersCredentials) {
    startServer();
    const Dictionary message{{kBackupMessageIdIPCKey, uint64_t{0x63616E63}}};
    const auto through = connection();
    // The connection is cancelled right after this call, so the message must already have been
    // sent when it returns.
    ASSERT_TRUE(KLIPCSendMessageWithBarrier(through, message));
    KLIPCConnectionCancel(through);
    ASSERT_TRUE(received.waitFor(1));
    EXPECT_EQ(received.messages[0].first, message);
    // Client and server share this process, so the sender the server sees has the test's own pid
    // and user.
    EXPECT_EQ(received.messages[0].second.pid, ::getpid());
    EXPECT_EQ(received.messages[0].second.uid, ::getuid());
    EXPECT_EQ(KLIPCConnectionGetSocketPath(through), world->socketPath());
}

TEST_F(IPCTransportTest, AReplyComesBackOnTheQueueAskedFor) {
    startServer();
    const Value reply =
        sendWithReply(Dictionary{{kBackupMessageIdIPCKey, kValidate}, {"DiskImagePath", "/a b/c.img"}});
    ASSERT_TRUE(reply.dictionary()) << reply.description();
    // The handler answers with an unsigned 64-bit zero and the test compares with a plain int:
    // numbers are equal by value, whatever integer type they were made from.
    EXPECT_EQ(*reply.dictionary(), (Dictionary{{"result", 0}}));
    ASSERT_TRUE(received.waitFor(1));
    EXPECT_EQ(received.messages[0].first.value("DiskImagePath"), Value("/a b/c.img"));
}

TEST_F(IPCTransportTest, FireAndForgetMessagesAreSentOffTheCallersThread) {
    startServer();
    for (uint64_t id = 1; id <= 3; ++id)
        KLIPCSendMessage(connection(), Dictionary{{kBackupMessageIdIPCKey, id}});
    // Only the number is checked. The three messages travel on three connections, so the order of
    // their arrival is not fixed.
    ASSERT_TRUE(received.waitFor(3));
}

TEST_F(IPCTransportTest, WithoutADaemonSendsFailWithAnErrorObject) {
    kl::Error error;
    // No server is started in this test. The call that waits reports the failure through its error
    // argument; the one with a reply, below, delivers the same error as the reply value.
    EXPECT_FALSE(KLIPCSendMessageWithBarrier(connection(), Dictionary{{kBackupMessageIdIPCKey, 1}}, &error));
    EXPECT_TRUE(error.is(kl::kIPCErrorDomain, IPCErrorCode::ConnectFailed)) << error.description();

    const Value reply = sendWithReply(Dictionary{{kBackupMessageIdIPCKey, kValidate}});
    ASSERT_TRUE(reply.error()) << reply.description();
    EXPECT_TRUE(reply.error()->is(kl::kIPCErrorDomain, IPCErrorCode::ConnectFailed));
    EXPECT_NE(reply.error()->localizedDescription().find("keelsond.sock"), std::string::npos);
}

TEST_F(IPCTransportTest, ADaemonThatDoesNotReplyIsAnErrorNotAWaitForever) {
    startServer();
    // The daemon closes without a reply (a message it does not answer).
    Value reply = sendWithReply(Dictionary{{kBackupMessageIdIPCKey, 1}});
    ASSERT_TRUE(reply.error()) << reply.description();
    EXPECT_TRUE(reply.error()->is(kl::kIPCErrorDomain, IPCErrorCode::ReceiveFailed));

    // The daemon keeps the connection open and says nothing.
    std::promise<void> release;
    auto released = release.get_future().share();
    // The hold may last 5 s, well past the client's reply timeout of 2 s, so the client gives up
    // first. Its own limit also ends it if the test never releases it. The future is shared
    // because a std::function must be copyable.
    setHold([released] { released.wait_for(5s); });
    reply = sendWithReply(Dictionary{{kBackupMessageIdIPCKey, kValidate}});
    // Released before the checks, so that a failed ASSERT does not leave the handler waiting while
    // the server is taken down.
    release.set_value();
    ASSERT_TRUE(reply.error()) << reply.description();
    EXPECT_TRUE(reply.error()->is(kl::kIPCErrorDomain, IPCErrorCode::TimedOut));
}

TEST_F(IPCTransportTest, CancellingBreaksOffAWaitingReply) {
    std::promise<void> release;
    auto released = release.get_future().share();
    setHold([released] { released.wait_for(5s); });
    startServer();
    const auto through = connection();
    std::optional<Value> reply;
    KLIPCSendMessageWithReply(through, Dictionary{{kBackupMessageIdIPCKey, kValidate}},
                              &kl::MainActor::shared(), [&](const Value& value) { reply = value; });
    // Once the daemon has the message, the client can only be waiting for the reply, so the cancel
    // below cannot hit the connect or the send instead.
    ASSERT_TRUE(received.waitFor(1));
    KLIPCConnectionCancel(through);
    // One second is less than the 2 s reply timeout, so an error that arrives in time comes from
    // the cancel and not from the timeout.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!reply && std::chrono::steady_clock::now() < deadline) {
        mainQueue->runUntilIdle();
        std::this_thread::sleep_for(2ms);
    }
    release.set_value();
    ASSERT_TRUE(reply && reply->error());
    EXPECT_TRUE(reply->error()->is(kl::kIPCErrorDomain, IPCErrorCode::Cancelled));
}

TEST_F(IPCTransportTest, InjectedFaultsFailTheirStep) {
    startServer();
    // Each row names the step to fail, the errno it fails with and the IPC error the caller should
    // see.
    const struct {
        const char* operation;
        int error;
        IPCErrorCode code;
    } cases[] = {
        {"connect", ECONNREFUSED, IPCErrorCode::ConnectFailed},
        {"send", EPIPE, IPCErrorCode::SendFailed},
        {"receive", ECONNRESET, IPCErrorCode::ReceiveFailed},
    };
    for (const auto& c : cases) {
        // The final 1 lets the fault strike once, so the request after it uses it up and the next
        // row starts without it.
        world->setFault({"IPC", c.operation, c.error, 1});
        const Value reply = sendWithReply(Dictionary{{kBackupMessageIdIPCKey, kValidate}});
        ASSERT_TRUE(reply.error()) << c.operation;
        EXPECT_TRUE(reply.error()->is(kl::kIPCErrorDomain, c.code)) << c.operation;
        ASSERT_TRUE(reply.error()->underlyingError()) << c.operation;
        // The errno stays available beneath the IPC error: a send that fails with EPIPE is
        // SendFailed with EPIPE as its underlying code.
        EXPECT_EQ(reply.error()->underlyingError()->code(), c.error) << c.operation;
    }
    EXPECT_TRUE(sendWithReply(Dictionary{{kBackupMessageIdIPCKey, kValidate}}).dictionary())
        << "faults are used up";
}

TEST_F(IPCTransportTest, MalformedFramesAreRefusedAndTheDaemonKeepsServing) {
    kl::IPCListener::Options options;
    // Must stay below the 400 ms for which sendRaw keeps a silent connection open.
    options.timeout = 300ms;
    options.limits.maxFrameBytes = 4096;
    startServer(nullptr, options);
    // A frame starts with its body's length in four bytes, highest first: 100 becomes 00 00 00 64.
    const auto prefix = [](uint32_t length) {
        return kl::Data{static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                        static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    };
    auto withBody = [&](kl::Data body) {
        // The length is right for the body, so only the body itself can be at fault: six bytes are
        // sent as 00 00 00 06 and then the six.
        kl::Data frame = prefix(static_cast<uint32_t>(body.size()));
        frame.insert(frame.end(), body.begin(), body.end());
        return frame;
    };
    kl::log::ScopedCapture capture;
    sendRaw(prefix(0));                                // an empty frame
    sendRaw(prefix(0xFFFFFFFF));                       // a length far beyond the limit
    sendRaw(withBody({'b', 'p', 'l', 'i', 's', 't'})); // a damaged body
    sendRaw(kl::Data{0, 0});                           // half a length, then gone
    sendRaw(kl::Data(prefix(100)));                    // a length, then gone
    sendRaw({}, false);                                // nothing at all, until the daemon gives up
    // Sent last, to show that none of the six bad clients stopped the server.
    const Value reply = sendWithReply(Dictionary{{kBackupMessageIdIPCKey, kValidate}});
    EXPECT_TRUE(reply.dictionary()) << reply.description();
    // Each of the six raw sends counts as one failure and logs one refusal; the good request is
    // the single one served.
    EXPECT_EQ(server->counts().failed, 6u);
    EXPECT_EQ(server->counts().served, 1u);
    EXPECT_EQ(capture->count("Refused a message"), 6u);
}

TEST_F(IPCTransportTest, AClientThatSendsNothingDoesNotHoldUpTheOthers) {
    kl::IPCListener::Options options;
    options.timeout = 10s; // far longer than the other client's whole exchange takes
    startServer(nullptr, options);
    // The channel is a local that lives to the end of the test, so this client stays connected and
    // silent during the other's exchange.
    auto silent = kl::IPCChannel::connect(world->socketPath(), kl::IPCChannel::Clock::now() + 2s);
    ASSERT_TRUE(silent);
    const auto started = std::chrono::steady_clock::now();
    const Value reply = sendWithReply(Dictionary{{kBackupMessageIdIPCKey, kValidate}});
    EXPECT_TRUE(reply.dictionary()) << reply.description();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "served only after the silent client";
}

TEST_F(IPCTransportTest, AClientThatDoesNotReadItsLongReplyHoldsUpNoHandler) {
    // One handler only: were it blocked writing the long reply, the second client would get no answer.
    kl::Error error;
    auto listener = kl::IPCListener::listen(world->socketPath(), {}, &error);
    ASSERT_TRUE(listener) << error.description();
    const kl::Data blob(800'000, 0x5a); // far more than a socket's buffer takes at once
    server = kl::IPCServer::start(
        std::move(listener), nullptr,
        [&](const Dictionary& message, const kl::IPCPeerCredentials&) -> std::optional<Dictionary> {
            // The second client's message has no "long" key, so it falls through to the short
            // answer.
            if (message.value("long").boolean().value_or(false))
                return Dictionary{{"blob", blob}};
            return Dictionary{{"result", uint64_t{0}}};
        },
        1);
    auto slow = kl::IPCChannel::connect(world->socketPath(), kl::IPCChannel::Clock::now() + 2s);
    ASSERT_TRUE(slow);
    ASSERT_TRUE(slow->sendFrame(Dictionary{{"long", true}}, kl::IPCChannel::Clock::now() + 2s));
    // Ends the sending side only; the reply is still read from this channel further down.
    slow->finishSending();
    // Its handler has run once a byte of the reply is there; the client still reads nothing.
    slow->waitUntilReadable(kl::IPCChannel::Clock::now() + 5s);

    // With a single handler, an answer here proves that the handler was free again although the
    // long reply had not been read. Were it not, the client would give up after its 2 s reply
    // timeout.
    const Value reply = sendWithReply(Dictionary{{kBackupMessageIdIPCKey, kValidate}});
    EXPECT_TRUE(reply.dictionary()) << "the other client waited behind the unread reply: "
                                    << reply.description();

    const auto whole = slow->receiveFrame(kl::IPCChannel::Clock::now() + 5s, {}, &error);
    ASSERT_TRUE(whole) << error.description();
    EXPECT_EQ(whole->value("blob"), Value(blob)) << "the reply came whole, the rest written by the loop";
    // Counted once the loop's last write has returned, which may be just after the client has it all.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (server->counts().served < 2u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(server->counts().served, 2u);
}

TEST_F(IPCTransportTest, NoMoreHandlersRunThanAskedForAndTheLoopGoesOnMeanwhile) {
    kl::IPCListener::Options options;
    options.timeout = 300ms;
    kl::Error error;
    auto listener = kl::IPCListener::listen(world->socketPath(), options, &error);
    ASSERT_TRUE(listener) << error.description();
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, most = 0, done = 0;
    bool released = false;
    server = kl::IPCServer::start(
        std::move(listener), nullptr,
        [&](const Dictionary&, const kl::IPCPeerCredentials&) -> std::optional<Dictionary> {
            std::unique_lock lock(mutex);
            // most keeps the highest number of handlers that were inside at once, which the last
            // check compares with the limit.
            most = std::max(most, ++running);
            changed.notify_all();
            // The wait gives up the mutex, so another handler can enter and be counted while this
            // one stays blocked.
            changed.wait(lock, [&] { return released; });
            --running;
            ++done;
            changed.notify_all();
            return std::nullopt;
        },
        2);
    // send does not wait for an answer, so all five can be sent while the handlers are blocked:
    // two run and three wait their turn.
    for (uint64_t id = 1; id <= 5; ++id)
        ASSERT_TRUE(kl::IPCConnection(world->socketPath()).send(Dictionary{{kBackupMessageIdIPCKey, id}}));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return running == 2; }));
    }
    // Both handlers busy: the loop still reads, refuses and times out other clients.
    kl::log::ScopedCapture capture;
    sendRaw(kl::Data{0, 0, 0, 0}); // an empty frame
    sendRaw({}, false);            // nothing at all, until its deadline
    // Neither handler has been released yet, so both refusals were made without one.
    EXPECT_EQ(capture->count("Refused a message"), 2u);
    {
        std::unique_lock lock(mutex);
        EXPECT_EQ(running, 2) << "a third handler ran";
        // released stays true, so the three waiting messages pass through without blocking and
        // done reaches 5.
        released = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return done == 5; }));
        EXPECT_EQ(most, 2);
    }
}

TEST_F(IPCTransportTest, MessagesBeingHandledOrWaitingKeepTheirUsersSlotsUntilDone) {
    kl::Error error;
    auto listener = kl::IPCListener::listen(world->socketPath(), {}, &error);
    ASSERT_TRUE(listener) << error.description();
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0, done = 0;
    bool released = false;
    server = kl::IPCServer::start(
        std::move(listener), nullptr,
        [&](const Dictionary& message, const kl::IPCPeerCredentials&) -> std::optional<Dictionary> {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            ++done;
            changed.notify_all();
            // The messages that fill the slots have small ids and get no reply; only the requests
            // sent after the release are answered here.
            if (message.value(kBackupMessageIdIPCKey).uint64() == kValidate)
                return Dictionary{{"result", uint64_t{0}}};
            return std::nullopt;
        },
        1);
    // One running, the rest waiting for the handler: all of this user's slots.
    const auto slots = static_cast<uint64_t>(kl::IPCServer::kMaxConnectionsPerUser);
    for (uint64_t id = 1; id <= slots; ++id)
        ASSERT_TRUE(kl::IPCConnection(world->socketPath()).send(Dictionary{{kBackupMessageIdIPCKey, id}}));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return started == 1; }));
    }
    kl::log::ScopedCapture capture;
    const auto over = kl::IPCConnection(world->socketPath()).sendWithReply(Dictionary{{"x", 1}}, &error);
    EXPECT_FALSE(over) << "a connection beyond the user's slots was served";
    EXPECT_TRUE(capture->contains("Too many connections wait"));
    {
        std::unique_lock lock(mutex);
        // released stays true, so the later requests are not held. There are twice as many of them
        // as slots: if each request kept its slot, they would run out halfway through.
        released = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return done == static_cast<int>(slots); }));
    }
    // Given back by the handlers' threads: the user is served again.
    for (size_t round = 0; round < 2 * slots; ++round)
        ASSERT_TRUE(sendWithReply(Dictionary{{kBackupMessageIdIPCKey, kValidate}}).dictionary()) << round;
}

TEST_F(IPCTransportTest, PeersOfOtherUsersAreRefusedBeforeAnythingIsRead) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // With an empty list of further users, root alone is admitted.
    startServer(kl::IPCServer::admitRootAnd({}));
    kl::log::ScopedCapture capture;
    // The world's folders are root's; let nobody reach the socket for this test only.
    ::chmod(world.root().c_str(), 0755);
    ::chmod(world->root().c_str(), 0755);
    ::chmod(world->socketPath().c_str(), 0666);
    // A client that really runs as another user (nobody): the kernel, not the client, says who it is.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first, since a process that has given up root may no longer
        // change it. The child leaves through _exit in every case, so it neither runs the
        // fixture's clean-up nor goes on with the tests. Its status is 2 if it could not change
        // user, 1 for an unexpected result and 0 when it was refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        kl::IPCConnection client(world->socketPath());
        kl::Error error;
        const auto reply = client.sendWithReply(Dictionary{{kBackupMessageIdIPCKey, kValidate}}, &error);
        // Closed on it before or after its frame went out.
        const bool refused = error.is(kl::kIPCErrorDomain, IPCErrorCode::ReceiveFailed) ||
                             error.is(kl::kIPCErrorDomain, IPCErrorCode::SendFailed);
        ::_exit(!reply && refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The handler never saw the request: the peer was turned away on its user alone.
    EXPECT_TRUE(received.messages.empty());
    EXPECT_EQ(server->counts().refused, 1u);
    EXPECT_TRUE(capture->contains("of user 65534"));
    EXPECT_TRUE(sendWithReply(Dictionary{{kBackupMessageIdIPCKey, kValidate}}).dictionary())
        << "root is served";
}

TEST_F(IPCTransportTest, ConnectionsAreForOneMessageAfterTheyAreResumed) {
    startServer();
    // The one-shot flag alone is not enough, and the name must be a known service; otherwise no
    // connection is made.
    EXPECT_FALSE(
        KLIPCCreateConnection(kBackupIPCConnectionName, kKLIPCConnectionFlagOneShot, nullptr, nullptr));
    EXPECT_FALSE(
        KLIPCCreateConnection("org.example.unknown", kKLIPCConnectionFlagsClientOneShot, nullptr, nullptr));

    auto notResumed =
        KLIPCCreateConnection(kBackupIPCConnectionName, kKLIPCConnectionFlagsClientOneShot, nullptr, nullptr);
    kl::Error error;
    // A connection that was never resumed refuses to send, and says so both through the error
    // argument and, in the call below, as an error value.
    EXPECT_FALSE(KLIPCSendMessageWithBarrier(notResumed, Dictionary{{kBackupMessageIdIPCKey, 1}}, &error));
    EXPECT_TRUE(error.is(kl::kIPCErrorDomain, IPCErrorCode::InvalidService));
    const Value refused = KLIPCSendMessageWithReplySync(notResumed, Dictionary{{kBackupMessageIdIPCKey, 1}});
    ASSERT_TRUE(refused.error());
    EXPECT_TRUE(refused.error()->is(kl::kIPCErrorDomain, IPCErrorCode::InvalidService));

    // Waiting on the calling thread: the reply, then no second message on the same connection.
    const auto waited = connection();
    const Value reply =
        KLIPCSendMessageWithReplySync(waited, Dictionary{{kBackupMessageIdIPCKey, kValidate}});
    EXPECT_EQ(reply, Value(Dictionary{{"result", uint64_t{0}}})) << reply.description();
    // The first exchange has used up the connection, so the second ends in an error although the
    // daemon is running.
    EXPECT_TRUE(
        KLIPCSendMessageWithReplySync(waited, Dictionary{{kBackupMessageIdIPCKey, kValidate}}).error());
    ASSERT_TRUE(received.waitFor(1));
    {
        // Emptied so that the counts below start from zero, under the lock because handlers append
        // to the same list.
        std::lock_guard lock(received.mutex);
        received.messages.clear();
    }

    const auto once = connection();
    EXPECT_TRUE(KLIPCSendMessageWithBarrier(once, Dictionary{{kBackupMessageIdIPCKey, 1}}));
    EXPECT_FALSE(KLIPCSendMessageWithBarrier(once, Dictionary{{kBackupMessageIdIPCKey, 2}}, &error));
    KLIPCConnectionCancel(once);
    // This connection is both used up and cancelled; the cancel decides which error is reported.
    EXPECT_FALSE(KLIPCSendMessageWithBarrier(once, Dictionary{{kBackupMessageIdIPCKey, 3}}, &error));
    EXPECT_TRUE(error.is(kl::kIPCErrorDomain, IPCErrorCode::Cancelled));
    ASSERT_TRUE(received.waitFor(1));
    // waitFor is content with one message or more, so a second one that was sent by mistake gets a
    // moment to arrive before the exact count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received.messages.size(), 1u);
}

TEST_F(IPCTransportTest, TheSocketIsTheOwnersAndAStaleOneIsReplaced) {
    // Left behind by a daemon that died: the file is there, nobody listens, so a new daemon takes the name.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating null as well. The path must fit sun_path, which holds 108 bytes on
    // Linux.
    std::memcpy(address.sun_path, world->socketPath().c_str(), world->socketPath().native().size() + 1);
    // Binding creates the socket file and closing the descriptor does not remove it, which leaves
    // just what a dead daemon would.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_TRUE(std::filesystem::exists(world->socketPath()));
    startServer();
    struct stat info {};
    ASSERT_EQ(::stat(world->socketPath().c_str(), &info), 0);
    // On Linux connecting to a socket file takes write permission on it, so mode 0600 keeps users
    // other than the owner and root out.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    kl::Error error;
    EXPECT_FALSE(kl::IPCListener::listen(world->socketPath(), {}, &error)) << "somebody listens there";
    // The refused second listen must not have removed or replaced the live socket: the first
    // server still answers at that path.
    EXPECT_TRUE(sendWithReply(Dictionary{{kBackupMessageIdIPCKey, kValidate}}).dictionary());

    const auto notASocket = world.root() / "plain-file";
    std::ofstream(notASocket) << "keep me";
    // Only a stale socket may be replaced. An ordinary file at the path makes listen fail and is
    // left where it is.
    EXPECT_FALSE(kl::IPCListener::listen(notASocket, {}, &error));
    EXPECT_TRUE(std::filesystem::is_regular_file(notASocket));
}

TEST_F(IPCTransportTest, SocketsDeepInLongPathsStillWork) {
    auto folder = world.root();
    // Goes well past the 108 bytes of sun_path. Each round adds 26 characters with the slash, so a
    // root of 40 grows to 66, 92, 118, 144 and then 170.
    while (folder.native().size() < 150)
        folder /= "a-rather-long-folder-name";
    std::filesystem::create_directories(folder);
    const auto path = folder / "keelsond.sock";
    auto listener = kl::IPCListener::listen(path, {});
    ASSERT_TRUE(listener);
    auto longServer = kl::IPCServer::start(std::move(listener), nullptr,
                                           [](const Dictionary& message, const kl::IPCPeerCredentials&) {
                                               return std::optional<Dictionary>(message);
                                           });
    kl::Error error;
    // The client is given the same long path, so connecting has to cope with it as well as
    // listening.
    const auto reply = kl::IPCConnection(path).sendWithReply(Dictionary{{"echo", "yes"}}, &error);
    ASSERT_TRUE(reply) << error.description();
    EXPECT_EQ(*reply, (Dictionary{{"echo", "yes"}}));
}

TEST_F(IPCTransportTest, AnInheritedListeningSocketIsAdopted) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (world.root() / "activated.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    kl::Error error;
    // A refused adopt leaves the descriptor open: the same one is put into the listening state and
    // adopted below.
    EXPECT_FALSE(kl::IPCListener::adopt(fd, {}, &error)) << "not listening yet";
    ASSERT_EQ(::listen(fd, 8), 0);
    auto listener = kl::IPCListener::adopt(fd, {}, &error);
    ASSERT_TRUE(listener) << error.description();
    // adopt gets nothing but the descriptor, so the path has to come from the socket itself.
    EXPECT_EQ(listener->path(), path);
    auto adopted = kl::IPCServer::start(std::move(listener), nullptr,
                                        [](const Dictionary&, const kl::IPCPeerCredentials&) {
                                            return std::optional<Dictionary>(Dictionary{{"ok", true}});
                                        });
    EXPECT_TRUE(kl::IPCConnection(path).sendWithReply(Dictionary{{"x", 1}}));
    adopted.reset();
    EXPECT_TRUE(std::filesystem::exists(path)) << "the service manager's socket is not ours to remove";

    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    // By systemd's convention passed sockets start at descriptor 3, and LISTEN_PID names the
    // process they are meant for. With this process's pid the answer is 3; with pid 1 the
    // variables are for somebody else and there is none.
    EXPECT_EQ(kl::IPCListener::activationSocket(), 3);
    ::setenv("LISTEN_PID", "1", 1);
    EXPECT_EQ(kl::IPCListener::activationSocket(), std::nullopt);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
}

} // namespace
