#include "placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace kelvor {

void placeWindow(QWidget* window, QSize wanted, const QWidget* owner)
{
    QScreen* screen = owner ? owner->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!wanted.isValid())
        wanted = window->sizeHint();
    wanted = wanted.expandedTo(window->minimumSizeHint()).expandedTo(window->minimumSize());
    if (!screen) {
        window->resize(wanted);
        return;
    }
    const QRect area = screen->availableGeometry();
    // The frame comes from the window manager once the window is shown; until then, keep
    // room for a usual title bar and border.
    QMargins frame(window->geometry().left() - window->frameGeometry().left(),
                   window->geometry().top() - window->frameGeometry().top(),
                   window->frameGeometry().right() - window->geometry().right(),
                   window->frameGeometry().bottom() - window->geometry().bottom());
    if (frame.isNull() && !window->isVisible())
        frame = QMargins(4, 32, 4, 4);
    const QSize room(area.width() - frame.left() - frame.right(), area.height() - frame.top() - frame.bottom());
    window->resize(wanted.boundedTo(room));
    const QSize size = window->size(); // no less than its minimum, which may not fit
    const QPoint centre = owner ? owner->frameGeometry().center() : area.center();
    const int width = size.width() + frame.left() + frame.right();
    const int height = size.height() + frame.top() + frame.bottom();
    // Its left and top edges stay on the screen even when nothing else does.
    const int x = std::max(area.left(), std::min(centre.x() - width / 2, area.left() + area.width() - width));
    const int y = std::max(area.top(), std::min(centre.y() - height / 2, area.top() + area.height() - height));
    window->move(x, y); // move() places the frame's corner
}

} // namespace kelvor
