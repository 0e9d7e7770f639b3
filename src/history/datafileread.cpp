#include "datafileread.h"

#include "readings.h"
#include "schema.h"

#include "measurement/datafile.h"
#include "platform/errnotext.h"
#include "platform/printable.h"
#include "platform/wirecodec.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sys/stat.h>

namespace kelvor::history {

namespace {

constexpr char kErrorCell[] = "Error";

// A data-file row is under 200 bytes; a longer line is none, and is not kept whole.
constexpr qsizetype kMaxLine = 4096;
constexpr qint64 kReadChunk = 64 * 1024;
// How much of a line that is no row its note shows.
constexpr qsizetype kExcerpt = 60;

std::optional<QDateTime> parseStamp(QStringView text)
{
    if (text.size() != 14)
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(text.toString(), QStringLiteral("yyyyMMddHHmmss"));
    if (!t.isValid())
        return std::nullopt;
    return t;
}

std::optional<int> wholeNumber(QStringView cell)
{
    bool ok = false;
    const int value = cell.toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// A cell of "%.1f" metres or "%.3f" degrees back in thousandths.
std::optional<int> thousandths(QStringView cell)
{
    bool ok = false;
    const double value = QLocale::c().toDouble(cell, &ok);
    if (!ok || !std::isfinite(value) || std::fabs(value) > 2.0e6)
        return std::nullopt;
    return static_cast<int>(std::lround(value * 1000.0));
}

// A number of `low` to `high` digits, nothing else.
std::optional<int> digits(QStringView text, int low, int high)
{
    if (text.size() < low || text.size() > high)
        return std::nullopt;
    int value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

struct Row {
    QString date, time, collector, channel;
    int total = 0;
    MeasurementRecord record;
};

// One data-file line as a row; empty when it is not one. A comma in a collector name
// splits it into more cells: the last six are always the numbers, date and time have none,
// and the channel is taken as the one cell before the numbers.
std::optional<Row> parseRow(const QString& line)
{
    const QStringList cells = line.split(u',');
    const qsizetype n = cells.size();
    if (n < 10)
        return std::nullopt;
    Row row;
    row.date = cells[0];
    row.time = cells[1];
    row.collector = cells.mid(2, n - 9).join(u',');
    row.channel = cells[n - 7];
    const std::optional<int> total = wholeNumber(cells[n - 6]);
    const std::optional<int> number = wholeNumber(cells[n - 5]);
    if (!total || !number || *total < 1 || *total > kMaxSensors)
        return std::nullopt;
    row.total = *total;
    row.record.number = *number;
    const QStringView length = cells[n - 4], x = cells[n - 3], y = cells[n - 2], t = cells[n - 1];
    const int errors = (length == QLatin1StringView(kErrorCell)) + (x == QLatin1StringView(kErrorCell))
        + (y == QLatin1StringView(kErrorCell)) + (t == QLatin1StringView(kErrorCell));
    if (errors == 4) {
        row.record.x = kFailedReading;
        row.record.y = kFailedReading;
        return row;
    }
    const std::optional<int> mm = thousandths(length), xs = thousandths(x), ys = thousandths(y);
    const std::optional<int> temperature = wholeNumber(t);
    if (errors != 0 || !mm || !xs || !ys || !temperature)
        return std::nullopt;
    row.record.length = *mm;
    row.record.x = *xs;
    row.record.y = *ys;
    row.record.temperature = *temperature;
    return row;
}

bool sameReport(const Row& row, const MeasurementReport& report)
{
    return row.date == report.date && row.time == report.time && row.collector == report.collector
        && row.channel == report.channel && row.total == report.total;
}

// A file's lines one at a time, from wherever the file stands: a line ends at LF, a CR just
// before the LF is dropped, a last line without LF counts. A line longer than kMaxLine comes
// back cut, marked as too long, and the rest of it is passed over.
class LineReader {
public:
    explicit LineReader(QFile& file)
        : m_file(file)
    {
    }

    // False at the end of the file or on a read error (failed() says which).
    bool next(QByteArray& line, bool& tooLong)
    {
        tooLong = false;
        for (;;) {
            const qsizetype end = m_buffer.indexOf('\n', m_pos);
            if (end >= 0 && !m_skipping) {
                take(line, end - m_pos, tooLong);
                m_pos = end + 1;
                return true;
            }
            if (end >= 0) { // the end of a line too long
                m_skipping = false;
                m_pos = end + 1;
                continue;
            }
            if (m_skipping) {
                m_buffer.clear();
                m_pos = 0;
            } else if (m_buffer.size() - m_pos > kMaxLine) {
                line = m_buffer.mid(m_pos, kMaxLine);
                tooLong = true;
                m_skipping = true;
                m_buffer.clear();
                m_pos = 0;
                return true;
            }
            if (m_atEnd) {
                if (m_pos >= m_buffer.size())
                    return false;
                take(line, m_buffer.size() - m_pos, tooLong);
                m_pos = m_buffer.size();
                return true;
            }
            m_buffer.remove(0, m_pos);
            m_pos = 0;
            const qsizetype had = m_buffer.size();
            m_buffer.resize(had + kReadChunk);
            const qint64 got = m_file.read(m_buffer.data() + had, kReadChunk);
            m_buffer.resize(had + std::max<qint64>(got, 0));
            if (got < 0) {
                m_failed = true;
                return false;
            }
            if (got == 0)
                m_atEnd = true;
        }
    }
    bool failed() const { return m_failed; }

private:
    void take(QByteArray& line, qsizetype size, bool& tooLong) const
    {
        tooLong = size > kMaxLine;
        line = m_buffer.mid(m_pos, std::min(size, kMaxLine));
        if (!tooLong && line.endsWith('\r'))
            line.chop(1);
    }

    QFile& m_file;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    bool m_atEnd = false;
    bool m_skipping = false;
    bool m_failed = false;
};

// Puts consecutive rows together into reports and hands the complete ones on.
class ReportAssembler {
public:
    explicit ReportAssembler(const ReportVisitor& visit)
        : m_visit(visit)
    {
    }

    // The file's time stamp, for reports whose own date or time cannot be read. Unset: every
    // report arrives at 0, for the caller to set.
    std::optional<qint64> baseMs;

    void row(const Row& row, qint64 line)
    {
        if (m_rows == 0 || !sameReport(row, m_current) || m_rows == m_current.total) {
            finish();
            m_current = MeasurementReport{row.channel, row.collector, row.date, row.time, row.total, {}};
            m_firstLine = line;
        }
        m_current.records[static_cast<size_t>(m_rows++)] = row.record;
        m_lastLine = line;
    }

    void badLine(const QString& text, qint64 line, bool tooLong)
    {
        ++m_summary.badLines;
        QString excerpt = printable(text.left(kExcerpt));
        if (tooLong || text.size() > kExcerpt)
            excerpt += QStringLiteral("...");
        leaveOut(line, line, QStringLiteral("not a row of a data file: \"%1\"").arg(excerpt));
    }

    // The last report, complete or not.
    void finish()
    {
        if (m_rows == 0)
            return;
        if (m_rows == m_current.total) {
            const ReceivedReport report{QString(), m_current, arrivalMs()};
            ++m_summary.reports;
            if (!m_visit(report))
                m_stopped = true;
        } else {
            ++m_summary.incomplete;
            leaveOut(m_firstLine, m_lastLine,
                     QStringLiteral("a report cut short: %1 of its %2 rows").arg(m_rows).arg(m_current.total));
        }
        m_rows = 0;
    }

    bool stopped() const { return m_stopped; }
    const DataFileSummary& summary() const { return m_summary; }

private:
    // The current report's own time, the reports of one minute in file order; else the
    // file's stamp plus its place in the file.
    qint64 arrivalMs()
    {
        if (!baseMs)
            return 0;
        if (const std::optional<qint64> own = reportTimeMs(m_current.date, m_current.time)) {
            m_inMinute = *own == m_minuteMs ? m_inMinute + 1 : 0;
            m_minuteMs = *own;
            return *own + m_inMinute;
        }
        ++m_summary.untimed;
        return *baseMs + m_summary.reports;
    }

    // A report cut short is known only after the lines that follow it, some of them left
    // out already: it goes in at its place in the file.
    void leaveOut(qint64 first, qint64 last, const QString& why)
    {
        m_summary.leftOutLines += last - first + 1;
        std::vector<LeftOut>& named = m_summary.leftOut;
        const auto at = std::find_if(named.begin(), named.end(), [&](const LeftOut& n) { return n.firstLine > first; });
        if (at == named.end() && named.size() >= size_t(DataFileSummary::kNamedLeftOut))
            return;
        named.insert(at, LeftOut{first, last, why});
        if (named.size() > size_t(DataFileSummary::kNamedLeftOut))
            named.pop_back();
    }

    const ReportVisitor& m_visit;
    DataFileSummary m_summary;
    MeasurementReport m_current;
    int m_rows = 0;
    qint64 m_firstLine = 0;
    qint64 m_lastLine = 0;
    bool m_stopped = false;
    std::optional<qint64> m_minuteMs; // the own time of the report before, and how many before
    qint64 m_inMinute = 0;            // it had the same
};

bool isHeaderLine(const QString& line, const QString& columnLine)
{
    return line == QLatin1StringView("KM-DATA-INFORMATION") || line == columnLine
        || line.endsWith(QLatin1StringView(",DATA_SAVE"));
}

// Opens a regular file for reading; nothing, with the reason, for anything else.
bool openRegular(QFile& file, QString* error)
{
    struct stat st {};
    if (::stat(QFile::encodeName(file.fileName()).constData(), &st) != 0) {
        *error = errnoText(errno);
        return false;
    }
    if (const QString kind = notRegularFile(st.st_mode); !kind.isEmpty()) {
        *error = kind;
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

std::optional<qint64> reportTimeMs(const QString& date, const QString& time)
{
    const QList<QStringView> d = QStringView(date).split(u'/');
    const QList<QStringView> t = QStringView(time).split(u':');
    if (d.size() != 3 || (t.size() != 2 && t.size() != 3) || (d[2].size() != 2 && d[2].size() != 4))
        return std::nullopt;
    const std::optional<int> day = digits(d[0], 1, 2), month = digits(d[1], 1, 2), year = digits(d[2], 2, 4);
    const std::optional<int> hour = digits(t[0], 1, 2), minute = digits(t[1], 2, 2);
    const std::optional<int> second = t.size() == 3 ? digits(t[2], 2, 2) : std::optional<int>(0);
    if (!day || !month || !year || !hour || !minute || !second)
        return std::nullopt;
    // A collector writes two digits of the year; its clock has never been set before 2000.
    const QDate on(d[2].size() == 2 ? 2000 + *year : *year, *month, *day);
    const QTime at(*hour, *minute, *second);
    if (!on.isValid() || !at.isValid())
        return std::nullopt;
    const QDateTime local(on, at);
    if (!local.isValid())
        return std::nullopt;
    return local.toMSecsSinceEpoch();
}

QStringList dataFileColumns()
{
    // The third line of the header the station writes.
    const QStringList lines = QString::fromLatin1(datafile::header(QString())).split(QStringLiteral("\r\n"));
    return lines.value(2).split(u',');
}

std::optional<DataFileSummary> readDataFile(const QString& path, const ReportVisitor& visit, QString* error)
{
    QFile file(path);
    if (!openRegular(file, error))
        return std::nullopt;
    const QString columnLine = dataFileColumns().join(u',');
    std::optional<QDateTime> stamp = parseStamp(QFileInfo(path).completeBaseName());
    WireDecoder decoder;
    LineReader lines(file);
    ReportAssembler reports(visit);
    QByteArray bytes;
    bool tooLong = false;
    bool sawHeader = false;
    qint64 number = 0;
    while (!reports.stopped() && lines.next(bytes, tooLong)) {
        ++number;
        if (bytes.isEmpty())
            continue;
        const QString line = decoder.decode(bytes, true);
        if (!tooLong && isHeaderLine(line, columnLine)) {
            if (!stamp && line.endsWith(QLatin1StringView(",DATA_SAVE")))
                stamp = parseStamp(QStringView(line).chopped(10));
            sawHeader = true;
            continue;
        }
        // Read as it streams: what does not begin as a data file is none, and its reports
        // need their time stamp before the first of them goes on.
        if (!sawHeader) {
            *error = QStringLiteral("it is not a data file (it does not begin with KM-DATA-INFORMATION)");
            return std::nullopt;
        }
        const std::optional<Row> row = tooLong ? std::nullopt : parseRow(line);
        if (!row) {
            reports.badLine(line, number, tooLong);
            continue;
        }
        if (!reports.baseMs) {
            if (!stamp) {
                *error = QStringLiteral("it has no time stamp (YYYYMMDDhhmmss) in its name or its header");
                return std::nullopt;
            }
            reports.baseMs = stamp->toMSecsSinceEpoch();
        }
        reports.row(*row, number);
    }
    if (lines.failed()) {
        *error = file.errorString();
        return std::nullopt;
    }
    if (!reports.stopped())
        reports.finish();
    if (!sawHeader) {
        *error = QStringLiteral("it is not a data file (it does not begin with KM-DATA-INFORMATION)");
        return std::nullopt;
    }
    return reports.summary();
}

std::optional<DataFileSummary> readDataFileTail(const QString& path, qint64 bytes, const ReportVisitor& visit,
                                                QString* error)
{
    QFile file(path);
    if (!openRegular(file, error))
        return std::nullopt;
    const QString columnLine = dataFileColumns().join(u',');
    const qint64 start = std::max<qint64>(0, file.size() - bytes);
    // From the byte before: the line read first ends at the first line end from there on,
    // and the next one is the first to begin in the tail.
    if (start > 0 && !file.seek(start - 1)) {
        *error = file.errorString();
        return std::nullopt;
    }
    WireDecoder decoder;
    LineReader lines(file);
    ReportAssembler reports(visit);
    QByteArray line8;
    bool tooLong = false;
    bool passOver = start > 0;
    std::optional<MeasurementReport> passedOver; // the report passed over, by its first row
    if (passOver)
        lines.next(line8, tooLong);
    qint64 number = 0;
    while (!reports.stopped() && lines.next(line8, tooLong)) {
        ++number;
        if (line8.isEmpty())
            continue;
        const QString line = decoder.decode(line8, true);
        if (!tooLong && isHeaderLine(line, columnLine))
            continue;
        const std::optional<Row> row = tooLong ? std::nullopt : parseRow(line);
        if (!row) {
            reports.badLine(line, number, tooLong);
            continue;
        }
        if (passOver) {
            if (!passedOver)
                passedOver = MeasurementReport{row->channel, row->collector, row->date, row->time, row->total, {}};
            if (sameReport(*row, *passedOver))
                continue;
            passOver = false;
        }
        reports.row(*row, number);
    }
    if (lines.failed()) {
        *error = file.errorString();
        return std::nullopt;
    }
    if (!reports.stopped())
        reports.finish();
    return reports.summary();
}

} // namespace kelvor::history
