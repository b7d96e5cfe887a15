#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// Reads an environment variable; null when unset. Lets tests feed an environment of their own.
using EnvironmentLookup = std::function<const char*(const char*)>;
const char* processEnvironment(const char* name);

// The process's current locale (an ICU locale id such as "en_US" or "de_DE") and time zone (an Olson id
// such as "Europe/Berlin"), taken from the environment unless a test or a program overrides them.
class Locale {
public:
    // LC_ALL, then LC_TIME, then LANG; "C", "POSIX" or nothing mean "en_US".
    static std::string currentIdentifier();
    // TZ, then the host's zone; a zone that ICU does not know gives "UTC".
    static std::string currentTimeZoneIdentifier();

    // nullopt returns to the environment.
    static void overrideCurrent(std::optional<std::string> identifier);
    static void overrideCurrentTimeZone(std::optional<std::string> identifier);
    static std::optional<std::string> currentOverride();
    static std::optional<std::string> currentTimeZoneOverride();

    // "de_DE.UTF-8@euro" → "de_DE@euro", "C.UTF-8" → "en_US", "de-DE" → "de_DE".
    static std::string identifierFromPosixName(std::string_view name);
    static std::string identifierFromEnvironment(const EnvironmentLookup& environment);
    // ":Europe/Berlin" and "/usr/share/zoneinfo/Europe/Berlin" → "Europe/Berlin"; nullopt when TZ is unset.
    static std::optional<std::string> timeZoneIdentifierFromEnvironment(const EnvironmentLookup& environment);
};

// Fixes the current locale and/or time zone for the life of the scope and then restores what was before.
class ScopedLocaleOverride {
public:
    explicit ScopedLocaleOverride(std::optional<std::string> locale,
                                  std::optional<std::string> timeZone = std::nullopt);
    ~ScopedLocaleOverride();
    ScopedLocaleOverride(const ScopedLocaleOverride&) = delete;
    ScopedLocaleOverride& operator=(const ScopedLocaleOverride&) = delete;

private:
    bool _setsLocale;
    bool _setsTimeZone;
    std::optional<std::string> _previousLocale;
    std::optional<std::string> _previousTimeZone;
};

} // namespace kl
