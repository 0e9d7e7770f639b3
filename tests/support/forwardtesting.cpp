/*
 * Test helpers for the forwarding path: they build broker settings for the loopback host, fill
 * report values with fixed date and time, and assemble an outbox-backed queue with an MQTT sink
 * over a registry. They also open SQLite connections with the history schema applied, and measure
 * how long the event loop goes without a timer tick.
 */
#include "forwardtesting.h"

#include "history/schema.h"

#include <QCoreApplication>
#include <QDateTime>

namespace kelvor::test {

MqttConfig loopbackConfig(quint16 port, const QString& station)
{
    MqttConfig config;
    config.host = QStringLiteral("127.0.0.1");
    config.port = port;
    config.station = station;
    // The process id in the client id keeps concurrent test processes from sharing an MQTT client
    // id on the same broker.
    config.clientId = QStringLiteral("kelvor-%1-%2").arg(station).arg(QCoreApplication::applicationPid());
    config.connectTimeoutMs = 5000;
    return config;
}

ReceivedReport makeReport(const QString& dtu, const QString& collector, const QString& channel, int total,
                          std::initializer_list<MeasurementRecord> records, qint64 receivedMs)
{
    ReceivedReport r;
    r.dtu = dtu;
    r.report.collector = collector;
    r.report.channel = channel;
    r.report.date = QStringLiteral("17/12/01");
    r.report.time = QStringLiteral("11:24");
    r.report.total = total;
    size_t i = 0;
    // Records fill the array from index 0 in list order; any slots not given keep their default
    // values.
    for (const MeasurementRecord& record : records)
        r.report.records[i++] = record;
    r.receivedMs = receivedMs;
    return r;
}

ReceivedReport boreholeReport(const QString& collector, const QString& channel, int serial, const QString& dtu)
{
    ReceivedReport r = makeReport(dtu, collector, channel, 16, {}, QDateTime::currentMSecsSinceEpoch());
    for (int i = 0; i < 16; ++i)
        r.report.records[size_t(i)] = {i + 1, 1500, serial % 100000 - i, -serial % 7000 + i, 12};
    return r;
}

// Members are built in declaration order, which this relies on: the registry exists before the
// sink is given its address, and the sink reference binds to the object the queue now owns through
// addSink.
MqttForwarding::MqttForwarding(const MqttConfig& config, std::unique_ptr<Outbox> outbox, Clock clock)
    : registry(std::move(clock))
    , queue(config.station, std::move(outbox))
    , sink(queue.addSink(std::make_unique<MqttSink>(config, &registry)))
{
}

std::unique_ptr<MqttForwarding> mqttForwarding(const MqttConfig& config, qint64 capacity)
{
    return std::make_unique<MqttForwarding>(config, std::make_unique<MemoryOutbox>(capacity));
}

Database::Database(const QString& path)
{
    // The counter gives each instance a distinct connection name, so several Database objects can
    // be open at once without replacing each other's connection.
    static int count = 0;
    m_name = QStringLiteral("test-db-%1").arg(++count);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(path);
    // On a failed open the object still exists, and db() then returns a connection that is not
    // open.
    if (!db.open())
        return;
    int version = 0;
    QString reason;
    history::Failure failure = history::Failure::Transient;
    // Migration runs only when the schema check succeeds and reports version 0, so an already
    // migrated file is left as it is.
    if (history::checkSchema(db, true, &version, &reason, &failure) && version == 0)
        history::migrate(db, 0, &reason, &failure);
}

Database::~Database()
{
    // The temporary handle returned by database() is destroyed at the end of this statement,
    // before removeDatabase, so no QSqlDatabase copy is still alive when the connection is
    // removed.
    QSqlDatabase::database(m_name, false).close();
    QSqlDatabase::removeDatabase(m_name);
}

TickProbe::TickProbe()
{
    m_timer.setInterval(20);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        const qint64 now = m_clock.elapsed();
        // m_lastMs starts at 0 and the clock is started just before the timer, so the first gap
        // runs from construction to the first tick.
        m_worstMs = std::max(m_worstMs, now - m_lastMs);
        m_lastMs = now;
        ++m_ticks;
    });
    m_clock.start();
    m_timer.start();
}

} // namespace kelvor::test
