#pragma once

#include "Platform/Foundation/TextMeasurer.h"

namespace kl::ui {

// Widths as Qt draws them (QFontMetricsF), so that what a view measures matches what its window shows.
// A point is a pixel, as for the default measurer. Needs a QApplication (a QGuiApplication at least).
class QtTextMeasurer final : public TextMeasurer {
public:
    double widthOfString(std::string_view text, const TextAttributes& attributes) const override;
};

} // namespace kl::ui
