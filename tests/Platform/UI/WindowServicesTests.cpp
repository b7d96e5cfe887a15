/*
 * Checks what an alert works out for itself and how a registry of waiting prompts hands out
 * answers; no window is created. The alert tests build a HostAlert and read back its texts, titles
 * and keys. The registry tests add prompts whose callbacks append to a local vector, then answer,
 * withdraw or cancel them in a chosen order and compare the whole vector, so a missing, repeated
 * or misplaced callback shows up as a difference.
 */
#include "Platform/UI/HostAlert.h"
#include "Platform/UI/PromptRegistry.h"

#include <gtest/gtest.h>

namespace kl::ui {
namespace {

// One row of the table: userInfo goes in, informative and buttons are expected back, and name only
// labels the generated test.
struct ErrorAlertCase {
    const char* name;
    Dictionary userInfo;
    std::string informative;
    std::vector<std::string> buttons;
};

class StandardErrorAlert : public ::testing::TestWithParam<ErrorAlertCase> {};

TEST_P(StandardErrorAlert, ShowsDescriptionSuggestionAndOptions) {
    const auto& row = GetParam();
    // No row expects the domain or the code 3 to appear anywhere; the texts must come from
    // userInfo.
    const HostAlert alert = HostAlert::forError(Error("TestDomain", 3, row.userInfo));
    EXPECT_EQ(alert.messageText, "It failed.");
    EXPECT_EQ(alert.informativeText, row.informative);
    std::vector<std::string> titles;
    // Read through effectiveButtons because the rows without recovery options expect an "OK" that
    // userInfo never mentions.
    for (const AlertButton& button : alert.effectiveButtons())
        titles.push_back(button.title);
    EXPECT_EQ(titles, row.buttons);
    EXPECT_EQ(alert.effectiveKeyEquivalent(0), "\r") << "the first button answers Return";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandardErrorAlert,
    ::testing::Values(
        ErrorAlertCase{"DescriptionOnly", Dictionary{{kLocalizedDescriptionKey, "It failed."}}, "", {"OK"}},
        ErrorAlertCase{"WithSuggestion",
                       Dictionary{{kLocalizedDescriptionKey, "It failed."},
                                  {kLocalizedRecoverySuggestionKey, "Try again."}},
                       "Try again.",
                       {"OK"}},
        ErrorAlertCase{"WithRecoveryOptions",
                       Dictionary{{kLocalizedDescriptionKey, "It failed."},
                                  {kLocalizedRecoveryOptionsKey, Array{Value("Retry"), Value("Cancel")}}},
                       "",
                       {"Retry", "Cancel"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostAlertTest, KeyEquivalentsFollowTheToolkitRuleUnlessGiven) {
    HostAlert alert;
    // An empty key is a choice of its own, different from leaving the key unset: the first button
    // would otherwise answer Return.
    alert.addButton("Erase").keyEquivalent = "";
    alert.addButton("Other");
    alert.addButton("Cancel");
    EXPECT_EQ(alert.effectiveKeyEquivalent(0), "") << "an explicit empty key equivalent removes Return";
    EXPECT_EQ(alert.effectiveKeyEquivalent(1), "");
    // Cancel was given no key either, yet it gets Escape (0x1b), while "Other" in the middle gets
    // none.
    EXPECT_EQ(alert.effectiveKeyEquivalent(2), "\x1b");
    EXPECT_EQ(alert.buttonTitlesDescription(), "[\"Erase\", \"Other\", \"Cancel\"]");
    HostAlert quoting;
    quoting.addButton("Erase “Media” \"now\"");
    // Straight quotes inside a title are escaped with a backslash; the curly ones pass through
    // unchanged.
    EXPECT_EQ(quoting.buttonTitlesDescription(), R"(["Erase “Media” \"now\""])");
}

TEST(PromptRegistryTest, AnswersOnceOldestFirstAndWithdrawnPromptsStaySilent) {
    PromptRegistry registry;
    std::vector<std::string> answers;
    const auto first = registry.add(
        1, "First", "", [&](bool allow) { answers.push_back(allow ? "first allowed" : "first denied"); });
    // Records the same word for either answer, so being called at all would spoil the final
    // comparison.
    const auto second = registry.add(2, "Second", "", [&](bool) { answers.push_back("second"); });
    const auto third = registry.add(
        2, "Third", "", [&](bool allow) { answers.push_back(allow ? "third allowed" : "third denied"); });
    EXPECT_TRUE(registry.remove(second));
    // With the second prompt withdrawn the order is first, third, so this denies the first and
    // leaves the third.
    EXPECT_TRUE(registry.answerOldest(false));
    EXPECT_FALSE(registry.answer(first, true)) << "answered already";
    ASSERT_EQ(registry.pending().size(), 1u);
    EXPECT_EQ(registry.pending().front().id, third);
    EXPECT_TRUE(registry.answer(third, true));
    EXPECT_FALSE(registry.answerOldest(true));
    EXPECT_EQ(answers, (std::vector<std::string>{"first denied", "third allowed"}));
}

TEST(PromptRegistryTest, SignInPromptsTakeTheirFieldsAndNeverHoldASecret) {
    PromptRegistry registry;
    using Values = PromptRegistry::Values;
    std::vector<std::optional<Values>> answers;
    const auto record = [&](std::optional<Values> values) { answers.push_back(std::move(values)); };
    // The last member of each field marks it secret. "alex" must survive as a proposed value,
    // while "leaked" must not get past add.
    const PromptRegistry::Request signIn{
        PromptRegistry::Kind::signIn,
        0,
        "Sign in to “NAS”",
        "",
        {{"user", "Name", "alex", false}, {"password", "Password", "leaked", true}}};
    const auto first = registry.add(signIn, record);
    std::vector<bool> authorizations;
    registry.add(1, "Allow?", "", [&](bool allow) { authorizations.push_back(allow); });
    // The order is now sign-in, authorization, sign-in, so the calls that name a kind have to skip
    // older prompts of the other kind.
    const auto second = registry.add(signIn, record);

    ASSERT_EQ(registry.pending().size(), 3u);
    EXPECT_EQ(registry.pending()[0].kind, PromptRegistry::Kind::signIn);
    EXPECT_EQ(registry.pending()[1].kind, PromptRegistry::Kind::authorization) << "the old add's kind";
    EXPECT_EQ(registry.pending()[0].fields[1].value, "") << "a secret's proposed value is dropped";
    EXPECT_EQ(registry.oldest(PromptRegistry::Kind::authorization)->title, "Allow?");

    // Answers carry exactly the prompt's fields: the proposed value unless given, nothing unasked.
    EXPECT_TRUE(registry.acceptOldest(PromptRegistry::Kind::signIn, {{"password", "pw"}, {"extra", "x"}}));
    EXPECT_FALSE(registry.accept(first, {{"password", "again"}})) << "answered already";
    EXPECT_TRUE(registry.answerOldest(PromptRegistry::Kind::authorization, true));
    EXPECT_TRUE(registry.cancel(second));
    EXPECT_FALSE(registry.answerOldest(false));
    EXPECT_FALSE(registry.oldest(PromptRegistry::Kind::signIn));

    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], (Values{{"user", "alex"}, {"password", "pw"}}));
    // A cancelled sign-in still calls back, with no value at all, which a caller can tell from a
    // map of empty strings.
    EXPECT_EQ(answers[1], std::nullopt);
    EXPECT_EQ(authorizations, std::vector<bool>{true});

    // The allow/deny members work on any kind: allowing accepts the proposed values.
    registry.add(signIn, record);
    EXPECT_TRUE(registry.answerOldest(true));
    // The password is present but empty, because its proposed value was dropped when the prompt
    // was added.
    EXPECT_EQ(answers.back(), (Values{{"user", "alex"}, {"password", ""}}));
    registry.add(1, "Allow?", "", [&](bool allow) { authorizations.push_back(allow); });
    // Cancelling an allow/deny prompt reaches its callback as a denial, so whoever waits on it
    // still hears an answer.
    EXPECT_TRUE(registry.cancel(registry.pending().front().id));
    EXPECT_EQ(authorizations, (std::vector<bool>{true, false}));
}

} // namespace
} // namespace kl::ui
