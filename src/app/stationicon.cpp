/*
 * Paints the station icon on a 32-unit grid, scaled to each of several pixel sizes, and gathers
 * the pixmaps into one QIcon, which picks the nearest size wherever it is shown.
 */
#include "stationicon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap drawIcon(int side)
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The 32-unit drawing maps onto any side: 16 pixels gives a scale of 0.5.
    p.scale(side / 32.0, side / 32.0);
    // Ground and borehole.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2f, 0x5d, 0x8a));
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 5, 5);
    p.setBrush(QColor(0xe8, 0xee, 0xf4));
    p.drawRect(QRectF(13, 4, 6, 25));
    // The sensor string, bending with the ground.
    QPainterPath string;
    string.moveTo(16, 5);
    string.cubicTo(16, 14, 17.5, 20, 17, 28);
    p.setPen(QPen(QColor(0xc0, 0x39, 0x2b), 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawPath(string);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xc0, 0x39, 0x2b));
    // The sensors sit at fixed fractions of the curve's length.
    for (qreal t : {0.2, 0.45, 0.7, 0.92})
        p.drawEllipse(string.pointAtPercent(t), 1.7, 1.7);
    return pixmap;
}

} // namespace

QIcon stationIcon()
{
    QIcon icon;
    for (int side : {16, 24, 32, 48, 64})
        icon.addPixmap(drawIcon(side));
    return icon;
}
