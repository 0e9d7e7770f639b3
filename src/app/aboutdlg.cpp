/*
 * Builds a fixed-size about box laid out in dialog units. DialogUnits converts each unit rectangle
 * to pixels from the dialog's own font, so setFont has to come before the units are made. An icon,
 * two text labels and a default button that accepts the dialog are each placed through du.place.
 */
#include "aboutdlg.h"

#include "ui/controls.h"
#include "ui/dialogunits.h"

#include <QLabel>
#include <QPushButton>

#include <algorithm>

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("关于 QRM-TL600"));
    setFont(kelvor::dialogFont(9));
    const kelvor::DialogUnits du(font());
    setFixedSize(du.x(170), du.y(62));

    auto* icon = new QLabel(this);
    du.place(icon, 14, 14, 20, 20);
    // The icon stays square at the smaller of the two converted sides, so it fits its 20 × 20 unit
    // cell without stretching.
    const int side = std::min(du.x(20), du.y(20));
    icon->setPixmap(windowIcon().pixmap(side, side));

    auto* version = new QLabel(QStringLiteral("QRM-TL600 V1.0"), this);
    du.place(version, 42, 14, 114, 8);
    auto* maker = new QLabel(QStringLiteral("Kelvor monitoring station"), this);
    du.place(maker, 42, 26, 114, 8);

    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    kelvor::setControlId(ok, 1, QStringLiteral("确定"));
    ok->setDefault(true);
    du.place(ok, 113, 41, 50, 14);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
