#pragma once

#include "metricsaddress.h"
#include "station/stationtypes.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <QHash>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace prometheus {
class Exposer;
}

namespace kelvor {

// A family of labelled series, each made on first use and then found again without building
// its labels: one hash look-up per set or increment. Label values are ours to pass as they
// came (DTU names from the network included): the text format's escaping is the library's.
template <typename Metric>
class LabelledFamily {
public:
    LabelledFamily(prometheus::Registry& registry, const std::string& name, const std::string& help,
                   std::vector<std::string> labelNames)
        : m_family(&prometheus::detail::Builder<Metric>().Name(name).Help(help).Register(registry))
        , m_labelNames(std::move(labelNames))
    {
    }

    // The series with these label values, in the order of the label names.
    Metric& at(const QStringList& values)
    {
        auto found = m_series.constFind(values);
        if (found != m_series.constEnd())
            return *found.value();
        prometheus::Labels labels;
        for (size_t i = 0; i < m_labelNames.size(); ++i)
            labels.emplace(m_labelNames[i], i < size_t(values.size()) ? values[qsizetype(i)].toStdString() : std::string());
        Metric& metric = m_family->Add(labels);
        m_series.insert(values, &metric);
        return metric;
    }
    // Removes the series with these label values, if there is one: no scrape shows it again.
    void remove(const QStringList& values)
    {
        if (Metric* metric = m_series.take(values))
            m_family->Remove(metric);
    }
    qsizetype seriesCount() const { return m_series.size(); }

private:
    prometheus::Family<Metric>* m_family;
    std::vector<std::string> m_labelNames;
    QHash<QStringList, Metric*> m_series;
};

// The station's metrics and their endpoint. Every setter is called on the station's thread,
// but for the stall's, which the stall probe's own thread calls as well; the values are
// atomics that the exposer's HTTP threads read while they serve a scrape.
//
// A DTU has at most five series: three of kelvor_dtu_state, one last report time and one
// report count; 10,000 DTUs make 50,000 series. They are made with its first report (or at
// start for a DTU the history knows), never for a name that only registered, and removed when
// the site lets the DTU go: a stream of names from the network cannot grow a scrape for ever.
class StationMetrics {
public:
    StationMetrics();
    ~StationMetrics();
    StationMetrics(const StationMetrics&) = delete;
    StationMetrics& operator=(const StationMetrics&) = delete;

    // Starts serving /metrics at the address, to the peers it allows. False with the reason
    // in error ("cannot listen on ADDRESS: why") when the address cannot be bound (in use, not
    // ours, no rights).
    bool serve(const MetricsAddress& address, QString* error = nullptr);
    // The port served, 0 when not serving.
    quint16 port() const;

    // For families added later: register them here and they are served with the rest.
    prometheus::Registry& registry() { return *m_registry; }

    void setConnections(int count);
    // The state of a DTU that has reported; nothing for one without series.
    void setDtuState(const QString& dtu, DtuState state);
    // A report from the DTU, received at that time (UTC ms), and the DTU's state after it:
    // counts it and sets its last report; the first report makes the DTU's series.
    void countReport(const QString& dtu, qint64 receivedMs, DtuState state);
    // A DTU known from before (the history store): its series with its state and last report,
    // without counting a report.
    void addKnownDtu(const QString& dtu, qint64 lastReportMs, DtuState state);
    // The site let these DTUs go, for that reason ("unreported", "limit"): their series go,
    // and the drops are counted.
    void dropDtus(const QStringList& dtus, const QString& reason);
    void addRows(qint64 rows);
    void countAutosaveFailure();
    void addDroppedBytes(qint64 bytes);
    void countCommandOutcome(const QString& outcome);
    // The longest stall of the station's thread so far, and the one in progress (0 while it
    // runs): safe on any thread.
    void setWorstUiStall(double seconds);
    void setUiStall(double seconds);
    void addDuplicates(qint64 reports);
    // Forwarding through one sink (its target, "mqtt"): the link, the messages waiting for it,
    // those it acknowledged in this run. The series of a target appear with its first figures.
    void setMqtt(const QString& target, bool connected, qint64 outbox, qint64 published);
    // 1 while the borehole's alarm of that level is raised.
    void setAlarmState(const QString& collector, const QString& channel, const QString& level, bool raised);
    // Alarm events by level and kind (raise, clear, ack).
    void countAlarmEvent(const QString& level, const QString& event);

private:
    struct DtuSeries {
        std::array<prometheus::Gauge*, 3> state{};
        prometheus::Gauge* lastReport = nullptr;
        prometheus::Counter* reports = nullptr;
    };
    // The DTU's series, made on first use.
    DtuSeries& dtu(const QString& name);
    void setState(DtuSeries& series, DtuState state);

    std::shared_ptr<prometheus::Registry> m_registry;
    std::unique_ptr<prometheus::Exposer> m_exposer;

    prometheus::Gauge& m_connections;
    LabelledFamily<prometheus::Gauge> m_dtuState;
    LabelledFamily<prometheus::Gauge> m_lastReport;
    LabelledFamily<prometheus::Counter> m_reports;
    LabelledFamily<prometheus::Counter> m_dtusDropped;
    prometheus::Counter& m_rows;
    prometheus::Counter& m_autosaveFailures;
    prometheus::Counter& m_droppedBytes;
    LabelledFamily<prometheus::Counter> m_commandOutcomes;
    prometheus::Gauge& m_uiWorstStall;
    prometheus::Gauge& m_uiStall;
    prometheus::Counter& m_duplicates;
    LabelledFamily<prometheus::Gauge> m_mqttConnected;
    LabelledFamily<prometheus::Gauge> m_mqttOutbox;
    LabelledFamily<prometheus::Counter> m_mqttPublished;
    QHash<QString, qint64> m_mqttPublishedSeen; // by target
    LabelledFamily<prometheus::Gauge> m_alarmState;
    LabelledFamily<prometheus::Counter> m_alarmEvents;

    QHash<QString, DtuSeries> m_dtus;
};

} // namespace kelvor
