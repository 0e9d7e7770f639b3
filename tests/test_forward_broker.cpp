// Forwarding through the MQTT sink against Debian's mosquitto broker on loopback: what
// subscribers receive, retained status and states, the will, a wrong password, an unreachable
// or silent broker, TLS.
#include "measurement/reportjson.h"
#include "support/forwardtesting.h"
#include "support/mqttbroker.h"
#include "support/testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using namespace kelvor;
using namespace kelvor::test;

namespace {

// The process the will test kills: forwarding that says "connected" and waits.
int runVanishingStation()
{
    // The parent test passes the broker's port through this environment variable, and main runs
    // this function instead of the tests only when the variable is set.
    const auto port = quint16(qEnvironmentVariableIntValue("KELVOR_FORWARD_CHILD_PORT"));
    // The station name "vanishing" puts its status on kelvor/vanishing/status, the topic the
    // parent subscribes to before starting this process.
    MqttForwarding forwarding(loopbackConfig(port, QStringLiteral("vanishing")), std::make_unique<MemoryOutbox>());
    // The parent kills this process only after reading "connected" from its standard output, so
    // the line is written the moment the sink reports a connection.
    QObject::connect(&forwarding.sink, &MqttSink::connectedChanged, [](bool connected) {
        if (connected) {
            std::fputs("connected\n", stdout);
            // Without the flush the word could stay in the stdout buffer, because the pipe to the
            // parent is not a terminal, and the parent would wait until its timeout.
            std::fflush(stdout);
        }
    });
    // Starting the queue begins connecting; the event loop then runs until the parent kills the
    // process, so in the will test exec never returns.
    forwarding.queue.start();
    return QCoreApplication::exec();
}

} // namespace

// Each slot builds its own broker (or none, or a bare TCP server) and its own forwarding, so no
// state passes from one test to the next; tls_data supplies the rows that tls runs once each.
class TestForwardBroker : public QObject {
    Q_OBJECT
private slots:
    void reportsArriveOnceAsJson();
    void statusOnlineThenOfflineOnACleanStop();
    void willSaysOfflineWhenTheStationVanishes();
    void dtuStatesAreRetainedAndSentAgain();
    void wrongPasswordIsReportedAndRetried();
    void unreachableBrokerIsRetriedWithoutBlocking();
    void silentBrokerTimesOut();
    void memoryOutboxSaysWhatARestartLoses();
    void tls_data();
    void tls();
};

void TestForwardBroker::reportsArriveOnceAsJson()
{
    MqttBroker broker;
    QVERIFY(broker.start());
    MqttSubscriber subscriber(broker.port(), QStringLiteral("kelvor/#"), 1);
    // Waiting for the subscription before the forwarder starts means no report can be published
    // before someone is listening for it.
    QVERIFY(subscriber.waitSubscribed());

    // The station name holds a slash; the expected topics below show it as 站点%2F1, so it stays a
    // single topic level.
    auto forwarder = mqttForwarding(loopbackConfig(broker.port(), QStringLiteral("站点/1")));
    QSignalSpy connected(&forwarder->sink, &MqttSink::connectedChanged);
    QSignalSpy published(&forwarder->queue, &ForwardQueue::publishedTotalChanged);
    forwarder->queue.start();
    QTRY_VERIFY(forwarder->sink.isConnected());
    // Exactly one connectedChanged signal shows that the first connection came up without
    // flapping.
    QCOMPARE(connected.count(), 1);
    QVERIFY(forwarder->sink.lastError().isEmpty());

    // Names from the network: Chinese, and names holding a level separator and a wildcard.
    const QList<ReceivedReport> reports = {
        boreholeReport(QStringLiteral("U001"), QStringLiteral("P001"), 1),
        boreholeReport(QStringLiteral("测斜仪"), QStringLiteral("通道一"), 2, QStringLiteral("数据终端")),
        boreholeReport(QStringLiteral("A/B"), QStringLiteral("P#2"), 3),
        boreholeReport(QStringLiteral("U001"), QStringLiteral("P001"), 4),
    };
    // A '/' becomes %2F and a '#' becomes %23, so "A/B" and "P#2" each stay one level and no
    // wildcard reaches a topic; Chinese names pass unchanged.
    const QStringList topics = {
        QStringLiteral("kelvor/站点%2F1/U001/P001/report"),
        QStringLiteral("kelvor/站点%2F1/测斜仪/通道一/report"),
        QStringLiteral("kelvor/站点%2F1/A%2FB/P%232/report"),
        QStringLiteral("kelvor/站点%2F1/U001/P001/report"),
    };
    for (const ReceivedReport& r : reports)
        forwarder->queue.forwardReport(r);

    // Four reports confirmed and an empty outbox show the queue has handed over everything it was
    // given.
    QTRY_COMPARE_WITH_TIMEOUT(forwarder->queue.publishedTotal(), 4, 10000);
    QTRY_COMPARE(forwarder->queue.outboxSize(), 0);
    QVERIFY(!published.isEmpty());
    // The wait comes after all four were confirmed, so a duplicate delivery would show up as a
    // fifth message.
    QTest::qWait(300); // anything more would be a duplicate
    std::vector<ReceivedMessage> received;
    // The kelvor/# subscription also receives status and DTU state topics, so only the report
    // topics are kept.
    for (const ReceivedMessage& m : subscriber.messages()) {
        if (m.topic.endsWith(QLatin1String("/report")))
            received.push_back(m);
    }
    QCOMPARE(received.size(), size_t(4));
    qint64 previousId = 0;
    for (int i = 0; i < 4; ++i) {
        const ReceivedMessage& m = received[size_t(i)];
        QCOMPARE(m.topic, topics[i]);
        const QJsonObject json = QJsonDocument::fromJson(m.payload).object();
        // JSON numbers parse as double; the id is cast back to qint64 for comparison.
        const auto id = qint64(json.value(QLatin1String("id")).toDouble());
        // Ids must grow strictly in arrival order, which shows the four reports came through in
        // the order they were queued.
        QVERIFY(id > previousId);
        previousId = id;
        // The payload must equal, byte for byte, reportJson built from the same id and report, so
        // the sink sends nothing else on the wire.
        QCOMPARE(m.payload, reportJson(id, reports[i]));
        QCOMPARE(json.value(QLatin1String("collector")).toString(), reports[i].report.collector);
        QCOMPARE(json.value(QLatin1String("dtu")).toString(), reports[i].dtu);
    }
}

void TestForwardBroker::statusOnlineThenOfflineOnACleanStop()
{
    MqttBroker broker;
    QVERIFY(broker.start());
    auto forwarder = mqttForwarding(loopbackConfig(broker.port()));
    forwarder->queue.start();
    QTRY_VERIFY(forwarder->sink.isConnected());

    const QString status = QStringLiteral("kelvor/st/status");
    {
        // This subscriber joins after the connection and still sees "online" because the status is
        // retained; the block ends it before the stop.
        MqttSubscriber late(broker.port(), status);
        const auto seen = late.waitFor(status, 1);
        QCOMPARE(seen.size(), size_t(1));
        QCOMPARE(seen[0].payload, QByteArray("online"));
        QVERIFY(seen[0].retained);
    }
    // This subscriber first gets the retained "online", then the "offline" from the stop, which is
    // why it waits for two messages.
    MqttSubscriber watching(broker.port(), status);
    QVERIFY(watching.waitSubscribed());
    QSignalSpy connected(&forwarder->sink, &MqttSink::connectedChanged);
    forwarder->queue.stop();
    // The stop takes effect at once: when it returns the sink is disconnected and has emitted
    // exactly one connectedChanged.
    QVERIFY(!forwarder->sink.isConnected());
    QCOMPARE(connected.count(), 1);
    const auto seen = watching.waitFor(status, 2);
    QCOMPARE(seen.size(), size_t(2));
    QCOMPARE(seen.back().payload, QByteArray("offline"));

    // A clean DISCONNECT: the broker does not send the will.
    const QByteArray client = "Client " + forwarder->sink.config().clientId.toUtf8();
    // The broker logs "disconnected." for a clean DISCONNECT and "closed its connection" when the
    // socket drops, which is the case where it sends the will.
    QTRY_VERIFY(broker.log().contains(client + " disconnected."));
    QVERIFY(!broker.log().contains(client + " closed its connection"));
    // A subscriber arriving after the stop sees "offline" as the retained status.
    MqttSubscriber after(broker.port(), status);
    const auto retained = after.waitFor(status, 1);
    QCOMPARE(retained.size(), size_t(1));
    QCOMPARE(retained[0].payload, QByteArray("offline"));
    QVERIFY(retained[0].retained);
}

void TestForwardBroker::willSaysOfflineWhenTheStationVanishes()
{
    MqttBroker broker;
    QVERIFY(broker.start());
    const QString status = QStringLiteral("kelvor/vanishing/status");
    MqttSubscriber subscriber(broker.port(), status);
    QVERIFY(subscriber.waitSubscribed());

    // The child is this same test binary run again with the port variable set, so its main goes to
    // runVanishingStation.
    QProcess station;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KELVOR_FORWARD_CHILD_PORT"), QString::number(broker.port()));
    station.setProcessEnvironment(environment);
    // The child's stderr goes straight to this process's stderr, while its stdout stays readable
    // here.
    station.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    station.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(station.waitForStarted());
    QByteArray output;
    // Output is accumulated across polls because "connected" may arrive split over several reads.
    QTRY_VERIFY_WITH_TIMEOUT((output += station.readAllStandardOutput()).contains("connected"), 10000);
    QCOMPARE(subscriber.waitFor(status, 1).at(0).payload, QByteArray("online"));

    station.kill(); // SIGKILL: no "offline", no DISCONNECT, the kernel closes the socket
    QVERIFY(station.waitForFinished());
    // The child sent nothing before dying, so this second "offline" can only be the will,
    // published by the broker.
    const auto seen = subscriber.waitFor(status, 2);
    QCOMPARE(seen.size(), size_t(2));
    QCOMPARE(seen.back().payload, QByteArray("offline"));
    // The will is retained as well: a new subscriber gets "offline".
    MqttSubscriber after(broker.port(), status);
    QCOMPARE(after.waitFor(status, 1).at(0).payload, QByteArray("offline"));
}

void TestForwardBroker::dtuStatesAreRetainedAndSentAgain()
{
    MqttBroker broker;
    QVERIFY(broker.start());
    // The registry owns the states: the sink reads them there on connecting, and hears each
    // change.
    QDateTime now = QDateTime::currentDateTime();
    // The clock returns the captured now by reference, so moving now forward moves the registry's
    // time without any real waiting.
    MqttForwarding forwarding(loopbackConfig(broker.port()), std::make_unique<MemoryOutbox>(), [&now] { return now; });
    DtuRegistry& registry = forwarding.registry;
    // With a 60 s limit: both DTUs register at t0, D/1 again at t30, and the tick at t70 finds 数据2
    // silent for 70 s, so Quiet, and D/1 for 40 s, so Online.
    registry.setQuietLimit(60000);
    registry.connectionOpened(1, QStringLiteral("10.0.0.1:4001")); // before any connection
    registry.dtuRegistered(1, QStringLiteral("D/1"));
    registry.connectionOpened(2, QStringLiteral("10.0.0.2:4001"));
    registry.dtuRegistered(2, QStringLiteral("数据2"));
    now = now.addSecs(30);
    registry.dtuRegistered(1, QStringLiteral("D/1")); // D/1 keeps talking, 数据2 goes quiet
    now = now.addSecs(40);
    registry.tick();
    QCOMPARE(registry.stateOf(QStringLiteral("数据2")), DtuState::Quiet);
    QCOMPARE(registry.stateOf(QStringLiteral("D/1")), DtuState::Online);
    // The states already exist when the queue starts; the sink publishes them on connecting,
    // before the close below changes 数据2.
    forwarding.queue.start();
    QTRY_VERIFY(forwarding.sink.isConnected());
    registry.connectionClosed(2, QStringLiteral("数据2"), QStringLiteral("closed by the peer"));

    const QString one = QStringLiteral("kelvor/st/dtu/D%2F1/state");
    const QString two = QStringLiteral("kelvor/st/dtu/数据2/state");
    // The subscriber joins only after the states were published, so it receives them only because
    // they are retained.
    QTest::qWait(200);
    MqttSubscriber subscriber(broker.port(), QStringLiteral("kelvor/st/dtu/+/state"));
    QCOMPARE(subscriber.waitFor(one, 1).at(0).payload, QByteArray("online"));
    QCOMPARE(subscriber.waitFor(two, 1).at(0).payload, QByteArray("offline"));
    QVERIFY(subscriber.messagesOn(two).at(0).retained);

    // 数据2 never reported: once gone for the quiet limit the site lets it go, and so does the
    // broker (an empty retained message clears the topic).
    now = now.addSecs(61);
    registry.tick();
    QTRY_COMPARE(registry.stateOf(QStringLiteral("数据2")), std::nullopt);
    // The subscriber that saw "offline" now gets an empty payload on the same topic as its second
    // message.
    QCOMPARE(subscriber.waitFor(two, 2).at(1).payload, QByteArray());
    MqttSubscriber later(broker.port(), QStringLiteral("kelvor/st/dtu/+/state"));
    QCOMPARE(later.waitFor(one, 1).at(0).payload, QByteArray("quiet")); // D/1 stays, silent for the quiet limit
    QTest::qWait(200);
    // A subscriber that joins after the clearing gets nothing on that topic.
    QVERIFY(later.messagesOn(two).empty());
}

void TestForwardBroker::wrongPasswordIsReportedAndRetried()
{
    // The broker accepts only user "station" with password "right"; the certificate fields are
    // left empty, so it runs without TLS.
    MqttBroker broker({QStringLiteral("station"), QStringLiteral("right"), {}, {}});
    QVERIFY(broker.start());
    MqttConfig config = loopbackConfig(broker.port());
    config.user = QStringLiteral("station");
    config.password = QStringLiteral("wrong");
    // The probe's worst gap staying under 1000 ms shows that failed connection attempts never
    // blocked the event loop.
    TickProbe probe;
    auto forwarder = mqttForwarding(config);
    QSignalSpy errors(&forwarder->sink, &MqttSink::errorChanged);
    // The report is queued before the start and never delivered, so the outbox still holds one
    // message after the refusals.
    forwarder->queue.forwardReport(boreholeReport(QStringLiteral("U1"), QStringLiteral("P1"), 1));
    forwarder->queue.start();
    QTRY_VERIFY(!forwarder->sink.lastError().isEmpty());
    QVERIFY2(forwarder->sink.lastError().contains(QLatin1String("not authorised")), qPrintable(forwarder->sink.lastError()));
    QVERIFY(!errors.isEmpty());
    QVERIFY(forwarder->queue.statusText(forwarder->sink).contains(QLatin1String("retrying")));
    // Tried again after 1 s and 2 s, while the loop kept its pace.
    QTRY_VERIFY_WITH_TIMEOUT(broker.log().count("not authorised") >= 3, 8000);
    QVERIFY(!forwarder->sink.isConnected());
    QCOMPARE(forwarder->queue.outboxSize(), 1);
    QVERIFY2(probe.worstGapMs() < 1000, qPrintable(QString::number(probe.worstGapMs())));

    // A second forwarder with the right password connects, which shows the rejection came from the
    // password alone.
    config.password = QStringLiteral("right");
    auto right = mqttForwarding(config);
    right->queue.start();
    QTRY_VERIFY(right->sink.isConnected());
}

void TestForwardBroker::unreachableBrokerIsRetriedWithoutBlocking()
{
    // Nothing listens on this port, so every connection attempt is refused.
    const quint16 port = freePort();
    TickProbe probe;
    auto forwarder = mqttForwarding(loopbackConfig(port));
    for (int i = 0; i < 5; ++i)
        forwarder->queue.forwardReport(boreholeReport(QStringLiteral("U1"), QStringLiteral("P1"), i));
    forwarder->queue.start();
    QTRY_VERIFY(!forwarder->sink.lastError().isEmpty());
    QVERIFY2(forwarder->sink.lastError().contains(QLatin1String("Connection refused")), qPrintable(forwarder->sink.lastError()));
    QVERIFY(!forwarder->sink.isConnected());
    // All five reports wait in the outbox while the broker is unreachable.
    QTRY_COMPARE(forwarder->queue.outboxSize(), 5);

    // The broker comes up: the next attempt (at most a few seconds later) delivers what waited.
    MqttBroker broker;
    // The broker comes up on the very port the forwarder keeps trying.
    QVERIFY(broker.start(port));
    MqttSubscriber subscriber(port, QStringLiteral("kelvor/st/U1/P1/report"), 1);
    QVERIFY(subscriber.waitSubscribed());
    QTRY_VERIFY_WITH_TIMEOUT(forwarder->sink.isConnected(), 10000);
    QVERIFY(forwarder->sink.lastError().isEmpty());
    QCOMPARE(subscriber.waitFor(QStringLiteral("kelvor/st/U1/P1/report"), 5).size(), size_t(5));
    QTRY_COMPARE(forwarder->queue.outboxSize(), 0);
    QVERIFY2(probe.worstGapMs() < 1000, qPrintable(QString::number(probe.worstGapMs())));
}

void TestForwardBroker::silentBrokerTimesOut()
{
    // Accepts the connection and never answers CONNECT.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    // The accepted sockets are kept open; without them the connection would close, giving a
    // different error than the timeout under test.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = silent.nextPendingConnection())
            held.emplace_back(s);
    });
    MqttConfig config = loopbackConfig(silent.serverPort());
    // With 1000 ms the error must read "within 1 s" and a retry comes soon enough for the 8 s
    // wait.
    config.connectTimeoutMs = 1000;
    TickProbe probe;
    auto forwarder = mqttForwarding(config);
    forwarder->queue.start();
    QTRY_VERIFY_WITH_TIMEOUT(forwarder->sink.lastError().contains(QLatin1String("no answer")), 5000);
    QVERIFY2(forwarder->sink.lastError().contains(QLatin1String("within 1 s")), qPrintable(forwarder->sink.lastError()));
    // A second accepted connection proves the sink retried after the timeout.
    QTRY_VERIFY_WITH_TIMEOUT(held.size() >= 2, 8000); // and tried again
    QVERIFY2(probe.worstGapMs() < 1000, qPrintable(QString::number(probe.worstGapMs())));
}

void TestForwardBroker::memoryOutboxSaysWhatARestartLoses()
{
    // The outbox holds five messages: eight reports give 5 kept and 3 dropped.
    auto forwarder = mqttForwarding(loopbackConfig(freePort()), 5);
    QSignalSpy dropped(&forwarder->queue, &ForwardQueue::droppedTotalChanged);
    for (int i = 0; i < 8; ++i)
        forwarder->queue.forwardReport(boreholeReport(QStringLiteral("U1"), QStringLiteral("P1"), i));
    QTRY_COMPARE(forwarder->queue.droppedTotal(), 3);
    QCOMPARE(forwarder->queue.outboxSize(), 5);
    // Drops are signalled once per pass that overflowed, not once for each of the three lost
    // messages.
    QCOMPARE(dropped.count(), 1); // once for the pass, not once per message
    QVERIFY(!forwarder->queue.outboxPersistent());
    // A memory outbox is not persistent, so the status text warns that a restart loses what waits
    // and gives the drop count.
    const QString status = forwarder->queue.statusText(forwarder->sink);
    QVERIFY2(status.contains(QLatin1String("a restart loses what waits")) && status.contains(QLatin1String("3 dropped")),
             qPrintable(status));
}

void TestForwardBroker::tls_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("ca"); // "right", "other" or "" for the system's CAs
    QTest::addColumn<QString>("error");
    QTest::newRow("verified") << "localhost" << "right" << "";
    QTest::newRow("signed by another CA") << "localhost" << "other" << "certificate verify failed";
    QTest::newRow("system CAs do not know it") << "localhost" << "" << "certificate verify failed";
    // Connecting by address fails even with the right CA, which shows the host name is checked and
    // not only the signing chain.
    QTest::newRow("address not in the certificate") << "127.0.0.1" << "right" << "certificate verify failed";
}

void TestForwardBroker::tls()
{
    QFETCH(QString, host);
    QFETCH(QString, ca);
    QFETCH(QString, error);
    QTemporaryDir dir;
    TestCertificates certificates;
    QString failure;
    QVERIFY2(certificates.make(dir.path(), &failure), qPrintable(failure));
    // Certificate and key make the broker serve TLS; no user or password is required.
    MqttBroker broker({{}, {}, certificates.certFile, certificates.keyFile});
    QVERIFY(broker.start());

    MqttConfig config = loopbackConfig(broker.port());
    config.host = host;
    config.tls = true;
    config.caFile = ca == QLatin1String("right") ? certificates.caFile
                  : ca == QLatin1String("other") ? certificates.otherCaFile
                                                 : QString();
    auto forwarder = mqttForwarding(config);
    forwarder->queue.start();
    // For the verified row a connection is the whole check.
    if (error.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(forwarder->sink.isConnected(), 10000);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!forwarder->sink.lastError().isEmpty(), 10000);
    // Every failing row must report a "TLS failure" and name the verification error from the row.
    QVERIFY2(forwarder->sink.lastError().startsWith(QLatin1String("TLS failure")), qPrintable(forwarder->sink.lastError()));
    QVERIFY2(forwarder->sink.lastError().contains(error), qPrintable(forwarder->sink.lastError()));
    QVERIFY(!forwarder->sink.isConnected());
}

// One binary plays two roles: with the port variable set it is the vanishing station for the will
// test, otherwise it runs the tests.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("KELVOR_FORWARD_CHILD_PORT"))
        return runVanishingStation();
    TestForwardBroker test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_forward_broker.moc"
