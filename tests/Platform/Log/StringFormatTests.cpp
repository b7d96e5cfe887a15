#include "Platform/Log/LogRecord.h"
#include "Platform/Log/StringFormat.h"

#include <gtest/gtest.h>

namespace {

struct Disk {
    std::string name;
    std::string description() const { return "<Disk " + name + ">"; }
};

TEST(StringFormat, ConversionsTheTextsUse) {
    const Disk disk{"disk4"};
    const std::optional<Disk> none;
    struct Row {
        const char* name;
        std::string actual;
        std::string expected;
    };
    const Row rows[] = {
        {"object", kl::stringWithFormat("Erasing disk %@", disk), "Erasing disk <Disk disk4>"},
        {"string as object", kl::stringWithFormat("“%@”", std::string("Backups")), "“Backups”"},
        {"absent object", kl::stringWithFormat("%@", none), "(null)"},
        {"int", kl::stringWithFormat("error: %d", -69790), "error: -69790"},
        {"long", kl::stringWithFormat("(keychain error: %ld)", -25299L), "(keychain error: -25299)"},
        {"hex", kl::stringWithFormat("flags: 0x%lX", 0x2aUL), "flags: 0x2A"},
        {"real", kl::stringWithFormat("%@ %f", disk, 12.5), "<Disk disk4> 12.500000"},
        {"precision", kl::stringWithFormat("%.1f%%", 99.25), "99.2%"},
        {"c string", kl::stringWithFormat("[%s]", "x"), "[x]"},
        {"percent", kl::stringWithFormat("100%%"), "100%"},
        {"positional", kl::stringWithFormat("%2$@, %1$@", std::string("9:41"), std::string("Today")),
         "Today, 9:41"},
        {"width", kl::stringWithFormat("[%5d|%-3s]", 42, "a"), "[   42|a  ]"},
        {"unsigned 64", kl::stringWithFormat("%llu", UINT64_MAX), "18446744073709551615"},
        {"bool", kl::stringWithFormat("%d", true), "1"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.actual, row.expected) << row.name;
}

TEST(StringFormat, MisuseIsLoggedAndLeavesTheConversion) {
    kl::log::ScopedCapture capture;
    struct Row {
        const char* name;
        std::string actual;
        std::string expected;
    };
    const Row rows[] = {
        {"missing argument", kl::stringWithFormat("a %@ b %d", std::string("x")), "a x b %d"},
        {"number for a string", kl::stringWithFormat("%s", 5), "%s"},
        {"string for a number", kl::stringWithFormat("%d", "five"), "%d"},
        {"integer for a real", kl::stringWithFormat("%f", 3), "%f"},
        {"position zero", kl::stringWithFormat("%0$@", 1), "%0$@"},
        {"unknown conversion", kl::stringWithFormat("%k", 1), "%k"},
        {"incomplete", kl::stringWithFormat("50%", 1), "50%"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.actual, row.expected) << row.name;
    EXPECT_EQ(capture->recordsWithTag("StringFormat").size(), std::size(rows));
}

} // namespace
