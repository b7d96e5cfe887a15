#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/Keychain/Vault.h"
#include "SettingsExtension/Utility/KeychainHelper.h"
#include "tests/Support/SecretServiceSession.h"
#include "tests/Support/TestWorld.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace {

using kl::Dictionary;
using kl::Value;

constexpr char kPassword[] = "c0rrect-h0rse";

kl::test::SecretServiceSession& secretService() {
    return kl::test::SecretServiceSession::shared();
}

kl::world::WorldDescription studio() {
    kl::world::WorldDescription description;
    description.computerName = "Studio";
    return description;
}

kl::URL url(std::string_view text) {
    return *kl::URL::parse(text);
}

class KeychainHelperTest : public testing::Test {
protected:
    void SetUp() override {
        secretService();
        // Each run of a test gets accounts of its own, so that items of earlier runs never match.
        static int run = 0;
        prefix = std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                 std::to_string(run++) + "-";
    }

    // The item as the user's keychain holds it, secret included.
    static std::optional<Dictionary> storedItem(const std::string& account) {
        Value result;
        const Dictionary query{{kVaultClass, kVaultClassGenericPassword},
                               {kVaultAttrAccount, account},
                               {kVaultAttrAccessGroup, KeychainHelper::kAccessGroup},
                               {kVaultUseProtectedKeychain, true},
                               {kVaultReturnAttributes, true},
                               {kVaultReturnData, true}};
        if (VaultItemCopyMatching(query, &result) != errVaultSuccess || !result.dictionary())
            return std::nullopt;
        return *result.dictionary();
    }

    bool store(const std::string& account, std::optional<std::string_view> password, std::string_view where,
               kl::Error* error = nullptr) const {
        return helper.storeSyncableKeychainPassword(password, account, "Studio",
                                                    "Keelson Encryption Password", where, "a comment", error);
    }

    // Every line the helper logged must keep passwords out.
    void expectNoPasswordLogged(std::string_view password = kPassword) const {
        for (const auto& record : capture->records())
            EXPECT_EQ(kl::log::formatLine(record).find(password), std::string::npos) << record.message;
    }

    // The items' texts are checked in English.
    kl::ScopedLanguageOverride english{{"en"}};
    kl::test::TestWorld world{studio()};
    kl::log::ScopedCapture capture;
    KeychainHelper helper;
    std::string prefix;
};

TEST_F(KeychainHelperTest, EncryptionPasswordIsStoredWithExactlyItsAttributesAndReadBack) {
    const std::string account = prefix + "dest";
    kl::Error error;
    ASSERT_TRUE(helper.storeSyncableKeychainPassword(
        "pässwörd", account, "Studio", "Keelson Encryption Password", "Backup Disk", "comment text", &error))
        << error.description();

    const auto item = storedItem(account);
    ASSERT_TRUE(item);
    const Dictionary expected{
        {kVaultClass, kVaultClassGenericPassword},
        {kVaultAttrAccessGroup, "org.keelson.settings"},
        {kVaultUseProtectedKeychain, true},
        {kVaultAttrLabel, "Studio"},
        {kVaultAttrDescription, "Keelson Encryption Password"},
        {kVaultAttrAccount, account},
        {kVaultAttrService, "Backup Disk"},
        {kVaultAttrComment, "comment text"},
        {kVaultValueData, kl::Data{'p', 0xc3, 0xa4, 's', 's', 'w', 0xc3, 0xb6, 'r', 'd'}}};
    EXPECT_EQ(*item, expected);

    error = kl_errorWithOSStatus(-1);
    EXPECT_EQ(helper.retrieveSyncableKeychainPasswordForAccount(account, &error), "pässwörd");
    EXPECT_EQ(error, kl::Error()) << "a successful read clears the error";
    EXPECT_TRUE(capture->recordsWithTag("KeychainHelper").empty());
}

TEST_F(KeychainHelperTest, ASecondStoreForTheSameDestinationFailsAndKeepsTheFirst) {
    const std::string account = prefix + "dest";
    ASSERT_TRUE(store(account, "first", "Backup Disk"));
    kl::Error error;
    EXPECT_FALSE(store(account, kPassword, "Backup Disk", &error));
    EXPECT_TRUE(error.is(kl::kOSStatusErrorDomain, errVaultDuplicateItem)) << error.description();
    EXPECT_EQ(helper.retrieveSyncableKeychainPasswordForAccount(account), "first");
    EXPECT_TRUE(
        capture->contains("Failed to add syncable keychain item for 'Studio' on 'Backup Disk', error: "
                          "The specified item already exists in the keychain."));
    expectNoPasswordLogged();
}

TEST_F(KeychainHelperTest, ReplacingMeansDeletingThenStoring) {
    const std::string account = prefix + "dest";
    const std::string other = prefix + "other";
    ASSERT_TRUE(store(account, "old", "Backup Disk"));
    ASSERT_TRUE(store(other, "kept", "Backup Disk"));

    EXPECT_TRUE(helper.deleteSyncableKeychainPasswordForAccount(account));
    EXPECT_EQ(helper.retrieveSyncableKeychainPasswordForAccount(account), std::nullopt);
    ASSERT_TRUE(store(account, "new", "Renamed Disk"));
    EXPECT_EQ(helper.retrieveSyncableKeychainPasswordForAccount(account), "new");
    EXPECT_EQ(helper.retrieveSyncableKeychainPasswordForAccount(other), "kept");
}

TEST_F(KeychainHelperTest, DeleteRemovesEveryItemOfTheDestination) {
    const std::string account = prefix + "dest";
    // The place is part of an item's identity: a renamed disk gets a second item for the same destination.
    ASSERT_TRUE(store(account, "one", "Disk A"));
    ASSERT_TRUE(store(account, "two", "Disk B"));
    EXPECT_TRUE(helper.deleteSyncableKeychainPasswordForAccount(account));
    EXPECT_EQ(storedItem(account), std::nullopt);
}

TEST_F(KeychainHelperTest, MissingItemsFailWithNotFoundAndAreLogged) {
    const std::string account = prefix + "nobody";
    kl::Error error;
    EXPECT_EQ(helper.retrieveSyncableKeychainPasswordForAccount(account, &error), std::nullopt);
    EXPECT_TRUE(error.is(kl::kOSStatusErrorDomain, errVaultItemNotFound)) << error.description();
    EXPECT_TRUE(capture->contains("Failed to copy matching item for identifier '" + account +
                                  "', error: The specified item could not be found in the keychain."));

    error = kl::Error();
    EXPECT_FALSE(helper.deleteSyncableKeychainPasswordForAccount(account, &error));
    EXPECT_TRUE(error.is(kl::kOSStatusErrorDomain, errVaultItemNotFound)) << error.description();
    EXPECT_TRUE(capture->contains("Failed to delete syncable keychain password for identifier '" + account +
                                  "', error: The specified item could not be found in the keychain."));

    const auto records = capture->recordsWithTag("KeychainHelper");
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records)
        EXPECT_EQ(record.loggingLevel, 1);
    // Callers may pass no error.
    EXPECT_FALSE(helper.deleteSyncableKeychainPasswordForAccount(account));
}

TEST_F(KeychainHelperTest, AbsentArgumentsStoreNothing) {
    struct Case {
        const char* name;
        std::optional<std::string_view> password, account, label, kind, where, comment;
        const char* logged; // the name and place as the failure line shows them
    };
    const std::string account = prefix + "dest";
    const Case cases[] = {
        {"comment", kPassword, account, "Studio", "kind", "Disk", std::nullopt, "'Studio' on 'Disk'"},
        {"where", kPassword, account, "Studio", "kind", std::nullopt, "c", "'Studio' on '(null)'"},
        {"account", kPassword, std::nullopt, "Studio", "kind", "Disk", "c", "'Studio' on 'Disk'"},
        {"name", kPassword, account, std::nullopt, "kind", "Disk", "c", "'(null)' on 'Disk'"},
        {"kind", kPassword, account, "Studio", std::nullopt, "Disk", "c", "'Studio' on 'Disk'"},
        {"password", std::nullopt, account, "Studio", "kind", "Disk", "c", "'Studio' on 'Disk'"},
        // Bytes that are no UTF-8 could be stored but never read back as a password.
        {"password not UTF-8", std::string_view("\xff\xfe"), account, "Studio", "kind", "Disk", "c",
         "'Studio' on 'Disk'"},
    };
    for (const Case& c : cases) {
        capture->clear();
        kl::Error error;
        EXPECT_FALSE(helper.storeSyncableKeychainPassword(c.password, c.account, c.label, c.kind, c.where,
                                                          c.comment, &error))
            << c.name;
        EXPECT_TRUE(error.is(kl::kOSStatusErrorDomain, KeychainHelper::kMissingArgumentStatus))
            << c.name << ": " << error.description();
        EXPECT_EQ(storedItem(account), std::nullopt) << c.name;
        EXPECT_TRUE(capture->contains(std::string("Failed to add syncable keychain item for ") + c.logged))
            << c.name;
        expectNoPasswordLogged();
    }

    // An empty password is a password.
    ASSERT_TRUE(store(account, "", "Disk"));
    EXPECT_EQ(helper.retrieveSyncableKeychainPasswordForAccount(account), "");
}

TEST_F(KeychainHelperTest, StoredDataThatIsNotUTF8IsRefusedOnRead) {
    const std::string account = prefix + "binary";
    const Dictionary item{{kVaultClass, kVaultClassGenericPassword},
                          {kVaultAttrAccessGroup, KeychainHelper::kAccessGroup},
                          {kVaultUseProtectedKeychain, true},
                          {kVaultAttrAccount, account},
                          {kVaultValueData, kl::Data{0xff, 0x00, 0xc0}}};
    ASSERT_EQ(VaultItemAdd(item), errVaultSuccess);
    kl::Error error;
    EXPECT_EQ(helper.retrieveSyncableKeychainPasswordForAccount(account, &error), std::nullopt);
    EXPECT_TRUE(error.is(kl::kOSStatusErrorDomain, KeychainHelper::kUndecodableDataStatus))
        << error.description();
    EXPECT_TRUE(capture->contains("Failed to copy matching item for identifier '" + account +
                                  "', error: Unable to decode the provided data."));
}

TEST_F(KeychainHelperTest, KeychainFailuresCarryTheirStatus) {
    const std::string account = prefix + "dest";
    struct Case {
        const char* operation;
        std::function<bool(kl::Error*)> call;
        const char* logged;
    };
    const Case cases[] = {
        {"add", [&](kl::Error* error) { return store(account, kPassword, "Disk", error); },
         "Failed to add syncable keychain item for 'Studio' on 'Disk', error: User interaction is not "
         "allowed."},
        {"copyMatching",
         [&](kl::Error* error) {
             return helper.retrieveSyncableKeychainPasswordForAccount(account, error).has_value();
         },
         "Failed to copy matching item for identifier"},
        {"delete",
         [&](kl::Error* error) { return helper.deleteSyncableKeychainPasswordForAccount(account, error); },
         "Failed to delete syncable keychain password for identifier"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(world->setFault({"Keychain", c.operation, errVaultInteractionNotAllowed, 1}));
        kl::Error error;
        EXPECT_FALSE(c.call(&error)) << c.operation;
        EXPECT_TRUE(error.is(kl::kOSStatusErrorDomain, errVaultInteractionNotAllowed))
            << c.operation << ": " << error.description();
        EXPECT_TRUE(capture->contains(c.logged)) << c.operation;
    }
    EXPECT_EQ(storedItem(account), std::nullopt);
    expectNoPasswordLogged();
}

TEST_F(KeychainHelperTest, RecoveryPasswordDescribesThisComputerAndTheShare) {
    const std::string account = prefix + "dest";
    ASSERT_TRUE(
        helper.storeDiskImageRecoveryPassword(kPassword, account, url("smb://alex@nas.local/Backups")));
    const auto item = storedItem(account);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value(kVaultAttrLabel), Value("Studio"));
    EXPECT_EQ(item->value(kVaultAttrDescription), Value("Keelson Encryption Password"));
    EXPECT_EQ(item->value(kVaultAttrService), Value("smb://alex@nas.local/Backups"));
    EXPECT_EQ(item->value(kVaultAttrComment),
              Value("Keelson encryption password for backing up “Studio” to “smb://alex@nas.local/Backups”"));
    EXPECT_EQ(helper.retrieveSyncableKeychainPasswordForAccount(account), kPassword);

    // A sign-in password inside the URL stays out of the item's visible attributes.
    const std::string second = prefix + "dest-2";
    ASSERT_TRUE(
        helper.storeDiskImageRecoveryPassword(kPassword, second, url("smb://alex:s3cret@nas.local/B")));
    const auto redacted = storedItem(second);
    ASSERT_TRUE(redacted);
    EXPECT_EQ(redacted->value(kVaultAttrService), Value("smb://alex:********@nas.local/B"));
    EXPECT_EQ(redacted->value(kVaultAttrComment).string()->find("s3cret"), std::string::npos);

    // A duplicate reports the place without the sign-in password either.
    EXPECT_FALSE(
        helper.storeDiskImageRecoveryPassword(kPassword, second, url("smb://alex:s3cret@nas.local/B")));
    EXPECT_TRUE(capture->contains("on 'smb://alex:********@nas.local/B'"));
    expectNoPasswordLogged("s3cret");
}

TEST_F(KeychainHelperTest, ShareSignInGoesToTheSystemKeychainAndIsReplaced) {
    const kl::URL share = url("smb://alex@nas.local/Backups");
    kl::Error error;
    ASSERT_TRUE(helper.storeSystemKeychainPassword("old", "alex", share, "Keelson Network Password", &error))
        << error.description();
    ASSERT_TRUE(helper.storeSystemKeychainPassword(kPassword, "alex", share, "Keelson Network Password"));
    EXPECT_EQ(kl::sharedSystemKeychainConfig()->passwordForServer(share, "alex"), kPassword);

    const auto records = capture->recordsWithTag("KeychainHelper");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].loggingLevel, 0);
    EXPECT_EQ(records[1].message,
              "Stored password in system keychain for account 'alex', url 'smb://alex@nas.local/Backups'");

    // The system keychain is a file of the world, readable by its owner alone.
    const auto path = kl::WorldSystemKeychain::pathIn(*world);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(KeychainHelperTest, AFailedShareSignInStoreIsAnError) {
    ASSERT_TRUE(world->setFault({"SystemKeychain", "storeKey", errVaultWritePermission, 1}));
    const kl::URL share = url("smb://alex:s3cret@nas.local/Backups");
    kl::Error error;
    EXPECT_FALSE(
        helper.storeSystemKeychainPassword(kPassword, "alex", share, "Keelson Network Password", &error));
    EXPECT_TRUE(error.is(kl::kOSStatusErrorDomain, errVaultWritePermission)) << error.description();
    const auto records = capture->recordsWithTag("KeychainHelper");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].loggingLevel, 1);
    EXPECT_EQ(records[0].message.rfind("Failed to store password in system keychain for account 'alex', url "
                                       "'smb://alex:********@nas.local/Backups', error: ",
                                       0),
              0u)
        << records[0].message;
    expectNoPasswordLogged();
    expectNoPasswordLogged("s3cret");
    EXPECT_EQ(kl::sharedSystemKeychainConfig()->passwordForServer(share, "alex"), std::nullopt);
}

TEST_F(KeychainHelperTest, DiskImagePasswordsAreFoundAsTheDaemonLooksThemUp) {
    const auto keychain = kl::sharedSystemKeychainConfig();
    const std::string destinationID = prefix + "dest";
    ASSERT_TRUE(
        helper.storeDiskImageCreationPassword("created", destinationID, url("smb://alex@nas.local/B")));
    EXPECT_EQ(keychain->passwordForAccount(destinationID, "Keelson encryption password for “Studio”"),
              "created");
    EXPECT_EQ(keychain->passwordForAccount(destinationID), "created");

    kl::Error error;
    ASSERT_TRUE(helper.storeDiskImageDecryptionPassword("first", "5C1D-UUID", &error)) << error.description();
    ASSERT_TRUE(helper.storeDiskImageDecryptionPassword(kPassword, "5C1D-UUID"));
    EXPECT_EQ(keychain->passwordForAccount("5C1D-UUID", "Studio.slabpack"), kPassword);
    EXPECT_TRUE(capture->contains(
        "Stored password in system keychain for account '5C1D-UUID', name 'Studio.slabpack'"));
    EXPECT_TRUE(capture->contains("Stored password in system keychain for account '" + destinationID +
                                  "', name 'Keelson encryption password for “Studio”'"));
    expectNoPasswordLogged();
}

// A back end that fails without a reason, as a privileged helper may.
class SilentlyFailingSystemKeychain final : public kl::SystemKeychainConfig {
public:
    int32_t storeKeyInSystemKeychain(std::string_view, std::string_view, const kl::URL&,
                                     std::string_view) override {
        return errVaultIO;
    }
    bool storeSystemKeychainPassword(std::string_view, std::string_view, std::string_view,
                                     int32_t*) override {
        return false;
    }
    bool removeSystemKeychainPassword(std::string_view, std::string_view, int32_t*) override { return false; }
    std::optional<std::string> passwordForServer(const kl::URL&, std::string_view, int32_t*) const override {
        return std::nullopt;
    }
    std::optional<std::string> passwordForAccount(std::string_view, std::string_view,
                                                  int32_t*) const override {
        return std::nullopt;
    }
    std::optional<std::string> passwordForAccount(std::string_view, int32_t*) const override {
        return std::nullopt;
    }
};

TEST_F(KeychainHelperTest, FailedDiskImagePasswordStores) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string_view> uuid;
        int32_t status;
    };
    const Case cases[] = {
        {"keychain gives its status",
         [&] {
             ASSERT_TRUE(world->setFault({"SystemKeychain", "storePassword", errVaultWritePermission, 1}));
         },
         "5C1D-UUID", errVaultWritePermission},
        {"keychain gives no status",
         [] { kl::setSharedSystemKeychainConfig(std::make_shared<SilentlyFailingSystemKeychain>()); },
         "5C1D-UUID", KeychainHelper::kSystemKeychainStoreFailedStatus},
        {"no encryption UUID", [] {}, std::nullopt, KeychainHelper::kMissingArgumentStatus},
    };
    for (const Case& c : cases) {
        capture->clear();
        c.arrange();
        kl::Error error;
        EXPECT_FALSE(helper.storeDiskImageDecryptionPassword(kPassword, c.uuid, &error)) << c.name;
        kl::setSharedSystemKeychainConfig(nullptr);
        EXPECT_TRUE(error.is(kl::kOSStatusErrorDomain, c.status)) << c.name << ": " << error.description();
        const auto records = capture->recordsWithTag("KeychainHelper");
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].loggingLevel, 1) << c.name;
        EXPECT_EQ(records[0].message.rfind("Failed to store password in system keychain for account '", 0),
                  0u)
            << records[0].message;
        EXPECT_NE(records[0].message.find("name 'Studio.slabpack'"), std::string::npos) << records[0].message;
        expectNoPasswordLogged();
    }
    EXPECT_EQ(kl::sharedSystemKeychainConfig()->passwordForAccount("5C1D-UUID"), std::nullopt);
}

} // namespace
