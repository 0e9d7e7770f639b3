#include "historystore.h"

#include "readings.h"
#include "schema.h"
#include "sqlite.h"

#include "measurement/datafile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <sqlite3.h>

#include <cstring>
#include <deque>
#include <map>
#include <tuple>
#include <unordered_set>

namespace kelvor {

using namespace history;

namespace {

// Ids are taken from the database's counter in blocks, so that the import tool, writing the
// same file from another process, never takes an id the station has given out while it
// could not write. A block outlasts any backlog the queue can hold.
constexpr qint64 kIdBlock = qint64(1) << 20;
// The alarm journal's block: its ids name the alarms in every view and after a restart, and
// `kelvor base` writes lines from another process; far fewer events than reports wait.
constexpr qint64 kJournalIdBlock = qint64(1) << 16;

// One row of the counter and the block of ids this store holds in it.
struct IdSeries {
    explicit IdSeries(qint64 blockSize)
        : block(blockSize)
    {
    }

    const qint64 block;
    Statement readCounter;
    Statement writeCounter;
    qint64 nextId = 0;      // the next id to give; 0 while unknown
    qint64 reservedEnd = 0; // the end of the block of ids this store holds in the counter
    qint64 knownNext = 0;   // the counter as last read while opening, for ids while waiting

    bool prepare(sqlite3* db, const char* read, const char* write)
    {
        readCounter = Statement(db, read);
        writeCounter = Statement(db, write);
        return readCounter.prepared() && writeCounter.prepared();
    }

    void finalize()
    {
        readCounter = {};
        writeCounter = {};
    }

    // A file opened anew: nothing known of it yet.
    void forget()
    {
        nextId = 0;
        reservedEnd = 0;
        knownNext = 0;
    }

    // The first id nobody holds: the counter, or past the highest id when a writer of an
    // older build left the counter behind. 0 when it cannot be read.
    qint64 firstFreeId()
    {
        qint64 value = 0;
        if (readCounter.step() == SQLITE_ROW)
            value = std::max(readCounter.integer(0), readCounter.integer(1));
        readCounter.reset();
        return value;
    }

    bool writeCounterValue(qint64 value)
    {
        writeCounter.bind(1, value);
        const bool ok = writeCounter.step() == SQLITE_DONE;
        writeCounter.reset();
        return ok;
    }

    // Ids while the file cannot be written: past those known when it was last opened.
    void startWaiting()
    {
        if (nextId == 0)
            nextId = knownNext > 0 ? knownNext + block : 1;
    }

    // In the open write transaction: this store's block, past every id handed out so far.
    bool reserve()
    {
        const qint64 start = std::max(firstFreeId(), nextId);
        if (start <= 0 || !writeCounterValue(start + block))
            return false;
        nextId = start;
        reservedEnd = start + block;
        return true;
    }

    // In a pass's write transaction: a new block when this one runs low, counted once
    // committed (commit()). False when the counter cannot be read or written.
    struct Renewal {
        qint64 next;
        qint64 end;
    };
    bool renew(Renewal& renewal)
    {
        renewal = {nextId, reservedEnd};
        if (reservedEnd - nextId >= block / 2)
            return true;
        const qint64 counter = firstFreeId();
        if (counter == reservedEnd && nextId <= reservedEnd) {
            renewal.end = reservedEnd + block;
        } else { // another writer took the ids after ours: go on past its
            renewal.next = std::max(counter, nextId);
            renewal.end = renewal.next + block;
        }
        return counter > 0 && writeCounterValue(renewal.end);
    }
    void commit(const Renewal& renewal)
    {
        nextId = renewal.next;
        reservedEnd = renewal.end;
    }

    // Hands the unused rest of the block back when nobody took ids after it (in a write
    // transaction); false when it was not handed back.
    bool handBack()
    {
        return reservedEnd > 0 && nextId <= reservedEnd && firstFreeId() == reservedEnd && writeCounterValue(nextId);
    }
};

// The write-ahead log is copied into the database once it holds this many pages (4 MiB).
constexpr int kCheckpointFrames = 1000;

// Copies the write-ahead log into the database on a thread of its own, with a connection of
// its own: the copy ends in an fsync that takes tens of milliseconds, which the station's
// thread must not wait for. It shares nothing with the store but a flag.
class Checkpointer {
public:
    explicit Checkpointer(const QString& path)
        : m_path(QFile::encodeName(path))
    {
        m_thread.reset(QThread::create([this] { run(); }));
        m_thread->start(QThread::LowPriority);
    }
    ~Checkpointer()
    {
        {
            QMutexLocker lock(&m_mutex);
            m_stop = true;
            m_wake.wakeOne();
        }
        m_thread->wait();
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Called by SQLite on the writer's thread after each commit.
    static int walHook(void* self, sqlite3*, const char*, int frames)
    {
        if (frames >= kCheckpointFrames) {
            auto* checkpointer = static_cast<Checkpointer*>(self);
            QMutexLocker lock(&checkpointer->m_mutex);
            checkpointer->m_due = true;
            checkpointer->m_wake.wakeOne();
        }
        return SQLITE_OK;
    }

private:
    void run()
    {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(m_path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
        }
        for (;;) {
            {
                QMutexLocker lock(&m_mutex);
                while (!m_stop && !m_due)
                    m_wake.wait(&m_mutex);
                if (m_stop)
                    break;
                m_due = false;
            }
            // Passive: copies what no reader still needs and never waits for a lock. What
            // fails (a full disk) is tried again after the next commit.
            if (db)
                sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        sqlite3_close(db);
    }

    QByteArray m_path;
    QMutex m_mutex;
    QWaitCondition m_wake;
    bool m_stop = false;
    bool m_due = false;
    std::unique_ptr<QThread> m_thread;
};

// A report on its way into the database.
struct Pending {
    qint64 id = 0;
    QString dtu;
    QString collector;
    QString channel;
    QString date;
    QString time;
    qint64 receivedMs = 0;
    int total = 0;
    bool imported = false;
    QByteArray readings;
    Digest digest{};
};

struct DigestHash {
    size_t operator()(const Digest& digest) const
    {
        size_t h = 0;
        std::memcpy(&h, digest.data(), sizeof h);
        return h;
    }
};

// What one pass adds to a row of borehole_dtu.
struct Arrivals {
    qint64 firstMs = 0;
    qint64 lastMs = 0;
    qint64 reports = 0;
};
using ArrivalKey = std::tuple<QString, QString, QString>;

} // namespace

QString defaultHistoryPath(const QString& moduleDirectory)
{
    return QDir(moduleDirectory).filePath(QString::fromLatin1(datafile::kAutosaveFolder) + QStringLiteral("/history.sqlite"));
}

struct HistoryStore::Impl {
    sqlite3* db = nullptr;
    Statement insert;
    Statement exists;
    Statement arrivals;
    IdSeries ids{kIdBlock};               // the reports'
    IdSeries journalIds{kJournalIdBlock}; // the alarm journal's
    std::unique_ptr<Checkpointer> checkpointer;

    // Reports that could not be written yet, oldest first, with their digests for the
    // duplicate check.
    std::deque<Pending> queue;
    std::unordered_set<Digest, DigestHash> waiting;
    // While writing works, reports go into the file as they come, in a write transaction
    // open until the pass ends; they are kept here until it is committed, to go back to the
    // queue if it is not.
    bool writing = false;
    std::vector<Pending> inPass;
    std::map<ArrivalKey, Arrivals> passArrivals;
    // While reports are queued, the duplicate checks of a pass share one read transaction.
    bool reading = false;

    std::vector<PassHook> hooks;
    bool passRequested = false;

    qint64 lastCommittedId = 0;
    bool checkedIntact = false; // the file passed its quick check since open()

    void finalize()
    {
        insert = {};
        exists = {};
        arrivals = {};
        ids.finalize();
        journalIds.finalize();
    }

    bool prepare()
    {
        insert = Statement(db, "INSERT INTO report (id, dtu, collector, channel, date, time, received_ms,"
                               " total, imported, readings, digest) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7,"
                               " ?8, ?9, ?10, ?11) ON CONFLICT (collector, channel, date, time, digest)"
                               " DO NOTHING");
        exists = Statement(db, "SELECT 1 FROM report WHERE collector = ?1 AND channel = ?2 AND date = ?3"
                               " AND time = ?4 AND digest = ?5");
        arrivals = Statement(db, "INSERT INTO borehole_dtu (collector, channel, dtu, first_ms, last_ms, reports)"
                                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (collector, channel, dtu) DO UPDATE"
                                 " SET first_ms = min(first_ms, excluded.first_ms),"
                                 " last_ms = max(last_ms, excluded.last_ms), reports = reports + excluded.reports");
        return insert.prepared() && exists.prepared() && arrivals.prepared()
            && ids.prepare(db,
                           "SELECT value, (SELECT ifnull(max(id), 0) + 1 FROM report)"
                           " FROM id_counter WHERE name = 'report'",
                           "UPDATE id_counter SET value = ?1 WHERE name = 'report'")
            && journalIds.prepare(db, kJournalCounterRead, kJournalCounterWrite);
    }

    bool contains(const Pending& p)
    {
        // One snapshot for all the checks of a pass: taking and leaving the file's read lock
        // for each report would cost more than the check.
        if (!reading)
            reading = Statement::exec(db, "BEGIN");
        exists.bind(1, p.collector);
        exists.bind(2, p.channel);
        exists.bind(3, p.date);
        exists.bind(4, p.time);
        exists.bindBlob(5, QByteArrayView(reinterpret_cast<const char*>(p.digest.data()), qsizetype(p.digest.size())));
        const bool found = exists.step() == SQLITE_ROW;
        exists.reset();
        return found;
    }

    // Ends the pass's read snapshot, so that it sees what others wrote since and never
    // holds back a checkpoint.
    void endReading()
    {
        if (reading)
            Statement::exec(db, "COMMIT");
        reading = false;
    }

    bool beginWriting(QString* error)
    {
        if (writing)
            return true;
        endReading();
        writing = Statement::exec(db, "BEGIN IMMEDIATE", error);
        return writing;
    }

    // Inserts one report: 1 when it went in, 0 when the same report is there already, -1
    // on an error.
    int insertRow(const Pending& p)
    {
        insert.bind(1, p.id);
        insert.bind(2, p.dtu);
        insert.bind(3, p.collector);
        insert.bind(4, p.channel);
        insert.bind(5, p.date);
        insert.bind(6, p.time);
        insert.bind(7, p.receivedMs);
        insert.bind(8, qint64(p.total));
        insert.bind(9, qint64(p.imported ? 1 : 0));
        insert.bindBlob(10, p.readings);
        insert.bindBlob(11, QByteArrayView(reinterpret_cast<const char*>(p.digest.data()), qsizetype(p.digest.size())));
        const int rc = insert.step();
        const int result = rc != SQLITE_DONE ? -1 : sqlite3_changes(db) > 0 ? 1 : 0;
        insert.reset();
        if (result == 1) {
            Arrivals& a = passArrivals[ArrivalKey{p.collector, p.channel, p.dtu}];
            a.firstMs = a.reports == 0 ? p.receivedMs : std::min(a.firstMs, p.receivedMs);
            a.lastMs = a.reports == 0 ? p.receivedMs : std::max(a.lastMs, p.receivedMs);
            ++a.reports;
        }
        return result;
    }

    // Ends the open write transaction: what the pass adds to borehole_dtu, a new block of
    // ids when this one runs low, the hooks' rows, the commit. False with the reason (the
    // transaction rolled back, the reports of inPass back at the head of the queue).
    bool commitWriting(QSqlDatabase& connection, QString* error)
    {
        bool ok = true;
        for (const auto& [key, a] : passArrivals) {
            arrivals.bind(1, std::get<0>(key));
            arrivals.bind(2, std::get<1>(key));
            arrivals.bind(3, std::get<2>(key));
            arrivals.bind(4, a.firstMs);
            arrivals.bind(5, a.lastMs);
            arrivals.bind(6, a.reports);
            ok = ok && arrivals.step() == SQLITE_DONE;
            arrivals.reset();
        }
        passArrivals.clear();

        // The new blocks count only once committed.
        IdSeries::Renewal reports{};
        IdSeries::Renewal journal{};
        ok = ok && ids.renew(reports) && journalIds.renew(journal);
        for (size_t i = 0; ok && i < hooks.size(); ++i) {
            QString hookError;
            if (!hooks[i](connection, &hookError)) {
                *error = QStringLiteral("a pass hook failed: ") + hookError;
                ok = false;
            }
        }
        ok = ok && Statement::exec(db, "COMMIT", error);
        writing = false;
        if (!ok) {
            if (error->isEmpty())
                *error = sqliteError(db);
            rollBack();
            return false;
        }
        ids.commit(reports);
        journalIds.commit(journal);
        if (!inPass.empty())
            lastCommittedId = inPass.back().id;
        inPass.clear();
        passRequested = false;
        return true;
    }

    // Undoes the open write transaction; its reports wait again, first in line.
    void rollBack()
    {
        Statement::exec(db, "ROLLBACK");
        writing = false;
        passArrivals.clear();
        for (auto it = inPass.rbegin(); it != inPass.rend(); ++it) {
            waiting.insert(it->digest);
            queue.push_front(std::move(*it));
        }
        inPass.clear();
    }
};

HistoryStore::HistoryStore(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
    m_passTimer.setSingleShot(true);
    m_passTimer.setInterval(0);
    connect(&m_passTimer, &QTimer::timeout, this, [this] {
        // While writing fails only the retry timer tries again: a flood must not hit a full
        // disk once per pass.
        if (m_failure.isEmpty())
            runPass();
        else
            d->endReading();
    });
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { runPass(); });
}

QString HistoryStore::cannotWrite(const QString& why) const
{
    return QStringLiteral("history %1 cannot be written: %2").arg(QDir::toNativeSeparators(m_path), why);
}

HistoryStore::~HistoryStore()
{
    close();
}

bool HistoryStore::isOpen() const
{
    return m_state == State::Open || m_state == State::Waiting;
}

bool HistoryStore::isWritable() const
{
    return m_state == State::Open && m_failure.isEmpty();
}

qint64 HistoryStore::waitingCount() const
{
    return qint64(d->queue.size());
}

HistoryStore::OpenResult HistoryStore::open(const QString& path)
{
    close();
    m_path = path;
    m_failure.clear();
    m_dropped = 0;
    m_duplicates = 0;
    d->ids.forget();
    d->journalIds.forget();
    d->lastCommittedId = 0;
    d->checkedIntact = false;
    const OpenResult result = tryOpen();
    switch (result.status) {
    case OpenStatus::Opened:
        m_state = State::Open;
        break;
    case OpenStatus::Waiting:
        m_state = State::Waiting;
        failed(result.reason);
        break;
    case OpenStatus::Refused:
        m_state = State::Refused;
        break;
    }
    return result;
}

HistoryStore::OpenResult HistoryStore::tryOpen()
{
    const FileCheck check = inspectFile(m_path);
    const QString shownPath = QDir::toNativeSeparators(m_path);
    auto closeAll = [&] {
        d->finalize();
        d->db = nullptr;
        closeConnection(m_db);
    };
    auto refuse = [&](const QString& why) {
        closeAll();
        return OpenResult{OpenStatus::Refused, QStringLiteral("%1 is not used as history: %2").arg(shownPath, why)};
    };
    auto wait = [&](const QString& why) {
        closeAll();
        d->ids.startWaiting(); // ids until the file can be written; see kIdBlock
        d->journalIds.startWaiting();
        return OpenResult{OpenStatus::Waiting, cannotWrite(why)};
    };
    auto failure = [&](Failure kind, const QString& why) { return kind == Failure::Permanent ? refuse(why) : wait(why); };

    if (check.kind == FileCheck::Foreign)
        return refuse(check.reason);
    if (check.kind == FileCheck::Unreadable)
        return refuse(QStringLiteral("it cannot be read: ") + check.reason);
    if (check.kind == FileCheck::Missing) {
        const QString folder = QFileInfo(m_path).absolutePath();
        if (!QDir().mkpath(folder))
            return wait(QStringLiteral("its folder cannot be created"));
    }

    QString reason;
    Failure kind = Failure::Transient;
    int version = 0;
    if (check.kind == FileCheck::Unmarked) {
        // Someone's database without a mark: look without the right to write first.
        QSqlDatabase probe;
        const bool ours = openConnection(probe, m_path, Access::ReadOnly, m_busyTimeoutMs, &reason, &kind)
            && checkSchema(probe, true, &version, &reason, &kind);
        closeConnection(probe);
        if (!ours)
            return failure(kind, reason);
    }
    if (!openConnection(m_db, m_path, Access::ReadWrite, m_busyTimeoutMs, &reason, &kind))
        return failure(kind, check.kind == FileCheck::Missing ? QStringLiteral("it cannot be created: ") + reason : reason);
    d->db = sqliteHandle(m_db);
    if (!checkSchema(m_db, check.kind != FileCheck::Ours, &version, &reason, &kind))
        return failure(kind, reason);
    // Once per open(): the tries while it waits need not read the whole file again.
    if (version > 0 && !d->checkedIntact) {
        if (!checkIntact(m_db, &reason, &kind))
            return failure(kind, reason);
        d->checkedIntact = true;
    }
    if (version < kSchemaVersion && !migrate(m_db, version, &reason, &kind))
        return failure(kind, reason);

    // Readers never wait for the writer; a commit writes the log without an fsync (a crash
    // of the process loses nothing committed, a power cut at most the last commits, and
    // neither leaves the file damaged).
    {
        Statement mode(d->db, "PRAGMA journal_mode = WAL");
        const bool wal = mode.step() == SQLITE_ROW && mode.text(0).compare(u"wal", Qt::CaseInsensitive) == 0;
        if (!wal)
            return wait(QStringLiteral("it cannot be switched to write-ahead logging: ") + sqliteError(d->db));
    }
    if (!Statement::exec(d->db, "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384;"
                                "PRAGMA journal_size_limit = 67108864; PRAGMA wal_autocheckpoint = 0;",
                         &reason))
        return wait(reason);
    if (!d->prepare())
        return refuse(QStringLiteral("its tables do not have the expected columns: ") + sqliteError(d->db));

    // This store's blocks of ids, past every id handed out so far.
    QString error;
    d->ids.knownNext = d->ids.firstFreeId();
    d->journalIds.knownNext = d->journalIds.firstFreeId();
    if (!Statement::exec(d->db, "BEGIN IMMEDIATE", &error))
        return wait(error);
    const std::pair<qint64, qint64> before[] = {{d->ids.nextId, d->ids.reservedEnd},
                                                {d->journalIds.nextId, d->journalIds.reservedEnd}};
    if (!d->ids.reserve() || !d->journalIds.reserve() || !Statement::exec(d->db, "COMMIT", &error)) {
        if (error.isEmpty())
            error = sqliteError(d->db);
        Statement::exec(d->db, "ROLLBACK");
        std::tie(d->ids.nextId, d->ids.reservedEnd) = before[0];
        std::tie(d->journalIds.nextId, d->journalIds.reservedEnd) = before[1];
        return wait(error);
    }
    d->checkpointer = std::make_unique<Checkpointer>(m_path);
    sqlite3_wal_hook(d->db, &Checkpointer::walHook, d->checkpointer.get());
    return {OpenStatus::Opened, {}};
}

HistoryStore::AddResult HistoryStore::add(const ReceivedReport& report)
{
    return addReport(report, false);
}

HistoryStore::AddResult HistoryStore::addImported(const ReceivedReport& report)
{
    return addReport(report, true);
}

HistoryStore::AddResult HistoryStore::addReport(const ReceivedReport& report, bool imported)
{
    if (!isOpen())
        return {Outcome::Off, 0};
    const MeasurementReport& r = report.report;
    EncodedReadings encoded = encodeReadings(r);
    Pending p{0, report.dtu, r.collector, r.channel, r.date, r.time, report.receivedMs, r.total, imported,
              std::move(encoded.readings), encoded.digest};
    auto duplicate = [&] {
        ++m_duplicates;
        emit duplicateReport(report, m_duplicates);
        return AddResult{Outcome::Duplicate, 0};
    };

    // While writing works and nothing waits, the report goes straight into the pass's
    // transaction, and the unique index tells a copy from a new report.
    if (m_state == State::Open && m_failure.isEmpty() && d->queue.empty()) {
        QString error;
        p.id = d->ids.nextId;
        const int inserted = d->beginWriting(&error) ? d->insertRow(p) : -1;
        if (inserted == 0)
            return duplicate();
        if (inserted == 1) {
            ++d->ids.nextId;
            d->inPass.push_back(std::move(p));
            schedulePass();
            emit reportAdded(report, d->inPass.back().id);
            return {Outcome::New, d->inPass.back().id};
        }
        if (error.isEmpty())
            error = sqliteError(d->db);
        d->rollBack();
        failed(cannotWrite(error));
    }

    // Otherwise it waits in memory: not yet written, the queue knows it; written, the file.
    if (d->waiting.contains(p.digest) || (m_state == State::Open && d->contains(p)))
        return duplicate();
    p.id = d->ids.nextId++;
    const qint64 id = p.id;
    d->waiting.insert(p.digest);
    d->queue.push_back(std::move(p));
    while (qsizetype(d->queue.size()) > m_queueLimit) {
        d->waiting.erase(d->queue.front().digest);
        d->queue.pop_front();
        ++m_dropped;
    }
    schedulePass();
    emit reportAdded(report, id);
    return {Outcome::New, id};
}

qint64 HistoryStore::takeJournalId()
{
    return d->journalIds.nextId > 0 ? d->journalIds.nextId++ : 0;
}

void HistoryStore::schedulePass()
{
    if (m_state == State::Open && !m_passTimer.isActive())
        m_passTimer.start();
}

void HistoryStore::requestPass()
{
    d->passRequested = true;
    schedulePass();
}

void HistoryStore::addPassHook(PassHook hook)
{
    d->hooks.push_back(std::move(hook));
}

void HistoryStore::failed(const QString& reason)
{
    m_failure = reason;
    m_retryTimer.start(m_retryMs);
    emit writingFailed(reason, waitingCount(), m_dropped);
}

bool HistoryStore::runPass()
{
    if (m_state == State::Waiting) {
        const OpenResult result = tryOpen();
        if (result.status == OpenStatus::Refused) {
            // Someone put a file that is not ours there meanwhile: it stays as it is.
            m_dropped += waitingCount();
            d->queue.clear();
            d->waiting.clear();
            m_state = State::Refused;
            m_failure = result.reason;
            m_retryTimer.stop();
            emit writingFailed(result.reason, 0, m_dropped);
            return false;
        }
        if (result.status == OpenStatus::Waiting) {
            failed(result.reason);
            return false;
        }
        m_state = State::Open;
    }
    if (m_state != State::Open)
        return false;
    d->endReading();
    QString error;

    // The reports written as they came.
    if (d->writing) {
        if (!d->commitWriting(m_db, &error)) {
            failed(cannotWrite(error));
            return false;
        }
        emit passCommitted(d->lastCommittedId);
    }
    if (d->queue.empty() && !d->passRequested)
        return true;

    // The reports that wait, oldest first, a bounded number a pass.
    const size_t count = std::min(d->queue.size(), size_t(std::max(1, m_passLimit)));
    bool ok = d->beginWriting(&error);
    for (size_t i = 0; ok && i < count; ++i)
        ok = d->insertRow(d->queue[i]) >= 0; // 0: the import tool wrote the same report meanwhile
    if (!ok) {
        if (error.isEmpty())
            error = sqliteError(d->db);
        d->rollBack();
    }
    if (!ok || !d->commitWriting(m_db, &error)) {
        failed(cannotWrite(error));
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        d->lastCommittedId = d->queue.front().id;
        d->waiting.erase(d->queue.front().digest);
        d->queue.pop_front();
    }
    if (!m_failure.isEmpty()) {
        m_failure.clear();
        m_retryTimer.stop();
        emit writingRecovered();
    }
    emit passCommitted(d->lastCommittedId);
    if (!d->queue.empty())
        schedulePass();
    return true;
}

bool HistoryStore::flush()
{
    m_passTimer.stop();
    do {
        if (!runPass())
            return false;
    } while (!d->queue.empty() || d->passRequested);
    return true;
}

qint64 HistoryStore::close()
{
    if (isOpen())
        flush();
    return shutDown();
}

qint64 HistoryStore::shutDown()
{
    m_passTimer.stop();
    m_retryTimer.stop();
    if (d->db) {
        d->endReading();
        if (d->writing) // flush could not commit it: its reports are lost with the queue
            d->rollBack();
        // Hand the unused rest of each block back when nobody took ids after it.
        if ((d->ids.reservedEnd > 0 || d->journalIds.reservedEnd > 0) && Statement::exec(d->db, "BEGIN IMMEDIATE")) {
            const bool reports = d->ids.handBack();
            const bool journal = d->journalIds.handBack();
            Statement::exec(d->db, reports || journal ? "COMMIT" : "ROLLBACK");
        }
        sqlite3_wal_hook(d->db, nullptr, nullptr);
    }
    d->checkpointer.reset();
    d->finalize();
    d->db = nullptr;
    closeConnection(m_db);
    const qint64 lost = waitingCount();
    m_dropped += lost;
    d->queue.clear();
    d->waiting.clear();
    d->passRequested = false;
    d->ids.reservedEnd = 0;
    d->journalIds.reservedEnd = 0;
    if (m_state != State::Refused)
        m_state = State::Closed;
    return lost;
}

} // namespace kelvor
