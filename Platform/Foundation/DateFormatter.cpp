/*
 * Turns a Date into text through ICU, in a chosen style, locale and time zone, optionally with a
 * word such as "today" in place of the day. stringFromDate builds a key from the current settings,
 * takes the matching Format from a small cache or makes it, and lets formatted() write the text.
 * One mutex covers settings, cache and formatting, since the ICU calendar is changed while in use.
 * A changed setting drops nothing from the cache; it merely leads to another key.
 */
#include "Platform/Foundation/DateFormatter.h"

#include "Platform/Foundation/Locale.h"
#include "Platform/Log/KLLog.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/reldatefmt.h>
#include <unicode/simpleformatter.h>
#include <unicode/timezone.h>

namespace kl {

namespace {

icu::DateFormat::EStyle icuStyle(DateFormatter::Style style) {
    switch (style) {
    case DateFormatter::Style::None:
        return icu::DateFormat::kNone;
    case DateFormatter::Style::Short:
        return icu::DateFormat::kShort;
    case DateFormatter::Style::Medium:
        return icu::DateFormat::kMedium;
    case DateFormatter::Style::Long:
        return icu::DateFormat::kLong;
    case DateFormatter::Style::Full:
        return icu::DateFormat::kFull;
    }
    // Reached only by a value outside the enumeration.
    return icu::DateFormat::kNone;
}

// Everything a format is made from. Formats are kept per key because making one costs far more than
// formatting with it, and a conversion may switch between several settings.
struct FormatKey {
    DateFormatter::Style dateStyle;
    DateFormatter::Style timeStyle;
    bool relative;
    std::string locale;
    std::string timeZone;

    // Compares member by member and so orders the cache. A new setting that affects the text must
    // become a member, or two different formats would share an entry.
    auto operator<=>(const FormatKey&) const = default;
};

// The ICU objects of one key. Relative formats name the day themselves rather than through ICU's relative
// date format, which measures "today" by the system clock and so would ignore Date::now()'s override.
struct Format {
    // Present in each Format that makeFormat returns, and the fallback whenever no day word
    // applies. The other members stay null unless the key is relative and has a date style.
    std::unique_ptr<icu::DateFormat> plain;
    std::unique_ptr<icu::DateFormat> timeOnly;                // relative with a time style
    std::unique_ptr<icu::RelativeDateTimeFormatter> dayWords; // relative
    std::unique_ptr<icu::SimpleFormatter> dayAndTime;         // {1} day, {0} time
    std::unique_ptr<icu::Calendar> calendar;                  // relative
};

constexpr size_t kMaxCachedFormats = 16;

icu::UnicodeString unicode(const std::string& text) {
    return icu::UnicodeString::fromUTF8(text);
}

std::unique_ptr<icu::DateFormat> makeDateFormat(icu::DateFormat::EStyle date, icu::DateFormat::EStyle time,
                                                const icu::Locale& locale, const std::string& timeZone) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(date, time, locale));
    // The format takes ownership of the zone, so the zone is created only once there is a format
    // to adopt it.
    if (format)
        format->adoptTimeZone(icu::TimeZone::createTimeZone(unicode(timeZone)));
    return format;
}

// Gives nullopt as soon as ICU fails on a piece the key needs, so a Format with day words also has
// the calendar that formatted() dereferences.
std::optional<Format> makeFormat(const FormatKey& key) {
    const icu::Locale locale = icu::Locale::createFromName(key.locale.c_str());
    Format format;
    format.plain = makeDateFormat(icuStyle(key.dateStyle), icuStyle(key.timeStyle), locale, key.timeZone);
    if (!format.plain)
        return std::nullopt;
    // Without a date style there is no day to name, so a relative key needs nothing beyond the
    // plain format.
    if (!key.relative || key.dateStyle == DateFormatter::Style::None)
        return format;

    UErrorCode status = U_ZERO_ERROR;
    if (key.timeStyle != DateFormatter::Style::None) {
        // The time is formatted on its own because the day word has to be joined to it afterwards.
        format.timeOnly =
            makeDateFormat(icu::DateFormat::kNone, icuStyle(key.timeStyle), locale, key.timeZone);
        // The generator supplies the locale's pattern for joining a date and a time. The arguments
        // 2, 2 demand exactly two placeholders; a pattern with another count sets the status and
        // the format is refused.
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_SUCCESS(status) && generator)
            format.dayAndTime =
                std::make_unique<icu::SimpleFormatter>(generator->getDateTimeFormat(), 2, 2, status);
        if (U_FAILURE(status) || !format.timeOnly)
            return std::nullopt;
    }
    // The day word starts the text ("Today, 9:41"), so it takes a capital where the language capitalizes
    // sentence beginnings.
    const bool longWords =
        key.dateStyle == DateFormatter::Style::Long || key.dateStyle == DateFormatter::Style::Full;
    format.dayWords = std::make_unique<icu::RelativeDateTimeFormatter>(
        locale, nullptr, longWords ? UDAT_STYLE_LONG : UDAT_STYLE_SHORT,
        UDISPCTX_CAPITALIZATION_FOR_BEGINNING_OF_SENTENCE, status);
    // Needs the key's zone because days change at local midnight: one moment can be today in one
    // zone and tomorrow in another.
    format.calendar.reset(
        icu::Calendar::createInstance(icu::TimeZone::createTimeZone(unicode(key.timeZone)), locale, status));
    if (U_FAILURE(status) || !format.calendar)
        return std::nullopt;
    return format;
}

// Calendar days from today to the date's day in the format's zone; nullopt when the calendar cannot say.
std::optional<int64_t> dayOffset(icu::Calendar& calendar, UDate date) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(Date::now().timeIntervalSince1970() * 1000.0, status);
    // Julian day numbers run on across months and years, so subtracting them is enough: December
    // 31 to January 1 gives 1. They follow the local day, so 23:59 and 00:01 are one day apart
    // although only two minutes separate them.
    const int64_t today = calendar.get(UCAL_JULIAN_DAY, status);
    calendar.setTime(date, status);
    const int64_t day = calendar.get(UCAL_JULIAN_DAY, status);
    if (U_FAILURE(status))
        return std::nullopt;
    return day - today;
}

// Only offsets from -2 to 2 have a direction; for anything further away formatted() falls back to
// the plain date.
std::optional<UDateDirection> dayDirection(int64_t offset) {
    switch (offset) {
    case -2:
        return UDAT_DIRECTION_LAST_2;
    case -1:
        return UDAT_DIRECTION_LAST;
    case 0:
        return UDAT_DIRECTION_THIS;
    case 1:
        return UDAT_DIRECTION_NEXT;
    case 2:
        return UDAT_DIRECTION_NEXT_2;
    default:
        return std::nullopt;
    }
}

// Tries the day word first and ends at the plain format if the offset, the word or the joining
// fails, so trouble with relative wording still leaves a readable date.
icu::UnicodeString formatted(const Format& format, UDate date) {
    icu::UnicodeString text;
    if (format.dayWords) {
        const auto offset = dayOffset(*format.calendar, date);
        if (const auto direction = offset ? dayDirection(*offset) : std::nullopt) {
            // Empty where the language has no word for the day ("the day before yesterday" in English).
            UErrorCode status = U_ZERO_ERROR;
            icu::UnicodeString day;
            format.dayWords->format(*direction, UDAT_ABSOLUTE_DAY, day, status);
            if (U_SUCCESS(status) && !day.isEmpty()) {
                // No time style was asked for, so the word alone is the whole text.
                if (!format.timeOnly)
                    return day;
                icu::UnicodeString time;
                format.timeOnly->format(date, time);
                // The time is passed first because it fills {0}; a pattern "{1}, {0}" then yields
                // "Today, 9:41".
                format.dayAndTime->format(time, day, text, status);
                if (U_SUCCESS(status))
                    return text;
                // The plain format below appends to `text`, so leftovers of the failed joining
                // must go first.
                text.remove();
            }
        }
    }
    format.plain->format(date, text);
    return text;
}

} // namespace

struct DateFormatter::Impl {
    // Mutable, like the cache, because const methods lock it and stringFromDate adds formats.
    mutable std::mutex mutex;
    Style dateStyle = Style::None;
    Style timeStyle = Style::None;
    bool relative = false;
    // nullopt stands for the current locale, looked up at each conversion; the time zone works the
    // same way.
    std::optional<std::string> locale;
    std::optional<std::string> timeZone;
    mutable std::map<FormatKey, Format> formats;

    // The caller must hold the mutex and keep it while using the pointer: the next call may clear
    // the cache and destroy the format.
    const Format* formatFor(const FormatKey& key) const {
        if (auto found = formats.find(key); found != formats.end())
            return &found->second;
        // With 16 formats held, a new key empties the whole cache instead of evicting one entry,
        // which keeps it bounded without tracking use.
        if (formats.size() >= kMaxCachedFormats)
            formats.clear();
        auto format = makeFormat(key);
        // A failure is not cached, so each later conversion with this key tries again and logs
        // again.
        if (!format) {
            KLLog::error("DateFormatter", "No date format for locale " + key.locale);
            return nullptr;
        }
        return &formats.emplace(key, std::move(*format)).first->second;
    }
};

DateFormatter::DateFormatter()
    : _impl(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
DateFormatter::~DateFormatter() = default;

DateFormatter::Style DateFormatter::dateStyle() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->dateStyle;
}

// Each setter locks separately, so a conversion on another thread can fall between two of them and
// see the new date style with the old time style.
void DateFormatter::setDateStyle(Style style) {
    std::lock_guard lock(_impl->mutex);
    _impl->dateStyle = style;
}

DateFormatter::Style DateFormatter::timeStyle() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->timeStyle;
}

void DateFormatter::setTimeStyle(Style style) {
    std::lock_guard lock(_impl->mutex);
    _impl->timeStyle = style;
}

bool DateFormatter::doesRelativeDateFormatting() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->relative;
}

void DateFormatter::setDoesRelativeDateFormatting(bool relative) {
    std::lock_guard lock(_impl->mutex);
    _impl->relative = relative;
}

// Returns a copy, which stays valid after the lock is released.
std::optional<std::string> DateFormatter::localeIdentifier() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->locale;
}

void DateFormatter::setLocaleIdentifier(std::optional<std::string> identifier) {
    std::lock_guard lock(_impl->mutex);
    _impl->locale = std::move(identifier);
}

std::optional<std::string> DateFormatter::timeZoneIdentifier() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->timeZone;
}

void DateFormatter::setTimeZoneIdentifier(std::optional<std::string> identifier) {
    std::lock_guard lock(_impl->mutex);
    _impl->timeZone = std::move(identifier);
}

std::string DateFormatter::stringFromDate(Date date) const {
    // ICU counts in milliseconds. A NaN or infinite date has no text and gives an empty string.
    const double millis = date.timeIntervalSince1970() * 1000.0;
    if (!std::isfinite(millis))
        return {};
    std::lock_guard lock(_impl->mutex);
    // With both styles off there is nothing to show, and the cache is left alone.
    if (_impl->dateStyle == Style::None && _impl->timeStyle == Style::None)
        return {};
    // The key takes the actual identifiers rather than "current", so a change of the system's
    // locale or zone selects another format instead of reusing a stale one.
    const FormatKey key{_impl->dateStyle, _impl->timeStyle, _impl->relative,
                        _impl->locale ? *_impl->locale : Locale::currentIdentifier(),
                        _impl->timeZone ? *_impl->timeZone : Locale::currentTimeZoneIdentifier()};
    const Format* format = _impl->formatFor(key);
    if (!format)
        return {};
    std::string result;
    // The text is produced and converted while the lock is held, because `format` points into the
    // cache.
    formatted(*format, millis).toUTF8String(result);
    return result;
}

// A missing date becomes an empty string, the same result as a date that cannot be formatted.
std::string DateFormatter::stringForObjectValue(std::optional<Date> object) {
    return object ? stringFromDate(*object) : std::string();
}

} // namespace kl
