#pragma once

#include <QString>

#include <array>

namespace kelvor {

// One sensor's reading as a collector reports it.
struct MeasurementRecord {
    int number = 0;      // sensor number as reported
    int length = 0;      // cable length in millimetres
    int x = 0;           // tilt about X in thousandths of a degree
    int y = 0;           // tilt about Y in thousandths of a degree
    int temperature = 0; // whole degrees Celsius
};

// An x or y of ±88888 marks a failed reading.
constexpr int kFailedReading = 88888;
constexpr int kMaxSensors = 32;

inline bool isFailedReading(const MeasurementRecord& r)
{
    return r.x == kFailedReading || r.x == -kFailedReading || r.y == kFailedReading
        || r.y == -kFailedReading;
}

// The last report decoded; only the first `total` records are valid.
struct MeasurementReport {
    QString channel;
    QString collector;
    QString date; // as sent, e.g. "17/12/01"
    QString time; // as sent, e.g. "11:24"
    int total = 0;
    std::array<MeasurementRecord, kMaxSensors> records{};
};

// How many records of a report hold readings: its total, within 0 and kMaxSensors.
inline int recordCount(const MeasurementReport& report)
{
    return report.total < 0 ? 0 : report.total > kMaxSensors ? kMaxSensors : report.total;
}

} // namespace kelvor
