// The tests' polkit: polkitd on the private system bus answers by the test's rule, and udisks2 asks it, so
// that a user who is not root uses disks as on a desktop. Skipped, with the reason, where the machine cannot.
#include "tests/Support/ChildProcess.h"
#include "tests/Support/Eventually.h"
#include "tests/Support/MachineDisks.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kKeelsonAction[] = "org.keelson.settings.administer";
constexpr char kUdisksMount[] = "org.freedesktop.udisks2.filesystem-mount";

// The kernel gives /proc/<pid> the user its process runs as, so the folder's owner shows when a
// child has changed user. A process that has gone, or the pid -1 of a failed start, has no such
// folder and yields nothing.
std::optional<uid_t> ownerOf(pid_t process) {
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(process)).c_str(), &info) != 0)
        return std::nullopt;
    return info.st_uid;
}

// Where the device is mounted, from the mount table; empty when it is not.
std::string mountPointOf(const std::string& device) {
    std::ifstream table("/proc/self/mounts");
    // The first two fields of a row are the source and the target; the rest of the line is read
    // only to reach the next row.
    for (std::string source, target, rest; table >> source >> target && std::getline(table, rest);)
        if (source == device)
            return target;
    return {};
}

class MachinePolkit : public ::testing::Test {
protected:
    void SetUp() override {
        std::string problem;
        service = MachineDisks::sharedWithPolkit(&problem);
        if (!service)
            GTEST_SKIP() << problem;
    }

    void TearDown() override {
        if (testUserProcess > 0)
            terminateChild(testUserProcess);
        std::string problem;
        // TearDown also runs after SetUp has skipped, when service is null. The rule is set back
        // because a test that stops at a failed ASSERT may leave it refusing, and the service is
        // shared.
        if (service) {
            EXPECT_TRUE(service->setTestUserAllowed(true, &problem)) << problem;
        }
    }

    // A process of the test user to ask polkit about.
    pid_t startTestUserProcess() {
        const auto child = spawnChild(asTestUser({"sleep", "60"}), std::nullopt, false, false);
        EXPECT_TRUE(child);
        testUserProcess = child ? child->pid : -1;
        // The pid exists before the process belongs to the test user, and polkit asked too early
        // would judge another user. After a failed start no owner is ever found, and the wait ends
        // in a failure after 20 s.
        EXPECT_TRUE(eventually([&] { return ownerOf(testUserProcess) == MachineDisks::kTestUser; }, 20s));
        return testUserProcess;
    }

    MachineDisks* service = nullptr;
    pid_t testUserProcess = -1;
};

TEST_F(MachinePolkit, TheRuleDecidesForTheTestUserAndRefusesEveryoneElsesOtherActions) {
    const pid_t process = startTestUserProcess();
    std::string problem;
    EXPECT_EQ(polkitAuthorizes(process, kKeelsonAction, &problem), true) << problem;
    EXPECT_EQ(polkitAuthorizes(process, kUdisksMount, &problem), true) << problem;
    EXPECT_EQ(polkitAuthorizes(process, "org.freedesktop.login1.reboot", &problem), false)
        << "an action that is neither ours nor udisks2's: " << problem;

    // The same process is asked again, so only the rule can account for the changed answers.
    ASSERT_TRUE(service->setTestUserAllowed(false, &problem)) << problem;
    EXPECT_EQ(polkitAuthorizes(process, kKeelsonAction, &problem), false) << problem;
    EXPECT_EQ(polkitAuthorizes(process, kUdisksMount, &problem), false) << problem;
    EXPECT_EQ(polkitAuthorizes(::getpid(), kKeelsonAction, &problem), true) << "root still may: " << problem;

    ASSERT_TRUE(service->setTestUserAllowed(true, &problem)) << problem;
    EXPECT_EQ(polkitAuthorizes(process, kKeelsonAction, &problem), true) << problem;
    // Linux hands out no pid above 4194304, so this one cannot belong to a process.
    EXPECT_FALSE(polkitAuthorizes(999'999'999, kKeelsonAction)) << "no such process: no answer";
}

TEST_F(MachinePolkit, TheTestUserMountsALoopDiskThroughUdisks2OnlyWhileTheRuleAllows) {
    std::string problem;
    auto disk = LoopDisk::attach(*service, 64LL * 1024 * 1024, &problem);
    ASSERT_TRUE(disk) << problem;
    // The label given here is the text the wait below looks for in udisksctl's output.
    ASSERT_TRUE(
        disk->runOnOwnDevice({"mkfs.ext4", "-q", "-F", "-L", "Shared", disk->device()}, disk->device()));
    // udisks2 notices a new file system some time after mkfs has ended. Mounting before that could
    // fail for a reason that has nothing to do with the rule.
    ASSERT_TRUE(eventually(
        [&] {
            std::string info;
            runProgram({"udisksctl", "info", "-b", disk->device()}, &info);
            return info.find("Shared") != std::string::npos;
        },
        20s))
        << "udisks2 never showed the file system";
    // Without user interaction a refusal comes back at once instead of a request for a password.
    const auto mount = asTestUser({"udisksctl", "mount", "--no-user-interaction", "-b", disk->device()});
    const auto unmount = asTestUser({"udisksctl", "unmount", "--no-user-interaction", "-b", disk->device()});

    ASSERT_TRUE(service->setTestUserAllowed(false, &problem)) << problem;
    std::string said;
    EXPECT_NE(runProgram(mount, &said), 0) << said;
    EXPECT_EQ(mountPointOf(disk->device()), "") << "refused by the rule";

    ASSERT_TRUE(service->setTestUserAllowed(true, &problem)) << problem;
    said.clear();
    ASSERT_EQ(runProgram(mount, &said), 0) << said;
    const std::string point = mountPointOf(disk->device());
    // The last part of the path is udisks2's choice, so only the parent is compared:
    // /media/nobody/Shared gives /media/nobody. An empty mount point would fail here too.
    EXPECT_EQ(fs::path(point).parent_path(), "/media/nobody") << "mounted for the test user: " << said;
    said.clear();
    EXPECT_EQ(runProgram(unmount, &said), 0) << said;
    EXPECT_EQ(mountPointOf(disk->device()), "");
}

} // namespace
} // namespace kl::test
