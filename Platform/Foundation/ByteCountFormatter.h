#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kl {

// Byte counts as file sizes are shown: decimal units (1 KB = 1000 bytes), in the locale's number format.
//
//   0                    "Zero KB" (localized)
//   1, 532               "1 byte", "532 bytes"       (whole bytes below 1000)
//   1000 … < 10^6        "1 KB", "2 KB" for 1500     (no fraction digits)
//   10^6 … < 10^9        "1.5 MB"                    (one fraction digit)
//   10^9 and above       "12.35 GB", then TB and PB  (two fraction digits; PB is the largest unit)
//
// Rounding is half up (away from zero), on the exact byte count rather than a binary double; a value that
// rounds to 1000 of its unit moves up one unit ("1 MB", not "1,000 KB"). Trailing zero fraction digits are
// dropped unless zeroPadsFractionDigits is set ("1.0 GB"). Negative counts keep their sign.
class ByteCountFormatter {
public:
    bool zeroPadsFractionDigits() const { return _zeroPadsFractionDigits; }
    void setZeroPadsFractionDigits(bool pads) { _zeroPadsFractionDigits = pads; }

    std::optional<std::string> localeIdentifier() const { return _localeIdentifier; } // nullopt: current
    void setLocaleIdentifier(std::optional<std::string> identifier) {
        _localeIdentifier = std::move(identifier);
    }

    std::string stringFromByteCount(int64_t byteCount) const;

private:
    bool _zeroPadsFractionDigits = false;
    std::optional<std::string> _localeIdentifier;
};

} // namespace kl
