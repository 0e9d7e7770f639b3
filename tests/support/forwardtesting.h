#pragma once

#include "forward/forwardqueue.h"
#include "forward/mqttconfig.h"
#include "forward/mqttsink.h"
#include "history/outbox.h"
#include "measurement/receivedreport.h"
#include "site/dturegistry.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QString>
#include <QTimer>

#include <initializer_list>
#include <memory>

namespace kelvor::test {

// A forwarder's settings for a broker on this host, with short timeouts for tests.
MqttConfig loopbackConfig(quint16 port, const QString& station = QStringLiteral("st"));

// A report dated 17/12/01 11:24 with the records given (the rest zero).
ReceivedReport makeReport(const QString& dtu, const QString& collector, const QString& channel, int total,
                          std::initializer_list<MeasurementRecord> records, qint64 receivedMs);

// A 16-sensor report of a borehole; `serial` goes into the readings so each report differs.
ReceivedReport boreholeReport(const QString& collector, const QString& channel, int serial,
                              const QString& dtu = QStringLiteral("D001"));

// Forwarding as the station's services set it up: a queue over an outbox feeding the MQTT
// sink, which publishes the DTU states of a registry that the test feeds (on its clock).
struct MqttForwarding {
    MqttForwarding(const MqttConfig& config, std::unique_ptr<Outbox> outbox, Clock clock = systemClock());
    DtuRegistry registry;
    ForwardQueue queue;
    MqttSink& sink;
};
std::unique_ptr<MqttForwarding> mqttForwarding(const MqttConfig& config,
                                               qint64 capacity = MemoryOutbox::kDefaultCapacity);

// An SQLite database file on a connection of its own, closed and removed with the object. A
// new or empty file is given the history's schema, whose tables include the outbox.
class Database {
public:
    explicit Database(const QString& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
};

// Watches the event loop with a 20 ms timer: the longest it went without a tick.
class TickProbe {
public:
    TickProbe();
    qint64 worstGapMs() const { return m_worstMs; }
    int ticks() const { return m_ticks; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastMs = 0;
    qint64 m_worstMs = 0;
    int m_ticks = 0;
};

} // namespace kelvor::test
