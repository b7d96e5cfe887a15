#include "Platform/Foundation/ByteCountFormatter.h"

#include "Platform/Foundation/Locale.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Log/KLLog.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unicode/numberformatter.h>

namespace kl {

namespace {

// The table must stay in ascending order for the unit search, and `bytes` must be divisible by
// 10^fractionDigits for the rounding to be exact.
struct Unit {
    uint64_t bytes;
    int fractionDigits;
    icu::MeasureUnit (*measureUnit)();
};

// Petabytes are the largest unit ICU has names for in every locale.
const std::array<Unit, 5> kUnits = {{
    {1'000ULL, 0, &icu::MeasureUnit::getKilobyte},
    {1'000'000ULL, 1, &icu::MeasureUnit::getMegabyte},
    {1'000'000'000ULL, 2, &icu::MeasureUnit::getGigabyte},
    {1'000'000'000'000ULL, 2, &icu::MeasureUnit::getTerabyte},
    {1'000'000'000'000'000ULL, 2, &icu::MeasureUnit::getPetabyte},
}};

uint64_t powerOfTen(int exponent) {
    uint64_t value = 1;
    for (int i = 0; i < exponent; ++i)
        value *= 10;
    return value;
}

// magnitude / unit rounded half up to `digits` fraction digits, as a count of 10^-digits steps.
uint64_t roundedSteps(uint64_t magnitude, uint64_t unitBytes, int digits) {
    // A step is the worth of the last digit shown: 100,000 bytes for megabytes with one digit.
    // 1,250,000 bytes make 12 steps with 50,000 left over; twice that reaches a full step, so the
    // result is 13, or 1.3 MB.
    const uint64_t step = unitBytes / powerOfTen(digits);
    return magnitude / step + (2 * (magnitude % step) >= step ? 1 : 0);
}

// Writes a point whatever the locale, as formatDecimal expects. 1205 steps with two digits give 12
// and 5; the 5 is padded to "05", making "12.05".
std::string decimalText(bool negative, uint64_t steps, int digits) {
    const uint64_t scale = powerOfTen(digits);
    std::string text = negative ? "-" : "";
    text += std::to_string(steps / scale);
    if (digits > 0) {
        std::string fraction = std::to_string(steps % scale);
        text += '.';
        text.append(static_cast<size_t>(digits) - fraction.size(), '0');
        text += fraction;
    }
    return text;
}

// Settling a formatter's skeleton and loading its locale data costs far more than formatting with it (about
// a millisecond each time), so each locale and style gets one, made on its first use. ICU's localized
// formatters are immutable and may be used from any thread at once.
class FormatterCache {
public:
    // `unitIndex` is -1 for whole bytes, else an index into kUnits.
    std::shared_ptr<const icu::number::LocalizedNumberFormatter>
    formatter(const std::string& localeIdentifier, int unitIndex, bool zeroPads) {
        const Key key{localeIdentifier, unitIndex, unitIndex < 0 ? false : zeroPads};
        std::lock_guard lock(_mutex);
        auto& slot = _formatters[key];
        if (!slot)
            slot = std::make_shared<const icu::number::LocalizedNumberFormatter>(make(key));
        return slot;
    }

private:
    using Key = std::tuple<std::string, int, bool>;

    static icu::number::LocalizedNumberFormatter make(const Key& key) {
        const auto& [identifier, unitIndex, zeroPads] = key;
        const icu::Locale locale = icu::Locale::createFromName(identifier.c_str());
        if (unitIndex < 0)
            return icu::number::NumberFormatter::withLocale(locale)
                .unit(icu::MeasureUnit::getByte())
                .unitWidth(UNUM_UNIT_WIDTH_FULL_NAME);
        const Unit& unit = kUnits[static_cast<size_t>(unitIndex)];
        // The value is already rounded; the precision only decides whether trailing zeros show.
        const auto precision = zeroPads ? icu::number::Precision::fixedFraction(unit.fractionDigits)
                                        : icu::number::Precision::maxFraction(unit.fractionDigits);
        return icu::number::NumberFormatter::withLocale(locale)
            .unit(unit.measureUnit())
            .unitWidth(UNUM_UNIT_WIDTH_SHORT)
            .precision(precision)
            .roundingMode(UNUM_ROUND_HALFUP);
    }

    std::mutex _mutex;
    std::map<Key, std::shared_ptr<const icu::number::LocalizedNumberFormatter>> _formatters;
};

FormatterCache& formatterCache() {
    // Never destroyed: formatting may still run on another thread while the program exits.
    static auto* cache = new FormatterCache;
    return *cache;
}

std::string utf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

} // namespace

std::string ByteCountFormatter::stringFromByteCount(int64_t byteCount) const {
    if (byteCount == 0)
        return KLLocalizedString("Zero KB", "File size of an empty item");

    const bool negative = byteCount < 0;
    // Unsigned, so that INT64_MIN has a magnitude too.
    const uint64_t magnitude =
        negative ? uint64_t(0) - static_cast<uint64_t>(byteCount) : static_cast<uint64_t>(byteCount);
    const std::string localeIdentifier = _localeIdentifier ? *_localeIdentifier : Locale::currentIdentifier();
    UErrorCode status = U_ZERO_ERROR;

    if (magnitude < kUnits[0].bytes) {
        const auto formatter = formatterCache().formatter(localeIdentifier, -1, false);
        const auto text = formatter->formatInt(byteCount, status).toString(status);
        if (U_FAILURE(status)) {
            KLLog::error("ByteCountFormatter",
                         std::string("Could not format a byte count: ") + u_errorName(status));
            return std::to_string(byteCount) + " bytes";
        }
        return utf8(text);
    }

    size_t index = 0;
    while (index + 1 < kUnits.size() && magnitude >= kUnits[index + 1].bytes)
        ++index;
    uint64_t steps = roundedSteps(magnitude, kUnits[index].bytes, kUnits[index].fractionDigits);
    if (index + 1 < kUnits.size() && steps >= 1000 * powerOfTen(kUnits[index].fractionDigits)) {
        ++index;
        steps = roundedSteps(magnitude, kUnits[index].bytes, kUnits[index].fractionDigits);
    }
    const Unit& unit = kUnits[index];
    const std::string decimal = decimalText(negative, steps, unit.fractionDigits);

    const auto formatter =
        formatterCache().formatter(localeIdentifier, static_cast<int>(index), _zeroPadsFractionDigits);
    const auto formatted = formatter->formatDecimal(decimal.c_str(), status);
    icu::UnicodeString text = formatted.toString(status);
    if (U_FAILURE(status)) {
        KLLog::error("ByteCountFormatter",
                     std::string("Could not format a byte count: ") + u_errorName(status));
        return decimal;
    }
    // File sizes say "KB" where the locale's data says "kB", as every other unit is in capitals.
    icu::ConstrainedFieldPosition position;
    position.constrainField(UFIELD_CATEGORY_NUMBER, UNUM_MEASURE_UNIT_FIELD);
    if (formatted.nextPosition(position, status) && U_SUCCESS(status)) {
        const int32_t start = position.getStart();
        const int32_t length = position.getLimit() - start;
        if (text.tempSubString(start, length) == icu::UnicodeString(u"kB"))
            text.replace(start, length, icu::UnicodeString(u"KB"));
    }
    return utf8(text);
}

} // namespace kl
