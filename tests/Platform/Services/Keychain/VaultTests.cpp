/*
 * Checks the vault calls for adding, finding and deleting items against a running Secret Service,
 * plus the message texts. The fixture makes sure the shared service session exists and derives an
 * account prefix from the test's name, because items stay in the service from one test to the
 * next. syncableItem() builds a complete item, query() the dictionary that finds it, and
 * password() turns a lookup into an optional string; tests change one entry of these dictionaries
 * to provoke a given status. The case without any service runs in a separate process, since this
 * one is already connected.
 */
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Keychain/SecretServiceKeychain.h"
#include "Platform/Services/Keychain/Vault.h"
#include "tests/Support/SecretServiceSession.h"
#include "tests/Support/TestWorld.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include <gtest/gtest.h>

namespace {

using kl::Data;
using kl::Dictionary;
using kl::Value;

// Copies the characters without a terminator, so the secret is exactly as long as the text and ""
// gives empty data.
kl::Data bytes(std::string_view text) {
    return kl::Data(text.begin(), text.end());
}

kl::test::SecretServiceSession& secretService() {
    return kl::test::SecretServiceSession::shared();
}

class VaultTest : public testing::Test {
protected:
    void SetUp() override {
        // Called for its effect only: the session has to exist before the test's first vault call.
        secretService();
        // Each test gets accounts of its own, so that items of earlier tests never match.
        prefix = std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-";
    }

    // An encryption-password item as the pane stores one.
    Dictionary syncableItem(const std::string& account, std::string_view password,
                            const std::string& where = "Backup Disk") const {
        // The value of where goes into both the service and the comment. Two items with the same
        // account but "Disk A" and "Disk B" therefore differ in their service, which makes them
        // separate items.
        return Dictionary{
            {kVaultClass, kVaultClassGenericPassword},
            {kVaultAttrAccessGroup, "org.keelson.settings"},
            {kVaultUseProtectedKeychain, true},
            {kVaultAttrLabel, "Studio"},
            {kVaultAttrDescription, "Keelson Encryption Password"},
            {kVaultAttrAccount, account},
            {kVaultAttrService, where},
            {kVaultAttrComment, "Keelson encryption password for backing up “Studio” to “" + where + "”"},
            {kVaultValueData, bytes(password)}};
    }
    // Names no service, so it matches the account's items on every disk. Tests that need
    // attributes back, or no data, change the returned copy.
    static Dictionary query(const std::string& account) {
        return Dictionary{{kVaultClass, kVaultClassGenericPassword},
                          {kVaultAttrAccount, account},
                          {kVaultAttrAccessGroup, "org.keelson.settings"},
                          {kVaultUseProtectedKeychain, true},
                          {kVaultReturnData, true}};
    }
    // An item with an empty secret gives an empty string, while a failed lookup or a result
    // without data gives nullopt. The status is written before either return, so the caller sees
    // it on failure too.
    static std::optional<std::string> password(const std::string& account, int32_t* status = nullptr) {
        Value result;
        const int32_t copied = VaultItemCopyMatching(query(account), &result);
        if (status)
            *status = copied;
        if (copied != errVaultSuccess || !result.data())
            return std::nullopt;
        return std::string(result.data()->begin(), result.data()->end());
    }

    kl::test::TestWorld world;
    std::string prefix;
};

TEST_F(VaultTest, AStoredItemKeepsItsNineAttributesAndIsFoundByItsAccount) {
    const std::string account = prefix + "dest-1";
    ASSERT_EQ(VaultItemAdd(syncableItem(account, "hunter2 ünïcode")), errVaultSuccess);
    EXPECT_EQ(password(account), "hunter2 ünïcode");

    // Asking for attributes as well as data changes the result from plain data to a dictionary,
    // which must equal the stored item entry for entry, secret included.
    Dictionary withAttributes = query(account);
    withAttributes.set(kVaultReturnAttributes, true);
    Value result;
    ASSERT_EQ(VaultItemCopyMatching(withAttributes, &result), errVaultSuccess);
    ASSERT_TRUE(result.dictionary());
    EXPECT_EQ(*result.dictionary(), syncableItem(account, "hunter2 ünïcode"));
}

TEST_F(VaultTest, TheItemIsReallyInTheSecretService) {
    const std::string account = prefix + "dest-visible";
    ASSERT_EQ(VaultItemAdd(syncableItem(account, "seen from outside")), errVaultSuccess);
    // secret-tool is another client of the same service: it finds the item by its attributes.
    const std::string command =
        "secret-tool lookup account '" + account + "' service 'Backup Disk' 2>/dev/null";
    // The deleter is pclose, which also waits for the shell, so no child process is left behind if
    // an assertion returns early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::array<char, 128> buffer{};
    // The buffer has room for 128 bytes and the secret has 17, so an added newline or other extra
    // output would show up in the comparison.
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe.get());
    EXPECT_EQ(std::string(buffer.data(), got), "seen from outside");
}

TEST_F(VaultTest, ADuplicateIsRefusedAndTheFirstItemStaysAsItWas) {
    const std::string account = prefix + "dest-1";
    ASSERT_EQ(VaultItemAdd(syncableItem(account, "first")), errVaultSuccess);
    EXPECT_EQ(VaultItemAdd(syncableItem(account, "second")), errVaultDuplicateItem);
    // Other descriptive attributes do not make it a new item either.
    Dictionary relabelled = syncableItem(account, "third");
    // Account, service and access group stay the same; only the comment and the label change.
    relabelled.set(kVaultAttrComment, "another comment");
    relabelled.set(kVaultAttrLabel, "another label");
    EXPECT_EQ(VaultItemAdd(relabelled), errVaultDuplicateItem);
    // A refused add must not act as an update: the first of the three secrets is still the stored
    // one.
    EXPECT_EQ(password(account), "first");
}

TEST_F(VaultTest, ItemsDifferingInAnIdentityAttributeAreSeparate) {
    const std::string account = prefix + "dest-1";
    ASSERT_EQ(VaultItemAdd(syncableItem(account, "one", "Disk A")), errVaultSuccess);
    EXPECT_EQ(VaultItemAdd(syncableItem(account, "two", "Disk B")), errVaultSuccess);

    // Same account and service as the first item, so the access group alone has to keep them
    // apart.
    Dictionary otherGroup = syncableItem(account, "three", "Disk A");
    otherGroup.set(kVaultAttrAccessGroup, "org.keelson.other");
    EXPECT_EQ(VaultItemAdd(otherGroup), errVaultSuccess);

    // An item without the optional identity attributes is not a duplicate of one that has them.
    const Dictionary bare{{kVaultClass, kVaultClassGenericPassword},
                          {kVaultAttrAccount, account},
                          {kVaultValueData, bytes("bare")}};
    EXPECT_EQ(VaultItemAdd(bare), errVaultSuccess);
    // Two items that both lack the service and the group do count as duplicates of each other.
    EXPECT_EQ(VaultItemAdd(bare), errVaultDuplicateItem);
}

TEST_F(VaultTest, MissingItemsAreReportedAsNotFound) {
    int32_t status = 0;
    EXPECT_EQ(password(prefix + "nobody", &status), std::nullopt);
    EXPECT_EQ(status, errVaultItemNotFound);
    // Deleting nothing is reported as well, not passed off as success.
    EXPECT_EQ(VaultItemDelete(query(prefix + "nobody")), errVaultItemNotFound);
}

TEST_F(VaultTest, DeleteRemovesEveryMatchingItemAndNothingElse) {
    const std::string account = prefix + "dest-1";
    const std::string other = prefix + "dest-2";
    ASSERT_EQ(VaultItemAdd(syncableItem(account, "one", "Disk A")), errVaultSuccess);
    ASSERT_EQ(VaultItemAdd(syncableItem(account, "two", "Disk B")), errVaultSuccess);
    ASSERT_EQ(VaultItemAdd(syncableItem(other, "kept")), errVaultSuccess);

    // With no service in the query, one delete has to take both the "Disk A" and the "Disk B"
    // item. The second delete would succeed if either had survived.
    Dictionary byAccount = query(account);
    byAccount.erase(kVaultReturnData);
    EXPECT_EQ(VaultItemDelete(byAccount), errVaultSuccess);
    EXPECT_EQ(password(account), std::nullopt);
    EXPECT_EQ(password(other), "kept");
    EXPECT_EQ(VaultItemDelete(byAccount), errVaultItemNotFound);
}

TEST_F(VaultTest, EmptyAndBinarySecretsComeBackByteForByte) {
    ASSERT_EQ(VaultItemAdd(syncableItem(prefix + "empty", "")), errVaultSuccess);
    EXPECT_EQ(password(prefix + "empty"), "");

    // The zero byte would cut the secret short if it were handled as a C string, and 0xff, 0xfe
    // and a lone 0x80 are not valid UTF-8, so a conversion to text would alter them.
    const Data binary{0xff, 0x00, 0xfe, 0x80, 0x41};
    Dictionary item = syncableItem(prefix + "binary", "");
    item.set(kVaultValueData, binary);
    ASSERT_EQ(VaultItemAdd(item), errVaultSuccess);
    Value result;
    ASSERT_EQ(VaultItemCopyMatching(query(prefix + "binary"), &result), errVaultSuccess);
    ASSERT_TRUE(result.data());
    EXPECT_EQ(*result.data(), binary);
}

TEST_F(VaultTest, MalformedItemsAndQueriesAreParameterErrors) {
    // Each change spoils one entry of an otherwise well-formed dictionary, so the expected status
    // can only come from that entry. The same table serves for items and for queries.
    struct Case {
        const char* name;
        std::function<void(Dictionary&)> change;
        int32_t status;
    };
    // A class that is a string but not a supported one is unimplemented, not a parameter error.
    // The service with a NUL is built with its length of 3, because a plain literal would end
    // after "a".
    const Case cases[] = {
        {"no class", [](Dictionary& d) { d.erase(kVaultClass); }, errVaultParam},
        {"class not a string", [](Dictionary& d) { d.set(kVaultClass, int64_t{1}); }, errVaultParam},
        {"another class", [](Dictionary& d) { d.set(kVaultClass, "internet-password"); },
         errVaultUnimplemented},
        {"no secret", [](Dictionary& d) { d.erase(kVaultValueData); }, errVaultParam},
        {"secret as a string", [](Dictionary& d) { d.set(kVaultValueData, "text"); }, errVaultParam},
        {"account not a string", [](Dictionary& d) { d.set(kVaultAttrAccount, int64_t{7}); }, errVaultParam},
        {"NUL inside an attribute", [](Dictionary& d) { d.set(kVaultAttrService, std::string("a\0b", 3)); },
         errVaultParam},
        {"protected flag not Boolean", [](Dictionary& d) { d.set(kVaultUseProtectedKeychain, "yes"); },
         errVaultParam},
        {"unknown attribute", [](Dictionary& d) { d.set("synchronizable", true); }, errVaultParam},
    };
    for (const Case& c : cases) {
        // An account per case keeps an item that was accepted by mistake from turning a later case
        // into a duplicate.
        Dictionary item = syncableItem(prefix + c.name, "secret");
        c.change(item);
        EXPECT_EQ(VaultItemAdd(item), c.status) << c.name;
    }
    for (const Case& c : cases) {
        // Queries carry no secret, so cases about it do not apply. They are recognised by the word
        // "secret" in their name, which a new case must contain only if it is to be skipped here.
        if (std::string_view(c.name).find("secret") != std::string_view::npos)
            continue;
        Dictionary malformed = query(prefix + c.name);
        c.change(malformed);
        Value result;
        EXPECT_EQ(VaultItemCopyMatching(malformed, &result), c.status) << c.name;
        EXPECT_EQ(VaultItemDelete(malformed), c.status) << c.name;
    }
    // No such account was stored, yet the answer is a parameter error and not "not found": the
    // arguments are judged before the search.
    EXPECT_EQ(VaultItemCopyMatching(query(prefix + "x"), nullptr), errVaultParam)
        << "result wanted, nowhere to put it";
    Dictionary withData = query(prefix + "x");
    withData.set(kVaultValueData, bytes("secret"));
    EXPECT_EQ(VaultItemDelete(withData), errVaultParam) << "a secret is no query attribute";
}

TEST_F(VaultTest, InjectedFaultsFailTheNextCallsAndChangeNothing) {
    const std::string account = prefix + "dest-1";
    // A count of 2 refuses exactly the next two adds. The third succeeds, and would be a duplicate
    // if either refused add had stored something.
    world->setFault({"Keychain", "add", errVaultInteractionNotAllowed, 2});
    EXPECT_EQ(VaultItemAdd(syncableItem(account, "one")), errVaultInteractionNotAllowed);
    EXPECT_EQ(VaultItemAdd(syncableItem(account, "one")), errVaultInteractionNotAllowed);
    EXPECT_EQ(password(account), std::nullopt);
    ASSERT_EQ(VaultItemAdd(syncableItem(account, "one")), errVaultSuccess);

    world->setFault({"Keychain", "copyMatching", errVaultAuthFailed, 1});
    int32_t status = 0;
    EXPECT_EQ(password(account, &status), std::nullopt);
    EXPECT_EQ(status, errVaultAuthFailed);

    world->setFault({"Keychain", "delete", errVaultNotAvailable, 1});
    EXPECT_EQ(VaultItemDelete(query(account)), errVaultNotAvailable);
    // The refused delete has left the item, and the single copyMatching fault was used up by the
    // lookup above.
    EXPECT_EQ(password(account), "one");
}

TEST_F(VaultTest, NoSecretReachesTheLog) {
    // Started before the first add, so that the successful add, the refused duplicate and the
    // lookup are all covered.
    kl::log::ScopedCapture capture;
    const std::string account = prefix + "dest-1";
    ASSERT_EQ(VaultItemAdd(syncableItem(account, "Sup3r-Secret")), errVaultSuccess);
    EXPECT_EQ(VaultItemAdd(syncableItem(account, "Sup3r-Secret")), errVaultDuplicateItem);
    EXPECT_TRUE(password(account));
    EXPECT_FALSE(capture->anyLineContains("Sup3r-Secret"));
}

// Runs in a fresh process that has never talked to a bus: nothing is stored anywhere else instead.
int callWithoutSecretService() {
    // The fixture is not used here, because its SetUp would bring up the very service that has to
    // be absent.
    kl::test::TestWorld world;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    const Dictionary item{{kVaultClass, kVaultClassGenericPassword},
                          {kVaultAttrAccount, "a"},
                          {kVaultValueData, bytes("secret")}};
    const Dictionary query{{kVaultClass, kVaultClassGenericPassword}, {kVaultReturnData, true}};
    Value result;
    const bool allUnavailable = VaultItemAdd(item) == errVaultNotAvailable &&
                                VaultItemCopyMatching(query, &result) == errVaultNotAvailable &&
                                VaultItemDelete(query) == errVaultNotAvailable;
    // The exit status is all the parent process sees, so the three answers are folded into one: 0
    // only if each call said the keychain is not available.
    return allUnavailable ? 0 : 1;
}

TEST(VaultDeathTest, WithoutASecretServiceEveryCallSaysNoKeychainIsAvailable) {
    // In this style the child starts the test program anew instead of continuing from a fork, so
    // it inherits no bus connection from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(callWithoutSecretService()), testing::ExitedWithCode(0), "");
}

TEST(VaultMessages, EveryStatusHasItsOwnText) {
    const int32_t statuses[] = {errVaultSuccess,       errVaultUnimplemented,   errVaultParam,
                                errVaultAllocate,      errVaultUserCanceled,    errVaultNotAvailable,
                                errVaultReadOnly,      errVaultAuthFailed,      errVaultNoSuchKeychain,
                                errVaultDuplicateItem, errVaultItemNotFound,    errVaultInteractionNotAllowed,
                                errVaultDecode,        errVaultWritePermission, errVaultIO};
    std::set<std::string> texts;
    for (const int32_t status : statuses) {
        const std::string text = VaultCopyErrorMessageString(status);
        EXPECT_FALSE(text.empty()) << status;
        // insert() reports false in second when the text is already in the set, which means that
        // two statuses share it.
        EXPECT_TRUE(texts.insert(text).second) << "shared text for " << status;
    }
    // The raw number ties the text to the value itself and not just to the name of a constant.
    EXPECT_EQ(VaultCopyErrorMessageString(-25299), "The specified item already exists in the keychain.");
    // A status without a text of its own still has to show its number, be it negative or positive.
    EXPECT_NE(VaultCopyErrorMessageString(-100).find("-100"), std::string::npos);
    EXPECT_NE(VaultCopyErrorMessageString(12345).find("12345"), std::string::npos);
}

} // namespace
