// The privileged requests of a pane that is not root: parsed and bounded, decided by the peer authorizer
// (polkit's place is taken by a fake), and the system keychain's writes done for the authorized only.
// The disk requests on real loop disks are in MachinePrivilegedTests.cpp.

#include "Daemon/DaemonRequest.h"
#include "Daemon/Keelsond.h"
#include "Platform/Keelson/DaemonBackends.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Authorization/PolkitAuthorization.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/IPC/IPCConnection.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/Keychain/Vault.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/World.h"
#include "tests/Daemon/DaemonTesting.h"
#include "tests/Support/PeerAuthorizerFakes.h"
#include "tests/Support/TestWorld.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kl::Dictionary;
using kl::daemon::DiskRequest;
using kl::daemon::KeychainRequest;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "Sup3r-Secret-Pw";

Dictionary withID(uint64_t id, Dictionary keys) {
    keys.set(kBackupMessageIdIPCKey, id);
    return keys;
}

TEST(PrivilegedRequestParsing, ThePaneMessagesBecomeTheirRequests) {
    // The pane's own messages, read back.
    kl::dm::DiskBackend::NewVolume volume{"Backups", "Bramble", true, kSecret, std::string("a hint"),
                                          3'000'000};
    const auto added =
        kl::daemon::parseDaemonRequest(kl::DaemonDiskBackend::addVolumeMessage("/dev/loop3p1@", volume));
    ASSERT_TRUE(added);
    DiskRequest expected{DiskRequest::Operation::AddVolume,
                         "loop3p1@",
                         "Bramble",
                         "Backups",
                         true,
                         kSecret,
                         std::string("a hint"),
                         3'000'000,
                         false};
    EXPECT_EQ(std::get<DiskRequest>(*added), expected);
    EXPECT_TRUE(kl::daemon::isPrivileged(*added));

    const auto erase =
        kl::daemon::parseDaemonRequest(kl::DaemonDiskBackend::eraseMessage("sdb", "Bramble", "Keelson"));
    ASSERT_TRUE(erase);
    EXPECT_EQ(std::get<DiskRequest>(*erase),
              (DiskRequest{DiskRequest::Operation::Erase, "sdb", "Bramble", "Keelson", false, "",
                           std::nullopt, std::nullopt, false}));
    const auto partition =
        kl::daemon::parseDaemonRequest(kl::DaemonDiskBackend::eraseMessage("nvme0n1", "Bramble", "K", true));
    ASSERT_TRUE(partition);
    EXPECT_EQ(std::get<DiskRequest>(*partition).operation, DiskRequest::Operation::PartitionDisk);

    const auto unmount = kl::daemon::parseDaemonRequest(
        withID(kl::kKeelsondUnmountMessage,
               {{kl::kKeelsondDeviceKey, "sdb1@0A1B-c2"}, {kl::kKeelsondForceKey, true}}));
    ASSERT_TRUE(unmount);
    EXPECT_TRUE(std::get<DiskRequest>(*unmount).force);

    const auto store = kl::daemon::parseDaemonRequest(
        withID(kl::kKeelsondStoreServerPasswordMessage, {{kl::kKeelsondPasswordKey, kSecret},
                                                         {kl::kKeelsondUserKey, "alex"},
                                                         {kl::kKeelsondServerURLKey, "smb://files.local/"},
                                                         {kl::kKeelsondDescriptionKey, ""}}));
    ASSERT_TRUE(store);
    EXPECT_EQ(std::get<KeychainRequest>(*store).serverURL, "smb://files.local/");
    EXPECT_FALSE(kl::daemon::isPrivileged(kl::daemon::StopRequest{}));
}

TEST(PrivilegedRequestParsing, ValuesOutsideTheirFormAreRefused) {
    const std::string tooLong(256, 'n');
    struct Case {
        std::string name;
        Dictionary message;
    };
    const auto erase = [](Dictionary keys) {
        Dictionary message{{kl::kKeelsondDeviceKey, "loop3"},
                           {kl::kKeelsondPersonalityKey, "Bramble"},
                           {kl::kKeelsondNameKey, "Keelson"}};
        for (const auto& [key, value] : keys)
            message.set(key, value);
        return withID(kl::kKeelsondEraseMessage, message);
    };
    const auto storePassword = [](Dictionary keys) {
        Dictionary message{{kl::kKeelsondPasswordKey, kSecret},
                           {kl::kKeelsondAccountKey, "5C1D"},
                           {kl::kKeelsondServiceKey, "service"}};
        for (const auto& [key, value] : keys)
            message.set(key, value);
        return withID(kl::kKeelsondStorePasswordMessage, message);
    };
    const std::vector<Case> cases{
        {"a path for a device", erase({{kl::kKeelsondDeviceKey, "../sda"}})},
        {"a device in a folder", erase({{kl::kKeelsondDeviceKey, "sda/1"}})},
        {"upper case device", erase({{kl::kKeelsondDeviceKey, "SDA"}})},
        {"empty device", erase({{kl::kKeelsondDeviceKey, ""}})},
        {"a volume that is no UUID", erase({{kl::kKeelsondDeviceKey, "loop0p1@x/../y"}})},
        {"a device as a number", erase({{kl::kKeelsondDeviceKey, 3}})},
        {"a name too long", erase({{kl::kKeelsondNameKey, tooLong}})},
        {"a name that is no UTF-8", erase({{kl::kKeelsondNameKey, "Kee\xffson"}})},
        {"no device", withID(kl::kKeelsondMountMessage, {})},
        {"no personality", withID(kl::kKeelsondPartitionDiskMessage, {{kl::kKeelsondDeviceKey, "sdb"}})},
        {"a quota as text", withID(kl::kKeelsondAddVolumeMessage, {{kl::kKeelsondDeviceKey, "sdb1@"},
                                                                   {kl::kKeelsondPersonalityKey, "Bramble"},
                                                                   {kl::kKeelsondNameKey, "B"},
                                                                   {kl::kKeelsondQuotaKey, "big"}})},
        {"a password that is no UTF-8",
         withID(kl::kKeelsondAddVolumeMessage, {{kl::kKeelsondDeviceKey, "sdb1@"},
                                                {kl::kKeelsondPersonalityKey, "Bramble"},
                                                {kl::kKeelsondNameKey, "B"},
                                                {kl::kKeelsondPasswordKey, std::string(kSecret) + "\xc3"}})},
        {"a password too long", storePassword({{kl::kKeelsondPasswordKey, std::string(1025, 'p')}})},
        {"no account", withID(kl::kKeelsondStorePasswordMessage,
                              {{kl::kKeelsondPasswordKey, kSecret}, {kl::kKeelsondServiceKey, "s"}})},
        {"a service with a NUL", storePassword({{kl::kKeelsondServiceKey, std::string("a\0b", 3)}})},
        {"no password to store", withID(kl::kKeelsondStorePasswordMessage,
                                        {{kl::kKeelsondAccountKey, "a"}, {kl::kKeelsondServiceKey, "s"}})},
        {"a server that is no URL",
         withID(kl::kKeelsondStoreServerPasswordMessage, {{kl::kKeelsondPasswordKey, kSecret},
                                                          {kl::kKeelsondUserKey, "alex"},
                                                          {kl::kKeelsondServerURLKey, "files.local"}})},
        {"a preference of another domain",
         withID(kl::kKeelsondSetPreferenceMessage, {{kl::kKeelsondDomainKey, "org.other.settings"},
                                                    {kl::kKeelsondPreferenceKey, "Key"},
                                                    {kl::kKeelsondValueKey, true}})},
        {"a domain that is a path", withID(kl::kKeelsondSavePreferencesMessage,
                                           {{kl::kKeelsondDomainKey, "../../etc/org.keelson.backup"}})},
        {"a preference without a key",
         withID(kl::kKeelsondSetPreferenceMessage, {{kl::kKeelsondDomainKey, "org.keelson.backup"}})},
        {"a server URL with a password",
         withID(kl::kKeelsondStoreServerPasswordMessage,
                {{kl::kKeelsondPasswordKey, kSecret},
                 {kl::kKeelsondUserKey, "alex"},
                 {kl::kKeelsondServerURLKey, "smb://alex:other@files.local/"}})},
    };
    for (const Case& row : cases) {
        kl::Error error;
        EXPECT_FALSE(kl::daemon::parseDaemonRequest(row.message, &error)) << row.name;
        EXPECT_FALSE(error.localizedDescription().empty()) << row.name;
        EXPECT_THAT(error.localizedDescription(), Not(HasSubstr(kSecret))) << row.name;
    }
}

TEST(PrivilegedRequestParsing, TheLogFormShowsNoPassword) {
    const DiskRequest add{DiskRequest::Operation::AddVolume,
                          "loop3p1@",
                          "Bramble",
                          "Backups",
                          true,
                          kSecret,
                          std::nullopt,
                          5,
                          false};
    KeychainRequest server{
        KeychainRequest::Operation::StoreServerPassword, kSecret, "alex", "smb://files.local/", "", "", ""};
    KeychainRequest account{
        KeychainRequest::Operation::StorePassword, kSecret, "", "", "", "5C1D", "service"};
    for (const kl::daemon::DaemonRequest& request :
         std::vector<kl::daemon::DaemonRequest>{add, server, account}) {
        const std::string described = kl::daemon::describeRequest(request);
        EXPECT_THAT(described, Not(HasSubstr(kSecret)));
        EXPECT_THAT(described, HasSubstr("********"));
    }
}

TEST(PolkitPeerAuthorizer, AsksPkcheckAboutThePeersProcessAndSaysWhyNot) {
    kl::test::TestWorld scratch;
    const fs::path told = scratch.root() / "told";
    const auto pkcheck = [&](int status) {
        const fs::path script = scratch.root() / ("pkcheck-" + std::to_string(status));
        kl::test::write(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + told.string() +
                                    "'\necho 'said by pkcheck' >&2\nexit " + std::to_string(status) + "\n");
        ::chmod(script.c_str(), 0755);
        return script.string();
    };
    // A peer of our own making: this very process, under another uid as the kernel would report it.
    const kl::IPCPeerCredentials peer{::getpid(), 65534, 65534};
    EXPECT_EQ(kl::daemon::PolkitPeerAuthorizer(pkcheck(0)).authorize(peer), std::nullopt);
    const auto start = kl::PolkitAuthorization::processStartTime(::getpid());
    ASSERT_TRUE(start);
    EXPECT_EQ(kl::test::read(told), "--action-id\norg.keelson.settings.administer\n--process\n" +
                                        std::to_string(::getpid()) + "," + *start +
                                        ",65534\n--allow-user-interaction\n");

    const auto refused = kl::daemon::PolkitPeerAuthorizer(pkcheck(1)).authorize(peer);
    ASSERT_TRUE(refused);
    EXPECT_THAT(*refused, HasSubstr("not allowed"));
    EXPECT_TRUE(kl::daemon::PolkitPeerAuthorizer((scratch.root() / "none").string()).authorize(peer));
    // A peer that is gone is refused without asking.
    fs::remove(told);
    EXPECT_TRUE(kl::daemon::PolkitPeerAuthorizer(pkcheck(0)).authorize({0x7FFFFFF0, 65534, 65534}));
    EXPECT_FALSE(fs::exists(told));
}

// keelsond in-process on a machine whose places are the test's, with the fake in polkit's place.
class PrivilegedKeelsond : public ::testing::Test {
protected:
    void SetUp() override {
        kl::Error error;
        machine = kl::world::World::machine(kl::world::MachinePaths::inFolder(scratch.root()), &error);
        ASSERT_TRUE(machine) << error.localizedDescription();
        ASSERT_TRUE(kl::log::openLogFile(machine->logFilePath()));
        keelsond = start(machine);
        ASSERT_TRUE(keelsond);
    }

    void TearDown() override {
        keelsond.reset();
        kl::log::openLogFile({});
    }

    std::unique_ptr<kl::daemon::Keelsond> start(const std::shared_ptr<kl::world::World>& world) {
        kl::IPCListener::Options options;
        options.mode = 0666;
        kl::Error error;
        auto listener = kl::IPCListener::listen(world->socketPath(), options, &error);
        EXPECT_TRUE(listener) << error.localizedDescription();
        if (!listener)
            return nullptr;
        return kl::daemon::Keelsond::start(world, std::move(listener), &error, {}, authorizer);
    }

    Dictionary storePassword(const std::string& account) const {
        return withID(kl::kKeelsondStorePasswordMessage, {{kl::kKeelsondPasswordKey, kSecret},
                                                          {kl::kKeelsondAccountKey, account},
                                                          {kl::kKeelsondServiceKey, "Keelson test"}});
    }

    std::optional<std::string> stored(const std::string& account) const {
        return kl::WorldSystemKeychain(machine).passwordForAccount(account, "Keelson test");
    }

    static int64_t status(const std::optional<Dictionary>& reply) {
        return reply ? reply->find(kl::kKeelsondStatusKey)->int64().value_or(1) : 1;
    }

    std::string log() const {
        kl::log::openLogFile({});
        std::string text = kl::test::read(machine->logFilePath());
        kl::log::openLogFile(machine->logFilePath());
        return text;
    }

    kl::test::TestWorld scratch;
    std::shared_ptr<kl::world::World> machine;
    std::shared_ptr<kl::test::FakePeerAuthorizer> authorizer =
        std::make_shared<kl::test::FakePeerAuthorizer>();
    std::unique_ptr<kl::daemon::Keelsond> keelsond;
};

constexpr kl::IPCPeerCredentials kRoot{4242, 0, 0};
constexpr kl::IPCPeerCredentials kNobody{4343, 65534, 65534};

TEST_F(PrivilegedKeelsond, TheKeychainIsWrittenForRootAtOnceAndForOthersWhenAuthorized) {
    // Root needs no authorization.
    EXPECT_EQ(status(keelsond->handleMessage(storePassword("root's"), kRoot)), errVaultSuccess);
    EXPECT_EQ(stored("root's"), kSecret);
    EXPECT_TRUE(authorizer->peers().empty());

    // Someone else's request is the authorizer's, who is asked about that very peer.
    EXPECT_EQ(status(keelsond->handleMessage(storePassword("nobody's"), kNobody)), errVaultSuccess);
    EXPECT_EQ(stored("nobody's"), kSecret);
    ASSERT_EQ(authorizer->peers().size(), 1u);
    EXPECT_EQ(authorizer->peers()[0], kNobody);

    // Refused: nothing written, and the reason in the log.
    authorizer->answer("You are not allowed to change these settings.");
    EXPECT_EQ(status(keelsond->handleMessage(storePassword("refused"), kNobody)), errVaultAuthFailed);
    EXPECT_EQ(stored("refused"), std::nullopt);
    EXPECT_EQ(status(keelsond->handleMessage(
                  withID(kl::kKeelsondRemovePasswordMessage,
                         {{kl::kKeelsondAccountKey, "nobody's"}, {kl::kKeelsondServiceKey, "Keelson test"}}),
                  kNobody)),
              errVaultAuthFailed);
    EXPECT_EQ(stored("nobody's"), kSecret);

    authorizer->answer(std::nullopt);
    EXPECT_EQ(status(keelsond->handleMessage(
                  withID(kl::kKeelsondRemovePasswordMessage,
                         {{kl::kKeelsondAccountKey, "nobody's"}, {kl::kKeelsondServiceKey, "Keelson test"}}),
                  kNobody)),
              errVaultSuccess);
    EXPECT_EQ(stored("nobody's"), std::nullopt);

    // A server's sign-in.
    const Dictionary server =
        withID(kl::kKeelsondStoreServerPasswordMessage, {{kl::kKeelsondPasswordKey, kSecret},
                                                         {kl::kKeelsondUserKey, "alex"},
                                                         {kl::kKeelsondServerURLKey, "smb://files.local/"},
                                                         {kl::kKeelsondDescriptionKey, "files"}});
    EXPECT_EQ(status(keelsond->handleMessage(server, kNobody)), errVaultSuccess);
    EXPECT_EQ(
        kl::WorldSystemKeychain(machine).passwordForServer(*kl::URL::parse("smb://files.local/"), "alex"),
        kSecret);

    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("You are not allowed to change these settings."));
    EXPECT_THAT(text, HasSubstr("********"));
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
}

TEST_F(PrivilegedKeelsond, MalformedOrUnauthorizedDiskRequestsAreRefusedBeforeAnyDiskIsTouched) {
    // No udisks2 is running for this test: a refusal must come before keelsond asks it anything.
    const auto reply =
        keelsond->handleMessage(withID(kl::kKeelsondEraseMessage, {{kl::kKeelsondDeviceKey, "../../sda"},
                                                                   {kl::kKeelsondPersonalityKey, "Bramble"}}),
                                kRoot);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find(kl::kKeelsondErrorNumberKey)->int64(), kDMErrorInvalidOptions);
    EXPECT_TRUE(authorizer->peers().empty());

    const auto malformedKeychain = keelsond->handleMessage(
        withID(kl::kKeelsondStorePasswordMessage, {{kl::kKeelsondPasswordKey, kSecret}}), kNobody);
    EXPECT_EQ(status(malformedKeychain), errVaultParam);

    authorizer->answer("Denied by the test.");
    const auto refused =
        keelsond->handleMessage(kl::DaemonDiskBackend::eraseMessage("sdb", "Bramble", "Keelson"), kNobody);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->find(kl::kKeelsondErrorNumberKey)->int64(), kDMErrorNotAuthorized);
    EXPECT_THAT(refused->find(kl::kKeelsondDetailKey)->string()
                    ? *refused->find(kl::kKeelsondDetailKey)->string()
                    : std::string(),
                HasSubstr("Denied by the test."));
    EXPECT_THAT(log(), Not(HasSubstr(kSecret)));
}

TEST_F(PrivilegedKeelsond, SomeoneWhoAdministersNothingCannotStartOrStopBackups) {
    // nobody is in no administrator group: the request is refused and logged, as before at the connection.
    EXPECT_FALSE(keelsond->handleMessage(withID(kl::kKeelsondStopBackupMessage, {}), kNobody));
    EXPECT_FALSE(keelsond->handleMessage(withID(kl::kKeelsondStartBackupMessage, {}), kNobody));
    EXPECT_THAT(log(), HasSubstr("administers no backups"));
    EXPECT_TRUE(authorizer->peers().empty());
}

TEST_F(PrivilegedKeelsond, APeerThatIsNotRootIsAskedAboutByItsSocketCredentials) {
    // A child that has become nobody sends the request over the socket: the authorizer hears its own pid
    // and uid, taken from the connection, not from anything it says.
    ::chmod(scratch.root().c_str(), 0755);
    const Dictionary message = storePassword("over the socket");
    const fs::path socket = machine->socketPath();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        const auto reply = kl::IPCConnection(socket).sendWithReply(message);
        const int64_t got = reply && reply->find(kl::kKeelsondStatusKey)
                                ? reply->find(kl::kKeelsondStatusKey)->int64().value_or(1)
                                : 1;
        ::_exit(got == 0 ? 0 : 4);
    }
    int exitStatus = 0;
    ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
    ASSERT_EQ(authorizer->peers().size(), 1u);
    EXPECT_EQ(authorizer->peers()[0].pid, child);
    EXPECT_EQ(authorizer->peers()[0].uid, 65534u);
    EXPECT_EQ(stored("over the socket"), kSecret);
}

TEST_F(PrivilegedKeelsond, AWorldRefusesThemAsNotSupported) {
    keelsond.reset();
    kl::test::TestWorld world;
    auto onWorld = start(world.shared());
    ASSERT_TRUE(onWorld);
    EXPECT_EQ(status(onWorld->handleMessage(storePassword("on a world"), kRoot)), errVaultUnimplemented);
    const auto reply =
        onWorld->handleMessage(kl::DaemonDiskBackend::eraseMessage("sdb", "Bramble", "K"), kRoot);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find(kl::kKeelsondErrorNumberKey)->int64(), kDMErrorSessionUnavailable);
    EXPECT_THAT(*reply->find(kl::kKeelsondDetailKey)->string(), HasSubstr("only on a machine"));
}

TEST_F(PrivilegedKeelsond, ThePanesSystemKeychainWritesThroughKeelsondAndReadsTheFile) {
    kl::world::World::setCurrent(machine); // the pane's connections reach this keelsond
    kl::DaemonSystemKeychain keychain(std::make_shared<kl::WorldSystemKeychain>(machine));
    int32_t status = 1;
    EXPECT_TRUE(keychain.storeSystemKeychainPassword(kSecret, "5C1D", "Keelson test", &status));
    EXPECT_EQ(status, errVaultSuccess);
    EXPECT_EQ(keychain.passwordForAccount("5C1D", "Keelson test"), kSecret);
    const auto server = *kl::URL::parse("smb://files.local/");
    EXPECT_EQ(keychain.storeKeyInSystemKeychain(kSecret, "alex", server, "files"), errVaultSuccess);
    EXPECT_EQ(keychain.passwordForServer(server, "alex"), kSecret);
    EXPECT_TRUE(keychain.removeSystemKeychainPassword("5C1D", "Keelson test", &status));
    EXPECT_EQ(stored("5C1D"), std::nullopt);
    EXPECT_FALSE(keychain.removeSystemKeychainPassword("5C1D", "Keelson test", &status));
    EXPECT_EQ(status, errVaultItemNotFound);
    EXPECT_THAT(log(), Not(HasSubstr(kSecret)));
    kl::world::World::setCurrent(scratch.shared());
}

TEST_F(PrivilegedKeelsond, ThePanesConfigurationWritesGoThroughKeelsondForTheAuthorizedOnly) {
    kl::world::World::setCurrent(machine); // the pane's connections reach this keelsond
    const auto files = std::make_shared<kl::WorldUserUtilities>(machine);
    kl::DaemonUserUtilities preferences(files);
    kl::Error error;
    const auto value = [&](const char* key) { return files->machineValue(key, "org.keelson.backup"); };

    // Each typed setter arrives as its value; a null removes the key; a save writes the domain again.
    EXPECT_TRUE(preferences.setMachineBOOLValue(true, "AutoBackup", "org.keelson.backup", &error))
        << error.localizedDescription();
    EXPECT_TRUE(preferences.setMachineIntValue(3600, "BackupInterval", "org.keelson.backup", &error));
    EXPECT_TRUE(
        preferences.setMachineArray(kl::Array{"/home/ana/Videos"}, "SkipPaths", "org.keelson.backup"));
    EXPECT_TRUE(preferences.setMachinePreferencesForDomain("org.keelson.backup", &error));
    EXPECT_EQ(value("AutoBackup"), kl::Value(true));
    EXPECT_EQ(value("BackupInterval"), kl::Value(int64_t(3600)));
    EXPECT_EQ(value("SkipPaths"), kl::Value(kl::Array{"/home/ana/Videos"}));
    EXPECT_EQ(preferences.machineValue("BackupInterval", "org.keelson.backup"), kl::Value(int64_t(3600)));
    EXPECT_TRUE(preferences.setMachineData(kl::Value(), "BackupInterval", "org.keelson.backup"));
    const auto removed = value("BackupInterval");
    EXPECT_TRUE(!removed || removed->kind() == kl::Value::Kind::Null);

    // Another domain is not keelsond's to write: the reason comes back, nothing is made.
    EXPECT_FALSE(preferences.setMachineBOOLValue(true, "Key", "org.other.settings", &error));
    EXPECT_THAT(error.localizedDescription(), HasSubstr("Domain"));
    EXPECT_FALSE(fs::exists(scratch.root() / "etc" / "org.other.settings.plist"));

    // Refused by polkit: the configuration stays as it was.
    authorizer->answer("Denied by the test.");
    const auto refused = keelsond->handleMessage(
        withID(kl::kKeelsondSetPreferenceMessage, {{kl::kKeelsondDomainKey, "org.keelson.backup"},
                                                   {kl::kKeelsondPreferenceKey, "AutoBackup"},
                                                   {kl::kKeelsondValueKey, false}}),
        kNobody);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->find(kl::kKeelsondErrorNumberKey)->int64(), kDMErrorNotAuthorized);
    EXPECT_EQ(value("AutoBackup"), kl::Value(true));
    ASSERT_EQ(authorizer->peers().size(), 1u);
    kl::world::World::setCurrent(scratch.shared());
}

TEST(DaemonBackendsWithoutKeelsond, SayTheServiceIsNotAvailable) {
    kl::test::TestWorld world; // its socket has no keelsond behind it
    kl::DaemonSystemKeychain keychain(std::make_shared<kl::WorldSystemKeychain>(world.shared()));
    int32_t status = 0;
    EXPECT_FALSE(keychain.storeSystemKeychainPassword(kSecret, "a", "s", &status));
    EXPECT_EQ(status, errVaultNotAvailable);
    kl::world::World::setCurrent(world.shared());
    kl::DaemonUserUtilities preferences(std::make_shared<kl::WorldUserUtilities>(world.shared()));
    kl::Error error;
    EXPECT_FALSE(preferences.setMachinePreferencesForDomain("org.keelson.backup", &error));
    EXPECT_THAT(error.localizedDescription(), HasSubstr("keelsond"));
}

} // namespace
