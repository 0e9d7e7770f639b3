#include "datafileread.h"

#include "readings.h"

#include "measurement/datafile.h"
#include "platform/textfile.h"
#include "platform/wirecodec.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cmath>

namespace kelvor::history {

namespace {

constexpr char kErrorCell[] = "Error";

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

} // namespace

QStringList dataFileColumns()
{
    // The third line of the header the station writes.
    const QStringList lines = QString::fromLatin1(datafile::header(QString())).split(QStringLiteral("\r\n"));
    return lines.value(2).split(u',');
}

std::optional<DataFileContents> readDataFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return std::nullopt;
    }
    const QStringList lines = textfile::splitLines(WireDecoder().decode(bytes, true));
    const QString columnLine = dataFileColumns().join(u',');

    std::optional<QDateTime> stamp = parseStamp(QFileInfo(path).completeBaseName());
    DataFileContents contents;
    MeasurementReport current;
    int rows = 0;
    auto finish = [&] {
        if (rows == 0)
            return;
        if (rows == current.total)
            contents.reports.push_back(ReceivedReport{QString(), current, 0});
        else
            ++contents.incomplete;
        rows = 0;
    };
    bool sawHeader = false;
    for (const QString& line : lines) {
        if (line.isEmpty())
            continue;
        if (line == QLatin1StringView("KM-DATA-INFORMATION") || line == columnLine) {
            sawHeader = true;
            continue;
        }
        if (line.endsWith(QLatin1StringView(",DATA_SAVE"))) {
            if (!stamp)
                stamp = parseStamp(QStringView(line).chopped(10));
            sawHeader = true;
            continue;
        }
        const std::optional<Row> row = parseRow(line);
        if (!row) {
            ++contents.badLines;
            continue;
        }
        if (rows == 0 || !sameReport(*row, current) || rows == current.total) {
            finish();
            current = MeasurementReport{row->channel, row->collector, row->date, row->time, row->total, {}};
        }
        current.records[static_cast<size_t>(rows++)] = row->record;
    }
    finish();
    if (!sawHeader) {
        *error = QStringLiteral("it is not a data file (no KM-DATA-INFORMATION header)");
        return std::nullopt;
    }
    if (!stamp) {
        *error = QStringLiteral("it has no time stamp (YYYYMMDDhhmmss) in its name or its header");
        return std::nullopt;
    }
    const qint64 base = stamp->toMSecsSinceEpoch();
    for (size_t i = 0; i < contents.reports.size(); ++i)
        contents.reports[i].receivedMs = base + qint64(i);
    return contents;
}

} // namespace kelvor::history
