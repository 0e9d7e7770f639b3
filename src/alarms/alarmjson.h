#pragma once

#include "alarmevent.h"

#include <QByteArray>

namespace kelvor {

// An alarm event as the JSON of kelvor/<station>/<collector>/<channel>/alarm, compact:
// {"event":"raise","level":"alarm","dtu":…,"collector":…,"channel":…,"sensor":5,
//  "depth_m":4.5,"quantity":"cum_x","value":-10.412,"limit":10,"time":"…Z","operator":…,
//  "comment":…}. Unknown numbers (silence alarms have no sensor) are null; values in mm,
// mm/day or minutes of silence.
QByteArray alarmEventJson(const alarms::AlarmEvent& event);

} // namespace kelvor
