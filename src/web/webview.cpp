/*
 * Serves the station's web view: it builds the route table of JSON API handlers and pages for an
 * HttpServer, and feeds the live-event stream. On the station's thread, signals from the DTU
 * registry, accepted reports and the alarm engine mark the view dirty. A timer then rebuilds an
 * immutable WebSnapshot (DTU rows, alarm rows, groups, levels, worst alarm per borehole) and swaps
 * it in under a mutex, so handlers on the server's threads read it without waiting on the station.
 * Profiles, trends, borehole lists and the audit log are read from the history file on the calling
 * thread instead. Handlers that change state pass a closure to act(), which runs it on the
 * station's thread and waits for the answer.
 */
#include "webview.h"

#include "alarms/alarmgroups.h"
#include "alarms/alarmjson.h"
#include "history/audit.h"
#include "alarms/alarmsystem.h"
#include "alarms/basebook.h"
#include "analysis/commandline.h"
#include "analysis/historysource.h"
#include "platform/isotime.h"
#include "services/boreholelist.h"
#include "services/stationservices.h"
#include "site/dturegistry.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <future>

namespace kelvor::web {

namespace {

// A zero time is taken as never set and becomes null, so the API never shows the epoch as a real
// time.
QJsonValue timeValue(qint64 ms)
{
    return ms == 0 ? QJsonValue() : QJsonValue(isoTime(ms, IsoZone::Local, IsoPrecision::MillisecondsWhenAny));
}

// Empty text becomes null rather than "", so a client tests one case for absent.
QJsonValue textValue(const QString& text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// Any value analysis::isKnown rejects becomes null, so an unknown reading is absent rather than a
// number.
QJsonValue numberValue(double value)
{
    return analysis::isKnown(value) ? QJsonValue(value) : QJsonValue();
}

// Only an array or an object is expected; anything else goes through toObject and comes out as
// "{}".
QByteArray compact(const QJsonValue& value)
{
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// Gets a quoted, escaped JSON string by writing a one-element array and stripping its brackets:
// the text a,b"c becomes ["a,b\"c"], then "a,b\"c". The bytes are read as UTF-8.
QByteArray jsonString(const QByteArray& text)
{
    const QByteArray array = QJsonDocument(QJsonArray{QString::fromUtf8(text)}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// A time given to the API; a malformed one is an error, not "now".
bool readTime(const Request& request, const QString& name, std::optional<qint64>* out, QString* error)
{
    // An absent parameter is not an error: out stays empty and the caller uses its default.
    const std::optional<QString> text = request.queryValue(name);
    if (!text)
        return true;
    *out = parseIsoTime(*text);
    if (!*out)
        *error = QStringLiteral("%1: \"%2\" is not an ISO 8601 time").arg(name, *text);
    // True only when the time parsed; on failure out is left empty and error holds the reason.
    return out->has_value();
}

// The profile or trend a request asks for, as `kelvor profile` and `kelvor trend` read their
// options; nothing with the reason when it asks for something malformed.
std::optional<analysis::AnalysisRequest> analysisRequest(const Request& request, bool profile, QString* error)
{
    // Any option the request does not give keeps AnalysisRequest's default.
    analysis::AnalysisRequest r;
    r.command = profile ? analysis::AnalysisCommand::Profile : analysis::AnalysisCommand::Trend;
    const std::optional<QString> collector = request.queryValue(QStringLiteral("collector"));
    const std::optional<QString> channel = request.queryValue(QStringLiteral("channel"));
    // An empty value counts as missing, so "collector=&channel=1" fails here with the same
    // message.
    if (!collector || !channel || collector->isEmpty() || channel->isEmpty()) {
        *error = QStringLiteral("collector and channel are required");
        return std::nullopt;
    }
    r.borehole = {*collector, *channel};
    // base accepts only the word absolute or an ISO time; any other value stops the request
    // instead of being ignored.
    if (const std::optional<QString> base = request.queryValue(QStringLiteral("base"))) {
        if (*base == QLatin1String("absolute")) {
            r.base = analysis::BaseChoice::Absolute;
        } else if (const std::optional<qint64> at = parseIsoTime(*base)) {
            r.base = analysis::BaseChoice::At;
            r.baseAt = *at;
        } else {
            *error = QStringLiteral("base: \"%1\" is neither an ISO 8601 time nor absolute").arg(*base);
            return std::nullopt;
        }
    }
    if (const std::optional<QString> fixed = request.queryValue(QStringLiteral("fixed"))) {
        if (*fixed == QLatin1String("bottom") || *fixed == QLatin1String("top")) {
            r.fixedEnd = *fixed == QLatin1String("top") ? analysis::FixedEnd::Top : analysis::FixedEnd::Bottom;
        } else {
            *error = QStringLiteral("fixed: bottom or top, not \"%1\"").arg(*fixed);
            return std::nullopt;
        }
    }
    if (const std::optional<QString> reverse = request.queryValue(QStringLiteral("reverse"))) {
        // Only the exact strings 0 and 1 are accepted; "true" or "yes" are rejected.
        if (*reverse != QLatin1String("0") && *reverse != QLatin1String("1")) {
            *error = QStringLiteral("reverse: 0 or 1, not \"%1\"").arg(*reverse);
            return std::nullopt;
        }
        r.reverse = *reverse == QLatin1String("1");
    }
    // As the command line's --gaps: estimate (the default) or none, today's strict rule.
    if (const std::optional<QString> gaps = request.queryValue(QStringLiteral("gaps"))) {
        if (*gaps != QLatin1String("none") && *gaps != QLatin1String("estimate")) {
            *error = QStringLiteral("gaps: estimate or none, not \"%1\"").arg(*gaps);
            return std::nullopt;
        }
        r.gaps = *gaps == QLatin1String("none") ? analysis::Gaps::None : analysis::Gaps::Estimate;
    }
    std::optional<qint64> at, from, to;
    // A profile reads only "at" of the time options; sensor, from, to and rate_window are never
    // looked at for it.
    if (profile) {
        if (!readTime(request, QStringLiteral("at"), &at, error))
            return std::nullopt;
        r.at = at.value_or(analysis::kLatest);
        return r;
    }
    bool ok = false;
    // A missing sensor reads as an empty string, which toInt rejects, so it fails like
    // "sensor=abc"; "sensor=0" parses and passes.
    r.sensor = request.queryValue(QStringLiteral("sensor")).value_or(QString()).toInt(&ok);
    if (!ok) {
        *error = QStringLiteral("sensor: a sensor number is required");
        return std::nullopt;
    }
    if (!readTime(request, QStringLiteral("from"), &from, error) || !readTime(request, QStringLiteral("to"), &to, error))
        return std::nullopt;
    // from and to default to the earliest and latest the history holds, so no range means the
    // whole history.
    r.from = from.value_or(analysis::kEarliest);
    r.to = to.value_or(analysis::kLatest);
    if (const std::optional<QString> window = request.queryValue(QStringLiteral("rate_window"))) {
        // As --rate-window: each row's rates over the hours that end with it.
        const double hours = window->toDouble(&ok);
        // !(hours > 0) rejects zero, negatives and NaN alike; 87600 hours is ten years of 365
        // days.
        if (!ok || !(hours > 0) || hours > 87600) {
            *error = QStringLiteral("rate_window: hours above 0 (up to 87600), not \"%1\"").arg(*window);
            return std::nullopt;
        }
        // Hours become rounded milliseconds: rate_window=1.5 gives 5,400,000.
        r.rateWindowMs = qint64(std::llround(hours * 3'600'000.0));
    }
    // Checked after the defaults are filled in, so a lone from or to is compared with kLatest or
    // kEarliest.
    if (r.from > r.to) {
        *error = QStringLiteral("from lies after to");
        return std::nullopt;
    }
    return r;
}

// The history as the command line reads it, on the calling thread: its readings and the
// bases of alarms.json (those in force at the station) and of the history.
struct HistoryView {
    analysis::HistoryReadingSource source;
    std::unique_ptr<alarms::BaseBook> bases;

    // The order matters: the BaseBook is built on the open source, takes the snapshot's levels,
    // then reads its bases from the history file. The first failure returns false with error set,
    // and bases stays null if the source failed to open.
    bool open(const WebSnapshot& snapshot, QString* error)
    {
        if (!source.open(snapshot.historyPath, error))
            return false;
        bases = std::make_unique<alarms::BaseBook>(source, systemClock());
        bases->setLevels(snapshot.levels);
        return bases->useFile(snapshot.historyPath, error);
    }
};

} // namespace

// Splits on newlines and commas with no CSV quoting. Example: "time,value,valid\nx,2.50,1\n" gives
// [{"time":"x","value":2.50,"valid":true}]. An empty input or a header alone gives "[]".
QByteArray csvRowsJson(const QByteArray& csv)
{
    QList<QByteArray> lines = csv.split('\n');
    // The CSV ends with a newline, which leaves an empty last piece that must not become a row.
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    if (lines.isEmpty())
        return "[]";
    const QList<QByteArray> names = lines.front().split(',');
    QByteArray out = "[";
    bool first = true;
    for (qsizetype l = 1; l < lines.size(); ++l) {
        const QList<QByteArray> fields = lines[l].split(',');
        out += first ? "{" : ",{";
        first = false;
        for (qsizetype i = 0; i < names.size(); ++i) {
            const QByteArray& name = names[i];
            // A short row's missing fields read as empty and become null; fields past the header's
            // names are dropped.
            const QByteArray field = fields.value(i);
            out += (i ? ",\"" : "\"") + name + "\":";
            bool number = false;
            // The parse only decides whether the field is a number; the field is written out as
            // the CSV has it, so 2.50 stays 2.50.
            field.toDouble(&number);
            // Order of the tests: empty first, then the two flag columns, then numbers; time is
            // always a string, even when it parses as a number.
            if (field.isEmpty())
                out += "null";
            else if (name == "valid" || name == "estimated")
                out += field == "1" ? "true" : "false";
            else if (number && name != "time")
                out += field; // as the CSV writes it
            else
                out += jsonString(field);
        }
        out += '}';
    }
    return out + ']';
}

WebView::WebView(StationServices& services, WebConfig config, std::function<void(const QString&)> log, QObject* parent)
    : QObject(parent)
    , m_services(services)
    , m_config(std::move(config))
    , m_log(std::move(log))
    , m_hub(m_config.maxEventClients)
{
    // The timer only rebuilds when something marked the view dirty, so a burst of signals costs
    // one publish per kPublishMs.
    m_publishTimer.setInterval(kPublishMs);
    connect(&m_publishTimer, &QTimer::timeout, this, [this] {
        if (m_dirty)
            publish();
    });
    // The report timer ticks at a quarter of the gap (250 ms), so a held-back report goes out at
    // most about 250 ms after its gap ends.
    m_reportTimer.setInterval(kReportGapMs / 4);
    connect(&m_reportTimer, &QTimer::timeout, this, &WebView::flushReports);

    DtuRegistry& registry = services.registry();
    connect(&registry, &DtuRegistry::changesAnnounced, this,
            [this](int before, int after, const std::vector<int>& changed, quint32) { announceDtus(before, after, changed); });
    connect(&registry, &DtuRegistry::recordsRemoved, this, &WebView::markDirty);
    connect(&registry, &DtuRegistry::dayChanged, this, &WebView::markDirty);
    connect(&services, &StationServices::reportAccepted, this,
            [this](const ReceivedReport& report, qint64) { reportArrived(report); });
    // The alarm connections are made only when the station has an alarm system. Each alarm event
    // goes out live at once, while the snapshot catches up on the next publish.
    if (alarms::AlarmSystem* alarms = services.alarms()) {
        connect(&alarms->engine(), &alarms::AlarmEngine::alarmEvent, this, [this](const alarms::AlarmEvent& event) {
            m_hub.publish("alarm", alarmEventJson(event));
            markDirty();
        });
        connect(&alarms->engine(), &alarms::AlarmEngine::restored, this, &WebView::markDirty);
        connect(&alarms->engine(), &alarms::AlarmEngine::boreholeLevelChanged, this, &WebView::markDirty);
        connect(&alarms->watcher(), &alarms::LevelsWatcher::levelsChanged, this, &WebView::markDirty);
    }
}

WebView::~WebView()
{
    // Called from the destructor as well, so the streams and the server end before the members
    // they use are destroyed.
    stop();
}

void WebView::addRoute(Route route)
{
    // Routes count only when start() builds the server from apiRoutes(); a route added after
    // start() is never served.
    m_extraRoutes.push_back(std::move(route));
}

std::vector<Route> WebView::apiRoutes()
{
    // The route table: one line per route. Handlers run on the server's threads.
    std::vector<Route> routes = {
        {"GET", "/api/v1/dtus", Role::Viewer, [this](const Request& r) { return dtus(r); }},
        {"GET", "/api/v1/boreholes", Role::Viewer, [this](const Request& r) { return boreholes(r); }},
        {"GET", "/api/v1/profile", Role::Viewer, [this](const Request& r) { return analysisRows(r, true); }},
        {"GET", "/api/v1/trend", Role::Viewer, [this](const Request& r) { return analysisRows(r, false); }},
        {"GET", "/api/v1/alarms", Role::Viewer, [this](const Request& r) { return alarmList(r); }},
        {"GET", "/api/v1/events", Role::Viewer, [this](const Request& r) { return events(r); }},
        {"GET", "/api/v1/alarm-groups", Role::Viewer, [this](const Request&) { return Response::json(snapshot()->alarmGroups); }},
        {"GET", "/api/v1/levels", Role::Viewer, [this](const Request& r) { return levels(r); }},
        {"POST", "/api/v1/alarms/*/ack", Role::Operator, [this](const Request& r) { return acknowledgeAlarm(r); }},
        {"POST", "/api/v1/boreholes/*/*/ack", Role::Operator, [this](const Request& r) { return acknowledgeBorehole(r); }},
        {"POST", "/api/v1/boreholes/*/*/base", Role::Operator, [this](const Request& r) { return storeBase(r, true); }},
        {"DELETE", "/api/v1/boreholes/*/*/base", Role::Operator, [this](const Request& r) { return storeBase(r, false); }},
        {"GET", "/api/v1/audit", Role::Admin, [this](const Request& r) { return auditRows(r); }},
        // The pages, for a session (else to the log-in form); the scripts and styles they load
        // come from /static/.
        {"GET", "/", Role::Viewer, [](const Request&) { return HttpServer::resource("static/index.html"); }},
        {"GET", "/alarms", Role::Viewer, [](const Request&) { return HttpServer::resource("static/alarms.html"); }},
        {"GET", "/borehole/*/*", Role::Viewer, [](const Request&) { return HttpServer::resource("static/borehole.html"); }},
    };
    // The extra routes go after the built-in ones.
    routes.insert(routes.end(), m_extraRoutes.begin(), m_extraRoutes.end());
    return routes;
}

bool WebView::start(QString* error)
{
    // Published before the server exists, so every handler's snapshot() already finds one.
    publish();
    m_server = std::make_unique<HttpServer>(apiRoutes());
    ServerConfig config;
    config.address = m_config.address;
    config.certificateFile = m_config.certificateFile;
    config.keyFile = m_config.keyFile;
    config.sessions = m_config.sessions;
    config.hasUsers = m_config.hasUsers;
    config.log = m_log;
    config.maxConnections = m_config.maxConnections;
    // On failure the server is dropped and the timers are never started, so port() returns 0.
    if (!m_server->start(config, error)) {
        m_server.reset();
        return false;
    }
    m_publishTimer.start();
    m_reportTimer.start();
    return true;
}

void WebView::stop()
{
    m_publishTimer.stop();
    m_reportTimer.stop();
    m_hub.close();
    // Stop can run twice (once explicitly, once from the destructor); the reset server makes the
    // second call skip this block.
    if (m_server) {
        m_server->stop();
        m_server.reset();
    }
}

Response WebView::act(std::function<Response()> action)
{
    // The promise is shared so the queued closure keeps it alive; after a timeout that closure may
    // still run later and fill a promise nobody reads.
    auto promise = std::make_shared<std::promise<Response>>();
    std::future<Response> answer = promise->get_future();
    QMetaObject::invokeMethod(
        this, [promise, action = std::move(action)] { promise->set_value(action()); }, Qt::QueuedConnection);
    // Must be called from a thread other than this object's: the queued call cannot run while this
    // thread blocks here, so a call from the station's thread would always time out with 503.
    if (answer.wait_for(std::chrono::milliseconds(kActionTimeoutMs)) != std::future_status::ready)
        return Response::error(503, QStringLiteral("the station did not take the action"));
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return Response::error(503, QStringLiteral("the station is stopping"));
    }
}

std::shared_ptr<const WebSnapshot> WebView::snapshot() const
{
    // Only the pointer is copied under the lock. A reader keeps its snapshot alive even after the
    // next publish replaces it.
    std::lock_guard lock(m_snapshotMutex);
    return m_snapshot;
}

void WebView::markDirty()
{
    // Only sets the flag; the publish timer does the rebuild, on the station's thread.
    m_dirty = true;
}

QByteArray WebView::dtuJson(int row) const
{
    const DtuRegistry& registry = m_services.registry();
    const DtuRecord& r = registry.at(row);
    // A connection of 0 means no connection, so connected_since is null then.
    const bool connected = r.connection != 0;
    // A negative sensor count means no report has given one yet, so sensors and failed are null
    // rather than 0.
    const bool reported = r.sensorsTotal >= 0;
    return compact(QJsonObject{
        {QStringLiteral("dtu"), r.name},
        {QStringLiteral("state"), dtuStateName(r.state)},
        {QStringLiteral("peer"), textValue(r.peer)},
        {QStringLiteral("connected_since"), connected ? timeValue(r.connectedSinceMs) : QJsonValue()},
        {QStringLiteral("last_report"), timeValue(r.lastReportMs)},
        {QStringLiteral("reports_today"), r.reportsOn(registry.today())},
        {QStringLiteral("reconnects_today"), r.reconnectsOn(registry.today())},
        {QStringLiteral("collector"), textValue(r.collector)},
        {QStringLiteral("channel"), textValue(r.channel)},
        {QStringLiteral("sensors"), reported ? QJsonValue(int(r.sensorsTotal)) : QJsonValue()},
        {QStringLiteral("failed"), reported ? QJsonValue(int(r.sensorsFailed)) : QJsonValue()},
        {QStringLiteral("alarm"), r.alarm.isEmpty() ? QStringLiteral("none") : r.alarm},
    });
}

void WebView::publish()
{
    // Cleared up front because start() also calls publish directly, not only the timer.
    m_dirty = false;
    auto next = std::make_shared<WebSnapshot>();
    next->historyPath = m_services.historyPath();

    const DtuRegistry& registry = m_services.registry();
    QByteArray dtus = "[";
    // Only announced rows are listed, and unnamed ones are skipped; a comma is added only once
    // something follows the opening bracket.
    for (int row = 0; row < registry.announced(); ++row) {
        if (registry.at(row).unnamed)
            continue;
        if (dtus.size() > 1)
            dtus += ',';
        dtus += dtuJson(row);
    }
    next->dtus = dtus + ']';

    QJsonArray alarmRows;
    // Without an alarm system, levels stays default, alarmGroups keeps its "[]" and alarms is
    // written from an empty array as "[]".
    if (alarms::AlarmSystem* system = m_services.alarms()) {
        const alarms::AlarmEngine& engine = system->engine();
        next->levels = engine.levels();
        QJsonArray groupRows;
        for (const alarms::AlarmGroup& group : system->groups().groups()) {
            groupRows.append(alarms::groupJson(group));
            for (const alarms::AlarmMember& member : group.members) {
                const alarms::ActiveAlarm& a = member.alarm;
                // Cleared takes precedence: a cleared alarm that was acknowledged reports as
                // cleared.
                const QString state = member.cleared ? QStringLiteral("cleared")
                    : a.acknowledged                 ? QStringLiteral("acknowledged")
                                                     : QStringLiteral("raised");
                alarmRows.append(QJsonObject{
                    {QStringLiteral("id"), QJsonValue(qint64(a.id))},
                    {QStringLiteral("raised"), timeValue(a.raisedMs)},
                    {QStringLiteral("collector"), a.key.borehole.collector},
                    {QStringLiteral("channel"), a.key.borehole.channel},
                    {QStringLiteral("sensor"), a.sensor > 0 ? QJsonValue(a.sensor) : QJsonValue()},
                    {QStringLiteral("depth_m"), numberValue(a.depthM)},
                    {QStringLiteral("quantity"), textValue(alarms::quantityName(a.key.quantity))},
                    {QStringLiteral("level"), alarms::levelName(a.key)},
                    {QStringLiteral("value"), numberValue(a.value)},
                    {QStringLiteral("limit"), numberValue(a.limit)},
                    {QStringLiteral("state"), state},
                    {QStringLiteral("acknowledged_by"), a.acknowledged ? textValue(a.operatorName) : QJsonValue()},
                    {QStringLiteral("comment"), a.acknowledged ? textValue(a.comment) : QJsonValue()},
                    {QStringLiteral("cleared"), member.cleared ? timeValue(member.clearedMs) : QJsonValue()},
                });
            }
            // Only groups that are not cleared enter boreholeAlarms; a borehole absent from the
            // map shows "none" in the borehole list.
            if (group.state != alarms::GroupState::Cleared) {
                if (const std::optional<alarms::AlarmLevel> level = engine.highestLevel(group.borehole))
                    next->boreholeAlarms[group.borehole] = level->name;
            }
        }
        next->alarmGroups = compact(groupRows);
    }
    next->alarms = compact(alarmRows);

    // The lock covers only the swap; all JSON is built before it, so readers never wait on that
    // work.
    std::lock_guard lock(m_snapshotMutex);
    m_snapshot = std::move(next);
}

void WebView::announceDtus(int before, int after, const std::vector<int>& changedRows)
{
    markDirty();
    // The view is still marked dirty first; only the live JSON is skipped when no stream is open.
    if (m_hub.clients() == 0)
        return; // nobody listens: no JSON made on the station's thread
    const DtuRegistry& registry = m_services.registry();
    const auto tell = [&](int row) {
        // Rows are checked against the registry's size and unnamed rows skipped; a row that is
        // both changed and new is published twice.
        if (row < registry.size() && !registry.at(row).unnamed)
            m_hub.publish("dtu", dtuJson(row));
    };
    for (int row : changedRows)
        tell(row);
    for (int row = before; row < after; ++row)
        tell(row);
}

void WebView::reportArrived(const ReceivedReport& report)
{
    if (m_hub.clients() == 0)
        return;
    const QByteArray json = compact(QJsonObject{
        {QStringLiteral("collector"), report.report.collector},
        {QStringLiteral("channel"), report.report.channel},
        {QStringLiteral("dtu"), report.dtu},
        {QStringLiteral("time"), timeValue(report.receivedMs)},
    });
    // Reports are throttled per borehole; a new entry has sentMs 0, so a borehole's first report
    // always goes out at once.
    ReportGap& gap = m_reports[analysis::boreholeOf(report.report)];
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // With kReportGapMs 1000: reports at 0, 300 and 700 ms give one event at 0; the 700 one
    // replaces the 300 one and goes out at the first flush at or after 1000.
    if (now - gap.sentMs >= kReportGapMs) {
        gap.sentMs = now;
        gap.pending.clear();
        m_hub.publish("report", json);
    } else {
        gap.pending = json; // the newest goes once the gap has passed
    }
}

void WebView::flushReports()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = m_reports.begin(); it != m_reports.end();) {
        ReportGap& gap = it->second;
        if (!gap.pending.isEmpty() && now - gap.sentMs >= kReportGapMs) {
            gap.sentMs = now;
            m_hub.publish("report", gap.pending);
            gap.pending.clear();
        }
        // A borehole quiet for a while needs no entry.
        it = gap.pending.isEmpty() && now - gap.sentMs >= kReportGapMs ? m_reports.erase(it) : std::next(it);
    }
}

Response WebView::dtus(const Request&) const
{
    // Served straight from the snapshot, with no work per request.
    return Response::json(snapshot()->dtus);
}

Response WebView::alarmList(const Request&) const
{
    return Response::json(snapshot()->alarms);
}

Response WebView::boreholes(const Request&) const
{
    // One snapshot serves the whole request, so the history path and the alarms in force come from
    // the same publish.
    const std::shared_ptr<const WebSnapshot> state = snapshot();
    HistoryView history;
    QString error;
    // The history is opened anew on each request, on the server's thread; failing to open it is a
    // 503.
    if (!history.open(*state, &error))
        return Response::error(503, error);
    // The rows of `kelvor boreholes`; the alarm as the station has it in force now.
    QJsonArray list;
    // The empty third argument means no filter: every borehole of the history is listed.
    for (const BoreholeRow& row : boreholeRows(history.source, *history.bases, {})) {
        const auto alarm = state->boreholeAlarms.find(row.borehole);
        list.append(QJsonObject{
            {QStringLiteral("collector"), row.borehole.collector},
            {QStringLiteral("channel"), row.borehole.channel},
            {QStringLiteral("sensors"), row.sensors > 0 ? QJsonValue(row.sensors) : QJsonValue()},
            {QStringLiteral("first"), timeValue(row.firstMs)},
            {QStringLiteral("last"), timeValue(row.lastMs)},
            {QStringLiteral("reports"), row.reports},
            {QStringLiteral("base"), row.base.report ? timeValue(row.base.report->receivedMs) : QJsonValue()},
            {QStringLiteral("base_source"), analysis::baseOriginName(row.base.origin)},
            {QStringLiteral("alarm"), alarm == state->boreholeAlarms.end() ? QStringLiteral("none") : alarm->second},
        });
    }
    return Response::json(compact(list));
}

Response WebView::analysisRows(const Request& request, bool profile) const
{
    QString error;
    // Status codes by stage: 400 for a malformed request, 503 when the history will not open, 404
    // when the analysis finds nothing.
    const std::optional<analysis::AnalysisRequest> asked = analysisRequest(request, profile, &error);
    if (!asked)
        return Response::error(400, error);
    const std::shared_ptr<const WebSnapshot> state = snapshot();
    HistoryView history;
    if (!history.open(*state, &error))
        return Response::error(503, error);
    const std::optional<analysis::AnalysisResult> result
        = analysis::analyse(*asked, history.source, history.bases->setupOf(asked->borehole), &error);
    if (!result)
        return Response::error(404, error);
    const QByteArray rows = csvRowsJson(result->csv);
    if (!profile)
        return Response::json("{\"rows\":" + rows + '}');
    QJsonObject head{
        {QStringLiteral("collector"), asked->borehole.collector},
        {QStringLiteral("channel"), asked->borehole.channel},
        {QStringLiteral("at"), timeValue(result->atMs)},
        {QStringLiteral("base"), result->baseMs ? timeValue(*result->baseMs) : QJsonValue()},
        {QStringLiteral("base_source"),
         result->baseOrigin ? QJsonValue(analysis::baseOriginName(*result->baseOrigin))
         : result->baseMs   ? QJsonValue(QStringLiteral("asked"))
                            : QJsonValue()},
        {QStringLiteral("fixed"),
         result->chain.fixedEnd == analysis::FixedEnd::Top ? QStringLiteral("top") : QStringLiteral("bottom")},
    };
    QByteArray body = compact(head);
    // Drops head's closing brace to splice in the rows: {"at":…} becomes {"at":…,"rows":[…]}. This
    // relies on head never being empty, so a comma always fits.
    body.chop(1);
    return Response::json(body + ",\"rows\":" + rows + '}');
}

Response WebView::events(const Request&)
{
    quint64 cursor = 0;
    // A join refused past maxEventClients gives 503 before any stream starts.
    if (!m_hub.join(&cursor))
        return Response::error(503, QStringLiteral("too many live-event streams"));
    Response r;
    r.contentType = "text/event-stream; charset=utf-8";
    // Runs later on a server thread and holds the connection until a write fails or the hub ends;
    // cursor is captured mutable because wait advances it.
    r.stream = [this, cursor](Stream& stream) mutable {
        struct Leave {
            EventHub& hub;
            ~Leave() { hub.leave(); }
        } leave{m_hub};
        if (!stream.write(": live events of the station\n\n"))
            return;
        for (;;) {
            const std::optional<QByteArray> text = m_hub.wait(&cursor, std::chrono::milliseconds(kCommentMs));
            // No text ends the stream; an empty text is written as an SSE comment so the client
            // hears something at least every kCommentMs.
            if (!text || !stream.write(text->isEmpty() ? QByteArray(":\n\n") : *text))
                return;
        }
    };
    return r;
}

namespace {

// The comment of an acknowledgement: {"comment":"…"}, or no body at all.
std::optional<QString> commentOf(const Request& request)
{
    // An empty or whitespace-only body is a valid acknowledgement with an empty comment.
    if (request.body.trimmed().isEmpty())
        return QString();
    const QJsonDocument doc = QJsonDocument::fromJson(request.body);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue comment = doc.object().value(QStringLiteral("comment"));
    // A missing comment gives an empty string, while a non-string one is rejected: {} is fine,
    // {"comment":5} is a 400.
    if (!comment.isUndefined() && !comment.isString())
        return std::nullopt;
    return comment.toString();
}

} // namespace

Response WebView::levels(const Request& request) const
{
    // A missing collector or channel reads as empty; a borehole with no entry in the levels file
    // gets 200 with an empty limits array.
    const analysis::Borehole b{request.queryValue(QStringLiteral("collector")).value_or(QString()),
                               request.queryValue(QStringLiteral("channel")).value_or(QString())};
    const std::shared_ptr<const WebSnapshot> state = snapshot();
    QJsonArray limits;
    for (const alarms::BoreholeLevels& levels : state->levels.boreholes) {
        if (levels.borehole != b)
            continue;
        // Every quantity and severity pair is tried, and pairs with no limit are skipped.
        for (int q = 0; q < alarms::kQuantityCount; ++q) {
            for (int v = 0; v < alarms::kSeverityCount; ++v) {
                const std::optional<double> limit = levels.limit(alarms::Quantity(q), alarms::Severity(v));
                if (!limit)
                    continue;
                limits.append(QJsonObject{{QStringLiteral("quantity"), alarms::quantityName(alarms::Quantity(q))},
                                          {QStringLiteral("level"), alarms::severityName(alarms::Severity(v))},
                                          {QStringLiteral("limit_mm"), *limit}});
            }
        }
    }
    return Response::json(compact(QJsonObject{{QStringLiteral("collector"), b.collector},
                                              {QStringLiteral("channel"), b.channel},
                                              {QStringLiteral("limits"), limits}}));
}

Response WebView::acknowledgeAlarm(const Request& request)
{
    bool ok = false;
    // A bad id is only acted on inside the closure (404), so a bad body is reported first, as 400.
    const quint64 id = request.captures.value(0).toULongLong(&ok);
    const std::optional<QString> comment = commentOf(request);
    if (!comment)
        return Response::error(400, QStringLiteral("the body must be {\"comment\":\"…\"}"));
    // User and address are copied into the closure because it may run after a timeout, once this
    // request is gone.
    const QString user = request.session->user;
    const QString address = request.remoteAddress;
    return act([this, ok, id, comment = *comment, user, address]() -> Response {
        alarms::AlarmSystem* system = m_services.alarms();
        if (!system || !ok)
            return Response::error(404, QStringLiteral("no such alarm"));
        const alarms::AlarmMember* member = nullptr;
        // The first group holding the id wins; later groups are not searched once it is found.
        for (const alarms::AlarmGroup& g : system->groups().groups())
            if (!member)
                member = g.member(id);
        if (!member)
            return Response::error(404, QStringLiteral("no such alarm"));
        // Cleared or already acknowledged alarms get 409 before the engine is asked.
        if (member->cleared || member->alarm.acknowledged)
            return Response::error(409, QStringLiteral("the alarm is not raised"));
        QString error;
        if (!system->engine().acknowledge(id, user, comment, &error))
            return Response::error(409, error);
        // Recorded only after the acknowledgement succeeded, and only when the station keeps an
        // audit trail.
        if (AuditTrail* audit = m_services.audit())
            audit->record({QDateTime::currentMSecsSinceEpoch(), user, address, QString(audit::kAck),
                           QStringLiteral("alarm %1").arg(id)});
        Response done;
        // 204 carries no body.
        done.status = 204;
        return done;
    });
}

Response WebView::acknowledgeBorehole(const Request& request)
{
    const analysis::Borehole b{request.captures.value(0), request.captures.value(1)};
    const std::optional<QString> comment = commentOf(request);
    if (!comment)
        return Response::error(400, QStringLiteral("the body must be {\"comment\":\"…\"}"));
    const QString user = request.session->user;
    const QString address = request.remoteAddress;
    return act([this, b, comment = *comment, user, address]() -> Response {
        alarms::AlarmSystem* system = m_services.alarms();
        // No alarm system and no group for the borehole give the same 404.
        const alarms::AlarmGroup* group = system ? system->groups().groupOf(b) : nullptr;
        if (!group)
            return Response::error(404, QStringLiteral("no alarm of that borehole"));
        QString error;
        const int acknowledged = system->engine().acknowledgeBoreholes({b}, user, comment, &error);
        // A count of 0 is a 409, with the engine's reason when it gave one.
        if (acknowledged == 0)
            return Response::error(409, error.isEmpty() ? QStringLiteral("no alarm of that borehole is raised") : error);
        if (AuditTrail* audit = m_services.audit())
            audit->record({QDateTime::currentMSecsSinceEpoch(), user, address, QString(audit::kAck),
                           QStringLiteral("borehole %1/%2: %3 alarms").arg(b.collector, b.channel).arg(acknowledged)});
        Response done;
        done.status = 204;
        return done;
    });
}

Response WebView::storeBase(const Request& request, bool set)
{
    const analysis::Borehole b{request.captures.value(0), request.captures.value(1)};
    std::optional<qint64> at;
    // POST needs an object body whose "at" parses; DELETE leaves at empty, which storeBase takes
    // as clearing the base.
    if (set) {
        const QJsonDocument doc = QJsonDocument::fromJson(request.body);
        at = doc.isObject() ? parseIsoTime(doc.object().value(QStringLiteral("at")).toString()) : std::nullopt;
        if (!at)
            return Response::error(400, QStringLiteral("the body must be {\"at\":\"<ISO 8601 time>\"}"));
    }
    const QString user = request.session->user;
    const QString address = request.remoteAddress;
    return act([this, b, at, user, address]() -> Response {
        alarms::AlarmSystem* system = m_services.alarms();
        QString error;
        // With no alarm system, error stays empty and the fixed message is used.
        if (!system || !system->bases().storeBase(b, at, user, &error))
            return Response::error(409, error.isEmpty() ? QStringLiteral("the base could not be stored") : error);
        if (AuditTrail* audit = m_services.audit())
            audit->record({QDateTime::currentMSecsSinceEpoch(), user, address, QString(at ? audit::kBaseSet : audit::kBaseClear),
                           QStringLiteral("borehole %1/%2%3")
                               .arg(b.collector, b.channel,
                                    at ? QStringLiteral(" at ") + isoTime(*at, IsoZone::Local, IsoPrecision::Seconds) : QString())});
        Response done;
        done.status = 204;
        return done;
    });
}

Response WebView::auditRows(const Request& request) const
{
    // Unlike the analysis routes, a missing or malformed from or to is not an error here: it
    // leaves that side of the range unbounded.
    const std::optional<qint64> from = parseIsoTime(request.queryValue(QStringLiteral("from")).value_or(QString()));
    const std::optional<qint64> to = parseIsoTime(request.queryValue(QStringLiteral("to")).value_or(QString()));
    // A reader is opened on each request from the snapshot's history path; failing to open or read
    // it is a 503.
    HistoryReader reader;
    if (!reader.open(snapshot()->historyPath))
        return Response::error(503, reader.error());
    const std::optional<std::vector<AuditEntry>> entries =
        reader.audit(from.value_or(std::numeric_limits<qint64>::min()), to.value_or(std::numeric_limits<qint64>::max()));
    if (!entries)
        return Response::error(503, reader.error());
    QJsonArray rows;
    for (const AuditEntry& e : *entries)
        rows.append(QJsonObject{{QStringLiteral("time"), timeValue(e.timeMs)}, {QStringLiteral("user"), e.user},
                                {QStringLiteral("address"), e.address}, {QStringLiteral("action"), e.action},
                                {QStringLiteral("detail"), e.detail}});
    return Response::json(compact(rows));
}

} // namespace kelvor::web
