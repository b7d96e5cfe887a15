/*
 * Exercises a keychain kept in one property list file inside a test world, both through its own
 * calls and by looking at the file on disk. The fixture builds a world and a keychain on top of
 * it; file() gives the path in that world, and contents() reads the bytes without going through
 * the keychain. Tests store, look up again and compare statuses, and those about failing stores
 * also check what became of the file. Faults are planted in the world before the call they are
 * meant for.
 */
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/Keychain/Vault.h"
#include "tests/Support/TestWorld.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const kl::URL kShare = *kl::URL::parse("smb://nas.local/Backups");

class SystemKeychainTest : public testing::Test {
protected:
    fs::path file() const { return kl::WorldSystemKeychain::pathIn(*world); }
    // A file that cannot be opened reads as an empty string here, so an empty result does not
    // prove that the file exists.
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Declared before the keychain: members are initialised in order, and the keychain is built
    // from world.shared().
    kl::test::TestWorld world;
    kl::WorldSystemKeychain keychain{world.shared()};
};

TEST_F(SystemKeychainTest, StoredItemsAreFoundByTheirKeysInAFileOnlyTheOwnerReads) {
    EXPECT_EQ(keychain.storeKeyInSystemKeychain("share-pass", "alice", kShare, "Keelson share password"),
              errVaultSuccess);
    EXPECT_TRUE(keychain.storeSystemKeychainPassword("image-pass", "3F2A-UUID", "Studio.slabpack"));

    EXPECT_EQ(keychain.passwordForServer(kShare, "alice"), "share-pass");
    EXPECT_EQ(keychain.passwordForAccount("3F2A-UUID", "Studio.slabpack"), "image-pass");
    // Without a service name the account alone decides the match.
    EXPECT_EQ(keychain.passwordForAccount("3F2A-UUID"), "image-pass");

    int32_t status = 0;
    EXPECT_EQ(keychain.passwordForServer(kShare, "bob", &status), std::nullopt);
    EXPECT_EQ(status, errVaultItemNotFound);
    EXPECT_EQ(keychain.passwordForAccount("3F2A-UUID", "Other.slabpack", &status), std::nullopt);
    EXPECT_EQ(status, errVaultItemNotFound);
    // A share item is no password item of the same name.
    EXPECT_EQ(keychain.passwordForAccount("alice", kShare.absoluteString(), &status), std::nullopt);

    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask keeps the set-ID and sticky bits too, so the mode has to be exactly read and write
    // for the owner.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    ASSERT_EQ(::stat(world->keychainDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(SystemKeychainTest, StoringUnderTheSameKeyReplacesThePassword) {
    ASSERT_EQ(keychain.storeKeyInSystemKeychain("old", "alice", kShare, "d"), errVaultSuccess);
    ASSERT_EQ(keychain.storeKeyInSystemKeychain("new", "alice", kShare, "d"), errVaultSuccess);
    ASSERT_TRUE(keychain.storeSystemKeychainPassword("old", "dest-1", "name"));
    ASSERT_TRUE(keychain.storeSystemKeychainPassword("new", "dest-1", "name"));
    EXPECT_EQ(keychain.passwordForServer(kShare, "alice"), "new");
    EXPECT_EQ(keychain.passwordForAccount("dest-1", "name"), "new");
    // Searching the whole file shows that the replaced passwords are gone, not just hidden behind
    // newer items.
    EXPECT_EQ(contents(file()).find("old"), std::string::npos);
}

TEST_F(SystemKeychainTest, ADamagedFileIsLeftAsItIsAndStoresFail) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not a property list", "garbage \x01\x02"},
        {"no items", "<plist version=\"1.0\"><dict><key>Version</key><integer>1</integer></dict></plist>"},
        {"newer format", "<plist version=\"1.0\"><dict><key>Version</key><integer>9</integer><key>Items</key>"
                         "<array/></dict></plist>"},
        {"damaged item",
         "<plist version=\"1.0\"><dict><key>Version</key><integer>1</integer><key>Items</key>"
         "<array><dict><key>Kind</key><string>Password</string></dict></array></dict></plist>"},
    };
    for (const auto& c : cases) {
        // Written without the keychain, over whatever the previous case left there.
        ASSERT_TRUE(kl::writeFileAtomically(file(), std::string_view(c.bytes)));
        EXPECT_EQ(keychain.storeKeyInSystemKeychain("p", "alice", kShare, "d"), errVaultDecode) << c.name;
        int32_t status = 0;
        EXPECT_FALSE(keychain.storeSystemKeychainPassword("p", "a", "s", &status)) << c.name;
        EXPECT_EQ(status, errVaultDecode) << c.name;
        EXPECT_EQ(keychain.passwordForAccount("a", &status), std::nullopt) << c.name;
        EXPECT_EQ(status, errVaultDecode) << c.name;
        // A store that took an unreadable file for an empty one would write a fresh list over it,
        // so the bytes must be the same after both stores and the lookup.
        EXPECT_EQ(contents(file()), c.bytes) << c.name;
    }
}

TEST_F(SystemKeychainTest, AnUnwritableKeychainFailsWithAStatusAndKeepsWhatItHad) {
    ASSERT_TRUE(keychain.storeSystemKeychainPassword("kept", "a", "s"));
    const std::string before = contents(file());
    // A file where the temporary beside the keychain would go: even root cannot write there.
    fs::create_directories(world->keychainDirectory());
    const fs::path blocker = world.root() / "blocked-keychain";
    // The folder moves aside with the keychain file in it, so its contents can be compared once it
    // is back.
    fs::rename(world->keychainDirectory(), blocker);
    std::ofstream(world->keychainDirectory()) << "not a folder";
    EXPECT_EQ(keychain.storeKeyInSystemKeychain("p", "alice", kShare, "d"), errVaultIO);
    // The plain file has to go first: a folder cannot be renamed onto a regular file, and
    // fs::rename would throw.
    fs::remove(world->keychainDirectory());
    fs::rename(blocker, world->keychainDirectory());
    EXPECT_EQ(contents(file()), before);
}

TEST_F(SystemKeychainTest, InjectedFaultsFailTheStores) {
    // The last number is how many calls fail: with 1, the first storeKey is refused and the one at
    // the end of the test succeeds.
    world->setFault({"SystemKeychain", "storeKey", errVaultWritePermission, 1});
    world->setFault({"SystemKeychain", "storePassword", errVaultIO, 1});
    EXPECT_EQ(keychain.storeKeyInSystemKeychain("p", "alice", kShare, "d"), errVaultWritePermission);
    int32_t status = 0;
    EXPECT_FALSE(keychain.storeSystemKeychainPassword("p", "a", "s", &status));
    EXPECT_EQ(status, errVaultIO);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(keychain.storeKeyInSystemKeychain("p", "alice", kShare, "d"), errVaultSuccess);
}

TEST_F(SystemKeychainTest, ConcurrentStoresLoseNoItem) {
    // Each store reads, changes and rewrites the whole file: without the lock, writers drop each other's
    // items.
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 8; ++writer) {
        writers.emplace_back([this, writer] {
            // Each thread uses a keychain object of its own, so a lock that lived inside one
            // object would not protect the 80 items.
            kl::WorldSystemKeychain own(world.shared());
            for (int item = 0; item < 10; ++item)
                own.storeSystemKeychainPassword(
                    "p", "account-" + std::to_string(writer) + "-" + std::to_string(item), "s");
        });
    }
    for (auto& writer : writers)
        writer.join();
    for (int writer = 0; writer < 8; ++writer)
        for (int item = 0; item < 10; ++item)
            EXPECT_EQ(
                keychain.passwordForAccount("account-" + std::to_string(writer) + "-" + std::to_string(item)),
                "p");
}

TEST_F(SystemKeychainTest, TheSharedConfigurationWritesIntoTheCurrentWorld) {
    // The capture has to start before the store, or lines logged during it would be missed.
    kl::log::ScopedCapture capture;
    ASSERT_TRUE(kl::sharedSystemKeychainConfig()->storeSystemKeychainPassword("Sup3r-Secret", "a", "s"));
    EXPECT_EQ(keychain.passwordForAccount("a", "s"), "Sup3r-Secret");
    EXPECT_FALSE(capture->anyLineContains("Sup3r-Secret"));
}

} // namespace
