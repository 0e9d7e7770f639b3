/*
 * Builds the station's listeners and decides which of them hears which signal. The constructor
 * ties the site model to the station's connection signals and routes reports through the host;
 * start() then opens the history, the alarms, MQTT forwarding, the metrics and the stall probe in
 * that order, because each later part uses the earlier ones. Each report passes through onReport,
 * which drops history duplicates and emits reportAccepted with the history id to alarms,
 * forwarding and the open views. attach() adds the site view, status-bar labels and Data Analyst
 * menu actions to a window. The destructor takes the parts down in a fixed order.
 */
#include "stationhost.h"

#include "alarms/alarmsystem.h"
#include "alarms/sqlitejournal.h"
#include "analysis/historysource.h"
#include "app/alarmlevelsdialog.h"
#include "app/alarmlistwindow.h"
#include "app/alarmprofile.h"
#include "app/kelvordlg.h"
#include "app/profilewindow.h"
#include "app/siteview.h"
#include "app/stallprobe.h"
#include "app/trendwindow.h"
#include "history/historyreader.h"
#include "forward/alarmjson.h"
#include "forward/mqttforwarder.h"
#include "forward/sqliteoutbox.h"
#include "history/historystore.h"
#include "metrics/stationmetrics.h"
#include "protocol/replies.h"
#include "site/sitemodel.h"
#include "ui/controls.h"
#include "ui/windowcontext.h"

#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>

#include <algorithm>

namespace kelvor {

// Window-side state: the context each view gets, one history reading source that profile and trend
// windows share (opened on first need by ensureReadings), and guarded pointers that turn null when
// a window deleted on close goes away, so at most one of each window exists at a time.
struct StationHost::Views {
    WindowContext context;
    analysis::HistoryReadingSource readings;
    bool readingsOpen = false;
    QPointer<ProfileWindow> profile;
    QPointer<TrendWindow> trend;
    QPointer<AlarmListWindow> alarmList;
    QPointer<AlarmLevelsDialog> alarmLevels;
};

namespace {

// A command's outcome as a metrics label: "Set success" is set_success.
QString outcomeLabel(const DtuRequest& response)
{
    // Looks up the outcome of the response's code, lowercases its message and turns each space
    // into an underscore.
    return outcomeForCode(responseCode(response)).message.toLower().replace(u' ', u'_');
}

} // namespace

StationHost::StationHost(const StationOptions& options, StationConfig config)
    : m_options(options)
    , m_station(std::move(config))
    , m_site(std::make_unique<SiteModel>(m_station.config().clock))
    , m_views(std::make_unique<Views>())
{
    // Only a quiet limit given on the command line is set; otherwise the site model keeps its own
    // default.
    if (options.quietAfterMs)
        m_site->setQuietLimit(*options.quietAfterMs);
    connect(&m_station, &Station::connectionOpened, m_site.get(), &SiteModel::connectionOpened);
    connect(&m_station, &Station::dtuRegistered, m_site.get(), &SiteModel::dtuRegistered);
    connect(&m_station, &Station::connectionClosed, m_site.get(), &SiteModel::connectionClosed);
    // Reports go through the host rather than straight to the site, so onReport can drop history
    // duplicates before anyone counts them.
    connect(&m_station, &Station::reportReceived, this, &StationHost::onReport);
    // The views read the same clock as the station, so a test's fixed clock reaches them too.
    m_views->context.clock = m_station.config().clock;
}

StationHost::~StationHost()
{
    // Windows first; the forwarder says "offline" while its outbox is still there; then what
    // writes into the history, the history itself, and last the station they all hear.
    delete m_views->profile.data();
    delete m_views->trend.data();
    delete m_views->alarmList.data();
    delete m_views->alarmLevels.data();
    m_views.reset();
    // What waits goes into the history while the journal and the outbox can still add theirs.
    if (m_history)
        m_history->flush();
    if (m_forwarder)
        m_forwarder->stop();
    // The history keeps a pass hook from the forwarder; it holds a QPointer, so once the forwarder
    // is gone the hook returns true and does not fail later passes.
    m_forwarder.reset();
    m_alarms.reset();
    m_journal.reset();
    m_alarmReadings.reset();
    m_probe.reset();
    // The metrics, the site model and the station are destroyed afterwards in reverse declaration
    // order, the station last.
    m_history.reset();
}

void StationHost::logLine(const QString& line) const
{
    // Without --log the log function is empty and lines are dropped.
    if (m_station.config().log)
        m_station.config().log(line);
}

bool StationHost::start(QString* failure)
{
    if (m_options.history) {
        // An empty option gives the default path under the data directory; a given path is made
        // absolute.
        m_historyPath = m_options.historyPath.isEmpty() ? defaultHistoryPath(m_station.config().dataDirectory)
                                                        : QDir(m_options.historyPath).absolutePath();
        m_history = std::make_unique<HistoryStore>();
        const HistoryStore::OpenResult opened = m_history->open(m_historyPath);
        switch (opened.status) {
        case HistoryStore::OpenStatus::Opened:
            logLine(QStringLiteral("history: ") + QDir::toNativeSeparators(m_historyPath));
            break;
        // A waiting history is kept open and used; only the status text says it waits.
        case HistoryStore::OpenStatus::Waiting:
            m_historyProblem = QStringLiteral("History waits: ") + opened.reason;
            logLine(QStringLiteral("history waits: ") + opened.reason);
            break;
        case HistoryStore::OpenStatus::Refused:
            // Never ours to overwrite: the station runs without history and says why.
            m_historyProblem = QStringLiteral("History off: ") + opened.reason;
            logLine(QStringLiteral("history refused: ") + opened.reason);
            m_history.reset();
            break;
        }
        // Reached for Opened and Waiting only; a refused store was reset above.
        if (m_history) {
            connect(m_history.get(), &HistoryStore::writingFailed, this,
                    [this](const QString& reason, qint64 waiting, qint64 dropped) {
                        // E.g. reason "disk full", 12 waiting, 3 dropped reads "History cannot be
                        // written: disk full (12 reports wait; 3 given up)".
                        m_historyProblem = QStringLiteral("History cannot be written: %1 (%2 reports wait")
                                               .arg(reason, QString::number(waiting));
                        if (dropped > 0)
                            m_historyProblem += QStringLiteral("; %1 given up").arg(dropped);
                        m_historyProblem += u')';
                        logLine(m_historyProblem);
                        emit historyStatusChanged();
                    });
            connect(m_history.get(), &HistoryStore::writingRecovered, this, [this] {
                m_historyProblem.clear();
                logLine(QStringLiteral("history written again"));
                emit historyStatusChanged();
            });
            // The DTUs the history knows are on the site from the start.
            HistoryReader reader;
            // A separate reader for the DTU list; if it cannot open, the site simply starts with
            // no known DTUs.
            if (reader.open(m_historyPath)) {
                std::vector<KnownDtu> known;
                for (const DtuActivity& dtu : reader.dtus()) {
                    if (!dtu.dtu.isEmpty()) // imported reports carry no DTU
                        known.push_back({dtu.dtu, dtu.lastMs});
                }
                m_site->addKnownDtus(known);
            }
        }
    } else {
        m_historyProblem = QStringLiteral("History off (--no-history)");
    }

    // Alarms come before forwarding because the forwarder connects to the alarm engine, and both
    // before metrics, which reads the forwarder and the engine.
    startAlarms();
    startForwarding();

    if (m_options.metrics) {
        m_metrics = std::make_unique<StationMetrics>();
        QString error;
        // A failure here returns after history, alarms and forwarding have already started; they
        // stay until the host is destroyed.
        if (!m_metrics->serve(*m_options.metrics, &error)) {
            if (failure)
                *failure = QStringLiteral("--metrics: ") + error;
            return false;
        }
        logLine(QStringLiteral("metrics on %1:%2/metrics")
                    .arg(m_options.metrics->host.toString(), QString::number(m_metrics->port())));
        wireMetrics();
    }
    // The probe is made only when its stalls can go somewhere: a log or the metrics.
    if (m_station.config().log || m_metrics) {
        m_probe = std::make_unique<StallProbe>(m_station.config().log, [this](qint64 ms) {
            if (m_metrics)
                m_metrics->setWorstUiStall(double(ms) / 1000.0);
        });
    }
    return true;
}

QString StationHost::historyStatus(bool* problem) const
{
    // With --no-history the text is shown but not flagged, since the operator chose it.
    if (problem)
        *problem = !m_historyProblem.isEmpty() && m_options.history;
    if (!m_historyProblem.isEmpty())
        return m_historyProblem;
    return QStringLiteral("History: ") + QDir::toNativeSeparators(m_historyPath);
}

QString StationHost::alarmStatus(bool* problem) const
{
    // Flagged while a warning stands or while any alarm is active.
    if (problem)
        *problem = !m_alarmProblem.isEmpty() || (m_alarms && !m_alarms->engine().activeAlarms().empty());
    if (!m_alarmProblem.isEmpty())
        return m_alarmProblem;
    // Empty before startAlarms() has made the alarm system.
    if (!m_alarms)
        return {};
    const size_t raised = m_alarms->engine().activeAlarms().size();
    // E.g. three active alarms read "Alarms: 3 raised".
    return raised == 0 ? QStringLiteral("Alarms: none") : QStringLiteral("Alarms: %1 raised").arg(raised);
}

void StationHost::startAlarms()
{
    // The readings the levels are judged against: the history, or without one the reports of
    // this run of the boreholes that have levels.
    if (m_history) {
        auto source = std::make_unique<analysis::HistoryReadingSource>();
        source->open(m_historyPath);
        m_alarmReadings = std::move(source);
        // The journal writes alarm events into the same history store.
        m_journal = std::make_unique<alarms::SqliteAlarmJournal>(*m_history);
    } else {
        m_alarmReadings = std::make_unique<analysis::MemoryReadingSource>();
    }
    alarms::AlarmSystem::Settings settings;
    settings.options = m_options.alarms;
    settings.clock = m_station.config().clock;
    settings.log = m_station.config().log;
    // The alarms treat a DTU as quiet after the same limit the site model uses.
    settings.quietLimitMs = m_options.quietAfterMs.value_or(SiteModel::kDefaultQuietMs);
    m_alarms = std::make_unique<alarms::AlarmSystem>(*m_alarmReadings, settings, m_journal.get());
    // Connected before start() so warnings raised while starting reach the status; a start that
    // reports success clears that text.
    connect(m_alarms.get(), &alarms::AlarmSystem::warning, this, [this](const QString& text) {
        m_alarmProblem = text;
        emit alarmStatusChanged();
    });
    alarms::AlarmEngine& engine = m_alarms->engine();
    if (m_alarms->start())
        m_alarmProblem.clear();
    connect(&m_alarms->watcher(), &alarms::LevelsWatcher::levelsChanged, this, [this] {
        m_alarmProblem.clear(); // a mended file is in force again
        emit alarmStatusChanged();
    });
    if (m_history) {
        HistoryReader reader;
        if (reader.open(m_historyPath))
            engine.restore(alarms::readJournal(reader));
    } else {
        // In this branch m_alarmReadings was made as a MemoryReadingSource just above.
        auto* memory = static_cast<analysis::MemoryReadingSource*>(m_alarmReadings.get());
        // Connected before the engine's own slot below, so Qt's connection order puts a report
        // into memory before the engine judges it; only boreholes with levels are kept.
        connect(this, &StationHost::reportAccepted, this, [memory, &engine](const ReceivedReport& report) {
            if (engine.levelsOf(analysis::boreholeOf(report.report)))
                memory->add(report);
        });
    }
    connect(this, &StationHost::reportAccepted, &engine, &alarms::AlarmEngine::reportAccepted);
    connect(&m_station, &Station::dtuRegistered, &engine, &alarms::AlarmEngine::dtuRegistered);
    connect(m_site.get(), &SiteModel::stateChanged, &engine, &alarms::AlarmEngine::dtuStateChanged);
    connect(&engine, &alarms::AlarmEngine::dtuLevelChanged, this,
            [this](const QString& dtu, std::optional<alarms::Level> level) {
                // No level clears the row's alarm: an empty name and severity 0.
                m_site->setAlarm(dtu, level ? alarms::levelName(*level) : QString(), level ? alarms::severity(*level) : 0);
            });
    connect(&engine, &alarms::AlarmEngine::alarmEvent, this, &StationHost::alarmStatusChanged);
    connect(&engine, &alarms::AlarmEngine::restored, this, &StationHost::alarmStatusChanged);
}

void StationHost::startForwarding()
{
    if (!m_options.mqtt)
        return;
    std::unique_ptr<Outbox> outbox;
    // The outbox lives in the history only when the store can be written; otherwise, or if it
    // cannot be opened there, messages are kept in memory and lost on exit.
    if (m_history && m_history->isWritable()) {
        QString error;
        outbox = SqliteOutbox::open(m_history->database(), &error);
        if (!outbox)
            logLine(QStringLiteral("mqtt: the outbox cannot be kept in the history (%1): it is kept in memory").arg(error));
    }
    const bool persistent = outbox != nullptr;
    if (!outbox)
        outbox = std::make_unique<MemoryOutbox>();
    m_forwarder = std::make_unique<MqttForwarder>(*m_options.mqtt, std::move(outbox));
    MqttForwarder* forwarder = m_forwarder.get();
    if (persistent) {
        // Messages go into the history's transaction of the pass, and out once it is on disk.
        forwarder->storeInPasses([history = m_history.get()] { history->requestPass(); });
        m_history->addPassHook([f = QPointer<MqttForwarder>(forwarder)](QSqlDatabase&, QString* error) {
            return !f || f->storeInPass(error);
        });
        connect(m_history.get(), &HistoryStore::passCommitted, forwarder, [forwarder] { forwarder->passCommitted(); });
    }
    // The history's id is the message's id, so consumers drop QoS 1 repeats by it.
    connect(this, &StationHost::reportAccepted, forwarder,
            [forwarder](const ReceivedReport& report, qint64 id) { forwarder->forwardReport(report, id); });
    connect(m_site.get(), &SiteModel::stateChanged, forwarder,
            [forwarder](const QString& dtu, DtuState, DtuState state) { forwarder->setDtuState(dtu, state); });
    connect(&m_alarms->engine(), &alarms::AlarmEngine::alarmEvent, forwarder, [forwarder](const alarms::AlarmEvent& e) {
        // Each alarm event goes to a topic of its borehole's collector and channel.
        forwarder->forwardJson(forwarder->topics().alarm(e.key.borehole.collector, e.key.borehole.channel),
                               alarmEventJson(e));
    });
    // Each change of link, error or store error writes the forwarder's status text to the log.
    auto logState = [this, forwarder] { logLine(QStringLiteral("mqtt: ") + forwarder->statusText()); };
    connect(forwarder, &MqttForwarder::connectedChanged, this, logState);
    connect(forwarder, &MqttForwarder::errorChanged, this, logState);
    connect(forwarder, &MqttForwarder::storeErrorChanged, this, logState);
    // The status bar and the metrics redraw on any change, including the backlog and totals.
    auto changed = [this] { emit forwardingStatusChanged(); };
    connect(forwarder, &MqttForwarder::connectedChanged, this, changed);
    connect(forwarder, &MqttForwarder::errorChanged, this, changed);
    connect(forwarder, &MqttForwarder::storeErrorChanged, this, changed);
    connect(forwarder, &MqttForwarder::outboxSizeChanged, this, changed);
    connect(forwarder, &MqttForwarder::publishedTotalChanged, this, changed);
    connect(forwarder, &MqttForwarder::droppedTotalChanged, this, changed);
    logLine(QStringLiteral("mqtt: publishing to ") + m_options.mqtt->url());
    forwarder->start();
}

void StationHost::onReport(quint64 connectionId, const ReceivedReport& report)
{
    // Without a history every report is accepted with id 0.
    qint64 id = 0;
    if (m_history) {
        const HistoryStore::AddResult added = m_history->add(report);
        if (added.outcome == HistoryStore::Outcome::Duplicate)
            return; // a DTU sent it again after a reconnect: it counts only as a duplicate
        id = added.id;
    }
    // The site, the metrics and the listeners hear only reports that passed the duplicate check.
    m_site->reportReceived(connectionId, report);
    if (m_metrics) {
        m_metrics->countReport(report.dtu, report.receivedMs);
        m_metrics->addRows(recordCount(report.report));
    }
    emit reportAccepted(report, id);
}

void StationHost::wireMetrics()
{
    StationMetrics* metrics = m_metrics.get();
    // The count is read again on each open and close rather than kept by the metrics.
    auto connections = [this, metrics] { metrics->setConnections(m_station.connectionCount()); };
    connect(&m_station, &Station::connectionOpened, this, connections);
    connect(&m_station, &Station::connectionClosed, this, connections);
    connect(&m_station, &Station::autosaveFailing, this, [metrics] { metrics->countAutosaveFailure(); });
    connect(&m_station, &Station::textDropped, this, [metrics](qint64 n) { metrics->addDroppedBytes(n); });
    connect(&m_station, &Station::commandOutcome, this,
            [metrics](const DtuRequest& response) { metrics->countCommandOutcome(outcomeLabel(response)); });
    connect(m_site.get(), &SiteModel::stateChanged, this,
            [metrics](const QString& dtu, DtuState, DtuState state) { metrics->setDtuState(dtu, state); });
    if (m_history) {
        connect(m_history.get(), &HistoryStore::duplicateReport, this, [metrics] { metrics->addDuplicates(1); });
        // The DTUs known from before are offline until they come: their series exist at once.
        for (int row = 0; row < m_site->size(); ++row) {
            const SiteRow& dtu = m_site->at(row);
            // A row with no name has no series.
            if (dtu.unnamed)
                continue;
            metrics->setDtuState(dtu.name, dtu.state);
            // A last report time of 0 means none is known, so no series is set.
            if (dtu.lastReportMs > 0)
                metrics->setLastReport(dtu.name, dtu.lastReportMs);
        }
    }
    metrics->setConnections(m_station.connectionCount());

    // Only when MQTT forwarding runs.
    if (MqttForwarder* forwarder = m_forwarder.get()) {
        auto link = [metrics, forwarder] {
            metrics->setMqtt(forwarder->isConnected(), forwarder->outboxSize(), forwarder->publishedTotal());
        };
        link();
        connect(this, &StationHost::forwardingStatusChanged, this, link);
    }
    alarms::AlarmEngine& engine = m_alarms->engine();
    // Every level state is pushed again on each event and after a restore, so the metrics always
    // hold the engine's full picture.
    auto alarmStates = [metrics, &engine] {
        for (const alarms::LevelState& state : engine.levelStates())
            metrics->setAlarmState(state.borehole.collector, state.borehole.channel, alarms::levelName(state.level),
                                   state.active);
    };
    alarmStates();
    connect(&engine, &alarms::AlarmEngine::restored, this, alarmStates);
    connect(&engine, &alarms::AlarmEngine::alarmEvent, this, [metrics, alarmStates](const alarms::AlarmEvent& e) {
        metrics->countAlarmEvent(alarms::levelName(e.key.level), alarms::eventName(e.kind));
        alarmStates();
    });
}

void StationHost::attach(CKelvorDlg& window)
{
    m_views->context.desktop = window.desktop();

    // One site view per attached window, showing the host's single site model.
    auto* siteView = new SiteView(m_site.get());
    window.addBelowList(siteView);

    auto* historyLabel = new QLabel(window.statusBar());
    historyLabel->setObjectName(QStringLiteral("historyState"));
    historyLabel->setAccessibleName(QStringLiteral("History"));
    historyLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    window.statusBar()->addPermanentWidget(historyLabel);
    // The problem flag turns the text red and bold; the tooltip repeats the text in full.
    auto showHistory = [this, historyLabel] {
        bool problem = false;
        setCaption(historyLabel, historyStatus(&problem), QStringLiteral("History"));
        historyLabel->setToolTip(historyLabel->text());
        historyLabel->setStyleSheet(problem ? QStringLiteral("color: #b00000; font-weight: bold") : QString());
    };
    showHistory();
    // The label is the connection's context, so the connection ends when the label is destroyed.
    connect(this, &StationHost::historyStatusChanged, historyLabel, showHistory);

    // The alarms: refused levels in red, and how many are raised.
    auto* alarmLabel = new QLabel(window.statusBar());
    alarmLabel->setObjectName(QStringLiteral("alarmState"));
    alarmLabel->setAccessibleName(QStringLiteral("Alarms"));
    window.statusBar()->addPermanentWidget(alarmLabel);
    auto showAlarms = [this, alarmLabel] {
        bool problem = false;
        setCaption(alarmLabel, alarmStatus(&problem), QStringLiteral("Alarms"));
        alarmLabel->setToolTip(alarmLabel->text());
        alarmLabel->setStyleSheet(problem ? QStringLiteral("color: #b00000; font-weight: bold") : QString());
    };
    showAlarms();
    connect(this, &StationHost::alarmStatusChanged, alarmLabel, showAlarms);

    // The broker label exists only when forwarding runs.
    if (MqttForwarder* forwarder = m_forwarder.get()) {
        auto* linkLabel = new QLabel(window.statusBar());
        linkLabel->setObjectName(QStringLiteral("mqttState"));
        linkLabel->setAccessibleName(QStringLiteral("MQTT broker"));
        window.statusBar()->addPermanentWidget(linkLabel);
        auto showLink = [forwarder, linkLabel] {
            setCaption(linkLabel, forwarder->statusText(), QStringLiteral("MQTT broker"));
            linkLabel->setToolTip(linkLabel->text());
            // Red while the broker is not connected or the outbox cannot be stored.
            const bool problem = !forwarder->isConnected() || !forwarder->storeError().isEmpty();
            linkLabel->setStyleSheet(problem ? QStringLiteral("color: #b00000") : QString());
        };
        showLink();
        connect(this, &StationHost::forwardingStatusChanged, linkLabel, showLink);
    }

    QMenu* analyst = window.dataAnalystMenu();
    // Each action gets an object name so the lines below can find it with findChild.
    const std::pair<const char*, QString> commands[] = {
        {"boreholeProfile", QStringLiteral("Borehole &profile…")},
        {"trend", QStringLiteral("&Trend…")},
        {"alarms", QStringLiteral("&Alarms…")},
        {"alarmLevels", QStringLiteral("Alarm &levels…")},
    };
    for (const auto& [name, text] : commands) {
        QAction* action = analyst->addAction(text);
        action->setObjectName(QString::fromLatin1(name));
    }
    // The window is the context, so these connections end with it.
    connect(window.findChild<QAction*>("boreholeProfile"), &QAction::triggered, &window, [this, &window] { openProfile(window); });
    connect(window.findChild<QAction*>("trend"), &QAction::triggered, &window, [this, &window] { openTrend(window); });
    connect(window.findChild<QAction*>("alarms"), &QAction::triggered, &window, [this, &window] { openAlarmList(window); });
    connect(window.findChild<QAction*>("alarmLevels"), &QAction::triggered, &window, [this, &window] { openAlarmLevels(window); });
}

void StationHost::openAlarmList(CKelvorDlg& window)
{
    QPointer<AlarmListWindow>& list = m_views->alarmList;
    // Closing deletes the window and nulls the pointer, so the next call makes a new one with
    // fresh state.
    if (!list) {
        list = new AlarmListWindow(m_alarms->engine(), m_alarms->listModel(), m_views->context, &window);
        list->setWindowFlag(Qt::Window);
        list->setAttribute(Qt::WA_DeleteOnClose);
        // A borehole picked in the list opens the profile at that borehole's alarm levels.
        connect(list, &AlarmListWindow::profileRequested, this,
                [this, &window](const analysis::Borehole& borehole) { openAlarmProfile(window, borehole); });
    }
    list->show();
    list->raise();
    list->activateWindow();
}

void StationHost::openAlarmLevels(CKelvorDlg& window)
{
    QPointer<AlarmLevelsDialog>& dialog = m_views->alarmLevels;
    if (!dialog) {
        dialog = new AlarmLevelsDialog(m_options.alarms.levelsPath, m_views->context, &window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void StationHost::openAlarmProfile(CKelvorDlg& window, const analysis::Borehole& borehole)
{
    // The profile as the alarms judge it: at the alarm base and fixed end, with the limits.
    if (!ensureReadings(window))
        return;
    // ensureReadings succeeded above, so openProfile makes or shows the profile and
    // m_views->profile is set for the next line.
    openProfile(window);
    showAlarmLevels(*m_views->profile, m_alarms->engine(), borehole);
}

bool StationHost::ensureReadings(CKelvorDlg& window)
{
    // The source is opened once and then shared by every later profile and trend window.
    if (m_views->readingsOpen)
        return true;
    QString error;
    // Only --no-history leaves the path empty; a refused history still has a path, so reading it
    // is tried below.
    if (!m_history && m_historyPath.isEmpty()) {
        window.desktop().showMessage(&window, QStringLiteral("The station keeps no history (--no-history): there is "
                                                              "nothing to draw."),
                                     MessageIcon::Warning);
        return false;
    }
    // On failure readingsOpen stays false, so the next open tries again.
    if (!m_views->readings.open(m_historyPath, &error)) {
        window.desktop().showMessage(&window, QStringLiteral("The history cannot be read:\n") + error,
                                     MessageIcon::Warning);
        return false;
    }
    m_views->readingsOpen = true;
    return true;
}

// Shared by openProfile and openTrend: makes the view once, then only shows, raises and focuses
// it.
template <typename View>
static View* showView(QPointer<View>& view, analysis::ReadingSource& source, WindowContext& context,
                      StationHost& host, QWidget& owner)
{
    if (!view) {
        view = new View(source, context, &owner);
        view->setWindowFlag(Qt::Window);
        view->setAttribute(Qt::WA_DeleteOnClose);
        // Live: a new report of the borehole shown redraws the view (coalesced).
        QObject::connect(&host, &StationHost::reportAccepted, view,
                         [v = view.data()](const ReceivedReport& r) { v->reportArrived(r.report.collector, r.report.channel); });
    }
    view->show();
    view->raise();
    view->activateWindow();
    return view;
}

void StationHost::openProfile(CKelvorDlg& window)
{
    if (ensureReadings(window))
        showView(m_views->profile, m_views->readings, m_views->context, *this, window);
}

void StationHost::openTrend(CKelvorDlg& window)
{
    if (ensureReadings(window))
        showView(m_views->trend, m_views->readings, m_views->context, *this, window);
}

} // namespace kelvor
