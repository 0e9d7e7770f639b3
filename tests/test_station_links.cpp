// The real station with alarms and forwarding: simulated DTUs, an alarm program that records
// what it is told, and Debian's mosquitto broker on loopback.
#include "platform/wirecodec.h"
#include "support/mqttbroker.h"
#include "support/stationprocess.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <algorithm>

using namespace kelvor;
using namespace kelvor::test;

namespace {

// The data-file rows the simulator expected, per collector in sending order: every field,
// "date,time,collector,channel,total,no,length,x,y,temperature" (a failed sensor has Error
// from its length on).
QMap<QString, QStringList> expectedRows(const QByteArray& csv)
{
    QMap<QString, QStringList> byCollector;
    for (const QByteArray& line : csv.split('\n')) {
        WireDecoder wire; // data files hold names in the wire code page
        const QStringList f = wire.decode(line.trimmed(), true).split(u',');
        if (f.size() != 10)
            continue;
        byCollector[f[2]].append(f.join(u','));
    }
    return byCollector;
}

} // namespace

class TestStationLinks : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void alarmsRaiseOnceInOrderAndReachTheProgram();
    void reportsReachTheBrokerOnceWithTheirNames();
    void outboxOutlivesTheStation();
    void passwordStaysOutOfSightAndWrongOnesAreRetried();
};

void TestStationLinks::initTestCase()
{
    QVERIFY(QFile::exists(qEnvironmentVariable("KELVOR_STATION")));
    QVERIFY(QFile::exists(qEnvironmentVariable("KELVOR_DTU_SIM")));
}

void TestStationLinks::alarmsRaiseOnceInOrderAndReachTheProgram()
{
    StationProcess station;
    station.setHeadless(true);
    // A name from the network that a shell would run: it must reach the program as data.
    const QString prefix = QStringLiteral("U;$(touch pwned)'\"");
    const QString collector = prefix + "001";
    const QString events = station.folder() + "/events.txt";
    // The program takes longer for a lower level (as a mail may take longer than a web hook):
    // programs of one borehole run side by side would record the action first.
    const QString program = writeScript(station.folder() + "/record.sh",
                                        "case \"$KELVOR_ALARM_LEVEL\" in alert) sleep 0.4 ;; alarm) sleep 0.2 ;; esac\n"
                                        "printf '%s|%s|%s|%s|%s|%s\\n' \"$KELVOR_TIME\" \"$KELVOR_ALARM_EVENT\" "
                                        "\"$KELVOR_ALARM_LEVEL\" \"$KELVOR_QUANTITY\" \"$KELVOR_SENSOR\" \"$KELVOR_DTU\" >> '"
                                            + events.toUtf8() + "'\n");
    QJsonObject limits{{"alert", 5}, {"alarm", 10}, {"action", 20}};
    QJsonObject borehole{{"collector", collector}, {"channel", "P001"}, {"levels", QJsonObject{{"cum_x", limits}}}};
    QFile levels(station.folder() + "/alarms.json");
    QVERIFY(levels.open(QIODevice::WriteOnly));
    levels.write(QJsonDocument(QJsonObject{{"boreholes", QJsonArray{borehole}}}).toJson());
    levels.close();
    const quint16 port = station.startListening({"--alarm-command", program});
    QVERIFY2(port, station.log().constData());

    // A shear at sensor 5 jumps 23.6 mm from the first report to the next and goes on: one
    // report (the second in a row beyond them) passes all three limits at once.
    QByteArray output;
    QCOMPARE(runSimulator({"--port", QString::number(port), "--name-prefix", prefix, "--reports", "4", "--interval",
                           "60", "--sensors", "10", "--shear", "5:11.8", "--linger", "200"},
                          &output),
             0);
    const QStringList expected{"raise alert cum_x", "raise alarm cum_x", "raise action cum_x"};
    QTRY_VERIFY_WITH_TIMEOUT(fileBytes(events).count('\n') >= 3, 10000);
    QTest::qWait(300);
    QStringList seen;
    const QList<QByteArray> lines = fileBytes(events).trimmed().split('\n');
    for (const QByteArray& line : lines) {
        const QStringList f = QString::fromUtf8(line).split(u'|');
        QCOMPARE(f.size(), 6);
        QCOMPARE(f[5], collector); // the DTU's name, untouched
        seen.append(f[1] + ' ' + f[2] + ' ' + f[3]);
    }
    QCOMPARE(seen, expected); // in the order they happened, each once
    QVERIFY(!QFile::exists(station.folder() + "/pwned"));
    QVERIFY(!QFile::exists(QDir::currentPath() + "/pwned"));

    // All three were raised with the report that caused them, before the next report.
    const QList<QByteArray> log = station.log().split('\n');
    auto previous = log.begin();
    for (const QString& event : expected) {
        const QByteArray level = event.section(u' ', 0, 1).toUtf8();
        const auto at = std::find_if(log.begin(), log.end(), [&](const QByteArray& l) { return l.contains(level); });
        QVERIFY2(at != log.end(), level.constData());
        QVERIFY2(at > previous, level.constData());
        if (previous == log.begin())
            QVERIFY2((at - 1)->contains(" report dtu="), (at - 1)->constData());
        else
            QVERIFY2(std::none_of(previous, at, [](const QByteArray& l) { return l.contains(" report dtu="); }), level.constData());
        previous = at;
    }
    // The journal holds them in the same order.
    QProcess journal;
    journal.start(station.exe(), {"export", "--data-dir", station.folder(), "--journal"});
    QVERIFY(journal.waitForFinished(30000));
    QCOMPARE(journal.exitCode(), 0);
    QStringList journaled;
    const QList<QByteArray> rows = journal.readAllStandardOutput().trimmed().split('\n');
    for (qsizetype i = 1; i < rows.size(); ++i) { // after the header
        const QList<QByteArray> f = rows[i].split(',');
        QVERIFY(f.size() > 7);
        journaled.append(QString::fromUtf8(f[1] + ' ' + f[2]));
    }
    QCOMPARE(journaled, (QStringList{"raise alert", "raise alarm", "raise action"}));
    QVERIFY(station.terminate());
}

void TestStationLinks::reportsReachTheBrokerOnceWithTheirNames()
{
    MqttBroker broker;
    QVERIFY(broker.start());
    MqttSubscriber subscriber(broker.port(), "kelvor/#", 1);
    QVERIFY(subscriber.waitSubscribed());
    StationProcess station;
    station.setHeadless(true);
    const quint16 port = station.startListening(
        {"--mqtt", QString("mqtt://127.0.0.1:%1").arg(broker.port()), "--mqtt-station", "site1"});
    QVERIFY2(port, station.log().constData());
    const QString expect = station.folder() + "/expect.csv";
    // Names with Chinese, "/" and "#": as they are in the payload, encoded in the topic.
    QCOMPARE(runSimulator({"--port", QString::number(port), "--dtus", "2", "--name-prefix", QStringLiteral("测/#"),
                           "--reports", "5", "--interval", "30", "--sensors", "8", "--fault-rate", "0.2",
                           "--expect-csv", expect, "--linger", "200"}),
             0);
    const QString topic = QStringLiteral("kelvor/site1/测%2F%23001/P001/report");
    const std::vector<ReceivedMessage> first = subscriber.waitFor(topic, 5);
    QCOMPARE(first.size(), size_t(5));
    QCOMPARE(subscriber.waitFor(QStringLiteral("kelvor/site1/测%2F%23002/P001/report"), 5).size(), size_t(5));

    // Every field of every reading exact against what the simulator sent; each report once
    // (by its id).
    const QMap<QString, QStringList> expected = expectedRows(fileBytes(expect));
    QMap<QString, QStringList> got;
    QSet<qint64> ids;
    for (const ReceivedMessage& m : subscriber.messages()) {
        if (!m.topic.endsWith("/report"))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        QVERIFY2(!ids.contains(o["id"].toInteger()), m.payload.constData());
        ids.insert(o["id"].toInteger());
        QCOMPARE(o["dtu"].toString(), o["collector"].toString());
        QVERIFY(o["received"].toString().endsWith('Z'));
        const QStringList head{o["date"].toString(), o["time"].toString(), o["collector"].toString(),
                               o["channel"].toString(), QString::number(o["total"].toInteger(-1))};
        for (const QJsonValue& v : o["sensors"].toArray()) {
            const QJsonObject sensor = v.toObject();
            QStringList row = head;
            row << QString::number(sensor["no"].toInt());
            if (sensor["failed"].toBool()) {
                row << "Error" << "Error" << "Error" << "Error";
            } else {
                row << QString::number(sensor["length_mm"].toDouble() / 1000.0, 'f', 1)
                    << QString::number(sensor["x_deg"].toDouble(), 'f', 3)
                    << QString::number(sensor["y_deg"].toDouble(), 'f', 3)
                    << QString::number(sensor["t_c"].toInteger(-999));
            }
            got[o["collector"].toString()].append(row.join(u','));
        }
    }
    QCOMPARE(got.keys(), expected.keys());
    for (const QString& collector : expected.keys())
        QCOMPARE(got[collector], expected[collector]);
    // The DTU states are retained, as is the station's own.
    QVERIFY(!subscriber.waitFor(QStringLiteral("kelvor/site1/dtu/测%2F%23001/state"), 1).empty());
    QVERIFY(!subscriber.waitFor(QStringLiteral("kelvor/site1/status"), 1).empty());
    QVERIFY(station.terminate());
}

void TestStationLinks::outboxOutlivesTheStation()
{
    // The broker is not there yet: the reports wait in the history's outbox, also across a
    // restart of the station, and all go once it is.
    const quint16 brokerPort = freePort();
    StationProcess station;
    station.setHeadless(true);
    const QStringList mqtt{"--mqtt", QString("mqtt://127.0.0.1:%1").arg(brokerPort), "--mqtt-station", "site2"};
    quint16 port = station.startListening(mqtt);
    QVERIFY(port);
    QCOMPARE(runSimulator({"--port", QString::number(port), "--reports", "20", "--interval", "10", "--sensors", "4",
                           "--linger", "100"}),
             0);
    QTRY_COMPARE(station.logCount("report dtu=U001"), 20);
    QVERIFY(station.terminate());
    MqttBroker broker;
    QVERIFY(broker.start(brokerPort));
    MqttSubscriber subscriber(broker.port(), "kelvor/site2/+/+/report", 1);
    QVERIFY(subscriber.waitSubscribed());
    port = station.startListening(mqtt);
    QVERIFY(port);
    const std::vector<ReceivedMessage> got = subscriber.waitFor("kelvor/site2/U001/P001/report", 20, 20000);
    QCOMPARE(got.size(), size_t(20));
    qint64 last = 0;
    for (const ReceivedMessage& m : got) { // in order
        const qint64 id = QJsonDocument::fromJson(m.payload).object()["id"].toInteger();
        QVERIFY(id > last);
        last = id;
    }
    QVERIFY(station.terminate());
}

void TestStationLinks::passwordStaysOutOfSightAndWrongOnesAreRetried()
{
    MqttBroker broker({"kelvor", "s3cret-word", {}, {}});
    QVERIFY(broker.start());
    StationProcess station;
    station.setHeadless(true);
    QFile secret(station.folder() + "/password");
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("wrong-word\n");
    secret.close();
    secret.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const quint16 port = station.startListening({"--mqtt", QString("mqtt://127.0.0.1:%1").arg(broker.port()),
                                                 "--mqtt-user", "kelvor", "--mqtt-password-file", secret.fileName()});
    QVERIFY(port);
    // Refused, said so, tried again; the station serves its DTUs meanwhile.
    QVERIFY2(station.waitForLog("not authorised", 15000), station.log().constData());
    QCOMPARE(runSimulator({"--port", QString::number(port), "--reports", "2", "--interval", "10", "--linger", "100"}), 0);
    QTRY_COMPARE(station.dataFiles().size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(broker.log().count("not authorised") >= 2, 15000); // tried again
    const QByteArray cmdline = fileBytes(QString("/proc/%1/cmdline").arg(station.process().processId()));
    QVERIFY(!cmdline.isEmpty());
    QVERIFY(!cmdline.contains("wrong-word") && !station.log().contains("wrong-word"));
    QVERIFY(station.terminate());
}

QTEST_GUILESS_MAIN(TestStationLinks)
#include "test_station_links.moc"
