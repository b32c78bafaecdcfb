// The look of the station's windows: the dialog font and the banner font (both with a family that has the Chinese
// glyphs of the window's texts), the mapping of dialog units to pixels, and the program icon.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QRect>
#include <QSize>
#include <QString>

namespace pos_ui {

// Families tried in order: Latin text from DejaVu, Chinese text from WenQuanYi Micro Hei.
QFont DialogFont();
// The banner: 30 points, a font with Chinese glyphs first.
QFont BannerFont();
// The smallest font that a text is shrunk to.
constexpr qreal kSmallestPointSize = 8.0;
// The font shrunk from its own size in half points, down to kSmallestPointSize at least, until text fits room on
// one line.
QFont FontToFit(QFont font, const QString& text, const QSize& room);
// The grid lines of the download list.
QColor GridLineColor();
// The program icon (drawn, so it needs no file).
QIcon AppIcon();

// Dialog units of a font: horizontal units are a quarter of the font's average character width, vertical units
// an eighth of its height, as dialog templates measure them.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    int x(double dlu) const;
    int y(double dlu) const;
    QRect rect(int x, int y, int width, int height) const;
    double baseX() const { return m_baseX; }
    double baseY() const { return m_baseY; }

private:
    double m_baseX;
    double m_baseY;
};

}  // namespace pos_ui
