/*
 * Uses ICU to count the whole days between two moments and to find the moment that a set of clock
 * fields names. A Calendar stores just two identifiers; each call builds a fresh ICU calendar from
 * them, so calls share no changing state. ICU failures come back as nullopt.
 */
#include "Platform/Foundation/Calendar.h"

#include "Platform/Foundation/Locale.h"

#include <cmath>
#include <memory>
#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace kl {

namespace {

// For an identifier it does not know, ICU returns its unknown zone, which behaves like GMT, rather
// than null.
std::unique_ptr<icu::TimeZone> makeZone(const std::string& identifier) {
    return std::unique_ptr<icu::TimeZone>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(identifier)));
}

} // namespace

Calendar Calendar::current() {
    return Calendar(Locale::currentIdentifier(), Locale::currentTimeZoneIdentifier());
}

Calendar::Calendar(std::string localeIdentifier, std::string timeZoneIdentifier)
    : _localeIdentifier(std::move(localeIdentifier))
    , _timeZoneIdentifier(std::move(timeZoneIdentifier)) {}

std::optional<int> Calendar::wholeDaysBetween(Date from, Date to) const {
    const double fromMillis = from.timeIntervalSince1970() * 1000.0;
    const double toMillis = to.timeIntervalSince1970() * 1000.0;
    if (!std::isfinite(fromMillis) || !std::isfinite(toMillis))
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // ICU adopts the zone and deletes it, hence release().
    std::unique_ptr<icu::Calendar> calendar(
        icu::Calendar::createInstance(makeZone(_timeZoneIdentifier).release(),
                                      icu::Locale::createFromName(_localeIdentifier.c_str()), status));
    if (U_FAILURE(status) || !calendar)
        return std::nullopt;
    // Strict, so that moments beyond the calendar's range fail instead of being pinned to its ends.
    calendar->setLenient(false);
    calendar->setTime(fromMillis, status);
    // Counts full day steps from the set time: Monday 23:00 to Tuesday 22:00 is 0, and to Tuesday
    // 23:00 is 1.
    const int32_t days = calendar->fieldDifference(toMillis, UCAL_DATE, status);
    if (U_FAILURE(status))
        return std::nullopt;
    return days;
}

std::optional<Date> Calendar::dateFromComponents(const DateComponents& components) const {
    UErrorCode status = U_ZERO_ERROR;
    // Gregorian whatever the locale prefers, unlike wholeDaysBetween.
    icu::GregorianCalendar calendar(makeZone(_timeZoneIdentifier).release(),
                                    icu::Locale::createFromName(_localeIdentifier.c_str()), status);
    if (U_FAILURE(status))
        return std::nullopt;
    calendar.setLenient(false);
    // A new ICU calendar holds the current time; without clearing, its milliseconds would leak
    // into the result.
    calendar.clear();
    // ICU counts months from 0, so December goes in as 11.
    calendar.set(components.year, components.month - 1, components.day, components.hour, components.minute,
                 components.second);
    // The fields are checked only here, when the time is computed.
    const UDate millis = calendar.getTime(status);
    if (U_FAILURE(status))
        return std::nullopt;
    return Date::fromTimeIntervalSince1970(millis / 1000.0);
}

} // namespace kl
