#pragma once

#include "Platform/Foundation/DateFormatter.h"
#include "Platform/Foundation/TextMeasurer.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

// Turns a backup date into the shortest helpful text that fits a narrow space such as a menu-bar item:
// "Today, 9:41 AM" for dates within a day or so of now, otherwise the long, medium or short date, the
// first that fits. Texts are measured with the current text measurer.
class KLMenuExtraDateFormatter : public kl::DateFormatter {
public:
    KLMenuExtraDateFormatter();

    // How the text will be drawn; without attributes every text fits.
    std::optional<kl::TextAttributes> stringAttributes() const;
    void setStringAttributes(std::optional<kl::TextAttributes> attributes);

    // The width available, in points; 0 or less means no limit.
    double maxWidth() const { return _maxWidth.load(); }
    void setMaxWidth(double width) { _maxWidth.store(width); }

    // "None" for no date. Leaves the styles and the relative flag as the last attempt set them.
    std::string stringForObjectValue(std::optional<kl::Date> object) override;

private:
    bool _shouldUseRelativeFormattingForDate(kl::Date date) const;
    bool _doesStringFit(const std::string& string) const;

    std::string _dateTimeFormat; // joins the relative day (first) and the time (second)
    mutable std::mutex _attributesMutex;
    std::optional<kl::TextAttributes> _stringAttributes;
    std::atomic<double> _maxWidth = 0;
};
