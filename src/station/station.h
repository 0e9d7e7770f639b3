#pragma once

#include "measurement/receivedreport.h"
#include "measurement/recorder.h"
#include "platform/clock.h"
#include "platform/moduledir.h"
#include "protocol/dturequest.h"
#include "server/dtuserver.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace kelvor {

// What the station takes from its surroundings. The application passes the real ones;
// tests pass a fixed clock, a temporary data folder and a short reply interval.
struct StationConfig {
    Clock clock = systemClock(); // local time: data-file names and command dates
    // When a report arrived, UTC ms: read for every report, so no local-time work.
    std::function<qint64()> nowUtcMs = &QDateTime::currentMSecsSinceEpoch;
    QString dataDirectory = GetModuleDirectory(); // "Sensor_data" and DTU_PARAMETER.ini live here
    int replyTimeoutMs = 5000;                    // how long a command waits for its reply
    int keepAliveSeconds = 0;                     // idle time before keepalive probes; 0: the system's
    int readPassMs = 20;                          // how long one pass of the event loop reads DTUs
    qsizetype maxUnsavedRows = 1'000'000;         // rows kept for autosave while it fails
    // Where one line per event goes when the station runs with --log; null: no log.
    std::function<void(const QString& line)> log;
};

// The station without a window: the DTU server and what becomes of the reports. The main
// window, the headless service and every later consumer (site view, history, alarms,
// forwarding, metrics) talk to it and hear its signals; none of them reaches further in.
class Station : public QObject {
    Q_OBJECT
public:
    explicit Station(StationConfig config = {}, QObject* parent = nullptr);
    ~Station() override;

    const StationConfig& config() const { return m_config; }
    DtuServer& server() { return m_server; }
    const DtuServer& server() const { return m_server; }
    MeasurementRecorder& recorder() { return m_recorder; }
    const MeasurementRecorder& recorder() const { return m_recorder; }

    // Opens the server on the port; false with the text the operator is shown in failure
    // ("Create socket error！") and the system's reason in reason ("port 8000: Address already
    // in use").
    bool open(int port, QString* failure = nullptr, QString* reason = nullptr);
    void close();
    bool isOpen() const { return m_server.isOpen(); }
    quint16 listeningPort() const { return m_server.listeningPort(); }
    int connectionCount() const { return m_server.connectionCount(); }
    QStringList connectionNames() const { return m_server.connectionNames(); }
    // The DTU that registered or reported last (empty while the server is closed).
    const QString& currentDtu() const { return m_currentDtu; }

    // Sends a command frame to a DTU; its outcome comes through commandOutcome.
    bool sendCommand(const DtuRequest& request) { return m_server.sendCommand(request); }
    bool isWaitingForReply() const { return m_server.isWaitingForReply(); }

signals:
    void openChanged(bool open);
    void connectionOpened(quint64 id, const QString& peer);
    void dtuRegistered(quint64 id, const QString& name);
    void connectionClosed(quint64 id, const QString& name, const QString& reason);
    void currentDtuChanged(const QString& name);
    // A report from a DTU was decoded and its rows shown (reports loaded from files are not).
    void reportReceived(quint64 connectionId, const kelvor::ReceivedReport& report);
    void commandOutcome(const kelvor::DtuRequest& response);
    void autosaveFailing(const QString& warning);
    void autosaveRecovered();
    void textDropped(qint64 bytes); // see DtuServer::textDropped

private:
    void onReportFrame(quint64 id, const QString& dtuName, const QString& frame);
    void setCurrentDtu(const QString& name);
    void logLine(const QString& line) const
    {
        if (m_config.log)
            m_config.log(line);
    }

    StationConfig m_config;
    DtuServer m_server;
    MeasurementRecorder m_recorder;
    QString m_currentDtu;
};

} // namespace kelvor
