// Forwarding to MQTT: the cost of each step on the flood path (JSON, topic, outbox), and the
// whole of it (queue and MQTT sink) against a real mosquitto broker on loopback next to the
// baseline of a bare libmosquitto publisher sending the same payloads with the same window of
// QoS 1 messages.
// The broker and the publisher share the machine, so compare the two as a ratio.
//   build/bench/bench_forward [--benchmark_filter=…]
#include "benchmain.h"
#include "forward/forwardqueue.h"
#include "forward/mqttsink.h"
#include "forward/topics.h"
#include "history/outbox.h"
#include "history/schema.h"
#include "history/sqliteoutbox.h"
#include "measurement/reportjson.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <poll.h>
#include <unistd.h>

#include <memory>

using namespace kelvor;

namespace {

// A database with the history's schema, whose tables include the outbox.
void makeHistory(QSqlDatabase& db)
{
    // Migrates from version 0 to the full schema. The reason and the failure kind it reports are
    // not looked at.
    QString reason;
    history::Failure failure = history::Failure::Transient;
    history::migrate(db, 0, &reason, &failure);
}

// Serial 7, for example, gives DTU "U007" on channel P002: odd serials use P002, even ones P001.
// All kMaxSensors records are filled, and one field varies with serial % 50, so payloads differ.
ReceivedReport fullReport(int serial)
{
    ReceivedReport r;
    r.dtu = QStringLiteral("U%1").arg(serial % 100, 3, 10, QLatin1Char('0'));
    r.report.collector = r.dtu;
    r.report.channel = QStringLiteral("P00%1").arg(serial % 2 + 1);
    r.report.date = QStringLiteral("26/12/14");
    r.report.time = QStringLiteral("16:56");
    r.report.total = kMaxSensors;
    for (int i = 0; i < kMaxSensors; ++i)
        r.report.records[size_t(i)] = {i + 1, 1500, -1234 + i * 37 + serial % 50, 567 - i * 11, -5};
    r.receivedMs = QDateTime::currentMSecsSinceEpoch();
    return r;
}

// mosquitto on a free loopback port for the life of the object.
class Broker {
public:
    // The port is found by listening on port 0 and closing that socket again, and mosquitto is
    // then told to listen there. The broker allows anonymous clients and runs without persistence
    // or logging.
    Broker()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
        probe.close();
        QByteArray config = "listener " + QByteArray::number(m_port) + " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                            "log_dest none\n";
        // When this process runs as root, the config adds "user root".
        if (::geteuid() == 0)
            config += "user root\n";
        QFile file(m_dir.filePath("mosquitto.conf"));
        file.open(QIODevice::WriteOnly);
        file.write(config);
        file.close();
        QString exe = QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
        // Falls back to /usr/sbin when mosquitto is not on PATH.
        if (exe.isEmpty())
            exe = QStandardPaths::findExecutable(QStringLiteral("mosquitto"), {QStringLiteral("/usr/sbin")});
        m_process.start(exe, {QStringLiteral("-c"), file.fileName()});
        m_process.waitForStarted();
        // Polls for the listener up to 200 times, each a 100 ms connect wait plus a 20 ms sleep,
        // and returns on the first success. If none succeeds, the constructor simply ends.
        for (int i = 0; i < 200; ++i) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, m_port);
            if (s.waitForConnected(100))
                return;
            QThread::msleep(20);
        }
    }
    ~Broker()
    {
        // The broker is killed and waited for, so it does not outlive the benchmark.
        m_process.kill();
        m_process.waitForFinished();
    }
    quint16 port() const { return m_port; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

void BM_ReportJson(benchmark::State& state)
{
    const ReceivedReport report = fullReport(1);
    // Each call gets a new id, as each forwarded report does.
    qint64 id = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(reportJson(++id, report));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportJson);

void BM_ReportTopic(benchmark::State& state)
{
    const ForwardTopics topics(QStringLiteral("station-1"));
    const QString collector = QStringLiteral("U001");
    const QString channel = QStringLiteral("P001");
    for (auto _ : state)
        benchmark::DoNotOptimize(topics.report(collector, channel));
}
BENCHMARK(BM_ReportTopic);

// One message's way through an outbox, in passes of 256: stored, read back to be sent,
// forgotten when acknowledged.
void outboxCycle(benchmark::State& state, Outbox& outbox)
{
    // Ids carry on from outbox.lastId(), so every pass writes new ids. Error outputs are passed as
    // nullptr and ignored.
    constexpr int kBatch = 256;
    const QByteArray payload = reportJson(1, fullReport(1));
    std::vector<OutboxMessage> batch(kBatch);
    std::vector<OutboxMessage> read;
    std::vector<qint64> ids;
    const QString target = MqttSink::targetName();
    qint64 id = outbox.lastId();
    for (auto _ : state) {
        ids.clear();
        for (OutboxMessage& m : batch) {
            m = {++id, QStringLiteral("kelvor/s/U001/P001/report"), payload, 1, false, id, target};
            ids.push_back(id);
        }
        outbox.append(batch, nullptr);
        read.clear();
        // Reading from just before the pass's first id fetches the 256 messages just appended.
        outbox.read(target, ids.front() - 1, kBatch, &read, nullptr);
        // One range, from the first id of the pass to its last, is forgotten as acknowledged.
        outbox.remove(target, {{ids.front(), ids.back()}}, nullptr);
    }
    // Items are messages: 256 per pass.
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_OutboxMemory(benchmark::State& state)
{
    MemoryOutbox outbox;
    outboxCycle(state, outbox);
}
BENCHMARK(BM_OutboxMemory);

void BM_OutboxSqliteWal(benchmark::State& state)
{
    QTemporaryDir dir;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        db.setDatabaseName(dir.filePath("history.db"));
        db.open();
        // The journal settings are applied before the schema is created, as the forwarding
        // benchmark does too.
        QSqlQuery(db).exec(QStringLiteral("PRAGMA journal_mode = WAL"));
        QSqlQuery(db).exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
        makeHistory(db);
        auto outbox = SqliteOutbox::open(db, nullptr);
        outboxCycle(state, *outbox);
        // The outbox is released before the database it uses is closed.
        outbox.reset();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
}
BENCHMARK(BM_OutboxSqliteWal);

// kFlood reports per timed pass, with at most kWindow QoS 1 messages in flight. The baseline uses
// the same two numbers.
constexpr int kFlood = 20000;
constexpr int kWindow = 512;

// Forwarding as the station runs it: reports handed over in passes of 200, stored,
// published, acknowledged and forgotten, until the broker has taken the last one.
void forwardThroughBroker(benchmark::State& state, bool sqlite)
{
    Broker broker;
    QTemporaryDir dir;
    QSqlDatabase db;
    if (sqlite) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("flood"));
        db.setDatabaseName(dir.filePath("history.db"));
        db.open();
        QSqlQuery(db).exec(QStringLiteral("PRAGMA journal_mode = WAL"));
        QSqlQuery(db).exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
        makeHistory(db);
    }
    {
        MqttConfig config;
        config.host = QStringLiteral("127.0.0.1");
        config.port = broker.port();
        config.station = QStringLiteral("bench");
        config.clientId = QStringLiteral("kelvor-bench");
        config.inflightWindow = kWindow;
        std::unique_ptr<Outbox> outbox;
        if (sqlite)
            outbox = SqliteOutbox::open(db, nullptr);
        else
            outbox = std::make_unique<MemoryOutbox>();
        ForwardQueue queue(config.station, std::move(outbox));
        MqttSink& sink = queue.addSink(std::make_unique<MqttSink>(config));
        queue.start();
        // Waits for the sink's connection, handling events for up to 10 ms at a time, before
        // anything is timed.
        while (!sink.isConnected())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        std::vector<ReceivedReport> reports;
        // 1,000 distinct reports are cycled through for the 20,000 handed over.
        for (int i = 0; i < 1000; ++i)
            reports.push_back(fullReport(i));
        for (auto _ : state) {
            // The target is taken from the running total, so each pass waits for its own 20,000
            // publications.
            const qint64 target = queue.publishedTotal() + kFlood;
            int handed = 0;
            while (queue.publishedTotal() < target) {
                // At most 200 reports are handed over before events are processed. This lets the
                // queue and sink store, publish and take acknowledgements between handovers. Once
                // kFlood are handed over, the loop only processes events until the total is
                // reached.
                for (int i = 0; i < 200 && handed < kFlood; ++i, ++handed)
                    queue.forwardReport(reports[size_t(handed % 1000)]);
                QCoreApplication::processEvents(QEventLoop::AllEvents);
            }
        }
        // A rate counter: reports divided by the elapsed real time.
        state.counters["reports/s"] = benchmark::Counter(double(state.iterations()) * kFlood, benchmark::Counter::kIsRate);
    }
    // The queue and outbox are gone once the block above has closed. The handle is then closed and
    // reset before the connection is removed.
    if (sqlite) {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("flood"));
    }
}

void BM_ForwarderSqliteOutbox(benchmark::State& state)
{
    forwardThroughBroker(state, true);
}
// Three passes in real time, since most of each pass is spent waiting on the broker and the event
// loop.
BENCHMARK(BM_ForwarderSqliteOutbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ForwarderMemoryOutbox(benchmark::State& state)
{
    forwardThroughBroker(state, false);
}
BENCHMARK(BM_ForwarderMemoryOutbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The baseline: prepared payloads published with QoS 1 by libmosquitto alone, the same window,
// on a poll loop; no JSON, no outbox, no Qt.
void BM_BaselineBareLibmosquitto(benchmark::State& state)
{
    Broker broker;
    // Counts is the client's userdata. The connect and publish callbacks update it.
    struct Counts {
        int acknowledged = 0;
        bool connected = false;
    } counts;
    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new("baseline", true, &counts);
    // The client's own limit on QoS 1 messages in flight is set to kWindow, to match the sink's
    // window.
    mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, kWindow);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq, [](mosquitto*, void* c, int rc) { static_cast<Counts*>(c)->connected = rc == 0; });
    mosquitto_publish_callback_set(mosq, [](mosquitto*, void* c, int) { ++static_cast<Counts*>(c)->acknowledged; });
    mosquitto_connect(mosq, "127.0.0.1", broker.port(), 30);
    // Runs the client's loop until the connect callback reports success.
    while (!counts.connected)
        mosquitto_loop(mosq, 100, 1);
    std::vector<QByteArray> payloads;
    for (int i = 0; i < 1000; ++i)
        payloads.push_back(reportJson(i, fullReport(i)));
    const QByteArray topic = "kelvor/bench/U001/P001/report";
    for (auto _ : state) {
        int sent = 0;
        const int target = counts.acknowledged + kFlood;
        while (counts.acknowledged < target) {
            // counts.acknowledged − (target − kFlood) is the number acknowledged in this pass, so
            // the difference from sent is the number in flight. With 600 sent and 100
            // acknowledged, 500 are in flight and 12 more may go.
            while (sent < kFlood && sent - (counts.acknowledged - (target - kFlood)) < kWindow) {
                const QByteArray& p = payloads[size_t(sent % 1000)];
                mosquitto_publish(mosq, nullptr, topic.constData(), int(p.size()), p.constData(), 1, false);
                ++sent;
            }
            // Always watches for reading, and for writing only while the library has output
            // pending. Each wait is capped at 100 ms.
            pollfd watched{mosquitto_socket(mosq), short(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0};
            ::poll(&watched, 1, 100);
            if (watched.revents & POLLOUT)
                mosquitto_loop_write(mosq, 1);
            if (watched.revents & POLLIN) {
                // Reads at most 4,096 times per wake-up. errno is cleared before each read, so
                // EAGAIN comes from that read, and the loop stops on it or on any error.
                for (int i = 0; i < 4096; ++i) {
                    errno = 0;
                    if (mosquitto_loop_read(mosq, 1) != MOSQ_ERR_SUCCESS || errno == EAGAIN)
                        break;
                }
            }
        }
    }
    state.counters["reports/s"] = benchmark::Counter(double(state.iterations()) * kFlood, benchmark::Counter::kIsRate);
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
}
// Three passes in real time, like the forwarder benchmarks, so the two can be compared.
BENCHMARK(BM_BaselineBareLibmosquitto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

// The forwarder benchmarks drive Qt events, so a QCoreApplication is created.
int main(int argc, char** argv)
{
    return runBenchmarks<QCoreApplication>(argc, argv);
}
