#include "Platform/UI/Qt/QtTextMeasurer.h"

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QString>

namespace kl::ui {

namespace {

// 72 dots per inch: a point is a pixel, whatever the screen says.
constexpr int kDotsPerMeterAt72DPI = 2835;

} // namespace

double QtTextMeasurer::widthOfString(std::string_view text, const TextAttributes& attributes) const {
    if (text.empty() || !(attributes.pointSize > 0))
        return 0;
    QFont font(QString::fromStdString(attributes.fontFamily));
    font.setPointSizeF(attributes.pointSize);
    font.setWeight(static_cast<QFont::Weight>(attributes.weight));
    // Design advances, as the default measurer has them; hinting would round each glyph.
    font.setHintingPreference(QFont::PreferNoHinting);
    QImage device(1, 1, QImage::Format_ARGB32);
    device.setDotsPerMeterX(kDotsPerMeterAt72DPI);
    device.setDotsPerMeterY(kDotsPerMeterAt72DPI);
    const QFontMetricsF metrics(font, &device);
    return metrics.horizontalAdvance(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

} // namespace kl::ui
