/*
 * Keeps every station metric in one Prometheus registry and, once serve succeeds, an Exposer that
 * answers scrapes from it. Unlabelled series are made once in the constructor and held as
 * references; labelled ones go through LabelledFamily, which makes a series on first use. A DTU's
 * series are gathered in a DtuSeries in m_dtus: dtu() makes them, countReport and addKnownDtu fill
 * them, setDtuState touches only existing ones and dropDtus removes them. setMqtt turns each
 * sink's running total into counter increments by remembering the last total per target.
 */
#include "stationmetrics.h"

#include <prometheus/exposer.h>

#include <exception>

namespace kelvor {

namespace {

// Registers a family without labels and adds its only series; the reference stays valid as long as
// the registry, which this object holds.
template <typename Metric>
Metric& single(prometheus::Registry& registry, const std::string& name, const std::string& help)
{
    return prometheus::detail::Builder<Metric>().Name(name).Help(help).Register(registry).Add({});
}

// This order fixes which DtuSeries::state slot belongs to which state; dtu() and setState index by
// it alike.
constexpr std::array<DtuState, 3> kStates = {DtuState::Online, DtuState::Quiet, DtuState::Offline};

// The HTTP server's workers and how long one waits for a request (the library's defaults: 2
// workers, 30 s, so two idle connections held every scrape up for half a minute).
constexpr const char* kWorkerThreads = "16";
// The exposer takes its options as text, so the numbers are kept as strings.
constexpr const char* kRequestTimeoutMs = "5000";

} // namespace

// m_registry is declared first in the class, so it is built before the families that register in
// it during these initializers; m_exposer stays null until serve.
StationMetrics::StationMetrics()
    : m_registry(std::make_shared<prometheus::Registry>())
    , m_connections(single<prometheus::Gauge>(*m_registry, "kelvor_connections", "DTU connections the station holds"))
    , m_dtuState(*m_registry, "kelvor_dtu_state", "1 for the DTU's current state (online, quiet, offline), 0 for the others",
                 {"dtu", "state"})
    , m_lastReport(*m_registry, "kelvor_dtu_last_report_timestamp_seconds", "When the DTU's last report arrived (Unix time)",
                   {"dtu"})
    , m_reports(*m_registry, "kelvor_reports_total", "Measurement reports received from the DTU in this run", {"dtu"})
    , m_dtusDropped(*m_registry, "kelvor_dtus_dropped_total",
                    "DTUs the site let go: never reported and gone for the quiet limit (unreported), or past the "
                    "table's limit (limit)",
                    {"reason"})
    , m_rows(single<prometheus::Counter>(*m_registry, "kelvor_rows_total", "Sensor rows decoded from reports"))
    , m_autosaveFailures(single<prometheus::Counter>(*m_registry, "kelvor_autosave_failures_total",
                                                     "Reports whose rows could not be appended to the data file"))
    , m_droppedBytes(single<prometheus::Counter>(*m_registry, "kelvor_dropped_bytes_total",
                                                 "Bytes received that never became a frame or a registration"))
    , m_commandOutcomes(*m_registry, "kelvor_command_outcomes_total", "Collector commands by outcome", {"outcome"})
    , m_uiWorstStall(single<prometheus::Gauge>(*m_registry, "kelvor_ui_worst_stall_seconds",
                                               "Longest the station's thread went without running its timers, "
                                               "a stall in progress included"))
    , m_uiStall(single<prometheus::Gauge>(*m_registry, "kelvor_ui_stall_seconds",
                                          "How long the station's thread has now gone without running its timers "
                                          "(0 while it runs)"))
    , m_duplicates(single<prometheus::Counter>(*m_registry, "kelvor_duplicates_total",
                                               "Reports the history store already held"))
    // The names say mqtt, as they did before forwarding had more than one target: the
    // operators' rules use them; the target label tells the sinks apart.
    , m_mqttConnected(*m_registry, "kelvor_mqtt_connected", "1 while the MQTT broker is connected", {"target"})
    , m_mqttOutbox(*m_registry, "kelvor_mqtt_outbox", "Messages waiting for the MQTT broker's acknowledgement", {"target"})
    , m_mqttPublished(*m_registry, "kelvor_mqtt_published_total", "Messages the MQTT broker acknowledged in this run",
                      {"target"})
    , m_alarmState(*m_registry, "kelvor_alarm_state", "1 while the borehole's alarm of the level is raised",
                   {"collector", "channel", "level"})
    , m_alarmEvents(*m_registry, "kelvor_alarm_events_total", "Alarm events by level and kind", {"level", "event"})
{
    // Both reasons from the start, so that a rate over them needs no first drop.
    for (const char* reason : {"unreported", "limit"})
        m_dtusDropped.at({QString::fromLatin1(reason)});
}

// Defined here because Exposer is only forward-declared in the header and unique_ptr needs the
// full type to destroy it; m_exposer is declared after m_registry, so it is destroyed first.
StationMetrics::~StationMetrics() = default; // the exposer stops (joins its threads) before the registry goes

bool StationMetrics::serve(const MetricsAddress& address, QString* error)
{
    // Dropping any earlier exposer frees its port before binding again, and leaves none when this
    // call fails, so port() then gives 0.
    m_exposer.reset();
    // The HTTP library reports a port it cannot bind by throwing; nothing of ours throws on.
    try {
        // A scrape is one short request: a peer that opens a connection and sends nothing holds
        // a worker for the request timeout only, and one of many.
        std::vector<std::string> options{"listening_ports", address.bindText(), "num_threads", kWorkerThreads,
                                         "request_timeout_ms", kRequestTimeoutMs};
        // Without allowed subnets no access list is passed at all, and the server takes every
        // peer.
        if (const std::string acl = address.accessListText(); !acl.empty())
            options.insert(options.end(), {"access_control_list", acl});
        // The options go as name and value pairs in turn.
        m_exposer = std::make_unique<prometheus::Exposer>(std::move(options));
    } catch (const std::exception& e) {
        if (error)
            *error = QStringLiteral("cannot listen on %1: %2")
                         .arg(QString::fromStdString(address.bindText()), QString::fromLocal8Bit(e.what()));
        return false;
    }
    m_exposer->RegisterCollectable(m_registry);
    return true;
}

quint16 StationMetrics::port() const
{
    if (!m_exposer)
        return 0;
    // The first listening port is reported, so a MetricsAddress with port 0 learns here which port
    // it got.
    const std::vector<int> ports = m_exposer->GetListeningPorts();
    return ports.empty() ? 0 : static_cast<quint16>(ports.front());
}

// Three state gauges and the last-report gauge are made at once, but not the report counter, so a
// DTU known only from the history shows no report count until it reports. The pointers lead to
// series the families own and stay valid when m_dtus grows.
StationMetrics::DtuSeries& StationMetrics::dtu(const QString& name)
{
    const auto found = m_dtus.find(name);
    if (found != m_dtus.end())
        return *found;
    DtuSeries& series = m_dtus[name];
    for (size_t i = 0; i < kStates.size(); ++i)
        series.state[i] = &m_dtuState.at({name, dtuStateName(kStates[i])});
    series.lastReport = &m_lastReport.at({name});
    return series;
}

// Exactly one gauge reads 1: Quiet sets online 0, quiet 1, offline 0.
void StationMetrics::setState(DtuSeries& series, DtuState state)
{
    for (size_t i = 0; i < kStates.size(); ++i)
        series.state[i]->Set(kStates[i] == state ? 1 : 0);
}

void StationMetrics::setConnections(int count)
{
    m_connections.Set(count);
}

// Uses find rather than dtu(), so a DTU that only registered gets no series.
void StationMetrics::setDtuState(const QString& name, DtuState state)
{
    const auto found = m_dtus.find(name);
    if (found != m_dtus.end())
        setState(*found, state);
}

// The gauge holds seconds: a report received at 1700000000123 ms sets it to 1700000000.123.
void StationMetrics::countReport(const QString& name, qint64 receivedMs, DtuState state)
{
    DtuSeries& series = dtu(name);
    if (!series.reports)
        series.reports = &m_reports.at({name});
    series.reports->Increment();
    series.lastReport->Set(static_cast<double>(receivedMs) / 1000.0);
    setState(series, state);
}

void StationMetrics::addKnownDtu(const QString& name, qint64 lastReportMs, DtuState state)
{
    DtuSeries& series = dtu(name);
    series.lastReport->Set(static_cast<double>(lastReportMs) / 1000.0);
    setState(series, state);
}

// Every name is counted, even one with no series: three names of which one never reported remove
// two DTUs' series and add 3 to the reason's counter. A reason other than the two made in the
// constructor gets its series here on first use.
void StationMetrics::dropDtus(const QStringList& names, const QString& reason)
{
    for (const QString& name : names) {
        const auto found = m_dtus.constFind(name);
        if (found == m_dtus.constEnd())
            continue; // never reported: it has no series
        for (const DtuState state : kStates)
            m_dtuState.remove({name, dtuStateName(state)});
        m_lastReport.remove({name});
        if (found->reports)
            m_reports.remove({name});
        m_dtus.erase(found);
    }
    m_dtusDropped.at({reason}).Increment(static_cast<double>(names.size()));
}

void StationMetrics::addRows(qint64 rows)
{
    m_rows.Increment(static_cast<double>(rows));
}

void StationMetrics::countAutosaveFailure()
{
    m_autosaveFailures.Increment();
}

void StationMetrics::addDroppedBytes(qint64 bytes)
{
    m_droppedBytes.Increment(static_cast<double>(bytes));
}

void StationMetrics::countCommandOutcome(const QString& outcome)
{
    m_commandOutcomes.at({outcome}).Increment();
}

void StationMetrics::setWorstUiStall(double seconds)
{
    m_uiWorstStall.Set(seconds);
}

void StationMetrics::setUiStall(double seconds)
{
    m_uiStall.Set(seconds);
}

void StationMetrics::addDuplicates(qint64 reports)
{
    m_duplicates.Increment(static_cast<double>(reports));
}

// published is the sink's running total; only its growth is added, as a counter can only rise.
// With 10 seen before and 15 now the counter gains 5; a later 12 adds nothing and leaves 15 as the
// mark.
void StationMetrics::setMqtt(const QString& target, bool connected, qint64 outbox, qint64 published)
{
    m_mqttConnected.at({target}).Set(connected ? 1 : 0);
    m_mqttOutbox.at({target}).Set(static_cast<double>(outbox));
    prometheus::Counter& counter = m_mqttPublished.at({target});
    // A target seen for the first time starts from 0, so its whole first total is added.
    qint64& seen = m_mqttPublishedSeen[target];
    if (published > seen) {
        counter.Increment(static_cast<double>(published - seen));
        seen = published;
    }
}

// The series for a collector, channel and level is made with its first call.
void StationMetrics::setAlarmState(const QString& collector, const QString& channel, const QString& level, bool raised)
{
    m_alarmState.at({collector, channel, level}).Set(raised ? 1 : 0);
}

void StationMetrics::countAlarmEvent(const QString& level, const QString& event)
{
    m_alarmEvents.at({level, event}).Increment();
}

} // namespace kelvor
