#pragma once

#include "measurement/report.h"

#include <QRandomGenerator>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace kelvor::analysis {

// The demonstration site of `kelvor demo` and `dtu-sim --history` / `--site`: four boreholes
// of tilt sensors reading every 30 minutes, each through a DTU of its own. Three stand still
// within a little noise; one has a shear plane at about 9 m that creeps 0.2 mm a day and
// speeds up in the last week of the history; one DTU went silent the day before the history
// ends. Readings are a function of time, so the history and the live readings that follow it
// tell the same story.
namespace demosite {

struct Borehole {
    QString dtu;
    QString collector;
    QString channel;
    int sensors = 0;
    int lengthMm = 0;     // between two sensors
    bool shear = false;   // the moving one
    bool silent = false;  // its DTU went silent a day before the end
    quint32 seed = 0;     // of its resting tilts
};

const std::vector<Borehole>& boreholes();

inline constexpr qint64 kReadingMs = 30 * 60 * 1000;
inline constexpr qint64 kDayMs = 24 * 60 * 60 * 1000;
// The share of readings that fail (±88888).
inline constexpr double kFailedShare = 0.01;
// The sensor at the shear plane (1 at the top, 1 m apart): 9 m down.
inline constexpr int kShearSensor = 9;
// The shear borehole's cumulative displacement levels (mm): alert and alarm passed by the end
// of a 90-day history, action not.
inline constexpr double kShearAlert = 15;
inline constexpr double kShearAlarm = 25;
inline constexpr double kShearAction = 50;
// The steady boreholes' levels (mm), far beyond their noise.
inline constexpr double kSteadyAlert = 10;
inline constexpr double kSteadyAlarm = 20;
inline constexpr double kSteadyAction = 40;
// Silence longer than three missed readings raises "no data".
inline constexpr double kExpectedIntervalMinutes = 90;

// How far the shear plane has moved (mm) at atMs, the history ending at endMs: 0.2 mm a day
// from 90 days before the end, and faster from 7 days before it (3 mm a day at the end);
// after the end on at the end's speed.
double shearMm(qint64 atMs, qint64 endMs);

// Whether the borehole reads at atMs (its DTU silent from a day before the end on).
bool reads(const Borehole& borehole, qint64 atMs, qint64 endMs);

// One reading of the borehole at atMs as its collector reports it: lengths in mm, tilts in
// thousandths of a degree (resting within ±1.5°, noise of a few thousandths, the shear plane's
// movement along X), temperatures in whole degrees from 10 to 20 °C, and a kFailedShare of
// failed readings. Date and time are the collector's clock (local time, dd/MM/yy and HH:mm).
MeasurementReport reading(const Borehole& borehole, qint64 atMs, qint64 endMs, QRandomGenerator& noise);

} // namespace demosite
} // namespace kelvor::analysis
