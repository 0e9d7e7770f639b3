/*
 * Generates the demo site's readings as a pure function of time, so the same moment always gives
 * the same resting state. reading() rebuilds each sensor's resting values from the borehole's
 * seed, adds the caller's noise, and spreads shearMm() over the sensors around kShearSensor.
 */
#include "demosite.h"

#include "shearmodel.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace kelvor::analysis::demosite {

const std::vector<Borehole>& boreholes()
{
    // The last field seeds the resting tilts. Only NORTH-2 shears, and only SOUTH-2 falls silent.
    static const std::vector<Borehole> site{
        {QStringLiteral("DTU-N1"), QStringLiteral("NORTH-1"), QStringLiteral("P001"), 20, 1000, false, false, 11},
        {QStringLiteral("DTU-N2"), QStringLiteral("NORTH-2"), QStringLiteral("P001"), 20, 1000, true, false, 23},
        {QStringLiteral("DTU-S1"), QStringLiteral("SOUTH-1"), QStringLiteral("P001"), 32, 500, false, false, 37},
        {QStringLiteral("DTU-S2"), QStringLiteral("SOUTH-2"), QStringLiteral("P001"), 18, 1000, false, true, 41},
    };
    return site;
}

double shearMm(qint64 atMs, qint64 endMs)
{
    constexpr double kCreep = 0.2; // mm a day
    constexpr double kSpeedUp = 0.2; // mm a day², over the last week
    // days is negative before the end and 0 after it. For example, three days before the end:
    // creep is 0.2 × 87 = 17.4, week is 4, and 0.2 × 16 = 3.2, so 20.6 mm in all.
    const double days = std::min<double>(double(atMs - endMs) / double(kDayMs), 0.0);
    const double creep = kCreep * std::max(days + 90.0, 0.0);
    const double week = std::max(days + 7.0, 0.0);
    // The value at the end is 18 + 9.8 = 27.8 mm. After the end, it grows at the ramp's final
    // slope, 0.2 + 2 × 0.2 × 7 = 3 mm a day.
    const double atEnd = kCreep * 90.0 + kSpeedUp * 49.0;
    if (atMs <= endMs)
        return creep + kSpeedUp * week * week;
    const double after = double(atMs - endMs) / double(kDayMs);
    return atEnd + (kCreep + 2 * kSpeedUp * 7.0) * after;
}

bool reads(const Borehole& borehole, qint64 atMs, qint64 endMs)
{
    return !borehole.silent || atMs <= endMs - kDayMs;
}

MeasurementReport reading(const Borehole& borehole, qint64 atMs, qint64 endMs, QRandomGenerator& noise)
{
    const QDateTime clock = QDateTime::fromMSecsSinceEpoch(atMs);
    MeasurementReport report;
    report.collector = borehole.collector;
    report.channel = borehole.channel;
    report.date = clock.toString(QStringLiteral("dd/MM/yy"));
    report.time = clock.toString(QStringLiteral("HH:mm"));
    report.total = std::clamp(borehole.sensors, 1, kMaxSensors);
    // The string as installed: every sensor's resting tilt and temperature, the same each time.
    QRandomGenerator resting(borehole.seed);
    const double shear = borehole.shear ? shearMm(atMs, endMs) : 0.0;
    for (int i = 0; i < report.total; ++i) {
        MeasurementRecord& r = report.records[size_t(i)];
        r.number = i + 1;
        r.length = borehole.lengthMm;
        // The draws from resting come in a fixed order per sensor (X, Y, warmth), so adding or
        // reordering a draw shifts every later sensor's resting values.
        const int restX = resting.bounded(-1500, 1501);
        const int restY = resting.bounded(-1500, 1501);
        // Cooler and steadier with depth: 16-19 °C near the top, 11-13 °C at the bottom.
        const int warm = resting.bounded(0, 3);
        const int restT = i < 3 ? 16 + warm : 11 + warm;
        // The plane's movement spreads over the sensor there and half as much on each side.
        const int fromPlane = std::abs(r.number - kShearSensor);
        // Sensor 9 takes half of the shear and sensors 8 and 10 take a quarter each, so the three
        // add up to the whole movement.
        const double share = fromPlane == 0 ? 0.5 : fromPlane == 1 ? 0.25 : 0.0;
        r.x = shiftedTilt(restX + noise.bounded(-3, 4), r.length, shear * share);
        r.y = restY + noise.bounded(-3, 4);
        r.temperature = std::clamp(restT + (noise.bounded(10) == 0 ? noise.bounded(-1, 2) : 0), 10, 20);
        // A failed reading replaces X or Y, picked at random, with +kFailedReading or
        // -kFailedReading.
        if (noise.generateDouble() < kFailedShare)
            (noise.bounded(2) ? r.x : r.y) = noise.bounded(2) ? kFailedReading : -kFailedReading;
    }
    return report;
}

} // namespace kelvor::analysis::demosite
