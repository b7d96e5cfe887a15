/*
 * Formats a backup date by trying texts from most to least helpful and returning the first that
 * fits. A date near today gets a relative day joined with the time; failing that, plain dates of
 * shrinking length are tried. Each attempt reconfigures the inherited formatter before asking it
 * for text, so the order of the setters and stringFromDate() calls matters.
 */
#include "SettingsExtension/Utility/KLMenuExtraDateFormatter.h"

#include "Platform/Foundation/Calendar.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Log/StringFormat.h"

#include <cstdint>

KLMenuExtraDateFormatter::KLMenuExtraDateFormatter()
    : _dateTimeFormat(KLLocalizedString("%1$@, %2$@", "Relative day (%1$@) and time (%2$@) of a backup, "
                                                      "as in “Today, 9:41 AM”; keep both placeholders")) {}

std::optional<kl::TextAttributes> KLMenuExtraDateFormatter::stringAttributes() const {
    std::lock_guard lock(_attributesMutex);
    return _stringAttributes;
}

void KLMenuExtraDateFormatter::setStringAttributes(std::optional<kl::TextAttributes> attributes) {
    std::lock_guard lock(_attributesMutex);
    _stringAttributes = std::move(attributes);
}

bool KLMenuExtraDateFormatter::_shouldUseRelativeFormattingForDate(kl::Date date) const {
    // Yesterday is -1, giving 0, and tomorrow gives 2, both below 3; -2 gives -1, which wraps to a
    // huge value and fails. No day count means no relative form.
    const auto days = kl::Calendar::current().wholeDaysBetween(kl::Date::now(), date);
    // -1, 0 or +1, as one unsigned comparison.
    return days && static_cast<uint64_t>(int64_t{*days} + 1) < 3u;
}

bool KLMenuExtraDateFormatter::_doesStringFit(const std::string& string) const {
    const double width = maxWidth();
    // Written as a negation so that a NaN width also means no limit.
    if (!(width > 0))
        return true;
    const auto attributes = stringAttributes();
    if (!attributes)
        return true;
    // A text exactly as wide as the limit does not fit.
    return kl::TextMeasurer::current()->widthOfString(string, *attributes) < width;
}

std::string KLMenuExtraDateFormatter::stringForObjectValue(std::optional<kl::Date> object) {
    if (!object)
        return KLLocalizedString("None", "Shown in place of a backup date when there is none");
    const kl::Date date = *object;

    if (_shouldUseRelativeFormattingForDate(date)) {
        // Time and day need different settings, so they are formatted in two passes and joined
        // afterwards.
        setDoesRelativeDateFormatting(false);
        setDateStyle(Style::None);
        setTimeStyle(Style::Short);
        const std::string time = stringFromDate(date);

        setDateStyle(Style::Long);
        setTimeStyle(Style::None);
        setDoesRelativeDateFormatting(true);
        const std::string day = stringFromDate(date);

        if (!time.empty() && !day.empty() && !_dateTimeFormat.empty()) {
            std::string candidate = kl::stringWithFormat(_dateTimeFormat, day, time);
            if (_doesStringFit(candidate))
                return candidate;
        }
    }

    // The relative pass may have left its flag on, which would turn the plain dates below into
    // relative ones.
    setTimeStyle(Style::None);
    setDoesRelativeDateFormatting(false);
    std::string text;
    for (const Style style : {Style::Long, Style::Medium, Style::Short}) {
        setDateStyle(style);
        text = stringFromDate(date);
        if (_doesStringFit(text))
            return text;
    }
    // Nothing fitted: the short date is returned even though it is too wide.
    return text;
}
