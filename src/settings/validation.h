#pragma once

#include "parameters.h"

#include <QString>

#include <array>

namespace kelvor {

// One row of the sensor grid as the operator left it.
struct GridRow {
    bool checked = false;
    QString address;
    QString length; // e.g. "1.5m"
};
using SensorGrid = std::array<GridRow, kSensorsPerChannel>;

// Checks the grid in sensor order and reads each passing row into the target's slots (rows
// after a fault stay as they were): an address of digits only (or empty), a length of
// digits and at most one "." ending in "m", then no two checked sensors with the same
// address text. Returns the message of the first fault, or an empty text when all pass.
QString ReadSensorGrid(const SensorGrid& grid, ChannelParameters& target);

// The name fields: "U" (collector) or "P" (channel) followed by at most three digits.
bool isValidName(const QString& text, QChar letter);

// The interval field: empty reads 0; digits only; at most 2000.
enum class IntervalEntry { Accepted, NotDigits, OutOfRange };
IntervalEntry checkIntervalEntry(const QString& text, unsigned& value);

} // namespace kelvor
