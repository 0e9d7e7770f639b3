#pragma once

#include "platform/clock.h"
#include "ui/services.h"

namespace kelvor {

// What a window takes from its surroundings: the message boxes and file dialogs (hooked in
// tests), the clock (fixed in tests), and what the windows remember for the session.
struct WindowContext {
    DesktopServices desktop;
    Clock clock = systemClock();
    QString operatorName; // the last operator who named themselves in a window
};

} // namespace kelvor
