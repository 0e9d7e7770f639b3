// The metrics endpoint over real HTTP on loopback: the --metrics address, the exact series
// a scrape returns (a DTU's only once it reported, and none once the site let it go), DTU names
// that must not break the text format, a port taken, and idle connections that hold no scrape up.
#include "metrics/stationmetrics.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using namespace kelvor;

namespace {

// Keeps its defaults, status 0 and an empty body, when no reply arrives in time.
struct Scrape {
    int status = 0;
    QString contentType;
    QByteArray body;
};

Scrape scrape(quint16 port)
{

    // A new manager for each scrape, so no connection carries over from an earlier one.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/metrics").arg(port)));
    // No kept-alive connection for the server's thread to wait on when the test stops it.
    request.setRawHeader("Connection", "close");
    QNetworkReply* reply = manager.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // QSignalSpy::wait runs a local event loop for up to 10 s. On timeout the empty Scrape makes
    // the caller's status check fail instead of hanging.
    if (!finished.wait(10000))
        return {};
    Scrape result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                  reply->header(QNetworkRequest::ContentTypeHeader).toString(), reply->readAll()};
    reply->deleteLater();
    return result;
}

// Reads exposition text as a strict scraper does: comment lines are HELP or TYPE, every other
// line is name{label="value",...} value, label values escape only \\, \" and \n. Returns the
// samples as "name{label=value,...}" (values unescaped) with their values; a line that does not
// parse is named in error.
QMap<QString, double> parseExposition(const QByteArray& body, QString* error)
{
    QMap<QString, double> samples;
    const QString text = QString::fromUtf8(body);
    // The error is recorded but parsing goes on, so later lines are still checked.
    if (!body.isEmpty() && !body.endsWith('\n'))
        *error = "no line end at the end";
    static const QRegularExpression comment("^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*$");
    static const QRegularExpression name("^[a-zA-Z_:][a-zA-Z0-9_:]*");
    static const QRegularExpression labelName("^[a-zA-Z_][a-zA-Z0-9_]*=\"");
    // Skipping empty parts means the final newline yields no empty line to reject.
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(u'#')) {
            // Only "# HELP name ..." and "# TYPE name ..." pass; any other comment is an error.
            if (!comment.match(line).hasMatch())
                *error = "bad comment: " + line;
            continue;
        }
        const QRegularExpressionMatch n = name.match(line);
        if (!n.hasMatch()) {
            *error = "no metric name: " + line;
            continue;
        }
        QString key = n.captured();
        // i walks the line from the character after the metric name.
        qsizetype i = n.capturedLength();
        if (i < line.size() && line[i] == u'{') {
            ++i;
            QStringList labels;
            while (i < line.size() && line[i] != u'}') {
                // Each label must start as name=". If it does not, the rest of the line cannot be
                // located, so parsing stops and returns the samples gathered so far.
                const QRegularExpressionMatch l = labelName.match(QStringView(line).mid(i));
                if (!l.hasMatch()) {
                    *error = "bad label: " + line;
                    return samples;
                }
                // chopped(2) drops the =" that labelName matched, leaving "name=". The unescaped
                // value is then appended, so dtu="U\"1" becomes dtu=U"1.
                QString label = l.captured().chopped(2) + u'=';
                i += l.capturedLength();
                while (i < line.size() && line[i] != u'"') {
                    if (line[i] == u'\\') {
                        // A backslash at the end of the line reads a null QChar and counts as a
                        // bad escape.
                        const QChar next = i + 1 < line.size() ? line[i + 1] : QChar();
                        if (next == u'n')
                            label += u'\n';
                        else if (next == u'\\' || next == u'"')
                            label += next;
                        else
                            *error = "bad escape: " + line;
                        // Skips both the backslash and the character it escapes.
                        i += 2;
                    } else {
                        label += line[i++];
                    }
                }
                // If the closing quote never came, i is now past the end, and the value check
                // below reports the line.
                ++i; // the closing quote
                if (i < line.size() && line[i] == u',')
                    ++i;
                labels << label;
            }
            ++i; // the closing brace
            // Labels are joined in the order the body writes them, so the expected keys must list
            // them in that same order.
            key += u'{' + labels.join(u',') + u'}';
        }
        bool ok = false;
        const double value = QStringView(line).mid(i).trimmed().toDouble(&ok);
        // Requires exactly one blank straight after the name or closing brace, and a value that
        // parses as a number.
        if (i >= line.size() || line[i] != u' ' || !ok)
            *error = "bad value: " + line;
        // Inserted even when an error was recorded. A repeated key keeps the later value.
        samples.insert(key, value);
    }
    return samples;
}

MetricsAddress anyLoopbackPort()
{
    // Port 0 lets the system pick a free port, read back with port(). The allow list is empty.
    return MetricsAddress{QHostAddress(QHostAddress::LocalHost), 0, {}};
}

} // namespace

// Stopping the HTTP server takes up to two seconds (its poll interval), so the tests of names
// share one served instance.
class TestMetrics : public QObject {
    Q_OBJECT
    std::unique_ptr<StationMetrics> m_shared;
    // Counts the names reported on the shared instance across data rows. The series of earlier
    // rows stay, so later rows expect them too.
    int m_namesAdded = 0;

private slots:
    void initTestCase();
    void address_data();
    void address();
    void scrapeShowsEverySeries();
    void networkNamesStayValid_data();
    void networkNamesStayValid();
    void portTaken();
    void allowList_data();
    void allowList();
    void onlyAllowedPeersScrape();
    void idleConnectionsHoldNoScrape();
};

void TestMetrics::initTestCase()
{
    // Two tests use this instance: networkNamesStayValid and idleConnectionsHoldNoScrape. Both
    // expect kelvor_connections to be 1.
    m_shared = std::make_unique<StationMetrics>();
    QVERIFY(m_shared->serve(anyLoopbackPort()));
    m_shared->setConnections(1);
}

void TestMetrics::address_data()
{
    QTest::addColumn<QString>("text");
    // An empty error always matches, since contains("") is true.
    QTest::addColumn<QString>("bind");  // empty: refused
    QTest::addColumn<QString>("error"); // part of the reason
    QTest::newRow("port alone stays on loopback") << "9108" << "127.0.0.1:9108" << "";
    QTest::newRow("host and port") << "0.0.0.0:9100" << "0.0.0.0:9100" << "";
    QTest::newRow("localhost") << "localhost:9108" << "127.0.0.1:9108" << "";
    QTest::newRow("highest port") << "127.0.0.1:65535" << "127.0.0.1:65535" << "";
    QTest::newRow("empty") << "" << "" << "no address";
    QTest::newRow("a word") << "metrics" << "" << "not a number";
    QTest::newRow("port 0") << "0" << "" << "outside 1-65535";
    QTest::newRow("port too high") << "65536" << "" << "outside 1-65535";
    // A port too large to parse reads "not a number", while 65536 reads "outside 1-65535".
    QTest::newRow("port far too high") << "127.0.0.1:99999999999" << "" << "not a number";
    QTest::newRow("negative port") << "-1" << "" << "not a number";
    QTest::newRow("no port") << "127.0.0.1:" << "" << "not a number";
    QTest::newRow("no host") << ":9108" << "" << "not an IPv4 address";
    QTest::newRow("a host name") << "metrics.example:9108" << "" << "not an IPv4 address";
    QTest::newRow("short IPv4") << "127.1:9108" << "" << "not an IPv4 address";
    QTest::newRow("IPv4 out of range") << "127.0.0.256:9108" << "" << "not an IPv4 address";
    QTest::newRow("IPv6 in brackets") << "[::1]:9108" << "" << "IPv6";
    QTest::newRow("IPv6 without brackets") << "::1:9108" << "" << "IPv6";
}

void TestMetrics::address()
{
    QFETCH(QString, text);
    QFETCH(QString, bind);
    QFETCH(QString, error);
    QString why;
    const std::optional<MetricsAddress> address = parseMetricsAddress(text, &why);
    // bindText gives the address as host:port, or nothing when the text was refused.
    QCOMPARE(address ? QString::fromStdString(address->bindText()) : QString(), bind);
    QVERIFY2(why.contains(error), qPrintable(why));
    if (!address)
        QVERIFY2(why.startsWith("--metrics"), qPrintable(why));
}

void TestMetrics::scrapeShowsEverySeries()
{
    // A private instance, so these series do not mix with those of the shared one.
    StationMetrics metrics;
    QString error;
    QVERIFY2(metrics.serve(anyLoopbackPort(), &error), qPrintable(error));
    QVERIFY(metrics.port() != 0);

    metrics.setConnections(3);
    metrics.setDtuState("A", DtuState::Online); // registered: no series yet
    // Times are in milliseconds and exposed in seconds: 1'765'000'060'250 becomes 1765000060.25.
    // The later report sets the timestamp, and the two reports give reports_total 2.
    metrics.countReport("A", 1'765'000'000'500, DtuState::Online);
    metrics.countReport("A", 1'765'000'060'250, DtuState::Online);
    metrics.setDtuState("A", DtuState::Quiet);
    // B gets state and timestamp series but no reports_total series, as the expected list shows.
    metrics.addKnownDtu("B", 1'764'000'000'000, DtuState::Offline);
    metrics.setDtuState("Never", DtuState::Online); // a name that never reported has none
    metrics.countReport("Gone", 1'765'000'000'000, DtuState::Online);
    metrics.setDtuState("Gone", DtuState::Offline);
    metrics.dropDtus({"Gone", "Never"}, "limit"); // the site let them go: the series go
    // "Left" was never seen, yet it still counts once under reason unreported. The two names under
    // reason limit count 2.
    metrics.dropDtus({"Left"}, "unreported");
    // The rows add up: 64 + 16 = 80.
    metrics.addRows(64);
    metrics.addRows(16);
    metrics.countAutosaveFailure();
    metrics.addDroppedBytes(17);
    metrics.countCommandOutcome("Set success");
    metrics.countCommandOutcome("Set success");
    metrics.countCommandOutcome("Time out");
    metrics.setWorstUiStall(0.25);
    metrics.setUiStall(0.125);
    metrics.addDuplicates(2);
    metrics.setMqtt("mqtt", true, 5, 10);
    // The second call's values replace the first: outbox 4 and published 12, not sums.
    metrics.setMqtt("mqtt", true, 4, 12);
    metrics.setAlarmState("C12", "P001", "alarm", true);
    // Clearing the alert keeps its series, now at 0.
    metrics.setAlarmState("C12", "P001", "alert", false);
    metrics.countAlarmEvent("alarm", "raise");

    const Scrape got = scrape(metrics.port());
    QCOMPARE(got.status, 200);
    QVERIFY2(got.contentType.startsWith("text/plain"), qPrintable(got.contentType));
    QString parseError;
    const QMap<QString, double> samples = parseExposition(got.body, &parseError);
    QVERIFY2(parseError.isEmpty(), qPrintable(parseError));
    const QMap<QString, double> expected{
        {"kelvor_connections", 3},
        {"kelvor_dtu_state{dtu=A,state=online}", 0},
        {"kelvor_dtu_state{dtu=A,state=quiet}", 1},
        {"kelvor_dtu_state{dtu=A,state=offline}", 0},
        {"kelvor_dtu_state{dtu=B,state=online}", 0},
        {"kelvor_dtu_state{dtu=B,state=quiet}", 0},
        {"kelvor_dtu_state{dtu=B,state=offline}", 1},
        {"kelvor_dtu_last_report_timestamp_seconds{dtu=A}", 1'765'000'060.25},
        {"kelvor_dtu_last_report_timestamp_seconds{dtu=B}", 1'764'000'000},
        {"kelvor_reports_total{dtu=A}", 2},
        {"kelvor_dtus_dropped_total{reason=limit}", 2},
        {"kelvor_dtus_dropped_total{reason=unreported}", 1},
        {"kelvor_rows_total", 80},
        {"kelvor_autosave_failures_total", 1},
        {"kelvor_dropped_bytes_total", 17},
        {"kelvor_command_outcomes_total{outcome=Set success}", 2},
        {"kelvor_command_outcomes_total{outcome=Time out}", 1},
        {"kelvor_ui_worst_stall_seconds", 0.25},
        {"kelvor_ui_stall_seconds", 0.125},
        {"kelvor_duplicates_total", 2},
        // Labelled by the forwarding target, since forwarding may have more than one.
        {"kelvor_mqtt_connected{target=mqtt}", 1},
        {"kelvor_mqtt_outbox{target=mqtt}", 4},
        {"kelvor_mqtt_published_total{target=mqtt}", 12},
        {"kelvor_alarm_state{channel=P001,collector=C12,level=alarm}", 1},
        {"kelvor_alarm_state{channel=P001,collector=C12,level=alert}", 0},
        {"kelvor_alarm_events_total{event=raise,level=alarm}", 1},
    };
    QStringList ours = samples.keys(); // the exposer adds series about itself
    ours.removeIf([](const QString& key) { return !key.startsWith("kelvor_"); });
    // QMap keys come out sorted, so this comparison does not depend on the order of the
    // exposition.
    QCOMPARE(ours, expected.keys());
    for (auto it = expected.begin(); it != expected.end(); ++it)
        QVERIFY2(qFuzzyCompare(samples.value(it.key()) + 1, it.value() + 1), qPrintable(it.key()));
    // Counters are typed as such, so rate() and increase() work on them.
    QVERIFY(got.body.contains("# TYPE kelvor_reports_total counter\n"));
    QVERIFY(got.body.contains("# TYPE kelvor_dtu_state gauge\n"));
}

void TestMetrics::networkNamesStayValid_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("quote") << QStringLiteral("U\"1");
    QTest::newRow("backslash") << QStringLiteral("U\\1\\n");
    // Unescaped, this name would add a second kelvor_connections sample with the value 99.
    QTest::newRow("newline") << QStringLiteral("U1\nkelvor_connections 99");
    QTest::newRow("Chinese") << QStringLiteral("测斜仪一号");
    QTest::newRow("all of them") << QStringLiteral("\"井\\\n}");
    QTest::newRow("carriage return and tab") << QStringLiteral("U\r\t1");
    QTest::newRow("braces and equals") << QStringLiteral("a\",b=\"c}");
}

void TestMetrics::networkNamesStayValid()
{
    QFETCH(QString, name);
    StationMetrics& metrics = *m_shared;
    metrics.countReport(name, 1'765'000'000'000, DtuState::Online);
    ++m_namesAdded;
    const Scrape got = scrape(metrics.port());
    QCOMPARE(got.status, 200);
    QString parseError;
    const QMap<QString, double> samples = parseExposition(got.body, &parseError);
    QVERIFY2(parseError.isEmpty(), qPrintable(parseError + "\n" + QString::fromUtf8(got.body)));
    // The default -1 tells a missing series apart from a value of 0.
    QCOMPARE(samples.value("kelvor_dtu_state{dtu=" + name + ",state=online}", -1), 1.0);
    QCOMPARE(samples.value("kelvor_dtu_state{dtu=" + name + ",state=offline}", -1), 0.0);
    QCOMPARE(samples.value("kelvor_reports_total{dtu=" + name + "}", -1), 1.0);
    // 1'765'000'000'000 ms is exposed as 1765000000 s.
    QCOMPARE(samples.value("kelvor_dtu_last_report_timestamp_seconds{dtu=" + name + "}", -1), 1'765'000'000.0);
    // Nothing a name holds makes or changes another series: five per name, nine of the station
    // (forwarding's series come with a forwarding target, which this station has not).
    QCOMPARE(samples.value("kelvor_connections"), 1.0);
    const auto ours = std::count_if(samples.keyBegin(), samples.keyEnd(), [](const QString& key) { return key.startsWith("kelvor_"); });
    // m_namesAdded includes earlier rows, whose series stay on the shared instance.
    QCOMPARE(ours, 9 + 5 * m_namesAdded);
}

void TestMetrics::portTaken()
{

    // Holds a loopback port so the serve call below finds it taken.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    StationMetrics metrics;
    QString error;
    QVERIFY(!metrics.serve(MetricsAddress{QHostAddress(QHostAddress::LocalHost), holder.serverPort(), {}}, &error));
    QVERIFY2(error.startsWith(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(holder.serverPort())),
             qPrintable(error));
    // port() stays 0 after a failed serve.
    QCOMPARE(metrics.port(), quint16(0));
    // The values are kept all the same, and another address serves them.
    metrics.setConnections(2);
    // serve may be called again after a failure on the same object.
    QVERIFY(metrics.serve(anyLoopbackPort(), &error));
    // The leading "\n" makes this match a whole line, not the tail of another series name.
    QVERIFY(scrape(metrics.port()).body.contains("\nkelvor_connections 2\n"));
}

void TestMetrics::allowList_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("acl"); // empty: refused
    // The list opens with a deny-all entry, followed by one allow entry per item; a bare address
    // becomes /32.
    QTest::newRow("one address") << "10.0.0.5" << "-0.0.0.0/0,+10.0.0.5/32";
    QTest::newRow("addresses and subnets") << "127.0.0.1, 10.20.0.0/16" << "-0.0.0.0/0,+127.0.0.1/32,+10.20.0.0/16";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("a name") << "prometheus.example" << "";
    QTest::newRow("short address") << "10.20/16" << "";
    QTest::newRow("mask too wide") << "10.0.0.0/33" << "";
    QTest::newRow("IPv6") << "::1" << "";
    QTest::newRow("empty item") << "10.0.0.5," << "";
}

void TestMetrics::allowList()
{
    QFETCH(QString, text);
    QFETCH(QString, acl);
    QString error;
    const auto allowed = parseMetricsAllow(text, &error);
    MetricsAddress address;
    if (allowed)
        address.allowed = *allowed;
    QCOMPARE(allowed ? QString::fromStdString(address.accessListText()) : QString(), acl);
    // There is an error exactly when the text is refused.
    QCOMPARE(error.isEmpty(), !acl.isEmpty());
    if (!allowed)
        QVERIFY2(error.startsWith("--metrics-allow"), qPrintable(error));
}

void TestMetrics::onlyAllowedPeersScrape()
{
    // Over loopback the peer is 127.0.0.1: refused unless the list takes it in.
    MetricsAddress elsewhere = anyLoopbackPort();
    elsewhere.allowed = *parseMetricsAllow("10.9.9.9");
    StationMetrics refused;
    QVERIFY(refused.serve(elsewhere));
    const Scrape denied = scrape(refused.port());
    // Any status other than 200 passes, including 0 when no reply arrived, as long as no series
    // leaked.
    QVERIFY2(denied.status != 200 && !denied.body.contains("kelvor_"), qPrintable(QString::number(denied.status)));

    MetricsAddress here = anyLoopbackPort();
    here.allowed = *parseMetricsAllow("10.9.9.9,127.0.0.0/8");
    StationMetrics allowed;
    QVERIFY(allowed.serve(here));
    QCOMPARE(scrape(allowed.port()).status, 200);
}

void TestMetrics::idleConnectionsHoldNoScrape()
{
    // Two peers connect and never finish a request: one sends nothing, one half a request.
    // A scrape is still answered, and the server lets the idle peers go in the end.
    QTcpSocket silent;
    QTcpSocket halfway;
    // Both peers connect to the shared instance.
    for (QTcpSocket* peer : {&silent, &halfway}) {
        peer->connectToHost(QHostAddress::LocalHost, m_shared->port());
        QVERIFY(peer->waitForConnected(5000));
    }
    // Sends headers without the blank line that ends them, so the request never completes.
    halfway.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    QVERIFY(halfway.waitForBytesWritten(5000));

    const Scrape got = scrape(m_shared->port());
    QCOMPARE(got.status, 200);
    // The value 1 was set on the shared instance in initTestCase.
    QVERIFY(got.body.contains("\nkelvor_connections 1\n"));
    // QTRY spins the event loop for up to 25 s, so the sockets can notice the server closing them.
    QTRY_VERIFY_WITH_TIMEOUT(silent.state() == QAbstractSocket::UnconnectedState
                                 && halfway.state() == QAbstractSocket::UnconnectedState,
                             25000);
}

// A QCoreApplication event loop, without any GUI, drives the network replies and the signal spies.
QTEST_GUILESS_MAIN(TestMetrics)
#include "test_metrics.moc"
