/*
 * Derives a font's units from its letter widths and line height, and places widgets in those
 * units.
 */
#include "dialogunits.h"

#include <QApplication>
#include <QFontMetrics>
#include <QWidget>

namespace kelvor {

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int width = metrics.horizontalAdvance(alphabet);
    // width / 26 is twice the mean width of the 52 letters, and halving with +1 rounds it: 182 px
    // gives 7, then (7 + 1) / 2 = 4.
    m_cx = (width / 26 + 1) / 2;
    m_cy = metrics.height();
    // A machine without any font gives zero metrics; keep the windows usable there.
    if (m_cx <= 0)
        m_cx = 6;
    if (m_cy <= 0)
        m_cy = 13;
}

void DialogUnits::place(QWidget* widget, int left, int top, int width, int height) const
{
    widget->setGeometry(rect(left, top, width, height));
}

QFont dialogFont(int pointSize)
{
    // Starts from the application font, so only the point size changes.
    QFont font = QApplication::font();
    font.setPointSize(pointSize);
    return font;
}

} // namespace kelvor
