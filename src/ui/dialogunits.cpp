/*
 * Turns dialog-template units into pixels from one font's metrics and builds fixed-size dialog
 * layouts. DialogUnits measures the font once; fixedDialogClient then sizes a client widget under
 * the menu bar from those units.
 */
#include "dialogunits.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QMenuBar>
#include <QVBoxLayout>
#include <QWidget>

namespace kelvor {

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int width = metrics.horizontalAdvance(alphabet);
    // The 52 letters' width over 26 is twice the average character width; adding 1 and halving
    // rounds it. For example, 364 px gives 14, then 7.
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

QWidget* fixedDialogClient(QDialog* dialog, QMenuBar* menu, const DialogUnits& du, int width, int height)
{
    auto* client = new QWidget(dialog);
    client->setFixedSize(du.x(width), du.y(height));
    // The layout belongs to the dialog itself, so its fixed-size constraint fixes the dialog's
    // size around the client and the menu bar.
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setMenuBar(menu);
    layout->addWidget(client);
    layout->setSizeConstraint(QLayout::SetFixedSize); // fixed size: no maximising, no resizing
    return client;
}

QFont dialogFont(int pointSize)
{
    QFont font = QApplication::font();
    font.setPointSize(pointSize);
    return font;
}

} // namespace kelvor
