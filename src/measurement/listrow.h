#pragma once

#include "report.h"

#include <QString>

#include <array>
#include <memory>
#include <vector>

namespace kelvor {

constexpr int kListColumns = 10;

// The fields that every row of one report shares.
struct ReportHeader {
    QString date;
    QString time;
    QString collector;
    QString channel;
    int total = 0;
};

// One row of the measurement list. Its ten cell texts are derived from what it holds, so
// what the list shows and what the data files receive are always the same texts.
struct ListRow {
    std::shared_ptr<const ReportHeader> header;
    MeasurementRecord record;
};

// The rows of one report, in the order of its sensor lines, sharing one header.
std::vector<ListRow> reportRows(const MeasurementReport& report);

// The text of one cell: date, time, collector, channel, total, number, length in metres
// ("%.1f"), X and Y in degrees ("%.3f"), temperature ("%d"); the last four read "Error"
// for a failed reading.
QString cellText(const ListRow& row, int column);

// The text of a numeric cell (columns 4 to 9), which is always ASCII, written into buffer
// (at least kNumericCellBuffer bytes); returns its length.
constexpr qsizetype kNumericCellBuffer = 64;
qsizetype formatNumericCell(const ListRow& row, int column, char* buffer);

// The list's column headers, in order.
const std::array<QString, kListColumns>& listColumnHeaders();

} // namespace kelvor
