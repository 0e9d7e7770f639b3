#pragma once

#include "audit.h"
#include "storedbases.h"
#include "users.h"

#include "measurement/receivedreport.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelvor {

// A report as the history keeps it.
struct StoredReport {
    qint64 id = 0;
    ReceivedReport received;
    bool imported = false; // read from a data file: arrival from its own date and time
};

// A borehole (a collector's channel) with what the history holds of it.
struct BoreholeSummary {
    QString collector;
    QString channel;
    QStringList dtus; // the DTUs its reports came through, in name order ("" for imported)
    qint64 firstMs = 0;
    qint64 lastMs = 0;
    QString lastDtu; // the DTU of its last report
    qint64 reports = 0;
};

// A DTU with the arrival of its last report.
struct DtuActivity {
    QString dtu;
    qint64 lastMs = 0;
};

// One sensor's reading in one report.
struct SensorSample {
    qint64 id = 0;
    qint64 receivedMs = 0;
    QString date;
    QString time;
    MeasurementRecord record;
    bool failed = false;
};

// Which reports to read; what is not set does not filter. Arrival from fromMs (inclusive)
// to toMs (exclusive), UTC milliseconds.
struct ReportFilter {
    std::optional<QString> dtu;
    std::optional<QString> collector;
    std::optional<QString> channel;
    std::optional<qint64> fromMs;
    std::optional<qint64> toMs;
    bool newestFirst = false; // forEachReport(): the latest arrival first
};

// One line of the alarm journal.
struct JournalEntry {
    qint64 id = 0;
    qint64 timeMs = 0;
    QString event;
    QString level;
    QString collector;
    QString channel;
    std::optional<int> sensor;
    QString quantity;
    std::optional<double> value;
    std::optional<double> limit;
    QString operatorName; // who acknowledged
    QString comment;
    QString dtu;
    std::optional<double> depthM;
};

// Reads a history without writing to it, beside a running station (the write-ahead log lets
// readers and the writer go on at once). Each call reads one consistent state. On an error
// the calls return nothing and error() says why.
class HistoryReader {
public:
    HistoryReader();
    ~HistoryReader();
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    bool open(const QString& path);
    void close();
    bool isOpen() const;
    QString error() const { return m_error; }

    // The DTUs of the history with their last arrival, in name order.
    std::vector<DtuActivity> dtus();
    std::vector<BoreholeSummary> boreholes();
    // The last report of a borehole that arrived at or before the time (of one DTU only, if
    // given).
    std::optional<StoredReport> latestReport(const QString& collector, const QString& channel, qint64 atOrBeforeMs,
                                             const std::optional<QString>& dtu = std::nullopt);
    // The reports that pass the filter, in order of arrival (or its reverse: newestFirst).
    std::vector<StoredReport> reports(const ReportFilter& filter);
    // The same, one at a time, for reads too large to hold; visit returns false to stop.
    bool forEachReport(const ReportFilter& filter, const std::function<bool(const StoredReport&)>& visit);
    // One sensor (by its number) of a borehole over an arrival range, in order of arrival;
    // reports without that sensor are left out.
    std::vector<SensorSample> sensorSeries(const QString& collector, const QString& channel, int sensorNumber,
                                           qint64 fromMs, qint64 toMs);
    // The alarm journal over a time range, oldest first.
    std::vector<JournalEntry> journal(qint64 fromMs, qint64 toMs);
    // The bases stored per borehole, by collector and channel (none in a history older than the
    // table); nothing when they cannot be read.
    std::optional<std::vector<StoredBase>> storedBases();
    // The web's users in name order, each with its last login since it was made (none in a
    // history older than the table); nothing when they cannot be read.
    std::optional<std::vector<StoredUser>> users();
    // The audit over a time range (from inclusive, to exclusive), oldest first; nothing when it
    // cannot be read, none in a history older than the table.
    std::optional<std::vector<AuditEntry>> audit(qint64 fromMs, qint64 toMs);
    // A number that changes whenever another connection committed a change to the file: a
    // cheap look before reading again. Nothing when it cannot be read.
    std::optional<qint64> dataVersion();

private:
    // Sets error() to why a read failed, naming the file and, when its pages or readings
    // cannot be read, that it is damaged.
    void readFailed(const QString& why, bool damaged = false);

    struct Impl;
    std::unique_ptr<Impl> d;
    QSqlDatabase m_db;
    QString m_path;
    QString m_error;
};

} // namespace kelvor
