/*
 * Checks how a title typed on a plain keyboard is matched with the one on screen, and what is
 * offered when none fits. The table covers the comparison of two titles; the tests after it cover
 * the search in a list, the ranking of near misses and the quoted list. They work on plain strings
 * and need no screen.
 */
#include "Platform/UI/Headless/TitleMatching.h"

#include <gtest/gtest.h>

namespace kl::ui {
namespace {

struct MatchCase {
    const char* name;
    const char* shown;
    const char* wanted;
    bool matches;
};

class TitleMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(TitleMatch, TypographicCharactersMayBeTypedPlainly) {
    EXPECT_EQ(titleMatches(GetParam().shown, GetParam().wanted), GetParam().matches);
}

// The replacement works both ways: a typed "…" also finds three dots on screen. It covers the
// characters only, so two dots do not stand for an ellipsis and a difference in case is still a
// mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, TitleMatch,
    ::testing::Values(MatchCase{"Exact", "Add Backup Disk…", "Add Backup Disk…", true},
                      MatchCase{"ThreeDots", "Add Backup Disk…", "Add Backup Disk...", true},
                      MatchCase{"TwoDotsAreNotAnEllipsis", "Add Backup Disk…", "Add Backup Disk..", false},
                      MatchCase{"DotsOnScreenEllipsisTyped", "Wait...", "Wait…", true},
                      MatchCase{"CurlyDoubleQuotes", "Erase “Backups”?", "Erase \"Backups\"?", true},
                      MatchCase{"GermanQuotes", "„Backups“ löschen?", "\"Backups\" löschen?", true},
                      MatchCase{"Apostrophe", "Don’t Erase", "Don't Erase", true},
                      MatchCase{"NarrowNoBreakSpace", "Today, 9:41\u202FAM", "Today, 9:41 AM", true},
                      MatchCase{"NoBreakSpace", "1,5\u00A0GB", "1,5 GB", true},
                      MatchCase{"CaseCounts", "Options…", "options...", false},
                      MatchCase{"OtherText", "Options…", "Add Backup Disk...", false},
                      MatchCase{"EmptyIsOnlyEmpty", "", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// "Wait..." also fits index 0 once the ellipsis is read as dots, yet the exact title at index 1 is
// chosen. With no exact title in the list, the same text finds index 0.
TEST(TitleMatchingTest, AnExactTitleWinsOverOneMatchedAsTyped) {
    const std::vector<std::string> titles{"Wait…", "Wait...", "Go"};
    EXPECT_EQ(findTitle(titles, "Wait..."), 1u);
    EXPECT_EQ(findTitle(titles, "Wait…"), 0u);
    EXPECT_EQ(findTitle({"Wait…", "Go"}, "Wait..."), 0u);
    EXPECT_EQ(findTitle(titles, "Stop"), std::nullopt);
}

TEST(TitleMatchingTest, TheClosestTitlesComeNearestFirstWithoutRepeats) {
    const std::vector<std::string> titles{"Help", "Options…", "", "Add Backup Disk…", "Help", "Remove"};
    const auto forAddDisk = closestTitles(titles, "Add Disk");
    // Three is the limit when none is given, as four different titles could be listed. ASSERT
    // stops the test here, before front() could be called on an empty list.
    ASSERT_EQ(forAddDisk.size(), 3u);
    EXPECT_EQ(forAddDisk.front(), "Add Backup Disk…") << "words left out";
    EXPECT_EQ(closestTitles(titles, "Optoins").front(), "Options…") << "letters swapped";
    // The ranking ignores the mismatch in case that would keep titleMatches from accepting this
    // title.
    EXPECT_EQ(closestTitles(titles, "options").front(), "Options…") << "a title that holds what was typed";
    // Six entries less the empty one and the second "Help" leave four. Titles that have nothing in
    // common with the text are listed too.
    EXPECT_EQ(closestTitles(titles, "Zzz", 10).size(), 4u) << "each title once, none empty";
    EXPECT_EQ(closestTitles(titles, "Help", 1), std::vector<std::string>{"Help"});
    EXPECT_TRUE(closestTitles({}, "Help").empty());
    EXPECT_EQ(closestTitles({std::string(5000, 'x')}, "x").size(), 1u)
        << "a long text is ranked, not skipped";
    EXPECT_EQ(quotedList({"A", "", "B"}), "“A”, “B”");
}

} // namespace
} // namespace kl::ui
