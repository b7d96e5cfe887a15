#pragma once

// Daemon tests on real loop disks through udisks2 (tests/Support/MachineDisks.h): a machine world in
// folders of the test's own, and the container disk the local preparation makes.

#include "Platform/Services/DiskManagement/DMBramble.h"
#include "Platform/Services/DiskManagement/DMFilesystem.h"
#include "tests/Platform/Services/DiskManagement/MachineDiskTesting.h"

namespace kl::test {

// A container disk as the local preparation leaves it: a GPT map, a container with its first volume, and a
// backup volume added beside it (encrypted when a password is given) with the quota.
struct BackupDisk {
    DSDiskRef store;     // the partition: "loop3p1"
    DSDiskRef container; // "loop3p1@"
    DSDiskRef first;     // the container's first volume
    DSDiskRef backup;    // the backup volume
};

class MachineBackupDiskTest : public MachineDiskTest {
protected:
    void TearDown() override {
        dm::useDiskBackend(nullptr);
        MachineDiskTest::TearDown();
    }

    // The disk service of the machine for everything that asks the process's one (WorldVolumes, keelsond).
    void useThisBackend() { dm::useDiskBackend(backend); }

    std::optional<BackupDisk> makeBackupDisk(const std::string& name, const std::string& password,
                                             std::optional<int64_t> quota) {
        BackupDisk made;
        const DSDiskRef whole = DSDiskCreateFromDeviceName(session, disk->device());
        EXPECT_TRUE(whole && disk->owns(whole->device()));
        if (!whole || !disk->owns(whole->device()))
            return std::nullopt;
        auto finished = run([&](DMManager& manager) {
            return manager.partitionDisk(whole, DMPartitionScheme::GPT, "Bramble", "Keelson");
        });
        EXPECT_EQ(finished.mainError, 0) << DMUnlocalizedTechnicalErrorString(finished.mainError);
        if (finished.mainError != 0 || !finished.dictionary)
            return std::nullopt;
        const auto entries =
            DSDisksFromValue(session, *finished.dictionary->find(kDMNewMapEntriesDSDiskRefsKey));
        if (entries.empty())
            return std::nullopt;
        made.store = entries.back();
        auto manager = DMManager::create();
        manager->setDefaultDSSession(session);
        DMBramble bramble(manager);
        std::vector<DSDiskRef> volumes;
        if (bramble.containerForPhysicalStore(made.store, &made.container) != 0 ||
            bramble.volumesForContainer(made.container, &volumes) != 0 || volumes.size() != 1)
            return std::nullopt;
        made.first = volumes.front();
        Dictionary options{{kDMVolumeRoleBackupKey, true}};
        if (!password.empty())
            options.set(kDMVolumeCryptoPassdataKey, Data(password.begin(), password.end()));
        if (quota)
            options.set(kDMVolumeQuotaKey, *quota);
        finished = run(
            [&](DMManager& m) {
                return DMBramble(m.shared_from_this())
                    .addVolumeToContainer(made.container, DMFilesystem::filesystemForPersonality("Bramble"),
                                          name, options);
            },
            nullptr, false);
        EXPECT_EQ(finished.mainError, 0) << DMUnlocalizedTechnicalErrorString(finished.mainError);
        if (finished.mainError != 0 || !finished.dictionary)
            return std::nullopt;
        made.backup = DSDiskFromValue(session, *finished.dictionary->find(kDMNewDiskDSDiskRefKey));
        if (!made.backup)
            return std::nullopt;
        return made;
    }

    static std::optional<fs::path> mountPointOf(const DSDiskRef& volume) {
        const auto description = DSDiskCopyDescription(volume);
        const Value* path = description ? description->find(kDSDescriptionVolumePathKey) : nullptr;
        if (!path || !path->url())
            return std::nullopt;
        return fs::path(path->url()->path()).lexically_normal().parent_path() /
               fs::path(path->url()->path()).lexically_normal().filename();
    }
};

} // namespace kl::test
