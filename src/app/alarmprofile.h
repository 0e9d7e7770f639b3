#pragma once

#include "alarms/engine.h"
#include "profilewindow.h"

namespace kelvor {

// The limit lines of a borehole's alarm levels: ±alert, ±alarm and ±action on X and Y (a limit
// holds for |cumulative X| and |Y|), alert, alarm and action on the resultant, each in its
// level's colour and named on the line. None for a borehole without levels.
ProfileWindow::LimitLines alarmLimitLines(const alarms::BoreholeLevels* levels);
// Where a profile window takes the limit lines of the borehole it shows: the levels in force.
// The engine must outlive the window.
ProfileWindow::LimitSource alarmLimitSource(const alarms::AlarmEngine& engine);

// Shows a borehole that has alarm levels on the profile window as its alarms judge it: at its
// base in force, with its fixed end and chain, cumulative, and the limit lines of the borehole
// shown. False when the borehole has no levels or no reports (the window is left as it was).
bool showAlarmLevels(ProfileWindow& window, const alarms::AlarmEngine& engine, const analysis::Borehole& borehole);

} // namespace kelvor
