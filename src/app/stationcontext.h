#pragma once

#include "platform/clock.h"
#include "platform/moduledir.h"
#include "ui/services.h"

#include <QString>

#include <functional>

namespace kelvor {

// What the station's windows take from their surroundings. The application passes the
// real ones; tests pass a fixed clock, a temporary module folder and dialog hooks.
struct StationContext {
    DesktopServices desktop;
    Clock clock = systemClock();
    QString moduleDirectory = GetModuleDirectory();
    int replyTimeoutMs = 5000; // how long a command waits for its reply
    // Where one line per event goes when the station runs with --log; null: no log.
    std::function<void(const QString& line)> log;
};

} // namespace kelvor
