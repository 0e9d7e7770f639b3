/*
 * Simulates a borehole chain of tilt sensors with a shear plane growing at one sensor, to produce
 * demonstration readings. parseShearPlane turns the "SENSOR:MM" text into a ShearPlane.
 * shearReadings then builds each report: shearShiftMm gives how far the plane has carried each
 * sensor after k reports, and shiftedTilt turns that displacement into an X tilt over the sensor's
 * length. All randomness comes from one QRandomGenerator seeded by the caller, so the same
 * arguments give the same readings.
 */
#include "shearmodel.h"

#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelvor::analysis {

std::optional<ShearPlane> parseShearPlane(const QString& text)
{
    // Exactly one colon is accepted: "12:0.5" gives sensor 12 and 0.5 mm per report, while "12" or
    // "12:0.5:1" gives nothing.
    const QStringList parts = text.split(u':');
    if (parts.size() != 2)
        return std::nullopt;
    bool okSensor = false;
    bool okMm = false;
    const ShearPlane plane{parts[0].toInt(&okSensor), parts[1].toDouble(&okMm)};
    // The amount may be zero or negative; only an unreadable or non-finite amount, or a sensor
    // outside 1..kMaxSensors, is refused.
    if (!okSensor || !okMm || plane.sensor < 1 || plane.sensor > kMaxSensors || !std::isfinite(plane.mmPerReport))
        return std::nullopt;
    return plane;
}

double shearShiftMm(const ShearPlane& plane, int sensor, int reports)
{
    const int distance = std::abs(sensor - plane.sensor);
    // With the plane at sensor 12, 0.5 mm per report and 10 reports, sensor 12 has moved 5 mm,
    // sensors 11 and 13 have moved 2.5 mm, and every other sensor 0.
    const double weight = distance == 0 ? 1.0 : distance == 1 ? 0.5 : 0.0;
    return weight * plane.mmPerReport * reports;
}

int shiftedTilt(int tilt, int lengthMm, double shiftMm)
{
    constexpr double kDegree = std::numbers::pi / 180.0;
    constexpr double kLimit = 30.0; // degrees
    // A length of zero or less would divide by zero, so the tilt is returned unchanged.
    if (lengthMm <= 0)
        return tilt;
    // The sine of the tilt is the deflection per unit length, so adding shiftMm / lengthMm adds
    // the shift. For tilt 0, length 1000 and a 5 mm shift the sine is 0.005, about 0.2865°, which
    // is returned as 286.
    const double sine = std::sin(tilt / 1000.0 * kDegree) + shiftMm / lengthMm;
    // Clamping keeps asin defined when a large shift pushes the sine past ±1.
    const double degrees = std::asin(std::clamp(sine, -1.0, 1.0)) / kDegree;
    return static_cast<int>(std::lround(std::clamp(degrees, -kLimit, kLimit) * 1000.0));
}

std::vector<ReceivedReport> shearReadings(const ShearPlane& plane, int sensors, int count, qint64 startMs,
                                          qint64 stepMs, int failedSensor, quint32 seed)
{
    QRandomGenerator random(seed);
    // Keeps the sensor count within 0..kMaxSensors, so the record index i below never reaches
    // kMaxSensors.
    sensors = std::clamp(sensors, 0, kMaxSensors);
    std::vector<std::pair<int, int>> steady; // each sensor's resting tilt
    for (int i = 0; i < sensors; ++i)
        steady.emplace_back(random.bounded(-1500, 1501), random.bounded(-1500, 1501));
    std::vector<ReceivedReport> out;
    // A negative count reserves nothing, and the loop then returns an empty vector.
    out.reserve(static_cast<size_t>(std::max(0, count)));
    for (int k = 0; k < count; ++k) {
        ReceivedReport r;
        r.dtu = QStringLiteral("U001");
        r.receivedMs = startMs + k * stepMs;
        r.report.collector = QStringLiteral("U001");
        r.report.channel = QStringLiteral("P001");
        r.report.total = sensors;
        for (int i = 0; i < sensors; ++i) {
            MeasurementRecord& m = r.report.records[static_cast<size_t>(i)];
            m.number = i + 1;
            m.length = (i + 1) % 5 == 0 ? 500 : 1000;
            // Noise is −2..2 thousandths of a degree; report k carries k reports of shift, so the
            // first report has none.
            m.x = shiftedTilt(steady[static_cast<size_t>(i)].first + random.bounded(-2, 3), m.length,
                              shearShiftMm(plane, m.number, k));
            m.y = steady[static_cast<size_t>(i)].second + random.bounded(-2, 3);
            m.temperature = 12;
            // Sensor numbers start at 1, so failedSensor 0 never matches; k % 7 == 6 marks the
            // 7th, 14th, … report.
            if (m.number == failedSensor && k % 7 == 6)
                m.x = kFailedReading;
        }
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace kelvor::analysis
