#pragma once

#include "Platform/Foundation/Date.h"

#include <optional>
#include <string>

namespace kl {

// A wall-clock time in some time zone, Gregorian calendar.
struct DateComponents {
    int year = 2001;
    int month = 1; // 1…12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Calendar arithmetic in a locale's calendar and a time zone (the current ones unless given).
class Calendar {
public:
    static Calendar current();
    Calendar(std::string localeIdentifier, std::string timeZoneIdentifier);

    const std::string& localeIdentifier() const { return _localeIdentifier; }
    const std::string& timeZoneIdentifier() const { return _timeZoneIdentifier; }

    // The day component of the calendar difference from `from` to `to`: whole days as the calendar counts
    // them (a day across a daylight-saving change is still one day), fractional days dropped, negative
    // when `to` is earlier. nullopt for dates the calendar cannot hold.
    std::optional<int> wholeDaysBetween(Date from, Date to) const;

    // The moment a wall clock in this time zone shows these components; nullopt when they name no day or
    // time (month 13, February 30, minute 60).
    std::optional<Date> dateFromComponents(const DateComponents& components) const;

private:
    std::string _localeIdentifier;
    std::string _timeZoneIdentifier;
};

} // namespace kl
