#include "windowhost.h"

#include "alarms/alarmsystem.h"
#include "app/alarmlevelsdialog.h"
#include "app/alarmlistwindow.h"
#include "app/alarmprofile.h"
#include "app/kelvordlg.h"
#include "app/profilewindow.h"
#include "app/siteview.h"
#include "app/trendwindow.h"
#include "analysis/historysource.h"
#include "history/historystore.h"
#include "services/stationservices.h"
#include "site/sitemodel.h"
#include "ui/controls.h"
#include "ui/windowcontext.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QStatusBar>

namespace kelvor {

struct WindowHost::Views {
    WindowContext context;
    analysis::HistoryReadingSource readings;
    bool readingsOpen = false;
    QPointer<ProfileWindow> profile;
    QPointer<TrendWindow> trend;
    QPointer<AlarmListWindow> alarmList;
    QPointer<AlarmLevelsDialog> alarmLevels;
};

namespace {

// A status bar label that shows one service's status as the status model has it: its text,
// in red when it wants the operator's eye.
QLabel* statusLabel(CKelvorDlg& window, StatusModel& status, const QString& service, const char* objectName,
                    const QString& accessibleName, const QString& problemStyle)
{
    auto* label = new QLabel(window.statusBar());
    label->setObjectName(QString::fromLatin1(objectName));
    label->setAccessibleName(accessibleName);
    window.statusBar()->addPermanentWidget(label);
    auto show = [label, &status, service, problemStyle, accessibleName] {
        const ServiceStatus shown = status.status(service);
        setCaption(label, shown.text, accessibleName);
        label->setToolTip(shown.text);
        label->setStyleSheet(shown.problem ? problemStyle : QString());
    };
    show();
    QObject::connect(&status, &StatusModel::changed, label, [show, service](const QString& changed) {
        if (changed == service)
            show();
    });
    return label;
}

} // namespace

WindowHost::WindowHost(StationServices& services, CKelvorDlg& window)
    : m_services(services)
    , m_window(window)
    , m_site(std::make_unique<SiteModel>(services.registry()))
    , m_views(std::make_unique<Views>())
{
    m_views->context.clock = services.station().config().clock;
    m_views->context.desktop = window.desktop();

    auto* siteView = new SiteView(m_site.get());
    window.addBelowList(siteView);

    StatusModel& status = services.status();
    const QString bold = QStringLiteral("color: #b00000; font-weight: bold");
    auto* historyLabel = statusLabel(window, status, StationServices::historyService(), "historyState",
                                     QStringLiteral("History"), bold);
    historyLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The alarms: refused levels in red, and how many are raised.
    statusLabel(window, status, StationServices::alarmsService(), "alarmState", QStringLiteral("Alarms"), bold);
    if (status.has(StationServices::mqttService()))
        statusLabel(window, status, StationServices::mqttService(), "mqttState", QStringLiteral("MQTT broker"),
                    QStringLiteral("color: #b00000"));

    QMenu* analyst = window.dataAnalystMenu();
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
    connect(window.findChild<QAction*>("boreholeProfile"), &QAction::triggered, this, &WindowHost::openProfile);
    connect(window.findChild<QAction*>("trend"), &QAction::triggered, this, &WindowHost::openTrend);
    connect(window.findChild<QAction*>("alarms"), &QAction::triggered, this, &WindowHost::openAlarmList);
    connect(window.findChild<QAction*>("alarmLevels"), &QAction::triggered, this, &WindowHost::openAlarmLevels);
}

WindowHost::~WindowHost()
{
    delete m_views->profile.data();
    delete m_views->trend.data();
    delete m_views->alarmList.data();
    delete m_views->alarmLevels.data();
}

void WindowHost::openAlarmList()
{
    QPointer<AlarmListWindow>& list = m_views->alarmList;
    if (!list) {
        alarms::AlarmSystem* alarmSystem = m_services.alarms();
        list = new AlarmListWindow(alarmSystem->engine(), alarmSystem->listModel(), m_views->context, &m_window);
        list->setWindowFlag(Qt::Window);
        list->setAttribute(Qt::WA_DeleteOnClose);
        connect(list, &AlarmListWindow::profileRequested, this, &WindowHost::openAlarmProfile);
    }
    list->show();
    list->raise();
    list->activateWindow();
}

void WindowHost::openAlarmLevels()
{
    QPointer<AlarmLevelsDialog>& dialog = m_views->alarmLevels;
    if (!dialog) {
        dialog = new AlarmLevelsDialog(m_services.config().alarms.levelsPath, m_views->context, &m_window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void WindowHost::openAlarmProfile(const analysis::Borehole& borehole)
{
    // The profile as the alarms judge it: against the base in force, at its fixed end, with the limits.
    if (!ensureReadings())
        return;
    openProfile();
    showAlarmLevels(*m_views->profile, m_services.alarms()->engine(), borehole);
}

bool WindowHost::ensureReadings()
{
    if (m_views->readingsOpen)
        return true;
    QString error;
    if (!m_services.history() && m_services.historyPath().isEmpty()) {
        m_window.desktop().showMessage(&m_window,
                                       QStringLiteral("The station keeps no history (--no-history): there is "
                                                      "nothing to draw."),
                                       MessageIcon::Warning);
        return false;
    }
    if (!m_views->readings.open(m_services.historyPath(), &error)) {
        m_window.desktop().showMessage(&m_window, QStringLiteral("The history cannot be read:\n") + error,
                                       MessageIcon::Warning);
        return false;
    }
    m_views->readingsOpen = true;
    return true;
}

template <typename View>
static View* showView(QPointer<View>& view, analysis::ReadingSource& source, WindowContext& context,
                      StationServices& services, QWidget& owner)
{
    if (!view) {
        // Base and chain as the alarms have them: alarms.json's, and the bases the history stores.
        view = new View(source, context, &services.alarms()->bases(), &owner);
        view->setWindowFlag(Qt::Window);
        view->setAttribute(Qt::WA_DeleteOnClose);
        // Live: a new report of the borehole shown redraws the view (coalesced).
        QObject::connect(&services, &StationServices::reportAccepted, view,
                         [v = view.data()](const ReceivedReport& r) { v->reportArrived(r.report.collector, r.report.channel); });
    }
    view->show();
    view->raise();
    view->activateWindow();
    return view;
}

void WindowHost::openProfile()
{
    if (ensureReadings())
        showView(m_views->profile, m_views->readings, m_views->context, m_services, m_window);
}

void WindowHost::openTrend()
{
    if (ensureReadings())
        showView(m_views->trend, m_views->readings, m_views->context, m_services, m_window);
}

} // namespace kelvor
