#pragma once

#include "platform/clock.h"
#include "ui/services.h"

namespace kelvor {

// What a window takes from its surroundings: the message boxes and file dialogs (hooked in
// tests) and the clock (fixed in tests).
struct WindowContext {
    DesktopServices desktop;
    Clock clock = systemClock();
};

} // namespace kelvor
