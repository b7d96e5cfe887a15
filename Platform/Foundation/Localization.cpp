/*
 * Translates English source texts through compiled gettext catalogs, handing the English back
 * where no catalog has a text. A lookup first settles the languages, from an override or the
 * environment, then the folders to search, and walks a chain of catalogs in order of preference.
 * The chain is rebuilt when languages or folders differ from those it was built for, while parsed
 * files stay cached for the life of the process. One mutex guards the override, the file cache and
 * the chain; it is not recursive, so helpers that take it must run before a lookup locks it.
 */
#include "Platform/Foundation/Localization.h"

#include "Platform/Log/KLLog.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#ifndef KL_GETTEXT_DOMAIN
#define KL_GETTEXT_DOMAIN "keelson-settings"
#endif

namespace kl {

namespace {

constexpr uint32_t kMagic = 0x950412de;
constexpr uint32_t kSwappedMagic = 0xde120495;
constexpr size_t kHeaderSize = 28;

// Copies the bytes because table offsets come from the file and need not be aligned. The caller
// checks that offset + 4 lies within bytes. With swapped set, 0x12345678 comes out as 0x78563412.
uint32_t readWord(std::string_view bytes, size_t offset, bool swapped) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    if (swapped)
        value = ((value & 0xffu) << 24) | ((value & 0xff00u) << 8) | ((value >> 8) & 0xff00u) | (value >> 24);
    return value;
}

bool fail(std::string* error, std::string reason) {
    if (error)
        *error = std::move(reason);
    return false;
}

std::string lowercase(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The charset named in the catalog's header entry, lower case; empty when it names none.
std::string headerCharset(std::string_view header) {
    const std::string lower = lowercase(header);
    const auto at = lower.find("charset=");
    if (at == std::string::npos)
        return {};
    const auto start = at + std::strlen("charset=");
    // A header line "Content-Type: text/plain; charset=UTF-8" gives "utf-8": the value ends at a
    // space, semicolon or newline, or with the text.
    const auto end = lower.find_first_of(" ;\n", start);
    return lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool isCLocale(std::string_view name) {
    const std::string_view language = name.substr(0, name.find_first_of(".@"));
    return language == "C" || language == "POSIX";
}

// "de_DE.UTF-8@euro" → "de_DE@euro", "de_DE", "de@euro", "de"; "de-DE" reads as "de_DE".
std::vector<std::string> catalogNamesFor(std::string_view name) {
    std::string text(name);
    std::replace(text.begin(), text.end(), '-', '_');
    std::string modifier;
    // The modifier comes last in a name, so it is taken off before the codeset is cut at the dot;
    // otherwise it would be lost with it.
    if (const auto at = text.find('@'); at != std::string::npos) {
        modifier = text.substr(at);
        text.resize(at);
    }
    if (const auto dot = text.find('.'); dot != std::string::npos)
        text.resize(dot);
    // Needs the codeset gone: "de.UTF-8" is "de.UTF_8" by now, and its underscore would make the
    // language "de.UTF".
    const std::string language = text.substr(0, text.find('_'));
    std::vector<std::string> names;
    // Most specific first. A plain "de" makes all four candidates equal and is listed once; a name
    // with no language, such as "@euro", yields nothing. preferredLanguages relies on the bare
    // language coming last.
    for (const std::string& candidate : {text + modifier, text, language + modifier, language}) {
        if (!candidate.empty() && candidate.front() != '@' &&
            std::find(names.begin(), names.end(), candidate) == names.end())
            names.push_back(candidate);
    }
    return names;
}

std::filesystem::path executableDirectory() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path.parent_path();
}

// The catalogs in use, with the languages and folders they were found for as the key that tells
// when they are stale. A language without a catalog adds no entry, so catalogs and languages need
// not line up.
struct CatalogChain {
    std::vector<std::string> languages;
    std::vector<std::filesystem::path> searchPath;
    std::vector<std::shared_ptr<const MessageCatalog>> catalogs;
};

struct State {
    std::mutex mutex;
    std::optional<std::vector<std::string>> languagesOverride;
    // Every catalog file looked at, loaded or not (null), so that a broken file is reported once.
    std::map<std::filesystem::path, std::shared_ptr<const MessageCatalog>> loaded;
    std::optional<CatalogChain> chain;
};

State& state() {
    static State shared;
    return shared;
}

// The caller holds the mutex. A missing file is cached as null too, so a catalog installed while
// the program runs is not noticed once its path has been tried.
std::shared_ptr<const MessageCatalog> catalogAt(State& state, const std::filesystem::path& path) {
    if (auto found = state.loaded.find(path); found != state.loaded.end())
        return found->second;
    std::shared_ptr<const MessageCatalog> catalog;
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) {
        std::string reason;
        if (auto loaded = MessageCatalog::load(path, &reason))
            catalog = std::make_shared<const MessageCatalog>(std::move(*loaded));
        else
            KLLog::error("Localization", "Ignoring the translation catalog " + path.string() + ": " + reason);
    }
    state.loaded.emplace(path, catalog);
    return catalog;
}

// The first catalog for a language: the most specific name first, each name along the whole search path.
std::shared_ptr<const MessageCatalog> catalogFor(State& state, const std::string& language,
                                                 const std::vector<std::filesystem::path>& searchPath) {
    // A more specific name in a late folder beats a general one in an early folder: for "de_AT",
    // de_AT in /usr/share/locale wins over de beside the program.
    for (const std::string& name : catalogNamesFor(language)) {
        for (const auto& folder : searchPath) {
            if (auto catalog = catalogAt(state, folder / name / "LC_MESSAGES" / (KL_GETTEXT_DOMAIN ".mo")))
                return catalog;
        }
    }
    return nullptr;
}

} // namespace

std::optional<MessageCatalog> MessageCatalog::load(const std::filesystem::path& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        fail(error, "cannot be read");
        return std::nullopt;
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) {
        fail(error, "cannot be read");
        return std::nullopt;
    }
    return parse(contents.str(), error);
}

std::optional<MessageCatalog> MessageCatalog::parse(std::string_view bytes, std::string* error) {
    if (bytes.size() < kHeaderSize) {
        fail(error, "too short for a catalog");
        return std::nullopt;
    }
    const uint32_t magic = readWord(bytes, 0, false);
    if (magic != kMagic && magic != kSwappedMagic) {
        fail(error, "not a compiled gettext catalog");
        return std::nullopt;
    }
    const bool swapped = magic == kSwappedMagic;
    const uint32_t revision = readWord(bytes, 4, swapped);
    // The major revision is the upper half: 0x00010001 is major 1 and accepted, 0x00020000 is
    // refused. A different minor number is no obstacle.
    if ((revision >> 16) > 1) {
        fail(error, "unknown catalog revision " + std::to_string(revision >> 16));
        return std::nullopt;
    }
    const uint64_t count = readWord(bytes, 8, swapped);
    const uint64_t originals = readWord(bytes, 12, swapped);
    const uint64_t translations = readWord(bytes, 16, swapped);
    // Each table entry is a length and an offset, 8 bytes. The words are widened to 64 bits so
    // that a huge count cannot wrap: 0x20000000 entries times 8 would be 0 in 32 bits and pass.
    if (originals + count * 8 > bytes.size() || translations + count * 8 > bytes.size()) {
        fail(error, "string tables run past the end of the file");
        return std::nullopt;
    }
    auto stringAt = [&](uint64_t table, uint64_t index) -> std::optional<std::string_view> {
        const uint64_t length = readWord(bytes, table + index * 8, swapped);
        const uint64_t offset = readWord(bytes, table + index * 8 + 4, swapped);
        if (offset + length > bytes.size())
            return std::nullopt;
        return bytes.substr(offset, length);
    };

    MessageCatalog catalog;
    for (uint64_t i = 0; i < count; ++i) {
        const auto original = stringAt(originals, i);
        const auto translated = stringAt(translations, i);
        if (!original || !translated) {
            fail(error, "string " + std::to_string(i) + " runs past the end of the file");
            return std::nullopt;
        }
        // The empty original is the header entry, not a text. A catalog that names no charset is
        // taken as UTF-8.
        if (original->empty()) {
            const std::string charset = headerCharset(*translated);
            if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
                fail(error, "charset " + charset + " is not UTF-8");
                return std::nullopt;
            }
            continue;
        }
        // Entries with a context (context\x04text) never match a lookup without one.
        if (original->find('\x04') != std::string_view::npos)
            continue;
        // Plural entries hold "singular\0plural"; the singular is the key, the first form its text.
        const std::string_view key = original->substr(0, original->find('\0'));
        const std::string_view text = translated->substr(0, translated->find('\0'));
        // An untranslated entry stays out, so that the lookup goes on to the next language instead
        // of showing nothing. For a repeated key emplace keeps the first text.
        if (!text.empty())
            catalog._translations.emplace(std::string(key), std::string(text));
    }
    return catalog;
}

const std::string* MessageCatalog::translation(std::string_view english) const {
    const auto found = _translations.find(english);
    return found == _translations.end() ? nullptr : &found->second;
}

std::vector<std::string>
Localization::preferredLanguagesFromEnvironment(const EnvironmentLookup& environment) {
    auto value = [&](const char* name) -> std::string_view {
        const char* text = environment(name);
        return text ? std::string_view(text) : std::string_view();
    };
    std::string_view locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = value(name);
        if (!locale.empty())
            break;
    }
    // gettext's rule: the C locale means untranslated output, whatever LANGUAGE says (C.UTF-8 is not C).
    if (locale.empty() || locale == "C" || locale == "POSIX")
        return {};
    std::vector<std::string> languages;
    const std::string_view list = value("LANGUAGE");
    size_t start = 0;
    while (start < list.size()) {
        // Without another colon find gives npos, and min turns that into the end of the list.
        // "de::fr" gives "de" and "fr".
        const size_t end = std::min(list.find(':', start), list.size());
        if (end > start)
            languages.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    // The locale is only a fallback: with LANG=de_AT and LANGUAGE=sv:da the result is sv, da.
    if (languages.empty())
        languages.emplace_back(locale);
    return languages;
}

std::vector<std::string> Localization::preferredLanguages() {
    std::vector<std::string> asked;
    if (auto languages = preferredLanguagesOverride())
        asked = std::move(*languages);
    else
        asked = preferredLanguagesFromEnvironment(processEnvironment);
    std::vector<std::string> languages;
    // English ends the list: "de:en:fr" leaves de alone, and "en_US:de" leaves nothing. Entries
    // that yield no catalog name are skipped. An override goes through the same filter as the
    // environment.
    for (std::string& language : asked) {
        const std::vector<std::string> names = catalogNamesFor(language);
        if (names.empty())
            continue;
        // English is the source language: it has no catalog, and the texts need none.
        if (isCLocale(language) || names.back() == "en")
            break;
        languages.push_back(std::move(language));
    }
    return languages;
}

std::vector<std::filesystem::path> Localization::catalogSearchPath() {
    std::vector<std::filesystem::path> folders;
    if (const char* variable = processEnvironment("KL_LOCALE_DIR")) {
        std::string_view list = variable;
        size_t start = 0;
        while (start < list.size()) {
            const size_t end = std::min(list.find(':', start), list.size());
            if (end > start)
                folders.emplace_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    // Read once: for /opt/app/bin/tool it is /opt/app/bin, which adds /opt/app/locale and
    // /opt/app/share/locale. It is empty when the link cannot be read, and both are left out.
    static const std::filesystem::path beside = executableDirectory();
    if (!beside.empty()) {
        folders.push_back((beside.parent_path() / "locale").lexically_normal());
        // An installed program's own prefix (PREFIX/bin beside PREFIX/share/locale), before the build tree's,
        // wherever the package was unpacked.
        folders.push_back((beside.parent_path() / "share" / "locale").lexically_normal());
    }
#ifdef KL_LOCALE_BUILD_DIR
    folders.emplace_back(KL_LOCALE_BUILD_DIR);
#endif
#ifdef KL_LOCALE_INSTALL_DIR
    folders.emplace_back(KL_LOCALE_INSTALL_DIR);
#endif
    folders.emplace_back("/usr/local/share/locale");
    folders.emplace_back("/usr/share/locale");
    return folders;
}

std::string Localization::localizedString(std::string_view english) {
    // Done before locking, because preferredLanguages reads the override under the same mutex and
    // would deadlock.
    const std::vector<std::string> languages = preferredLanguages();
    if (languages.empty())
        return std::string(english);
    const std::vector<std::filesystem::path> searchPath = catalogSearchPath();
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    // Compared on each call, so a changed override or environment takes effect at the next lookup
    // without anyone resetting the chain. A rebuild reuses the files already in shared.loaded.
    if (!shared.chain || shared.chain->languages != languages || shared.chain->searchPath != searchPath) {
        shared.chain = CatalogChain{languages, searchPath, {}};
        for (const std::string& language : languages) {
            if (auto catalog = catalogFor(shared, language, searchPath))
                shared.chain->catalogs.push_back(std::move(catalog));
        }
    }
    for (const auto& catalog : shared.chain->catalogs) {
        if (const std::string* text = catalog->translation(english))
            return *text;
    }
    return std::string(english);
}

// Applies to all threads. nullopt returns to the environment; an empty list means English.
void Localization::overridePreferredLanguages(std::optional<std::vector<std::string>> languages) {
    std::lock_guard lock(state().mutex);
    state().languagesOverride = std::move(languages);
}

std::optional<std::vector<std::string>> Localization::preferredLanguagesOverride() {
    std::lock_guard lock(state().mutex);
    return state().languagesOverride;
}

// The previous override is captured before the body replaces it. Nested scopes must end in reverse
// order, or an older one brings back the wrong list.
ScopedLanguageOverride::ScopedLanguageOverride(std::vector<std::string> languages)
    : _previous(Localization::preferredLanguagesOverride()) {
    Localization::overridePreferredLanguages(std::move(languages));
}

ScopedLanguageOverride::~ScopedLanguageOverride() {
    Localization::overridePreferredLanguages(std::move(_previous));
}

} // namespace kl

// The comment plays no part in the lookup, so equal English texts share one translation whatever
// their comments say.
std::string KLLocalizedString(std::string_view english, std::string_view /*comment*/) {
    return kl::Localization::localizedString(english);
}
