/*
 * Connects the main window to the analysis views: it adds the site view, the status bar fields for
 * history, alarms and (when configured) MQTT, and the data analyst menu commands, then opens each
 * view on demand. Each view lives in a guarded pointer in Views; it is built on first request,
 * deleted when closed, and only shown and raised on later requests. The profile and trend views
 * share one history reading source, which ensureReadings opens lazily before either is shown. The
 * alarm list and DTU activation both lead to the profile through openProfile.
 */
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
#include "ui/placement.h"
#include "ui/windowcontext.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>

namespace kelvor {

// State shared by the views: one context handed to each by reference, one reading source opened at
// most once, and guarded pointers that turn null when a window closes itself, so the open
// functions know to build it again.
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

// A status bar field that shows one service's status as the status model has it: its text,
// in red when it wants the operator's eye. A label, or a flat button that opens more.
template <typename Field>
Field* statusField(CKelvorDlg& window, StatusModel& status, const QString& service, const char* objectName,
                   const QString& accessibleName, const QString& problemStyle)
{
    auto* field = new Field(window.statusBar());
    field->setObjectName(QString::fromLatin1(objectName));
    field->setAccessibleName(accessibleName);
    window.statusBar()->addPermanentWidget(field);
    // Run once now and again on every change the status model reports for this service; field is
    // captured raw, but the connection below uses it as context and so ends with it.
    auto show = [field, &status, service, problemStyle, accessibleName] {
        const ServiceStatus shown = status.status(service);
        // A runtime check lets one template serve both QLabel and QPushButton; only labels get the
        // text as tooltip, so a button keeps the tooltip its caller sets after this returns.
        if (field->inherits("QAbstractButton")) {
            // A button would take an "&" of a name as its mnemonic.
            setCaption(field, QString(shown.text).replace(u'&', QStringLiteral("&&")), accessibleName);
        } else {
            setCaption(field, shown.text, accessibleName);
            field->setToolTip(shown.text);
        }
        // An empty style sheet puts back the default look once the problem is gone.
        field->setStyleSheet(shown.problem ? problemStyle : QString());
    };
    show();
    // Every service's changes arrive on one signal, so the name is compared to skip other
    // services' updates.
    QObject::connect(&status, &StatusModel::changed, field, [show, service](const QString& changed) {
        if (changed == service)
            show();
    });
    return field;
}

// The useful size of a view with a plot: room for the plot's panels and the controls beside.
constexpr QSize kViewSize(1280, 860);

} // namespace

WindowHost::WindowHost(StationServices& services, CKelvorDlg& window)
    : m_services(services)
    , m_window(window)
    , m_site(std::make_unique<SiteModel>(services.registry()))
    , m_views(std::make_unique<Views>())
{
    // Filled before any view exists, since every view keeps a reference to this context.
    m_views->context.clock = services.station().config().clock;
    m_views->context.desktop = window.desktop();
    m_views->context.station = services.config().station;

    auto* siteView = new SiteView(m_site.get());
    window.addBelowList(siteView);
    // Activating a DTU in the site view opens the profile of its leading borehole.
    connect(siteView, &SiteView::dtuActivated, this, &WindowHost::openDtuProfile);

    StatusModel& status = services.status();
    const QString bold = QStringLiteral("color: #b00000; font-weight: bold");
    auto* historyLabel = statusField<QLabel>(window, status, StationServices::historyService(), "historyState",
                                     QStringLiteral("History"), bold);
    historyLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The alarms: refused levels in red, and how many are raised; a click opens the list.
    auto* alarms = statusField<QPushButton>(window, status, StationServices::alarmsService(), "alarmState",
                                            QStringLiteral("Alarms"), bold);
    alarms->setFlat(true);
    alarms->setAutoDefault(false); // in the main window, Enter presses only the button it is on
    alarms->setCursor(Qt::PointingHandCursor);
    alarms->setToolTip(QStringLiteral("Open the alarm list"));
    alarms->setAccessibleDescription(QStringLiteral("Open the alarm list"));
    connect(alarms, &QPushButton::clicked, this, &WindowHost::openAlarmList);
    // A field for the broker appears only when the status model knows that service.
    if (status.has(StationServices::mqttService()))
        statusField<QLabel>(window, status, StationServices::mqttService(), "mqttState", QStringLiteral("MQTT broker"),
                    QStringLiteral("color: #b00000"));

    QMenu* analyst = window.dataAnalystMenu();
    // The object names are what findChild looks up below to connect each action.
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
    // The actions are found by the object names just given them, not kept from addAction.
    connect(window.findChild<QAction*>("boreholeProfile"), &QAction::triggered, this, &WindowHost::openProfile);
    connect(window.findChild<QAction*>("trend"), &QAction::triggered, this, &WindowHost::openTrend);
    connect(window.findChild<QAction*>("alarms"), &QAction::triggered, this, &WindowHost::openAlarmList);
    connect(window.findChild<QAction*>("alarmLevels"), &QAction::triggered, this, &WindowHost::openAlarmLevels);
}

// Views still open are deleted before m_views (their context and reading source) goes away after
// this body; data() is null for a closed view, and deleting null does nothing.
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
    // A new list is made only when none is open; otherwise the existing one is brought forward.
    if (!list) {
        alarms::AlarmSystem* alarmSystem = m_services.alarms();
        list = new AlarmListWindow(alarmSystem->engine(), alarmSystem->listModel(), m_views->context, &m_window);
        list->setWindowFlag(Qt::Window);
        list->setAttribute(Qt::WA_DeleteOnClose);
        connect(list, &AlarmListWindow::profileRequested, this, &WindowHost::openAlarmProfile);
        placeWindow(list, list->size(), &m_window);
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
        // An empty size is passed here, where the list above passes its own.
        placeWindow(dialog, {}, &m_window);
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
    // ensureReadings just succeeded, so this opens or raises the profile and m_views->profile is
    // set; whether showAlarmLevels succeeds is not checked.
    openProfile();
    showAlarmLevels(*m_views->profile, m_services.alarms()->engine(), borehole);
}

void WindowHost::openDtuProfile(const QString& dtu)
{
    // The borehole that leads: the one of the DTU's boreholes with the most serious alarm in
    // force, else the one of its last report.
    std::optional<analysis::Borehole> borehole;
    const alarms::AlarmEngine& engine = m_services.alarms()->engine();
    // The comparison is strict and starts from 0, so a level needs rank above 0 and ties keep the
    // first found: ranks 1, 3, 3 select the borehole of the first 3. The rank is the borehole's
    // highest level, not the alarm's own.
    int rank = 0;
    for (const alarms::ActiveAlarm& alarm : engine.activeAlarms()) {
        const std::optional<alarms::AlarmLevel> level = engine.highestLevel(alarm.key.borehole);
        if (alarm.dtu == dtu && level && level->rank > rank) {
            rank = level->rank;
            borehole = alarm.key.borehole;
        }
    }
    // Without a ranked alarm, the DTU's last report names the borehole; an unknown DTU (negative
    // row) or an empty collector means no report yet.
    if (!borehole) {
        const int row = m_services.registry().rowOf(dtu);
        if (row < 0 || m_services.registry().at(row).collector.isEmpty())
            return; // no report yet: no borehole to show
        const DtuRecord& record = m_services.registry().at(row);
        borehole = analysis::Borehole{record.collector, record.channel};
    }
    if (!ensureReadings())
        return;
    openProfile();
    // A borehole with levels is shown as the alarms judge it; without levels, or if that fails, it
    // is shown plainly, and a plain failure gets an information message on the profile window.
    if (engine.levelsOf(*borehole) && showAlarmLevels(*m_views->profile, engine, *borehole))
        return;
    if (!m_views->profile->setBorehole(*borehole))
        m_window.desktop().showMessage(m_views->profile,
                                       QStringLiteral("The history holds no report of borehole %1 · %2 yet.")
                                           .arg(borehole->collector, borehole->channel),
                                       MessageIcon::Information);
}

// Once open, the source stays open for the host's life; a failed attempt leaves readingsOpen
// false, so the next request tries again.
bool WindowHost::ensureReadings()
{
    if (m_views->readingsOpen)
        return true;
    QString error;
    // Neither a history service nor a path means the station runs without history.
    if (!m_services.history() && m_services.historyPath().isEmpty()) {
        m_window.desktop().showMessage(&m_window,
                                       QStringLiteral("The station keeps no history (--no-history): there is "
                                                      "nothing to draw."),
                                       MessageIcon::Warning);
        return false;
    }
    // open fills error, which is shown after a newline.
    if (!m_views->readings.open(m_services.historyPath(), &error)) {
        m_window.desktop().showMessage(&m_window, QStringLiteral("The history cannot be read:\n") + error,
                                       MessageIcon::Warning);
        return false;
    }
    m_views->readingsOpen = true;
    return true;
}

// Shared by the profile and trend views: builds the view once with the station's wiring, then
// shows and raises it.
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
        placeWindow(view, kViewSize, &owner);
    }
    view->show();
    view->raise();
    view->activateWindow();
    return view;
}

void WindowHost::openProfile()
{
    if (!ensureReadings())
        return;
    // Taken before showView fills the pointer, so the limit source is set only on the call that
    // creates the window.
    const bool opened = !m_views->profile;
    ProfileWindow* profile = showView(m_views->profile, m_views->readings, m_views->context, m_services, m_window);
    // The limit lines of whichever borehole with alarm levels it shows.
    if (opened)
        profile->setLimitSource(alarmLimitSource(m_services.alarms()->engine()));
}

void WindowHost::openTrend()
{
    // The trend view opens only once the history can be read; a failure has already shown its
    // message.
    if (ensureReadings())
        showView(m_views->trend, m_views->readings, m_views->context, m_services, m_window);
}

} // namespace kelvor
