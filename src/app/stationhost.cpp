#include "stationhost.h"

#include "analysis/historysource.h"
#include "app/kelvordlg.h"
#include "app/profilewindow.h"
#include "app/siteview.h"
#include "app/stallprobe.h"
#include "app/trendwindow.h"
#include "history/historyreader.h"
#include "history/historystore.h"
#include "metrics/stationmetrics.h"
#include "protocol/replies.h"
#include "site/sitemodel.h"
#include "ui/windowcontext.h"

#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>

#include <algorithm>

namespace kelvor {

struct StationHost::Views {
    WindowContext context;
    analysis::HistoryReadingSource readings;
    bool readingsOpen = false;
    QPointer<ProfileWindow> profile;
    QPointer<TrendWindow> trend;
};

namespace {

// A command's outcome as a metrics label: "Set success" is set_success.
QString outcomeLabel(const DtuRequest& response)
{
    return outcomeForCode(responseCode(response)).message.toLower().replace(u' ', u'_');
}

} // namespace

StationHost::StationHost(const StationOptions& options, StationConfig config)
    : m_options(options)
    , m_station(std::move(config))
    , m_site(std::make_unique<SiteModel>(m_station.config().clock))
    , m_views(std::make_unique<Views>())
{
    if (options.quietAfterMs)
        m_site->setQuietLimit(*options.quietAfterMs);
    connect(&m_station, &Station::connectionOpened, m_site.get(), &SiteModel::connectionOpened);
    connect(&m_station, &Station::dtuRegistered, m_site.get(), &SiteModel::dtuRegistered);
    connect(&m_station, &Station::connectionClosed, m_site.get(), &SiteModel::connectionClosed);
    connect(&m_station, &Station::reportReceived, this, &StationHost::onReport);
    m_views->context.clock = m_station.config().clock;
}

StationHost::~StationHost()
{
    // Windows first, then the history they read, then the station they hear.
    delete m_views->profile.data();
    delete m_views->trend.data();
    m_views.reset();
    m_probe.reset();
    m_history.reset();
}

void StationHost::logLine(const QString& line) const
{
    if (m_station.config().log)
        m_station.config().log(line);
}

bool StationHost::start(QString* failure)
{
    if (m_options.history) {
        m_historyPath = m_options.historyPath.isEmpty() ? defaultHistoryPath(m_station.config().dataDirectory)
                                                        : QDir(m_options.historyPath).absolutePath();
        m_history = std::make_unique<HistoryStore>();
        const HistoryStore::OpenResult opened = m_history->open(m_historyPath);
        switch (opened.status) {
        case HistoryStore::OpenStatus::Opened:
            logLine(QStringLiteral("history: ") + QDir::toNativeSeparators(m_historyPath));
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

    if (m_options.metrics) {
        m_metrics = std::make_unique<StationMetrics>();
        QString error;
        if (!m_metrics->serve(*m_options.metrics, &error)) {
            if (failure)
                *failure = QStringLiteral("--metrics: ") + error;
            return false;
        }
        logLine(QStringLiteral("metrics on %1:%2/metrics")
                    .arg(m_options.metrics->host.toString(), QString::number(m_metrics->port())));
        wireMetrics();
    }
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
    if (problem)
        *problem = !m_historyProblem.isEmpty() && m_options.history;
    if (!m_historyProblem.isEmpty())
        return m_historyProblem;
    return QStringLiteral("History: ") + QDir::toNativeSeparators(m_historyPath);
}

void StationHost::onReport(quint64 connectionId, const ReceivedReport& report)
{
    qint64 id = 0;
    if (m_history) {
        const HistoryStore::AddResult added = m_history->add(report);
        if (added.outcome == HistoryStore::Outcome::Duplicate)
            return; // a DTU sent it again after a reconnect: it counts only as a duplicate
        id = added.id;
    }
    m_site->reportReceived(connectionId, report);
    if (m_metrics) {
        m_metrics->countReport(report.dtu, report.receivedMs);
        m_metrics->addRows(std::clamp(report.report.total, 0, kMaxSensors));
    }
    emit reportAccepted(report, id);
}

void StationHost::wireMetrics()
{
    StationMetrics* metrics = m_metrics.get();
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
            if (dtu.unnamed)
                continue;
            metrics->setDtuState(dtu.name, dtu.state);
            if (dtu.lastReportMs > 0)
                metrics->setLastReport(dtu.name, dtu.lastReportMs);
        }
    }
    metrics->setConnections(m_station.connectionCount());
}

void StationHost::attach(CKelvorDlg& window)
{
    m_views->context.desktop = window.desktop();

    auto* siteView = new SiteView(m_site.get());
    window.addBelowList(siteView);

    auto* historyLabel = new QLabel(window.statusBar());
    historyLabel->setObjectName(QStringLiteral("historyState"));
    historyLabel->setAccessibleName(QStringLiteral("History"));
    historyLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    window.statusBar()->addPermanentWidget(historyLabel);
    auto showHistory = [this, historyLabel] {
        bool problem = false;
        historyLabel->setText(historyStatus(&problem));
        historyLabel->setToolTip(historyLabel->text());
        historyLabel->setStyleSheet(problem ? QStringLiteral("color: #b00000; font-weight: bold") : QString());
    };
    showHistory();
    connect(this, &StationHost::historyStatusChanged, historyLabel, showHistory);

    QMenu* analyst = window.dataAnalystMenu();
    QAction* profile = analyst->addAction(QStringLiteral("Borehole profile…"));
    profile->setObjectName(QStringLiteral("boreholeProfile"));
    QAction* trend = analyst->addAction(QStringLiteral("Trend…"));
    trend->setObjectName(QStringLiteral("trend"));
    connect(profile, &QAction::triggered, &window, [this, &window] { openProfile(window); });
    connect(trend, &QAction::triggered, &window, [this, &window] { openTrend(window); });
}

bool StationHost::ensureReadings(CKelvorDlg& window)
{
    if (m_views->readingsOpen)
        return true;
    QString error;
    if (!m_history && m_historyPath.isEmpty()) {
        window.desktop().showMessage(&window, QStringLiteral("The station keeps no history (--no-history): there is "
                                                              "nothing to draw."),
                                     MessageIcon::Warning);
        return false;
    }
    if (!m_views->readings.open(m_historyPath, &error)) {
        window.desktop().showMessage(&window, QStringLiteral("The history cannot be read:\n") + error,
                                     MessageIcon::Warning);
        return false;
    }
    m_views->readingsOpen = true;
    return true;
}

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
