#pragma once

#include "alarmevent.h"

#include <QByteArray>

#include <optional>

namespace kelvor {

// An alarm event as the JSON of kelvor/<station>/<collector>/<channel>/alarm, compact:
// {"event":"raise","level":"alarm","dtu":…,"collector":…,"channel":…,"sensor":5,
//  "depth_m":4.5,"quantity":"cum_x","value":-10.412,"limit":10,"time":"…Z","operator":…,
//  "comment":…,"estimated":false}. Unknown numbers (silence alarms have no sensor) are null; values in mm,
// mm/day or minutes of silence; estimated: raised on an estimated value (and its acknowledgement).
// Exact: the numbers as they are held (17 significant digits) rather than to 3 decimals, for
// an event that waits to be run, so that it is read back as it was.
QByteArray alarmEventJson(const alarms::AlarmEvent& event, bool exact = false);

// The event back from that JSON (to the millisecond): how the alarm program's events wait in
// the outbox. Nothing when it is not such JSON, or names an event or level this kelvor does
// not know.
std::optional<alarms::AlarmEvent> alarmEventFromJson(const QByteArray& json);

} // namespace kelvor
