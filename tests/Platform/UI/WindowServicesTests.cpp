#include "Platform/UI/HostAlert.h"
#include "Platform/UI/PromptRegistry.h"

#include <gtest/gtest.h>

namespace kl::ui {
namespace {

struct ErrorAlertCase {
    const char* name;
    Dictionary userInfo;
    std::string informative;
    std::vector<std::string> buttons;
};

class StandardErrorAlert : public ::testing::TestWithParam<ErrorAlertCase> {};

TEST_P(StandardErrorAlert, ShowsDescriptionSuggestionAndOptions) {
    const auto& row = GetParam();
    const HostAlert alert = HostAlert::forError(Error("TestDomain", 3, row.userInfo));
    EXPECT_EQ(alert.messageText, "It failed.");
    EXPECT_EQ(alert.informativeText, row.informative);
    std::vector<std::string> titles;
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
    alert.addButton("Erase").keyEquivalent = "";
    alert.addButton("Other");
    alert.addButton("Cancel");
    EXPECT_EQ(alert.effectiveKeyEquivalent(0), "") << "an explicit empty key equivalent removes Return";
    EXPECT_EQ(alert.effectiveKeyEquivalent(1), "");
    EXPECT_EQ(alert.effectiveKeyEquivalent(2), "\x1b");
    EXPECT_EQ(alert.buttonTitlesDescription(), "[\"Erase\", \"Other\", \"Cancel\"]");
}

TEST(PromptRegistryTest, AnswersOnceOldestFirstAndWithdrawnPromptsStaySilent) {
    PromptRegistry registry;
    std::vector<std::string> answers;
    const auto first = registry.add(
        1, "First", "", [&](bool allow) { answers.push_back(allow ? "first allowed" : "first denied"); });
    const auto second = registry.add(2, "Second", "", [&](bool) { answers.push_back("second"); });
    const auto third = registry.add(
        2, "Third", "", [&](bool allow) { answers.push_back(allow ? "third allowed" : "third denied"); });
    EXPECT_TRUE(registry.remove(second));
    EXPECT_TRUE(registry.answerOldest(false));
    EXPECT_FALSE(registry.answer(first, true)) << "answered already";
    ASSERT_EQ(registry.pending().size(), 1u);
    EXPECT_EQ(registry.pending().front().id, third);
    EXPECT_TRUE(registry.answer(third, true));
    EXPECT_FALSE(registry.answerOldest(true));
    EXPECT_EQ(answers, (std::vector<std::string>{"first denied", "third allowed"}));
}

} // namespace
} // namespace kl::ui
