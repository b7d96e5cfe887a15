#include "Platform/Foundation/ByteCountFormatter.h"
#include "Platform/Foundation/Localization.h"

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kNoBreakSpace = "\u00a0";

TEST(ByteCountFormatter, FileSizesInEnglishAndGerman) {
    struct Row {
        int64_t bytes;
        std::string english;
        std::string german;
    };
    const Row rows[] = {
        {1, "1 byte", "1" + kNoBreakSpace + "Byte"},
        {532, "532 bytes", "532 Byte"},
        {999, "999 bytes", "999 Byte"},
        {1000, "1 KB", "1 KB"},
        {1499, "1 KB", "1 KB"},
        {1500, "2 KB", "2 KB"},
        {2500, "3 KB", "3 KB"}, // halves round up; half-even would say 2 KB
        {999'499, "999 KB", "999 KB"},
        {999'500, "1 MB", "1 MB"}, // rounds to 1000 KB, which is a megabyte
        {1'500'000, "1.5 MB", "1,5 MB"},
        {1'250'000, "1.3 MB", "1,3 MB"},
        {999'950'000, "1 GB", "1" + kNoBreakSpace + "GB"},
        {2'250'000'000, "2.25 GB", "2,25" + kNoBreakSpace + "GB"},
        {2'245'000'000, "2.25 GB", "2,25" + kNoBreakSpace + "GB"}, // exact half: up, not to even
        {12'345'678'901, "12.35 GB", "12,35" + kNoBreakSpace + "GB"},
        {2'250'000'000'000, "2.25 TB", "2,25 TB"},
        {1'234'567'890'123'456, "1.23 PB", "1,23 PB"},
        {std::numeric_limits<int64_t>::max(), "9,223.37 PB", "9.223,37 PB"},
        {-1500, "-2 KB", "-2 KB"},
        {-1'500'000, "-1.5 MB", "-1,5 MB"},
        {std::numeric_limits<int64_t>::min(), "-9,223.37 PB", "-9.223,37 PB"},
    };
    kl::ByteCountFormatter english;
    english.setLocaleIdentifier("en_US");
    kl::ByteCountFormatter german;
    german.setLocaleIdentifier("de_DE");
    for (const auto& row : rows) {
        EXPECT_EQ(english.stringFromByteCount(row.bytes), row.english) << row.bytes;
        EXPECT_EQ(german.stringFromByteCount(row.bytes), row.german) << row.bytes;
    }
}

TEST(ByteCountFormatter, ZeroPaddingShowsEveryFractionDigit) {
    struct Row {
        int64_t bytes;
        std::string plain;
        std::string padded;
    };
    const Row rows[] = {
        {1'000'000'000, "1 GB", "1.00 GB"}, {1'500'000'000, "1.5 GB", "1.50 GB"},
        {1'000'000, "1 MB", "1.0 MB"},      {2'000, "2 KB", "2 KB"}, // kilobytes have no fraction digits
        {17, "17 bytes", "17 bytes"},
    };
    kl::ByteCountFormatter formatter;
    formatter.setLocaleIdentifier("en_US");
    for (const auto& row : rows) {
        formatter.setZeroPadsFractionDigits(false);
        EXPECT_EQ(formatter.stringFromByteCount(row.bytes), row.plain) << row.bytes;
        formatter.setZeroPadsFractionDigits(true);
        EXPECT_EQ(formatter.stringFromByteCount(row.bytes), row.padded) << row.bytes;
    }
}

TEST(ByteCountFormatter, ZeroIsWordedAndTranslated) {
    kl::ByteCountFormatter formatter;
    {
        kl::ScopedLanguageOverride language({"en"});
        EXPECT_EQ(formatter.stringFromByteCount(0), "Zero KB");
    }
    kl::ScopedLanguageOverride language({"de"});
    EXPECT_EQ(formatter.stringFromByteCount(0), "Null KB");
}

TEST(ByteCountFormatter, FollowsTheCurrentLocale) {
    kl::ByteCountFormatter formatter;
    {
        kl::ScopedLocaleOverride locale("de_DE");
        EXPECT_EQ(formatter.stringFromByteCount(1'500'000), "1,5 MB");
    }
    kl::ScopedLocaleOverride locale("fr_FR");
    // Other languages keep their own unit symbols.
    EXPECT_EQ(formatter.stringFromByteCount(1'500'000), "1,5\u202fMo");
}

// Formatters are shared by locale and style; threads formatting at once in several locales and styles must
// each get their own locale's text.
TEST(ByteCountFormatter, ThreadsFormattingAtOnceGetTheirOwnLocalesText) {
    struct Case {
        const char* locale;
        bool pads;
        int64_t bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"en_US", false, 1'500'000, "1.5 MB"},
        {"de_DE", false, 1'500'000, "1,5 MB"},
        {"en_US", true, 1'000'000'000, "1.00 GB"},
        {"de_DE", false, 532, "532 Byte"},
    };
    std::vector<std::vector<std::string>> seen(cases.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i)
        threads.emplace_back([&, i] {
            kl::ByteCountFormatter formatter;
            formatter.setLocaleIdentifier(cases[i].locale);
            formatter.setZeroPadsFractionDigits(cases[i].pads);
            for (int round = 0; round < 50; ++round)
                seen[i].push_back(formatter.stringFromByteCount(cases[i].bytes));
        });
    for (auto& thread : threads)
        thread.join();
    for (size_t i = 0; i < cases.size(); ++i)
        for (const auto& text : seen[i])
            EXPECT_EQ(text, cases[i].expected) << cases[i].locale;
}

} // namespace
