#pragma once

#include "services/statusmodel.h"

#include "alarms/options.h"
#include "forward/mqttconfig.h"
#include "metrics/metricsaddress.h"
#include "station/station.h"
#include "station/stationtypes.h"

#include <QObject>
#include <QSysInfo>
#include <QString>

#include <memory>
#include <optional>

namespace kelvor {

namespace alarms {
class AlarmSystem;
class SqliteAlarmJournal;
class SqliteNotifierOutbox;
}
namespace analysis {
class ReadingSource;
}

class DtuRegistry;
class ForwardQueue;
class AuditTrail;
class HistoryStore;
class MqttSink;
class StallProbe;
class StationMetrics;

// What the station's services are asked for (the command line's part that concerns them).
struct ServicesConfig {
    QString station = QSysInfo::machineHostName(); // its name (--station), the one it goes by everywhere
    bool history = true;
    QString historyPath; // empty: Sensor_data/history.sqlite in the data folder
    std::optional<qint64> quietAfterMs;
    std::optional<MetricsAddress> metrics;
    alarms::AlarmOptions alarms;
    std::optional<MqttConfig> mqtt;
};

// The station and everything that hears it: the DTU registry, the history, the alarms,
// forwarding to an MQTT broker, the metrics. The one composition root: it owns them, starts
// them in order and stops them in the reverse order, and decides which part hears which
// signal; the parts know the station's interface and the registry, never each other. The
// headless service, the window and the web view all run on it. No widgets.
//
// Status: each service publishes its state into status() (services "history", "alarms",
// "mqtt"), from which the status bar, the log and the metrics read.
class StationServices : public QObject {
    Q_OBJECT
public:
    StationServices(ServicesConfig config, StationConfig stationConfig);
    // Stops as stop() does.
    ~StationServices() override;

    // Opens what the config asks for. A history that cannot be used is reported and the
    // station runs without it; metrics that cannot be served end the start (false, reason).
    bool start(QString* failure);
    // Writes what waits into the history while the journal and the outbox can still add
    // theirs, says "offline" to the broker, closes every service and the DTUs' connections,
    // then tries once more to write the rows that wait for their data file. Gives what could
    // still not be written, and so is lost, as one line for the log ("N rows for <file> and
    // M reports for the history could not be written and are lost"); empty when nothing was
    // lost. Safe to call twice (the second call gives nothing).
    QString stop();

    Station& station() { return m_station; }
    DtuRegistry& registry() { return *m_registry; }
    StatusModel& status() { return m_status; }
    const ServicesConfig& config() const { return m_config; }
    HistoryStore* history() { return m_history.get(); } // null with --no-history or refused
    // Where the history is (or would be); empty with --no-history.
    QString historyPath() const { return m_historyPath; }
    // The audit of what people do (with a history): recorded from any thread.
    AuditTrail* audit() { return m_audit.get(); }
    StationMetrics* metrics() { return m_metrics.get(); }
    alarms::AlarmSystem* alarms() { return m_alarms.get(); }
    // Forwarding (with --mqtt): the queue, and its one sink, the MQTT broker.
    ForwardQueue* forwardQueue() { return m_forward.get(); }
    MqttSink* mqttSink() { return m_mqtt; }

    // The service names of status().
    static QString historyService() { return QStringLiteral("history"); }
    static QString alarmsService() { return QStringLiteral("alarms"); }
    static QString mqttService() { return QStringLiteral("mqtt"); }

signals:
    // A report from a DTU that the history did not already hold (every report without a
    // history), with its history id (0 without one): what alarms, forwarding and the
    // analysis views hear. Duplicates count only as duplicates.
    void reportAccepted(const kelvor::ReceivedReport& report, qint64 id);

private:
    void onReport(quint64 connectionId, const ReceivedReport& report);
    // Counts and logs the DTUs a pass of the registry let go: past its limit, or never
    // reported and gone for the quiet limit.
    void onDtusDropped(const QStringList& names, bool overLimit);
    void startHistory();
    // Takes into the history the reports at the end of the newest data file that it lacks.
    void recoverDataFileTail();
    void startAlarms();
    void startForwarding();
    bool startMetrics(QString* failure);
    // Moves forwarding's outbox into the history once the history can be written.
    void keepOutboxInHistory();
    // Opens the alarm program's outbox in the history once the history can be written, and
    // hands the program what an earlier run left.
    void keepNotificationsInHistory();
    void publishHistoryStatus();
    void publishAlarmStatus();
    void publishMqttStatus();
    void logLine(const QString& line) const;

    ServicesConfig m_config;
    Station m_station;
    StatusModel m_status;
    std::unique_ptr<DtuRegistry> m_registry;
    std::unique_ptr<HistoryStore> m_history;
    QString m_historyPath;
    QString m_historyProblem; // why the history is off or failing; empty while it works
    std::unique_ptr<analysis::ReadingSource> m_alarmReadings;
    std::unique_ptr<alarms::SqliteAlarmJournal> m_journal;
    std::unique_ptr<AuditTrail> m_audit;
    std::unique_ptr<alarms::SqliteNotifierOutbox> m_notifierOutbox; // with a history and --alarm-command
    std::unique_ptr<alarms::AlarmSystem> m_alarms;
    QString m_alarmProblem; // alarms.json refused, a borehole that cannot be judged
    std::unique_ptr<ForwardQueue> m_forward;
    MqttSink* m_mqtt = nullptr; // the queue's
    std::unique_ptr<StationMetrics> m_metrics;
    std::unique_ptr<StallProbe> m_probe;
    bool m_stopped = false;
};

} // namespace kelvor
