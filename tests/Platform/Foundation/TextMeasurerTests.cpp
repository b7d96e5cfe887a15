#include "Platform/Foundation/HarfBuzzTextMeasurer.h"
#include "tests/Support/FixedAdvanceTextMeasurer.h"

#include <cmath>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kl::HarfBuzzTextMeasurer;
using kl::TextAttributes;

TextAttributes sans(double size, int weight = 400) {
    return TextAttributes{"DejaVu Sans", size, weight};
}

TEST(HarfBuzzTextMeasurer, KnownWidthOfTheInstalledSans) {
    const HarfBuzzTextMeasurer measurer;
    EXPECT_NEAR(measurer.widthOfString("Today, 9:41 AM", sans(13)), 99.25, 0.05);
    // The narrow no-break space that dates put before AM is narrower than a space.
    EXPECT_LT(measurer.widthOfString("Today, 9:41\u202fAM", sans(13)),
              measurer.widthOfString("Today, 9:41 AM", sans(13)));
    const auto font = measurer.fontFor(sans(13));
    ASSERT_TRUE(font);
    EXPECT_EQ(font->family, "DejaVu Sans");
    EXPECT_NE(font->file.find("DejaVuSans"), std::string::npos);
}

TEST(HarfBuzzTextMeasurer, GrowsWithSizeLengthAndWeight) {
    const HarfBuzzTextMeasurer measurer;
    double previous = 0;
    for (const double size : {6.0, 9.5, 12.0, 13.0, 13.5, 24.0, 72.0}) {
        const double width = measurer.widthOfString("December 15, 2026", sans(size));
        EXPECT_GT(width, previous) << size;
        // Outlines scale linearly: no hinting in the advances.
        EXPECT_NEAR(width / size, measurer.widthOfString("December 15, 2026", sans(100)) / 100, 0.01) << size;
        previous = width;
    }
    previous = 0;
    for (const char* text : {"D", "Dec", "Dec 15", "Dec 15, 2026", "December 15, 2026"}) {
        const double width = measurer.widthOfString(text, sans(13));
        EXPECT_GT(width, previous) << text;
        previous = width;
    }
    EXPECT_GT(measurer.widthOfString("Yesterday", sans(13, 700)),
              measurer.widthOfString("Yesterday", sans(13)));
}

TEST(HarfBuzzTextMeasurer, UnknownFamilyFallsBackToAnInstalledFont) {
    const HarfBuzzTextMeasurer measurer;
    const TextAttributes unknown{"No Such Family Anywhere", 13, 400};
    const auto font = measurer.fontFor(unknown);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->family, "DejaVu Sans");
    EXPECT_DOUBLE_EQ(measurer.widthOfString("Today, 9:41 AM", unknown),
                     measurer.widthOfString("Today, 9:41 AM", sans(13)));
}

TEST(HarfBuzzTextMeasurer, NothingToMeasure) {
    const HarfBuzzTextMeasurer measurer;
    EXPECT_EQ(measurer.widthOfString("", sans(13)), 0);
    EXPECT_EQ(measurer.widthOfString("text", sans(0)), 0);
    EXPECT_EQ(measurer.widthOfString("text", sans(-5)), 0);
    EXPECT_EQ(measurer.widthOfString("text", sans(std::nan(""))), 0);
    EXPECT_EQ(measurer.widthOfString("text", sans(1e9)), 0);
    // Broken UTF-8 is measured as replacement characters, not refused.
    EXPECT_GT(measurer.widthOfString("ab\xff\xfe", sans(13)), measurer.widthOfString("ab", sans(13)));
}

TEST(HarfBuzzTextMeasurer, SameWidthsFromManyThreads) {
    const HarfBuzzTextMeasurer measurer;
    const double expected = measurer.widthOfString("Yesterday, 3:41 AM", sans(13));
    std::vector<std::future<bool>> results;
    for (int thread = 0; thread < 8; ++thread) {
        results.push_back(std::async(std::launch::async, [&measurer, expected, thread] {
            bool same = true;
            for (int i = 0; i < 50; ++i) {
                // Alternate sizes, so that threads change the shared face's size under each other.
                measurer.widthOfString("December 14, 2026", sans(10 + (i + thread) % 5));
                same = same && measurer.widthOfString("Yesterday, 3:41 AM", sans(13)) == expected;
            }
            return same;
        }));
    }
    for (auto& result : results)
        EXPECT_TRUE(result.get());
}

TEST(TextMeasurer, CurrentIsHarfBuzzUntilReplaced) {
    const TextAttributes attributes = sans(13);
    EXPECT_NEAR(kl::TextMeasurer::current()->widthOfString("Today, 9:41 AM", attributes), 99.25, 0.05);
    {
        kl::ScopedTextMeasurer fake(std::make_shared<kl::test::FixedAdvanceTextMeasurer>(10));
        EXPECT_EQ(kl::TextMeasurer::current()->widthOfString("Today, 9:41\u202fAM", attributes), 140);
        {
            kl::ScopedTextMeasurer inner(std::make_shared<kl::test::FixedAdvanceTextMeasurer>(1));
            EXPECT_EQ(kl::TextMeasurer::current()->widthOfString("abc", attributes), 3);
        }
        EXPECT_EQ(kl::TextMeasurer::current()->widthOfString("abc", attributes), 30);
    }
    EXPECT_NEAR(kl::TextMeasurer::current()->widthOfString("Today, 9:41 AM", attributes), 99.25, 0.05);
    EXPECT_EQ(attributes.description(), "DejaVu Sans 13pt weight 400");
}

} // namespace
