#pragma once

#include "measurement/report.h"

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>

namespace kelvor::history {

// The readings of a report as the history keeps them: for each record in order, five
// zigzag LEB128 varints — (number << 1 | failed), length in mm, X, Y (thousandths of a
// degree), temperature (°C). Typical 32-sensor reports take about 300 bytes.
//
// The digest is a strong hash (BLAKE2b, 128 bits) of what makes two reports the same:
// collector, channel, date and time as sent, the total and each record. A failed reading
// counts only by its number, since a data file keeps nothing else of it ("Error"), so that
// importing a data file recognises the reports the station already stored live.
using Digest = std::array<std::uint8_t, 16>;
struct EncodedReadings {
    QByteArray readings;
    Digest digest{};
};
EncodedReadings encodeReadings(const MeasurementReport& report);

// Fills report.records from a blob; returns how many records it held, or -1 when the blob
// is cut short. failed receives each record's flag (it may be null).
int decodeReadings(QByteArrayView blob, MeasurementReport& report,
                   std::array<bool, kMaxSensors>* failed = nullptr);

// The record of one sensor number, if the blob holds it.
bool findReading(QByteArrayView blob, int number, MeasurementRecord& record, bool& failed);

} // namespace kelvor::history
