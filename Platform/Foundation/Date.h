#pragma once

#include <compare>
#include <optional>
#include <string>

namespace kl {

// A moment in time, as seconds since 1970-01-01 00:00:00 UTC.
class Date {
public:
    constexpr Date() = default;

    static Date now(); // the clock, or the moment fixed by overrideNow
    static constexpr Date fromTimeIntervalSince1970(double seconds) { return Date(seconds); }
    static constexpr Date fromTimeIntervalSinceReferenceDate(double seconds) {
        return Date(seconds + kReferenceDateOffset);
    }

    // Fixes what now() returns (tests and demos); nullopt returns to the clock.
    static void overrideNow(std::optional<Date> fixed);

    constexpr double timeIntervalSince1970() const { return _seconds; }
    constexpr double timeIntervalSinceReferenceDate() const { return _seconds - kReferenceDateOffset; }
    constexpr double timeIntervalSince(Date other) const { return _seconds - other._seconds; }
    constexpr Date addingTimeInterval(double seconds) const { return Date(_seconds + seconds); }

    constexpr auto operator<=>(const Date&) const = default;

    std::string description() const; // "2026-12-15 09:41:00 +0000"

    // Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
    static constexpr double kReferenceDateOffset = 978307200.0;

private:
    constexpr explicit Date(double seconds)
        : _seconds(seconds) {}
    double _seconds = 0;
};

} // namespace kl
