// The station's services without a window: the composition root, its status model, and
// forwarding's outbox that follows the history.
#include "forward/forwardqueue.h"
#include "forward/mqttsink.h"
#include "history/historystore.h"
#include "services/stationservices.h"
#include "site/dturegistry.h"
#include "support/forwardtesting.h"
#include "support/testsupport.h"

#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

using namespace kelvor;
using namespace kelvor::test;

class TestServices : public QObject {
    Q_OBJECT
private slots:
    void outboxFollowsTheHistoryOnceItCanBeWritten();
    void statusIsPublishedForEachService();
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

QTEST_MAIN(TestServices)
#include "test_services.moc"
