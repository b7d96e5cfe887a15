#include "Platform/Foundation/Localization.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Log/StringFormat.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

namespace {

using kl::Localization;
using kl::MessageCatalog;
using kl::ScopedLanguageOverride;

// Builds the bytes of a compiled catalog, in either byte order, as msgfmt lays them out.
std::string compiledCatalog(const std::vector<std::pair<std::string, std::string>>& entries,
                            bool bigEndian = false) {
    std::string bytes;
    auto word = [&](uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            const int shift = bigEndian ? 8 * (3 - i) : 8 * i;
            bytes += static_cast<char>((value >> shift) & 0xff);
        }
    };
    const auto count = static_cast<uint32_t>(entries.size());
    const uint32_t originals = 28;
    const uint32_t translations = originals + 8 * count;
    uint32_t offset = translations + 8 * count;
    word(0x950412de);
    word(0);
    word(count);
    word(originals);
    word(translations);
    word(0);
    word(0);
    std::string strings;
    std::vector<std::pair<uint32_t, uint32_t>> table;
    for (const bool second : {false, true}) {
        for (const auto& entry : entries) {
            const std::string& text = second ? entry.second : entry.first;
            table.emplace_back(static_cast<uint32_t>(text.size()), offset);
            strings += text;
            strings += '\0';
            offset += static_cast<uint32_t>(text.size()) + 1;
        }
    }
    for (const auto& [length, at] : table) {
        word(length);
        word(at);
    }
    return bytes + strings;
}

const std::pair<std::string, std::string> kHeader{
    "", "Content-Type: text/plain; charset=UTF-8\nPlural-Forms: nplurals=2; plural=(n != 1);\n"};

std::filesystem::path scratchFolder(const char* name) {
    auto folder = std::filesystem::temp_directory_path() /
                  ("kl-localization-" + std::string(name) + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

void writeCatalog(const std::filesystem::path& root, const std::string& language, const std::string& bytes) {
    const auto folder = root / language / "LC_MESSAGES";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "keelson-settings.mo", std::ios::binary) << bytes;
}

// Points KL_LOCALE_DIR at a folder for the life of the scope.
class ScopedLocaleDir {
public:
    explicit ScopedLocaleDir(const std::filesystem::path& folder) {
        if (const char* old = std::getenv("KL_LOCALE_DIR"))
            _previous = old;
        setenv("KL_LOCALE_DIR", folder.c_str(), 1);
    }
    ~ScopedLocaleDir() {
        if (_previous)
            setenv("KL_LOCALE_DIR", _previous->c_str(), 1);
        else
            unsetenv("KL_LOCALE_DIR");
    }

private:
    std::optional<std::string> _previous;
};

TEST(Localization, GermanCatalogOfTheBuildIsUsed) {
    ScopedLanguageOverride language({"de"});
    ASSERT_EQ(KLLocalizedString("None", "no date"), "Keine")
        << "no German catalog on " << Localization::catalogSearchPath().front()
        << "…: build the translations target";
    // The comment guides translators only: another comment finds the same text.
    EXPECT_EQ(KLLocalizedString("None", "something else entirely"), "Keine");
    EXPECT_EQ(KLLocalizedString("Zero KB", ""), "Null KB");

    const std::string pattern = KLLocalizedString("%1$@, %2$@", "day and time");
    EXPECT_EQ(pattern, "%1$@ um %2$@");
    EXPECT_EQ(kl::stringWithFormat(pattern, std::string("Heute"), std::string("09:41")), "Heute um 09:41");
}

TEST(Localization, LanguagesAndFallbacks) {
    struct Row {
        const char* name;
        std::vector<std::string> languages;
        std::string english;
        std::string expected;
    };
    const Row rows[] = {
        {"German", {"de"}, "None", "Keine"},
        {"German with region and charset", {"de_DE.UTF-8"}, "None", "Keine"},
        {"language tag", {"de-AT"}, "None", "Keine"},
        {"unknown text falls back to English", {"de"}, "Not in any catalog", "Not in any catalog"},
        {"English", {"en_US"}, "None", "None"},
        {"no catalog for French: next language", {"fr", "de"}, "None", "Keine"},
        {"English first wins over German", {"en", "de"}, "None", "None"},
        {"C locale", {"C"}, "None", "None"},
        {"nothing asked", {}, "None", "None"},
    };
    for (const auto& row : rows) {
        ScopedLanguageOverride language(row.languages);
        EXPECT_EQ(Localization::localizedString(row.english), row.expected) << row.name;
    }
}

TEST(Localization, LanguagesFromTheEnvironmentAsGettextReadsThem) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> environment;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"nothing set", {}, {}},
        {"LANG", {{"LANG", "de_DE.UTF-8"}}, {"de_DE.UTF-8"}},
        {"LC_MESSAGES before LANG", {{"LANG", "fr_FR"}, {"LC_MESSAGES", "de_DE"}}, {"de_DE"}},
        {"LC_ALL first", {{"LC_ALL", "de_CH"}, {"LC_MESSAGES", "fr_FR"}}, {"de_CH"}},
        {"LANGUAGE list", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr:de::en"}}, {"fr", "de", "en"}},
        {"LANGUAGE ignored in the C locale", {{"LANG", "C"}, {"LANGUAGE", "de"}}, {}},
        {"LANGUAGE ignored without a locale", {{"LANGUAGE", "de"}}, {}},
        {"LANGUAGE honoured in C.UTF-8", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}, {"de"}},
        {"empty LANGUAGE", {{"LANG", "de_DE"}, {"LANGUAGE", ""}}, {"de_DE"}},
    };
    for (const auto& row : rows) {
        const auto environment = [&](const char* name) -> const char* {
            const auto found = row.environment.find(name);
            return found == row.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(Localization::preferredLanguagesFromEnvironment(environment), row.expected) << row.name;
    }
}

TEST(Localization, LocaleDirComesFirstAndABrokenCatalogIsSkippedWithOneError) {
    const auto folder = scratchFolder("search");
    writeCatalog(folder, "de", compiledCatalog({kHeader, {"None", "Nichts"}}));
    writeCatalog(folder, "xx", "definitely not a compiled catalog of translations");
    ScopedLocaleDir localeDir(folder);
    EXPECT_EQ(Localization::catalogSearchPath().front(), folder);

    kl::log::ScopedCapture capture;
    {
        ScopedLanguageOverride language({"de"});
        EXPECT_EQ(KLLocalizedString("None", ""), "Nichts");
        // Texts that the overriding catalog lacks are not looked up in later folders for the same language.
        EXPECT_EQ(KLLocalizedString("Zero KB", ""), "Zero KB");
    }
    {
        ScopedLanguageOverride language({"xx", "de"});
        EXPECT_EQ(KLLocalizedString("None", ""), "Nichts");
        EXPECT_EQ(KLLocalizedString("None", ""), "Nichts");
    }
    EXPECT_EQ(capture->recordsWithTag("Localization").size(), 1u);
    EXPECT_TRUE(capture->contains("not a compiled gettext catalog"));
    std::filesystem::remove_all(folder);
}

TEST(MessageCatalog, ReadsBothByteOrdersPluralsAndSkipsContexts) {
    const std::vector<std::pair<std::string, std::string>> entries = {
        kHeader,
        {"%d item", std::string("%d Objekt\0%d Objekte", 20)},
        {std::string("menu\x04Open", 9), "Öffnen (Menü)"},
        {"Open", "Öffnen"},
        {"Untranslated", ""},
    };
    for (const bool bigEndian : {false, true}) {
        std::string error;
        const auto catalog = MessageCatalog::parse(compiledCatalog(entries, bigEndian), &error);
        ASSERT_TRUE(catalog) << error;
        EXPECT_EQ(catalog->size(), 2u);
        ASSERT_TRUE(catalog->translation("Open"));
        EXPECT_EQ(*catalog->translation("Open"), "Öffnen");
        ASSERT_TRUE(catalog->translation("%d item"));
        EXPECT_EQ(*catalog->translation("%d item"), "%d Objekt");
        EXPECT_EQ(catalog->translation("Untranslated"), nullptr);
        EXPECT_EQ(catalog->translation(""), nullptr);
    }
}

TEST(MessageCatalog, MalformedBytesAreRefusedWithAReason) {
    const std::string good = compiledCatalog({kHeader, {"None", "Keine"}});
    std::string tableTooFar = good;
    tableTooFar[8] = '\x7f'; // entry count
    std::string stringTooFar = good;
    stringTooFar[43] = '\x7f'; // high byte of the second original's offset
    std::string badRevision = good;
    badRevision[6] = '\x02';
    struct Row {
        const char* name;
        std::string bytes;
        std::string reason;
    };
    const Row rows[] = {
        {"empty", "", "too short"},
        {"truncated header", good.substr(0, 20), "too short"},
        {"wrong magic", "0123456789012345678901234567890123", "not a compiled gettext catalog"},
        {"revision", badRevision, "unknown catalog revision"},
        {"tables past the end", tableTooFar, "string tables run past the end"},
        {"string past the end", stringTooFar, "runs past the end"},
        {"truncated strings", good.substr(0, good.size() - 10), "runs past the end"},
        {"Latin-1", compiledCatalog({{"", "Content-Type: text/plain; charset=ISO-8859-1\n"}, {"a", "b"}}),
         "is not UTF-8"},
    };
    for (const auto& row : rows) {
        std::string error;
        EXPECT_FALSE(MessageCatalog::parse(row.bytes, &error)) << row.name;
        EXPECT_NE(error.find(row.reason), std::string::npos) << row.name << ": " << error;
    }
    std::string error;
    EXPECT_FALSE(MessageCatalog::load("/nonexistent/keelson-settings.mo", &error));
    EXPECT_EQ(error, "cannot be read");
}

} // namespace
