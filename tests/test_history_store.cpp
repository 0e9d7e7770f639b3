// The history store: duplicates, ids, the pass transaction and its hooks, writing that fails
// (read-only folder, locked database, full disk) and recovers, files that are not ours or
// are damaged, a kill in the middle of a flood, and the reader's queries. Real files in temporary folders.
#include "history/historyreader.h"
#include "history/historystore.h"
#include "history/schema.h"
#include "history/storedbases.h"
#include "platform/textfile.h"
#include "historytest.h"
#include "support/testsupport.h"

#include <QProcess>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace kelvor;
using namespace kelvor::test;

namespace {

// Every test keeps its history one folder below the temporary root, in Sensor_data. A fresh folder
// is expected to open as Opened, so the store must create that folder itself. The read-only test
// makes that folder unwritable.
QString historyIn(const QTemporaryDir& dir)
{
    return dir.filePath("Sensor_data/history.sqlite");
}

// Collector U001, channel P001 and three records are fixed, so only the time, the shift and the
// arrival vary between reports. Two reports that differ only in arrival count as duplicates, so a
// repeated call with the same time takes no new id.
ReceivedReport report(const QString& time, int shift = 0, qint64 receivedMs = 0)
{
    return historyReport(QStringLiteral("U001"), QStringLiteral("P001"), time, 3, shift, receivedMs);
}

// (id, arrival) of every stored report, in order of arrival.
std::vector<std::pair<qint64, qint64>> storedIds(const QString& path)
{
    // A separate reader, not the store under test, looks at what really reached the file. If it
    // cannot open, the list comes back empty, so later comparisons fail instead of the test
    // crashing.
    HistoryReader reader;
    std::vector<std::pair<qint64, qint64>> ids;
    if (!reader.open(path))
        return ids;
    // An empty filter returns every report.
    for (const StoredReport& r : reader.reports({}))
        ids.emplace_back(r.id, r.received.receivedMs);
    return ids;
}

// Tests give each report an arrival in milliseconds equal to the id it should get. So
// expectedIds(4, 8) is (4,4) through (8,8), and one comparison checks that no report is lost,
// added or reordered.
std::vector<std::pair<qint64, qint64>> expectedIds(qint64 from, qint64 to)
{
    std::vector<std::pair<qint64, qint64>> ids;
    for (qint64 i = from; i <= to; ++i)
        ids.emplace_back(i, i);
    return ids;
}

// A Qt SQL connection of the test's own to a file, closed with the object.
class Connection {
public:
    // The name is built from the object's address, so two live connections never share a name in
    // Qt's registry.
    explicit Connection(const QString& path)
        : m_name(QStringLiteral("test-%1").arg(quintptr(this)))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        // With no busy timeout, a statement that meets a lock fails at once instead of waiting.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        // The result of opening is not checked here; a failed open shows up as failing exec and
        // value calls.
        db.open();
    }
    // The handle is a temporary that is gone before removeDatabase runs, so no copy of the
    // connection is still in use when it is removed.
    ~Connection()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    // Returns whether the statement ran, and logs the SQL with SQLite's message when it did not.
    bool exec(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(m_name, false));
        const bool ok = q.exec(sql);
        if (!ok)
            qWarning() << sql << q.lastError().text();
        return ok;
    }
    QVariant value(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(m_name, false));
        // Gives the first column of the first row, or an invalid QVariant when the query fails or
        // yields no rows.
        return q.exec(sql) && q.next() ? q.value(0) : QVariant();
    }

private:
    QString m_name;
};

// A store on a history in a temporary folder that tries again soon after a failure, with
// its failures and recoveries recorded.
struct Watched {
    // Members are built in declaration order, so the store exists before the spies that connect to
    // it.
    QTemporaryDir dir;
    HistoryStore store;
    // The tests read writingFailed's arguments as the reason first, then the count waiting in
    // memory, then the count dropped.
    QSignalSpy failed{&store, &HistoryStore::writingFailed};
    QSignalSpy recovered{&store, &HistoryStore::writingRecovered};
    // A 20 ms retry keeps each wait for a further try or a recovery short.
    Watched() { store.setRetryInterval(20); }
    QString path() const { return historyIn(dir); }
    HistoryStore::OpenStatus open() { return store.open(path()).status; }
};

} // namespace

// Each private slot is one test. A slot ending in _data supplies the rows for the test of the same
// name.
class TestHistoryStore : public QObject {
    Q_OBJECT
private slots:
    void duplicatesAreStoredOnce_data();
    void duplicatesAreStoredOnce();
    void idsIncreaseAndAreNeverGivenTwice();
    void aSecondWriterNeverTakesTheSameIds();
    void passHookWritesInTheSameTransaction();
    void readOnlyFolderWaitsThenWrites();
    void lockedDatabaseWaitsThenWrites();
    void fullDiskLosesNothing();
    void tooManyWaitingDropsTheOldest();
    void filesNotOursAreLeftUntouched_data();
    void filesNotOursAreLeftUntouched();
    void killDuringFloodKeepsEveryCommittedReport();
    void readerAnswersBoreholeQueries();
    void storedBasesAndTheirSchemaStep();
};

// Each case is added twice, with and without a commit between the two adds. A copy must therefore
// be caught both in the pass still pending and in the file already written.
void TestHistoryStore::duplicatesAreStoredOnce_data()
{
    QTest::addColumn<bool>("committedBetween");
    QTest::addColumn<ReceivedReport>("first");
    QTest::addColumn<ReceivedReport>("second");
    QTest::addColumn<bool>("duplicate");

    const ReceivedReport first = report("11:24", 0, 1000);
    // This copy differs in DTU and arrival yet counts as the same report: neither who relayed it
    // nor when it arrived is part of its identity.
    ReceivedReport otherDtu = first;
    otherDtu.dtu = "U009";
    otherDtu.receivedMs = 99000;
    ReceivedReport otherReading = first;
    // A change to a single value in one record makes a different report.
    otherReading.report.records[1].y += 1;
    ReceivedReport otherTotal = first;
    otherTotal.report.total = 2;
    ReceivedReport otherChannel = first;
    otherChannel.report.channel = "P002";
    // A failed reading is the same whatever else its line held: a data file keeps only
    // "Error" of it.
    ReceivedReport failed = first;
    failed.report.records[2] = {3, 1500, 88888, 12, 7};
    ReceivedReport failedElse = first;
    failedElse.report.records[2] = {3, 0, -88888, 88888, 0};

    // Rows are named with a prefix, such as "same pass: another time", so a failing row shows
    // which variant broke.
    for (bool committed : {false, true}) {
        const char* when = committed ? "after commit: " : "same pass: ";
        QTest::addRow("%sresent by another DTU later", when) << committed << first << otherDtu << true;
        QTest::addRow("%sone reading differs", when) << committed << first << otherReading << false;
        QTest::addRow("%sanother total", when) << committed << first << otherTotal << false;
        QTest::addRow("%sanother time", when) << committed << first << report("11:34", 0, 1000) << false;
        QTest::addRow("%sanother channel", when) << committed << first << otherChannel << false;
        QTest::addRow("%sfailed reading, other raw values", when) << committed << failed << failedElse << true;
    }
}

void TestHistoryStore::duplicatesAreStoredOnce()
{
    QFETCH(bool, committedBetween);
    QFETCH(ReceivedReport, first);
    QFETCH(ReceivedReport, second);
    QFETCH(bool, duplicate);

    QTemporaryDir dir;
    HistoryStore store;
    QCOMPARE(store.open(historyIn(dir)).status, HistoryStore::OpenStatus::Opened);
    // Spies are attached after opening, so they count only the two adds below.
    QSignalSpy duplicates(&store, &HistoryStore::duplicateReport);
    QSignalSpy added(&store, &HistoryStore::reportAdded);

    const HistoryStore::AddResult a = store.add(first);
    QCOMPARE(a.outcome, HistoryStore::Outcome::New);
    // Flushing here puts the first report in the file before the second arrives, so the copy must
    // be found there and not only in memory.
    if (committedBetween)
        QVERIFY(store.flush());
    const HistoryStore::AddResult b = store.add(second);
    QCOMPARE(b.outcome, duplicate ? HistoryStore::Outcome::Duplicate : HistoryStore::Outcome::New);
    QCOMPARE(duplicates.size(), duplicate ? 1 : 0);
    // reportAdded fires only for new reports: once when the second is a copy, twice when it is
    // not.
    QCOMPARE(added.size(), duplicate ? 1 : 2);
    QCOMPARE(store.duplicateCount(), duplicate ? 1 : 0);
    QVERIFY(store.flush());
    // Reading back from the file shows that a copy never reaches it.
    QCOMPARE(storedIds(historyIn(dir)).size(), size_t(duplicate ? 1 : 2));
}

void TestHistoryStore::idsIncreaseAndAreNeverGivenTwice()
{
    QTemporaryDir dir;
    std::vector<qint64> ids;
    // The store is destroyed at the end of each session, so the second session opens a file that
    // was closed cleanly. Its times, 10 to 14, differ from the first session's, 0 to 4.
    for (int session = 0; session < 2; ++session) {
        HistoryStore store;
        QCOMPARE(store.open(historyIn(dir)).status, HistoryStore::OpenStatus::Opened);
        for (int i = 0; i < 5; ++i) {
            const HistoryStore::AddResult r = store.add(report(QString::number(session * 10 + i)));
            QCOMPARE(r.outcome, HistoryStore::Outcome::New);
            ids.push_back(r.id);
            // The same report sent again at once must be a copy and must not use up the next id.
            QCOMPARE(store.add(report(QString::number(session * 10 + i))).outcome, HistoryStore::Outcome::Duplicate);
        }
    }
    // A duplicate takes no id; a store closed cleanly hands back the ids it did not use.
    QCOMPARE(ids, (std::vector<qint64>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

void TestHistoryStore::aSecondWriterNeverTakesTheSameIds()
{
    // The import tool writes the same file from another process while the station runs.
    QTemporaryDir dir;
    // Two stores write the same file, the second through addImported as the import tool does.
    HistoryStore station;
    HistoryStore importer;
    QCOMPARE(station.open(historyIn(dir)).status, HistoryStore::OpenStatus::Opened);
    QCOMPARE(importer.open(historyIn(dir)).status, HistoryStore::OpenStatus::Opened);
    std::vector<qint64> stationIds, importerIds;
    for (int i = 0; i < 20; ++i) {
        stationIds.push_back(station.add(report("s" + QString::number(i))).id);
        importerIds.push_back(importer.addImported(report("i" + QString::number(i))).id);
        // Both flush when i is 4, 9, 14 and 19, so their commits interleave four times.
        if (i % 5 == 4) {
            QVERIFY(station.flush());
            QVERIFY(importer.flush());
        }
    }
    // Each writer's own ids must rise in the order of its adds.
    QVERIFY(std::is_sorted(stationIds.begin(), stationIds.end()));
    QVERIFY(std::is_sorted(importerIds.begin(), importerIds.end()));
    std::vector<qint64> all = stationIds;
    all.insert(all.end(), importerIds.begin(), importerIds.end());
    std::sort(all.begin(), all.end());
    // After merging and sorting, no two neighbours are equal, so no id was handed to both writers.
    QVERIFY(std::adjacent_find(all.begin(), all.end()) == all.end());
    // The "s" and "i" times never match, so none of the 40 reports is a copy and all of them must
    // be stored.
    QCOMPARE(storedIds(historyIn(dir)).size(), size_t(40));
}

void TestHistoryStore::passHookWritesInTheSameTransaction()
{
    Watched w;
    HistoryStore& store = w.store;
    QCOMPARE(w.open(), HistoryStore::OpenStatus::Opened);
    bool refuse = true;
    std::vector<qint64> outbox; // the ids the hook has still to write
    // The outbox collects each new id when it is added. It is emptied only when a pass commits, so
    // ids from a refused pass are still there for the next try.
    connect(&store, &HistoryStore::reportAdded, this, [&](const ReceivedReport&, qint64 id) { outbox.push_back(id); });
    connect(&store, &HistoryStore::passCommitted, this, [&] { outbox.clear(); });
    // The hook is given the store's connection inside the pass's transaction. Returning false with
    // a message makes the whole pass fail and be rolled back.
    store.addPassHook([&](QSqlDatabase& db, QString* error) {
        if (refuse) {
            *error = QStringLiteral("outbox refused");
            return false;
        }
        QSqlQuery q(db);
        q.prepare("INSERT INTO outbox (topic, payload, qos, retain, created_ms) VALUES (?, ?, 1, 0, 0)");
        for (qint64 id : outbox) {
            q.addBindValue(QStringLiteral("kelvor/report"));
            q.addBindValue(QByteArray::number(id));
            if (!q.exec()) {
                *error = q.lastError().text();
                return false;
            }
        }
        return true;
    });

    store.add(report("11:24"));
    // The first pass fails, and the hook's message reaches writingFailed as its reason.
    QVERIFY(w.failed.wait());
    QVERIFY(w.failed.front().front().toString().contains("outbox refused"));
    QCOMPARE(storedIds(w.path()).size(), size_t(0)); // the report went back with the hook's rows
    // From now on the hook accepts, so the next retry, about 20 ms later, should commit.
    refuse = false;
    QVERIFY(w.recovered.wait());
    QCOMPARE(storedIds(w.path()).size(), size_t(1));
    Connection check(w.path());
    // The outbox holds exactly one payload, "1": the hook's row went in only with the pass that
    // committed, and only once.
    QCOMPARE(check.value("SELECT group_concat(payload) FROM outbox").toString(), QString("1"));
}

void TestHistoryStore::readOnlyFolderWaitsThenWrites()
{
    Watched w;
    // The folder must exist before it can be made read-only.
    QDir().mkpath(w.dir.filePath("Sensor_data"));
    {
        // Writes are expected to succeed only after this block ends.
        ReadOnlyFolder readOnly(w.dir.filePath("Sensor_data"));
        const HistoryStore::OpenResult opened = w.store.open(w.path());
        // Waiting, not Refused: the store takes reports and keeps them in memory until the file
        // can be created. The reason names the file.
        QCOMPARE(opened.status, HistoryStore::OpenStatus::Waiting);
        QVERIFY2(opened.reason.contains("history.sqlite"), qPrintable(opened.reason));
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(w.store.add(report(QString::number(i), 0, i)).id, qint64(i));
        QTest::qWait(100); // several tries, all failing
        QVERIFY(w.failed.size() >= 2);
        // The latest failure reports all three reports still waiting.
        QCOMPARE(w.failed.back().at(1).toLongLong(), qint64(3)); // waiting
        QVERIFY(w.recovered.isEmpty());
        // Nothing was created in the read-only folder.
        QVERIFY(!QFile::exists(w.path()));
    }
    QVERIFY(w.recovered.wait());
    // Recovery wrote everything that was waiting.
    QCOMPARE(w.store.waitingCount(), qint64(0));
    // The next id continues at 4 after those written during recovery.
    QCOMPARE(w.store.add(report("4", 0, 4)).id, qint64(4));
    QVERIFY(w.store.flush());
    QCOMPARE(storedIds(w.path()), expectedIds(1, 4));
}

void TestHistoryStore::lockedDatabaseWaitsThenWrites()
{
    Watched w;
    // With no busy timeout, the store's pass meets the lock and fails at once instead of blocking.
    w.store.setBusyTimeout(0);
    QCOMPARE(w.open(), HistoryStore::OpenStatus::Opened);
    w.store.add(report("1", 0, 1));
    QVERIFY(w.store.flush());
    {
        Connection other(w.path());
        // BEGIN IMMEDIATE takes the write lock on another connection, so the store's next pass
        // cannot commit.
        QVERIFY(other.exec("BEGIN IMMEDIATE"));
        w.store.add(report("2", 0, 2));
        QVERIFY(w.failed.wait());
        const QString reason = w.failed.back().front().toString();
        QVERIFY2(reason.contains("locked"), qPrintable(reason));
        // Copies are still told apart from the file while it is locked for writing.
        QCOMPARE(w.store.add(report("1", 0, 1)).outcome, HistoryStore::Outcome::Duplicate);
        // Report 2 is only in memory, yet it is still caught as a copy: the duplicate check also
        // covers reports still waiting.
        QCOMPARE(w.store.add(report("2", 0, 2)).outcome, HistoryStore::Outcome::Duplicate);
        w.store.add(report("3", 0, 3));
        // Rolling back releases the lock, so the next retry can commit reports 2 and 3.
        QVERIFY(other.exec("ROLLBACK"));
    }
    QVERIFY(w.recovered.wait());
    // Reports 2 and 3 come out in arrival order with ids 2 and 3, after the report written before
    // the lock.
    QCOMPARE(storedIds(w.path()), expectedIds(1, 3));
}

void TestHistoryStore::fullDiskLosesNothing()
{
    Watched w;
    HistoryStore& store = w.store;
    store.setPassLimit(64); // the backlog goes in over several passes
    QCOMPARE(w.open(), HistoryStore::OpenStatus::Opened);
    qint64 sent = 0;
    auto send = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // sent is both the expected id and the arrival, as expectedIds requires.
            ++sent;
            // With 32 records each, reports are large, so the file reaches the limit sooner.
            QCOMPARE(store.add(historyReport("U001", "P001", QString::number(sent), 32, 0, sent)).id, sent);
        }
        // Gives the event loop a turn between batches, so the store can write and its signals are
        // delivered.
        QCoreApplication::processEvents();
    };
    send(100);

    // Files may grow only a little past what they are now: the database soon cannot be written.
    rlimit saved{};
    // The current limit is saved so it can be put back exactly.
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignoring it
    // makes the write fail with an error the store can handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const qint64 largest = std::max(QFileInfo(w.path()).size(), QFileInfo(w.path() + "-wal").size());
    rlimit low = saved;
    // The limit is 64 KiB above the larger of the database and its -wal file. For example, a 200
    // KiB -wal gives a limit of 264 KiB.
    low.rlim_cur = rlim_t(largest + 64 * 1024);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &low), 0);
    // Sends batches of 50 until the first failure is reported, with 2000 batches as the upper
    // bound.
    for (int round = 0; round < 2000 && w.failed.isEmpty(); ++round)
        send(50);
    const bool sawFailure = !w.failed.isEmpty();
    send(300); // they wait in memory, in order
    const qint64 waiting = store.waitingCount();
    // The limit and handler are put back before any check. A failing QVERIFY returns from the
    // test, and must not leave the process with a small file limit.
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(sawFailure);
    QVERIFY(waiting >= 300);
    // Once the limit is lifted, the backlog goes in over several passes of 64, so the wait for
    // recovery is longer.
    QVERIFY(w.recovered.wait(10000));
    QVERIFY(store.flush());
    QCOMPARE(store.droppedCount(), qint64(0));
    // Closing before reading back means the reader sees every committed pass.
    store.close();
    // No gap and no reordering: every report from 1 to the last one sent is there once.
    QCOMPARE(storedIds(w.path()), expectedIds(1, sent));
    Connection check(w.path());
    QCOMPARE(check.value("PRAGMA integrity_check").toString(), QString("ok"));
}

void TestHistoryStore::tooManyWaitingDropsTheOldest()
{
    Watched w;
    w.store.setBusyTimeout(0);
    // At most five reports may wait in memory.
    w.store.setQueueLimit(5);
    QCOMPARE(w.open(), HistoryStore::OpenStatus::Opened);
    {
        Connection other(w.path());
        QVERIFY(other.exec("BEGIN IMMEDIATE"));
        // Eight reports arrive while the file is locked. Reports 1 to 3 are dropped, the oldest
        // first, and 4 to 8 wait.
        for (int i = 1; i <= 8; ++i)
            w.store.add(report(QString::number(i), 0, i));
        QCOMPARE(w.store.waitingCount(), qint64(5));
        QCOMPARE(w.store.droppedCount(), qint64(3));
        QVERIFY(w.failed.wait());
        // The third argument of writingFailed carries the count dropped.
        QCOMPARE(w.failed.back().at(2).toLongLong(), qint64(3));
        QVERIFY(other.exec("ROLLBACK"));
    }
    QVERIFY(w.recovered.wait());
    // Only the five that waited reach the file, with their original ids 4 to 8.
    QCOMPARE(storedIds(w.path()), expectedIds(4, 8));
}

void TestHistoryStore::filesNotOursAreLeftUntouched_data()
{
    // kind selects how the path is prepared before opening; reason is a part the refusal message
    // must contain.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("text file") << "text" << "not a SQLite database";
    QTest::newRow("another program's SQLite database") << "unmarked" << "another program";
    // 1234, set below, appears in the message as 0x000004d2 in hexadecimal.
    QTest::newRow("SQLite database marked by another program") << "marked" << "application id 0x000004d2";
    QTest::newRow("history of a newer kelvor") << "newer" << "schema version 99";
    QTest::newRow("damaged history") << "damaged" << "malformed";
    // Its schema reads well: only reading every page finds the damage.
    QTest::newRow("history damaged in a middle page") << "damaged middle" << "it is damaged: ";
    QTest::newRow("a folder") << "folder" << "folder";
    QTest::newRow("a named pipe") << "fifo" << "not a regular file but a named pipe";
}

void TestHistoryStore::filesNotOursAreLeftUntouched()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = historyIn(dir);
    // The folder exists, so each case differs only in what sits at the history path.
    QDir().mkpath(dir.filePath("Sensor_data"));
    if (kind == "text") {
        QVERIFY(textfile::write(path, "Date,Time\r\nnot a database\r\n"));
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "fifo") {
        // A named pipe readable and writable by the owner alone.
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "damaged middle") {
        {
            // 400 reports of 32 records each give a file of many pages. The store is closed at the
            // end of the block, before the file is damaged.
            HistoryStore store;
            QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
            for (int i = 0; i < 400; ++i)
                store.add(historyReport("U001", "P001", QString::number(i), 32, 0, i));
        }
        QVERIFY(damageMiddlePage(path));
    } else if (kind == "damaged") {
        {
            HistoryStore store;
            QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
            store.add(report("11:24"));
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Keeps the 100-byte SQLite header and overwrites the rest of the first 4096 bytes, where
        // the schema lies, so opening finds the damage at once.
        file.seek(100);
        file.write(QByteArray(4096 - 100, '\xA5'));
    } else {
        // The remaining kinds are a database of another program's design, with only its own table.
        Connection other(path);
        QVERIFY(other.exec("CREATE TABLE samples (t INTEGER, v REAL)"));
        QVERIFY(other.exec("INSERT INTO samples VALUES (1, 2.5)"));
        if (kind == "marked")
            QVERIFY(other.exec("PRAGMA application_id = 1234"));
        if (kind == "newer") {
            // This one carries the history's application id but a schema version above any this
            // build knows.
            QVERIFY(other.exec(QStringLiteral("PRAGMA application_id = %1").arg(history::kApplicationId)));
            QVERIFY(other.exec("PRAGMA user_version = 99"));
        }
    }
    // A named pipe is never opened: it would wait for a writer.
    auto contents = [&] { return QFileInfo(path).isFile() ? fileBytes(path) : QByteArray(); };
    // A snapshot of the bytes, so the test can show that opening and closing changed nothing.
    const QByteArray before = contents();

    HistoryStore store;
    const HistoryStore::OpenResult opened = store.open(path);
    QCOMPARE(opened.status, HistoryStore::OpenStatus::Refused);
    QVERIFY2(opened.reason.contains(reason), qPrintable(opened.reason));
    // Every refusal starts with the path in the platform's separators, followed by the same
    // wording.
    QVERIFY2(opened.reason.startsWith(QDir::toNativeSeparators(path) + " is not used as history: "),
             qPrintable(opened.reason));
    // A refused store takes no reports: add answers Off.
    QCOMPARE(store.add(report("11:24")).outcome, HistoryStore::Outcome::Off);
    HistoryReader reader;
    // A reader finds damage only in what it reads (export names it, see test_history_export).
    if (kind != "damaged middle")
        QVERIFY(!reader.open(path));
    // The file is compared only after the store is closed, so nothing it might write on close goes
    // unnoticed.
    store.close();
    QCOMPARE(contents(), before);
    // The folder and the pipe are still there as they were, not replaced by a file.
    QCOMPARE(QFileInfo(path).isFile(), kind != "folder" && kind != "fifo");
}

void TestHistoryStore::killDuringFloodKeepsEveryCommittedReport()
{
    QTemporaryDir dir;
    // The flood program gets a path directly in the temporary folder.
    const QString path = dir.filePath("history.sqlite");
    QProcess flood;
    // HISTORY_FLOOD is the helper program's path, defined outside this file. The loop below reads
    // its "committed N" lines.
    flood.start(QStringLiteral(HISTORY_FLOOD), {path});
    QVERIFY(flood.waitForStarted());
    qint64 committed = 0;
    int commits = 0;
    QByteArray pending;
    QElapsedTimer clock;
    clock.start();
    // Stops at 30 commits, after 30 seconds, or when the helper exits.
    while (commits < 30 && clock.elapsed() < 30000 && flood.state() == QProcess::Running) {
        flood.waitForReadyRead(1000);
        pending += flood.readAllStandardOutput();
        qsizetype end;
        // Only whole lines are handled. A line still being written stays in pending for the next
        // read.
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line.startsWith("committed ")) {
                // Skips the 10 characters of "committed " and keeps the latest count reported.
                committed = line.mid(10).toLongLong();
                ++commits;
            }
        }
    }
    flood.kill(); // SIGKILL, in the middle of a pass
    flood.waitForFinished();
    QVERIFY2(commits >= 30, qPrintable(QString::number(commits)));

    Connection check(path);
    QCOMPARE(check.value("PRAGMA integrity_check").toString(), QString("ok"));
    const std::vector<std::pair<qint64, qint64>> stored = storedIds(path);
    // The file may hold more than the last count read, since a commit can land after its line was
    // read, but never less.
    QVERIFY(qint64(stored.size()) >= committed);
    // Ids run from 1 with no gap and arrivals equal to ids, so the killed pass left no part of
    // itself behind.
    QCOMPARE(stored, expectedIds(1, qint64(stored.size())));
}

void TestHistoryStore::readerAnswersBoreholeQueries()
{
    QTemporaryDir dir;
    HistoryStore store;
    QCOMPARE(store.open(historyIn(dir)).status, HistoryStore::OpenStatus::Opened);
    // Five reports: U001/P001 at 1000, 2000 and 3000 by A, B and A; U001/P002 at 1500 by B;
    // U002/P001 at 2500 by A.
    store.add(historyReport("U001", "P001", "10:00", 3, 0, 1000, "A"));
    store.add(historyReport("U001", "P002", "10:00", 3, 0, 1500, "B"));
    ReceivedReport failed = historyReport("U001", "P001", "10:10", 3, 1, 2000, "B");
    failed.report.records[1].x = -88888;
    store.add(failed);
    store.add(historyReport("U002", "P001", "10:10", 3, 0, 2500, "A"));
    store.add(historyReport("U001", "P001", "10:20", 3, 2, 3000, "A"));
    QVERIFY(store.flush());

    // The reader is opened while the store still holds the file open.
    HistoryReader reader; // beside the open store
    QVERIFY2(reader.open(historyIn(dir)), qPrintable(reader.error()));

    // A's latest report is at 3000 and B's at 2000, and A comes first.
    const std::vector<DtuActivity> dtus = reader.dtus();
    QCOMPARE(dtus.size(), size_t(2));
    QCOMPARE(dtus[0].dtu, QString("A"));
    QCOMPARE(dtus[0].lastMs, qint64(3000));
    QCOMPARE(dtus[1].lastMs, qint64(2000));

    // Three boreholes: U001P001, U001P002 and U002P001. The first was relayed by A and B and spans
    // 1000 to 3000.
    const std::vector<BoreholeSummary> boreholes = reader.boreholes();
    QCOMPARE(boreholes.size(), size_t(3));
    QCOMPARE(boreholes[0].collector + boreholes[0].channel, QString("U001P001"));
    QCOMPARE(boreholes[0].dtus, (QStringList{"A", "B"}));
    QCOMPARE(boreholes[0].reports, qint64(3));
    QCOMPARE(boreholes[0].firstMs, qint64(1000));
    QCOMPARE(boreholes[0].lastMs, qint64(3000));

    // The latest U001/P001 report at or before 2999 is the failed one from B at 2000. Limited to
    // A, it is the one at 1000. Nothing exists at or before 999.
    std::optional<StoredReport> latest = reader.latestReport("U001", "P001", 2999);
    QVERIFY(latest);
    QCOMPARE(latest->received.report.time, QString("10:10"));
    QCOMPARE(latest->received.report.records[1].x, -88888);
    QCOMPARE(latest->received.dtu, QString("B"));
    QVERIFY(!latest->imported);
    latest = reader.latestReport("U001", "P001", 2999, QString("A"));
    QVERIFY(latest);
    QCOMPARE(latest->received.report.time, QString("10:00"));
    QVERIFY(!reader.latestReport("U001", "P001", 999));

    // The three U001/P001 reports in arrival order; the middle one is marked failed.
    const std::vector<SensorSample> series = reader.sensorSeries("U001", "P001", 2, 0, 10000);
    QCOMPARE(series.size(), size_t(3));
    QCOMPARE(series[0].record.x, -1002);
    QVERIFY(series[1].failed);
    QCOMPARE(series[2].record.x, -1004);
    QCOMPARE(series[2].receivedMs, qint64(3000));

    ReportFilter filter;
    filter.dtu = QString("A");
    filter.fromMs = 1000;
    filter.toMs = 3000;
    // Of A's three reports, the ones at 1000 and 2500 are returned and the one at 3000 is not.
    const std::vector<StoredReport> some = reader.reports(filter);
    QCOMPARE(some.size(), size_t(2));
    QCOMPARE(some[0].received.receivedMs, qint64(1000));
    QCOMPARE(some[1].received.report.collector, QString("U002"));
}

// A history of schema version 3 (before stored bases) is brought forward by whichever writer
// opens it first, the station's store or `kelvor base`, its reports kept; a base is stored and
// cleared with its journal line; what is not a history is left untouched.
void TestHistoryStore::storedBasesAndTheirSchemaStep()
{
    // Writes a current history with one report, then drops the newer tables and sets the version
    // back to 3.
    auto makeVersion3 = [](const QString& path) {
        {
            HistoryStore store;
            QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
            store.add(report("11:24", 0, 1000));
        }
        Connection old(path);
        for (const char* table : {"stored_base", "user", "audit"}) // version 4's and 5's
            QVERIFY(old.exec(QStringLiteral("DROP TABLE ") + QLatin1String(table)));
        QVERIFY(old.exec("PRAGMA user_version = 3"));
    };
    QTemporaryDir dir;
    const QString byStore = dir.filePath("a.sqlite");
    makeVersion3(byStore);
    {
        HistoryReader old;
        QVERIFY(old.open(byStore));
        // The fallback holds one element, so a size of 0 proves the reader gave an empty list for
        // the older file rather than nothing.
        QCOMPARE(old.storedBases().value_or(std::vector<StoredBase>{StoredBase{}}).size(), size_t(0));
        // Only a writer brings the file forward; the reader above left it at version 3.
        HistoryStore store;
        QCOMPARE(store.open(byStore).status, HistoryStore::OpenStatus::Opened);
    }
    // The store is closed by now, and the file carries the current schema version.
    QCOMPARE(Connection(byStore).value("PRAGMA user_version").toInt(), history::kSchemaVersion);
    QCOMPARE(storedIds(byStore).size(), size_t(1));

    const QString byCommand = dir.filePath("b.sqlite");
    makeVersion3(byCommand);
    QString error;
    // Sets base 1000 for U001/P001 at 5000 on behalf of Ann, with the comment the journal must
    // keep.
    const BaseChange set{"U001", "P001", 1000, 5000, "Ann", "old base none (initial), new base 1000 (stored)", {}};
    // storeBaseChange performs the same schema step as the store, on a file no store has opened.
    QVERIFY2(storeBaseChange(byCommand, set, &error), qPrintable(error));
    QCOMPARE(Connection(byCommand).value("PRAGMA user_version").toInt(), history::kSchemaVersion);
    QCOMPARE(storedIds(byCommand).size(), size_t(1));
    HistoryReader reader;
    QVERIFY(reader.open(byCommand));
    std::optional<std::vector<StoredBase>> bases = reader.storedBases();
    QVERIFY(bases && bases->size() == 1);
    QCOMPARE(bases->front().collector, QStringLiteral("U001"));
    QCOMPARE(bases->front().baseMs, 1000);
    QCOMPARE(bases->front().setMs, 5000);
    QCOMPARE(bases->front().operatorName, QStringLiteral("Ann"));
    // Kept so the reader can tell a later write from another connection.
    const std::optional<qint64> version = reader.dataVersion();
    QVERIFY(version);
    BaseChange cleared = set;
    // A change with no base clears the stored one.
    cleared.baseMs.reset();
    cleared.timeMs = 6000;
    QVERIFY2(storeBaseChange(byCommand, cleared, &error), qPrintable(error));
    QVERIFY(reader.dataVersion() != version); // another connection wrote
    QVERIFY(reader.storedBases()->empty());
    // Each change, set and clear, leaves one journal line, in order.
    const std::vector<JournalEntry> journal = reader.journal(0, 10000);
    QCOMPARE(journal.size(), size_t(2));
    QCOMPARE(journal[0].event, QStringLiteral("base-set"));
    QCOMPARE(journal[0].comment, set.comment);
    QCOMPARE(journal[0].operatorName, QStringLiteral("Ann"));
    QCOMPARE(journal[1].event, QStringLiteral("base-clear"));
    QCOMPARE(journal[1].timeMs, 6000);

    // A missing path is not created; the call fails and says so.
    QVERIFY(!storeBaseChange(dir.filePath("missing.sqlite"), set, &error));
    QVERIFY2(error.contains("no such file"), qPrintable(error));
    QVERIFY(!QFileInfo::exists(dir.filePath("missing.sqlite")));
    const QString text = dir.filePath("text.sqlite");
    {
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not a history\r\n") > 0);
    }
    // A file that is not SQLite is refused, and its bytes stay as they were.
    QVERIFY(!storeBaseChange(text, set, &error));
    QVERIFY2(error.contains("not a SQLite database"), qPrintable(error));
    QCOMPARE(fileBytes(text), QByteArray("not a history\r\n"));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestHistoryStore)
#include "test_history_store.moc"
