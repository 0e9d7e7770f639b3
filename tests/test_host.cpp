// The station with what listens to it, in one window: the site table below the list, the
// history's state in the status bar, the views of the Data Analyst menu.
#include "app/aboutdlg.h"
#include "app/profilewindow.h"
#include "app/siteview.h"
#include "app/options.h"
#include "app/stationrun.h"
#include "app/windowhost.h"
#include "history/historystore.h"
#include "platform/textfile.h"
#include "services/stationservices.h"
#include "site/dturegistry.h"
#include "support/windowtesting.h"

#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QtTest>

using namespace kelvor;
using namespace kelvor::test;

namespace {

struct Hosted {
    explicit Hosted(const StationOptions& options = {})
    {
        StationConfig config;
        config.dataDirectory = dir.path();
        host = std::make_unique<StationServices>(servicesConfig(options), config);
        DesktopServices desktop;
        recorder.install(desktop);
        window = std::make_unique<CKelvorDlg>(host->station(), desktop);
        started = host->start(&failure);
        attached = std::make_unique<WindowHost>(*host, *window);
    }
    ~Hosted()
    {
        window.reset();
        attached.reset();
        host.reset();
    }
    QString historyText() const { return window->findChild<QLabel*>("historyState")->text(); }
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
    void everyWindowWorksFromTheKeyboard_data();
    void everyWindowWorksFromTheKeyboard();
};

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
    QVERIFY(h.host->station().open(int(freePort())));
    std::vector<qint64> accepted;
    QObject::connect(h.host.get(), &StationServices::reportAccepted,
                     [&](const ReceivedReport&, qint64 id) { accepted.push_back(id); });
    DtuClient dtu(h.host->station().listeningPort());
    dtu.registerName("U001");
    QTRY_VERIFY(h.host->registry().rowOf("U001") >= 0);
    const int row = h.host->registry().rowOf("U001");
    dtu.send(sampleReport());
    QTRY_COMPARE(accepted.size(), size_t(1));
    dtu.send(sampleReport()); // sent again: the list shows it, nothing else counts it
    QTRY_COMPARE(h.host->station().recorder().listModel()->size(), 6);
    QTest::qWait(50);
    QCOMPARE(accepted.size(), size_t(1));
    QVERIFY(accepted.front() > 0);
    QCOMPARE(h.host->history()->duplicateCount(), 1);
    QCOMPARE(h.host->registry().at(row).reportsToday, 1);
}

void TestHost::aForeignHistoryIsLeftAloneAndSaidSo()
{
    QTemporaryDir other;
    const QString path = other.filePath("not-ours.sqlite");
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
    QCOMPARE(shownText(menu->title()), QString("Data Analyst"));
    QAction* profile = h.window->findChild<QAction*>("boreholeProfile");
    QVERIFY(profile && h.window->findChild<QAction*>("trend"));
    profile->trigger();
    auto* view = h.window->findChild<ProfileWindow*>();
    QVERIFY(view);
    QVERIFY(view->isVisible());
    QVERIFY(h.recorder.messages.empty());
    profile->trigger(); // shown again, not a second one
    QCOMPARE(h.window->findChildren<ProfileWindow*>().size(), 1);

    StationOptions off;
    off.history = false;
    Hosted without(off);
    without.window->findChild<QAction*>("trend")->trigger();
    QCOMPARE(without.recorder.messages.size(), size_t(1));
    QVERIFY(without.recorder.texts().constFirst().contains("--no-history"));
}

void TestHost::everyWindowWorksFromTheKeyboard_data()
{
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
    const QString menus = mnemonicProblems(h.window->findChild<QMenuBar*>());
    QVERIFY2(menus.isEmpty(), qPrintable(menus));
    const QWidget* window = h.window.get();
    CAboutDlg about(h.window.get());
    if (command == "about") {
        about.show();
        window = &about;
    } else if (!command.isEmpty()) {
        const QWidgetList tops = QApplication::topLevelWidgets();
        const QSet<QWidget*> before(tops.cbegin(), tops.cend());
        h.window->findChild<QAction*>(command)->trigger();
        window = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!before.contains(top) && top->isVisible())
                window = top;
        }
        QVERIFY(window);
    }
    if (const auto* bar = window->findChild<QMenuBar*>(); bar && window != h.window.get()) {
        const QString problems = mnemonicProblems(bar);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }
    const QStringList problems = keyboardProblems(window);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    const QStringList unsaid = unsaidCaptions(window);
    QVERIFY2(unsaid.isEmpty(), qPrintable(unsaid.join(u'\n')));
}

QTEST_MAIN(TestHost)
#include "test_host.moc"
