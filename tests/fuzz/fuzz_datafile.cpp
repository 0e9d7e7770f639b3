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
#include <map>
#include <optional>
#include <vector>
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

// A data file's reports, read as import reads them (or only its end).
struct Read {
    std::optional<kelvor::history::DataFileSummary> summary;
    std::vector<kelvor::ReceivedReport> reports;
};

Read readAll(const QString& path, QString* error)
{
    Read read;
    read.summary = kelvor::history::readDataFile(path,
                                                 [&](const kelvor::ReceivedReport& r) {
                                                     read.reports.push_back(r);
                                                     return true;
                                                 },
                                                 error);
    return read;
}

QByteArray rowsOf(const std::vector<kelvor::ReceivedReport>& reports)
{
    QByteArray out;
    for (const kelvor::ReceivedReport& received : reports) {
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
    const Read contents = readAll(path, &error);
    if (!contents.summary) {
        if (error.isEmpty())
            std::abort();
    } else {
        if (contents.summary->reports != qint64(contents.reports.size())
            || contents.summary->leftOut.size() > size_t(kelvor::history::DataFileSummary::kNamedLeftOut))
            std::abort();
        // Each report takes its own date and time; those of the same minute keep their order.
        std::map<QString, qint64> lastOfMinute;
        for (const kelvor::ReceivedReport& r : contents.reports) {
            if (r.report.total < 1 || r.report.total > kelvor::kMaxSensors || !r.dtu.isEmpty())
                std::abort();
            const QString minute = r.report.date + u' ' + r.report.time;
            const auto last = lastOfMinute.find(minute);
            if (last != lastOfMinute.end() && r.receivedMs <= last->second)
                std::abort();
            lastOfMinute[minute] = r.receivedMs;
        }
        // Once written as the station writes them, the rows are a fixed point of reading.
        const QByteArray rows = rowsOf(contents.reports);
        const QString again = scratch.write(QStringLiteral("20261214165607.csv"),
                                            kelvor::datafile::header(QStringLiteral("20261214165607")) + rows);
        const Read reread = readAll(again, &error);
        if (!reread.summary || reread.summary->badLines != 0 || reread.summary->incomplete != 0
            || reread.reports.size() != contents.reports.size())
            std::abort();
        if (rowsOf(reread.reports) != rows)
            std::abort();
    }
    // The end of the same bytes, from any point: whatever it hands on is a whole report.
    const qint64 tail = size > 0 ? qint64(data[0]) * qint64(size) / 256 : 0;
    const std::optional<kelvor::history::DataFileSummary> end = kelvor::history::readDataFileTail(
        path, tail,
        [](const kelvor::ReceivedReport& r) {
            if (r.report.total < 1 || r.report.total > kelvor::kMaxSensors || r.receivedMs != 0)
                std::abort();
            return true;
        },
        &error);
    if (!end && error.isEmpty())
        std::abort();
    return 0;
}
