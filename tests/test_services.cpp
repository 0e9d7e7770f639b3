// The station's services without a window: the composition root, its status model,
// forwarding's outbox that follows the history, and the DTUs the site lets go.
#include "alarms/alarmsystem.h"
#include "forward/forwardqueue.h"
#include "forward/mqttsink.h"
#include "history/historystore.h"
#include "metrics/stationmetrics.h"
#include "services/stationservices.h"
#include "site/dturegistry.h"
#include "support/forwardtesting.h"
#include "support/testsupport.h"

#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <prometheus/text_serializer.h>

using namespace kelvor;
using namespace kelvor::test;

class TestServices : public QObject {
    Q_OBJECT
private slots:
    void outboxFollowsTheHistoryOnceItCanBeWritten();
    void statusIsPublishedForEachService();
    void offlineAlarmsReadTheRegistry();
    void droppedDtusLeaveMetricsAndLog();
};

namespace {

qint64 countRows(const Database& db, const QString& table)
{
    QSqlQuery query(db.db());
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table) || !query.next())
        return -1;
    return query.value(0).toLongLong();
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
    StationConfig stationConfig;
    stationConfig.dataDirectory = dir.path();
    StationServices services(config, stationConfig);
    QString failure;
    QVERIFY2(services.start(&failure), qPrintable(failure));
    QVERIFY(services.history());
    services.history()->setRetryInterval(100);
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
    QCOMPARE(countRows(db, QStringLiteral("outbox")), 5);
    // In the order the reports came.
    QSqlQuery topics(db.db());
    QVERIFY(topics.exec(QStringLiteral("SELECT topic FROM outbox ORDER BY id")));
    QStringList collectors;
    while (topics.next())
        collectors << topics.value(0).toString().section(u'/', 2, 2);
    QCOMPARE(collectors, (QStringList{"U001", "U002", "U003", "U004", "U005"}));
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
