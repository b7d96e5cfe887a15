// keelson-menu-date: prints what the menu date formatter makes of a few dates around now at several widths,
// with each text's width as the installed fonts measure it.

#include "Platform/Foundation/Calendar.h"
#include "Platform/Foundation/HarfBuzzTextMeasurer.h"
#include "Platform/Foundation/Locale.h"
#include "Platform/Foundation/Localization.h"
#include "SettingsExtension/Utility/KLMenuExtraDateFormatter.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

// One block of the output: the label is its heading, and an empty date is a case of its own,
// handed to the formatter as it is to show its text for "no date".
struct Sample {
    std::string label;
    std::optional<kl::Date> date;
};

// "2026-12-15", "2026-12-15T09:41[:00]" in the time zone, with "Z" or "+01:00" in that offset, or a
// distance from now: "-30h", "+3d", "-90m", "now".
std::optional<kl::Date> parseDate(const std::string& text, kl::Date now, const std::string& timeZone) {
    if (text == "now")
        return now;
    std::smatch match;
    // Distances are tried first, and the sign is required: "30h" doesn't match here, nor the date
    // pattern below, and so is refused. The whole text has to match, so "-30h ago" is refused too.
    if (std::regex_match(text, match, std::regex(R"(([+-]\d+(?:\.\d+)?)([smhd]))"))) {
        const double amount = std::stod(match[1]);
        const char unit = match[2].str()[0];
        // The factor turns the unit into seconds: "-90m" gives -90 * 60 = -5400, "+3d" gives 3 *
        // 86400 = 259200. A day is a fixed 24 hours here, so across a clock change the local time
        // of day shifts.
        const double seconds = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400;
        return now.addingTimeInterval(amount * seconds);
    }
    // Groups 1 to 3 are the date, 4 to 6 the time, 7 the offset. Time and offset are optional
    // independently of each other, so "2026-12-15Z" is midnight UTC. Only the number of digits is
    // checked; whether month and day exist is left to the calendar.
    if (!std::regex_match(
            text, match,
            std::regex(
                R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?)?(Z|[+-]\d{2}:?\d{2})?)")))
        return std::nullopt;
    // A part left out counts as 0: "2026-12-15" means 00:00:00, and "2026-12-15T09:41" means
    // second 0.
    const auto number = [&](int group) { return match[group].matched ? std::stoi(match[group]) : 0; };
    const kl::DateComponents components{number(1), number(2), number(3), number(4), number(5), number(6)};
    if (!match[7].matched)
        return kl::Calendar("en_US", timeZone).dateFromComponents(components);
    const auto utc = kl::Calendar("en_US", "UTC").dateFromComponents(components);
    if (!utc)
        return std::nullopt;
    const std::string offset = match[7];
    if (offset == "Z")
        return utc;
    // Without sign and colon, "+01:00" and "+0100" both become "0100", which gives 1 * 60 + 0 = 60
    // minutes.
    const std::string digits = std::regex_replace(offset.substr(1), std::regex(":"), "");
    const int minutes = std::stoi(digits.substr(0, 2)) * 60 + std::stoi(digits.substr(2, 2));
    // The components were read as if they were UTC, so the offset has to be taken off again:
    // 09:41+01:00 is 08:41 UTC, 60 minutes earlier, and 09:41-05:00 is 14:41 UTC, 300 minutes
    // later.
    return utc->addingTimeInterval((offset[0] == '+' ? -60.0 : 60.0) * minutes);
}

// Uses the same rule as the loop in main, where only a width above 0 is a limit. 120 becomes "<
// 120 pt" and 62.5 becomes "< 62.5 pt", while 0 and -5 both become "no limit".
std::string widthLabel(double width) {
    char text[32];
    if (width > 0)
        std::snprintf(text, sizeof text, "< %g pt", width);
    else
        std::snprintf(text, sizeof text, "no limit");
    return text;
}

// Pads by characters on screen, not bytes: the texts hold non-ASCII characters such as U+202F.
std::string padded(const std::string& text, size_t columns) {
    size_t shown = 0;
    for (const unsigned char c : text) {
        // In UTF-8 the bytes after a character's first have the form 10xxxxxx, so skipping them
        // counts code points: U+202F takes three bytes but adds one column.
        if ((c & 0xc0) != 0x80)
            ++shown;
    }
    // A text that fills its column or is longer isn't cut; it gets one space, so that the next
    // column doesn't run into it.
    return shown >= columns ? text + " " : text + std::string(columns - shown, ' ');
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Shows what the menu date formatter makes of dates around now: for each date and width "
                 "limit, the text it picks and that text's width measured in the given font.",
                 "keelson-menu-date"};
    std::vector<std::string> dateTexts;
    std::vector<double> widths = {0, 160, 120, 90, 60, 50};
    std::string family = "DejaVu Sans";
    double size = 13;
    int weight = 400;
    std::string locale = kl::Locale::currentIdentifier();
    std::string timeZone = kl::Locale::currentTimeZoneIdentifier();
    std::string nowText;
    app.add_option("--date", dateTexts,
                   "Dates to format instead of the usual few: 2026-12-15T09:41 (in --time-zone), "
                   "2026-12-15T14:41Z, -30h, +3d, now, or none");
    app.add_option("--width", widths, "Width limits in points; 0 or less means no limit")
        ->capture_default_str();
    app.add_option("--font", family, "Font family")->capture_default_str();
    app.add_option("--size", size, "Font size in points")->check(CLI::PositiveNumber)->capture_default_str();
    app.add_option("--weight", weight, "Font weight, 100 to 900")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--locale", locale, "Locale of the dates and language of the texts, e.g. de_DE")
        ->capture_default_str();
    app.add_option("--time-zone", timeZone, "Time zone, e.g. Europe/Berlin")->capture_default_str();
    app.add_option("--now", nowText, "Take this moment as now (same forms as --date)");
    CLI11_PARSE(app, argc, argv);

    // Has to come before dates are parsed or formatted, as the override holds from here to the end
    // of main. It needs a variable for that: a temporary would end with its own statement.
    kl::ScopedLocaleOverride current(locale, timeZone);
    // The zone is read back after the override. If it isn't the one asked for, it is taken as
    // unknown, and the program stops before it reads a date in it.
    if (kl::Locale::currentTimeZoneIdentifier() != timeZone) {
        std::cerr << "keelson-menu-date: unknown time zone \"" << timeZone << "\"\n";
        return 2;
    }
    kl::ScopedLanguageOverride language({locale});

    // The real clock is needed first, because --now may itself be a distance: `--now -30h` is 30
    // hours before the real time. Once fixed, that moment is the base for the --date distances and
    // the usual samples.
    kl::Date now = kl::Date::now();
    if (!nowText.empty()) {
        const auto fixed = parseDate(nowText, now, timeZone);
        if (!fixed) {
            std::cerr << "keelson-menu-date: --now \"" << nowText << "\" is not a date\n";
            return 2;
        }
        now = *fixed;
        kl::Date::overrideNow(now);
    }

    std::vector<Sample> samples;
    if (dateTexts.empty()) {
        // 30 hours back is an earlier calendar day at whatever time the program runs: from 09:00
        // it is 03:00 yesterday, from 03:00 it is 21:00 two days before.
        samples = {{"now", now},
                   {"30 hours ago", now.addingTimeInterval(-30 * 3600.0)},
                   {"3 days ago", now.addingTimeInterval(-3 * 86400.0)},
                   {"a year ago", now.addingTimeInterval(-365 * 86400.0)},
                   {"no date", std::nullopt}};
    } else {
        for (const std::string& text : dateTexts) {
            // Handled here and not in parseDate, whose empty result already means that the text is
            // no date.
            if (text == "none") {
                samples.push_back({"no date", std::nullopt});
                continue;
            }
            const auto date = parseDate(text, now, timeZone);
            if (!date) {
                std::cerr << "keelson-menu-date: --date \"" << text << "\" is not a date\n";
                return 2;
            }
            samples.push_back({text, date});
        }
    }

    // The measurer is both installed and kept at hand, so the widths printed below come from the
    // same object that is installed while the formatter works.
    const auto measurer = std::make_shared<kl::HarfBuzzTextMeasurer>();
    kl::ScopedTextMeasurer installed(measurer);
    const kl::TextAttributes attributes{family, size, weight};
    const auto font = measurer->fontFor(attributes);

    kl::DateFormatter local;
    local.setDateStyle(kl::DateFormatter::Style::Medium);
    local.setTimeStyle(kl::DateFormatter::Style::Short);
    std::cout
        << "keelson-menu-date: the menu date formatter's text for each date and width limit\n"
        << "  locale " << locale << ", time zone " << timeZone << ", now " << local.stringFromDate(now)
        << " (" << now.description() << ")\n"
        << "  font \"" << family << "\" " << size << " pt, weight " << weight << " → "
        << (font ? font->family + " " + font->style + " (" + font->file + ")" : "no font installed")
        << "\n  a text fits when it is narrower than the limit; when nothing fits the short date is shown\n";

    KLMenuExtraDateFormatter formatter;
    formatter.setStringAttributes(attributes);
    for (const Sample& sample : samples) {
        std::cout << "\n" << sample.label;
        if (sample.date)
            std::cout << " (" << sample.date->description() << ")";
        std::cout << "\n";
        for (const double width : widths) {
            // The limit is state of the one formatter shared by all samples, so it is set anew
            // before each text.
            formatter.setMaxWidth(width);
            const std::string text = formatter.stringForObjectValue(sample.date);
            const double measured = measurer->widthOfString(text, attributes);
            char line[64];
            std::snprintf(line, sizeof line, "%7.2f pt", measured);
            std::cout << "  " << padded(widthLabel(width), 11) << padded("“" + text + "”", 34) << line;
            // Equal counts as too wide, in line with "narrower than the limit": a text of exactly
            // 120 pt is marked at 120. Without a limit nothing is marked.
            if (width > 0 && measured >= width)
                std::cout << "  too wide: nothing fits";
            std::cout << "\n";
        }
    }
    kl::Date::overrideNow(std::nullopt);
    return 0;
}
