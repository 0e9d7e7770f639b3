#pragma once

#include "report.h"

#include <QStringView>

namespace kelvor {

// Reads one sensor line by character position into a record: number (0-2), length in
// tenths of a metre (5-6, stored ×100 as millimetres), X with its sign (9, 10-14), Y with
// its sign (17, 18-22), temperature with its sign (25, 26-27). Fields cut short by the
// line's end read what is there; unreadable fields read 0. Never fails.
void DecodeSensorLine(QStringView line, MeasurementRecord& record);

// Decodes a measurement report into `report`, which keeps what an earlier report left in
// the records it does not reach. Lines 2 to 6 give channel, collector, (command), date and
// time, line 7 the total, then one sensor line per sensor. Returns whether the report goes
// on to the list: not when the text lacks "KM-INFORMATION" (nothing changes) nor when the
// total is above 32 (the header fields and total are stored, no record is).
bool DecodeMeasurementReport(QStringView text, MeasurementReport& report);

} // namespace kelvor
