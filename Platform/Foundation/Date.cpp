/*
 * Supplies the current time, or a fixed one set in its place, and prints dates in UTC. While
 * nothing is fixed, the atomic flag spares now() the mutex.
 */
#include "Platform/Foundation/Date.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

namespace kl {

namespace {
std::mutex fixedNowMutex;
std::optional<Date> fixedNow;
std::atomic<bool> hasFixedNow = false;
} // namespace

Date Date::now() {
    if (hasFixedNow.load(std::memory_order_acquire)) {
        std::lock_guard lock(fixedNowMutex);
        // Tested again under the lock, as the override may have been withdrawn since the flag was
        // read.
        if (fixedNow)
            return *fixedNow;
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return Date(std::chrono::duration<double>(since).count());
}

void Date::overrideNow(std::optional<Date> fixed) {
    std::lock_guard lock(fixedNowMutex);
    fixedNow = fixed;
    hasFixedNow.store(fixed.has_value(), std::memory_order_release);
}

std::string Date::description() const {
    // Rounds down rather than toward zero, so -0.5 prints as 23:59:59 on 1969-12-31.
    const auto whole = static_cast<std::time_t>(std::floor(_seconds));
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

} // namespace kl
