/*
 * Turns a decoded report into list rows that share one header, and gives each cell its text.
 * Numeric cells are written into a caller's buffer without allocating. Both cellText for the model
 * and the data-file writer use formatNumericCell, so the list and the files get the same digits.
 */
#include "listrow.h"

#include <charconv>
#include <cstring>

namespace kelvor {

namespace {

qsizetype formatInt(int value, char* buffer)
{
    // Any int fits in the kNumericCellBuffer bytes, so ptr always marks the end of the digits.
    return std::to_chars(buffer, buffer + kNumericCellBuffer, value).ptr - buffer;
}

// printf's "%.<decimals>f" of the single-precision quotient value / 1000.
qsizetype formatThousandths(int value, int decimals, char* buffer)
{
    // Where the quotient is exact to the digits shown (every value the sensor lines give),
    // the text is the integer's own digits; this is the hot path of every report.
    const int step = decimals == 3 ? 1 : 100;
    // Within these bounds the digits come straight from the integer. Example: x 2345 at three
    // decimals reads "2.345", length 1500 at one decimal reads "1.5", and -500 reads "-0.500".
    if (value > -1000000 && value < 1000000 && value % step == 0) {
        char* p = buffer;
        if (value < 0)
            *p++ = '-';
        const int magnitude = value < 0 ? -value : value;
        p = std::to_chars(p, buffer + kNumericCellBuffer, magnitude / 1000).ptr;
        *p++ = '.';
        const int fraction = magnitude % 1000;
        if (decimals == 3) {
            *p++ = static_cast<char>('0' + fraction / 100);
            *p++ = static_cast<char>('0' + fraction / 10 % 10);
            *p++ = static_cast<char>('0' + fraction % 10);
        } else {
            *p++ = static_cast<char>('0' + fraction / 100);
        }
        return p - buffer;
    }
    // Values off the step, or of a million or more in magnitude, go through the float quotient and
    // fixed formatting with that many decimals.
    const float quotient = static_cast<float>(value) / 1000.0f;
    return std::to_chars(buffer, buffer + kNumericCellBuffer, static_cast<double>(quotient),
                         std::chars_format::fixed, decimals)
               .ptr
        - buffer;
}

} // namespace

std::vector<ListRow> reportRows(const MeasurementReport& report)
{
    std::vector<ListRow> rows;
    const int count = recordCount(report);
    // An empty vector tells callers there is nothing to show or save.
    if (count == 0)
        return rows;
    // One header object serves every row of the report, so its four strings are not copied per
    // row.
    auto header = std::make_shared<const ReportHeader>(
        ReportHeader{report.date, report.time, report.collector, report.channel, report.total});
    rows.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        rows.push_back(ListRow{header, report.records[static_cast<size_t>(i)]});
    return rows;
}

qsizetype formatNumericCell(const ListRow& row, int column, char* buffer)
{
    const MeasurementRecord& r = row.record;
    // Only columns 6 to 9 read "Error"; the total and the number still show for a failed reading.
    if (column >= 6 && isFailedReading(r)) {
        std::memcpy(buffer, "Error", 5);
        return 5;
    }
    switch (column) {
    case 4: return formatInt(row.header->total, buffer);
    case 5: return formatInt(r.number, buffer);
    case 6: return formatThousandths(r.length, 1, buffer);
    case 7: return formatThousandths(r.x, 3, buffer);
    case 8: return formatThousandths(r.y, 3, buffer);
    case 9: return formatInt(r.temperature, buffer);
    // Columns 0 to 3 and any out-of-range column give an empty text.
    default: return 0;
    }
}

QString cellText(const ListRow& row, int column)
{
    switch (column) {
    case 0: return row.header->date;
    case 1: return row.header->time;
    case 2: return row.header->collector;
    case 3: return row.header->channel;
    default: {
        char buffer[kNumericCellBuffer];
        // Latin-1 is enough because numeric cells are plain ASCII.
        return QString::fromLatin1(buffer, formatNumericCell(row, column, buffer));
    }
    }
}

const std::array<QString, kListColumns>& listColumnHeaders()
{
    // Built once, on the first call, and shared by every later call.
    static const std::array<QString, kListColumns> headers = {
        QStringLiteral("Date"),      QStringLiteral("Time"), QStringLiteral("Collector"),
        QStringLiteral("Channel"),   QStringLiteral("Total"), QStringLiteral("NO."),
        QStringLiteral("Length(m)"), QStringLiteral("X(°)"), QStringLiteral("Y(°)"),
        QStringLiteral("T(℃)"),
    };
    return headers;
}

} // namespace kelvor
