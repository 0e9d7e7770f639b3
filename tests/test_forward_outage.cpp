// Forwarding to MQTT when things go wrong for long: the broker killed in the middle of a flood
// and back 10 s later, the station restarted with messages waiting in its SQLite outbox, an
// outbox that cannot be written for a while. Nothing may be lost, and each borehole's reports
// must arrive in order.
#include "history/sqliteoutbox.h"
#include "support/forwardtesting.h"
#include "support/mqttbroker.h"
#include "support/testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QtTest>

#include <map>
#include <memory>
#include <set>

using namespace kelvor;
using namespace kelvor::test;

namespace {

std::unique_ptr<MqttForwarding> overSqlite(const MqttConfig& config, const QSqlDatabase& db)
{
    QString error;
    auto outbox = SqliteOutbox::open(db, &error);
    if (!outbox)
        qFatal("%s", qPrintable(error));
    return std::make_unique<MqttForwarding>(config, std::move(outbox));
}

struct Delivery {
    qint64 id;
    int serial;
};

// What a consumer that drops repeated ids sees, per borehole (topic): each message's id and
// the serial the test put in its first reading. A repeated id must repeat the same payload.
std::map<QString, std::vector<Delivery>> firstDeliveries(const std::vector<ReceivedMessage>& messages, QString* fault)
{
    std::map<qint64, QByteArray> seen;
    std::map<QString, std::vector<Delivery>> result;
    for (const ReceivedMessage& m : messages) {
        const QJsonObject json = QJsonDocument::fromJson(m.payload).object();
        const auto id = qint64(json.value(QLatin1String("id")).toDouble());
        const auto [it, first] = seen.emplace(id, m.payload);
        if (!first) {
            if (it->second != m.payload)
                *fault = QStringLiteral("id %1 came twice with different payloads").arg(id);
            continue;
        }
        const int serial = qRound(json.value(QLatin1String("sensors")).toArray().at(0).toObject().value(QLatin1String("x_deg")).toDouble() * 1000);
        result[m.topic].push_back({id, serial});
    }
    return result;
}

} // namespace

class TestForwardOutage : public QObject {
    Q_OBJECT
private slots:
    void brokerKilledMidFloodLosesNothing();
    void outboxOutlivesTheForwarder();
    void outboxFailureIsReportedAndRetried();
    void flushJoinsTheStoresTransaction();
    void storedAndSentWithTheStoresPasses();
};

void TestForwardOutage::brokerKilledMidFloodLosesNothing()
{
    constexpr int kBoreholes = 12;
    constexpr int kReports = 12000;
    MqttBroker broker;
    QVERIFY(broker.start());
    const quint16 port = broker.port();
    const QString filter = QStringLiteral("kelvor/flood/+/+/report");
    MqttSubscriber subscriber(port, filter);
    QVERIFY(subscriber.waitSubscribed());

    QTemporaryDir dir;
    Database database(dir.filePath("history.db"));
    QSqlQuery(database.db()).exec(QStringLiteral("PRAGMA journal_mode = WAL"));
    QSqlQuery(database.db()).exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
    auto forwarder = overSqlite(loopbackConfig(port, QStringLiteral("flood")), database.db());
    QStringList errors;
    connect(&forwarder->sink, &MqttSink::errorChanged, [&](const QString& e) { errors << e; });
    forwarder->queue.start();
    QTRY_VERIFY(forwarder->sink.isConnected());

    // Reports keep coming, 20 every 2 ms, round the boreholes, through the outage.
    int sent = 0;
    QTimer feeder;
    feeder.setInterval(2);
    connect(&feeder, &QTimer::timeout, [&] {
        for (int i = 0; i < 20 && sent < kReports; ++i, ++sent) {
            const int borehole = sent % kBoreholes;
            ReceivedReport r = boreholeReport(QStringLiteral("U%1").arg(borehole / 3), QStringLiteral("P%1").arg(borehole % 3),
                                              sent);
            r.report.records[0].x = sent / kBoreholes; // the report's place in its borehole
            forwarder->queue.forwardReport(r);
        }
    });
    feeder.start();

    QTRY_VERIFY_WITH_TIMEOUT(subscriber.count() >= size_t(kReports / 4), 20000);
    const qint64 waitingAtKill = forwarder->queue.outboxSize();
    broker.kill();
    const int sentAtKill = sent;
    QVERIFY2(waitingAtKill > 0, "the broker should go while messages wait and are in flight");
    QTRY_VERIFY(!forwarder->sink.isConnected());
    QTest::qWait(10000);
    QVERIFY(sent > sentAtKill); // the flood went on while the broker was away
    QVERIFY(!forwarder->sink.isConnected());
    QVERIFY(broker.start(port));
    // The subscriber (1 s reconnect) must be back before the forwarder's next attempt (its
    // back-off after 10 s down waits up to 8 s), or the broker would have no one to pass
    // the messages on to.
    QVERIFY(subscriber.waitSubscribed(2));
    QVERIFY2(!forwarder->sink.isConnected(), "the forwarder reconnected before the test's subscriber");

    QTRY_VERIFY_WITH_TIMEOUT(forwarder->sink.isConnected(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(forwarder->queue.outboxSize(), 0, 30000);
    QCOMPARE(sent, kReports);
    QTest::qWait(200);

    QString fault;
    const auto deliveries = firstDeliveries(subscriber.messages(), &fault);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(int(deliveries.size()), kBoreholes);
    for (const auto& [topic, list] : deliveries) {
        QCOMPARE(int(list.size()), kReports / kBoreholes);
        for (int i = 0; i < int(list.size()); ++i) {
            QVERIFY2(list[size_t(i)].serial == i,
                     qPrintable(QStringLiteral("%1: report %2 arrived as number %3").arg(topic).arg(list[size_t(i)].serial).arg(i)));
            QVERIFY(i == 0 || list[size_t(i)].id > list[size_t(i - 1)].id);
        }
    }
    QVERIFY(forwarder->queue.publishedTotal() >= kReports);
    QVERIFY2(!errors.isEmpty() && errors.first().contains(QLatin1String("lost the connection")), qPrintable(errors.join('\n')));
    qInfo("%zu messages for %d reports (%zu repeated after the outage); %lld waiting when the broker went",
          subscriber.count(), kReports, subscriber.count() - size_t(kReports), waitingAtKill);
}

void TestForwardOutage::outboxOutlivesTheForwarder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.db");
    const quint16 port = freePort();
    const MqttConfig config = loopbackConfig(port, QStringLiteral("restart"));
    qint64 lastIdBefore = 0;
    {
        Database database(path);
        auto forwarder = overSqlite(config, database.db());
        forwarder->queue.start(); // nothing listens yet
        for (int i = 0; i < 30; ++i)
            forwarder->queue.forwardReport(boreholeReport(QStringLiteral("U1"), QStringLiteral("P1"), i));
        QTRY_COMPARE(forwarder->queue.outboxSize(), 30);
        // These are still in memory when it goes: the stop stores them.
        for (int i = 30; i < 40; ++i)
            forwarder->queue.forwardReport(boreholeReport(QStringLiteral("U1"), QStringLiteral("P1"), i));
        forwarder.reset();
        lastIdBefore = SqliteOutbox::open(database.db(), nullptr)->lastId();
        QCOMPARE(SqliteOutbox::open(database.db(), nullptr)->size(MqttSink::targetName()), 40);
    }

    MqttBroker broker;
    QVERIFY(broker.start(port));
    const QString topic = QStringLiteral("kelvor/restart/U1/P1/report");
    MqttSubscriber subscriber(port, topic, 1);
    QVERIFY(subscriber.waitSubscribed());
    Database database(path);
    auto forwarder = overSqlite(config, database.db());
    QCOMPARE(forwarder->queue.outboxSize(), 40);
    forwarder->queue.forwardReport(boreholeReport(QStringLiteral("U1"), QStringLiteral("P1"), 40));
    forwarder->queue.start();
    const auto received = subscriber.waitFor(topic, 41);
    QCOMPARE(received.size(), size_t(41));
    qint64 previous = 0;
    for (size_t i = 0; i < received.size(); ++i) {
        const QJsonObject json = QJsonDocument::fromJson(received[i].payload).object();
        const auto id = qint64(json.value(QLatin1String("id")).toDouble());
        QVERIFY(id > previous);
        previous = id;
        const ReceivedReport expected = boreholeReport(QStringLiteral("U1"), QStringLiteral("P1"), int(i));
        QCOMPARE(json.value(QLatin1String("sensors")).toArray().at(0).toObject().value(QLatin1String("x_deg")).toDouble(),
                 expected.report.records[0].x / 1000.0);
    }
    QVERIFY(previous > lastIdBefore); // the new report's id continues above the stored ones
    QTRY_COMPARE(forwarder->queue.outboxSize(), 0);
}

void TestForwardOutage::outboxFailureIsReportedAndRetried()
{
    MqttBroker broker;
    QVERIFY(broker.start());
    const QString topic = QStringLiteral("kelvor/locked/U1/P1/report");
    MqttSubscriber subscriber(broker.port(), topic, 1);
    QVERIFY(subscriber.waitSubscribed());
    QTemporaryDir dir;
    const QString path = dir.filePath("history.db");
    Database database(path);
    QSqlQuery(database.db()).exec(QStringLiteral("PRAGMA busy_timeout = 0"));
    auto forwarder = overSqlite(loopbackConfig(broker.port(), QStringLiteral("locked")), database.db());
    forwarder->queue.start();
    QTRY_VERIFY(forwarder->sink.isConnected());

    // Another connection holds the database (a backup, an operator's query tool).
    Database other(path);
    QVERIFY(QSqlQuery(other.db()).exec(QStringLiteral("BEGIN EXCLUSIVE")));
    QSignalSpy storeErrors(&forwarder->queue, &ForwardQueue::storeErrorChanged);
    for (int i = 0; i < 3; ++i)
        forwarder->queue.forwardReport(boreholeReport(QStringLiteral("U1"), QStringLiteral("P1"), i));
    QTRY_VERIFY(!forwarder->queue.storeError().isEmpty());
    QCOMPARE(forwarder->queue.outboxSize(), 3); // held in memory meanwhile
    QVERIFY(forwarder->queue.statusText(forwarder->sink).contains(forwarder->queue.storeError()));
    QVERIFY(subscriber.messagesOn(topic).empty()); // only what is stored is sent

    QVERIFY(QSqlQuery(other.db()).exec(QStringLiteral("ROLLBACK")));
    QCOMPARE(subscriber.waitFor(topic, 3).size(), size_t(3));
    QTRY_VERIFY(forwarder->queue.storeError().isEmpty());
    QTRY_COMPARE(forwarder->queue.outboxSize(), 0);
    QVERIFY(storeErrors.first().at(0).toString().contains(QLatin1String("database is locked")));
    QVERIFY(storeErrors.last().at(0).toString().isEmpty()); // and cleared once it works
}

// The history store writes a pass in one transaction and has the forwarder store its messages
// inside it: they become visible with the store's commit, not before.
void TestForwardOutage::flushJoinsTheStoresTransaction()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.db");
    Database database(path);
    auto forwarder = overSqlite(loopbackConfig(freePort()), database.db());
    Database reader(path);
    const auto committed = [&] {
        QSqlQuery query(reader.db());
        return query.exec(QStringLiteral("SELECT COUNT(*) FROM outbox")) && query.next() ? query.value(0).toInt() : -1;
    };
    QVERIFY(database.db().transaction());
    forwarder->queue.forwardReport(boreholeReport(QStringLiteral("U1"), QStringLiteral("P1"), 1));
    forwarder->queue.flush();
    QCOMPARE(forwarder->queue.outboxSize(), 1);
    QVERIFY(forwarder->queue.storeError().isEmpty());
    QCOMPARE(committed(), 0);
    QVERIFY(database.db().commit());
    QCOMPARE(committed(), 1);
}

// As the history store drives it: messages go into the outbox inside the store's pass and
// leave for the broker only once that pass is committed; a pass rolled back is written again.
void TestForwardOutage::storedAndSentWithTheStoresPasses()
{
    MqttBroker broker;
    QVERIFY(broker.start());
    const QString topic = QStringLiteral("kelvor/passes/U1/P1/report");
    MqttSubscriber subscriber(broker.port(), topic, 1);
    QVERIFY(subscriber.waitSubscribed());
    QTemporaryDir dir;
    Database database(dir.filePath("history.db"));
    QSqlDatabase db = database.db();
    auto forwarder = overSqlite(loopbackConfig(broker.port(), QStringLiteral("passes")), db);
    int requests = 0;
    forwarder->queue.storeInPasses([&] { ++requests; });
    forwarder->queue.start();
    QTRY_VERIFY(forwarder->sink.isConnected());

    forwarder->queue.forwardReport(boreholeReport(QStringLiteral("U1"), QStringLiteral("P1"), 1), 501);
    QCOMPARE(requests, 1);
    QTest::qWait(200);
    QCOMPARE(forwarder->queue.outboxSize(), 1);

    // A pass that is rolled back: nothing may leave.
    QVERIFY(db.transaction());
    QVERIFY(forwarder->queue.storeInPass(nullptr));
    QVERIFY(db.rollback());
    forwarder->queue.forwardReport(boreholeReport(QStringLiteral("U1"), QStringLiteral("P1"), 2), 502);
    QTest::qWait(300);
    QVERIFY(subscriber.messagesOn(topic).empty());

    QVERIFY(db.transaction());
    QVERIFY(forwarder->queue.storeInPass(nullptr));
    QVERIFY(db.commit());
    forwarder->queue.passCommitted();
    const auto received = subscriber.waitFor(topic, 2);
    QCOMPARE(received.size(), size_t(2));
    QCOMPARE(QJsonDocument::fromJson(received[0].payload).object().value(QLatin1String("id")).toInt(), 501);
    QCOMPARE(QJsonDocument::fromJson(received[1].payload).object().value(QLatin1String("id")).toInt(), 502);
    QTRY_COMPARE(forwarder->queue.outboxSize(), 0);
    QTest::qWait(200);
    QCOMPARE(subscriber.messagesOn(topic).size(), size_t(2));
}

QTEST_GUILESS_MAIN(TestForwardOutage)
#include "test_forward_outage.moc"
