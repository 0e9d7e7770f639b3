#pragma once

#include "measurement/receivedreport.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace kelvor::history {

// The reports of one data file, as `kelvor import` puts them into the history.
struct DataFileContents {
    std::vector<ReceivedReport> reports; // in file order, no DTU, arrival stamp + 1 ms each
    int incomplete = 0; // reports with fewer rows than their total (cut off): left out
    int badLines = 0;   // lines that are not data-file rows: left out
};

// Reads a data file: its header lines (also where File > Save appended one more), then one
// row per sensor, consecutive rows of one report sharing date, time, collector, channel and
// total. Names are read in the wire code page; "Error" cells make a failed reading (X and Y
// 88888). The arrival time of the n-th report (from 0) is the file's time stamp plus n ms:
// the stamp of its name (YYYYMMDDhhmmss local time), else that of its second line.
// Empty with the reason when the file cannot be read or has no time stamp.
std::optional<DataFileContents> readDataFile(const QString& path, QString* error);

// The column names of a data file's rows, as the station writes them.
QStringList dataFileColumns();

} // namespace kelvor::history
