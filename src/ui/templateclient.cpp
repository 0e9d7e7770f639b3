/*
 * Makes the client widget of a resizable dialog that remembers its template size in pixels. On
 * each resize it moves or stretches the registered child widgets by however much the window now
 * exceeds that size. A widget must already sit at its template position when it is anchored,
 * because that geometry is what every resize starts from.
 */
#include "templateclient.h"

#include <QDialog>
#include <QMenuBar>
#include <QResizeEvent>
#include <QStatusBar>
#include <QVBoxLayout>

namespace kelvor {

TemplateClient::TemplateClient(QDialog* dialog, QMenuBar* menu, QStatusBar* statusBar, const DialogUnits& du,
                               int width, int height)
    : QWidget(dialog)
    , m_template(du.x(width), du.y(height))
{
    setMinimumSize(m_template);
    resize(m_template);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setMenuBar(menu);
    // Stretch 1 gives the client all the extra height, so the status bar keeps its own height.
    layout->addWidget(this, 1);
    if (statusBar)
        layout->addWidget(statusBar);
}

void TemplateClient::anchor(QWidget* widget, int anchors)
{
    // The current geometry is stored, and each resize recomputes from it. Geometry set on the
    // widget after this is overwritten at the next resize.
    m_anchored.push_back({widget, widget->geometry(), anchors});
}

void TemplateClient::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The growth never goes below zero, so controls never move left or up of their template
    // places. For example, a 400 px template in a 460 px window gives 60: MoveRight shifts by 60,
    // and StretchRight widens by 60.
    const int grownX = std::max(0, width() - m_template.width());
    const int grownY = std::max(0, height() - m_template.height());
    for (const Anchored& a : m_anchored) {
        QRect r = a.placed;
        if (a.anchors & MoveRight)
            r.translate(grownX, 0);
        if (a.anchors & MoveDown)
            r.translate(0, grownY);
        if (a.anchors & StretchRight)
            r.setWidth(r.width() + grownX);
        if (a.anchors & StretchDown)
            r.setHeight(r.height() + grownY);
        a.widget->setGeometry(r);
    }
}

} // namespace kelvor
