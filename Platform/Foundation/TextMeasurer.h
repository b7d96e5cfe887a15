#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kl {

// How a text will be drawn, as far as its width depends on it. Sizes are points; a point is a pixel here.
struct TextAttributes {
    std::string fontFamily = "Sans";
    double pointSize = 13;
    int weight = 400; // 100 (thin) … 400 (regular) … 700 (bold) … 900

    bool operator==(const TextAttributes&) const = default;
    std::string description() const; // "DejaVu Sans 13pt weight 400"
};

// Measures the width of a single line of text. The process has one current measurer: fonts as this machine
// draws them, unless a window back end or a test puts its own in place.
class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;

    // The advance width in points of a UTF-8 line; 0 for an empty text or a size that is not positive.
    virtual double widthOfString(std::string_view text, const TextAttributes& attributes) const = 0;

    static std::shared_ptr<const TextMeasurer> current();
    // nullptr restores the default measurer.
    static void setCurrent(std::shared_ptr<const TextMeasurer> measurer);
};

// Puts a measurer in place for the life of the scope.
class ScopedTextMeasurer {
public:
    explicit ScopedTextMeasurer(std::shared_ptr<const TextMeasurer> measurer);
    ~ScopedTextMeasurer();
    ScopedTextMeasurer(const ScopedTextMeasurer&) = delete;
    ScopedTextMeasurer& operator=(const ScopedTextMeasurer&) = delete;

private:
    std::shared_ptr<const TextMeasurer> _previous;
};

} // namespace kl
