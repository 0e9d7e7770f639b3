#pragma once

#include "report.h"

#include <QString>
#include <QtGlobal>

namespace kelvor {

// The name a connection bears until its DTU registers.
inline constexpr QStringView kUnnamedDtu = u"NO NAME";

// A measurement report as the station received it: what every consumer of reports (history,
// site view, alarms, forwarding) is handed.
struct ReceivedReport {
    QString dtu;              // the name its connection bore (kUnnamedDtu before registering)
    MeasurementReport report; // decoded; only the first `report.total` records hold readings
    qint64 receivedMs = 0;    // when it arrived: UTC, milliseconds since 1970-01-01
};

} // namespace kelvor
