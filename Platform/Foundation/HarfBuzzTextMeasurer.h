#pragma once

#include "Platform/Foundation/TextMeasurer.h"

#include <memory>
#include <optional>
#include <string>

namespace kl {

// Widths as the installed fonts give them: fontconfig picks the font file for the attributes (an unknown
// family gets fontconfig's default), FreeType opens it at the size, HarfBuzz shapes the text, and the width
// is the sum of the glyph advances. Faces are kept open; safe to use from several threads.
class HarfBuzzTextMeasurer final : public TextMeasurer {
public:
    struct FontMatch {
        std::string file;
        int index = 0;
        std::string family;
        std::string style;
    };

    HarfBuzzTextMeasurer();
    ~HarfBuzzTextMeasurer() override;
    HarfBuzzTextMeasurer(const HarfBuzzTextMeasurer&) = delete;
    HarfBuzzTextMeasurer& operator=(const HarfBuzzTextMeasurer&) = delete;

    double widthOfString(std::string_view text, const TextAttributes& attributes) const override;

    // The font that measures text with these attributes; nullopt when the machine has no font at all.
    std::optional<FontMatch> fontFor(const TextAttributes& attributes) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace kl
