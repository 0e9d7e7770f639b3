// Data files as `kelvor import` reads them: any bytes under a data file's name. Whatever is
// read, written out again as the station writes data files, reads back as the same rows.
#include "history/datafileread.h"
#include "measurement/datafile.h"
#include "measurement/listrow.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

// The file the harness reads, in a folder of its own that goes with the process.
class Scratch {
public:
    Scratch()
    {
        char pattern[] = "/tmp/fuzz_datafile.XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        m_folder = QString::fromLocal8Bit(pattern);
    }
    ~Scratch() { QDir(m_folder).removeRecursively(); }
    QString write(const QString& name, const QByteArray& bytes) const
    {
        const QString path = m_folder + QLatin1Char('/') + name;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            std::abort();
        return path;
    }

private:
    QString m_folder;
};

QByteArray rowsOf(const kelvor::history::DataFileContents& contents)
{
    QByteArray out;
    for (const kelvor::ReceivedReport& received : contents.reports) {
        for (const kelvor::ListRow& row : kelvor::reportRows(received.report))
            kelvor::datafile::appendRow(out, row);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Scratch scratch;
    // No time stamp in the name: the header's DATA_SAVE line must give it.
    const QString path = scratch.write(QStringLiteral("import.csv"),
                                       QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    QString error;
    const std::optional<kelvor::history::DataFileContents> contents = kelvor::history::readDataFile(path, &error);
    if (!contents) {
        if (error.isEmpty())
            std::abort();
        return 0;
    }
    for (size_t i = 0; i < contents->reports.size(); ++i) {
        const kelvor::ReceivedReport& r = contents->reports[i];
        if (r.report.total < 1 || r.report.total > kelvor::kMaxSensors || !r.dtu.isEmpty())
            std::abort();
        if (i > 0 && r.receivedMs != contents->reports[i - 1].receivedMs + 1)
            std::abort();
    }
    // Once written as the station writes them, the rows are a fixed point of reading.
    const QByteArray rows = rowsOf(*contents);
    const QString again = scratch.write(QStringLiteral("20261214165607.csv"),
                                        kelvor::datafile::header(QStringLiteral("20261214165607")) + rows);
    const std::optional<kelvor::history::DataFileContents> reread = kelvor::history::readDataFile(again, &error);
    if (!reread || reread->badLines != 0 || reread->incomplete != 0
        || reread->reports.size() != contents->reports.size())
        std::abort();
    if (rowsOf(*reread) != rows)
        std::abort();
    return 0;
}
