#pragma once

#include "platform/clock.h"
#include "ui/services.h"

namespace kelvor {

// What a window takes from its surroundings: the message boxes and file dialogs (hooked in
// tests), the clock (fixed in tests), the station's name, and what the windows of one run
// share of the operator's choices.
struct WindowContext {
    DesktopServices desktop;
    Clock clock = systemClock();
    QString station;      // the station's name (--station), as exported plots carry it
    QString exportFolder; // where the last export went, proposed for the next; empty: none yet
    QString operatorName; // the last operator who named themselves in a window
};

} // namespace kelvor
