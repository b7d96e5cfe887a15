/*
 * Works out the locale and time zone for the process as identifiers that ICU takes. An override in
 * the shared state below is looked at first; without one the environment is parsed again on every
 * call, so a changed variable shows at once. A time zone must also be known to ICU, or the host's
 * zone is used and, failing that, "UTC". The scoped class saves the overrides, sets the ones it
 * was given and puts them back at the end.
 */
#include "Platform/Foundation/Locale.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace kl {

namespace {

// Guards both overrides. It is not recursive, so code that holds it must not call a Locale method
// that locks it again.
std::mutex overrideMutex;
std::optional<std::string> localeOverride;
std::optional<std::string> timeZoneOverride;

// Refuses a name on either of two signs: a failing status, or a canonical id equal to that of
// ICU's "unknown" zone.
bool isKnownTimeZone(const std::string& identifier) {
    if (identifier.empty())
        return false;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString canonical;
    UBool isSystem = false;
    // Custom offsets ("GMT+05:30") are valid too, though not system zones.
    icu::TimeZone::getCanonicalID(icu::UnicodeString::fromUTF8(identifier), canonical, isSystem, status);
    if (U_FAILURE(status))
        return false;
    icu::UnicodeString unknown;
    icu::TimeZone::getUnknown().getID(unknown);
    return canonical != unknown;
}

std::string hostTimeZoneIdentifier() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    std::string identifier;
    if (zone) {
        icu::UnicodeString id;
        zone->getID(id);
        id.toUTF8String(identifier);
    }
    // Without a zone from ICU the identifier is still empty, which isKnownTimeZone refuses, so
    // that case also ends in "UTC".
    return isKnownTimeZone(identifier) ? identifier : "UTC";
}

} // namespace

const char* processEnvironment(const char* name) {
    return std::getenv(name);
}

std::string Locale::identifierFromPosixName(std::string_view name) {
    std::string_view language = name;
    std::string_view modifier;
    // The modifier is split off first because it follows the codeset: "de_DE.UTF-8@euro" becomes
    // "de_DE.UTF-8" and "@euro". Cutting at the dot first would lose it.
    if (const auto at = language.find('@'); at != std::string_view::npos) {
        modifier = language.substr(at);
        language = language.substr(0, at);
    }
    if (const auto dot = language.find('.'); dot != std::string_view::npos)
        language = language.substr(0, dot);
    // Tested once the codeset is gone, so that "C.UTF-8" counts as "C". A modifier is dropped on
    // this path.
    if (language.empty() || language == "C" || language == "POSIX")
        return "en_US";
    std::string identifier(language);
    for (char& c : identifier) {
        if (c == '-')
            c = '_';
    }
    identifier += modifier;
    return identifier;
}

std::string Locale::identifierFromEnvironment(const EnvironmentLookup& environment) {
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = environment(variable);
        // A variable that is set but empty counts as unset: with LC_ALL="" the next one decides.
        if (value && *value)
            return identifierFromPosixName(value);
    }
    return "en_US";
}

std::optional<std::string> Locale::timeZoneIdentifierFromEnvironment(const EnvironmentLookup& environment) {
    const char* value = environment("TZ");
    if (!value || !*value)
        return std::nullopt;
    std::string_view zone = value;
    // The colon goes first, or ":/usr/share/zoneinfo/Europe/Berlin" would match no folder prefix
    // below.
    if (zone.starts_with(':'))
        zone.remove_prefix(1);
    for (std::string_view prefix : {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/"}) {
        if (zone.starts_with(prefix))
            zone.remove_prefix(prefix.size());
    }
    return std::string(zone);
}

std::string Locale::currentIdentifier() {
    {
        std::lock_guard lock(overrideMutex);
        if (localeOverride)
            return *localeOverride;
    }
    return identifierFromEnvironment(processEnvironment);
}

std::string Locale::currentTimeZoneIdentifier() {
    std::optional<std::string> identifier;
    {
        std::lock_guard lock(overrideMutex);
        // Copied out so that the environment and ICU are consulted without holding the lock.
        identifier = timeZoneOverride;
    }
    if (!identifier)
        identifier = timeZoneIdentifierFromEnvironment(processEnvironment);
    // An override is checked just like a TZ value: one that ICU does not know leads to the host's
    // zone.
    if (identifier && isKnownTimeZone(*identifier))
        return *identifier;
    // A POSIX rule such as "CET-1CEST" or a zone that ICU lacks: the host's zone is the better guess.
    return hostTimeZoneIdentifier();
}

void Locale::overrideCurrent(std::optional<std::string> identifier) {
    std::lock_guard lock(overrideMutex);
    localeOverride = std::move(identifier);
}

void Locale::overrideCurrentTimeZone(std::optional<std::string> identifier) {
    std::lock_guard lock(overrideMutex);
    timeZoneOverride = std::move(identifier);
}

std::optional<std::string> Locale::currentOverride() {
    std::lock_guard lock(overrideMutex);
    return localeOverride;
}

std::optional<std::string> Locale::currentTimeZoneOverride() {
    std::lock_guard lock(overrideMutex);
    return timeZoneOverride;
}

ScopedLocaleOverride::ScopedLocaleOverride(std::optional<std::string> locale,
                                           std::optional<std::string> timeZone)
    : _setsLocale(locale.has_value())
    , _setsTimeZone(timeZone.has_value())
    , _previousLocale(Locale::currentOverride())
    , _previousTimeZone(Locale::currentTimeZoneOverride()) {
    if (_setsLocale)
        Locale::overrideCurrent(std::move(locale));
    if (_setsTimeZone)
        Locale::overrideCurrentTimeZone(std::move(timeZone));
}

// Restores only what the constructor set. Nested scopes must end in reverse order, or an older
// value would replace a newer one.
ScopedLocaleOverride::~ScopedLocaleOverride() {
    if (_setsLocale)
        Locale::overrideCurrent(_previousLocale);
    if (_setsTimeZone)
        Locale::overrideCurrentTimeZone(_previousTimeZone);
}

} // namespace kl
