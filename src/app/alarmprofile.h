#pragma once

#include "alarms/engine.h"
#include "profilewindow.h"

namespace kelvor {

// Shows a borehole that has alarm levels on the profile window as its alarms judge it: at its
// base in force, with its fixed end and chain, cumulative, and the limit lines: ±alert, ±alarm and
// ±action on X and Y, alert, alarm and action on the resultant. False when the borehole has no
// levels or no reports (the window is left as it was).
bool showAlarmLevels(ProfileWindow& window, const alarms::AlarmEngine& engine, const analysis::Borehole& borehole);

} // namespace kelvor
