#include "Platform/Log/LogRecord.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "Platform/Services/NetConnect/PromptRegistrySignInPrompt.h"
#include "Platform/UI/Headless/ScriptRunner.h"
#include "Platform/UI/PromptRegistry.h"
#include "tests/Support/TestWorld.h"

#include <deque>
#include <functional>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using namespace kl;
using namespace kl::world;
using kl::test::TestWorld;
namespace fs = std::filesystem;

constexpr char kAlexPassword[] = "correct horse";
constexpr char kSamPassword[] = "battery staple";
constexpr char kStationPassword[] = "base-station-pw";

// A sign-in dialog that a test answers by hand.
class FakeSignInPrompt final : public SignInPrompt {
public:
    void promptForSignIn(const SignInRequest& request,
                         std::function<void(std::optional<SignInAnswer>)> answer) override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        pending.push_back(std::move(answer));
    }
    void dismissSignIn(NCRequestID id) override {
        std::lock_guard lock(mutex);
        dismissed.push_back(id);
    }
    bool answer(std::optional<SignInAnswer> credentials) {
        std::function<void(std::optional<SignInAnswer>)> next;
        {
            std::lock_guard lock(mutex);
            if (pending.empty())
                return false;
            next = std::move(pending.front());
            pending.pop_front();
        }
        next(std::move(credentials));
        return true;
    }

    std::mutex mutex;
    std::vector<SignInRequest> requests;
    std::deque<std::function<void(std::optional<SignInAnswer>)>> pending;
    std::vector<NCRequestID> dismissed;
};

struct Reply {
    bool arrived = false;
    int32_t status = 0;
    Dictionary result;
    bool onMainActor = false;
    int count = 0;
};

class NetConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        mainQueue = MainActor::installManualQueue();
        Error error;
        ASSERT_TRUE(addServer(*world,
                              {.host = "nas.local",
                               .displayName = "Office NAS",
                               .accounts = {{"alex", kAlexPassword}, {"sam", kSamPassword}}},
                              &error))
            << error.localizedDescription();
        ShareRecord backups;
        backups.name = "Backups";
        backups.access = {{"alex", AccessRight::ReadWrite}};
        ASSERT_TRUE(addShare(*world, "nas.local", backups, &error)) << error.localizedDescription();
        ShareRecord archive;
        archive.name = "Archive";
        archive.protocols = {"smb", "quoin"};
        archive.access = {{"alex", AccessRight::ReadOnly}, {"sam", AccessRight::ReadWrite}};
        archive.reconnectConfigurable = false;
        ASSERT_TRUE(addShare(*world, "nas.local", archive, &error));
        ASSERT_TRUE(addServer(*world,
                              {.host = "station.local",
                               .displayName = "Base Station",
                               .kind = ServerRecord::Kind::BaseStation,
                               .macAddress = "00:11:22:33:44:55",
                               .passwordOnly = true,
                               .accounts = {{"station", kStationPassword}}},
                              &error));
        ShareRecord stationDisk;
        stationDisk.name = "Station Disk";
        stationDisk.access = {{"station", AccessRight::ReadWrite}};
        ASSERT_TRUE(addShare(*world, "station.local", stationDisk, &error));
        TestWorld::writeFile(shareStorePath(*world, "nas.local", "Backups") / "Studio.slabpack" / "info",
                             "image");
        NCSetSignInPrompt(prompt);
    }
    void TearDown() override {
        NCSetSignInPrompt(nullptr);
        MainActor::runUntilQuiescent();
    }

    static NCCallback recorder(Reply& reply) {
        return [&reply](NCRequestID, const Dictionary& result, int32_t status) {
            reply.arrived = true;
            reply.status = status;
            reply.result = result;
            reply.onMainActor = MainActor::shared().isCurrent();
            ++reply.count;
        };
    }
    NCRequestID open(const std::string& url, const char* ui, Reply& reply, Dictionary extra = {}) {
        Dictionary options{{kNCForceNewSessionKey, true}, {kNCUIOptionKey, ui}, {kNCAuthTypeKey, "Keelson"}};
        options.merge(extra);
        NCRequestID id = 0;
        EXPECT_EQ(NCOpenSessionAsync(*URL::parse(url), MainActor::shared(), kNCDefaultRunLoopMode, options,
                                     recorder(reply), &id),
                  0);
        MainActor::runUntilQuiescent();
        return id;
    }
    int32_t mount(NCRequestID session, const std::string& share, Reply& reply) {
        const int32_t status = NCMountAsync(
            session, share, std::nullopt, Dictionary{{kNCMountFlagsKey, 1048576}, {kNCKeelsonMountKey, true}},
            MainActor::shared(), kNCDefaultRunLoopMode, recorder(reply));
        MainActor::runUntilQuiescent();
        return status;
    }
    // Answers the dialog now up, then lets the service go on.
    void answer(std::optional<SignInAnswer> credentials) {
        ASSERT_TRUE(prompt->answer(std::move(credentials))) << "no dialog was up";
        MainActor::runUntilQuiescent();
    }

    TestWorld world;
    std::shared_ptr<ManualMainQueue> mainQueue;
    std::shared_ptr<FakeSignInPrompt> prompt = std::make_shared<FakeSignInPrompt>();
};

TEST_F(NetConnectTest, SignsInFromTheURLMountsAndUnmountsForReal) {
    kl::log::ScopedCapture logs;
    Reply session;
    const NCRequestID id = open("smb://alex:correct%20horse@nas.local/Backups", kNCUIOptionNoUI, session);
    ASSERT_TRUE(session.arrived);
    EXPECT_EQ(session.status, 0);
    EXPECT_TRUE(session.onMainActor);
    EXPECT_EQ(*session.result.value(kNCUserNameKey).string(), "alex");
    EXPECT_EQ(*session.result.value(kNCPasswordKey).string(), kAlexPassword);
    EXPECT_TRUE(prompt->requests.empty());

    Reply mounted;
    ASSERT_EQ(mount(id, "Backups", mounted), 0);
    ASSERT_TRUE(mounted.arrived);
    ASSERT_EQ(mounted.status, 0);
    EXPECT_EQ(mounted.count, 1);
    const fs::path mountPath = *mounted.result.value(kNCMountPathKey).string();
    EXPECT_EQ(mountPath, world->mountsDirectory() / "Backups");
    EXPECT_EQ(*mounted.result.value(kNCMountedByUserKey).string(), "alex");
    EXPECT_TRUE(fs::exists(mountPath / "Studio.slabpack" / "info")) << "the mount shows the share's contents";

    const auto info = NCMountInfoForPath(mountPath.string() + "/");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->remountURL.absoluteString(), "smb://alex@nas.local/Backups");
    EXPECT_TRUE(info->supportsBackupDiskImages);
    EXPECT_TRUE(NCCheckAccess(mountPath, kNCAccessRead | kNCAccessWrite | kNCAccessAppend));
    EXPECT_EQ(NCConfigureReconnect(mountPath, false, false), 0);

    // What is written through the mount stays on the share after unmounting.
    TestWorld::writeFile(mountPath / "new.txt", "written while mounted");
    ASSERT_EQ(NCCloseSessionAsync(id, MainActor::shared(), kNCDefaultRunLoopMode), 0);
    ASSERT_EQ(NCUnmount(mountPath), 0);
    EXPECT_FALSE(fs::exists(mountPath));
    EXPECT_TRUE(fs::exists(shareStorePath(*world, "nas.local", "Backups") / "new.txt"));
    EXPECT_FALSE(NCMountInfoForPath(mountPath));
    EXPECT_EQ(NCUnmount(mountPath), kNCStatusNotMounted);

    for (const auto& record : logs->records())
        EXPECT_EQ(record.message.find(kAlexPassword), std::string::npos) << record.message;
    for (const auto& entry : fs::recursive_directory_iterator(world.root()))
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string contents((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(contents.find(kAlexPassword), std::string::npos) << entry.path();
        }
}

TEST_F(NetConnectTest, ASecondMountOfAMountedShareAnswers17WithItsPath) {
    Reply first, second, mountedFirst, mountedSecond;
    const NCRequestID a = open("smb://alex:correct%20horse@nas.local", kNCUIOptionNoUI, first);
    ASSERT_EQ(mount(a, "Backups", mountedFirst), 0);
    const NCRequestID b = open("smb://alex:correct%20horse@nas.local", kNCUIOptionNoUI, second);
    ASSERT_EQ(mount(b, "Backups", mountedSecond), 0);
    EXPECT_EQ(mountedSecond.status, kNCStatusAlreadyMounted);
    EXPECT_EQ(mountedSecond.result.value(kNCMountPathKey), mountedFirst.result.value(kNCMountPathKey));
    EXPECT_EQ(*mountedSecond.result.value(kNCMountedByUserKey).string(), "alex");
}

TEST_F(NetConnectTest, TheDialogAsksUntilTheCredentialsAreRight) {
    Reply session;
    open("smb://alex@nas.local/Backups", kNCUIOptionForceUI, session);
    ASSERT_EQ(prompt->requests.size(), 1u);
    EXPECT_EQ(prompt->requests[0].suggestedUser, "alex");
    EXPECT_EQ(prompt->requests[0].serverName, "Office NAS");
    EXPECT_FALSE(prompt->requests[0].passwordOnly);
    EXPECT_FALSE(session.arrived);

    answer(SignInAnswer{"alex", "wrong"});
    ASSERT_EQ(prompt->requests.size(), 2u);
    EXPECT_EQ(prompt->requests[1].attempt, 2);
    EXPECT_TRUE(prompt->requests[1].problem);
    EXPECT_FALSE(session.arrived);

    answer(SignInAnswer{"alex", kAlexPassword});
    ASSERT_TRUE(session.arrived);
    EXPECT_EQ(session.status, 0);
    EXPECT_EQ(*session.result.value(kNCUserNameKey).string(), "alex");
}

TEST_F(NetConnectTest, SignInOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::optional<SignInAnswer>> answers;
        int32_t status;
    };
    const Case cases[] = {
        {"cancelled", {std::nullopt}, kNCStatusUserCancelled},
        {"cancelled after a wrong try", {SignInAnswer{"alex", "x"}, std::nullopt}, kNCStatusUserCancelled},
        {"three wrong tries",
         {SignInAnswer{"alex", "x"}, SignInAnswer{"alex", "y"}, SignInAnswer{"bob", "z"}},
         kNCStatusAuthenticationFailed},
        {"another account", {SignInAnswer{"sam", kSamPassword}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply session;
        open("smb://nas.local/Backups", kNCUIOptionForceUI, session);
        for (const auto& credentials : c.answers)
            answer(credentials);
        ASSERT_TRUE(session.arrived);
        EXPECT_EQ(session.status, c.status);
        EXPECT_EQ(session.count, 1);
    }
}

TEST_F(NetConnectTest, ABaseStationAsksForItsPasswordAlone) {
    Reply session;
    open("smb://station.local/Station%20Disk", kNCUIOptionForceUI, session,
         Dictionary{{kNCPasswordOnlyKey, true}});
    ASSERT_EQ(prompt->requests.size(), 1u);
    EXPECT_TRUE(prompt->requests[0].passwordOnly);
    answer(SignInAnswer{"", kStationPassword});
    ASSERT_TRUE(session.arrived);
    EXPECT_EQ(session.status, 0);
    EXPECT_EQ(*session.result.value(kNCUserNameKey).string(), "station");
}

TEST_F(NetConnectTest, ClosingWhileTheDialogIsUpEndsTheRequestSilently) {
    Reply session;
    const NCRequestID id = open("smb://nas.local/Backups", kNCUIOptionForceUI, session);
    ASSERT_EQ(prompt->requests.size(), 1u);
    ASSERT_EQ(NCCloseSessionAsync(id, MainActor::shared(), kNCDefaultRunLoopMode), 0);
    MainActor::runUntilQuiescent();
    EXPECT_EQ(prompt->dismissed, std::vector<NCRequestID>{id});
    answer(SignInAnswer{"alex", kAlexPassword}); // too late: ignored
    EXPECT_FALSE(session.arrived);
    EXPECT_EQ(NCCloseSessionAsync(id, MainActor::shared(), kNCDefaultRunLoopMode), kNCStatusNoSuchSession);
    Reply mounted;
    EXPECT_EQ(NCMountAsync(id, "Backups", std::nullopt, {}, MainActor::shared(), kNCDefaultRunLoopMode,
                           recorder(mounted)),
              kNCStatusNoSuchSession);
}

TEST_F(NetConnectTest, AnAccountWithoutAccessGetsTheMountDialog) {
    Reply session;
    const NCRequestID id = open("smb://nas.local/Backups", kNCUIOptionForceUI, session);
    answer(SignInAnswer{"sam", kSamPassword});
    ASSERT_EQ(session.status, 0);

    Reply cancelled;
    ASSERT_EQ(mount(id, "Backups", cancelled), 0);
    ASSERT_EQ(prompt->requests.size(), 2u);
    EXPECT_EQ(prompt->requests[1].shareName, "Backups");
    answer(std::nullopt);
    EXPECT_EQ(cancelled.status, kNCStatusUserCancelled);

    Reply mounted;
    ASSERT_EQ(mount(id, "Backups", mounted), 0);
    answer(SignInAnswer{"alex", kAlexPassword});
    EXPECT_EQ(mounted.status, 0);
    EXPECT_EQ(*mounted.result.value(kNCMountedByUserKey).string(), "alex");
}

TEST_F(NetConnectTest, AReadOnlyMountRefusesWriteAccessAndReconnectSettings) {
    Reply session, mounted;
    const NCRequestID id = open("quoin://alex:correct%20horse@nas.local/Archive", kNCUIOptionNoUI, session);
    ASSERT_EQ(mount(id, "Archive", mounted), 0);
    ASSERT_EQ(mounted.status, 0);
    const fs::path path = *mounted.result.value(kNCMountPathKey).string();
    EXPECT_TRUE(NCCheckAccess(path, kNCAccessRead));
    EXPECT_FALSE(NCCheckAccess(path, kNCAccessRead | kNCAccessWrite | kNCAccessAppend));
    EXPECT_EQ(NCConfigureReconnect(path, false, false), kNCStatusNotSupported);
    EXPECT_EQ(NCMountInfoForPath(path)->scheme, "quoin");
}

TEST_F(NetConnectTest, FailuresComeAsStatuses) {
    // Immediate ones.
    NCRequestID id = 0;
    Reply unused;
    EXPECT_EQ(NCOpenSessionAsync(*URL::parse("http://nas.local/"), MainActor::shared(), kNCDefaultRunLoopMode,
                                 {}, recorder(unused), &id),
              kNCStatusProtocolNotSupported);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(NCOpenSessionAsync(*URL::parse("smb:///Backups"), MainActor::shared(), kNCDefaultRunLoopMode,
                                 {}, recorder(unused), &id),
              kNCStatusInvalidURL);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string url;
        std::string share;
        int32_t sessionStatus;
        int32_t mountStatus;
    };
    const std::string alex = "smb://alex:correct%20horse@";
    const Case cases[] = {
        {"unknown server", [] {}, alex + "elsewhere.local", "", kNCStatusServerNotFound, 0},
        {"wrong password", [] {}, "smb://alex:nope@nas.local", "", kNCStatusAuthenticationFailed, 0},
        {"no dialog for a guest on a private share", [] {}, "smb://nas.local", "Backups", 0,
         kNCStatusAccessDenied},
        {"unknown share", [] {}, alex + "nas.local", "Photos", 0, kNCStatusShareNotFound},
        {"protocol the share lacks", [] {}, "quoin://alex:correct%20horse@nas.local", "Backups", 0,
         kNCStatusProtocolNotSupported},
        {"unreadable share", [&] { fs::remove_all(shareStorePath(*world, "nas.local", "Backups")); },
         alex + "nas.local", "Backups", 0, kNCStatusShareUnreadable},
        {"damaged server file",
         [&] { TestWorld::writeFile(serverFilePath(*world, "nas.local"), "{ not a property list"); },
         alex + "nas.local", "", kNCStatusWorldUnreadable, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        Reply session;
        const NCRequestID opened = open(c.url, kNCUIOptionNoUI, session);
        ASSERT_TRUE(session.arrived);
        EXPECT_EQ(session.status, c.sessionStatus);
        if (c.share.empty())
            continue;
        Reply mounted;
        ASSERT_EQ(mount(opened, c.share, mounted), 0);
        EXPECT_EQ(mounted.status, c.mountStatus);
        EXPECT_TRUE(fs::is_empty(world->mountsDirectory())) << "no half-made mount point";
    }
}

TEST_F(NetConnectTest, EveryFaultPointIsReachable) {
    constexpr int32_t kInjected = -6999;
    auto fault = [&](const char* operation) {
        ASSERT_TRUE(world->setFault({"NetConnect", operation, kInjected, 1}));
    };
    const std::string url = "smb://alex:correct%20horse@nas.local";
    NCRequestID id = 0;
    Reply unused;

    fault("openSession.start");
    EXPECT_EQ(NCOpenSessionAsync(*URL::parse(url), MainActor::shared(), kNCDefaultRunLoopMode,
                                 Dictionary{{kNCUIOptionKey, kNCUIOptionNoUI}}, recorder(unused), &id),
              kInjected);

    fault("openSession");
    Reply failedSession;
    open(url, kNCUIOptionNoUI, failedSession);
    EXPECT_EQ(failedSession.status, kInjected);

    Reply session;
    id = open(url, kNCUIOptionNoUI, session);
    ASSERT_EQ(session.status, 0);
    fault("mount.start");
    Reply mounted;
    EXPECT_EQ(mount(id, "Backups", mounted), kInjected);
    EXPECT_FALSE(mounted.arrived);
    fault("mount");
    ASSERT_EQ(mount(id, "Backups", mounted), 0);
    EXPECT_EQ(mounted.status, kInjected);
    EXPECT_TRUE(fs::is_empty(world->mountsDirectory()));

    Reply good;
    ASSERT_EQ(mount(id, "Backups", good), 0);
    const fs::path path = *good.result.value(kNCMountPathKey).string();
    fault("checkAccess");
    EXPECT_FALSE(NCCheckAccess(path, kNCAccessRead));
    EXPECT_TRUE(NCCheckAccess(path, kNCAccessRead));
    fault("configureReconnect");
    EXPECT_EQ(NCConfigureReconnect(path, false, false), kInjected);
    fault("unmount");
    EXPECT_EQ(NCUnmount(path), kInjected);
    EXPECT_TRUE(fs::exists(path));
    fault("closeSession");
    EXPECT_EQ(NCCloseSessionAsync(id, MainActor::shared(), kNCDefaultRunLoopMode), kInjected);
    EXPECT_EQ(NCCloseSessionAsync(id, MainActor::shared(), kNCDefaultRunLoopMode), 0);
}

TEST_F(NetConnectTest, WithoutADialogARequestThatNeedsOneFails) {
    NCSetSignInPrompt(nullptr);
    Reply session;
    open("smb://nas.local/Backups", kNCUIOptionForceUI, session);
    ASSERT_TRUE(session.arrived);
    EXPECT_EQ(session.status, kNCStatusNoUI);
}

// The sign-in dialog as the headless screen shows it, answered by a script.
class ScriptedSignInTest : public NetConnectTest {
protected:
    void SetUp() override {
        NetConnectTest::SetUp();
        Error error;
        ASSERT_TRUE(addServer(
            *world, {.host = "files.local", .displayName = "Studio Files", .accounts = {{"user", "secret"}}},
            &error))
            << error.localizedDescription();
        ShareRecord projects;
        projects.name = "Projects";
        projects.access = {{"user", AccessRight::ReadWrite}};
        ASSERT_TRUE(addShare(*world, "files.local", projects, &error)) << error.localizedDescription();
        NCSetSignInPrompt(std::make_shared<PromptRegistrySignInPrompt>());
        screen = std::make_unique<ui::HeadlessScreen>();
        runner = std::make_unique<ui::ScriptRunner>(*screen);
    }
    void TearDown() override {
        EXPECT_TRUE(ui::PromptRegistry::shared().pending().empty()) << "no prompt outlives its request";
        NCSetSignInPrompt(nullptr);
        runner.reset();
        screen.reset();
        NetConnectTest::TearDown();
        EXPECT_EQ(transcript.find("secret"), std::string::npos) << transcript;
        EXPECT_FALSE(logs->anyLineContains("secret"));
    }
    // Runs the script; what it printed and reported goes into the transcript.
    int run(const std::string& script) {
        std::istringstream input(script);
        std::ostringstream output, errors;
        const int status = runner->run(input, output, errors);
        transcript += output.str() + errors.str();
        last = output.str();
        return status;
    }

    kl::log::ScopedCapture logs;
    std::unique_ptr<ui::HeadlessScreen> screen;
    std::unique_ptr<ui::ScriptRunner> runner;
    std::string transcript, last;
};

TEST_F(ScriptedSignInTest, SigninAnswersTheDialogUntilTheSessionOpens) {
    Reply session;
    open("smb://user@files.local", kNCUIOptionForceUI, session);
    EXPECT_FALSE(session.arrived) << "the dialog is up";
    ASSERT_EQ(run("dump\n"), 0);
    EXPECT_NE(
        last.find(
            "sign-in prompt on window 0 \"Enter your name and password for the server “Studio Files”.\"\n"
            "  field \"Name\" = \"user\"\n"
            "  secure field \"Password\"\n"),
        std::string::npos)
        << last;

    ASSERT_EQ(
        run("signin \"user\" \"wrong\"\nexpect \"The user name or password you entered isn’t correct. Try "
            "again.\"\nsignin \"user\" \"secret\"\n"),
        0)
        << transcript;
    ASSERT_TRUE(session.arrived);
    EXPECT_EQ(session.status, 0);
    EXPECT_EQ(*session.result.value(kNCUserNameKey).string(), "user");
    EXPECT_EQ(run("signin \"user\" \"secret\"\n"), 1) << "nothing is waiting any more";
}

TEST_F(ScriptedSignInTest, CancellingOrClosingEndsTheDialog) {
    Reply cancelled;
    open("smb://files.local", kNCUIOptionForceUI, cancelled);
    ASSERT_EQ(run("signin cancel\n"), 0) << transcript;
    ASSERT_TRUE(cancelled.arrived);
    EXPECT_EQ(cancelled.status, kNCStatusUserCancelled);

    Reply station;
    open("smb://station.local/Station%20Disk", kNCUIOptionForceUI, station);
    ASSERT_EQ(run("dump\n"), 0);
    EXPECT_NE(last.find("Enter the password for “Base Station”."), std::string::npos) << last;
    EXPECT_EQ(last.find("field \"Name\""), std::string::npos) << "a base station asks for the password alone";
    ASSERT_EQ(run(std::string("signin \"anyone\" \"") + kStationPassword + "\"\n"), 0) << transcript;
    EXPECT_EQ(station.status, 0);

    Reply closed;
    const NCRequestID id = open("smb://files.local", kNCUIOptionForceUI, closed);
    ASSERT_EQ(ui::PromptRegistry::shared().pending().size(), 1u);
    ASSERT_EQ(NCCloseSessionAsync(id, MainActor::shared(), kNCDefaultRunLoopMode), 0);
    MainActor::runUntilQuiescent();
    EXPECT_TRUE(ui::PromptRegistry::shared().pending().empty()) << "the dialog was taken down";
    EXPECT_FALSE(closed.arrived);

    // A dialog that goes away unanswered (another one is installed) cancels rather than hanging the request.
    Reply replaced;
    open("smb://files.local", kNCUIOptionForceUI, replaced);
    NCSetSignInPrompt(std::make_shared<PromptRegistrySignInPrompt>());
    MainActor::runUntilQuiescent();
    ASSERT_TRUE(replaced.arrived);
    EXPECT_EQ(replaced.status, kNCStatusUserCancelled);
}

} // namespace
