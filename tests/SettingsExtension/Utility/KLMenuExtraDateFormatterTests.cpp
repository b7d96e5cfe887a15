/*
 * Checks how a date becomes menu text: relative wording with the time for dates near now, a plain
 * date for older ones, and shorter date styles when a width limit rules out the longer. The
 * fixture pins the current moment, locale, language and text measurer, because the result depends
 * on them. Tests set a limit and font attributes on a formatter, convert a date and compare the
 * text, and some also look at which candidates were measured or which settings the conversion left
 * behind.
 */
#include "Platform/Foundation/HarfBuzzTextMeasurer.h"
#include "Platform/Foundation/Locale.h"
#include "Platform/Foundation/Localization.h"
#include "SettingsExtension/Utility/KLMenuExtraDateFormatter.h"
#include "tests/Support/FixedAdvanceTextMeasurer.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kl::Date;
using kl::test::FixedAdvanceTextMeasurer;

constexpr double kHour = 3600;
// Tuesday 2026-12-15 9:41 AM in New York.
const Date kNow = Date::fromTimeIntervalSince1970(1797345660);
// U+202F, the narrow no-break space that stands before AM and PM in the expected en_US times. It
// is three bytes in UTF-8 but counts as one character in the widths below.
const std::string kNarrowSpace = "\u202f";
const kl::TextAttributes kMenuFont{"DejaVu Sans", 13, 400};

std::string am(const std::string& time) {
    return time + kNarrowSpace + "AM";
}
std::string pm(const std::string& time) {
    return time + kNarrowSpace + "PM";
}

// en_US in New York at a fixed moment; every character is 10 points wide.
class MenuDateFormatterTest : public testing::Test {
protected:
    MenuDateFormatterTest() { Date::overrideNow(kNow); }
    // The clock override is global, so it has to be lifted here or later tests would run at the
    // pinned moment.
    ~MenuDateFormatterTest() override { Date::overrideNow(std::nullopt); }

    kl::ScopedLocaleOverride locale{"en_US", "America/New_York"};
    kl::ScopedLanguageOverride language{{"en_US"}};
    std::shared_ptr<FixedAdvanceTextMeasurer> measurer = std::make_shared<FixedAdvanceTextMeasurer>(10);
    // Has to stay below the measurer: members are initialised in the order of their declaration,
    // and this one is built from it.
    kl::ScopedTextMeasurer installed{measurer};
};

// A text fits when it is strictly narrower than the limit. "Yesterday, 3:41 AM" has 18 characters
// and measures 180: a limit of 181 keeps it, while 180 moves on to "December 14, 2026" at 170. A
// limit of zero or less, or missing attributes, turns the fitting off.
TEST_F(MenuDateFormatterTest, ShortestHelpfulTextThatFits) {
    struct Row {
        const char* name;
        std::optional<double> hoursFromNow; // nullopt: no date
        double maxWidth;
        bool attributes;
        std::string expected;
    };
    // For three days ago the long form measures 170, the medium 120 and the short 80, so a limit
    // of 100 ends at the short one, which also comes back at 10 where nothing fits. Relative
    // wording follows the calendar in New York: ten hours before 9:41 AM is 11:41 PM on the day
    // before. At 49 hours two whole days have passed, and the time is dropped.
    const Row rows[] = {
        {"no date", std::nullopt, 0, true, "None"},
        {"now", 0, 0, true, "Today, " + am("9:41")},
        {"30 hours ago, no limit", -30, 0, true, "Yesterday, " + am("3:41")},
        {"30 hours ago, negative width is no limit", -30, -5, true, "Yesterday, " + am("3:41")},
        {"30 hours ago, no attributes", -30, 10, false, "Yesterday, " + am("3:41")},
        {"30 hours ago, fits with a point to spare", -30, 181, true, "Yesterday, " + am("3:41")},
        {"30 hours ago, exactly as wide as the limit", -30, 180, true, "December 14, 2026"},
        {"ten hours ago, the calendar's yesterday", -10, 0, true, "Yesterday, " + pm("11:41")},
        {"20 hours ahead", 20, 0, true, "Tomorrow, " + am("5:41")},
        // Less than two days back counts as one whole day; English has no word for that day, so the
        // date stands in for it.
        {"47 hours ago", -47, 0, true, "December 13, 2026, " + am("10:41")},
        {"49 hours ago", -49, 0, true, "December 13, 2026"},
        {"three days ago, no limit", -72, 0, true, "December 12, 2026"},
        {"three days ago, long fits", -72, 171, true, "December 12, 2026"},
        {"three days ago, long exactly as wide", -72, 170, true, "Dec 12, 2026"},
        {"three days ago, only short fits", -72, 100, true, "12/12/26"},
        {"three days ago, nothing fits", -72, 10, true, "12/12/26"},
        {"three days ago, no attributes", -72, 10, false, "December 12, 2026"},
        {"a year ago", -365 * 24, 0, true, "December 15, 2025"},
    };
    for (const auto& row : rows) {
        // A new formatter per row, so that width, font and styles of one row cannot carry over
        // into the next.
        KLMenuExtraDateFormatter formatter;
        formatter.setMaxWidth(row.maxWidth);
        if (row.attributes)
            formatter.setStringAttributes(kMenuFont);
        const std::optional<Date> date =
            row.hoursFromNow ? std::optional(kNow.addingTimeInterval(*row.hoursFromNow * kHour))
                             : std::nullopt;
        EXPECT_EQ(formatter.stringForObjectValue(date), row.expected) << row.name;
    }
}

TEST_F(MenuDateFormatterTest, TriesRelativeThenLongMediumShortInOrder) {
    KLMenuExtraDateFormatter formatter;
    formatter.setStringAttributes(kMenuFont);
    formatter.setMaxWidth(10);
    EXPECT_EQ(formatter.stringForObjectValue(kNow.addingTimeInterval(-30 * kHour)), "12/14/26");
    // The short style is measured too, although it is returned whether it fits or not. The four
    // widths are 180, 170, 120 and 80, all over the limit of 10.
    const std::vector<std::string> expected = {"Yesterday, " + am("3:41"), "December 14, 2026",
                                               "Dec 14, 2026", "12/14/26"};
    EXPECT_EQ(measurer->measured(), expected);
}

// A formatter keeps its styles between conversions, and a narrow limit leaves it at Short. The
// next conversion has to start from its own settings again, or that leftover style could shape its
// text.
TEST_F(MenuDateFormatterTest, EachConversionSetsWhatItReliesOn) {
    KLMenuExtraDateFormatter formatter;
    formatter.setStringAttributes(kMenuFont);
    formatter.setMaxWidth(100);
    EXPECT_EQ(formatter.stringForObjectValue(kNow.addingTimeInterval(-72 * kHour)), "12/12/26");
    EXPECT_EQ(formatter.dateStyle(), kl::DateFormatter::Style::Short);
    formatter.setMaxWidth(0);
    EXPECT_EQ(formatter.stringForObjectValue(kNow), "Today, " + am("9:41"));
    // After a relative result the date style reads Long and the time style None, although the text
    // itself shows a time.
    EXPECT_EQ(formatter.dateStyle(), kl::DateFormatter::Style::Long);
    EXPECT_EQ(formatter.timeStyle(), kl::DateFormatter::Style::None);
    EXPECT_TRUE(formatter.doesRelativeDateFormatting());

    // Settings left behind by a caller do not leak into the result either.
    formatter.setDateStyle(kl::DateFormatter::Style::Full);
    formatter.setTimeStyle(kl::DateFormatter::Style::Medium);
    // Full and Medium would add a weekday and a time; the expected text has neither.
    EXPECT_EQ(formatter.stringForObjectValue(kNow.addingTimeInterval(-72 * kHour)), "December 12, 2026");
    formatter.setDoesRelativeDateFormatting(true);
    EXPECT_EQ(formatter.stringForObjectValue(kNow), "Today, " + am("9:41"));
}

TEST_F(MenuDateFormatterTest, AttributesAreCopiedAndAbsentByDefault) {
    KLMenuExtraDateFormatter formatter;
    EXPECT_EQ(formatter.stringAttributes(), std::nullopt);
    EXPECT_EQ(formatter.maxWidth(), 0);
    kl::TextAttributes attributes = kMenuFont;
    formatter.setStringAttributes(attributes);
    // A change to the caller's variable after the setter must not reach the formatter, whose size
    // stays 13.
    attributes.pointSize = 40;
    EXPECT_EQ(formatter.stringAttributes(), kMenuFont);
    formatter.setStringAttributes(std::nullopt);
    // With the attributes cleared the limit of 10 has no effect, and the measurer is not asked at
    // all.
    formatter.setMaxWidth(10);
    EXPECT_EQ(formatter.stringForObjectValue(kNow), "Today, " + am("9:41"));
    EXPECT_TRUE(measurer->measured().empty());
}

TEST_F(MenuDateFormatterTest, GermanWordingAndPattern) {
    // These overrides are locals, so they end before the fixture's own. Berlin is six hours ahead
    // of New York: now is 15:41 there, and 30 hours earlier is 09:41 on the 14th.
    kl::ScopedLocaleOverride german("de_DE", "Europe/Berlin");
    kl::ScopedLanguageOverride deutsch({"de"});
    KLMenuExtraDateFormatter formatter;
    EXPECT_EQ(formatter.stringForObjectValue(std::nullopt), "Keine");
    EXPECT_EQ(formatter.stringForObjectValue(kNow.addingTimeInterval(-30 * kHour)), "Gestern um 09:41");
    EXPECT_EQ(formatter.stringForObjectValue(kNow.addingTimeInterval(-72 * kHour)), "12. Dezember 2026");
}

TEST_F(MenuDateFormatterTest, RealFontWidths) {
    const auto real = std::make_shared<kl::HarfBuzzTextMeasurer>();
    kl::ScopedTextMeasurer fonts(real);
    const std::string today = "Today, " + am("9:41");
    const double width = real->widthOfString(today, kMenuFont);
    // A width outside this range would mean that another font or size was measured, so the test
    // stops before it relies on it.
    ASSERT_GT(width, 90);
    ASSERT_LT(width, 100);

    KLMenuExtraDateFormatter formatter;
    formatter.setStringAttributes(kMenuFont);
    formatter.setMaxWidth(width + 0.5);
    EXPECT_EQ(formatter.stringForObjectValue(kNow), today);
    // At exactly its own width the text no longer fits, whereas half a point more was enough. The
    // long form is passed over as well, which leaves the medium one.
    formatter.setMaxWidth(width);
    const std::string narrower = formatter.stringForObjectValue(kNow);
    EXPECT_NE(narrower, today);
    EXPECT_LT(real->widthOfString(narrower, kMenuFont), width);
    EXPECT_EQ(narrower, "Dec 15, 2026");
}

} // namespace
