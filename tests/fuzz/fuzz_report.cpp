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
    if (!kelvor::DecodeMeasurementReport(text, report))
        return 0;
    if (report.total > kelvor::kMaxSensors)
        std::abort();
    auto header = std::make_shared<const kelvor::ReportHeader>(
        kelvor::ReportHeader{report.date, report.time, report.collector, report.channel, report.total});
    QByteArray out;
    for (int i = 0; i < report.total; ++i) {
        const kelvor::ListRow row{header, report.records[static_cast<size_t>(i)]};
        for (int column = 0; column < kelvor::kListColumns; ++column)
            (void)kelvor::cellText(row, column);
        kelvor::datafile::appendRow(out, row);
    }
    return 0;
}
