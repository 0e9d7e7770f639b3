// Report text as a DTU or a file delivers it: decoding, cells and data-file lines.
#include "measurement/datafile.h"
#include "measurement/decoder.h"
#include "measurement/listrow.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    kelvor::MeasurementReport report;
    // Text that does not decode as a report ends the run.
    if (!kelvor::DecodeMeasurementReport(text, report))
        return 0;
    if (report.total > kelvor::kMaxSensors)
        std::abort();
    QByteArray out;
    for (const kelvor::ListRow& row : kelvor::reportRows(report)) {
        // Every list column's cell is formatted for every row.
        for (int column = 0; column < kelvor::kListColumns; ++column)
            (void)kelvor::cellText(row, column);
        // The lines gathered in out are never checked; only a failure while writing them counts.
        kelvor::datafile::appendRow(out, row);
    }
    return 0;
}
