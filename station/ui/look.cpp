/*
 * Supplies the station windows' shared look: fonts with fallback families, a text-fitting shrink,
 * the grid colour, a program icon painted at four sizes, and dialog units measured from a font.
 * DialogUnits is built once per font, and its x, y and rect then turn dialog-template coordinates
 * into pixels.
 */
#include "station/ui/look.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QPixmap>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace pos_ui {

QFont DialogFont()
{
    QFont font;
    font.setFamilies(QStringList{"DejaVu Sans", "WenQuanYi Micro Hei", "Noto Sans CJK SC"});
    font.setPointSize(9);
    return font;
}

QFont BannerFont()
{
    QFont font;
    font.setFamilies(QStringList{"WenQuanYi Micro Hei", "Noto Sans CJK SC", "DejaVu Sans"});
    font.setPointSize(30);
    return font;
}

QFont FontToFit(QFont font, const QString& text, const QSize& room)
{
    // Each pass measures the font as it stands and stops once the text fits. Otherwise the font
    // drops half a point, but never below the smallest size. Starting from 9 points with no fit,
    // the font goes to 8.5 and then 8, and 8 is returned without being measured. A font at or
    // below 8 points comes back unchanged.
    for (qreal size = font.pointSizeF(); size > kSmallestPointSize; size -= 0.5) {
        const QFontMetrics metrics(font);   // whole pixels, as the widgets lay out text
        if (metrics.horizontalAdvance(text) <= room.width() && metrics.height() <= room.height())
            break;
        font.setPointSizeF(std::max(kSmallestPointSize, size - 0.5));
    }
    return font;
}

QColor GridLineColor()
{
    return QColor(208, 208, 208);
}

QIcon AppIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(0, 90, 170));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(0, 0, size, size), size / 6.0, size / 6.0);
        // A terminal's screen and keypad.
        painter.setBrush(QColor(255, 215, 0));
        painter.drawRect(QRectF(size * 0.22, size * 0.14, size * 0.56, size * 0.3));
        painter.setBrush(Qt::white);
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                painter.drawRect(QRectF(size * (0.22 + 0.2 * col), size * (0.52 + 0.13 * row), size * 0.16,
                                        size * 0.09));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetricsF metrics(font);
    const double average =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0;
    // When the metrics report no width or no height, the defaults 7 and 16 keep every unit above
    // zero.
    m_baseX = average > 0 ? average : 7.0;
    m_baseY = metrics.height() > 0 ? metrics.height() : 16.0;
}

int DialogUnits::x(double dlu) const
{
    // The result is rounded to the nearest pixel, with halves rounded away from zero. With baseX
    // 7, x(14) is 24.5 and becomes 25.
    return static_cast<int>(std::lround(dlu * m_baseX / 4.0));
}

int DialogUnits::y(double dlu) const
{
    return static_cast<int>(std::lround(dlu * m_baseY / 8.0));
}

QRect DialogUnits::rect(int left, int top, int width, int height) const
{
    const int l = x(left);
    const int t = y(top);
    // Both edges are rounded and the size is taken from their difference, so rectangles that touch
    // in dialog units still touch in pixels. With baseX 7, left 42 and width 114 give 74 and 273,
    // so the width is 199.
    return QRect(l, t, x(left + width) - l, y(top + height) - t);
}

}  // namespace pos_ui
