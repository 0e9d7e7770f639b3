#pragma once

#include "measurement/receivedreport.h"

#include <QString>

namespace kelvor::test {

// A report as a DTU would send it: sensors 1..n at 1.5 m, X = -(1.000 + n + shift)°,
// Y = (0.500 + n)°, -5 °C.
inline ReceivedReport historyReport(const QString& collector, const QString& channel, const QString& time,
                                    int sensors = 3, int shift = 0, qint64 receivedMs = 0,
                                    const QString& dtu = QStringLiteral("U001"))
{
    ReceivedReport r;
    r.dtu = dtu;
    r.receivedMs = receivedMs;
    r.report.collector = collector;
    r.report.channel = channel;
    r.report.date = QStringLiteral("24/10/27");
    r.report.time = time;
    r.report.total = sensors;
    for (int i = 0; i < sensors; ++i)
        r.report.records[size_t(i)] = MeasurementRecord{i + 1, 1500, -(1000 + i + 1 + shift), 500 + i + 1, -5};
    return r;
}

} // namespace kelvor::test
