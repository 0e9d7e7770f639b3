/*
 * Reads the history's SQLite database over a connection that open() makes read-only, or immutable
 * as a fallback. The raw sqlite3 handle is kept in Impl for the Statements. open() must succeed
 * before any read call. Each read runs one query, turns its rows into the public structs and, when
 * a step fails, records the cause through readFailed with the file's name. Report rows share one
 * column list and one decoder, readReport, so latestReport and forEachReport produce the same
 * StoredReport. The schema version learnt at open decides whether the newer tables are queried.
 */
#include "historyreader.h"

#include "readings.h"
#include "schema.h"
#include "sqlite.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <limits>

namespace kelvor {

using namespace history;

namespace {

// readReport reads these columns by position, so any change to this list must be matched there.
constexpr char kReportColumns[] = "id, dtu, collector, channel, date, time, received_ms, total, imported, readings";

// Reads a row of kReportColumns; false when its readings cannot be read.
bool readReport(const Statement& row, StoredReport& out)
{
    // The id is set before the readings are decoded, so that a failed decode can still name its
    // report in forEachReport's message.
    out.id = row.integer(0);
    out.received.dtu = row.text(1);
    MeasurementReport& r = out.received.report;
    r.collector = row.text(2);
    r.channel = row.text(3);
    r.date = row.text(4);
    r.time = row.text(5);
    out.received.receivedMs = row.integer(6);
    r.total = static_cast<int>(row.integer(7));
    out.imported = row.integer(8) != 0;
    // forEachReport reuses one StoredReport for every row, so the records are emptied before each
    // decode and nothing of the previous row is kept.
    r.records = {};
    // Only a negative result from decodeReadings counts as unreadable.
    return decodeReadings(row.blob(9), r) >= 0;
}

} // namespace

// db is m_db's own sqlite3 handle, null while closed, and isOpen() tests it. version is the schema
// version found at open, which gates storedBases, users and audit.
struct HistoryReader::Impl {
    sqlite3* db = nullptr;
    int version = 0; // of the schema
};

HistoryReader::HistoryReader()
    : d(std::make_unique<Impl>())
{
}

HistoryReader::~HistoryReader()
{
    close();
}

bool HistoryReader::isOpen() const
{
    return d->db != nullptr;
}

// close() comes first, so a second open drops the earlier connection even when this open fails.
bool HistoryReader::open(const QString& path)
{
    close();
    const FileCheck check = inspectFile(path);
    QString reason;
    Failure failure = Failure::Permanent;
    int version = 0;
    // openAs closes the connection when either the connect or the schema check fails, so
    // afterwards m_db.isOpen() alone tells whether an attempt worked.
    auto openAs = [&](Access access) {
        if (openConnection(m_db, path, access, 5000, &reason, &failure)
            && checkSchema(m_db, false, &version, &reason, &failure))
            return true;
        closeConnection(m_db);
        return false;
    };
    // inspectFile catches missing, empty, foreign and unreadable files before SQLite is tried. The
    // immutable open is tried only when the read-only one failed with a transient failure and
    // there is no -wal file beside the database.
    if (check.kind == FileCheck::Missing)
        reason = QStringLiteral("there is no such file");
    else if (check.kind == FileCheck::Empty)
        reason = QStringLiteral("the file is empty");
    else if (check.kind == FileCheck::Foreign || check.kind == FileCheck::Unreadable)
        reason = check.reason;
    else if (!openAs(Access::ReadOnly) && failure == Failure::Transient && !QFileInfo::exists(path + "-wal"))
        openAs(Access::Immutable); // no writer, and a folder where the -shm file cannot be made
    // The path is kept even when opening fails, so readFailed and the message below can name it.
    m_path = path;
    if (!m_db.isOpen()) {
        m_error = QStringLiteral("history %1: %2").arg(QDir::toNativeSeparators(path), reason);
        return false;
    }
    // The read calls use this handle for their Statements.
    d->db = sqliteHandle(m_db);
    d->version = version;
    // Reading a mapped file spares a copy of every page: a year of one sensor reads some
    // 20 MB of pages.
    Statement::exec(d->db, "PRAGMA mmap_size = 1073741824");
    // error() is cleared only on success, so a failed open leaves its reason there.
    m_error.clear();
    return true;
}

// A decode failure, which SQLite does not see, passes damaged itself. Otherwise the connection's
// last error code decides, and a Permanent failure marks the file as damaged. The message reads
// "history <path> is damaged: <why>", or the same without "is damaged".
void HistoryReader::readFailed(const QString& why, bool damaged)
{
    // Said with the file, so that a command's error shows which history to look at.
    if (d->db && failureOf(sqlite3_errcode(d->db)) == Failure::Permanent)
        damaged = true;
    m_error = QStringLiteral("history %1%2: %3")
                  .arg(QDir::toNativeSeparators(m_path), damaged ? QStringLiteral(" is damaged") : QString(), why);
}

// The handle is cleared before the connection closes, so isOpen() turns false at once. The
// destructor and open() both call this.
void HistoryReader::close()
{
    d->db = nullptr;
    closeConnection(m_db);
}

std::vector<DtuActivity> HistoryReader::dtus()
{
    std::vector<DtuActivity> out;
    // Gives one row per DTU with the latest last_ms of any of its boreholes. When a step fails,
    // the rows read so far are returned and error() is set.
    Statement q(d->db, "SELECT dtu, max(last_ms) FROM borehole_dtu GROUP BY dtu ORDER BY dtu");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        out.push_back({q.text(0), q.integer(1)});
    if (rc != SQLITE_DONE)
        readFailed(sqliteError(d->db));
    return out;
}

// Rows come sorted by collector, channel and dtu, so the rows of one borehole are next to each
// other and are merged into the last entry.
std::vector<BoreholeSummary> HistoryReader::boreholes()
{
    std::vector<BoreholeSummary> out;
    Statement q(d->db, "SELECT collector, channel, dtu, first_ms, last_ms, reports FROM borehole_dtu"
                       " ORDER BY collector, channel, dtu");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        const QString collector = q.text(0);
        const QString channel = q.text(1);
        // A new borehole starts with its first row's times and DTU and a report count of 0. The
        // lines below then fold in every row, the first one included.
        if (out.empty() || out.back().collector != collector || out.back().channel != channel)
            out.push_back({collector, channel, {}, q.integer(3), q.integer(4), q.text(2), 0});
        BoreholeSummary& b = out.back();
        b.dtus.append(q.text(2));
        b.firstMs = std::min(b.firstMs, q.integer(3));
        // Example: rows (C1, P1, A, first 100, last 500, 3 reports) and (C1, P1, B, 200, 900, 2)
        // give dtus [A, B], first 100, last 900 through B, and 5 reports. Because the test is a
        // strict >, equal last times keep the DTU that comes first by name.
        if (q.integer(4) > b.lastMs) {
            b.lastMs = q.integer(4);
            b.lastDtu = q.text(2);
        }
        b.reports += q.integer(5);
    }
    if (rc != SQLITE_DONE)
        readFailed(sqliteError(d->db));
    return out;
}

std::optional<StoredReport> HistoryReader::latestReport(const QString& collector, const QString& channel,
                                                        qint64 atOrBeforeMs, const std::optional<QString>& dtu)
{
    // The dtu clause, and with it ?4, is added only when a DTU is given. id DESC picks the higher
    // id among reports that arrived in the same millisecond.
    const QByteArray sql = QByteArray("SELECT ") + kReportColumns
        + " FROM report WHERE collector = ?1 AND channel = ?2 AND received_ms <= ?3"
        + (dtu ? " AND dtu = ?4" : "") + " ORDER BY received_ms DESC, id DESC LIMIT 1";
    Statement q(d->db, sql.constData());
    q.bind(1, collector);
    q.bind(2, channel);
    q.bind(3, atOrBeforeMs);
    if (dtu)
        q.bind(4, *dtu);
    StoredReport report;
    const int rc = q.step();
    // A row whose readings cannot be decoded gets here with rc still SQLITE_ROW. It then takes the
    // branch below and is reported as damaged. No row at all (SQLITE_DONE) returns nothing and
    // sets no error.
    if (rc == SQLITE_ROW && readReport(q, report))
        return report;
    if (rc != SQLITE_DONE)
        readFailed(rc == SQLITE_ROW ? QStringLiteral("a report's readings cannot be read") : sqliteError(d->db),
                   rc == SQLITE_ROW);
    return std::nullopt;
}

bool HistoryReader::forEachReport(const ReportFilter& filter, const std::function<bool(const StoredReport&)>& visit)
{
    // With a whole borehole the primary key gives the order; otherwise each borehole named
    // in borehole_dtu is read through the key and the rows merged by time.
    QByteArray where;
    // Parameter numbers are fixed, ?1 collector, ?2 channel, ?3 dtu, ?4 and ?5 the time range, so
    // the binds below do not depend on which clauses were added. Numbers that are not used are
    // simply not bound.
    const bool borehole = filter.collector && filter.channel;
    // Without both parts of a borehole, the subquery lists the matching pairs from borehole_dtu.
    // "WHERE 1" lets every condition begin with AND. With --collector C alone this gives
    // "(collector, channel) IN (SELECT collector, channel FROM borehole_dtu WHERE 1 AND collector
    // = ?1)".
    if (borehole) {
        where = "collector = ?1 AND channel = ?2";
    } else {
        where = "(collector, channel) IN (SELECT collector, channel FROM borehole_dtu WHERE 1";
        if (filter.collector)
            where += " AND collector = ?1";
        if (filter.channel)
            where += " AND channel = ?2";
        if (filter.dtu)
            where += " AND dtu = ?3";
        where += ")";
    }
    // The DTU is tested again on the reports themselves, because the subquery only picks boreholes
    // that have had that DTU at some time.
    if (filter.dtu)
        where += " AND dtu = ?3";
    where += " AND received_ms >= ?4 AND received_ms < ?5";
    const QByteArray sql = QByteArray("SELECT ") + kReportColumns + " FROM report WHERE " + where
        + (filter.newestFirst ? " ORDER BY received_ms DESC, id DESC" : " ORDER BY received_ms, id");
    Statement q(d->db, sql.constData());
    if (!q.prepared()) {
        readFailed(sqliteError(d->db));
        return false;
    }
    if (filter.collector)
        q.bind(1, *filter.collector);
    if (filter.channel)
        q.bind(2, *filter.channel);
    if (filter.dtu)
        q.bind(3, *filter.dtu);
    // Bounds that are not set become the full qint64 range, so one statement serves every filter.
    q.bind(4, filter.fromMs.value_or(std::numeric_limits<qint64>::min()));
    q.bind(5, filter.toMs.value_or(std::numeric_limits<qint64>::max()));
    StoredReport report;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        // A row that cannot be decoded ends the read with false. The reports visited before it
        // have already been handed on.
        if (!readReport(q, report)) {
            readFailed(QStringLiteral("the readings of report %1 cannot be read").arg(report.id), true);
            return false;
        }
        // A visit that stops early still counts as success.
        if (!visit(report))
            return true;
    }
    if (rc != SQLITE_DONE) {
        readFailed(sqliteError(d->db));
        return false;
    }
    return true;
}

// forEachReport's result is dropped. A failure shows only in error(), next to the reports
// collected before it.
std::vector<StoredReport> HistoryReader::reports(const ReportFilter& filter)
{
    std::vector<StoredReport> out;
    forEachReport(filter, [&](const StoredReport& r) {
        out.push_back(r);
        return true;
    });
    return out;
}

std::vector<SensorSample> HistoryReader::sensorSeries(const QString& collector, const QString& channel,
                                                      int sensorNumber, qint64 fromMs, qint64 toMs)
{
    std::vector<SensorSample> out;
    Statement q(d->db, "SELECT id, received_ms, date, time, readings FROM report WHERE collector = ?1"
                       " AND channel = ?2 AND received_ms >= ?3 AND received_ms < ?4 ORDER BY received_ms, id");
    q.bind(1, collector);
    q.bind(2, channel);
    q.bind(3, fromMs);
    q.bind(4, toMs);
    int rc;
    SensorSample sample;
    out.reserve(4096);
    while ((rc = q.step()) == SQLITE_ROW) {
        // findReading takes out just the one sensor, filling in sample's record and failed,
        // instead of decoding the whole report. Rows without that sensor are skipped, and sample
        // is reused for every row.
        if (!findReading(q.blob(4), sensorNumber, sample.record, sample.failed))
            continue;
        sample.id = q.integer(0);
        sample.receivedMs = q.integer(1);
        sample.date = q.text(2);
        sample.time = q.text(3);
        out.push_back(sample);
    }
    if (rc != SQLITE_DONE)
        readFailed(sqliteError(d->db));
    return out;
}

std::vector<JournalEntry> HistoryReader::journal(qint64 fromMs, qint64 toMs)
{
    std::vector<JournalEntry> out;
    // "limit" is quoted because LIMIT is an SQL keyword. Columns that may be NULL are turned into
    // empty optionals below.
    Statement q(d->db, "SELECT id, time_ms, event, level, collector, channel, sensor, quantity, value, \"limit\","
                       " operator, comment, dtu, depth_m FROM alarm_journal WHERE time_ms >= ?1 AND time_ms < ?2"
                       " ORDER BY time_ms, id");
    q.bind(1, fromMs);
    q.bind(2, toMs);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        JournalEntry e;
        e.id = q.integer(0);
        e.timeMs = q.integer(1);
        e.event = q.text(2);
        e.level = q.text(3);
        e.collector = q.text(4);
        e.channel = q.text(5);
        if (!q.isNull(6))
            e.sensor = static_cast<int>(q.integer(6));
        e.quantity = q.text(7);
        if (!q.isNull(8))
            e.value = q.real(8);
        if (!q.isNull(9))
            e.limit = q.real(9);
        e.operatorName = q.text(10);
        e.comment = q.text(11);
        e.dtu = q.text(12);
        if (!q.isNull(13))
            e.depthM = q.real(13);
        out.push_back(std::move(e));
    }
    if (rc != SQLITE_DONE)
        readFailed(sqliteError(d->db));
    return out;
}

std::optional<std::vector<StoredBase>> HistoryReader::storedBases()
{
    std::vector<StoredBase> out;
    // A history made before schema version 4 gives an empty list rather than nothing. A failed
    // read sets error() to SQLite's message only, without the file name that readFailed adds.
    if (d->version < 4)
        return out; // the table came with schema version 4
    Statement q(d->db, "SELECT collector, channel, base_ms, set_ms, operator FROM stored_base ORDER BY collector, channel");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        out.push_back({q.text(0), q.text(1), q.integer(2), q.integer(3), q.text(4)});
    if (rc != SQLITE_DONE) {
        m_error = sqliteError(d->db);
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<StoredUser>> HistoryReader::users()
{
    std::vector<StoredUser> out;
    if (d->version < 5)
        return out; // the table came with schema version 5
    // A name given again after a removal starts without the last login of the one before.
    Statement q(d->db, "SELECT name, role, hash, created_ms, (SELECT max(time_ms) FROM audit WHERE audit.user = user.name"
                       " AND action = 'login' AND time_ms >= user.created_ms) FROM user ORDER BY name");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        // A row whose role parseRole does not know is skipped, and the other users are still
        // returned.
        const std::optional<Role> role = parseRole(q.text(1));
        if (!role)
            continue; // the table's check keeps other roles out; one would give no right
        StoredUser user{q.text(0), *role, q.blob(2).toByteArray(), q.integer(3), std::nullopt};
        if (!q.isNull(4))
            user.lastLoginMs = q.integer(4);
        out.push_back(std::move(user));
    }
    if (rc != SQLITE_DONE) {
        readFailed(sqliteError(d->db));
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<AuditEntry>> HistoryReader::audit(qint64 fromMs, qint64 toMs)
{
    std::vector<AuditEntry> out;
    // Before schema version 5 there is no audit table, so an empty list is returned.
    if (d->version < 5)
        return out;
    Statement q(d->db, "SELECT time_ms, user, address, action, detail FROM audit WHERE time_ms >= ?1 AND time_ms < ?2"
                       " ORDER BY time_ms, id");
    q.bind(1, fromMs);
    q.bind(2, toMs);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        out.push_back({q.integer(0), q.text(1), q.text(2), q.text(3), q.text(4)});
    if (rc != SQLITE_DONE) {
        readFailed(sqliteError(d->db));
        return std::nullopt;
    }
    return out;
}

std::optional<qint64> HistoryReader::dataVersion()
{
    // Compare two results to learn whether another connection committed in between. A failure sets
    // error() to SQLite's message only.
    Statement q(d->db, "PRAGMA data_version");
    if (q.step() != SQLITE_ROW) {
        m_error = sqliteError(d->db);
        return std::nullopt;
    }
    return q.integer(0);
}

} // namespace kelvor
