#pragma once

#include "historyreader.h"

#include <QIODevice>
#include <QString>

namespace kelvor::history {

enum class ExportFormat {
    Csv,  // the data file's rows (one per sensor) plus DTU and arrival, RFC 4180, UTF-8
    Wide, // one row per report, X and Y of each sensor in columns of their own
    Toa5, // TOA5: four header lines, then one row per report (one borehole only)
    Journal, // the alarm journal: one row per raise, clear and acknowledgement, RFC 4180, UTF-8
    Audit,   // the audit: one row per action of a person, RFC 4180, UTF-8
};

// What the TOA5 header names.
struct ExportLabels {
    QString station; // the host name
    QString version; // kelvor's version
};

// Writes the reports that pass the filter, in order of arrival, to out. False with the reason
// when the history cannot be read or out cannot be written.
bool writeExport(HistoryReader& reader, const ReportFilter& filter, ExportFormat format,
                 const ExportLabels& labels, QIODevice& out, QString* error);

} // namespace kelvor::history
