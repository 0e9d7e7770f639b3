#pragma once

#include "analysis/profile.h"
#include "app/options.h"
#include "measurement/receivedreport.h"
#include "station/station.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class CKelvorDlg;

namespace kelvor {

namespace alarms {
class AlarmSystem;
class SqliteAlarmJournal;
}
namespace analysis {
class ReadingSource;
}

class HistoryStore;
class MqttForwarder;
class ProfileWindow;
class SiteModel;
class StallProbe;
class StationMetrics;
class TrendWindow;

// The station with everything that listens to it: the site model, the history, the alarms,
// forwarding to an MQTT broker, the metrics. This is the one place that decides which part hears which of the station's
// signals; the parts know the station's interface only, never each other. The headless
// service and the window run the same host.
class StationHost : public QObject {
    Q_OBJECT
public:
    StationHost(const StationOptions& options, StationConfig config);
    ~StationHost() override;

    // Opens what the options ask for. A history that cannot be used is reported and the
    // station runs without it; metrics that cannot be served end the start (false, reason).
    bool start(QString* failure);

    Station& station() { return m_station; }
    SiteModel& site() { return *m_site; }
    HistoryStore* history() { return m_history.get(); } // null with --no-history or refused
    StationMetrics* metrics() { return m_metrics.get(); }
    alarms::AlarmSystem* alarms() { return m_alarms.get(); }
    MqttForwarder* forwarder() { return m_forwarder.get(); }
    QString historyPath() const { return m_historyPath; }
    // What the status bar says about the history; problem when it wants the operator's eye.
    QString historyStatus(bool* problem = nullptr) const;
    QString alarmStatus(bool* problem = nullptr) const;

    // Puts the site view below the list, the history's state into the status bar, and the
    // profile and trend views into the Data Analyst menu.
    void attach(CKelvorDlg& window);

signals:
    // A report from a DTU that the history did not already hold (every report without a
    // history), with its history id (0 without one): what alarms, forwarding and the
    // analysis views hear. Duplicates count only as duplicates.
    void reportAccepted(const kelvor::ReceivedReport& report, qint64 id);
    void historyStatusChanged();
    // The alarms' state changed: levels refused or in force again, alarms raised or cleared.
    void alarmStatusChanged();
    // The broker link, its backlog or its totals changed.
    void forwardingStatusChanged();

private:
    void onReport(quint64 connectionId, const ReceivedReport& report);
    void wireMetrics();
    void startAlarms();
    void startForwarding();
    void openAlarmList(CKelvorDlg& window);
    void openAlarmLevels(CKelvorDlg& window);
    void openAlarmProfile(CKelvorDlg& window, const analysis::Borehole& borehole);
    void openProfile(CKelvorDlg& window);
    void openTrend(CKelvorDlg& window);
    bool ensureReadings(CKelvorDlg& window);
    void logLine(const QString& line) const;

    StationOptions m_options;
    Station m_station;
    std::unique_ptr<SiteModel> m_site;
    std::unique_ptr<HistoryStore> m_history;
    QString m_historyPath;
    QString m_historyProblem; // why the history is off or failing; empty while it works
    std::unique_ptr<analysis::ReadingSource> m_alarmReadings;
    std::unique_ptr<alarms::SqliteAlarmJournal> m_journal;
    std::unique_ptr<alarms::AlarmSystem> m_alarms;
    QString m_alarmProblem; // alarms.json refused, a borehole that cannot be judged
    std::unique_ptr<MqttForwarder> m_forwarder;
    std::unique_ptr<StationMetrics> m_metrics;
    std::unique_ptr<StallProbe> m_probe;
    struct Views;
    std::unique_ptr<Views> m_views;
};

} // namespace kelvor
