#pragma once

#include "measurement/receivedreport.h"

#include <QByteArray>
#include <QStringView>

namespace kelvor {

// A report as the JSON the broker's consumers read, compact, in this order:
// {"id":…,"dtu":…,"collector":…,"channel":…,"date":"17/12/01","time":"11:24",
//  "received":"2026-12-14T08:56:07.123Z","total":16,"sensors":[{"no":1,"length_mm":1500,
//  "x_deg":-1.234,"y_deg":0.567,"t_c":-5,"failed":false},…]}
// Names are UTF-8; a failed reading has "failed":true and null x_deg, y_deg and t_c. Only the
// first clamp(total, 0, 32) records are listed; "total" is the count as sent.
QByteArray reportJson(qint64 id, const ReceivedReport& received);

// Appends text as a JSON string, quotes included: UTF-8, with '"', '\' and control characters
// escaped.
void appendJsonString(QByteArray& out, QStringView text);

// Appends milliseconds since 1970 as ISO 8601 UTC with milliseconds and a "Z".
void appendIsoUtc(QByteArray& out, qint64 msSinceEpoch);

} // namespace kelvor
