#include "stationservices.h"

#include "services/stallprobe.h"

#include "alarms/alarmjson.h"
#include "alarms/alarmsystem.h"
#include "alarms/notifieroutbox.h"
#include "alarms/sqlitejournal.h"
#include "analysis/historysource.h"
#include "forward/forwardqueue.h"
#include "forward/mqttsink.h"
#include "history/audit.h"
#include "history/dataimport.h"
#include "history/historyreader.h"
#include "history/historystore.h"
#include "history/sqliteoutbox.h"
#include "metrics/stationmetrics.h"
#include "platform/printable.h"
#include "protocol/replies.h"
#include "site/dturegistry.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>

namespace kelvor {

namespace {

// A command's outcome as a metrics label: "Set success" is set_success.
QString outcomeLabel(const DtuRequest& response)
{
    return outcomeForCode(responseCode(response)).message.toLower().replace(u' ', u'_');
}

// What a stop could not write, in one line; empty when nothing.
QString lossLine(qsizetype rows, const QString& dataFile, qint64 reports)
{
    QStringList parts;
    if (rows > 0) {
        parts.append(QStringLiteral("%1 %2 for %3")
                         .arg(QString::number(rows), rows == 1 ? QStringLiteral("row") : QStringLiteral("rows"),
                              QDir::toNativeSeparators(dataFile)));
    }
    if (reports > 0) {
        parts.append(QStringLiteral("%1 %2 for the history")
                         .arg(QString::number(reports), reports == 1 ? QStringLiteral("report") : QStringLiteral("reports")));
    }
    if (parts.isEmpty())
        return {};
    const bool one = parts.size() == 1 && rows + reports == 1;
    return parts.join(QStringLiteral(" and ")) + QStringLiteral(" could not be written and ")
        + (one ? QStringLiteral("is lost") : QStringLiteral("are lost"));
}

} // namespace

StationServices::StationServices(ServicesConfig config, StationConfig stationConfig)
    : m_config(std::move(config))
    , m_station(std::move(stationConfig))
    , m_registry(std::make_unique<DtuRegistry>(m_station.config().clock))
{
    if (m_config.quietAfterMs)
        m_registry->setQuietLimit(*m_config.quietAfterMs);
    connect(&m_station, &Station::connectionOpened, m_registry.get(), &DtuRegistry::connectionOpened);
    connect(&m_station, &Station::dtuRegistered, m_registry.get(), &DtuRegistry::dtuRegistered);
    connect(&m_station, &Station::connectionClosed, m_registry.get(), &DtuRegistry::connectionClosed);
    connect(&m_station, &Station::reportReceived, this, &StationServices::onReport);
    connect(m_registry.get(), &DtuRegistry::dtusDropped, this, [this](const QStringList& names, DtuRegistry::DropReason why) {
        onDtusDropped(names, why == DtuRegistry::DropReason::Limit);
    });
}

StationServices::~StationServices()
{
    stop();
}

QString StationServices::stop()
{
    if (m_stopped)
        return {};
    m_stopped = true;
    // What waits goes into the history while the journal and the outbox can still add theirs;
    // forwarding says "offline" while its outbox is still there; then what writes into the
    // history, the history itself, and last the station they all hear.
    if (m_history)
        m_history->flush();
    if (m_forward)
        m_forward->stop();
    m_mqtt = nullptr;
    m_forward.reset();
    m_alarms.reset(); // the alarm program's line says what its outbox keeps
    m_notifierOutbox.reset();
    m_journal.reset();
    m_audit.reset();
    m_alarmReadings.reset();
    m_probe.reset();
    const qint64 lostReports = m_history ? m_history->close() : 0;
    m_history.reset();
    // The rows that wait for their data file get their last try once the DTUs' connections
    // are closed: the descriptors they held may be what the writes lacked. Closing them only
    // now keeps the broker and the alarms from hearing of DTUs that went offline.
    m_station.close();
    MeasurementRecorder& recorder = m_station.recorder();
    const qsizetype lostRows = recorder.writeWaitingRows();
    return lossLine(lostRows, recorder.autosavePath(), lostReports);
}

void StationServices::logLine(const QString& line) const
{
    if (m_station.config().log)
        m_station.config().log(line);
}

bool StationServices::start(QString* failure)
{
    startHistory();
    startAlarms();
    startForwarding();
    if (!startMetrics(failure))
        return false;
    if (m_station.config().log || m_metrics) {
        // The probe's own thread calls these too: the gauges are atomics, and the metrics
        // outlive the probe.
        StationMetrics* metrics = m_metrics.get();
        auto worst = [metrics](qint64 ms) {
            if (metrics)
                metrics->setWorstUiStall(double(ms) / 1000.0);
        };
        auto now = [metrics](qint64 ms) {
            if (metrics)
                metrics->setUiStall(double(ms) / 1000.0);
        };
        m_probe = std::make_unique<StallProbe>(m_station.config().log, worst, now);
    }
    return true;
}

// ---- the history ----

void StationServices::startHistory()
{
    if (!m_config.history) {
        m_historyProblem = QStringLiteral("History off (--no-history)");
        publishHistoryStatus();
        return;
    }
    m_historyPath = m_config.historyPath.isEmpty() ? defaultHistoryPath(m_station.config().dataDirectory)
                                                   : QDir(m_config.historyPath).absolutePath();
    const QFileInfo before(m_historyPath);
    const bool heldReports = before.isFile() && before.size() > 0;
    m_history = std::make_unique<HistoryStore>();
    const HistoryStore::OpenResult opened = m_history->open(m_historyPath);
    switch (opened.status) {
    case HistoryStore::OpenStatus::Opened:
        logLine(QStringLiteral("history: ") + QDir::toNativeSeparators(m_historyPath));
        // A new history starts empty: only one that was written before can lack the last
        // reports of the run that wrote it.
        if (heldReports)
            recoverDataFileTail();
        break;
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
    if (m_history) {
        connect(m_history.get(), &HistoryStore::writingFailed, this,
                [this](const QString& reason, qint64 waiting, qint64 dropped) {
                    m_historyProblem = QStringLiteral("History cannot be written: ") + reason + QStringLiteral(" (")
                        + QString::number(waiting) + QStringLiteral(" reports wait");
                    if (dropped > 0)
                        m_historyProblem += QStringLiteral("; ") + QString::number(dropped) + QStringLiteral(" given up");
                    m_historyProblem += u')';
                    logLine(m_historyProblem);
                    publishHistoryStatus();
                });
        connect(m_history.get(), &HistoryStore::writingRecovered, this, [this] {
            m_historyProblem.clear();
            logLine(QStringLiteral("history written again"));
            publishHistoryStatus();
            keepNotificationsInHistory();
            keepOutboxInHistory();
        });
        // The DTUs the history knows are on the site from the start.
        HistoryReader reader;
        if (reader.open(m_historyPath)) {
            std::vector<KnownDtu> known;
            for (const DtuActivity& dtu : reader.dtus()) {
                if (!dtu.dtu.isEmpty()) // imported reports carry no DTU
                    known.push_back({dtu.dtu, dtu.lastMs});
            }
            m_registry->addKnownDtus(known);
        }
    }
    publishHistoryStatus();
}

void StationServices::recoverDataFileTail()
{
    // Before anything hears the history: the reports taken back are old news to the alarms and
    // the broker, and what the list shows of this run starts after them.
    QString error;
    const std::optional<history::TailRecovery> recovery =
        history::recoverDataFileTail(*m_history, m_station.config().dataDirectory, &error);
    if (!recovery) {
        logLine(QStringLiteral("history: the end of the newest data file cannot be taken in: ") + error);
        return;
    }
    if (recovery->result.added > 0)
        logLine(QStringLiteral("history: %1 reports from %2 added to the history (the last run ended before it "
                               "had stored them)")
                    .arg(recovery->result.added)
                    .arg(QDir::toNativeSeparators(recovery->file)));
}

void StationServices::publishHistoryStatus()
{
    ServiceStatus status;
    if (!m_config.history) {
        status.state = ServiceStatus::State::Off;
        status.text = m_historyProblem;
    } else if (!m_history) {
        status.state = ServiceStatus::State::Off;
        status.text = m_historyProblem;
        status.problem = true;
    } else {
        status.state = m_historyProblem.isEmpty() ? ServiceStatus::State::Running
            : m_history->isWritable()             ? ServiceStatus::State::Waiting
                                                  : ServiceStatus::State::Failing;
        status.problem = !m_historyProblem.isEmpty();
        status.text = m_historyProblem.isEmpty() ? QStringLiteral("History: ") + QDir::toNativeSeparators(m_historyPath)
                                                 : m_historyProblem;
        status.counters = {{QStringLiteral("waiting"), m_history->waitingCount()},
                           {QStringLiteral("dropped"), m_history->droppedCount()},
                           {QStringLiteral("duplicates"), m_history->duplicateCount()}};
    }
    m_status.set(historyService(), status);
}

void StationServices::onReport(quint64 connectionId, const ReceivedReport& report)
{
    qint64 id = 0;
    if (m_history) {
        const HistoryStore::AddResult added = m_history->add(report);
        if (added.outcome == HistoryStore::Outcome::Duplicate)
            return; // a DTU sent it again after a reconnect: it counts only as a duplicate
        id = added.id;
    }
    m_registry->reportReceived(connectionId, report);
    if (m_metrics) {
        m_metrics->countReport(report.dtu, report.receivedMs, m_registry->stateOf(report.dtu).value_or(DtuState::Online));
        m_metrics->addRows(recordCount(report.report));
    }
    emit reportAccepted(report, id);
}

void StationServices::onDtusDropped(const QStringList& names, bool overLimit)
{
    if (m_metrics)
        m_metrics->dropDtus(names, overLimit ? QStringLiteral("limit") : QStringLiteral("unreported"));
    // One line per pass, however many went, naming a few.
    constexpr qsizetype kNamed = 5;
    QStringList named;
    for (qsizetype i = 0; i < std::min(names.size(), kNamed); ++i)
        named << printable(names[i]);
    QString list = named.join(QStringLiteral(", "));
    if (names.size() > kNamed)
        list += QStringLiteral(" and %1 more").arg(names.size() - kNamed);
    if (overLimit)
        logLine(QStringLiteral("site: %1 DTUs dropped, the site holds at most %2 (those that never reported first, "
                               "then those gone longest since their last report): %3")
                    .arg(names.size())
                    .arg(m_registry->dtuLimit())
                    .arg(list));
    else
        logLine(QStringLiteral("site: %1 DTUs forgotten, they never reported and have been gone for the quiet limit: %2")
                    .arg(names.size())
                    .arg(list));
}

// ---- the alarms ----

void StationServices::startAlarms()
{
    // The readings the levels are judged against: the history, or without one the reports of
    // this run of the boreholes that have levels.
    if (m_history) {
        auto source = std::make_unique<analysis::HistoryReadingSource>();
        source->open(m_historyPath);
        m_alarmReadings = std::move(source);
        m_journal = std::make_unique<alarms::SqliteAlarmJournal>(*m_history);
        m_audit = std::make_unique<AuditTrail>(*m_history);
    } else {
        m_alarmReadings = std::make_unique<analysis::MemoryReadingSource>();
    }
    alarms::AlarmSystem::Settings settings;
    settings.options = m_config.alarms;
    settings.clock = m_station.config().clock;
    settings.log = m_station.config().log;
    settings.quietLimitMs = m_config.quietAfterMs.value_or(kDefaultQuietMs);
    settings.registry = m_registry.get();
    m_alarms = std::make_unique<alarms::AlarmSystem>(*m_alarmReadings, settings, m_journal.get());
    // The program's events wait in the history until it ran for them; those of an earlier run
    // go before any of this one.
    if (m_history && m_alarms->notifier()) {
        m_notifierOutbox = std::make_unique<alarms::SqliteNotifierOutbox>(*m_history);
        m_alarms->notifier()->setOutbox(m_notifierOutbox.get());
        keepNotificationsInHistory();
    }
    connect(m_alarms.get(), &alarms::AlarmSystem::warning, this, [this](const QString& text) {
        m_alarmProblem = text;
        publishAlarmStatus();
    });
    alarms::AlarmEngine& engine = m_alarms->engine();
    if (m_alarms->start())
        m_alarmProblem.clear();
    connect(&m_alarms->watcher(), &alarms::LevelsWatcher::levelsChanged, this, [this](const alarms::LevelsFile& levels) {
        m_alarmProblem.clear(); // a mended file is in force again
        publishAlarmStatus();
        // A change of the file while the station runs (the first read at the start is none):
        // whoever wrote it is not known here, only that the levels in force changed.
        if (m_audit)
            m_audit->record({m_station.config().clock().toMSecsSinceEpoch(), {}, {}, QString(audit::kLevelsChanged),
                             QStringLiteral("%1: levels of %2 boreholes")
                                 .arg(QDir::toNativeSeparators(m_alarms->watcher().path()))
                                 .arg(levels.boreholes.size())});
    });
    // The registry keeps each DTU's alarm badge, as it keeps the rest of the DTU's state; heard
    // before the journal is taken back, so that alarms in force from an earlier run show too.
    connect(&engine, &alarms::AlarmEngine::dtuLevelChanged, m_registry.get(),
            [registry = m_registry.get()](const QString& dtu, const std::optional<alarms::AlarmLevel>& level) {
                registry->setAlarm(dtu, level ? level->name : QString(), level ? level->rank : 0);
            });
    if (m_history) {
        // The bases stored in the history, and those another process (kelvor base) stores.
        m_alarms->bases().useStore(*m_history, m_historyPath);
        HistoryReader reader;
        if (reader.open(m_historyPath))
            engine.restore(alarms::readJournal(reader));
    } else {
        auto* memory = static_cast<analysis::MemoryReadingSource*>(m_alarmReadings.get());
        connect(this, &StationServices::reportAccepted, this, [memory, &engine](const ReceivedReport& report) {
            if (engine.levelsOf(analysis::boreholeOf(report.report)))
                memory->add(report);
        });
    }
    connect(this, &StationServices::reportAccepted, &engine, &alarms::AlarmEngine::reportAccepted);
    connect(&m_station, &Station::dtuRegistered, &engine, &alarms::AlarmEngine::dtuRegistered);
    connect(m_registry.get(), &DtuRegistry::stateChanged, &engine, &alarms::AlarmEngine::dtuStateChanged);
    connect(&engine, &alarms::AlarmEngine::alarmEvent, this, &StationServices::publishAlarmStatus);
    connect(&engine, &alarms::AlarmEngine::restored, this, &StationServices::publishAlarmStatus);
    publishAlarmStatus();
}

void StationServices::keepNotificationsInHistory()
{
    if (!m_notifierOutbox || m_notifierOutbox->isOpen() || !m_history || !m_history->isWritable())
        return;
    QString error;
    const std::optional<alarms::SqliteNotifierOutbox::Earlier> earlier = m_notifierOutbox->open(&error);
    if (!earlier) {
        logLine(QStringLiteral("alarm command: the waiting events cannot be kept in the history (%1): "
                               "they are kept in memory")
                    .arg(error));
        return;
    }
    if (!earlier->events.empty())
        logLine(QStringLiteral("alarm command: %1 events of an earlier run not notified yet: run now")
                    .arg(earlier->events.size()));
    if (earlier->unreadable > 0)
        logLine(QStringLiteral("alarm command: %1 waiting events are not this kelvor's to read: they stay in the history")
                    .arg(earlier->unreadable));
    m_alarms->notifier()->resume(earlier->events);
}

void StationServices::publishAlarmStatus()
{
    ServiceStatus status;
    const qint64 raised = m_alarms ? qint64(m_alarms->engine().activeAlarms().size()) : 0;
    status.counters = {{QStringLiteral("raised"), raised}};
    status.problem = !m_alarmProblem.isEmpty() || raised > 0;
    if (!m_alarmProblem.isEmpty()) {
        status.state = ServiceStatus::State::Failing;
        status.text = m_alarmProblem;
    } else if (m_alarms) {
        status.state = ServiceStatus::State::Running;
        status.text = raised == 0 ? QStringLiteral("Alarms: none") : QStringLiteral("Alarms: %1 raised").arg(raised);
    }
    m_status.set(alarmsService(), status);
}

// ---- forwarding ----

void StationServices::startForwarding()
{
    if (!m_config.mqtt)
        return;
    m_forward = std::make_unique<ForwardQueue>(m_config.mqtt->station, std::make_unique<MemoryOutbox>());
    ForwardQueue* forward = m_forward.get();
    // The broker is told each DTU's state as the registry has it, and all of them again on
    // every reconnection.
    MqttSink* mqtt = &forward->addSink(std::make_unique<MqttSink>(*m_config.mqtt, m_registry.get()));
    m_mqtt = mqtt;
    // The outbox lives in the history whenever the history can be written: now, or as soon as
    // it can (what waited in memory goes in first, in order).
    keepOutboxInHistory();
    // The history's id is the message's id, so consumers drop QoS 1 repeats by it.
    connect(this, &StationServices::reportAccepted, forward,
            [forward](const ReceivedReport& report, qint64 id) { forward->forwardReport(report, id); });
    connect(&m_alarms->engine(), &alarms::AlarmEngine::alarmEvent, forward, [forward](const alarms::AlarmEvent& e) {
        forward->forwardJson(forward->topics().alarm(e.key.borehole.collector, e.key.borehole.channel),
                             alarmEventJson(e));
    });
    // The link's changes are logged in the words of the status model.
    auto logState = [this] {
        publishMqttStatus();
        logLine(QStringLiteral("mqtt: ") + m_status.status(mqttService()).text);
    };
    connect(mqtt, &Sink::connectedChanged, this, logState);
    connect(mqtt, &Sink::errorChanged, this, logState);
    connect(forward, &ForwardQueue::storeErrorChanged, this, logState);
    connect(forward, &ForwardQueue::outboxSizeChanged, this, &StationServices::publishMqttStatus);
    connect(forward, &ForwardQueue::publishedTotalChanged, this, &StationServices::publishMqttStatus);
    connect(forward, &ForwardQueue::droppedTotalChanged, this, &StationServices::publishMqttStatus);
    logLine(QStringLiteral("mqtt: publishing to ") + m_config.mqtt->url());
    publishMqttStatus();
    forward->start();
}

void StationServices::keepOutboxInHistory()
{
    if (!m_forward || m_forward->outboxPersistent() || !m_history || !m_history->isWritable())
        return;
    QString error;
    std::unique_ptr<Outbox> outbox = SqliteOutbox::open(m_history->database(), &error);
    if (!outbox) {
        logLine(QStringLiteral("mqtt: the outbox cannot be kept in the history (%1): it is kept in memory").arg(error));
        return;
    }
    ForwardQueue* forward = m_forward.get();
    // Messages go into the history's transaction of the pass, and out once it is on disk.
    if (!forward->moveOutbox(std::move(outbox), [history = m_history.get()] { history->requestPass(); }))
        return;
    m_history->addPassHook([f = QPointer<ForwardQueue>(forward)](QSqlDatabase&, QString* hookError) {
        return !f || f->storeInPass(hookError);
    });
    connect(m_history.get(), &HistoryStore::passCommitted, forward, [forward] { forward->passCommitted(); });
}

void StationServices::publishMqttStatus()
{
    const ForwardQueue* forward = m_forward.get();
    const MqttSink* mqtt = m_mqtt;
    if (!forward || !mqtt)
        return;
    ServiceStatus status;
    status.state = !forward->storeError().isEmpty() ? ServiceStatus::State::Failing
        : mqtt->isConnected()                       ? ServiceStatus::State::Running
                                                    : ServiceStatus::State::Waiting;
    status.text = forward->statusText(*mqtt);
    status.problem = !mqtt->isConnected() || !forward->storeError().isEmpty();
    status.counters = {{QStringLiteral("connected"), mqtt->isConnected() ? 1 : 0},
                       {QStringLiteral("outbox"), forward->outboxSize(*mqtt)},
                       {QStringLiteral("published"), forward->publishedTotal(*mqtt)},
                       {QStringLiteral("dropped"), forward->droppedTotal()}};
    m_status.set(mqttService(), status);
}

// ---- metrics ----

bool StationServices::startMetrics(QString* failure)
{
    if (!m_config.metrics)
        return true;
    m_metrics = std::make_unique<StationMetrics>();
    QString error;
    if (!m_metrics->serve(*m_config.metrics, &error)) {
        if (failure)
            *failure = QStringLiteral("--metrics: ") + error;
        return false;
    }
    logLine(QStringLiteral("metrics on %1:%2/metrics").arg(m_config.metrics->host.toString(), QString::number(m_metrics->port())));

    StationMetrics* metrics = m_metrics.get();
    auto connections = [this, metrics] { metrics->setConnections(m_station.connectionCount()); };
    connect(&m_station, &Station::connectionOpened, this, connections);
    connect(&m_station, &Station::connectionClosed, this, connections);
    connect(&m_station, &Station::autosaveFailing, this, [metrics] { metrics->countAutosaveFailure(); });
    connect(&m_station, &Station::textDropped, this, [metrics](qint64 n) { metrics->addDroppedBytes(n); });
    connect(&m_station, &Station::commandOutcome, this,
            [metrics](const DtuRequest& response) { metrics->countCommandOutcome(outcomeLabel(response)); });
    connect(m_registry.get(), &DtuRegistry::stateChanged, this,
            [metrics](const QString& dtu, DtuState, DtuState state) { metrics->setDtuState(dtu, state); });
    if (m_history) {
        connect(m_history.get(), &HistoryStore::duplicateReport, this, [metrics] { metrics->addDuplicates(1); });
        // The DTUs known from before are offline until they come: their series exist at once.
        for (int row = 0; row < m_registry->size(); ++row) {
            const DtuRecord& dtu = m_registry->at(row);
            if (!dtu.unnamed && dtu.lastReportMs > 0)
                metrics->addKnownDtu(dtu.name, dtu.lastReportMs, dtu.state);
        }
    }
    metrics->setConnections(m_station.connectionCount());

    if (m_mqtt) {
        // The link's figures as the status model has them.
        auto link = [this, metrics, target = m_mqtt->target()] {
            const ServiceStatus mqtt = m_status.status(mqttService());
            metrics->setMqtt(target, mqtt.counter(u"connected") != 0, mqtt.counter(u"outbox"), mqtt.counter(u"published"));
        };
        link();
        connect(&m_status, &StatusModel::changed, this, [link](const QString& service) {
            if (service == mqttService())
                link();
        });
    }
    alarms::AlarmEngine& engine = m_alarms->engine();
    auto alarmStates = [metrics, &engine] {
        for (const alarms::LevelState& state : engine.levelStates())
            metrics->setAlarmState(state.borehole.collector, state.borehole.channel, state.level, state.active);
    };
    alarmStates();
    connect(&engine, &alarms::AlarmEngine::restored, this, alarmStates);
    connect(&engine, &alarms::AlarmEngine::alarmEvent, this, [metrics, alarmStates](const alarms::AlarmEvent& e) {
        metrics->countAlarmEvent(alarms::levelName(e.key), alarms::eventName(e.kind));
        alarmStates();
    });
    return true;
}

} // namespace kelvor
