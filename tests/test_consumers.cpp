// The real station with what listens to it: history, export, profile and trend, metrics; a
// history that survives a kill in a flood, and one that cannot be used. Simulated DTUs over
// TCP, the station's own command-line tools, a real HTTP scrape.
#include "analysis/analysiscsv.h"
#include "analysis/profile.h"
#include "history/historystore.h"
#include "historytest.h"
#include "support/stationprocess.h"
#include "support/testsupport.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

using namespace kelvor;
using namespace kelvor::test;

namespace {

// Runs one of the station's tools; its standard output, and the exit code in code.
QByteArray tool(const StationProcess& station, const QStringList& arguments, int* code = nullptr)
{
    QProcess p;
    p.start(station.exe(), arguments);
    p.waitForFinished(60000);
    if (code)
        *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return p.readAllStandardOutput();
}

QList<QByteArray> lines(const QByteArray& text)
{
    QList<QByteArray> result;
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty())
            result.append(line);
    }
    return result;
}

// The ten cells of a data-file row, from a line of the data file or of `kelvor export`.
QByteArray rowCells(const QByteArray& line)
{
    return line.split(',').mid(0, 10).join(',');
}

// The reports of `kelvor export --format csv` (no failed readings, no commas in names):
// rows of one report follow each other and share its arrival.
std::vector<ReceivedReport> reportsOf(const QByteArray& exported)
{
    std::vector<ReceivedReport> reports;
    QByteArray arrival;
    for (const QByteArray& line : lines(exported).mid(1)) {
        const QList<QByteArray> f = line.split(',');
        if (reports.empty() || f[11] != arrival) {
            arrival = f[11];
            ReceivedReport r;
            r.dtu = QString::fromUtf8(f[10]);
            r.report.date = QString::fromUtf8(f[0]);
            r.report.time = QString::fromUtf8(f[1]);
            r.report.collector = QString::fromUtf8(f[2]);
            r.report.channel = QString::fromUtf8(f[3]);
            r.report.total = 0;
            r.receivedMs = QDateTime::fromString(QString::fromUtf8(arrival), Qt::ISODateWithMs).toMSecsSinceEpoch();
            reports.push_back(r);
        }
        MeasurementReport& m = reports.back().report;
        MeasurementRecord& record = m.records[size_t(m.total++)];
        record.number = f[5].toInt();
        record.length = qRound(f[6].toDouble() * 1000);
        record.x = qRound(f[7].toDouble() * 1000);
        record.y = qRound(f[8].toDouble() * 1000);
        record.temperature = f[9].toInt();
    }
    return reports;
}

} // namespace

class TestConsumers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void everyReportIsKeptAndExportedOnce();
    void profileAndTrendFromTheHistory();
    void metricsCountWhatWasSent();
    void killedInAFloodLosesNothing();
    void aHistoryThatCannotBeUsedIsLeftAlone_data();
    void aHistoryThatCannotBeUsedIsLeftAlone();
};

void TestConsumers::initTestCase()
{
    QVERIFY(QFile::exists(qEnvironmentVariable("KELVOR_STATION")));
    QVERIFY(QFile::exists(qEnvironmentVariable("KELVOR_DTU_SIM")));
}

void TestConsumers::everyReportIsKeptAndExportedOnce()
{
    StationProcess station;
    station.setHeadless(true);
    const quint16 port = station.startListening();
    QVERIFY(port);
    const QString expect = station.folder() + "/expect.csv";
    QByteArray output;
    QCOMPARE(runSimulator({"--port", QString::number(port), "--dtus", "3", "--reports", "5", "--interval", "20",
                           "--fault-rate", "0.2", "--split", "random", "--expect-csv", expect, "--linger", "100"},
                          &output),
             0);
    // A DTU sends a report again after a reconnect: the list and data file show it twice,
    // the history keeps it once.
    DtuClient again(port);
    again.registerName("U002");
    QTRY_COMPARE(station.logCount("register U002"), 2); // a registration is a read of its own
    again.send(sampleReport("U777", "P001", 4));
    QTest::qWait(100);
    again.send(sampleReport("U777", "P001", 4));
    QTRY_COMPARE(station.logCount("report dtu=U002 collector=U777"), 2);

    const QList<QByteArray> expected = lines(fileBytes(expect));
    QCOMPARE(expected.size(), 3 * 5 * 16);
    int code = 0;
    const QList<QByteArray> exported = lines(tool(station, {"export", "--data-dir", station.folder()}, &code));
    QCOMPARE(code, 0);
    QCOMPARE(exported.value(0), QByteArray("Date,Time,Collector,Channel,Total,NO.,Length,X,Y,T,DTU,Arrival"));
    QCOMPARE(exported.size(), 1 + expected.size() + 4);
    // Per DTU, the simulator's rows in order, and the DTU beside them.
    QMap<QByteArray, QList<QByteArray>> want, got;
    for (const QByteArray& line : expected)
        want[line.split(',')[2]].append(line);
    for (const QByteArray& line : exported.mid(1)) {
        const QList<QByteArray> f = line.split(',');
        if (f[2] == "U777")
            continue;
        QCOMPARE(f[10], f[2]); // the simulator's DTUs are named as their collectors
        got[f[2]].append(rowCells(line));
    }
    QCOMPARE(got, want);
    QCOMPARE(station.dataFileBytes().count(",U777,"), 8); // the data file keeps both copies
    QVERIFY(station.terminate());
}

void TestConsumers::profileAndTrendFromTheHistory()
{
    StationProcess station;
    station.setHeadless(true);
    const quint16 port = station.startListening();
    QVERIFY(port);
    // A shear plane forming at sensor 5: it moves half a millimetre further with every report.
    QCOMPARE(runSimulator({"--port", QString::number(port), "--reports", "6", "--interval", "40", "--sensors", "10",
                           "--shear", "5:0.5", "--linger", "100"}),
             0);
    std::vector<ReceivedReport> reports; // once the last pass is committed
    QTRY_COMPARE((reports = reportsOf(tool(station, {"export", "--data-dir", station.folder()}))).size(), size_t(6));

    // The station's numbers are the ones computed here from the readings it kept.
    const QString base = QDateTime::fromMSecsSinceEpoch(reports.front().receivedMs).toString(Qt::ISODateWithMs);
    const analysis::Profile latest = analysis::computeProfile(reports.back(), &reports.front(), {});
    int code = 0;
    QCOMPARE(tool(station, {"profile", "--data-dir", station.folder(), "--collector", "U001", "--channel", "P001",
                            "--base", base},
                  &code),
             analysis::profileCsv(latest));
    QCOMPARE(code, 0);
    // The step sits at the shear: sensor 5 moved the most.
    for (const analysis::ProfileRow& row : latest.rows)
        QVERIFY(std::abs(row.incrX) <= std::abs(latest.row(5)->incrX));
    QVERIFY(std::abs(latest.row(5)->incrX) > 2.0);

    analysis::ChainOptions topFixed;
    topFixed.fixedEnd = analysis::FixedEnd::Top;
    QCOMPARE(tool(station, {"trend", "--data-dir", station.folder(), "--collector", "U001", "--channel", "P001",
                            "--sensor", "5", "--base", base, "--fixed", "top"},
                  &code),
             analysis::trendCsv(analysis::computeTrend(reports, 5, &reports.front(), topFixed)));
    QCOMPARE(code, 0);
    tool(station, {"profile", "--data-dir", station.folder(), "--collector", "U404", "--channel", "P001"}, &code);
    QCOMPARE(code, 1); // no report matches
    QVERIFY(station.terminate());
}

void TestConsumers::metricsCountWhatWasSent()
{
    StationProcess station;
    station.setHeadless(true);
    const quint16 metricsPort = freePort();
    const quint16 port = station.startListening({"--metrics", QString::number(metricsPort)});
    QVERIFY2(port, station.log().constData());
    QCOMPARE(runSimulator({"--port", QString::number(port), "--dtus", "2", "--reports", "4", "--interval", "20",
                           "--sensors", "16", "--linger", "100"}),
             0);
    QTRY_COMPARE(station.logCount("close U00"), 2);
    QNetworkAccessManager http;
    QByteArray text;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            std::unique_ptr<QNetworkReply> reply(
                http.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/metrics").arg(metricsPort)))));
            QEventLoop loop;
            QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            text = reply->readAll();
            return text.contains("kelvor_dtu_state{dtu=\"U002\",state=\"offline\"} 1");
        }(),
        10000);
    for (const QByteArray& series : {QByteArray("kelvor_reports_total{dtu=\"U001\"} 4"),
                                    QByteArray("kelvor_reports_total{dtu=\"U002\"} 4"),
                                    QByteArray("kelvor_rows_total 128"), QByteArray("kelvor_connections 0"),
                                    QByteArray("kelvor_duplicates_total 0"),
                                    QByteArray("kelvor_dtu_state{dtu=\"U001\",state=\"offline\"} 1"),
                                    QByteArray("kelvor_dtu_state{dtu=\"U001\",state=\"online\"} 0")})
        QVERIFY2(text.contains("\n" + series + "\n"), series.constData());
    QVERIFY(station.terminate());
}

void TestConsumers::killedInAFloodLosesNothing()
{
    StationProcess station;
    station.setHeadless(true);
    const quint16 port = station.startListening();
    QVERIFY(port);
    QProcess flood;
    flood.start(qEnvironmentVariable("KELVOR_DTU_SIM"),
                {"--port", QString::number(port), "--dtus", "4", "--reports", "100000", "--interval", "0",
                 "--sensors", "32"});
    QVERIFY(flood.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return station.logCount("report dtu=") > 2000; }, 30000));

    const QString path = station.dataFolder() + "/history.sqlite";
    auto dataRows = [&] {
        QList<QByteArray> data;
        for (const QByteArray& line : lines(station.dataFileBytes())) {
            if (line.count(',') == 9 && !line.startsWith("Date,"))
                data.append(line);
        }
        return data;
    };
    auto storedReports = [&] {
        qint64 count = -1;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "count");
            db.setDatabaseName(path);
            db.setConnectOptions("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000");
            QSqlQuery q(db);
            if (db.open() && q.exec("SELECT count(*) FROM report") && q.next())
                count = q.value(0).toLongLong();
        }
        QSqlDatabase::removeDatabase("count");
        return count;
    };
    // Killed while its data file holds reports of a pass not yet committed: looked at while
    // it stands still, and let go on until it is so.
    const pid_t pid = pid_t(station.process().processId());
    qint64 missing = 0;
    for (int attempt = 0; attempt < 100 && missing == 0; ++attempt) {
        ::kill(pid, SIGSTOP);
        const qint64 stored = storedReports();
        missing = stored < 0 ? 0 : dataRows().size() / 32 - stored;
        if (missing == 0) {
            ::kill(pid, SIGCONT);
            QTest::qWait(20);
        }
    }
    ::kill(pid, SIGKILL);
    station.process().waitForFinished();
    flood.kill();
    flood.waitForFinished();
    QVERIFY2(missing > 0, "the history always held every report of the data file");
    qInfo("killed with %lld reports of the data file not yet in the history", missing);

    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery check(db);
        QVERIFY(check.exec("PRAGMA integrity_check") && check.next());
        QCOMPARE(check.value(0).toString(), QString("ok"));
    }
    QSqlDatabase::removeDatabase("check");
    // What the history holds is what the data files hold, from the first row on: every
    // report of the committed passes, in order, none missing in between.
    const QList<QByteArray> data = dataRows();
    int code = 0;
    QList<QByteArray> exported = lines(tool(station, {"export", "--data-dir", station.folder()}, &code));
    QCOMPARE(code, 0);
    QVERIFY2(exported.size() > 1 + 32, qPrintable(QString::number(exported.size())));
    QCOMPARE(data.size() - (exported.size() - 1), missing * 32);
    for (qsizetype i = 1; i < exported.size(); ++i)
        QCOMPARE(rowCells(exported[i]), data[i - 1]);

    // Started again, it takes the reports of the pass it lost from the end of its data file.
    QVERIFY(station.startListening());
    const QByteArray added = QByteArray::number(missing) + " reports from " + station.dataFiles().constLast().toUtf8()
        + " added to the history";
    QVERIFY2(station.waitForLog(added), station.log().right(2000).constData());
    QVERIFY(station.terminate());
    exported = lines(tool(station, {"export", "--data-dir", station.folder()}, &code));
    QCOMPARE(code, 0);
    QCOMPARE(exported.size() - 1, data.size());
    for (qsizetype i = 1; i < exported.size(); ++i)
        QCOMPARE(rowCells(exported[i]), data[i - 1]);
    QCOMPARE(dataRows(), data); // the restart wrote no data file of its own
}

// A history that is damaged, or that is no regular file, is left as it is: the station runs
// without it, says why, and writes its data files.
void TestConsumers::aHistoryThatCannotBeUsedIsLeftAlone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("damaged in a middle page") << "damaged" << QByteArray("it is damaged: ");
    QTest::newRow("a named pipe") << "fifo" << QByteArray("it is not a regular file but a named pipe");
    QTest::newRow("a folder") << "folder" << QByteArray("it is a folder");
}

void TestConsumers::aHistoryThatCannotBeUsedIsLeftAlone()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, reason);
    StationProcess station;
    station.setHeadless(true);
    const QString path = station.dataFolder() + "/history.sqlite";
    QVERIFY(QDir().mkpath(station.dataFolder()));
    if (kind == "damaged") {
        {
            HistoryStore store;
            QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
            for (int i = 0; i < 400; ++i)
                store.add(historyReport("U001", "P001", QString::number(i), 32, 0, i));
        }
        QVERIFY(damageMiddlePage(path));
    } else if (kind == "fifo") {
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        QVERIFY(QDir().mkpath(path));
    }
    const QByteArray before = kind == "damaged" ? fileBytes(path) : QByteArray();

    const quint16 port = station.startListening();
    QVERIFY2(port, station.log().constData());
    QVERIFY2(station.waitForLog("history refused: " + path.toUtf8() + " is not used as history: " + reason),
             station.log().constData());
    QCOMPARE(runSimulator({"--port", QString::number(port), "--reports", "2", "--interval", "20", "--linger", "100"}), 0);
    QTRY_COMPARE(station.dataFileBytes().count(",U001,P001,16,"), 32);
    QVERIFY(station.terminate());
    if (kind == "damaged")
        QCOMPARE(fileBytes(path), before);
    else
        QCOMPARE(QFileInfo(path).isDir(), kind == "folder");
    QVERIFY(!QFileInfo(path).isFile() || kind == "damaged");
}

QTEST_GUILESS_MAIN(TestConsumers)
#include "test_consumers.moc"
