// The station's services without a window: the composition root, its status model, the
// outbox that follows the history (forwarding's messages and the alarm program's events),
// what a stop could not write, a stall of the station's thread as a scrape sees it while it
// lasts, and the DTUs the site lets go.
#include "alarms/alarmsystem.h"
#include "alarms/notifier.h"
#include "forward/forwardqueue.h"
#include "forward/mqttsink.h"
#include "history/historystore.h"
#include "metrics/stationmetrics.h"
#include "services/stallprobe.h"
#include "services/stationservices.h"
#include "site/dturegistry.h"
#include "support/forwardtesting.h"
#include "support/testsupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>
#include <prometheus/text_serializer.h>

using namespace kelvor;
using namespace kelvor::test;

class TestServices : public QObject {
    Q_OBJECT
private slots:
    void outboxFollowsTheHistoryOnceItCanBeWritten();
    void alarmProgramEventsOutlastARestart();
    void statusIsPublishedForEachService();
    void offlineAlarmsReadTheRegistry();
    void stopNamesWhatIsLost_data();
    void stopNamesWhatIsLost();
    void stallInProgressShowsOnAScrape();
    void droppedDtusLeaveMetricsAndLog();
};

namespace {

qint64 countRows(const Database& db, const QString& table, const QString& where = {})
{
    QSqlQuery query(db.db());
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table + (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where))
        || !query.next())
        return -1;
    return query.value(0).toLongLong();
}

// The value-th event of borehole U001 P001: a raise, one minute after another.
alarms::AlarmEvent raised(int value)
{
    alarms::AlarmEvent e;
    e.timeMs = QDateTime(QDate(2026, 12, 14), QTime(12, value)).toMSecsSinceEpoch() + 250;
    e.key = alarms::AlarmKey::limit({QStringLiteral("U001"), QStringLiteral("P001")}, alarms::Quantity::CumX,
                                    alarms::Severity::Alert);
    e.dtu = QStringLiteral("D001");
    e.sensor = 2;
    e.depthM = 1.5;
    e.value = value;
    e.limit = 0.5;
    return e;
}

// An alarm program that records each event it is run for, then hangs while the file "gate"
// lies beside it, until it is killed.
QString gatedProgram(const QTemporaryDir& dir)
{
    qputenv("KELVOR_TEST_OUT", dir.path().toLocal8Bit());
    return writeScript(dir.filePath(QStringLiteral("notify.sh")),
                       "echo \"$KELVOR_VALUE $KELVOR_ALARM_LEVEL $KELVOR_TIME $KELVOR_DTU\" >> \"$KELVOR_TEST_OUT/seen\"\n"
                       "[ -e \"$KELVOR_TEST_OUT/gate\" ] && exec sleep 60\n"
                       "exit 0\n");
}

QStringList linesOf(const QString& path)
{
    return QString::fromUtf8(fileBytes(path)).split(u'\n', Qt::SkipEmptyParts);
}

// A sample of /metrics, read with blocking calls so that any thread may scrape, the station's
// own included while it is held up; nothing when there is no such sample or no answer.
std::optional<double> scrapeSample(quint16 port, const QString& name)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!socket.waitForConnected(5000))
        return std::nullopt;
    socket.write("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray response;
    while (socket.waitForReadyRead(5000))
        response += socket.readAll();
    response += socket.readAll();
    const QRegularExpression sample(u'^' + QRegularExpression::escape(name) + QStringLiteral(" (\\S+)$"),
                                    QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = sample.match(QString::fromUtf8(response));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toDouble();
}

} // namespace

void TestServices::outboxFollowsTheHistoryOnceItCanBeWritten()
{
    // Another process holds the history's write lock while the station starts, the broker is
    // down: the outbox starts in memory. Once the history is written again, what waited and
    // what comes later is kept in the history, so that a restart loses nothing.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    {
        HistoryStore create;
        QCOMPARE(create.open(path).status, HistoryStore::OpenStatus::Opened);
    }
    auto lock = std::make_unique<Database>(path);
    QSqlQuery hold(lock->db());
    QVERIFY2(hold.exec(QStringLiteral("BEGIN EXCLUSIVE")), qPrintable(hold.lastError().text()));

    ServicesConfig config;
    config.historyPath = path;
    config.mqtt = loopbackConfig(freePort()); // nothing listens there
    config.alarms.command = gatedProgram(dir);
    QVERIFY(QFile(dir.filePath(QStringLiteral("gate"))).open(QIODevice::WriteOnly));
    StationConfig stationConfig;
    stationConfig.dataDirectory = dir.path();
    StationServices services(config, stationConfig);
    QString failure;
    QVERIFY2(services.start(&failure), qPrintable(failure));
    QVERIFY(services.history());
    services.history()->setRetryInterval(100);
    // The alarm program's events wait in memory as well: one runs (and hangs), one waits.
    alarms::AlarmNotifier* notifier = services.alarms()->notifier();
    QVERIFY(notifier);
    notifier->notify(raised(1));
    notifier->notify(raised(2));
    QVERIFY(services.station().open(int(freePort())));

    DtuClient dtu(services.station().listeningPort());
    dtu.registerName("D001");
    QTest::qWait(50);
    QSignalSpy accepted(&services, &StationServices::reportAccepted);
    for (const QByteArray collector : {"U001", "U002"})
        dtu.send(sampleReport(collector));
    QTRY_COMPARE(accepted.size(), 2);
    QTRY_VERIFY(!services.history()->isWritable() || services.history()->waitingCount() > 0);

    QSignalSpy recovered(services.history(), &HistoryStore::writingRecovered);
    hold.finish();
    QVERIFY(QSqlQuery(lock->db()).exec(QStringLiteral("ROLLBACK")));
    lock.reset();
    QTRY_VERIFY_WITH_TIMEOUT(recovered.size() > 0 || services.history()->waitingCount() == 0, 10000);
    for (const QByteArray collector : {"U003", "U004", "U005"})
        dtu.send(sampleReport(collector));
    QTRY_COMPARE(accepted.size(), 5);
    QTRY_COMPARE(services.history()->waitingCount(), 0);
    services.stop();

    Database db(path);
    QCOMPARE(countRows(db, QStringLiteral("report")), 5);
    QCOMPARE(countRows(db, QStringLiteral("outbox"), QStringLiteral("target = 'mqtt'")), 5);
    QCOMPARE(countRows(db, QStringLiteral("outbox"), QStringLiteral("target = 'alarm-command'")), 2);
    // In the order the reports came.
    QSqlQuery topics(db.db());
    QVERIFY(topics.exec(QStringLiteral("SELECT topic FROM outbox WHERE target = 'mqtt' ORDER BY id")));
    QStringList collectors;
    while (topics.next())
        collectors << topics.value(0).toString().section(u'/', 2, 2);
    QCOMPARE(collectors, (QStringList{"U001", "U002", "U003", "U004", "U005"}));
}

// The alarm program's events wait in the history until the program ran for them. At a stop,
// one runs (and is cut short) and two wait: after the restart the three run, in order, once
// each, with what they were before; the two that ran before the stop do not run again.
void TestServices::alarmProgramEventsOutlastARestart()
{
    QTemporaryDir dir;
    const QString seen = dir.filePath(QStringLiteral("seen"));
    const QString gate = dir.filePath(QStringLiteral("gate"));
    ServicesConfig config;
    config.alarms.command = gatedProgram(dir);
    QStringList log;
    StationConfig stationConfig;
    stationConfig.dataDirectory = dir.path();
    stationConfig.log = [&log](const QString& line) { log << line; };
    QString historyPath;
    {
        StationServices services(config, stationConfig);
        QString failure;
        QVERIFY2(services.start(&failure), qPrintable(failure));
        historyPath = services.historyPath();
        alarms::AlarmNotifier* notifier = services.alarms()->notifier();
        QVERIFY(notifier);
        notifier->notify(raised(1));
        notifier->notify(raised(2));
        QTRY_COMPARE(notifier->succeededCount(), quint64(2));
        QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
        for (int value = 3; value <= 5; ++value)
            notifier->notify(raised(value));
        QTRY_COMPARE(linesOf(seen).size(), 3);
        QCOMPARE(notifier->waiting(), 2);
    }
    QVERIFY2(log.contains(QStringLiteral("alarm command: 3 events not notified yet: the history keeps them, "
                                         "they run after the next start")),
             qPrintable(log.join(u'\n')));
    {
        Database db(historyPath);
        QCOMPARE(countRows(db, QStringLiteral("outbox"), QStringLiteral("target = 'alarm-command'")), 3);
    }

    QVERIFY(QFile::remove(gate));
    log.clear();
    StationServices restarted(config, stationConfig);
    QString failure;
    QVERIFY2(restarted.start(&failure), qPrintable(failure));
    alarms::AlarmNotifier* notifier = restarted.alarms()->notifier();
    QTRY_COMPARE(notifier->succeededCount(), quint64(3));
    QVERIFY2(log.contains(QStringLiteral("alarm command: 3 events of an earlier run not notified yet: run now")),
             qPrintable(log.join(u'\n')));
    const QStringList lines = linesOf(seen);
    QStringList values;
    for (const QString& line : lines)
        values << line.section(u' ', 0, 0);
    QCOMPARE(values, (QStringList{"1.000", "2.000", "3.000", "3.000", "4.000", "5.000"}));
    QCOMPARE(lines[3], lines[2]); // the same time, level and DTU
    restarted.stop();
    Database db(historyPath);
    QCOMPARE(countRows(db, QStringLiteral("outbox"), QStringLiteral("target = 'alarm-command'")), 0);
}

void TestServices::statusIsPublishedForEachService()
{
    // Each service says what it is doing in the one status model: the window, the log and
    // the metrics read it there.
    QTemporaryDir dir;
    ServicesConfig config;
    config.mqtt = loopbackConfig(freePort());
    StationConfig stationConfig;
    stationConfig.dataDirectory = dir.path();
    StationServices services(config, stationConfig);
    QString failure;
    QVERIFY(services.start(&failure));
    const StatusModel& status = services.status();
    QCOMPARE(status.services(), (QStringList{"history", "alarms", "mqtt"}));
    const ServiceStatus history = status.status(StationServices::historyService());
    QCOMPARE(history.state, ServiceStatus::State::Running);
    QCOMPARE(history.text, "History: " + dir.path() + "/Sensor_data/history.sqlite");
    QVERIFY(!history.problem);
    const ServiceStatus alarms = status.status(StationServices::alarmsService());
    QCOMPARE(alarms.text, "Alarms: none");
    QCOMPARE(alarms.counter(u"raised"), 0);
    const ServiceStatus mqtt = status.status(StationServices::mqttService());
    QVERIFY(mqtt.problem); // no broker listens
    QCOMPARE(mqtt.text, services.forwardQueue()->statusText(*services.mqttSink()));
    QCOMPARE(mqtt.counter(u"connected"), 0);

    ServicesConfig off;
    off.history = false;
    StationServices without(off, stationConfig);
    QVERIFY(without.start(&failure));
    QCOMPARE(without.status().status(StationServices::historyService()).text, "History off (--no-history)");
    QVERIFY(!without.status().status(StationServices::historyService()).problem);
    QVERIFY(!without.status().has(StationServices::mqttService()));
}

// The offline alarm as the station runs it: the alarms read since when a DTU has been offline
// from the registry. A DTU whose connection closed raises "offline" on its borehole once the
// expected interval has passed and clears it when it registers again (the registry hears of
// that first: "online again"). After a restart a DTU known only from the history raises none.
void TestServices::offlineAlarmsReadTheRegistry()
{
    QTemporaryDir dir;
    QFile levels(dir.filePath(QStringLiteral("alarms.json")));
    QVERIFY(levels.open(QIODevice::WriteOnly));
    levels.write(R"({"boreholes": [{"collector": "U001", "channel": "P001", "expected_interval_minutes": 10}]})");
    levels.close();
    QDateTime now(QDate(2026, 12, 14), QTime(12, 0));
    ServicesConfig config;
    config.alarms.levelsPath = levels.fileName();
    StationConfig stationConfig;
    stationConfig.dataDirectory = dir.path();
    stationConfig.clock = [&now] { return now; };
    stationConfig.nowUtcMs = [&now] { return now.toMSecsSinceEpoch(); };
    auto words = [](const QSignalSpy& spy) {
        QStringList out;
        for (const QList<QVariant>& args : spy) {
            const auto e = args.front().value<alarms::AlarmEvent>();
            out << alarms::eventName(e.kind) + u' ' + alarms::levelName(e.key);
        }
        return out;
    };
    {
        StationServices services(config, stationConfig);
        QString failure;
        QVERIFY2(services.start(&failure), qPrintable(failure));
        QVERIFY(services.station().open(int(freePort())));
        alarms::AlarmEngine& engine = services.alarms()->engine();
        QSignalSpy events(&engine, &alarms::AlarmEngine::alarmEvent);
        QSignalSpy accepted(&services, &StationServices::reportAccepted);
        {
            DtuClient dtu(services.station().listeningPort());
            QVERIFY(dtu.connected());
            dtu.registerName("D001");
            QTRY_COMPARE(services.registry().stateOf(QStringLiteral("D001")), std::optional<DtuState>(DtuState::Online));
            dtu.send(sampleReport("U001"));
            QTRY_COMPARE(accepted.size(), 1);
            now = now.addSecs(60);
        }
        QTRY_COMPARE(services.registry().stateOf(QStringLiteral("D001")), std::optional<DtuState>(DtuState::Offline));
        now = now.addSecs(10 * 60);
        engine.checkSilence();
        QCOMPARE(words(events), QStringList{"raise no-data"}); // silent for 11 minutes, offline for 10
        now = now.addSecs(1);
        engine.checkSilence();
        QCOMPARE(words(events), (QStringList{"raise no-data", "raise offline"}));
        QCOMPARE(events.back().front().value<alarms::AlarmEvent>().value, 601.0 / 60.0);

        DtuClient again(services.station().listeningPort());
        again.registerName("D001");
        QTRY_COMPARE(events.size(), 3);
        const auto cleared = events.back().front().value<alarms::AlarmEvent>();
        QCOMPARE(words(events).back(), QStringLiteral("clear offline"));
        QCOMPARE(cleared.comment, QStringLiteral("the DTU is online again"));
    }
    now = now.addSecs(30 * 60);
    StationServices restarted(config, stationConfig);
    QString failure;
    QVERIFY2(restarted.start(&failure), qPrintable(failure));
    QCOMPARE(restarted.registry().stateOf(QStringLiteral("D001")), std::optional<DtuState>(DtuState::Offline));
    alarms::AlarmEngine& engine = restarted.alarms()->engine();
    QSignalSpy events(&engine, &alarms::AlarmEngine::alarmEvent);
    engine.checkSilence();
    QVERIFY2(events.isEmpty(), qPrintable(words(events).join(u',')));
    const std::vector<alarms::ActiveAlarm> active = engine.activeAlarms();
    QCOMPARE(active.size(), size_t(1)); // no data, taken back from the journal
    QCOMPARE(alarms::levelName(active.front().key), QStringLiteral("no-data"));
    // The site shows it on the DTU too, as it did before the restart.
    const DtuRegistry& registry = restarted.registry();
    QTRY_COMPARE(registry.at(registry.rowOf(QStringLiteral("D001"))).alarm, QStringLiteral("no-data"));
}

void TestServices::stopNamesWhatIsLost_data()
{
    QTest::addColumn<bool>("dataFileBlocked"); // a file stands where the data folder goes
    QTest::addColumn<bool>("historyLocked");   // another process holds the history's write lock
    QTest::addColumn<int>("reports");
    QTest::addColumn<int>("sensors");
    QTest::addColumn<QString>("lost"); // %1: the data file
    QTest::newRow("nothing waits") << false << false << 2 << 3 << QString();
    QTest::newRow("rows") << true << false << 2 << 3 << "6 rows for %1 could not be written and are lost";
    QTest::newRow("reports") << false << true << 2 << 3 << "2 reports for the history could not be written and are lost";
    QTest::newRow("rows and reports") << true << true << 2 << 3
                                      << "6 rows for %1 and 2 reports for the history could not be written and are lost";
    QTest::newRow("one row") << true << false << 1 << 1 << "1 row for %1 could not be written and is lost";
    QTest::newRow("one report") << false << true << 1 << 3 << "1 report for the history could not be written and is lost";
}

// The stop tries once more, and what still cannot be written is named, in one line.
void TestServices::stopNamesWhatIsLost()
{
    QFETCH(bool, dataFileBlocked);
    QFETCH(bool, historyLocked);
    QFETCH(int, reports);
    QFETCH(int, sensors);
    QFETCH(QString, lost);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    {
        HistoryStore create;
        QCOMPARE(create.open(path).status, HistoryStore::OpenStatus::Opened);
    }
    std::unique_ptr<Database> lock;
    std::unique_ptr<QSqlQuery> hold;
    if (historyLocked) {
        lock = std::make_unique<Database>(path);
        hold = std::make_unique<QSqlQuery>(lock->db());
        QVERIFY2(hold->exec(QStringLiteral("BEGIN EXCLUSIVE")), qPrintable(hold->lastError().text()));
    }
    if (dataFileBlocked) {
        QFile blocker(dir.filePath(QStringLiteral("Sensor_data")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }

    ServicesConfig config;
    config.historyPath = path;
    StationConfig stationConfig;
    stationConfig.dataDirectory = dir.path();
    stationConfig.clock = [] { return QDateTime(QDate(2026, 12, 14), QTime(16, 56, 7)); };
    StationServices services(config, stationConfig);
    QString failure;
    QVERIFY2(services.start(&failure), qPrintable(failure));
    services.station().recorder().setAutosave(true);
    QVERIFY(services.station().open(int(freePort())));
    DtuClient dtu(services.station().listeningPort());
    dtu.registerName("D001");
    QTRY_VERIFY(services.station().server().findConnectionByName("D001"));
    QSignalSpy accepted(&services, &StationServices::reportAccepted);
    for (int i = 1; i <= reports; ++i)
        dtu.send(sampleReport("U00" + QByteArray::number(i), "P001", sensors));
    QTRY_COMPARE(accepted.size(), reports);

    const QString dataFile = QDir::toNativeSeparators(dir.filePath(QStringLiteral("Sensor_data/20261214165607.csv")));
    QCOMPARE(services.stop(), lost.isEmpty() ? QString() : QString(lost).replace(QStringLiteral("%1"), dataFile));
    QCOMPARE(services.stop(), QString());
}

// A stall is measured when it ends; a scrape during one sees it all the same, from the probe's
// own thread: the station's thread is held here until another thread's scrape has seen half a
// second of it, in progress and as the worst so far.
void TestServices::stallInProgressShowsOnAScrape()
{
    QTemporaryDir dir;
    ServicesConfig config;
    config.history = false;
    config.alarms.levelsPath = dir.filePath(QStringLiteral("alarms.json"));
    config.metrics = MetricsAddress{QHostAddress(QHostAddress::LocalHost), 0, {}};
    StationConfig stationConfig;
    stationConfig.dataDirectory = dir.path();
    StationServices services(config, stationConfig);
    QString failure;
    QVERIFY2(services.start(&failure), qPrintable(failure));
    const quint16 port = services.metrics()->port();
    QTest::qWait(10 * StallProbe::kTickMs); // the probe's first ticks
    QCOMPARE(scrapeSample(port, QStringLiteral("kelvor_ui_stall_seconds")), std::optional<double>(0));

    constexpr double kSeen = 0.5;
    std::atomic<bool> seen = false;
    std::atomic<bool> held = true;
    std::thread scraper([&] {
        while (held && !seen) {
            const std::optional<double> now = scrapeSample(port, QStringLiteral("kelvor_ui_stall_seconds"));
            const std::optional<double> worst = scrapeSample(port, QStringLiteral("kelvor_ui_worst_stall_seconds"));
            if (now && worst && *now >= kSeen && *worst >= *now)
                seen = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The loop is held, not timed: until the scrape sees it, or long past the point it should.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!seen && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = false;
    scraper.join();
    QVERIFY2(seen, "no scrape saw the stall while it lasted");
    // Once the loop runs again, the stall in progress is over and the worst stays.
    QTRY_COMPARE(scrapeSample(port, QStringLiteral("kelvor_ui_stall_seconds")), std::optional<double>(0));
    QVERIFY(scrapeSample(port, QStringLiteral("kelvor_ui_worst_stall_seconds")).value_or(0) >= kSeen);
}

// Names that register and never report leave no metric series; the site forgets them once
// they have been gone for the quiet limit, drops the oldest of them past its limit, and each
// pass is counted and logged once. The DTU that reports keeps its series.
void TestServices::droppedDtusLeaveMetricsAndLog()
{
    QTemporaryDir dir;
    ServicesConfig config;
    config.history = false;
    config.quietAfterMs = 300;
    config.metrics = MetricsAddress{QHostAddress(QHostAddress::LocalHost), 0, {}};
    StationConfig stationConfig;
    stationConfig.dataDirectory = dir.path();
    QStringList log;
    stationConfig.log = [&log](const QString& line) { log << line; };
    StationServices services(config, stationConfig);
    QString failure;
    QVERIFY2(services.start(&failure), qPrintable(failure));
    QVERIFY(services.station().open(int(freePort())));
    services.registry().setDtuLimit(2);
    const quint16 port = services.station().listeningPort();
    const auto text = [&services] {
        return QString::fromStdString(prometheus::TextSerializer().Serialize(services.metrics()->registry().Collect()));
    };
    const auto state = [&services](const char* name) { return services.registry().stateOf(QString::fromLatin1(name)); };
    const auto logged = [&log](const QString& start) {
        return std::count_if(log.cbegin(), log.cend(), [&start](const QString& line) { return line.startsWith(start); });
    };

    QSignalSpy accepted(&services, &StationServices::reportAccepted);
    DtuClient reporting(port);
    reporting.registerName("R1");
    QTRY_COMPARE(state("R1"), std::optional<DtuState>(DtuState::Online));
    reporting.send(sampleReport("U001"));
    QTRY_COMPARE(accepted.size(), 1);
    {
        DtuClient leaving(port);
        leaving.registerName("N1");
        QTRY_COMPARE(state("N1"), std::optional<DtuState>(DtuState::Online));
        QVERIFY(!text().contains("dtu=\"N1\""));
    }
    QTRY_COMPARE(state("N1"), std::optional<DtuState>(DtuState::Offline));
    QTRY_COMPARE_WITH_TIMEOUT(state("N1"), std::nullopt, 10000);
    QCOMPARE(logged("site: 1 DTUs forgotten, they never reported"), 1);
    QVERIFY(text().contains("kelvor_dtus_dropped_total{reason=\"unreported\"} 1\n"));

    // Two more that never report, connected: past the limit of two the earlier goes.
    DtuClient first(port);
    first.registerName("N2");
    QTRY_COMPARE(state("N2"), std::optional<DtuState>(DtuState::Online));
    DtuClient second(port);
    second.registerName("N3");
    QTRY_COMPARE_WITH_TIMEOUT(state("N2"), std::nullopt, 10000);
    QVERIFY(state("N3").has_value());
    QCOMPARE(logged("site: 1 DTUs dropped, the site holds at most 2"), 1);
    const QString scraped = text();
    QVERIFY(scraped.contains("kelvor_dtus_dropped_total{reason=\"limit\"} 1\n"));
    QVERIFY(scraped.contains("kelvor_reports_total{dtu=\"R1\"} 1\n"));
    QVERIFY(scraped.contains("kelvor_dtu_state{dtu=\"R1\",state=\"quiet\"} 1\n")); // silent for the quiet limit
    for (const char* name : {"N1", "N2", "N3"})
        QVERIFY2(!scraped.contains(QStringLiteral("dtu=\"%1\"").arg(name)), name);
}

QTEST_MAIN(TestServices)
#include "test_services.moc"
