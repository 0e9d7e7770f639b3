#pragma once

#include "measurement/receivedreport.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace kelvor::history {

// A part of a data file that reading leaves out: a line that is no row, or the rows of a
// report cut short.
struct LeftOut {
    qint64 firstLine = 0; // counted from 1
    qint64 lastLine = 0;
    QString why;
};

// What reading a data file found besides its reports.
struct DataFileSummary {
    static constexpr int kNamedLeftOut = 10;

    qint64 reports = 0;      // complete reports handed over
    qint64 untimed = 0;      // of those, reports whose date or time could not be read
    qint64 incomplete = 0;   // reports with fewer rows than their total (cut off): left out
    qint64 badLines = 0;     // lines that are not data-file rows: left out
    qint64 leftOutLines = 0; // the lines of both
    std::vector<LeftOut> leftOut; // the first kNamedLeftOut of them in the file, in file order
};

// Gets each complete report in file order; false stops the reading.
using ReportVisitor = std::function<bool(const ReceivedReport& report)>;

// Reads a data file line by line, never holding more than a line and a report of it: its
// header lines (also where File > Save appended one more), then one row per sensor,
// consecutive rows of one report sharing date, time, collector, channel and total. Names are
// read in the wire code page; "Error" cells make a failed reading (X and Y 88888). A report's
// arrival time is its own date and time, as the collector's clock gave them (reportTimeMs),
// the reports of one minute a millisecond apart in file order. A report whose date or time
// cannot be read, the n-th of the file (from 0), takes the file's time stamp plus n ms: the
// stamp of its name (YYYYMMDDhhmmss local time), else that of its second line; it is counted
// as untimed.
// Empty with the reason when the file is not a regular file or cannot be read, does not begin
// with the header, or has no time stamp; the reports before a read error have been handed on.
std::optional<DataFileSummary> readDataFile(const QString& path, const ReportVisitor& visit, QString* error);

// Reads the end of a data file, from the first line that begins in its last `bytes` bytes,
// so that a long file costs no more than a short one. The rows of the first report there
// are passed over, as it may have begun before. Reports arrive with an arrival time of 0 for
// the caller to set; line numbers count from the first line read.
std::optional<DataFileSummary> readDataFileTail(const QString& path, qint64 bytes, const ReportVisitor& visit,
                                                QString* error);

// The local time a collector's date and time name, in ms since 1970 (UTC): dates dd/MM/yy
// (20yy) or dd/MM/yyyy, times HH:mm or HH:mm:ss. Nothing when they do not read so.
std::optional<qint64> reportTimeMs(const QString& date, const QString& time);

// The column names of a data file's rows, as the station writes them.
QStringList dataFileColumns();

} // namespace kelvor::history
