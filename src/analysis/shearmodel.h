#pragma once

#include "measurement/receivedreport.h"

#include <QString>

#include <optional>
#include <vector>

namespace kelvor::analysis {

// A shear plane developing at one depth: with each report the sensor at the plane moves
// `mmPerReport` further along X and its two neighbours half as far. The simulator's --shear
// and the demonstration readings of the benchmarks, screenshots and tests share it.
struct ShearPlane {
    int sensor = 1;
    double mmPerReport = 0.5;
};

// "SENSOR:MM_PER_REPORT", e.g. "12:0.5"; nothing when it does not read so (sensor 1-32,
// a finite amount).
std::optional<ShearPlane> parseShearPlane(const QString& text);

// How far the plane has moved `sensor` after `reports` reports, in mm.
double shearShiftMm(const ShearPlane& plane, int sensor, int reports);

// The tilt (thousandths of a degree) whose deflection over `lengthMm` is that of `tilt`
// plus `shiftMm`, kept within ±30° so that the reading stays a plausible one.
int shiftedTilt(int tilt, int lengthMm, double shiftMm);

// `count` reports of one borehole, `stepMs` apart from `startMs`: `sensors` sensors of 1 m
// (every fifth 0.5 m), steady tilts with a little noise, the shear plane developing, and the
// sensor `failedSensor` (0: none) failing in every seventh report.
std::vector<ReceivedReport> shearReadings(const ShearPlane& plane, int sensors, int count, qint64 startMs,
                                          qint64 stepMs, int failedSensor = 0, quint32 seed = 1);

} // namespace kelvor::analysis
