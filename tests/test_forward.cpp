// Forwarding without a broker: topic levels, report JSON, the command-line options, the
// back-off, both outboxes (in memory and SQLite on a real file, an older history's included)
// and the queue feeding two sinks.
#include "forward/forwardqueue.h"
#include "forward/mqttconfig.h"
#include "forward/mqttsink.h"
#include "forward/topics.h"
#include "history/historystore.h"
#include "history/outbox.h"
#include "history/sqliteoutbox.h"
#include "history/schema.h"
#include "measurement/reportjson.h"
#include "platform/backoff.h"
#include "platform/commandline.h"
#include "support/forwardtesting.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>


#include <sys/stat.h>

#include <span>
#include <utility>

using namespace kelvor;
using kelvor::test::boreholeReport;
using kelvor::test::Database;
using kelvor::test::makeReport;

namespace {

qint64 utcMs(int year, int month, int day, int hour, int minute, int second, int ms)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), QTimeZone::utc()).toMSecsSinceEpoch();
}

const QString kMqtt = MqttSink::targetName();

OutboxMessage message(qint64 id, const QString& topic = QStringLiteral("kelvor/s/U1/P1/report"),
                      const QString& target = kMqtt)
{
    return {id, topic, QByteArray("{\"id\":") + QByteArray::number(id) + "}", 1, false, 1000 + id, target};
}

std::vector<qint64> ids(const std::vector<OutboxMessage>& messages)
{
    std::vector<qint64> result;
    for (const OutboxMessage& m : messages)
        result.push_back(m.id);
    return result;
}

// A target of the test's own: takes what its room allows, keeps everything it was written, and
// acknowledges when the test says so; its link comes and goes when the test says so.
class KeepingSink final : public Sink {
public:
    KeepingSink(const QString& target, int room)
        : Sink(target)
        , m_room(room)
    {
    }
    void start() override { connectLink(); }
    void stop(int) override { dropLink(); }
    int room() const override { return m_connected ? m_room - int(m_unacknowledged.size()) : 0; }
    int write(std::span<const OutboxMessage> batch) override
    {
        for (const OutboxMessage& m : batch) {
            written.push_back(m);
            m_unacknowledged.push_back(m.id);
        }
        return int(batch.size());
    }
    void rewind() override { m_unacknowledged.clear(); }
    bool isConnected() const override { return m_connected; }
    QString lastError() const override { return {}; }
    QString linkText() const override { return target() + QStringLiteral(": ") + (m_connected ? "up" : "down"); }

    void connectLink()
    {
        m_connected = true;
        listener()->linkUp(*this);
    }
    void dropLink()
    {
        m_connected = false;
        m_unacknowledged.clear();
        listener()->linkDown(*this);
    }
    void acknowledgeAll()
    {
        const std::vector<qint64> ids = std::exchange(m_unacknowledged, {});
        for (qint64 id : ids)
            listener()->acknowledged(*this, id);
    }

    std::vector<OutboxMessage> written;

private:
    int m_room;
    bool m_connected = false;
    std::vector<qint64> m_unacknowledged;
};

// The serial a report of boreholeReport() carries, read back from its JSON.
int serialOf(const OutboxMessage& m)
{
    const QJsonObject json = QJsonDocument::fromJson(m.payload).object();
    return qRound(json.value(QLatin1String("sensors")).toArray().at(0).toObject().value(QLatin1String("x_deg")).toDouble() * 1000);
}

} // namespace

class TestForward : public QObject {
    Q_OBJECT
private slots:
    void topicLevels_data();
    void topicLevels();
    void topicsOfAStation();
    void reportJson_data();
    void reportJson();
    void isoUtcAcrossSeconds();
    void options_data();
    void options();
    void backoffDoublesToAMinute();
    void outboxKeepsOrderUntilRemoved_data();
    void outboxKeepsOrderUntilRemoved();
    void memoryOutboxDropsOldestPastItsBound();
    void sqliteOutboxSurvivesReopening();
    void olderHistoryKeepsItsWaitingMessagesForTheBroker();
    void sqliteOutboxJoinsAnOpenTransaction_data();
    void sqliteOutboxJoinsAnOpenTransaction();
    void sqliteOutboxRecountsAfterARollback();
    void sqliteOutboxReportsFailures();
    void queueFeedsEachSinkOnItsOwn();
};

void TestForward::topicLevels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("level");
    QTest::newRow("plain") << "U001" << "U001";
    QTest::newRow("chinese stays") << "测斜孔一" << "测斜孔一";
    QTest::newRow("slash") << "A/B" << "A%2FB";
    QTest::newRow("wildcards") << "+#" << "%2B%23";
    QTest::newRow("percent itself") << "50%" << "50%25";
    QTest::newRow("mixed with chinese") << "测斜/1#" << "测斜%2F1%23";
    QTest::newRow("control characters") << QString("a\nb\tc") << "a%0Ab%09c";
    QTest::newRow("nul") << QString(QChar(0)) << "%00";
    QTest::newRow("delete and C1") << QString("x\x7F") + QChar(0x85) << "x%7F%C2%85";
    QTest::newRow("non-character") << QString("n") + QChar(0xFFFE) << "n%EF%BF%BE";
    QTest::newRow("outside the BMP stays") << QString::fromUtf8("\xF0\x9F\x8C\x8B") << QString::fromUtf8("\xF0\x9F\x8C\x8B");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("space and dollar stay") << "$SYS x" << "$SYS x";
}

void TestForward::topicLevels()
{
    QFETCH(QString, name);
    QFETCH(QString, level);
    QCOMPARE(topicLevel(name), level);
}

void TestForward::topicsOfAStation()
{
    const ForwardTopics topics(QStringLiteral("site/7"));
    QCOMPARE(topics.report(QStringLiteral("采集器#1"), QStringLiteral("P+1")),
             QStringLiteral("kelvor/site%2F7/采集器%231/P%2B1/report"));
    QCOMPARE(topics.alarm(QStringLiteral("U1"), QStringLiteral("P001")), QStringLiteral("kelvor/site%2F7/U1/P001/alarm"));
    QCOMPARE(topics.dtuState(QStringLiteral("DTU/9")), QStringLiteral("kelvor/site%2F7/dtu/DTU%2F9/state"));
    QCOMPARE(topics.status(), QStringLiteral("kelvor/site%2F7/status"));
}

void TestForward::reportJson_data()
{
    QTest::addColumn<qint64>("id");
    QTest::addColumn<ReceivedReport>("report");
    QTest::addColumn<QByteArray>("json");

    const qint64 t = utcMs(2026, 12, 14, 8, 56, 7, 123);
    QTest::newRow("two sensors")
        << qint64(17) << makeReport("U001", "U001", "P001", 2, {{1, 1500, -1234, 567, -5}, {2, 3000, 0, -1000, 21}}, t)
        << QByteArray(R"({"id":17,"dtu":"U001","collector":"U001","channel":"P001","date":"17/12/01","time":"11:24",)"
                      R"("received":"2026-12-14T08:56:07.123Z","total":2,"sensors":[)"
                      R"({"no":1,"length_mm":1500,"x_deg":-1.234,"y_deg":0.567,"t_c":-5,"failed":false},)"
                      R"({"no":2,"length_mm":3000,"x_deg":0.000,"y_deg":-1.000,"t_c":21,"failed":false}]})");
    QTest::newRow("small and large tilts")
        << qint64(1) << makeReport("D", "C", "P", 1, {{3, 500, -5, 123456, 0}}, t)
        << QByteArray(R"({"id":1,"dtu":"D","collector":"C","channel":"P","date":"17/12/01","time":"11:24",)"
                      R"("received":"2026-12-14T08:56:07.123Z","total":1,"sensors":[)"
                      R"({"no":3,"length_mm":500,"x_deg":-0.005,"y_deg":123.456,"t_c":0,"failed":false}]})");
    QTest::newRow("failed readings")
        << qint64(2) << makeReport("D", "C", "P", 3, {{1, 1500, 88888, 10, 4}, {2, 1500, 10, -88888, 4}, {3, 1500, 1, 2, 3}}, t)
        << QByteArray(R"({"id":2,"dtu":"D","collector":"C","channel":"P","date":"17/12/01","time":"11:24",)"
                      R"("received":"2026-12-14T08:56:07.123Z","total":3,"sensors":[)"
                      R"({"no":1,"length_mm":1500,"x_deg":null,"y_deg":null,"t_c":null,"failed":true},)"
                      R"({"no":2,"length_mm":1500,"x_deg":null,"y_deg":null,"t_c":null,"failed":true},)"
                      R"({"no":3,"length_mm":1500,"x_deg":0.001,"y_deg":0.002,"t_c":3,"failed":false}]})");
    QTest::newRow("no readings, zero milliseconds")
        << qint64(3) << makeReport("D", "C", "P", 0, {{1, 1, 1, 1, 1}}, utcMs(2027, 1, 1, 0, 0, 0, 0))
        << QByteArray(R"({"id":3,"dtu":"D","collector":"C","channel":"P","date":"17/12/01","time":"11:24",)"
                      R"("received":"2027-01-01T00:00:00.000Z","total":0,"sensors":[]})");
    QTest::newRow("negative total lists nothing")
        << qint64(4) << makeReport("D", "C", "P", -3, {{1, 1, 1, 1, 1}}, t)
        << QByteArray(R"({"id":4,"dtu":"D","collector":"C","channel":"P","date":"17/12/01","time":"11:24",)"
                      R"("received":"2026-12-14T08:56:07.123Z","total":-3,"sensors":[]})");
    QTest::newRow("names as UTF-8, quotes and controls escaped")
        << qint64(5) << makeReport(QString::fromUtf8("一号\"DTU\""), "测/#", QString("P\\1\n"), 0, {}, t)
        << QByteArray("{\"id\":5,\"dtu\":\"\xE4\xB8\x80\xE5\x8F\xB7\\\"DTU\\\"\",\"collector\":\"\xE6\xB5\x8B/#\","
                      "\"channel\":\"P\\\\1\\u000a\",\"date\":\"17/12/01\",\"time\":\"11:24\","
                      "\"received\":\"2026-12-14T08:56:07.123Z\",\"total\":0,\"sensors\":[]}");
}

void TestForward::reportJson()
{
    QFETCH(qint64, id);
    QFETCH(ReceivedReport, report);
    QFETCH(QByteArray, json);
    const QByteArray produced = kelvor::reportJson(id, report);
    QCOMPARE(produced, json);
    QJsonParseError error{};
    QJsonDocument::fromJson(produced, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

void TestForward::isoUtcAcrossSeconds()
{
    // The text of the second is kept between calls: it must follow every change of second.
    const qint64 base = utcMs(2026, 12, 31, 23, 59, 59, 998);
    const QList<QPair<qint64, QByteArray>> cases = {{base, "2026-12-31T23:59:59.998Z"},
                                                    {base + 1, "2026-12-31T23:59:59.999Z"},
                                                    {base + 2, "2027-01-01T00:00:00.000Z"},
                                                    {base - 1000, "2026-12-31T23:59:58.998Z"},
                                                    {0, "1970-01-01T00:00:00.000Z"},
                                                    {-1, "1969-12-31T23:59:59.999Z"}};
    for (const auto& [ms, text] : cases) {
        QByteArray out;
        appendIsoUtc(out, ms);
        QCOMPARE(out, text);
    }
}

void TestForward::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("environmentPassword");
    QTest::addColumn<QByteArray>("passwordFile");     // {pw} in the arguments
    QTest::addColumn<int>("passwordFileMode");
    QTest::addColumn<QString>("error");               // a part of it; empty: accepted
    QTest::addColumn<QString>("url");                 // empty: no MQTT
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("warning");             // a part of the warnings; empty: none

    const QByteArray pw("s3cret\r\nsecond line\n");
    const int mode600 = 0600;
    auto row = [](const char* name) { return &QTest::newRow(name); };
    *row("no mqtt") << QStringList{} << "" << pw << mode600 << "" << "" << "" << "" << "" << "" << "";
    *row("plain, default port") << QStringList{"--mqtt", "mqtt://broker.example"} << "" << pw << mode600 << ""
                                << "mqtt://broker.example:1883" << "" << "" << "testhost" << "kelvor-testhost" << "";
    *row("tls, default port") << QStringList{"--mqtt", "mqtts://broker.example"} << "" << pw << mode600 << ""
                              << "mqtts://broker.example:8883" << "" << "" << "testhost" << "kelvor-testhost" << "";
    *row("port, scheme in capitals") << QStringList{"--mqtt", "MQTT://Broker:2883/"} << "" << pw << mode600 << ""
                                     << "mqtt://broker:2883" << "" << "" << "testhost" << "kelvor-testhost" << "";
    *row("ipv6") << QStringList{"--mqtt", "mqtt://[::1]:1884"} << "" << pw << mode600 << "" << "mqtt://[::1]:1884" << ""
                 << "" << "testhost" << "kelvor-testhost" << "";
    *row("other scheme") << QStringList{"--mqtt", "http://broker"} << "" << pw << mode600 << "--mqtt takes" << "" << ""
                         << "" << "" << "" << "";
    *row("no host") << QStringList{"--mqtt", "mqtt://"} << "" << pw << mode600 << "--mqtt takes" << "" << "" << "" << ""
                    << "" << "";
    *row("a path") << QStringList{"--mqtt", "mqtt://broker/topic"} << "" << pw << mode600 << "--mqtt takes" << "" << ""
                   << "" << "" << "" << "";
    *row("port 0") << QStringList{"--mqtt", "mqtt://broker:0"} << "" << pw << mode600 << "not between" << "" << "" << ""
                   << "" << "" << "";
    *row("password in the url") << QStringList{"--mqtt", "mqtt://u:hunter2@broker"} << "" << pw << mode600
                                << "no user name or password in the URL" << "" << "" << "" << "" << "" << "";
    *row("password as an argument") << QStringList{"--mqtt", "mqtt://broker", "--mqtt-password", "hunter2"} << "" << pw
                                    << mode600 << "every user's ps" << "" << "" << "" << "" << "" << "";
    *row("ca with plain mqtt") << QStringList{"--mqtt", "mqtt://broker", "--mqtt-ca", "{pw}"} << "" << pw << mode600
                               << "goes with an mqtts" << "" << "" << "" << "" << "" << "";
    *row("ca missing") << QStringList{"--mqtt", "mqtts://broker", "--mqtt-ca", "/nonexistent/ca.crt"} << "" << pw
                       << mode600 << "cannot read /nonexistent/ca.crt" << "" << "" << "" << "" << "" << "";
    *row("user and password file") << QStringList{"--mqtt", "mqtts://broker", "--mqtt-user", "站点", "--mqtt-password-file", "{pw}"}
                                   << "" << pw << mode600 << "" << "mqtts://broker:8883" << "站点" << "s3cret"
                                   << "testhost" << "kelvor-testhost" << "";
    *row("password file readable by others") << QStringList{"--mqtt", "mqtts://broker", "--mqtt-user", "u", "--mqtt-password-file", "{pw}"}
                                             << "" << pw << 0644 << "" << "mqtts://broker:8883" << "u" << "s3cret"
                                             << "testhost" << "kelvor-testhost" << "chmod 600";
    *row("empty password file") << QStringList{"--mqtt", "mqtt://broker", "--mqtt-user", "u", "--mqtt-password-file", "{pw}"}
                                << "" << QByteArray("\nlater") << mode600 << "holds no password" << "" << "" << ""
                                << "" << "" << "";
    *row("password file without user") << QStringList{"--mqtt", "mqtt://broker", "--mqtt-password-file", "{pw}"} << ""
                                       << pw << mode600 << "needs --mqtt-user" << "" << "" << "" << "" << "" << "";
    *row("password from the environment") << QStringList{"--mqtt", "mqtts://broker", "--mqtt-user", "u"} << "fromenv"
                                          << pw << mode600 << "" << "mqtts://broker:8883" << "u" << "fromenv"
                                          << "testhost" << "kelvor-testhost" << "";
    *row("the file wins over the environment")
        << QStringList{"--mqtt", "mqtts://broker", "--mqtt-user", "u", "--mqtt-password-file", "{pw}"} << "fromenv" << pw
        << mode600 << "" << "mqtts://broker:8883" << "u" << "s3cret" << "testhost" << "kelvor-testhost" << "";
    *row("environment password without user") << QStringList{"--mqtt", "mqtt://broker"} << "fromenv" << pw << mode600
                                               << "" << "mqtt://broker:1883" << "" << "" << "testhost"
                                               << "kelvor-testhost" << "no password is sent";
    *row("password unencrypted to another host") << QStringList{"--mqtt", "mqtt://broker", "--mqtt-user", "u"}
                                                 << "fromenv" << pw << mode600 << "" << "mqtt://broker:1883" << "u"
                                                 << "fromenv" << "testhost" << "kelvor-testhost" << "unencrypted";
    *row("password unencrypted on this host") << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-user", "u"}
                                              << "fromenv" << pw << mode600 << "" << "mqtt://127.0.0.1:1883" << "u"
                                              << "fromenv" << "testhost" << "kelvor-testhost" << "";
    *row("station and client id") << QStringList{"--mqtt", "mqtt://broker", "--station", "site 7", "--mqtt-client-id", "c1"}
                                  << "" << pw << mode600 << "" << "mqtt://broker:1883" << "" << "" << "site 7" << "c1" << "";
    // The station's one name: --mqtt-station is another name for --station.
    *row("--mqtt-station, as it was first called") << QStringList{"--mqtt", "mqtt://broker", "--mqtt-station", "site 8"}
                                                   << "" << pw << mode600 << "" << "mqtt://broker:1883" << "" << ""
                                                   << "site 8" << "kelvor-site 8" << "";
    *row("a name without --mqtt") << QStringList{"--station", "site 9"} << "" << pw << mode600 << "" << "" << "" << ""
                                  << "" << "" << "";
    *row("an empty name") << QStringList{"--mqtt", "mqtt://broker", "--station", ""} << "" << pw << mode600
                          << "--station: the name is empty" << "" << "" << "" << "" << "" << "";
    *row("a control character") << QStringList{"--mqtt", "mqtt://broker", "--station", "a\nb"} << "" << pw << mode600
                                << "--station: the name holds a control character" << "" << "" << "" << "" << "" << "";
    // The zone of a link-local address holds a "%": the status lines show it as given.
    *row("link-local address with its zone") << QStringList{"--mqtt", "mqtt://[fe80::1%251]"} << "" << pw << mode600 << ""
                                             << "mqtt://[fe80::1%1]:1883" << "" << "" << "testhost" << "kelvor-testhost" << "";
    *row("user without --mqtt") << QStringList{"--mqtt-user", "u"} << "" << pw << mode600 << "--mqtt-user needs --mqtt"
                                << "" << "" << "" << "" << "" << "";
}

void TestForward::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, environmentPassword);
    QFETCH(QByteArray, passwordFile);
    QFETCH(int, passwordFileMode);
    QFETCH(QString, error);
    QFETCH(QString, url);

    QTemporaryDir dir;
    const QString pwPath = dir.filePath("password");
    QFile file(pwPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(passwordFile);
    file.close();
    QVERIFY(::chmod(QFile::encodeName(pwPath).constData(), mode_t(passwordFileMode)) == 0);
    arguments.replaceInStrings(QStringLiteral("{pw}"), pwPath);

    QCommandLineParser parser;
    parser.addOption(stationNameOption());
    addMqttOptions(parser);
    QVERIFY2(parser.parse(QStringList{"kelvor"} + arguments), qPrintable(parser.errorText()));
    QProcessEnvironment environment;
    if (!environmentPassword.isEmpty())
        environment.insert(QStringLiteral("KELVOR_MQTT_PASSWORD"), environmentPassword);
    QString stationError;
    const std::optional<QString> station = readStationName(parser, QStringLiteral("testhost"), &stationError);
    if (!station) {
        QVERIFY(!error.isEmpty());
        QCOMPARE(stationError, error);
        return;
    }
    const MqttOptions options = readMqttOptions(parser, *station, environment);

    if (!error.isEmpty()) {
        QVERIFY2(options.error.contains(error), qPrintable(options.error));
        QVERIFY(!options.config);
        QVERIFY2(!options.error.contains(QLatin1String("hunter2")), "an error must not repeat a password");
        return;
    }
    QVERIFY2(options.error.isEmpty(), qPrintable(options.error));
    QCOMPARE(options.config.has_value(), !url.isEmpty());
    QFETCH(QString, warning);
    if (warning.isEmpty())
        QVERIFY2(options.warnings.isEmpty(), qPrintable(options.warnings.join('\n')));
    else
        QVERIFY2(options.warnings.join('\n').contains(warning), qPrintable(options.warnings.join('\n')));
    if (!options.config)
        return;
    const MqttConfig& config = *options.config;
    QCOMPARE(config.url(), url);
    QTEST(config.user, "user");
    QTEST(config.password, "password");
    QTEST(config.station, "station");
    QTEST(config.clientId, "clientId");
}

void TestForward::backoffDoublesToAMinute()
{
    Backoff backoff;
    QList<int> waits;
    for (int i = 0; i < 9; ++i)
        waits << backoff.next();
    QCOMPARE(waits, (QList<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    backoff.reset();
    QCOMPARE(backoff.next(), 1000);
}

void TestForward::outboxKeepsOrderUntilRemoved_data()
{
    QTest::addColumn<bool>("sqlite");
    QTest::newRow("memory") << false;
    QTest::newRow("sqlite") << true;
}

// The contract the queue relies on, the same for both kinds. Another target's rows lie among
// the broker's: each target reads, counts and forgets only its own.
void TestForward::outboxKeepsOrderUntilRemoved()
{
    QFETCH(bool, sqlite);
    QTemporaryDir dir;
    Database database(dir.filePath("history.db"));
    std::unique_ptr<Outbox> outbox;
    if (sqlite) {
        QString error;
        outbox = SqliteOutbox::open(database.db(), &error);
        QVERIFY2(outbox, qPrintable(error));
    } else {
        outbox = std::make_unique<MemoryOutbox>();
    }
    const QString other = QStringLiteral("archive");
    QCOMPARE(outbox->size(), 0);
    QCOMPARE(outbox->size(kMqtt), 0);
    QCOMPARE(outbox->lastId(), 0);

    QVERIFY(outbox->append({message(10), message(11), message(12, QStringLiteral("kelvor/s/U1/P1/report"), other),
                            message(15)},
                           nullptr));
    QVERIFY(outbox->append({message(16, QStringLiteral("kelvor/s/U1/P1/report"), other),
                            message(20, QStringLiteral("kelvor/s/测/P1/alarm"))},
                           nullptr));
    QCOMPARE(outbox->size(kMqtt), 4);
    QCOMPARE(outbox->size(other), 2);
    QCOMPARE(outbox->size(), 6);
    QCOMPARE(outbox->lastId(), 20);
    QCOMPARE(outbox->lastId(kMqtt), 20);
    QCOMPARE(outbox->lastId(other), 16);

    std::vector<OutboxMessage> read;
    QVERIFY(outbox->read(kMqtt, 0, 2, &read, nullptr));
    QCOMPARE(ids(read), (std::vector<qint64>{10, 11}));
    QVERIFY(outbox->read(kMqtt, 11, 10, &read, nullptr));
    QCOMPARE(ids(read), (std::vector<qint64>{10, 11, 15, 20}));
    const OutboxMessage& last = read.back();
    QCOMPARE(last.topic, QStringLiteral("kelvor/s/测/P1/alarm"));
    QCOMPARE(last.payload, QByteArray("{\"id\":20}"));
    QCOMPARE(last.qos, 1);
    QCOMPARE(last.retain, false);
    QCOMPARE(last.createdMs, 1020);
    QCOMPARE(last.target, kMqtt);

    // Acknowledged out of order, and an id that is not held.
    QVERIFY(outbox->remove(kMqtt, {{11, 11}, {99, 99}}, nullptr));
    QCOMPARE(outbox->size(kMqtt), 3);
    read.clear();
    QVERIFY(outbox->read(kMqtt, 0, 10, &read, nullptr));
    QCOMPARE(ids(read), (std::vector<qint64>{10, 15, 20}));
    QVERIFY(outbox->remove(kMqtt, {{10, 20}}, nullptr)); // a range takes what lies between

    QCOMPARE(outbox->size(kMqtt), 0);
    QCOMPARE(outbox->lastId(), 20); // ids go on from here even when empty
    // The other target's rows inside that range are still there.
    QCOMPARE(outbox->size(other), 2);
    QCOMPARE(outbox->size(), 2);
    read.clear();
    QVERIFY(outbox->read(other, 0, 10, &read, nullptr));
    QCOMPARE(ids(read), (std::vector<qint64>{12, 16}));
    QCOMPARE(read.front().target, other);
}

void TestForward::memoryOutboxDropsOldestPastItsBound()
{
    MemoryOutbox outbox(3);
    QVERIFY(!outbox.persistent());
    QVERIFY(outbox.append({message(1), message(2), message(3), message(4)}, nullptr));
    QVERIFY(outbox.append({message(5)}, nullptr));
    QCOMPARE(outbox.size(kMqtt), 3);
    QCOMPARE(outbox.dropped(), 2);
    std::vector<OutboxMessage> read;
    QVERIFY(outbox.read(kMqtt, 0, 10, &read, nullptr));
    QCOMPARE(ids(read), (std::vector<qint64>{3, 4, 5}));
}

void TestForward::sqliteOutboxSurvivesReopening()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.db");
    {
        Database database(path);
        auto outbox = SqliteOutbox::open(database.db(), nullptr);
        QVERIFY(outbox);
        QVERIFY(outbox->append({message(5), message(6), message(7)}, nullptr));
        QVERIFY(outbox->remove(kMqtt, {{5, 5}}, nullptr));
    }
    Database database(path);
    QString error;
    auto outbox = SqliteOutbox::open(database.db(), &error);
    QVERIFY2(outbox, qPrintable(error));
    QVERIFY(outbox->persistent());
    QCOMPARE(outbox->size(kMqtt), 2);
    QCOMPARE(outbox->lastId(), 7);
    std::vector<OutboxMessage> read;
    QVERIFY(outbox->read(kMqtt, 0, 10, &read, nullptr));
    QCOMPARE(ids(read), (std::vector<qint64>{6, 7}));
}

// A history written before the outbox had targets: what waited there is the broker's, and the
// MQTT sink reads it after the history was opened (and its schema brought forward).
void TestForward::olderHistoryKeepsItsWaitingMessagesForTheBroker()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.sqlite");
    {
        HistoryStore create;
        QCOMPARE(create.open(path).status, HistoryStore::OpenStatus::Opened);
    }
    {
        // The outbox as schema version 2 had it, with two messages waiting.
        Database old(path);
        QSqlQuery query(old.db());
        QVERIFY(query.exec(QStringLiteral("ALTER TABLE outbox DROP COLUMN target")));
        for (const char* table : {"stored_base", "user", "audit"}) // the tables of later versions
            QVERIFY(query.exec(QStringLiteral("DROP TABLE ") + QLatin1String(table)));
        QVERIFY(query.exec(QStringLiteral("PRAGMA user_version = 2")));
        QVERIFY(query.exec(QStringLiteral("INSERT INTO outbox (id, topic, payload, qos, retain, created_ms) VALUES "
                                          "(7, 'kelvor/s/U1/P1/report', X'7B7D', 1, 0, 1007), "
                                          "(9, 'kelvor/s/U1/P1/alarm', X'5B5D', 1, 0, 1009)")));
    }
    HistoryStore store;
    QCOMPARE(store.open(path).status, HistoryStore::OpenStatus::Opened);
    QString error;
    auto outbox = SqliteOutbox::open(store.database(), &error);
    QVERIFY2(outbox, qPrintable(error));
    QCOMPARE(outbox->size(kMqtt), 2);
    QCOMPARE(outbox->size(), 2);
    std::vector<OutboxMessage> read;
    QVERIFY(outbox->read(kMqtt, 0, 10, &read, nullptr));
    QCOMPARE(ids(read), (std::vector<qint64>{7, 9}));
    QCOMPARE(read[0].topic, QStringLiteral("kelvor/s/U1/P1/report"));
    QCOMPARE(read[0].payload, QByteArray("{}"));
    QCOMPARE(read[1].topic, QStringLiteral("kelvor/s/U1/P1/alarm"));
    QCOMPARE(read[1].payload, QByteArray("[]"));
    QCOMPARE(read[1].createdMs, 1009);
    QSqlQuery version(store.database());
    QVERIFY(version.exec(QStringLiteral("PRAGMA user_version")) && version.next());
    QCOMPARE(version.value(0).toInt(), history::kSchemaVersion);
}

void TestForward::sqliteOutboxJoinsAnOpenTransaction_data()
{
    QTest::addColumn<bool>("commit");
    QTest::newRow("the store commits") << true;
    QTest::newRow("the store rolls back") << false;
}

// The history store writes a pass in one transaction; the outbox's rows go with it.
void TestForward::sqliteOutboxJoinsAnOpenTransaction()
{
    QFETCH(bool, commit);
    QTemporaryDir dir;
    const QString path = dir.filePath("history.db");
    {
        Database database(path);
        QSqlDatabase db = database.db();
        auto outbox = SqliteOutbox::open(db, nullptr);
        QVERIFY(outbox);
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("CREATE TABLE readings (x INTEGER)")));
        QVERIFY(db.transaction());
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("INSERT INTO readings VALUES (1)")));
        QVERIFY(outbox->append({message(1), message(2)}, nullptr));
        QVERIFY(commit ? db.commit() : db.rollback());
    }
    Database database(path);
    auto outbox = SqliteOutbox::open(database.db(), nullptr);
    QVERIFY(outbox);
    QCOMPARE(outbox->size(kMqtt), commit ? 2 : 0);
}

// Rolled back after the outbox counted its rows: reading the table from the start counts again.
void TestForward::sqliteOutboxRecountsAfterARollback()
{
    QTemporaryDir dir;
    Database database(dir.filePath("history.db"));
    QSqlDatabase db = database.db();
    auto outbox = SqliteOutbox::open(db, nullptr);
    QVERIFY(outbox->append({message(1)}, nullptr));
    QVERIFY(db.transaction());
    QVERIFY(outbox->append({message(2), message(3)}, nullptr));
    QVERIFY(db.rollback());
    QCOMPARE(outbox->size(kMqtt), 3);
    std::vector<OutboxMessage> read;
    QVERIFY(outbox->read(kMqtt, 0, 10, &read, nullptr));
    QCOMPARE(ids(read), (std::vector<qint64>{1}));
    QCOMPARE(outbox->size(kMqtt), 1);
}

void TestForward::sqliteOutboxReportsFailures()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.db");
    {
        Database database(path);
        QVERIFY(SqliteOutbox::open(database.db(), nullptr));
    }
    Database closed(dir.filePath("never-opened.db"));
    closed.db().close();
    QString error;
    QVERIFY(!SqliteOutbox::open(closed.db(), &error));
    QVERIFY2(error.contains(QLatin1String("not open")), qPrintable(error));

    // A second connection holding the write lock: adding fails, says why, and keeps nothing.
    Database database(path);
    auto outbox = SqliteOutbox::open(database.db(), &error);
    QVERIFY(outbox);
    Database other(path);
    QSqlQuery(other.db()).exec(QStringLiteral("PRAGMA busy_timeout = 0"));
    QSqlQuery(database.db()).exec(QStringLiteral("PRAGMA busy_timeout = 0"));
    QVERIFY(QSqlQuery(other.db()).exec(QStringLiteral("BEGIN EXCLUSIVE")));
    error.clear();
    QVERIFY(!outbox->append({message(1)}, &error));
    QVERIFY2(error.startsWith(QLatin1String("outbox:")), qPrintable(error));
    QCOMPARE(outbox->size(kMqtt), 0);
    QVERIFY(QSqlQuery(other.db()).exec(QStringLiteral("ROLLBACK")));
    QVERIFY(outbox->append({message(1)}, &error));
    QCOMPARE(outbox->size(kMqtt), 1);
}

// Two targets share one outbox: each is written every message once, in order, as its own
// room allows; one target's acknowledgements and lost links leave the other's rows alone.
void TestForward::queueFeedsEachSinkOnItsOwn()
{
    QTemporaryDir dir;
    Database database(dir.filePath("history.db"));
    ForwardQueue queue(QStringLiteral("s"), SqliteOutbox::open(database.db(), nullptr));
    KeepingSink& narrow = queue.addSink(std::make_unique<KeepingSink>(QStringLiteral("narrow"), 2));
    KeepingSink& wide = queue.addSink(std::make_unique<KeepingSink>(QStringLiteral("wide"), 10));
    for (int serial = 1; serial <= 4; ++serial)
        queue.forwardReport(boreholeReport(QStringLiteral("U1"), QStringLiteral("P1"), serial), 100 + serial);
    queue.start();
    QTRY_COMPARE(wide.written.size(), size_t(4));
    QCOMPARE(narrow.written.size(), size_t(2));
    QCOMPARE(queue.outboxSize(narrow), 4);
    QCOMPARE(queue.outboxSize(wide), 4);
    QCOMPARE(queue.outboxSize(), 8);
    for (size_t i = 0; i < 4; ++i) {
        const OutboxMessage& m = wide.written[i];
        QCOMPARE(serialOf(m), int(i) + 1);
        QCOMPARE(m.topic, QStringLiteral("kelvor/s/U1/P1/report"));
        QCOMPARE(m.target, QStringLiteral("wide"));
        QVERIFY(i == 0 || m.id > wide.written[i - 1].id);
        if (i < 2) { // the same message for both, in a row of each
            QCOMPARE(narrow.written[i].payload, m.payload);
            QCOMPARE(narrow.written[i].target, QStringLiteral("narrow"));
            QVERIFY(narrow.written[i].id != m.id);
        }
    }

    narrow.acknowledgeAll();
    QTRY_COMPARE(narrow.written.size(), size_t(4));
    QCOMPARE(serialOf(narrow.written[2]), 3);
    QCOMPARE(serialOf(narrow.written[3]), 4);
    QTRY_COMPARE(queue.outboxSize(narrow), 2);
    QCOMPARE(queue.outboxSize(wide), 4);

    // The wide target's link goes before it acknowledged anything: it is written all again.
    wide.dropLink();
    wide.connectLink();
    QCOMPARE(wide.written.size(), size_t(8));
    for (size_t i = 0; i < 4; ++i)
        QCOMPARE(wide.written[4 + i].id, wide.written[i].id);
    wide.acknowledgeAll();
    QTRY_COMPARE(queue.outboxSize(wide), 0);
    QCOMPARE(queue.outboxSize(narrow), 2);
    QCOMPARE(queue.publishedTotal(wide), 4);
    QCOMPARE(queue.publishedTotal(narrow), 2);
    QCOMPARE(queue.publishedTotal(), 6);
    QCOMPARE(wide.written.size(), size_t(8)); // nothing written a third time
    QCOMPARE(queue.statusText(narrow), QStringLiteral("narrow: up; 2 waiting, 2 published"));
}

QTEST_GUILESS_MAIN(TestForward)
#include "test_forward.moc"
