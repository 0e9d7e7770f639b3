#pragma once

#include "httpserver.h"
#include "eventhub.h"

#include "alarms/levels.h"
#include "analysis/profile.h"
#include "station/stationtypes.h"

#include <QObject>
#include <QTimer>

#include <map>
#include <memory>
#include <mutex>

namespace kelvor {
class StationServices;
}

namespace kelvor::web {

// What the web view is asked for (the command line's --web options).
struct WebConfig {
    ListenAddress address;
    QString certificateFile; // both: HTTPS
    QString keyFile;
    SessionCheck sessions;   // null: nobody is signed in
    std::function<bool()> hasUsers; // null: someone can log in
    int maxConnections = 256;
    int maxEventClients = 64; // live-event streams, below the connections so that pages still load
};

// What the server's threads read of the station: made on the station's thread, never changed
// once published.
struct WebSnapshot {
    QByteArray dtus;   // the JSON array of /api/v1/dtus
    QByteArray alarms; // the JSON array of /api/v1/alarms
    QByteArray alarmGroups = "[]"; // the JSON array of /api/v1/alarm-groups
    alarms::LevelsFile levels; // in force: the boreholes' bases and chains
    std::map<analysis::Borehole, QString> boreholeAlarms; // the worst level in force; none: absent
    QString historyPath;
};

// The web view of a running station: the HTTP server, the JSON API's route table, and what it
// reads of the services. It lives on the station's thread; it publishes a snapshot of the site
// and the alarms at most every kPublishMs and the live events as they come, so the server's
// threads never make the station wait. Profiles, trends and the list of boreholes are read on
// the server's threads from the history, as the command line reads them.
class WebView : public QObject {
    Q_OBJECT
public:
    static constexpr int kPublishMs = 250;
    static constexpr int kReportGapMs = 1000;  // a borehole's report events at most this often
    static constexpr int kCommentMs = 15'000;  // a live-event stream hears at least this often
    static constexpr int kActionTimeoutMs = 10'000;

    // The history must be kept (services.history() set).
    WebView(StationServices& services, WebConfig config, std::function<void(const QString& line)> log = {},
            QObject* parent = nullptr);
    ~WebView() override;

    // One more line of the route table (the accounts, the actions); before start().
    void addRoute(Route route);
    bool start(QString* error);
    // Ends the live-event streams, then stops the server.
    void stop();
    quint16 port() const { return m_server ? m_server->port() : 0; }
    HttpServer* server() { return m_server.get(); }

    // For a handler that acts: runs action on the station's thread and gives its answer; 503
    // when the station does not take it within kActionTimeoutMs (it is stopping).
    Response act(std::function<Response()> action);
    std::shared_ptr<const WebSnapshot> snapshot() const;

private:
    std::vector<Route> apiRoutes();
    Response dtus(const Request& request) const;
    Response boreholes(const Request& request) const;
    Response analysisRows(const Request& request, bool profile) const;
    Response alarmList(const Request& request) const;
    Response events(const Request& request);
    Response levels(const Request& request) const;
    Response acknowledgeAlarm(const Request& request);
    Response acknowledgeBorehole(const Request& request);
    Response storeBase(const Request& request, bool set);
    Response auditRows(const Request& request) const;

    void markDirty();
    void publish();
    void announceDtus(int before, int after, const std::vector<int>& changedRows);
    void reportArrived(const ReceivedReport& report);
    void flushReports();
    QByteArray dtuJson(int row) const;

    StationServices& m_services;
    WebConfig m_config;
    std::function<void(const QString&)> m_log;
    std::vector<Route> m_extraRoutes;
    std::unique_ptr<HttpServer> m_server;
    EventHub m_hub;
    mutable std::mutex m_snapshotMutex;
    std::shared_ptr<const WebSnapshot> m_snapshot;
    bool m_dirty = true;
    QTimer m_publishTimer;
    QTimer m_reportTimer;
    struct ReportGap {
        qint64 sentMs = 0;
        QByteArray pending; // a report event held back until the gap has passed
    };
    std::map<analysis::Borehole, ReportGap> m_reports;
};

// The CSV of `kelvor profile` or `kelvor trend` as a JSON array of objects: the header's names
// as keys, numbers as the CSV writes them, an empty field null, valid and estimated as
// booleans.
QByteArray csvRowsJson(const QByteArray& csv);

} // namespace kelvor::web
