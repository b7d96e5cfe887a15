#include "Platform/Foundation/Calendar.h"
#include "Platform/Foundation/DateFormatter.h"
#include "Platform/Foundation/Locale.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace {

using kl::Calendar;
using kl::Date;
using kl::DateFormatter;
using Style = kl::DateFormatter::Style;

constexpr double kHour = 3600;
// Tuesday 2026-12-15 14:41:00 UTC: 9:41 AM in New York, 15:41 in Berlin.
const Date kMoment = Date::fromTimeIntervalSince1970(1797345660);

// ICU puts a narrow no-break space before AM and PM.
const std::string kNarrowSpace = "\u202f";

std::string am(const std::string& time) {
    return time + kNarrowSpace + "AM";
}

TEST(DateFormatter, StylesInEnglishAndGerman) {
    struct Row {
        const char* locale;
        const char* zone;
        Style date;
        Style time;
        std::string expected;
    };
    const Row rows[] = {
        {"en_US", "America/New_York", Style::Full, Style::None, "Tuesday, December 15, 2026"},
        {"en_US", "America/New_York", Style::Long, Style::None, "December 15, 2026"},
        {"en_US", "America/New_York", Style::Medium, Style::None, "Dec 15, 2026"},
        {"en_US", "America/New_York", Style::Short, Style::None, "12/15/26"},
        {"en_US", "America/New_York", Style::None, Style::Short, am("9:41")},
        {"en_US", "America/New_York", Style::None, Style::Medium, am("9:41:00")},
        {"en_US", "America/New_York", Style::Short, Style::Short, "12/15/26, " + am("9:41")},
        {"en_US", "America/New_York", Style::None, Style::None, ""},
        {"de_DE", "Europe/Berlin", Style::Full, Style::None, "Dienstag, 15. Dezember 2026"},
        {"de_DE", "Europe/Berlin", Style::Long, Style::None, "15. Dezember 2026"},
        {"de_DE", "Europe/Berlin", Style::Medium, Style::None, "15.12.2026"},
        {"de_DE", "Europe/Berlin", Style::Short, Style::None, "15.12.26"},
        {"de_DE", "Europe/Berlin", Style::None, Style::Short, "15:41"},
        {"de_DE", "Europe/Berlin", Style::Short, Style::Short, "15.12.26, 15:41"},
    };
    for (const auto& row : rows) {
        kl::ScopedLocaleOverride current(row.locale, row.zone);
        DateFormatter formatter;
        formatter.setDateStyle(row.date);
        formatter.setTimeStyle(row.time);
        EXPECT_EQ(formatter.stringFromDate(kMoment), row.expected)
            << row.locale << " date " << int(row.date) << " time " << int(row.time);
    }
}

TEST(DateFormatter, RelativeDaysAreCapitalizedAndOnlyWithinADay) {
    struct Row {
        const char* locale;
        const char* zone;
        double hours;
        std::string expected;
    };
    const Row rows[] = {
        {"en_US", "America/New_York", 0, "Today"},
        {"en_US", "America/New_York", -24, "Yesterday"},
        {"en_US", "America/New_York", 24, "Tomorrow"},
        {"en_US", "America/New_York", -48, "December 13, 2026"},
        {"en_US", "America/New_York", 72, "December 18, 2026"},
        {"de_DE", "Europe/Berlin", 0, "Heute"},
        {"de_DE", "Europe/Berlin", -24, "Gestern"},
        {"de_DE", "Europe/Berlin", 24, "Morgen"},
        // German has a word for two days back; English does not.
        {"de_DE", "Europe/Berlin", -48, "Vorgestern"},
    };
    Date::overrideNow(kMoment);
    for (const auto& row : rows) {
        kl::ScopedLocaleOverride current(row.locale, row.zone);
        DateFormatter formatter;
        formatter.setDateStyle(Style::Long);
        formatter.setDoesRelativeDateFormatting(true);
        EXPECT_EQ(formatter.stringFromDate(kMoment.addingTimeInterval(row.hours * kHour)), row.expected)
            << row.locale << " " << row.hours << " h";
    }
    {
        kl::ScopedLocaleOverride current("en_US", "America/New_York");
        DateFormatter formatter;
        formatter.setDateStyle(Style::Medium);
        formatter.setTimeStyle(Style::Short);
        formatter.setDoesRelativeDateFormatting(true);
        EXPECT_EQ(formatter.stringFromDate(kMoment), "Today, " + am("9:41"));
        // Ten hours back is still the same day in UTC, but yesterday in New York.
        EXPECT_EQ(formatter.stringFromDate(kMoment.addingTimeInterval(-10 * kHour)),
                  "Yesterday, 11:41" + kNarrowSpace + "PM");
        EXPECT_EQ(formatter.stringFromDate(kMoment.addingTimeInterval(-48 * kHour)),
                  "Dec 13, 2026, " + am("9:41"));
        formatter.setLocaleIdentifier("de_DE");
        formatter.setTimeZoneIdentifier("Europe/Berlin");
        EXPECT_EQ(formatter.stringFromDate(kMoment), "Heute, 15:41");
    }
    Date::overrideNow(std::nullopt);
}

TEST(DateFormatter, FollowsTheCurrentLocaleUnlessItHasItsOwn) {
    DateFormatter formatter;
    formatter.setDateStyle(Style::Short);
    formatter.setTimeStyle(Style::Short);
    {
        kl::ScopedLocaleOverride current("en_US", "America/New_York");
        EXPECT_EQ(formatter.stringFromDate(kMoment), "12/15/26, " + am("9:41"));
    }
    {
        kl::ScopedLocaleOverride current("de_DE", "Europe/Berlin");
        EXPECT_EQ(formatter.stringFromDate(kMoment), "15.12.26, 15:41");
        formatter.setLocaleIdentifier("en_US");
        formatter.setTimeZoneIdentifier("Asia/Tokyo");
        EXPECT_EQ(formatter.stringFromDate(kMoment), "12/15/26, 11:41" + kNarrowSpace + "PM");
        EXPECT_EQ(formatter.localeIdentifier(), "en_US");
        formatter.setLocaleIdentifier(std::nullopt);
        formatter.setTimeZoneIdentifier(std::nullopt);
        EXPECT_EQ(formatter.stringFromDate(kMoment), "15.12.26, 15:41");
    }
}

TEST(DateFormatter, NoDateAndMomentsThatAreNotFinite) {
    kl::ScopedLocaleOverride current("en_US", "UTC");
    DateFormatter formatter;
    formatter.setDateStyle(Style::Long);
    EXPECT_EQ(formatter.stringForObjectValue(std::nullopt), "");
    EXPECT_EQ(formatter.stringForObjectValue(kMoment), "December 15, 2026");
    EXPECT_EQ(formatter.stringFromDate(Date::fromTimeIntervalSince1970(std::nan(""))), "");
    EXPECT_EQ(
        formatter.stringFromDate(Date::fromTimeIntervalSince1970(std::numeric_limits<double>::infinity())),
        "");
}

TEST(Calendar, WholeDaysAsTheCalendarCountsThem) {
    const Calendar calendar("en_US", "America/New_York");
    const auto local = [&](int month, int day, int hour, int minute = 0) {
        return *calendar.dateFromComponents({2026, month, day, hour, minute, 0});
    };
    struct Row {
        const char* name;
        Date from;
        Date to;
        int expected;
    };
    const Row rows[] = {
        {"same moment", kMoment, kMoment, 0},
        {"a minute short of a day back", kMoment, kMoment.addingTimeInterval(-24 * kHour + 60), 0},
        {"yesterday's date, ten hours back", kMoment, kMoment.addingTimeInterval(-10 * kHour), 0},
        {"a day back", kMoment, kMoment.addingTimeInterval(-24 * kHour), -1},
        {"30 hours back", kMoment, kMoment.addingTimeInterval(-30 * kHour), -1},
        {"a second short of two days back", kMoment, kMoment.addingTimeInterval(-48 * kHour + 1), -1},
        {"two days back", kMoment, kMoment.addingTimeInterval(-48 * kHour), -2},
        {"a day ahead", kMoment, kMoment.addingTimeInterval(24 * kHour), 1},
        {"a year back", kMoment, kMoment.addingTimeInterval(-365 * 24 * kHour), -365},
        // Clocks go forward on 8 March: noon to noon is 23 hours and still one day.
        {"across daylight saving", local(3, 7, 12), local(3, 8, 12), 1},
        {"across daylight saving, a minute short", local(3, 7, 12), local(3, 8, 11, 59), 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(calendar.wholeDaysBetween(row.from, row.to), row.expected) << row.name;

    EXPECT_EQ(local(3, 8, 12).timeIntervalSince(local(3, 7, 12)), 23 * kHour);
    EXPECT_EQ(calendar.wholeDaysBetween(kMoment, Date::fromTimeIntervalSince1970(std::nan(""))),
              std::nullopt);
    EXPECT_EQ(calendar.wholeDaysBetween(kMoment, Date::fromTimeIntervalSince1970(1e300)), std::nullopt);
}

TEST(Calendar, ComponentsInTheCalendarsZone) {
    EXPECT_EQ(Calendar("en_US", "America/New_York").dateFromComponents({2026, 12, 15, 9, 41, 0}), kMoment);
    EXPECT_EQ(Calendar("de_DE", "Europe/Berlin").dateFromComponents({2026, 12, 15, 15, 41, 0}), kMoment);
    const Calendar utc("en_US", "UTC");
    for (const kl::DateComponents invalid :
         {kl::DateComponents{2026, 13, 1}, kl::DateComponents{2026, 2, 30},
          kl::DateComponents{2026, 1, 1, 24}, kl::DateComponents{2026, 1, 1, 0, 60}})
        EXPECT_EQ(utc.dateFromComponents(invalid), std::nullopt) << invalid.month << "/" << invalid.day;
}

TEST(Locale, NamesFromTheEnvironment) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string locale;
        std::optional<std::string> zone;
    };
    const Row rows[] = {
        {"nothing set", {}, "en_US", std::nullopt},
        {"LANG", {{"LANG", "de_DE.UTF-8"}}, "de_DE", std::nullopt},
        {"LC_ALL wins", {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}}, "fr_FR", std::nullopt},
        {"LC_TIME before LANG", {{"LANG", "de_DE.UTF-8"}, {"LC_TIME", "en_GB.UTF-8"}}, "en_GB", std::nullopt},
        {"C locale", {{"LANG", "C.UTF-8"}}, "en_US", std::nullopt},
        {"POSIX", {{"LC_ALL", "POSIX"}}, "en_US", std::nullopt},
        {"modifier kept", {{"LANG", "de_DE.ISO-8859-15@euro"}}, "de_DE@euro", std::nullopt},
        {"language tag", {{"LANG", "pt-BR"}}, "pt_BR", std::nullopt},
        {"empty LC_ALL ignored", {{"LC_ALL", ""}, {"LANG", "de_DE"}}, "de_DE", std::nullopt},
        {"zone", {{"TZ", "Europe/Berlin"}}, "en_US", "Europe/Berlin"},
        {"zone with colon", {{"TZ", ":Asia/Tokyo"}}, "en_US", "Asia/Tokyo"},
        {"zone file", {{"TZ", "/usr/share/zoneinfo/America/New_York"}}, "en_US", "America/New_York"},
    };
    for (const auto& row : rows) {
        const auto environment = [&](const char* name) -> const char* {
            const auto found = row.environment.find(name);
            return found == row.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(kl::Locale::identifierFromEnvironment(environment), row.locale) << row.name;
        EXPECT_EQ(kl::Locale::timeZoneIdentifierFromEnvironment(environment), row.zone) << row.name;
    }
}

TEST(Locale, OverridesNestAndAnUnknownZoneIsNotUsed) {
    {
        kl::ScopedLocaleOverride outer("de_DE", "Europe/Berlin");
        {
            kl::ScopedLocaleOverride inner(std::nullopt, "Asia/Tokyo");
            EXPECT_EQ(kl::Locale::currentIdentifier(), "de_DE");
            EXPECT_EQ(kl::Locale::currentTimeZoneIdentifier(), "Asia/Tokyo");
        }
        EXPECT_EQ(kl::Locale::currentTimeZoneIdentifier(), "Europe/Berlin");
        kl::ScopedLocaleOverride custom(std::nullopt, "GMT+05:30");
        EXPECT_EQ(kl::Locale::currentTimeZoneIdentifier(), "GMT+05:30");
    }
    EXPECT_EQ(kl::Locale::currentOverride(), std::nullopt);
    EXPECT_EQ(kl::Locale::currentTimeZoneOverride(), std::nullopt);

    kl::ScopedLocaleOverride bogus(std::nullopt, "Mars/Olympus_Mons");
    EXPECT_NE(kl::Locale::currentTimeZoneIdentifier(), "Mars/Olympus_Mons");
    EXPECT_FALSE(kl::Locale::currentTimeZoneIdentifier().empty());
}

} // namespace
