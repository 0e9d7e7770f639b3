#pragma once

#include <QSize>

class QWidget;

namespace kelvor {

// Sizes a new top-level window and puts it whole on a screen: the owner's screen (else the
// primary one), centred over the owner (else the screen), `wanted` big (or its size hint) but
// at least its minimum and never more than the screen's free area, with room for the window
// manager's frame. A window opened from a small laptop screen is not cut off at its edge.
void placeWindow(QWidget* window, QSize wanted = {}, const QWidget* owner = nullptr);

} // namespace kelvor
