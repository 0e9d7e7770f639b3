#pragma once

#include "listrow.h"

#include <QByteArray>
#include <QString>

namespace kelvor {

// Data files: comma-separated 8-bit text with CR LF. A header of three lines, then one line
// per list row with its ten cell texts. Fields are not quoted: a tab or a comma inside a
// cell splits it in the file, as the station has always written them.
namespace datafile {

inline constexpr char kAutosaveFolder[] = "Sensor_data";

// "KM-DATA-INFORMATION", the time stamp with "DATA_SAVE", and the column names.
QByteArray header(const QString& timeStamp);

// Appends one row's line: its cells joined by commas, CR LF at the end.
void appendRow(QByteArray& out, const ListRow& row);

} // namespace datafile
} // namespace kelvor
