/*
 * Measures text by choosing a font with fontconfig, opening it with FreeType and shaping with
 * HarfBuzz. widthOfString runs start, match and fontAt in that order, each needing the one before,
 * and falls back to an estimate when they yield no font. The public methods hold Impl's mutex for
 * the whole call, because the caches, the size set on each face and the single shaping buffer are
 * shared. Impl's own methods take no lock and expect the caller to hold it.
 */
#include "Platform/Foundation/HarfBuzzTextMeasurer.h"

#include "Platform/Log/KLLog.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <algorithm>
#include <climits>
#include <cmath>
#include <hb-ft.h>
#include <hb.h>
#include <map>
#include <mutex>
#include <utility>

namespace kl {

namespace {

// Without any font the width is a guess: an average advance of 0.6 em per character.
constexpr double kFallbackAdvancePerEm = 0.6;

double estimatedWidth(std::string_view text, double size) {
    size_t codePoints = 0;
    for (const unsigned char c : text) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "é" is two
        // bytes but one code point, so at size 10 it is estimated at 6.
        if ((c & 0xc0) != 0x80)
            ++codePoints;
    }
    return static_cast<double>(codePoints) * size * kFallbackAdvancePerEm;
}

// An entry with a null font records a file that could not be opened. The size is the one last set
// on the face, in 1/64 point, and 0 before the first.
struct OpenFace {
    hb_font_t* font = nullptr; // owns the FreeType face
    FT_Face face = nullptr;
    FT_F26Dot6 size = 0;
};

} // namespace

struct HarfBuzzTextMeasurer::Impl {
    std::mutex mutex;
    bool started = false;
    FcConfig* config = nullptr;
    FT_Library library = nullptr;
    hb_buffer_t* buffer = nullptr;
    std::map<std::pair<std::string, int>, std::optional<FontMatch>> matches; // by family and weight
    std::map<std::pair<std::string, int>, OpenFace> faces;                   // by file and index
    bool reportedNoFont = false;

    // Fonts go before the library: FT_Done_FreeType frees the faces still open, and the fonts
    // would then release dead ones. Entries without a font are harmless, as hb_font_destroy
    // accepts null.
    ~Impl() {
        for (auto& [key, face] : faces)
            hb_font_destroy(face.font);
        if (buffer)
            hb_buffer_destroy(buffer);
        if (library)
            FT_Done_FreeType(library);
        if (config)
            FcConfigDestroy(config);
    }

    // Loading fontconfig's configuration scans the fonts: done on first use, not at construction.
    bool start() {
        // Starting is tried once; after a failure later calls return false without another scan or
        // log line.
        if (started)
            return config && library && buffer;
        started = true;
        config = FcInitLoadConfigAndFonts();
        if (FT_Init_FreeType(&library) != 0)
            library = nullptr;
        buffer = hb_buffer_create();
        // hb_buffer_create does not return null when memory runs out but an inert buffer, hence
        // this check.
        if (!hb_buffer_allocation_successful(buffer)) {
            hb_buffer_destroy(buffer);
            buffer = nullptr;
        }
        if (!config || !library || !buffer)
            KLLog::error("TextMeasurer",
                         "Fontconfig, FreeType or HarfBuzz could not start; widths are estimates");
        return config && library && buffer;
    }

    // Needs a successful start. The reference points into the map and stays valid as entries are
    // added; a failed match is stored too, so it is not searched for again.
    const std::optional<FontMatch>& match(const TextAttributes& attributes) {
        // Clamped before the key is made, so that weights 0 and 1 share one entry.
        const int weight = std::clamp(attributes.weight, 1, 1000);
        const auto key = std::make_pair(attributes.fontFamily, weight);
        if (auto found = matches.find(key); found != matches.end())
            return found->second;
        std::optional<FontMatch> result;
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY,
                           reinterpret_cast<const FcChar8*>(attributes.fontFamily.c_str()));
        // Fontconfig has a weight scale of its own: OpenType 400 becomes 80 there.
        FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
        FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
        // Both substitutions must come before FcFontMatch, which expects a pattern completed by
        // the configuration's rules and the defaults.
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult outcome = FcResultNoMatch;
        FcPattern* matched = FcFontMatch(config, pattern, &outcome);
        FcChar8* file = nullptr;
        if (matched && outcome == FcResultMatch &&
            FcPatternGetString(matched, FC_FILE, 0, &file) == FcResultMatch) {
            FontMatch font;
            // The strings fontconfig hands out belong to the matched pattern, so they are copied
            // before it is destroyed below.
            font.file = reinterpret_cast<const char*>(file);
            FcPatternGetInteger(matched, FC_INDEX, 0, &font.index);
            FcChar8* text = nullptr;
            if (FcPatternGetString(matched, FC_FAMILY, 0, &text) == FcResultMatch)
                font.family = reinterpret_cast<const char*>(text);
            if (FcPatternGetString(matched, FC_STYLE, 0, &text) == FcResultMatch)
                font.style = reinterpret_cast<const char*>(text);
            result = std::move(font);
        }
        if (matched)
            FcPatternDestroy(matched);
        FcPatternDestroy(pattern);
        return matches.emplace(key, std::move(result)).first->second;
    }

    // The face of a font file, set to the size; null when FreeType cannot open it or use the size.
    hb_font_t* fontAt(const FontMatch& match, double pointSize) {
        const auto key = std::make_pair(match.file, match.index);
        auto found = faces.find(key);
        if (found == faces.end()) {
            FT_Face face = nullptr;
            if (FT_New_Face(library, match.file.c_str(), match.index, &face) != 0) {
                KLLog::error("TextMeasurer", "FreeType cannot open the font " + match.file);
                // Remembered as unusable, so the file is opened and reported only once.
                faces.emplace(key, OpenFace{});
                return nullptr;
            }
            OpenFace open;
            open.face = face;
            open.font = hb_ft_font_create_referenced(face);
            FT_Done_Face(face); // the HarfBuzz font holds its own reference
            found = faces.emplace(key, open).first;
        }
        OpenFace& open = found->second;
        if (!open.font)
            return nullptr;
        // FreeType takes sizes in 1/64 point: 12.5 becomes 800.
        const auto size = static_cast<FT_F26Dot6>(std::lround(pointSize * 64));
        // One face serves all sizes of its file, so it is resized whenever the size differs from
        // the last one used.
        if (size != open.size) {
            // 72 dpi: a point is a pixel.
            if (FT_Set_Char_Size(open.face, 0, size, 72, 72) != 0)
                return nullptr;
            // HarfBuzz keeps its own scale taken from the face; without this call it would go on
            // shaping at the old size.
            hb_ft_font_changed(open.font);
            open.size = size;
        }
        return open.font;
    }
};

HarfBuzzTextMeasurer::HarfBuzzTextMeasurer()
    : _impl(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
HarfBuzzTextMeasurer::~HarfBuzzTextMeasurer() = default;

std::optional<HarfBuzzTextMeasurer::FontMatch>
HarfBuzzTextMeasurer::fontFor(const TextAttributes& attributes) const {
    std::lock_guard lock(_impl->mutex);
    if (!_impl->start())
        return std::nullopt;
    // The result is copied out before the lock is released.
    return _impl->match(attributes);
}

double HarfBuzzTextMeasurer::widthOfString(std::string_view text, const TextAttributes& attributes) const {
    const double size = attributes.pointSize;
    // Sizes beyond FreeType's reach (16384 pixels and up) are not text a window shows.
    if (text.empty() || !std::isfinite(size) || size <= 0 || size >= 16384)
        return 0;
    std::lock_guard lock(_impl->mutex);
    hb_font_t* font = nullptr;
    if (_impl->start()) {
        if (const auto& match = _impl->match(attributes))
            font = _impl->fontAt(*match, size);
    }
    if (!font) {
        // Reported once per measurer, not for each text or font that fails later.
        if (!_impl->reportedNoFont) {
            _impl->reportedNoFont = true;
            KLLog::error("TextMeasurer",
                         "No usable font for " + attributes.description() + "; widths are estimates");
        }
        return estimatedWidth(text, size);
    }
    hb_buffer_t* buffer = _impl->buffer;
    // Clears the previous text along with its direction and script, which would otherwise carry
    // over.
    hb_buffer_reset(buffer);
    const int length = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
    hb_buffer_add_utf8(buffer, text.data(), length, 0, length);
    // Shaping needs a direction, script and language; they are derived from the text itself.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    int64_t advance = 0;
    for (unsigned i = 0; i < count; ++i)
        advance += positions[i].x_advance;
    // Advances are in 1/64 pixel, so a sum of 1930 gives 30.15625.
    return std::abs(static_cast<double>(advance)) / 64.0;
}

} // namespace kl
