// The station with what listens to it, in one window: the site table below the list, the
// history's state in the status bar, the views of the Data Analyst menu.
#include "alarms/alarmsystem.h"
#include "app/aboutdlg.h"
#include "app/alarmlistwindow.h"
#include "app/profilewindow.h"
#include "app/siteview.h"
#include "app/trendwindow.h"
#include "app/options.h"
#include "app/stationrun.h"
#include "app/windowhost.h"
#include "history/historystore.h"
#include "platform/textfile.h"
#include "services/stationservices.h"
#include "site/dturegistry.h"
#include "site/sitemodel.h"
#include "support/windowtesting.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTableView>
#include <QTableWidget>
#include <QtTest>

using namespace kelvor;
using namespace kelvor::test;

namespace {

// Each test builds its own Hosted, so every station gets a fresh temporary data directory and
// history file. Tests that need a second, differently configured station build a second Hosted
// alongside the first.
struct Hosted {
    // The order matters. The recorder is installed into the DesktopServices before the window
    // receives them, so the window's messages land in recorder.messages. The services are started
    // before the WindowHost ties them to the window. The outcome of start is stored in started and
    // failure rather than asserted, so a test can check a station that runs without its history.
    explicit Hosted(const StationOptions& options = {})
    {
        StationConfig config;
        // With no history path among the options, the history file ends up under this directory at
        // Sensor_data/history.sqlite, which siteTableSharesTheListsPlace expects.
        config.dataDirectory = dir.path();
        host = std::make_unique<StationServices>(servicesConfig(options), config);
        DesktopServices desktop;
        recorder.install(desktop);
        window = std::make_unique<CKelvorDlg>(host->station(), desktop);
        started = host->start(&failure);
        attached = std::make_unique<WindowHost>(*host, *window);
    }
    // The window, built from the station, goes first, then the WindowHost, then the services. The
    // temporary directory is removed only after all of them, when the members are destroyed.
    ~Hosted()
    {
        window.reset();
        attached.reset();
        host.reset();
    }
    // Reads the status-bar label named historyState. Tests compare either its whole text or its
    // prefix.
    QString historyText() const { return window->findChild<QLabel*>("historyState")->text(); }
    // The window a menu command opened: a new top-level window, shown.
    QWidget* open(const QString& command)
    {
        // The set of top-level widgets is taken before the action fires, so windows that already
        // exist, shown or hidden, can never be returned. The command is the QAction's object name.
        // The first new visible top-level widget found is the result.
        const QWidgetList tops = QApplication::topLevelWidgets();
        const QSet<QWidget*> before(tops.cbegin(), tops.cend());
        window->findChild<QAction*>(command)->trigger();
        for (QWidget* top : QApplication::topLevelWidgets())
            if (!before.contains(top) && top->isVisible())
                return top;
        return nullptr;
    }
    // Declared first, so it is destroyed last, after the services that wrote the history into it.
    QTemporaryDir dir;
    DesktopRecorder recorder;
    std::unique_ptr<StationServices> host;
    std::unique_ptr<WindowHost> attached;
    std::unique_ptr<CKelvorDlg> window;
    bool started = false;
    QString failure;
};

} // namespace

class TestHost : public QObject {
    Q_OBJECT
private slots:
    void siteTableSharesTheListsPlace();
    void reportsReachTheSiteAndTheHistoryOnce();
    void aForeignHistoryIsLeftAloneAndSaidSo();
    void dataAnalystOpensTheProfile();
    void aSiteRowOpensItsBoreholesProfile();
    void theAlarmCountOpensTheList();
    void viewsOpenWholeOnTheScreen_data();
    void viewsOpenWholeOnTheScreen();
    void everyWindowWorksFromTheKeyboard_data();
    void everyWindowWorksFromTheKeyboard();
};

// The window's list and the site view share one splitter: the list, named by the number of
// IDC_LIST, is at index 0 and the SiteView at index 1. The history label names the default history
// file.
void TestHost::siteTableSharesTheListsPlace()
{
    Hosted h;
    QVERIFY(h.started);
    auto* splitter = h.window->findChild<QSplitter*>("listSplitter");
    QVERIFY(splitter);
    QCOMPARE(splitter->count(), 2);
    QCOMPARE(splitter->widget(0)->objectName(), QString::number(CKelvorDlg::IDC_LIST));
    QVERIFY(qobject_cast<SiteView*>(splitter->widget(1)));
    QCOMPARE(h.historyText(), "History: " + h.dir.path() + "/Sensor_data/history.sqlite");
}

void TestHost::reportsReachTheSiteAndTheHistoryOnce()
{
    Hosted h;
    // freePort gives an unused port. The station must be open before the DtuClient can connect to
    // listeningPort().
    QVERIFY(h.host->station().open(int(freePort())));
    std::vector<qint64> accepted;
    QObject::connect(h.host.get(), &StationServices::reportAccepted,
                     [&](const ReceivedReport&, qint64 id) { accepted.push_back(id); });
    DtuClient dtu(h.host->station().listeningPort());
    dtu.registerName("U001");
    // The test waits for the registry row before sending, so the report is counted against a known
    // row.
    QTRY_VERIFY(h.host->registry().rowOf("U001") >= 0);
    const int row = h.host->registry().rowOf("U001");
    dtu.send(sampleReport());
    QTRY_COMPARE(accepted.size(), size_t(1));
    dtu.send(sampleReport()); // sent again: the list shows it, nothing else counts it
    // Each copy of sampleReport adds three rows to the list, so 6 means both copies were listed.
    QTRY_COMPARE(h.host->station().recorder().listModel()->size(), 6);
    // The short wait gives a late reportAccepted for the second copy time to arrive before the
    // count is checked again.
    QTest::qWait(50);
    QCOMPARE(accepted.size(), size_t(1));
    QVERIFY(accepted.front() > 0);
    // The history counts the second copy as one duplicate. The registry's reportsToday for the row
    // stays at 1.
    QCOMPARE(h.host->history()->duplicateCount(), 1);
    QCOMPARE(h.host->registry().at(row).reportsToday, 1);
}

void TestHost::aForeignHistoryIsLeftAloneAndSaidSo()
{
    QTemporaryDir other;
    const QString path = other.filePath("not-ours.sqlite");
    // A plain text file sits where the history should be. The last check reads the bytes back, so
    // the station must neither overwrite it nor append to it.
    QVERIFY(textfile::write(path, "a spreadsheet, not a history\n"));
    StationOptions options;
    options.historyPath = path;
    Hosted h(options);
    QVERIFY(h.started); // the station runs without history
    QVERIFY(!h.host->history());
    QVERIFY2(h.historyText().startsWith("History off: "), qPrintable(h.historyText()));
    QCOMPARE(fileBytes(path), QByteArray("a spreadsheet, not a history\n"));
}

void TestHost::dataAnalystOpensTheProfile()
{
    Hosted h;
    QMenu* menu = h.window->dataAnalystMenu();
    // shownText turns the menu title into the text a user sees.
    QCOMPARE(shownText(menu->title()), QString("Data Analyst"));
    QAction* profile = h.window->findChild<QAction*>("boreholeProfile");
    QVERIFY(profile && h.window->findChild<QAction*>("trend"));
    profile->trigger();
    auto* view = h.window->findChild<ProfileWindow*>();
    QVERIFY(view);
    QVERIFY(view->isVisible());
    QVERIFY(h.recorder.messages.empty());
    // The same action triggered again must reuse the open ProfileWindow, so exactly one exists.
    profile->trigger(); // shown again, not a second one
    QCOMPARE(h.window->findChildren<ProfileWindow*>().size(), 1);

    StationOptions off;
    off.history = false;
    // A second station with history switched off. It has its own temporary directory, so it does
    // not disturb the first. Its trend command must produce exactly one message naming the
    // --no-history option.
    Hosted without(off);
    without.window->findChild<QAction*>("trend")->trigger();
    QCOMPARE(without.recorder.messages.size(), size_t(1));
    QVERIFY(without.recorder.texts().constFirst().contains("--no-history"));
}

// A double click on a DTU's row leads to the borehole that wants a look: the one of its
// boreholes with the most serious alarm in force, else the one of its last report.
void TestHost::aSiteRowOpensItsBoreholesProfile()
{
    QTemporaryDir levelsDir;
    StationOptions options;
    options.alarms.levelsPath = levelsDir.filePath("alarms.json");
    // The levels file gives only U001's borehole P001 an alert level of 5 on cum_x. U002's
    // borehole has no levels, so it cannot raise an alarm.
    QVERIFY(textfile::write(options.alarms.levelsPath,
                            R"({"boreholes": [{"collector": "U001", "channel": "P001", "levels": {"cum_x": {"alert": 5}}}]})"));
    Hosted h(options);
    QVERIFY(h.started);
    QVERIFY(h.host->station().open(int(freePort())));
    int accepted = 0;
    QObject::connect(h.host.get(), &StationServices::reportAccepted, [&] { ++accepted; });
    DtuClient u1(h.host->station().listeningPort());
    DtuClient u2(h.host->station().listeningPort());
    u1.registerName("U001");
    u2.registerName("U002");
    QTRY_VERIFY(h.host->registry().rowOf("U002") >= 0);
    u2.send(sampleReport("U002", "P003"));
    // U001 carries two boreholes: P001 moves past its alert level (sensor 1 tilts from 1° to
    // 9°), then P002 reports, last.
    const QByteArray still = sampleReport("U001", "P001");
    // The copy leaves still unchanged, so the first report for P001 keeps the original reading.
    QByteArray moved = QByteArray(still).replace("-01001", "-09001");
    u1.send(still);
    u1.send(moved);
    // replace changes moved in place, so this third report for P001 carries 11:25 and is a later
    // report rather than a duplicate. Counting U002's P003, still, moved, the 11:25 report and
    // P002 gives the 5 accepted reports awaited below.
    u1.send(moved.replace("11:24", "11:25"));
    u1.send(sampleReport("U001", "P002"));
    QTRY_COMPARE(accepted, 5);
    QTRY_COMPARE(h.host->alarms()->engine().activeAlarms().size(), size_t(1));
    // The wait lasts until the history has written everything, so the profile opened below finds
    // all the reports.
    QTRY_COMPARE(h.host->history()->waitingCount(), 0);

    auto* site = h.window->findChild<SiteView*>();
    h.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
    // Waits until the site model has a row whose DTU column shows the name, scrolls it into view,
    // then clicks and double-clicks at the centre of its cell.
    const auto doubleClick = [&](const QString& dtu) {
        QTableView* table = site->table();
        QTRY_VERIFY(!table->model()->match(table->model()->index(0, SiteModel::ColDtu), Qt::DisplayRole, dtu).isEmpty());
        const QModelIndex row = table->model()->match(table->model()->index(0, SiteModel::ColDtu), Qt::DisplayRole, dtu).front();
        table->scrollTo(row);
        const QPoint at = table->visualRect(row).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
    };
    doubleClick("U002");
    auto* profile = h.window->findChild<ProfileWindow*>();
    QVERIFY(profile && profile->isVisible());
    // U002 has no alarm in force, so its last report's borehole, P003, is chosen. P003 has no
    // levels, so no limit lines are drawn.
    QCOMPARE(profile->findChild<QComboBox*>("borehole")->currentText(), "U002 · P003");
    QVERIFY(profile->limitLines(ProfileWindow::PanelX).isEmpty());
    doubleClick("U001");
    // P002 reported last, yet U001's alarm on P001 wins.
    QCOMPARE(profile->findChild<QComboBox*>("borehole")->currentText(), "U001 · P001");
    QCOMPARE(profile->limitLines(ProfileWindow::PanelX).size(), 2); // ±5 mm, as the alarm judges it
    QVERIFY(h.recorder.messages.empty());
}

// "Alarms: 1 raised" in the status bar is a button to the alarm list.
void TestHost::theAlarmCountOpensTheList()
{
    Hosted h;
    h.window->show();
    // The button's accessible name must also begin with Alarms, so the keyboard and screen-reader
    // checks find a caption on it.
    auto* count = h.window->findChild<QPushButton*>("alarmState");
    QVERIFY(count);
    QVERIFY(count->text().startsWith("Alarms"));
    QVERIFY(count->accessibleName().startsWith("Alarms"));
    // No AlarmListWindow exists until the button is clicked.
    QVERIFY(!h.window->findChild<AlarmListWindow*>());
    count->click();
    auto* list = h.window->findChild<AlarmListWindow*>();
    QVERIFY(list && list->isVisible());
}

// Each view opens whole on the screen and at a useful size, however small the screen; the
// trend's rate table shows every column without cutting.
void TestHost::viewsOpenWholeOnTheScreen_data()
{
    // Each command is the object name of a QAction in the main window.
    QTest::addColumn<QString>("command");
    QTest::newRow("borehole profile") << "boreholeProfile";
    QTest::newRow("trend") << "trend";
    QTest::newRow("alarm list") << "alarms";
    QTest::newRow("alarm levels") << "alarmLevels";
}

void TestHost::viewsOpenWholeOnTheScreen()
{
    QFETCH(QString, command);
    Hosted h;
    QVERIFY(h.started);
    h.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
    QWidget* view = h.open(command);
    QVERIFY(view);
    QVERIFY(QTest::qWaitForWindowExposed(view));
    const QRect area = view->screen()->availableGeometry();
    // On failure, the message gives the view's frame position and size next to the available area.
    QVERIFY2(area.contains(view->frameGeometry()), qPrintable(QString("%1,%2 %3x%4 on %5x%6").arg(view->frameGeometry().x())
                 .arg(view->frameGeometry().y()).arg(view->frameGeometry().width()).arg(view->frameGeometry().height())
                 .arg(area.width()).arg(area.height())));
    // A view may be smaller than its size hint only when three quarters of the screen is smaller
    // still. For example, on an available area 1280 wide with a hint of 1200, the view must be at
    // least min(1200, 960) = 960 wide.
    QVERIFY(view->width() >= std::min(view->sizeHint().width(), area.width() * 3 / 4));
    QVERIFY(view->height() >= std::min(view->sizeHint().height(), area.height() * 3 / 4));
    if (auto* trend = qobject_cast<TrendWindow*>(view)) {
        QTableWidget* rates = trend->rates();
        QVERIFY(rates->columnCount() == 8 && rates->rowCount() >= 0);
        // The header's length must end at the right edge of column 7, the last of the eight. That
        // length must then fit inside the viewport, so no column is cut off or needs scrolling.
        QCOMPARE(rates->horizontalHeader()->length(), rates->horizontalHeader()->sectionPosition(7) + rates->horizontalHeader()->sectionSize(7));
        QVERIFY2(rates->horizontalHeader()->length() <= rates->viewport()->width(),
                 qPrintable(QString("%1 > %2").arg(rates->horizontalHeader()->length()).arg(rates->viewport()->width())));
    }
}

void TestHost::everyWindowWorksFromTheKeyboard_data()
{
    // An empty command checks the main window itself.
    QTest::addColumn<QString>("command"); // the menu command that opens it; none for the main window
    QTest::newRow("main window with the site table") << "";
    QTest::newRow("collector parameters") << "32773";
    QTest::newRow("About box") << "about";
    QTest::newRow("borehole profile") << "boreholeProfile";
    QTest::newRow("trend") << "trend";
    QTest::newRow("alarm list") << "alarms";
    QTest::newRow("alarm levels") << "alarmLevels";
}

void TestHost::everyWindowWorksFromTheKeyboard()
{
    QFETCH(QString, command);
    Hosted h;
    QVERIFY(h.started);
    h.window->show();
    // The main window's menu-bar mnemonics are checked for every row, whichever window the row is
    // about.
    const QString menus = mnemonicProblems(h.window->findChild<QMenuBar*>());
    QVERIFY2(menus.isEmpty(), qPrintable(menus));
    const QWidget* window = h.window.get();
    // The About box is built before the set of top-level widgets is taken, so when another command
    // is tested it is in that set and cannot be mistaken for the window the command opened.
    CAboutDlg about(h.window.get());
    if (command == "about") {
        about.show();
        window = &about;
    } else if (!command.isEmpty()) {
        const QWidgetList tops = QApplication::topLevelWidgets();
        const QSet<QWidget*> before(tops.cbegin(), tops.cend());
        h.window->findChild<QAction*>(command)->trigger();
        window = nullptr;
        // Unlike Hosted::open, this takes the last new visible top-level widget found, not the
        // first.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!before.contains(top) && top->isVisible())
                window = top;
        }
        QVERIFY(window);
    }
    // The main window's own menu bar was already checked, so only another window's menu bar is
    // checked here.
    if (const auto* bar = window->findChild<QMenuBar*>(); bar && window != h.window.get()) {
        const QString problems = mnemonicProblems(bar);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }
    // keyboardProblems and unsaidCaptions come from the window-testing support. Each returns one
    // line per problem, so an empty list passes.
    const QStringList problems = keyboardProblems(window);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    const QStringList unsaid = unsaidCaptions(window);
    QVERIFY2(unsaid.isEmpty(), qPrintable(unsaid.join(u'\n')));
}

QTEST_MAIN(TestHost)
#include "test_host.moc"
