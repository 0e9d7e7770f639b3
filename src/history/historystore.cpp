#include "historystore.h"

#include "readings.h"
#include "schema.h"
#include "sqlite.h"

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

// What makes two reports the same (the unique index of the report table).
struct Identity {
    QString collector;
    QString channel;
    QString date;
    QString time;
    Digest digest{};
    bool operator==(const Identity&) const = default;
};

struct IdentityHash {
    size_t operator()(const Identity& k) const
    {
        size_t h = 0;
        std::memcpy(&h, k.digest.data(), sizeof h);
        return h ^ qHashMulti(0, k.collector, k.channel, k.date, k.time);
    }
};

Identity identityOf(const Pending& p)
{
    return {p.collector, p.channel, p.date, p.time, p.digest};
}

// The rows of borehole_dtu that one pass adds to.
struct Arrivals {
    qint64 firstMs = 0;
    qint64 lastMs = 0;
    qint64 reports = 0;
};
using ArrivalKey = std::tuple<QString, QString, QString>;

} // namespace

struct HistoryStore::Impl {
    sqlite3* db = nullptr;
    Statement insert;
    Statement exists;
    Statement arrivals;
    Statement readCounter;
    Statement writeCounter;
    std::unique_ptr<Checkpointer> checkpointer;

    std::deque<Pending> queue;
    std::unordered_set<Identity, IdentityHash> waiting;
    std::vector<PassHook> hooks;
    bool passRequested = false;

    qint64 nextId = 0;      // the next id to give; 0 while unknown
    qint64 reservedEnd = 0; // the end of the block of ids this store holds in the counter
    qint64 knownNext = 0;   // the counter as last read while opening, for ids while waiting
    qint64 lastCommittedId = 0;

    void finalize()
    {
        insert = {};
        exists = {};
        arrivals = {};
        readCounter = {};
        writeCounter = {};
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
        readCounter = Statement(db, "SELECT value, (SELECT ifnull(max(id), 0) + 1 FROM report)"
                                    " FROM id_counter WHERE name = 'report'");
        writeCounter = Statement(db, "UPDATE id_counter SET value = ?1 WHERE name = 'report'");
        return insert.prepared() && exists.prepared() && arrivals.prepared() && readCounter.prepared()
            && writeCounter.prepared();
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

    bool contains(const Identity& k)
    {
        exists.bind(1, k.collector);
        exists.bind(2, k.channel);
        exists.bind(3, k.date);
        exists.bind(4, k.time);
        exists.bindBlob(5, QByteArrayView(reinterpret_cast<const char*>(k.digest.data()), qsizetype(k.digest.size())));
        const bool found = exists.step() == SQLITE_ROW;
        exists.reset();
        return found;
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
        return result;
    }

    bool addArrivals(const std::map<ArrivalKey, Arrivals>& pass)
    {
        for (const auto& [key, a] : pass) {
            arrivals.bind(1, std::get<0>(key));
            arrivals.bind(2, std::get<1>(key));
            arrivals.bind(3, std::get<2>(key));
            arrivals.bind(4, a.firstMs);
            arrivals.bind(5, a.lastMs);
            arrivals.bind(6, a.reports);
            const bool ok = arrivals.step() == SQLITE_DONE;
            arrivals.reset();
            if (!ok)
                return false;
        }
        return true;
    }
};

HistoryStore::HistoryStore(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
    m_passTimer.setSingleShot(true);
    m_passTimer.setInterval(0);
    connect(&m_passTimer, &QTimer::timeout, this, [this] { runPass(); });
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { runPass(); });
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
    d->nextId = 0;
    d->knownNext = 0;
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
        if (d->nextId == 0) // ids until the file can be written; see kIdBlock
            d->nextId = d->knownNext > 0 ? d->knownNext + kIdBlock : 1;
        return OpenResult{OpenStatus::Waiting, QStringLiteral("history %1 cannot be written: %2").arg(shownPath, why)};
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
        const bool ours = openConnection(probe, m_path, true, m_busyTimeoutMs, &reason, &kind)
            && checkSchema(probe, true, &version, &reason, &kind);
        closeConnection(probe);
        if (!ours)
            return failure(kind, reason);
    }
    if (!openConnection(m_db, m_path, false, m_busyTimeoutMs, &reason, &kind))
        return failure(kind, check.kind == FileCheck::Missing ? QStringLiteral("it cannot be created: ") + reason : reason);
    d->db = sqliteHandle(m_db);
    if (!checkSchema(m_db, check.kind != FileCheck::Ours, &version, &reason, &kind))
        return failure(kind, reason);
    if (version < kSchemaVersion && !migrate(m_db, version, &reason, &kind))
        return failure(kind, reason);

    // Pragmas of the connection: readers never wait for the writer; a commit writes the log
    // without an fsync (a crash of the process loses nothing committed, a power cut at most
    // the last commits, and never leaves the file damaged).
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

    // This store's block of ids, past every id handed out so far.
    QString error;
    d->knownNext = d->firstFreeId();
    if (!Statement::exec(d->db, "BEGIN IMMEDIATE", &error))
        return wait(error);
    const qint64 start = std::max(d->firstFreeId(), d->nextId);
    if (start <= 0 || !d->writeCounterValue(start + kIdBlock) || !Statement::exec(d->db, "COMMIT", &error)) {
        if (error.isEmpty())
            error = sqliteError(d->db);
        Statement::exec(d->db, "ROLLBACK");
        return wait(error);
    }
    d->nextId = start;
    d->reservedEnd = start + kIdBlock;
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
    Pending p{0, report.dtu, r.collector, r.channel, r.date, r.time, report.receivedMs, r.total, imported,
              encodeReadings(r), readingsDigest(r)};
    Identity identity = identityOf(p);
    // Not yet written: the queue knows it; written: the unique index knows it.
    if (d->waiting.contains(identity) || (m_state == State::Open && d->contains(identity))) {
        ++m_duplicates;
        emit duplicateReport(report, m_duplicates);
        return {Outcome::Duplicate, 0};
    }
    p.id = d->nextId++;
    const qint64 id = p.id;
    d->queue.push_back(std::move(p));
    d->waiting.insert(std::move(identity));
    while (qsizetype(d->queue.size()) > m_queueLimit) {
        d->waiting.erase(identityOf(d->queue.front()));
        d->queue.pop_front();
        ++m_dropped;
    }
    schedulePass();
    emit reportAdded(report, id);
    return {Outcome::New, id};
}

void HistoryStore::schedulePass()
{
    // While writing fails only the retry timer tries again: a flood must not hit a full disk
    // once per pass.
    if (m_state == State::Open && m_failure.isEmpty() && !m_passTimer.isActive())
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
    m_passTimer.stop();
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
    if (d->queue.empty() && !d->passRequested)
        return true;

    QString error;
    auto fail = [&] {
        if (error.isEmpty())
            error = sqliteError(d->db);
        Statement::exec(d->db, "ROLLBACK");
        failed(QStringLiteral("history %1 cannot be written: %2").arg(QDir::toNativeSeparators(m_path), error));
        return false;
    };
    if (!Statement::exec(d->db, "BEGIN IMMEDIATE", &error))
        return fail();

    const size_t count = std::min(d->queue.size(), size_t(std::max(1, m_passLimit)));
    std::map<ArrivalKey, Arrivals> arrivals;
    for (size_t i = 0; i < count; ++i) {
        const Pending& p = d->queue[i];
        const int inserted = d->insertRow(p);
        if (inserted < 0)
            return fail();
        if (inserted == 0) // the import tool wrote the same report meanwhile
            continue;
        Arrivals& a = arrivals[ArrivalKey{p.collector, p.channel, p.dtu}];
        a.firstMs = a.reports == 0 ? p.receivedMs : std::min(a.firstMs, p.receivedMs);
        a.lastMs = a.reports == 0 ? p.receivedMs : std::max(a.lastMs, p.receivedMs);
        ++a.reports;
    }
    if (!d->addArrivals(arrivals))
        return fail();

    // Take a new block of ids before this one runs out; it counts only once committed.
    qint64 nextId = d->nextId;
    qint64 reservedEnd = d->reservedEnd;
    if (reservedEnd - nextId < kIdBlock / 2) {
        const qint64 counter = d->firstFreeId();
        if (counter <= 0)
            return fail();
        if (counter == reservedEnd && nextId <= reservedEnd) {
            reservedEnd += kIdBlock;
        } else { // another writer took the ids after ours: go on past its
            nextId = std::max(counter, nextId);
            reservedEnd = nextId + kIdBlock;
        }
        if (!d->writeCounterValue(reservedEnd))
            return fail();
    }

    for (const PassHook& hook : d->hooks) {
        if (!hook(m_db, &error)) {
            error = QStringLiteral("a pass hook failed: ") + error;
            return fail();
        }
    }
    if (!Statement::exec(d->db, "COMMIT", &error))
        return fail();

    // Only reports that were not yet given an id move the counter on.
    d->nextId = std::max(d->nextId, nextId);
    d->reservedEnd = reservedEnd;
    for (size_t i = 0; i < count; ++i) {
        d->lastCommittedId = d->queue.front().id;
        d->waiting.erase(identityOf(d->queue.front()));
        d->queue.pop_front();
    }
    d->passRequested = false;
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
    while (!d->queue.empty() || d->passRequested) {
        if (!runPass())
            return false;
    }
    return true;
}

void HistoryStore::close()
{
    if (isOpen())
        flush();
    shutDown();
}

void HistoryStore::shutDown()
{
    m_passTimer.stop();
    m_retryTimer.stop();
    if (d->db) {
        // Hand the unused rest of the block back when nobody took ids after it.
        if (d->reservedEnd > 0 && d->nextId <= d->reservedEnd
            && Statement::exec(d->db, "BEGIN IMMEDIATE")) {
            if (d->firstFreeId() == d->reservedEnd && d->writeCounterValue(d->nextId))
                Statement::exec(d->db, "COMMIT");
            else
                Statement::exec(d->db, "ROLLBACK");
        }
        sqlite3_wal_hook(d->db, nullptr, nullptr);
    }
    d->checkpointer.reset();
    d->finalize();
    d->db = nullptr;
    closeConnection(m_db);
    m_dropped += waitingCount();
    d->queue.clear();
    d->waiting.clear();
    d->passRequested = false;
    d->reservedEnd = 0;
    if (m_state != State::Refused)
        m_state = State::Closed;
}

} // namespace kelvor
