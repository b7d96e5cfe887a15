// The destination options sheet as a user meets it: the warnings about the volume, the password fields and
// their warnings, the disk usage limit, and the one answer it gives.
#include "Platform/Foundation/Locale.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Services/Workspace/IconService.h"
#include "SettingsExtension/Views/DestinationOptionsView.h"
#include "tests/SettingsExtension/Views/MainSettingsTesting.h"
#include "tests/Support/RecordingWorkspace.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace kl::test {
namespace {

using Settings::ChoseDestinationOptions;
using Settings::FlowResponse;
using ui::InspectorError;
using ui::Node;
using ui::NodeKind;
using Answers = std::vector<std::optional<FlowResponse>>;

// The red texts are compared whole and in order with what warnings() returns, so a change of
// wording in the sheet has to be made here too.
constexpr char kMissingPassword[] = "A password is required.";
constexpr char kMismatch[] = "Passwords do not match!";
constexpr char kMatchingHint[] = "The hint must be different than the password.";
constexpr char kMissingHint[] = "A password hint is required.";
constexpr char kForgetting[] = "You can't restore your data without this password.";
constexpr char kNotRecommended[] = "This backup disk is not recommended";
constexpr char kLearnMore[] = "Learn More…";
constexpr char kLimit[] = "Disk Usage Limit";
// The slider's own label is hidden, so these words are drawn in the row above it; the tests find
// the slider by the same words.
constexpr char kSliderTitle[] = "Limit Space Used for Backups";
constexpr char kLegacyText[] =
    "This disk is shared with an old network protocol that will not be supported in "
    "future. Choose a disk shared over SMB.";
constexpr char kCisternText[] =
    "This base station is too old to keep backups safe. Choose another backup disk.";

// Units are decimal, as the sizes on the sheet are: 2 * kTB shows as "2.00 TB", and a twentieth of
// it is exactly 100 * kGB, shown as "100.00 GB".
constexpr int64_t kTB = 1'000'000'000'000;
constexpr int64_t kGB = 1'000'000'000;
// This is 2^63 - 1, which a double can't hold: converted, it becomes 2^63, one more than int64_t
// can take back. The cases at the edge of the range rest on that.
constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// maxQuota is the capacity that the slider takes a part of, and quota is the limit already stored
// for the volume. By default the capacity is 2 TB and there is no stored limit; passing nullopt
// for maxQuota makes a disk of unknown capacity.
VolumeViewModel disk(std::optional<int64_t> maxQuota = 2 * kTB, std::optional<int64_t> quota = std::nullopt) {
    VolumeViewModel volume = localVolume("V1", "Backups");
    volume.volumeDescription = "2 TB external disk";
    volume.icon = IconService::diskIcon(DiskIconKind::External);
    volume.maxQuota = maxQuota;
    volume.quota = quota;
    return volume;
}

// An SMB share is a network volume that gets no warning for its kind, so only its capacity can
// bring one up.
VolumeViewModel smbShare(std::optional<int64_t> maxQuota) {
    VolumeViewModel volume =
        VolumeViewModel::network(NetworkVolumeInfo{parsedURL("smb://nas.local/Archive"), std::nullopt});
    volume.id = "smb://nas.local/Archive";
    volume.name = "Archive";
    volume.maxQuota = maxQuota;
    return volume;
}

// The server name is what adds the “on “NAS”” line to the summary; the volume from disk() has no
// such line. A share of this kind is warned about whatever its size, unless the configuration
// allows it.
VolumeViewModel legacyShare(std::optional<int64_t> maxQuota) {
    VolumeViewModel volume = quoinShare("Archive");
    volume.id = "quoin://nas.local/Archive";
    volume.volumeDescription = "Shared folder";
    volume.serverName = "NAS";
    volume.maxQuota = maxQuota;
    return volume;
}

// The 4 TB are well above the 1.5 TB that the warning cases recommend, so any warning on a station
// comes from its flags and not from its size.
VolumeViewModel station(int32_t flags) {
    VolumeViewModel volume = baseStationDisk("Station", flags);
    volume.maxQuota = 4 * kTB;
    return volume;
}

// Builds the expected answer in the order limit, password, hint. A nullopt means that nothing is
// sent for that part, which differs from an empty string: an empty password is still a password
// that was entered.
std::optional<FlowResponse> options(std::optional<int64_t> quota, std::optional<std::string> password,
                                    std::optional<std::string> hint) {
    return FlowResponse::choseDestinationOptions(quota, std::move(password), std::move(hint));
}

// Texts of a subtree, in order, that are drawn in red.
void collectRed(const Node& node, std::vector<std::string>& texts) {
    // The node is looked at before its children, and the children in order, so the texts come out
    // from top to bottom as the expectations list them. Red nodes of other kinds are passed over.
    if (node.kind == NodeKind::text && node.style == ui::ForegroundStyle::red)
        texts.push_back(node.text);
    for (const Node& child : node.children)
        collectRed(child, texts);
}

// Finds the first text equal to the one given, depth first. The match is on the whole text, not a
// part of it, and the result points into the tree that was passed in; it is null when nothing
// matches.
const Node* findText(const Node& node, std::string_view text) {
    if (node.kind == NodeKind::text && node.text == text)
        return &node;
    for (const Node& child : node.children)
        if (const Node* found = findText(child, text))
            return found;
    return nullptr;
}

// A headless screen, English texts and sizes, and a configuration on a world of the test's own (for the
// key that allows new destinations on the legacy protocol).
class DestinationOptionsViewTest : public ui::testing::HeadlessTest {
protected:
    // The world has to exist before the configuration, which is built on the world's shared part
    // and on user utilities made from it.
    void SetUp() override {
        HeadlessTest::SetUp();
        world = std::make_unique<TestWorld>();
        configuration = std::make_shared<KLConfiguration>(
            std::make_shared<WorldUserUtilities>(world->shared()), world->shared());
    }
    // Undone in the reverse order of SetUp within this fixture: the configuration is let go before
    // the world it was built on.
    void TearDown() override {
        HeadlessTest::TearDown();
        configuration.reset();
        world.reset();
    }

    // The sheet as the main screen makes it: the volume's own limit to start from.
    DestinationOptionsView sheet(std::optional<VolumeViewModel> volume = disk(),
                                 std::optional<IntegratedViewModel> snapshot = snapshotWith()) {
        // The limit is read out before the return statement moves the volume into the view; read
        // afterwards, it would come from a moved-from object.
        const std::optional<int64_t> quota = volume ? volume->quota : std::nullopt;
        // The callback holds its own reference to the list of answers and does not capture the
        // fixture, so the list lives as long as the view can call it.
        auto recorded = answers;
        // Tests that need a required hint or an existing password set those members on the
        // returned view before they hand it to show().
        return DestinationOptionsView{
            std::move(volume),
            ui::Binding<std::optional<IntegratedViewModel>>::constant(std::move(snapshot)),
            false,
            false,
            quota,
            [recorded](std::optional<FlowResponse> response) { recorded->push_back(std::move(response)); },
            configuration};
    }
    // Waiting here lets a test look at the sheet right away, without asking for a half-finished
    // screen.
    void show(DestinationOptionsView view) {
        screen->show(std::move(view));
        screen->waitUntilIdle();
    }

    // The password has to go in first, because the re-entry field is disabled until there is one.
    // An empty string leaves its field untouched, so a case with "" stands for a user who never
    // typed there.
    void enterPasswords(const std::string& password, const std::string& reentry) {
        if (!password.empty())
            screen->field("New Password").type(password);
        if (!reentry.empty())
            screen->field("Re-enter Password").type(reentry);
    }

    // Waits for the screen to settle and then reads its last layer only. Since it waits, a test
    // can look at the recorded answers directly after calling it.
    std::vector<std::string> warnings() {
        screen->waitUntilIdle();
        std::vector<std::string> texts;
        collectRed(screen->screen().layers.back().root, texts);
        return texts;
    }

    // Throws with a dump of the screen when the text is absent, so that callers can use the result
    // without a null check. The reference points into the screen's tree: read it before doing
    // anything that may change the screen.
    const Node& shownText(std::string_view text) {
        screen->waitUntilIdle();
        const Node* node = findText(screen->screen().layers.back().root, text);
        if (node == nullptr)
            throw InspectorError("no text " + std::string(text) + "\n" + screen->dump());
        return *node;
    }

    // These members are built before SetUp runs, so both overrides are in force for all that the
    // tests show. Without them, texts and sizes such as "500.00 GB" would follow the language and
    // region of the machine.
    ScopedLocaleOverride locale{"en_US"};
    ScopedLanguageOverride language{{"en_US"}};
    std::unique_ptr<TestWorld> world;
    std::shared_ptr<KLConfiguration> configuration;
    // One entry for each call of the view's callback. An entry without a value is a cancel; an
    // empty list means that the sheet has not answered at all.
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
};

// --- Validation ---

struct ValidationCase {
    const char* name;
    bool requireHint;
    std::string password;
    std::string reentry;
    std::string hint;
    std::vector<std::string> warnings; // as shown, top to bottom
    // No value here means that the callback must not be called. It does not stand for a cancel,
    // which would be recorded as an entry without a value.
    std::optional<FlowResponse> answer;
    // GoogleTest finds this function through the type of the argument and prints the name of the
    // case in a failure, in place of the raw bytes of the struct.
    friend void PrintTo(const ValidationCase& row, std::ostream* out) { *out << row.name; }
};

class ValidationTest : public DestinationOptionsViewTest,
                       public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(ValidationTest, DoneShowsWhatIsWrongOrAnswersWithThePasswordAndHint) {
    const ValidationCase& row = GetParam();
    DestinationOptionsView view = sheet();
    // Options are set while the view is still in the test's hands, since show() moves it onto the
    // screen.
    view.requireHint = row.requireHint;
    show(std::move(view));
    enterPasswords(row.password, row.reentry);
    if (!row.hint.empty())
        screen->field("Hint").type(row.hint);
    EXPECT_TRUE(warnings().empty()) << "warnings wait for a submit";

    screen->button("Done").press();
    // warnings() waits until the screen is idle, so the comparison of the answers that follows
    // also catches one that arrives late.
    EXPECT_EQ(warnings(), row.warnings) << screen->dump();
    // Nothing is sent while a warning is shown.
    EXPECT_EQ(*answers, row.answer ? Answers{row.answer} : Answers{});
}

// Each failing row breaks one rule at a time, apart from the row with nothing entered, which
// breaks two and fixes their order: password first, then hint. The hint rows use a matching
// re-entry, so a mismatch can't hide the hint's own warning.
INSTANTIATE_TEST_SUITE_P(
    Entries, ValidationTest,
    ::testing::Values(
        // Two empty strings match: only the missing password is reported.
        ValidationCase{"BothEmpty", false, "", "", "", {kMissingPassword}, std::nullopt},
        ValidationCase{"ReentryDiffersInOneCharacter",
                       false,
                       "correct horse",
                       "correct hors3",
                       "",
                       {kMismatch},
                       std::nullopt},
        ValidationCase{"NoReentry", false, "secret", "", "", {kMismatch}, std::nullopt},
        ValidationCase{
            "HintEqualsThePassword", true, "secret", "secret", "secret", {kMatchingHint}, std::nullopt},
        ValidationCase{"HintRequiredAndEmpty", true, "secret", "secret", "", {kMissingHint}, std::nullopt},
        // An empty password does not "match" an empty hint; both are simply missing.
        ValidationCase{"NothingEnteredWithAHintRequired",
                       true,
                       "",
                       "",
                       "",
                       {kMissingPassword, kMissingHint},
                       std::nullopt},
        ValidationCase{
            "Valid", false, "secret", "secret", "", {}, options(std::nullopt, "secret", std::nullopt)},
        ValidationCase{"ValidWithAHint",
                       true,
                       "secret",
                       "secret",
                       "my cat",
                       {},
                       options(std::nullopt, "secret", "my cat")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DestinationOptionsViewTest, AMismatchClearsAsSoonAsTheReentryIsCorrected) {
    show(sheet());
    enterPasswords("correct horse", "correct hors3");
    screen->button("Done").press();
    ASSERT_EQ(warnings(), std::vector<std::string>{kMismatch});

    // Typing replaces what the field held: "correct hors3" becomes "correct horse" and is not
    // added to, or the two would still differ.
    screen->field("Re-enter Password").type("correct horse");
    EXPECT_TRUE(warnings().empty()) << "checked again on the edit, without Done";
    EXPECT_TRUE(answers->empty());
    screen->button("Done").press();
    EXPECT_EQ(*answers, Answers{options(std::nullopt, "correct horse", std::nullopt)});
}

TEST_F(DestinationOptionsViewTest, TheReentryWaitsForAPasswordAndTypingOneRechecksBoth) {
    show(sheet());
    EXPECT_FALSE(screen->field("Re-enter Password").isEnabled());
    // The lookups throw when the screen has no such control, which is how these tests establish
    // that something is absent and not merely disabled.
    EXPECT_THROW(screen->field("Hint"), InspectorError) << "no hint asked for";
    EXPECT_TRUE(screen->field("New Password").node().has(ui::kRomanInputOnly));
    EXPECT_TRUE(screen->field("Re-enter Password").node().has(ui::kRomanInputOnly));

    // This first submit matters: before it, typing a password alone would show no warning, as
    // warnings start with a submit and edits only check again.
    screen->button("Done").press();
    ASSERT_EQ(warnings(), std::vector<std::string>{kMissingPassword});
    screen->field("New Password").type("secret");
    // The password is there now, and its re-entry is checked with it.
    EXPECT_EQ(warnings(), std::vector<std::string>{kMismatch});
    ASSERT_TRUE(screen->field("Re-enter Password").isEnabled());
    screen->field("Re-enter Password").type("secret");
    EXPECT_TRUE(warnings().empty());
    // Checking again on an edit only updates the warnings. Even with all of them gone, nothing is
    // sent until the next submit.
    EXPECT_TRUE(answers->empty());
}

TEST_F(DestinationOptionsViewTest, AHintEditRechecksOnlyWhileTheHintIsMissing) {
    DestinationOptionsView view = sheet();
    view.requireHint = true;
    show(std::move(view));
    enterPasswords("secret", "secret");
    screen->button("Done").press();
    ASSERT_EQ(warnings(), std::vector<std::string>{kMissingHint});

    // The hint was reported as missing, so this edit is checked at once. As the new hint equals
    // the password, one warning gives way to the other: "" is missing, "secret" matches.
    screen->field("Hint").type("secret");
    EXPECT_EQ(warnings(), std::vector<std::string>{kMatchingHint});
    // A matching hint alone is checked again by the next submit only.
    screen->field("Hint").type("my cat");
    EXPECT_EQ(warnings(), std::vector<std::string>{kMatchingHint});
    EXPECT_TRUE(answers->empty());
    // The submit checks everything anew and finds "my cat" different from "secret", so the
    // leftover warning goes and the answer is sent by the same press.
    screen->button("Done").press();
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(*answers, Answers{options(std::nullopt, "secret", "my cat")});
}

// Return in a field submits as Done does: warnings when something is wrong, the answer otherwise.
class ReturnInFieldTest : public DestinationOptionsViewTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(ReturnInFieldTest, ReturnSubmits) {
    DestinationOptionsView view = sheet();
    view.requireHint = true;
    show(std::move(view));
    enterPasswords("secret", "secret");
    // The first submit is made with the hint still empty, also when the field under test is the
    // hint itself, so each field is seen both to warn and, further down, to answer.
    screen->field(GetParam()).submit();
    EXPECT_EQ(warnings(), std::vector<std::string>{kMissingHint});
    EXPECT_TRUE(answers->empty());

    screen->field("Hint").type("my cat");
    screen->field(GetParam()).submit();
    EXPECT_EQ(*answers, Answers{options(std::nullopt, "secret", "my cat")});
}

INSTANTIATE_TEST_SUITE_P(Fields, ReturnInFieldTest,
                         ::testing::Values("New Password", "Re-enter Password", "Hint"),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "Re-enter Password" becomes "ReenterPassword".
                             std::string name;
                             // The cast to unsigned char below is needed because std::isalnum is
                             // undefined for negative values, which a plain char can have.
                             for (const char* c = info.param; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

// --- Encryption off ---

TEST_F(DestinationOptionsViewTest, WithoutEncryptionNoPasswordIsSentButATypedHintIs) {
    DestinationOptionsView view = sheet();
    view.requireHint = true;
    show(std::move(view));
    EXPECT_TRUE(screen->toggle("Encrypt Backup").isOn());
    EXPECT_TRUE(screen->shows(kForgetting));
    // The re-entry is left out on purpose: the sheet then holds a mismatch, and switching
    // encryption off has to take away both the warning and its power to stop the answer.
    screen->field("New Password").type("secret");
    screen->field("Hint").type("my cat");
    screen->button("Done").press();
    ASSERT_EQ(warnings(), std::vector<std::string>{kMismatch});

    screen->toggle("Encrypt Backup").toggle();
    EXPECT_FALSE(screen->shows(kForgetting));
    // With encryption off the fields are gone from the screen altogether, the hint too, although
    // it was required a moment ago.
    for (const char* field : {"New Password", "Re-enter Password", "Hint"})
        EXPECT_THROW(screen->field(field), InspectorError) << field;
    EXPECT_TRUE(warnings().empty());

    // Switching back shows the texts as they were: hiding them does not clear them.
    screen->toggle("Encrypt Backup").toggle();
    EXPECT_EQ(screen->field("New Password").value(), "secret");
    EXPECT_EQ(screen->field("Hint").value(), "my cat");
    // The third switch leaves encryption off again: on, off, on, off. The submit below is
    // therefore made with a password and a hint kept in the view but not shown.
    screen->toggle("Encrypt Backup").toggle();

    screen->button("Done").press();
    EXPECT_EQ(*answers, Answers{options(std::nullopt, std::nullopt, "my cat")});
}

// --- An existing encrypted backup ---

struct ExistingCase {
    const char* name;
    VolumeViewModel volume;
    // Each line is looked up on its own; their order on the screen is not compared.
    std::vector<std::string> summary; // the volume's lines
    std::string password;             // typed
    friend void PrintTo(const ExistingCase& row, std::ostream* out) { *out << row.name; }
};

// Rows differ in the volume and in what is typed; the flags that turn the sheet into a question
// for an existing password are set in the test itself.
class ExistingPasswordTest : public DestinationOptionsViewTest,
                             public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingPasswordTest, OnlyTheSummaryAndThePasswordOfTheBackupAreShown) {
    const ExistingCase& row = GetParam();
    // A volume that would otherwise warn and offer a limit; a flow that asks for a hint.
    IntegratedViewModel snapshot = snapshotWith();
    // At 100 TB the 1 TB volumes of the rows are far too small, so a missing warning shows that
    // the section is left out, not that there was nothing to warn about.
    snapshot.recommendedDestinationCapacity = 100 * kTB;
    DestinationOptionsView view = sheet(row.volume, snapshot);
    view.requireHint = true;
    // This outweighs requireHint: no hint is asked for, and the answer carries none.
    view.hasExistingPassword = true;
    show(std::move(view));

    for (const std::string& line : row.summary)
        EXPECT_TRUE(screen->shows(line)) << line << "\n" << screen->dump();
    EXPECT_TRUE(screen->shows("Enter the password for the existing encrypted backup."));
    EXPECT_TRUE(screen->field("Encryption Password").node().has(ui::kRomanInputOnly));
    EXPECT_THROW(screen->toggle("Encrypt Backup"), InspectorError);
    for (const char* field : {"New Password", "Re-enter Password", "Hint"})
        EXPECT_THROW(screen->field(field), InspectorError) << field;
    for (const char* text : {kNotRecommended, kLimit, kForgetting})
        EXPECT_FALSE(screen->shows(text)) << text;
    EXPECT_THROW(screen->button(kLearnMore), InspectorError);

    // For the row with "" the field stays untouched, and the answer must still hold an empty
    // password and not the absence of one, which is what an unencrypted backup sends.
    if (!row.password.empty())
        screen->field("Encryption Password").type(row.password);
    // Submitting sends the volume's stored limit along, although the sheet shows no control for
    // it: the disk with 300 GB answers with 300 GB, not with none.
    screen->field("Encryption Password").submit();
    EXPECT_TRUE(warnings().empty());
    // Not checked here: the preparation tries it on the backup and asks again when it is wrong.
    EXPECT_EQ(*answers, Answers{options(row.volume.quota, row.password, std::nullopt)});
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, ExistingPasswordTest,
    ::testing::Values(
        ExistingCase{
            "ShareWithAServer", legacyShare(kTB), {"Archive", "on “NAS”", "Shared folder"}, "old secret"},
        // Even an empty password is what was entered.
        ExistingCase{"LocalDiskWithALimit", disk(kTB, 300 * kGB), {"Backups", "2 TB external disk"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DestinationOptionsViewTest, TheSummaryShowsTheVolumesIconNameAndDescription) {
    show(sheet());
    const Node& name = shownText("Backups");
    EXPECT_NE(name.style, ui::ForegroundStyle::red);
    EXPECT_TRUE(screen->shows("2 TB external disk"));
    EXPECT_FALSE(screen->shows("on “”")) << "a local volume has no server";
    // The summary's section: no background, the icon at 32 points.
    const Node& form = screen->screen().layers.back().root;
    // Checked before front() is called, because front() on an empty vector is undefined. The same
    // goes for the children of the summary and of the icon below.
    ASSERT_FALSE(form.children.empty());
    const Node& summary = form.children.front();
    ASSERT_EQ(summary.kind, NodeKind::section) << screen->dump();
    EXPECT_TRUE(summary.has(ui::kHiddenBackground));
    ASSERT_FALSE(summary.children.empty());
    const Node* icon = summary.children.front().slot(NodeKind::icon);
    ASSERT_TRUE(icon && !icon->children.empty()) << screen->dump();
    // This is the icon name for DiskIconKind::External, which disk() sets, so it shows that the
    // sheet draws the volume's own icon and not a general one.
    EXPECT_EQ(icon->children.front().text, "drive-harddisk-usb");
    EXPECT_EQ(icon->children.front().width, 32);
    EXPECT_EQ(icon->children.front().height, 32);
}

// A high recommendation is set although there is no volume to hold against it; neither that nor a
// limit may be shown, and the limit sent is none.
TEST_F(DestinationOptionsViewTest, WithoutAVolumeOnlyEncryptionIsAsked) {
    IntegratedViewModel snapshot = snapshotWith();
    snapshot.recommendedDestinationCapacity = 100 * kTB;
    show(sheet(std::nullopt, snapshot));
    EXPECT_FALSE(screen->shows(kNotRecommended));
    EXPECT_FALSE(screen->shows(kLimit));
    enterPasswords("secret", "secret");
    // The key goes to the screen and not to a named field, so this is the sheet's default action,
    // next to the button and the fields' own submit.
    screen->pressKey("return");
    EXPECT_EQ(*answers, Answers{options(std::nullopt, "secret", std::nullopt)});
}

// --- The answer, once ---

TEST_F(DestinationOptionsViewTest, DoneAnswersOnceHoweverOftenItIsPressed) {
    show(sheet());
    enterPasswords("secret", "secret");
    // The first press answers. The three that follow take each of the other ways to submit as
    // well, since a guard on the button alone would let the key or the field answer again.
    screen->button("Done").press();
    screen->button("Done").press();
    screen->pressKey("return");
    screen->field("New Password").submit();
    EXPECT_EQ(*answers, Answers{options(std::nullopt, "secret", std::nullopt)});
}

TEST_F(DestinationOptionsViewTest, CancelAndEscapeAnswerWithNoResponse) {
    show(sheet());
    // With these entries Done would report a mismatch, so a cancel that ran the checks would show
    // it.
    enterPasswords("secret", "different");
    screen->button("Cancel").press();
    EXPECT_TRUE(warnings().empty()) << "cancelling checks nothing";
    screen->pressKey("escape");
    // Two cancels are recorded as two entries: the rule of a single answer holds for Done only.
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma between the braces.
    EXPECT_EQ(*answers, (Answers{std::nullopt, std::nullopt}));
}

// --- The disk usage limit ---

TEST_F(DestinationOptionsViewTest, CustomTheFirstTimeIsTheWholeVolume) {
    // No limit is stored, so the picker starts at "None" and there is no earlier custom value to
    // go back to.
    show(sheet(disk(2 * kTB)));
    ui::Element picker = screen->picker(kLimit);
    EXPECT_TRUE(picker.node().has(ui::kInlineStyle));
    EXPECT_EQ(picker.options(), (std::vector<std::string>{"None", "Custom"}));
    EXPECT_EQ(picker.value(), "None");
    EXPECT_THROW(screen->slider("Limit Space Used for Backups"), InspectorError);

    picker.choose("Custom");
    // The full capacity is what Custom falls back on: 2 TB of 2 TB puts the slider at 1.0, and the
    // same 2 TB are sent even when the slider is never moved.
    EXPECT_EQ(screen->slider("Limit Space Used for Backups").node().value, 1.0);
    enterPasswords("secret", "secret");
    screen->button("Done").press();
    EXPECT_EQ(*answers, Answers{options(2 * kTB, "secret", std::nullopt)});
}

TEST_F(DestinationOptionsViewTest, NoneKeepsTheCustomLimitForCustomToBringBack) {
    show(sheet(disk(2 * kTB, 500 * kGB)));
    ui::Element picker = screen->picker(kLimit);
    EXPECT_EQ(picker.value(), "Custom") << "the volume's own limit";
    EXPECT_TRUE(screen->shows("500.00 GB"));

    // From here on the limit in force is none, so the 500 GB that come back later can only be a
    // value the sheet has kept aside.
    picker.choose("None");
    EXPECT_THROW(screen->slider("Limit Space Used for Backups"), InspectorError);
    EXPECT_FALSE(screen->shows("500.00 GB"));
    // Choosing what is chosen already keeps what was kept.
    picker.choose("None");
    picker.choose("Custom");
    EXPECT_TRUE(screen->shows("500.00 GB")) << screen->dump();
    // 500 GB of 2 TB is a quarter; the slider, like the text, comes from the kept limit and not
    // from the full capacity used on a first choice.
    EXPECT_EQ(screen->slider("Limit Space Used for Backups").node().value, 0.25);

    enterPasswords("secret", "secret");
    screen->button("Done").press();
    EXPECT_EQ(*answers, Answers{options(500 * kGB, "secret", std::nullopt)});
}

TEST_F(DestinationOptionsViewTest, NoneSendsNoLimit) {
    show(sheet(disk(2 * kTB, 500 * kGB)));
    // Unlike a sheet that offers no limit at all, choosing None overrides the stored 500 GB, and
    // this is how a user takes a limit away.
    screen->picker(kLimit).choose("None");
    enterPasswords("secret", "secret");
    screen->button("Done").press();
    EXPECT_EQ(*answers, Answers{options(std::nullopt, "secret", std::nullopt)});
}

struct SliderShowsCase {
    const char* name;
    int64_t maxQuota;
    int64_t quota;
    // The limit divided by the capacity, held within 0.05 and 1: 500 GB of 2 TB gives 0.25, while
    // 3 TB of 2 TB would give 1.5 and becomes 1.
    double position;
    // The text in the row above the slider, then the texts at its left and right ends. The first
    // is the stored limit itself, so it can lie outside the other two.
    std::string limit, lowest, highest;
    friend void PrintTo(const SliderShowsCase& row, std::ostream* out) { *out << row.name; }
};

class SliderShowsTest : public DestinationOptionsViewTest,
                        public ::testing::WithParamInterface<SliderShowsCase> {};

TEST_P(SliderShowsTest, TheSliderStandsForThePartOfTheVolumeBetweenItsEnds) {
    const SliderShowsCase& row = GetParam();
    show(sheet(disk(row.maxQuota, row.quota)));
    const Node& slider = screen->slider("Limit Space Used for Backups").node();
    EXPECT_EQ(slider.value, row.position);
    EXPECT_EQ(slider.lower, 0.05);
    EXPECT_EQ(slider.upper, 1.0);
    EXPECT_EQ(slider.stepSize, 0) << "continuous";
    EXPECT_TRUE(slider.has(ui::kLabelHidden));

    // The row above: the title, a spacer and the limit.
    screen->waitUntilIdle();
    std::vector<const Node*> path;
    // The path runs from the root down to the slider, so the entry before the last is the slider's
    // parent, which holds the rows around it.
    ASSERT_TRUE(ui::pathTo(screen->screen().layers.back().root, slider.nodeID, path));
    const Node& stack = *path[path.size() - 2];
    ASSERT_EQ(stack.kind, NodeKind::vstack) << screen->dump();
    EXPECT_EQ(stack.align, ui::Alignment::leading);
    // The three children are the title row, the slider and the row with the two ends. The count is
    // asserted so that the indexes below stay within the vector.
    ASSERT_EQ(stack.children.size(), 3u);
    const Node& title = stack.children[0];
    ASSERT_EQ(title.children.size(), 3u);
    EXPECT_EQ(title.children[0].text, kSliderTitle);
    EXPECT_EQ(title.children[1].kind, NodeKind::spacer);
    EXPECT_EQ(title.children[2].text, row.limit);
    const Node& ends = stack.children[2];
    ASSERT_EQ(ends.children.size(), 3u);
    EXPECT_EQ(ends.children[0].text, row.lowest);
    EXPECT_EQ(ends.children[2].text, row.highest);
    for (const Node* end : {&ends.children[0], &ends.children[2]}) {
        EXPECT_EQ(end->textFont, ui::Font::footnote);
        EXPECT_EQ(end->style, ui::ForegroundStyle::secondary);
    }
}

// The low row works out as 1 GB / 2 TB = 0.0005, which is raised to 0.05 while the text still says
// "1.00 GB". For the odd capacity, 1,999 / 20 is 99 and the remainder is dropped, hence "99
// bytes"; 1,999 itself is rounded to "2 KB" for display.
INSTANTIATE_TEST_SUITE_P(
    Limits, SliderShowsTest,
    ::testing::Values(
        SliderShowsCase{"AQuarter", 2 * kTB, 500 * kGB, 0.25, "500.00 GB", "100.00 GB", "2.00 TB"},
        SliderShowsCase{"TheWholeVolume", 2 * kTB, 2 * kTB, 1.0, "2.00 TB", "100.00 GB", "2.00 TB"},
        // A stored limit outside the slider's range puts it at the nearer end; the row says
        // what the limit really is.
        SliderShowsCase{"MoreThanTheVolume", 2 * kTB, 3 * kTB, 1.0, "3.00 TB", "100.00 GB", "2.00 TB"},
        SliderShowsCase{"BelowTheLowestEnd", 2 * kTB, 1 * kGB, 0.05, "1.00 GB", "100.00 GB", "2.00 TB"},
        // The lowest end is a twentieth by integer division.
        SliderShowsCase{"AnOddCapacity", 1'999, 1'999, 1.0, "2 KB", "99 bytes", "2 KB"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SlideCase {
    const char* name;
    int64_t maxQuota;
    double value; // where the slider is put, within 0.05 … 1
    int64_t quota;
    friend void PrintTo(const SlideCase& row, std::ostream* out) { *out << row.name; }
};

class SlideTest : public DestinationOptionsViewTest, public ::testing::WithParamInterface<SlideCase> {};

TEST_P(SlideTest, MovingTheSliderSetsThatPartOfTheVolumeInWholeBytes) {
    const SlideCase& row = GetParam();
    show(sheet(disk(row.maxQuota)));
    screen->picker(kLimit).choose("Custom");
    // slide() takes a fraction of the slider's travel, not its value, so the value is converted
    // from the range 0.05 to 1: 0.05 becomes 0, 0.5 becomes about 0.474, and 1 becomes 1.
    screen->slider("Limit Space Used for Backups").slide((row.value - 0.05) / 0.95);
    enterPasswords("secret", "secret");
    screen->button("Done").press();
    // An assertion, because front() needs an entry to be there. Only the limit is compared
    // afterwards, as the password part is the same in each row.
    ASSERT_EQ(answers->size(), 1u);
    const auto* chosen = answers->front()->as<ChoseDestinationOptions>();
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->quota, row.quota);
}

// Halfway on 3 bytes is 1.5 and gives 1. At the top of the largest capacity the product is 2^63,
// which doesn't fit, so the answer has to stop at 2^63 - 1. For the bottom row the expected value
// uses the same arithmetic in double, since an exact integer twentieth would differ from it.
INSTANTIATE_TEST_SUITE_P(
    Positions, SlideTest,
    ::testing::Values(SlideCase{"TheLowestEnd", 2 * kTB, 0.05, 100 * kGB},
                      SlideCase{"Halfway", 2 * kTB, 0.5, kTB},
                      // 1.5 bytes: truncated, not rounded.
                      SlideCase{"TruncatedToWholeBytes", 3, 0.5, 1},
                      // As a double the largest count rounds up past itself; the limit must not wrap.
                      SlideCase{"TheTopOfTheLargestCapacity", kLargest, 1.0, kLargest},
                      SlideCase{"TheBottomOfTheLargestCapacity", kLargest, 0.05,
                                static_cast<int64_t>(0.05 * static_cast<double>(kLargest))}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a positive capacity there is nothing to take a part of: no limit is offered, and the volume's own
// limit is sent unchanged.
class NoCapacityTest : public DestinationOptionsViewTest,
                       public ::testing::WithParamInterface<std::optional<int64_t>> {};

TEST_P(NoCapacityTest, NoLimitIsOfferedAndTheVolumesOwnIsKept) {
    // The stored 300 GB are there to be lost: a sheet that took the missing section for "None"
    // would send no limit and wipe the user's setting.
    show(sheet(disk(GetParam(), 300 * kGB)));
    EXPECT_FALSE(screen->shows(kLimit)) << screen->dump();
    EXPECT_THROW(screen->slider("Limit Space Used for Backups"), InspectorError);
    enterPasswords("secret", "secret");
    screen->button("Done").press();
    EXPECT_EQ(*answers, Answers{options(300 * kGB, "secret", std::nullopt)});
}

INSTANTIATE_TEST_SUITE_P(Capacities, NoCapacityTest,
                         ::testing::Values(std::nullopt, std::optional<int64_t>(0),
                                           std::optional<int64_t>(-1)),
                         [](const auto& info) {
                             // The missing value is tested first, because the later branches read
                             // through the optional.
                             return !info.param        ? std::string("Unknown")
                                    : *info.param == 0 ? std::string("Zero")
                                                       : std::string("Negative");
                         });

TEST_F(DestinationOptionsViewTest, AQuotaSectionOfNoCapacityShowsNothing) {
    // The value is shared with both closures of the binding, so anything the section writes while
    // it is shown can be seen at the end of the test.
    auto quota = std::make_shared<std::optional<int64_t>>(std::nullopt);
    // The section is shown on its own here, with a capacity of 0, so the test covers the section's
    // own handling of an empty range and not just the sheet's choice to leave it out.
    screen->show(QuotaSection{
        ui::Binding<std::optional<int64_t>>([quota] { return *quota; },
                                            [quota](std::optional<int64_t> value) { *quota = value; }),
        0});
    screen->waitUntilIdle();
    EXPECT_FALSE(screen->shows(kLimit));
    EXPECT_EQ(*quota, std::nullopt);
}

// --- Warnings about the volume ---

struct WarningCase {
    const char* name;
    VolumeViewModel volume;
    // Unsigned, unlike the volume's capacity, so the two can't be compared without care for values
    // above the signed range.
    std::optional<uint64_t> recommended; // none: no snapshot
    bool allowLegacyDestinations = false;
    // When false, the view gets a null configuration, and a legacy share is then treated as
    // allowed: its warning is not shown.
    bool withConfiguration = true;
    // No value means that the sheet must show no warning about the volume.
    std::optional<std::string> message;
    bool learnMore = false;
    friend void PrintTo(const WarningCase& row, std::ostream* out) { *out << row.name; }
};

// The 1.5 TB come from the recommendation of 1,500 GB that the rows for size share; a row with
// another recommendation has to spell out its own text.
const std::string kTooSmall = "A disk larger than 1.5 TB is recommended for backing up this Varnet.";

class VolumeWarningTest : public DestinationOptionsViewTest,
                          public ::testing::WithParamInterface<WarningCase> {};

TEST_P(VolumeWarningTest, WarnsAboutVolumesOfAKindOrSizeThatIsNotRecommended) {
    const WarningCase& row = GetParam();
    if (row.allowLegacyDestinations) {
        // The key is set and saved before the view is made, so that the view finds it in place
        // when it decides on the warning.
        configuration->setRawValue(Value(true), KLEnableNewQuoinDestinationsKey);
        ASSERT_TRUE(configuration->save());
    }
    std::optional<IntegratedViewModel> snapshot;
    if (row.recommended) {
        snapshot = snapshotWith();
        snapshot->recommendedDestinationCapacity = row.recommended;
    }
    DestinationOptionsView view = sheet(row.volume, snapshot);
    // Only the view loses its configuration; the fixture keeps its own.
    if (!row.withConfiguration)
        view.configuration = nullptr;
    // The shared workspace is replaced for this test, so that pressing the button records the
    // request and opens no browser.
    auto workspace = std::make_shared<RecordingWorkspace>();
    Workspace::setShared(workspace);
    show(std::move(view));

    EXPECT_EQ(screen->shows(kNotRecommended), row.message.has_value()) << screen->dump();
    if (row.message) {
        EXPECT_TRUE(screen->shows(*row.message)) << screen->dump();
    }
    for (const std::string& other : {kTooSmall, std::string(kLegacyText), std::string(kCisternText)}) {
        // A string compared with an empty optional is always unequal, so in the rows without a
        // message all three texts are checked to be absent. With a message, the other ones must
        // not appear beside it: the sheet gives a single reason.
        if (other != row.message) {
            EXPECT_FALSE(screen->shows(other)) << other;
        }
    }
    if (row.learnMore) {
        screen->button(kLearnMore).press();
        // The whole list is compared, so one press must lead to exactly one call.
        EXPECT_EQ(workspace->calls(),
                  std::vector<std::string>{"openURL https://keelson.org/help/backup-disks"});
    } else {
        EXPECT_THROW(screen->button(kLearnMore), InspectorError);
    }
    // Takes the recording workspace away again, so that later tests in the same process don't go
    // through it.
    Workspace::setShared(nullptr);
}

// The size that counts is the smaller of capacity and stored limit: 2 TB limited to 1 TB falls
// below 1.5 TB and warns, and so does a negative capacity, while an unknown one doesn't. For the
// largest recommendation the text shows the signed maximum, 9,223.37 PB, and warns even on a disk
// of just that size. Among stations the cistern flag wins over SMB support, and no flags at all
// means the legacy warning.
INSTANTIATE_TEST_SUITE_P(
    Volumes, VolumeWarningTest,
    ::testing::Values(
        WarningCase{"ASmallDisk", disk(kTB), 1'500 * kGB, false, true, kTooSmall},
        WarningCase{"ALargeEnoughDisk", disk(2 * kTB), 1'500 * kGB, false, true, std::nullopt},
        // The volume's stored limit counts, not the one chosen on the sheet.
        WarningCase{"ALimitBelowTheRecommendation", disk(2 * kTB, kTB), 1'500 * kGB, false, true, kTooSmall},
        WarningCase{"ANegativeCapacity", disk(-1), 1'500 * kGB, false, true, kTooSmall},
        WarningCase{"NoSnapshot", disk(kTB), std::nullopt, false, true, std::nullopt},
        WarningCase{"NoKnownCapacity", disk(std::nullopt), 1'500 * kGB, false, true, std::nullopt},
        // A recommendation beyond the largest signed count is more than any volume holds.
        WarningCase{"ARecommendationBeyondTheSignedRange", disk(kLargest),
                    std::numeric_limits<uint64_t>::max(), false, true,
                    "A disk larger than 9,223.37 PB is recommended for backing up this Varnet."},
        WarningCase{"AnSMBShareTooSmall", smbShare(kTB), 1'500 * kGB, false, true, kTooSmall},
        // The kind of volume is the stronger reason, and it has a page to learn more.
        WarningCase{"ALegacyShareTooSmall", legacyShare(kTB), 1'500 * kGB, false, true, kLegacyText, true},
        WarningCase{"ALegacyShareWithoutSnapshot", legacyShare(std::nullopt), std::nullopt, false, true,
                    kLegacyText, true},
        WarningCase{"ALegacyShareAllowedButTooSmall", legacyShare(kTB), 1'500 * kGB, true, true, kTooSmall},
        WarningCase{"ALegacyShareAllowed", legacyShare(2 * kTB), 1'500 * kGB, true, true, std::nullopt},
        WarningCase{"ALegacyShareWithoutConfiguration", legacyShare(2 * kTB), 1'500 * kGB, false, false,
                    std::nullopt},
        WarningCase{"ACistern", station(BrindleDiskFlags::isCistern | BrindleDiskFlags::supportsSMB),
                    1'500 * kGB, false, true, kCisternText, true},
        WarningCase{"ABaseStationWithSMB", station(BrindleDiskFlags::supportsSMB), 1'500 * kGB, false, true,
                    std::nullopt},
        WarningCase{"ABaseStationWithoutSMB", station(0), 1'500 * kGB, false, true, kLegacyText, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kl::test
