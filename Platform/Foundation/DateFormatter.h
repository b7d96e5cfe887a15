#pragma once

#include "Platform/Foundation/Date.h"

#include <memory>
#include <optional>
#include <string>

namespace kl {

// Formats dates in a locale's own wording (ICU underneath). Styles, the relative flag, the locale and the
// time zone are settings of the formatter; a locale or zone left unset follows the current one at each call.
// Safe to use from several threads; a subclass that changes settings during a conversion should not share
// its instance across threads.
class DateFormatter {
public:
    // The values are the styles' stored numbers, kept stable for settings and logs.
    enum class Style { None = 0, Short = 1, Medium = 2, Long = 3, Full = 4 };

    DateFormatter();
    virtual ~DateFormatter();
    DateFormatter(const DateFormatter&) = delete;
    DateFormatter& operator=(const DateFormatter&) = delete;

    Style dateStyle() const;
    void setDateStyle(Style style);
    Style timeStyle() const;
    void setTimeStyle(Style style);

    // Names the day when the language has a word for it: "Today", "Yesterday", "Tomorrow" (German also has
    // "Vorgestern" and "Übermorgen"), capitalized as the day begins the text, then the time if there is a
    // time style. Days count as calendar days in the time zone, from Date::now(). Other dates keep the plain
    // form.
    bool doesRelativeDateFormatting() const;
    void setDoesRelativeDateFormatting(bool relative);

    std::optional<std::string> localeIdentifier() const; // nullopt: the current locale
    void setLocaleIdentifier(std::optional<std::string> identifier);
    std::optional<std::string> timeZoneIdentifier() const; // nullopt: the current time zone
    void setTimeZoneIdentifier(std::optional<std::string> identifier);

    // Empty when both styles are None or the date is not a finite moment.
    std::string stringFromDate(Date date) const;

    // The conversion that subclasses specialize; here it is stringFromDate, and empty for no date.
    virtual std::string stringForObjectValue(std::optional<Date> object);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace kl
