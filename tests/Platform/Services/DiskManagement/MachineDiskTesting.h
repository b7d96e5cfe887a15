#pragma once

// The fixture of the tests on real loop disks through udisks2 (a private system bus; see
// tests/Support/MachineDisks.h). Tests skip, with the reason, where the machine cannot run udisks2.

#include "DiskTesting.h"
#include "Platform/Services/DiskManagement/DiskSession.h"
#include "Platform/Services/DiskManagement/MachineDiskBackend.h"
#include "tests/Support/Eventually.h"
#include "tests/Support/MachineDisks.h"

#include <chrono>
#include <functional>
#include <thread>

namespace kl::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kDiskSize = 256LL * 1024 * 1024;

inline std::string stringOf(const Dictionary& dictionary, std::string_view key) {
    return dictionary.stringValue(key);
}

inline bool boolOf(const Dictionary& dictionary, std::string_view key) {
    return dictionary.boolValue(key);
}

class MachineDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string problem;
        service = MachineDisks::shared(&problem);
        if (!service)
            GTEST_SKIP() << problem;
        Error error;
        backend = dm::MachineDiskBackend::connect(&error);
        ASSERT_TRUE(backend) << error.localizedDescription();
        disk = LoopDisk::attach(*service, kDiskSize, &problem);
        ASSERT_TRUE(disk) << problem;
        ASSERT_TRUE(eventually([&] { return backend->describe(disk->name()).has_value(); }))
            << "udisks2 never showed " << disk->device();
        session = DSSessionCreate(backend);
        ASSERT_TRUE(session);
    }

    void TearDown() override {
        session.reset();
        disk.reset(); // detaches before the client goes
        backend.reset();
    }

    // A file system written straight onto our own loop device (the fixture checks the backing file).
    void makeExt4(const std::string& device, const std::string& label,
                  const std::vector<std::string>& options = {}) {
        std::vector<std::string> command{"mkfs.ext4", "-q", "-F", "-L", label};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(device);
        ASSERT_TRUE(disk->runOnOwnDevice(command, device));
        ASSERT_TRUE(eventually([&] {
            const auto description = backend->describe(device);
            return description && stringOf(*description, kDSDescriptionVolumeKindKey) == "ext4";
        }));
    }

    // Starts an operation through a manager on this session and waits for its one finished callback.
    RecordingDelegate::Event run(const std::function<int32_t(DMManager&)>& start,
                                 int32_t* immediate = nullptr, bool announcesStart = true) {
        auto manager = DMManager::create();
        auto delegate = std::make_shared<RecordingDelegate>();
        manager->setDefaultDSSession(session);
        manager->setDelegate(delegate);
        const int32_t started = start(*manager);
        if (immediate)
            *immediate = started;
        if (started != 0)
            return {};
        EXPECT_TRUE(eventually([&] { return !delegate->eventsOfKind("finished").empty(); }, 60s));
        const auto kinds = delegate->kinds();
        EXPECT_FALSE(kinds.empty());
        if (!kinds.empty()) {
            EXPECT_EQ(kinds.front(), announcesStart ? "started" : "progress");
            EXPECT_EQ(kinds.back(), "finished");
        }
        manager->done();
        return delegate->finished();
    }

    MachineDisks* service = nullptr;
    std::shared_ptr<dm::MachineDiskBackend> backend;
    std::unique_ptr<LoopDisk> disk;
    DSSessionRef session;
};

} // namespace kl::test
