#pragma once

#include "Platform/Foundation/Locale.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kl {

// A compiled gettext catalog (.mo). Read by us rather than through libintl, so that translations work
// whatever locales the system has installed and whatever the process locale is.
class MessageCatalog {
public:
    // nullopt, with the reason in `error`, for a missing, malformed or non-UTF-8 catalog.
    static std::optional<MessageCatalog> load(const std::filesystem::path& path,
                                              std::string* error = nullptr);
    static std::optional<MessageCatalog> parse(std::string_view bytes, std::string* error = nullptr);

    // The translation of an English text; null when the catalog has none.
    const std::string* translation(std::string_view english) const;
    size_t size() const { return _translations.size(); }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> _translations;
};

// The lookup of user-visible texts in the "keelson-settings" catalogs. Keys are the English texts, which
// are also the fallback.
class Localization {
public:
    static std::string localizedString(std::string_view english);

    // Catalog names to try, most wanted first ("de_DE", "de", …); ends where the source language, English,
    // or the C locale is asked for.
    static std::vector<std::string> preferredLanguages();
    // As gettext reads them: LANGUAGE (a colon-separated list) unless the locale is C or POSIX, then the
    // locale of LC_ALL, LC_MESSAGES or LANG, the first that is set.
    static std::vector<std::string> preferredLanguagesFromEnvironment(const EnvironmentLookup& environment);

    // Folders holding <language>/LC_MESSAGES/keelson-settings.mo: KL_LOCALE_DIR (colon-separated), the
    // executable's ../locale (a build tree) and ../share/locale (an installed program), the build's locale
    // folder, then the installation prefix's and the system's.
    static std::vector<std::filesystem::path> catalogSearchPath();

    // Replaces the environment's languages (tests, programs with a --locale option); nullopt restores it.
    static void overridePreferredLanguages(std::optional<std::vector<std::string>> languages);
    static std::optional<std::vector<std::string>> preferredLanguagesOverride();
};

class ScopedLanguageOverride {
public:
    explicit ScopedLanguageOverride(std::vector<std::string> languages);
    ~ScopedLanguageOverride();
    ScopedLanguageOverride(const ScopedLanguageOverride&) = delete;
    ScopedLanguageOverride& operator=(const ScopedLanguageOverride&) = delete;

private:
    std::optional<std::vector<std::string>> _previous;
};

} // namespace kl

// The spelling at call sites, found by xgettext (keyword KLLocalizedString:1,2c; tools/update-po turns the
// comment into a translator comment). The comment guides translators and does not change the lookup.
std::string KLLocalizedString(std::string_view english, std::string_view comment);
