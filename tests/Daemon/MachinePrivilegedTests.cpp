// The disk back end of a pane that is not root against keelsond in-process, on a loop disk through udisks2:
// the preparation's steps are sent to keelsond and done there as root (polkit's place is taken by a fake),
// and a mount keelsond makes for another user is that user's.

#include "Daemon/Keelsond.h"
#include "MachineDaemonTesting.h"
#include "Platform/Keelson/DaemonBackends.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "tests/Daemon/DaemonTesting.h"
#include "tests/Support/PeerAuthorizerFakes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

namespace kl::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPassword[] = "a long password for the backups";
constexpr int64_t kQuota = 3'000'000;
constexpr IPCPeerCredentials kNobody{4343, 65534, 65534};

class MachinePrivileged : public MachineBackupDiskTest {
protected:
    void SetUp() override {
        MachineBackupDiskTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        char folder[] = "/tmp/keelson-privileged-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        root = folder;
        Error error;
        machine = world::World::machine(kl::world::MachinePaths::inFolder(root), &error);
        ASSERT_TRUE(machine) << error.localizedDescription();
        world::World::setCurrent(machine);
        ASSERT_TRUE(log::openLogFile(machine->logFilePath()));
        startKeelsond();
        ASSERT_FALSE(HasFatalFailure());
        // The pane's side: the reads are the machine's, the changes keelsond's.
        paneDisks = std::make_shared<DaemonDiskBackend>(backend);
        session = DSSessionCreate(paneDisks);
        ASSERT_TRUE(session);
        setSharedSystemKeychainConfig(
            std::make_shared<DaemonSystemKeychain>(std::make_shared<WorldSystemKeychain>(machine)));
    }

    void TearDown() override {
        setSharedSystemKeychainConfig(nullptr);
        keelsond.reset();
        log::openLogFile({});
        world::World::setCurrent(nullptr);
        MachineBackupDiskTest::TearDown();
        if (!root.empty()) {
            if (HasFailure())
                std::cerr << "The daemon's log:\n" << read(root / "keelson.log");
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    }

    void startKeelsond() {
        IPCListener::Options options;
        options.mode = 0666;
        Error error;
        auto listener = IPCListener::listen(machine->socketPath(), options, &error);
        ASSERT_TRUE(listener) << error.localizedDescription();
        keelsond = daemon::Keelsond::start(machine, std::move(listener), &error, {}, authorizer);
        ASSERT_TRUE(keelsond) << error.localizedDescription();
    }

    std::string logText() const {
        log::openLogFile({});
        std::string text = read(machine->logFilePath());
        log::openLogFile(machine->logFilePath());
        return text;
    }

    static int64_t errorNumber(const std::optional<Dictionary>& reply) {
        const Value* number = reply ? reply->find(kKeelsondErrorNumberKey) : nullptr;
        return number && number->int64() ? *number->int64() : 1;
    }

    fs::path root;
    std::shared_ptr<world::World> machine;
    std::shared_ptr<FakePeerAuthorizer> authorizer = std::make_shared<FakePeerAuthorizer>();
    std::unique_ptr<daemon::Keelsond> keelsond;
    std::shared_ptr<DaemonDiskBackend> paneDisks;
};

TEST_F(MachinePrivileged, ThePreparationsStepsAreKeelsondsAndThePasswordLandsInTheSystemKeychain) {
    // The partition map, the container and an encrypted backup volume with its quota, as the local
    // preparation makes them, every change through keelsond.
    const auto made = makeBackupDisk("Backups of Test", kPassword, kQuota);
    ASSERT_TRUE(made);
    const auto description = DSDiskCopyDescription(made->backup);
    ASSERT_TRUE(description);
    EXPECT_TRUE(boolOf(*description, kDSDescriptionVolumeEncryptedKey));
    const std::string uuid = stringOf(*description, kDSDescriptionVolumeUUIDKey);
    ASSERT_FALSE(uuid.empty());
    EXPECT_EQ(WorldSystemKeychain(machine).passwordForAccount(uuid, dm::kMachineVolumePasswordService),
              kPassword);

    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Running partition"));
    EXPECT_THAT(text, HasSubstr("Running add a volume to"));
    EXPECT_THAT(text, Not(HasSubstr(kPassword)));
}

TEST_F(MachinePrivileged, AMountForAnotherUserIsThatUsersAndARefusalChangesNothing) {
    const auto made = makeBackupDisk("Backups of Test", "", std::nullopt);
    ASSERT_TRUE(made);
    const std::string store = made->store->device();
    ASSERT_EQ(backend->unmount(store, false), 0);

    // nobody's pane asks for the mount: udisks2 mounts it as nobody's, under /media/nobody.
    EXPECT_EQ(errorNumber(keelsond->handleMessage(
                  Dictionary{{kBackupMessageIdIPCKey, kKeelsondMountMessage}, {kKeelsondDeviceKey, store}},
                  kNobody)),
              0);
    // A mounted store is its container: the first volume's folder is two levels below the mount point.
    ASSERT_TRUE(eventually([&] { return mountPointOf(made->first).has_value(); }));
    const std::string point = mountPointOf(made->first)->parent_path().parent_path().string();
    EXPECT_THAT(point, ::testing::StartsWith("/media/nobody/"));
    EXPECT_EQ(runProgram(asTestUser({"ls", point})), 0) << "nobody may look into its mount";
    EXPECT_EQ(errorNumber(keelsond->handleMessage(
                  Dictionary{{kBackupMessageIdIPCKey, kKeelsondUnmountMessage}, {kKeelsondDeviceKey, store}},
                  kNobody)),
              0);
    EXPECT_FALSE(fs::exists(point)) << "the mount point made for nobody goes with the mount";

    // Refused: the disk keeps its partition and its container.
    authorizer->answer("Denied by the test.");
    std::string detail;
    Dictionary result;
    EXPECT_EQ(errorNumber(
                  keelsond->handleMessage(DaemonDiskBackend::eraseMessage(store, "FAT32", "Gone"), kNobody)),
              kDMErrorNotAuthorized);
    const auto after = backend->describe(store);
    ASSERT_TRUE(after);
    EXPECT_EQ(stringOf(*after, kDSDescriptionVolumeKindKey), "ext4");

    // No keelsond: the disk service is not available, and says why.
    keelsond.reset();
    EXPECT_EQ(paneDisks->erase(store, "FAT32", "Gone", result, detail), kDMErrorSessionUnavailable);
    EXPECT_THAT(detail, HasSubstr("keelsond"));
}

} // namespace
} // namespace kl::test
