/*
 * Writes a filtered stretch of the history to a device as text in one of five layouts: one row per
 * sensor reading (CSV), one row per report with X and Y columns per sensor (wide), a TOA5 table,
 * the journal, or the audit. writeExport picks the writer. Each writer appends lines to Output's
 * buffer, and Output passes the buffer to the device in large chunks once a line ends. The wide
 * and TOA5 writers walk the reports twice: first to gather every sensor number for the header,
 * then to write the rows, so every row has the same columns. A final flush sends what remains and
 * reports any write failure.
 */
#include "exportformats.h"

#include <limits>

#include "datafileread.h"
#include "readings.h"

#include "measurement/listrow.h"
#include "platform/isotime.h"

#include <QDateTime>

#include <memory>
#include <set>

namespace kelvor::history {

namespace {

// Arrival and journal times: local, to the millisecond, with the offset in force then.
QString arrivalText(qint64 ms)
{
    return isoTime(ms, IsoZone::Local, IsoPrecision::Milliseconds);
}

// Collects the text and hands it to the device in large pieces.
class Output {
public:
    explicit Output(QIODevice& device)
        : m_device(device)
    {
        // A line is only flushed once it ends, so the buffer can grow past kChunk by up to one
        // line; the extra room covers that overshoot.
        m_buffer.reserve(kChunk + 4096);
    }
    QByteArray& buffer() { return m_buffer; }
    // Ends a line (CR LF, as RFC 4180 and TOA5 have it); false once writing failed.
    bool endLine()
    {
        m_buffer.append("\r\n", 2);
        // Below kChunk the line stays buffered. At or above it the whole buffer is written, so
        // every device write except the last ends on a line end.
        return m_buffer.size() < kChunk || flush();
    }
    bool flush()
    {
        // A short write counts as a failure. After one, later text is dropped, but the buffer is
        // still cleared so it cannot grow without bound.
        if (!m_failed && !m_buffer.isEmpty())
            m_failed = m_device.write(m_buffer) != m_buffer.size();
        m_buffer.clear();
        return !m_failed;
    }
    QString error() const { return m_device.errorString(); }

private:
    // 262144 bytes.
    static constexpr qsizetype kChunk = 1 << 18;
    QIODevice& m_device;
    QByteArray m_buffer;
    bool m_failed = false;
};

// A cell of text, quoted when it holds a comma, a quote or a line end (RFC 4180); always
// quoted when asked (TOA5 quotes every string).
void appendText(QByteArray& out, const QString& text, bool alwaysQuote = false)
{
    // Testing the UTF-8 bytes is enough, since comma, quote, CR and LF never occur inside a
    // multi-byte sequence.
    const QByteArray utf8 = text.toUtf8();
    const bool quote = alwaysQuote || utf8.contains(',') || utf8.contains('"') || utf8.contains('\r')
        || utf8.contains('\n');
    if (!quote) {
        out.append(utf8);
        return;
    }
    out.append('"');
    // Quotes inside the text are doubled, so a"b becomes "a""b".
    for (char c : utf8) {
        if (c == '"')
            out.append('"');
        out.append(c);
    }
    out.append('"');
}

void appendNumeric(QByteArray& out, const ListRow& row, int column)
{
    char cell[kNumericCellBuffer];
    // formatNumericCell fills the stack buffer and returns the length to append.
    out.append(cell, formatNumericCell(row, column, cell));
}

const ListRow* rowOfSensor(const std::vector<ListRow>& rows, int number)
{
    // Linear search returning the first row with that sensor number. Null when the report has no
    // such sensor.
    for (const ListRow& row : rows) {
        if (row.record.number == number)
            return &row;
    }
    return nullptr;
}

// Every sensor number of the reports, for the columns of the one-row-per-report formats.
std::optional<std::set<int>> sensorNumbers(HistoryReader& reader, const ReportFilter& filter, QString* error)
{
    // A std::set keeps the numbers ascending and each only once. For reports holding sensors 7,3
    // and 3,5, this yields columns for 3, 5 and 7.
    std::set<int> numbers;
    const bool ok = reader.forEachReport(filter, [&](const StoredReport& s) {
        for (int i = 0; i < recordCount(s.received.report); ++i)
            numbers.insert(s.received.report.records[size_t(i)].number);
        return true;
    });
    if (!ok) {
        *error = reader.error();
        return std::nullopt;
    }
    return numbers;
}

bool writeCsv(HistoryReader& reader, const ReportFilter& filter, Output& out, QString* error)
{
    QByteArray& b = out.buffer();
    // The header is the data file's own columns plus DTU and Arrival, so a data-file reader sees
    // its usual first columns.
    b.append(dataFileColumns().join(u',').toLatin1());
    b.append(",DTU,Arrival");
    bool writing = out.endLine();
    const bool read = reader.forEachReport(filter, [&](const StoredReport& s) {
        const QString arrival = arrivalText(s.received.receivedMs);
        for (const ListRow& row : reportRows(s.received.report)) {
            // The first four columns are written as text, quoted as needed. The rest come from
            // formatNumericCell.
            for (int column = 0; column < 4; ++column) {
                appendText(b, cellText(row, column));
                b.append(',');
            }
            for (int column = 4; column < kListColumns; ++column) {
                appendNumeric(b, row, column);
                b.append(',');
            }
            appendText(b, s.received.dtu);
            b.append(',');
            // The arrival text is built once per report and shared by all its rows. It is ISO
            // text, so Latin-1 loses nothing.
            b.append(arrival.toLatin1());
            writing = out.endLine();
        }
        // Once a write fails, false stops the walk over reports.
        return writing;
    });
    if (!read)
        *error = reader.error();
    return read;
}

bool writeWide(HistoryReader& reader, const ReportFilter& filter, Output& out, QString* error)
{
    const std::optional<std::set<int>> numbers = sensorNumbers(reader, filter, error);
    if (!numbers)
        return false;
    QByteArray& b = out.buffer();
    b.append("Arrival,DTU,Date,Time,Collector,Channel,Total");
    // For sensors {3, 7}, this appends ",X_3,Y_3,X_7,Y_7".
    for (int n : *numbers)
        b.append(",X_" + QByteArray::number(n) + ",Y_" + QByteArray::number(n));
    bool writing = out.endLine();
    const bool read = reader.forEachReport(filter, [&](const StoredReport& s) {
        const MeasurementReport& r = s.received.report;
        b.append(arrivalText(s.received.receivedMs).toLatin1());
        for (const QString* text : {&s.received.dtu, &r.date, &r.time, &r.collector, &r.channel}) {
            b.append(',');
            appendText(b, *text);
        }
        b.append(',' + QByteArray::number(r.total));
        const std::vector<ListRow> rows = reportRows(s.received.report);
        for (int n : *numbers) {
            // A failed or missing reading leaves its cells empty, which plotting tools read
            // as a gap.
            const ListRow* row = rowOfSensor(rows, n);
            const bool shown = row && !isFailedReading(row->record);
            // List columns 7 and 8 fill that sensor's X and Y columns, in header order.
            for (int column : {7, 8}) {
                b.append(',');
                if (shown)
                    appendNumeric(b, *row, column);
            }
        }
        writing = out.endLine();
        return writing;
    });
    if (!read)
        *error = reader.error();
    return read;
}

bool writeToa5(HistoryReader& reader, const ReportFilter& filter, const ExportLabels& labels, Output& out,
               QString* error)
{
    const std::optional<std::set<int>> numbers = sensorNumbers(reader, filter, error);
    if (!numbers)
        return false;
    QByteArray& b = out.buffer();
    // The first TOA5 line holds eight always-quoted fields. Collector and channel come from the
    // filter and stay empty when it sets none. The chop removes the trailing comma.
    const QString fields[] = {QStringLiteral("TOA5"), labels.station, QStringLiteral("kelvor"), QString(),
                              labels.version, filter.collector.value_or(QString()), QString(),
                              filter.channel.value_or(QString())};
    for (const QString& field : fields) {
        appendText(b, field, true);
        b.append(',');
    }
    b.chop(1);
    out.endLine();
    b.append(R"("TIMESTAMP","RECORD","DTU")");
    for (int n : *numbers) {
        const QByteArray s = QByteArray::number(n);
        // Each sensor gets four columns here. The units row and the "Smp" row below add four cells
        // per sensor, so all three header rows stay the same width.
        b.append(",\"Length_" + s + "\",\"X_" + s + "\",\"Y_" + s + "\",\"T_" + s + "\"");
    }
    out.endLine();
    b.append(R"("TS","RN","")");
    for (size_t i = 0; i < numbers->size(); ++i)
        b.append(R"(,"m","deg","deg","degC")");
    out.endLine();
    b.append(R"("","","")");
    for (size_t i = 0; i < numbers->size(); ++i)
        b.append(R"(,"Smp","Smp","Smp","Smp")");
    // The results of the earlier header line ends are not checked; this one's seeds `writing`.
    bool writing = out.endLine();

    // RECORD numbers the exported reports from 0, in the order forEachReport gives them.
    qint64 record = 0;
    const bool read = reader.forEachReport(filter, [&](const StoredReport& s) {
        // The TIMESTAMP is local time to the whole second; the milliseconds of the arrival are
        // dropped.
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(s.received.receivedMs);
        b.append('"' + local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1() + "\",");
        b.append(QByteArray::number(record++));
        b.append(',');
        appendText(b, s.received.dtu, true);
        const std::vector<ListRow> rows = reportRows(s.received.report);
        for (int n : *numbers) {
            const ListRow* row = rowOfSensor(rows, n);
            for (int column = 6; column < kListColumns; ++column) {
                b.append(',');
                // A missing or failed reading is written as a quoted NAN, where the wide layout
                // leaves the cell empty.
                if (row && !isFailedReading(row->record))
                    appendNumeric(b, *row, column);
                else
                    b.append("\"NAN\"");
            }
        }
        writing = out.endLine();
        return writing;
    });
    if (!read)
        *error = reader.error();
    return read;
}

void appendNumber(QByteArray& out, const std::optional<double>& value)
{
    // Three decimals, so 1.5 becomes 1.500. An absent value leaves the cell empty.
    if (value)
        out.append(QByteArray::number(*value, 'f', 3));
}

// The journal's events in time order; the filter's borehole and DTU narrow it, its times
// are the events' times.
bool writeJournal(HistoryReader& reader, const ReportFilter& filter, Output& out, QString* error)
{
    // A missing bound becomes the qint64 extreme, so an open filter takes the whole journal. The
    // reader signals failure through a non-empty error() rather than an empty result.
    const std::vector<JournalEntry> entries =
        reader.journal(filter.fromMs.value_or(std::numeric_limits<qint64>::min()),
                       filter.toMs.value_or(std::numeric_limits<qint64>::max()));
    if (!reader.error().isEmpty()) {
        *error = reader.error();
        return false;
    }
    out.buffer().append("Time,Event,Level,Collector,Channel,Sensor,Depth_m,Quantity,Value,Limit,DTU,Operator,Comment");
    out.endLine();
    for (const JournalEntry& e : entries) {
        // Collector, channel and DTU are filtered here, entry by entry, after the time range has
        // been fetched.
        if ((filter.collector && e.collector != *filter.collector) || (filter.channel && e.channel != *filter.channel)
            || (filter.dtu && e.dtu != *filter.dtu))
            continue;
        QByteArray& line = out.buffer();
        line.append(arrivalText(e.timeMs).toUtf8()).append(',');
        appendText(line, e.event);
        line.append(',');
        appendText(line, e.level);
        line.append(',');
        appendText(line, e.collector);
        line.append(',');
        appendText(line, e.channel);
        line.append(',');
        if (e.sensor)
            line.append(QByteArray::number(*e.sensor));
        line.append(',');
        appendNumber(line, e.depthM);
        line.append(',');
        appendText(line, e.quantity);
        line.append(',');
        appendNumber(line, e.value);
        line.append(',');
        appendNumber(line, e.limit);
        line.append(',');
        appendText(line, e.dtu);
        line.append(',');
        appendText(line, e.operatorName);
        line.append(',');
        appendText(line, e.comment);
        // A failed write ends the loop but still returns true; the final flush in writeExport then
        // reports the device's error.
        if (!out.endLine())
            break;
    }
    return true;
}

// The audit in time order over the filter's times; its borehole and DTU do not apply.
bool writeAudit(HistoryReader& reader, const ReportFilter& filter, Output& out, QString* error)
{
    const std::optional<std::vector<AuditEntry>> entries =
        reader.audit(filter.fromMs.value_or(std::numeric_limits<qint64>::min()),
                     filter.toMs.value_or(std::numeric_limits<qint64>::max()));
    // An empty result means the audit could not be read.
    if (!entries) {
        *error = reader.error();
        return false;
    }
    out.buffer().append("Time,User,Address,Action,Detail");
    out.endLine();
    for (const AuditEntry& e : *entries) {
        QByteArray& line = out.buffer();
        line.append(arrivalText(e.timeMs).toUtf8()).append(',');
        appendText(line, e.user);
        line.append(',');
        appendText(line, e.address);
        line.append(',');
        appendText(line, e.action);
        line.append(',');
        appendText(line, e.detail);
        if (!out.endLine())
            break;
    }
    return true;
}

} // namespace

bool writeExport(HistoryReader& reader, const ReportFilter& filter, ExportFormat format,
                 const ExportLabels& labels, QIODevice& device, QString* error)
{
    // One Output per export, so buffer and failure state never carry over between calls.
    Output out(device);
    bool read = false;
    switch (format) {
    case ExportFormat::Csv: read = writeCsv(reader, filter, out, error); break;
    case ExportFormat::Wide: read = writeWide(reader, filter, out, error); break;
    case ExportFormat::Toa5: read = writeToa5(reader, filter, labels, out, error); break;
    case ExportFormat::Journal: read = writeJournal(reader, filter, out, error); break;
    case ExportFormat::Audit: read = writeAudit(reader, filter, out, error); break;
    }
    // A false from a writer means the history could not be read, and the writer has already set
    // the error.
    if (!read)
        return false;
    // This sends the remaining buffer and also catches a write failure a writer did not report,
    // taking the error text from the device.
    if (!out.flush()) {
        *error = out.error();
        return false;
    }
    return true;
}

} // namespace kelvor::history
