/*
 * Checks how errors of the settings extension are built and shown. An error made for a mount point
 * depends on whether a share is still mounted there, so the fixture prepares a world with one
 * mounted share, and a test can take the mount away again. Wrapping an error merges the user info
 * of both sides and keeps the wrapped error underneath. Alerts take their texts and buttons from
 * an error's user info. The wrapping and alert tests bring their own texts and use neither the
 * world nor the language override.
 */
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Services/World/WorldBuilder.h"
#include "SettingsExtension/Utility/KLSettingsError.h"
#include "SettingsExtension/Utility/KeelsonSettingsAlert.h"
#include "tests/Support/TestWorld.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kl::Dictionary;
using kl::Error;
using kl::URL;

// The en_US text that replaces the caller's description once the share is gone. The fixture pins
// the language so that it can be compared literally.
constexpr char kInterrupted[] = "The connection to the network backup disk was interrupted.";

// A world with one mounted share, as a sign-in and mount leaves it.
class SettingsErrorTest : public testing::Test {
protected:
    // The mount is set on a loaded record and has to be saved for later lookups to see it. The
    // ASSERTs are fatal, and googletest skips the test body when SetUp fails that way.
    void SetUp() override {
        ASSERT_TRUE(kl::world::addServer(*world, {.host = "nas.local"}));
        ASSERT_TRUE(kl::world::addShare(*world, "nas.local", {.name = "Backups"}));
        auto server = kl::world::loadServer(*world, "nas.local");
        ASSERT_TRUE(server);
        server->share("Backups")->mount = kl::world::ShareMountRecord{"Backups", "alex", "smb"};
        ASSERT_TRUE(kl::world::saveServer(*world, *server));
        fs::create_directories(world->mountsDirectory() / "Backups");
    }
    // Clears the mount record and leaves the folder alone, so what changes for the check is the
    // record and not whether the path exists. The return type stays void because the ASSERT macros
    // need it.
    void unmountShare() {
        auto server = kl::world::loadServer(*world, "nas.local");
        ASSERT_TRUE(server);
        server->share("Backups")->mount.reset();
        ASSERT_TRUE(kl::world::saveServer(*world, *server));
    }
    // Has to lead to the folder of the share mounted in SetUp, or the test of a mounted share
    // would find no mount there.
    URL share() const { return URL::fileURL((world->mountsDirectory() / "Backups").string(), true); }

    kl::ScopedLanguageOverride language{{"en_US"}};
    kl::test::TestWorld world;
};

// Handed in by both mount tests: it comes back unchanged while the share is mounted and is
// replaced as a whole when it is not.
const Dictionary kAccessInfo{{kl::kLocalizedDescriptionKey,
                              "The selected network backup disk does not allow reading, writing and "
                              "appending."},
                             {kl::kLocalizedRecoverySuggestionKey,
                              "Please connect as a different user or contact your network administrator."}};

TEST_F(SettingsErrorTest, ACheckOfAMountedShareKeepsItsCodeAndUserInfo) {
    // Several codes are tried because the mount decides, not the code: while the share is there,
    // each comes back as passed.
    for (const auto code :
         {KLSettingsErrorNoRemountURL, KLSettingsErrorAccessNotAllowed, KLSettingsErrorCapabilitiesMissing}) {
        const Error error = errorWithSettingsErrorCode(code, share(), kAccessInfo);
        EXPECT_TRUE(error.is(KLSettingsErrorDomain, code)) << error.description();
        EXPECT_EQ(error.userInfo(), kAccessInfo);
    }
    // Without user info the dictionary stays empty; no description is filled in.
    const Error bare = errorWithSettingsErrorCode(KLSettingsErrorNoRemountURL, share());
    EXPECT_TRUE(bare.is(KLSettingsErrorDomain, KLSettingsErrorNoRemountURL));
    EXPECT_TRUE(bare.userInfo().empty());
}

// A refused access may in truth be a share that has gone, so the mount state overrides the
// caller's code: AccessNotAllowed goes in and ConnectionInterrupted comes out.
TEST_F(SettingsErrorTest, ACheckOfAShareThatWentAwayIsAnInterruptedConnection) {
    unmountShare();
    struct Row {
        const char* name;
        URL mountPoint;
    };
    // The first path was mounted earlier and the second has no mount at all; both must give the
    // same error.
    const Row rows[] = {
        {"a share unmounted since", share()},
        {"a folder that was never mounted", URL::fileURL((world.root() / "elsewhere").string(), true)},
    };
    for (const Row& row : rows) {
        const Error error =
            errorWithSettingsErrorCode(KLSettingsErrorAccessNotAllowed, row.mountPoint, kAccessInfo);
        EXPECT_TRUE(error.is(KLSettingsErrorDomain, KLSettingsErrorConnectionInterrupted)) << row.name;
        // The whole dictionary is compared, so the caller's advice to connect as a different user
        // must be gone too. It would mislead when the connection itself was lost.
        EXPECT_EQ(error.userInfo(), (Dictionary{{kl::kLocalizedDescriptionKey, kInterrupted}})) << row.name;
        EXPECT_EQ(error.localizedDescription(), kInterrupted) << row.name;
        EXPECT_FALSE(error.localizedRecoverySuggestion()) << row.name;
    }
}

// The user info comes in three layers: the wrapped error's entries, the caller's over them key by
// key, and last the wrapped error itself under the underlying-error key. With Extra at 7 below and
// 8 from the caller, 8 wins, while an underlying error supplied by the caller gives way to the
// wrapped one.
TEST(SettingsErrorWrapping, TheWrappedErrorShowsThroughAndStaysUnderneath) {
    const Error wrapped("KLOSStatusErrorDomain", -61,
                        Dictionary{{kl::kLocalizedDescriptionKey, "Old description"},
                                   {kl::kLocalizedRecoverySuggestionKey, "Old suggestion"},
                                   {"Extra", 7}});
    // Used twice: as the caller's underlying error that must give way, and further down as the
    // error being wrapped.
    const Error other = kl_posixErrorWithCode(5);
    struct Row {
        const char* name;
        std::optional<Dictionary> userInfo;
        Dictionary expected; // besides the underlying error
    };
    const Row rows[] = {
        {"no user info",
         std::nullopt,
         {{kl::kLocalizedDescriptionKey, "Old description"},
          {kl::kLocalizedRecoverySuggestionKey, "Old suggestion"},
          {"Extra", 7}}},
        {"a new description only",
         Dictionary{{kl::kLocalizedDescriptionKey, "New description"}},
         {{kl::kLocalizedDescriptionKey, "New description"},
          {kl::kLocalizedRecoverySuggestionKey, "Old suggestion"},
          {"Extra", 7}}},
        {"an underlying error of the caller's own",
         Dictionary{{kl::kUnderlyingErrorKey, kl::Value(other)}, {"Extra", 8}},
         {{kl::kLocalizedDescriptionKey, "Old description"},
          {kl::kLocalizedRecoverySuggestionKey, "Old suggestion"},
          {"Extra", 8}}},
    };
    for (const Row& row : rows) {
        const Error error =
            errorByWrappingWithSettingsErrorCode(wrapped, KLSettingsErrorDiskImageUnavailable, row.userInfo);
        EXPECT_TRUE(error.is(KLSettingsErrorDomain, KLSettingsErrorDiskImageUnavailable)) << row.name;
        Dictionary expected = row.expected;
        // Added here because it is the same for each row. In the last row this demands the wrapped
        // error where the caller had put the other one.
        expected.set(kl::kUnderlyingErrorKey, kl::Value(wrapped));
        EXPECT_EQ(error.userInfo(), expected) << row.name;
        ASSERT_TRUE(error.underlyingError()) << row.name;
        EXPECT_EQ(*error.underlyingError(), wrapped) << row.name;
    }

    // Leaving the user info out must equal passing nullopt, so the default adds nothing of its
    // own.
    EXPECT_EQ(errorByWrappingWithSettingsErrorCode(wrapped, KLSettingsErrorPasswordIncorrect),
              errorByWrappingWithSettingsErrorCode(wrapped, KLSettingsErrorPasswordIncorrect, std::nullopt));

    // An error without user info of its own (a POSIX one) keeps its text reachable underneath only.
    const Error posix = errorByWrappingWithSettingsErrorCode(
        other, KLSettingsErrorPasswordIncorrect,
        Dictionary{{kl::kLocalizedDescriptionKey, "The password was incorrect."}});
    // The two entries are the caller's description and the underlying error; nothing was copied up
    // from the POSIX error.
    EXPECT_EQ(posix.userInfo().size(), 2u);
    EXPECT_EQ(posix.localizedDescription(), "The password was incorrect.");
    ASSERT_TRUE(posix.underlyingError());
    EXPECT_EQ(posix.underlyingError()->code(), 5);
}

// The error variant maps the description to the message, the recovery suggestion to the
// informative text and the recovery options to buttons in their order. Its icon matches the plain
// alert's, while its style is critical.
TEST(SettingsAlerts, AllLookAlikeAndErrorsAreCritical) {
    const kl::ui::HostAlert plain = keelsonSettingsAlert();
    EXPECT_EQ(plain.style, kl::ui::AlertStyle::informational);
    // The number is pinned besides the name, so reordering the enumerators fails here even where
    // the comparison by name still holds.
    EXPECT_EQ(static_cast<unsigned>(plain.style), 1u);
    EXPECT_EQ(plain.iconName, "application");
    EXPECT_TRUE(plain.messageText.empty());
    EXPECT_TRUE(plain.informativeText.empty());
    EXPECT_TRUE(plain.buttons.empty());

    const kl::ui::HostAlert bare =
        keelsonSettingsAlertWithError(Error(KLSettingsErrorDomain, KLSettingsErrorConnectionFailed,
                                            Dictionary{{kl::kLocalizedDescriptionKey, "No connection."}}));
    EXPECT_EQ(bare.style, kl::ui::AlertStyle::critical);
    EXPECT_EQ(static_cast<unsigned>(bare.style), 2u);
    EXPECT_EQ(bare.iconName, plain.iconName);
    EXPECT_EQ(bare.messageText, "No connection.");
    // An error without a recovery suggestion leaves this text empty; the description is not
    // repeated in it.
    EXPECT_EQ(bare.informativeText, "");
    EXPECT_TRUE(bare.buttons.empty()); // the toolkit's single default button
    // The button list itself stays empty without recovery options, and effectiveButtons supplies
    // the one default.
    ASSERT_EQ(bare.effectiveButtons().size(), 1u);

    // An error from another domain is shown in the same way, since its texts and buttons come from
    // the user info.
    const kl::ui::HostAlert full = keelsonSettingsAlertWithError(
        Error("Elsewhere", 3,
              Dictionary{{kl::kLocalizedDescriptionKey, "Busy."},
                         {kl::kLocalizedRecoverySuggestionKey, "Try later."},
                         {kl::kLocalizedRecoveryOptionsKey, kl::Array{"Retry", "Cancel"}}}));
    EXPECT_EQ(full.messageText, "Busy.");
    EXPECT_EQ(full.informativeText, "Try later.");
    EXPECT_EQ(full.buttonTitlesDescription(), "[\"Retry\", \"Cancel\"]");
    EXPECT_EQ(full.style, kl::ui::AlertStyle::critical);
}

} // namespace
