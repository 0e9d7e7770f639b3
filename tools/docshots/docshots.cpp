// docshots: draws the station's windows offscreen and saves the pictures the README and the
// manual show (docs/*.png): the quick start's list from three simulated DTUs, and every other
// window from the demonstration site of `kelvor demo`.
// Run: QT_QPA_PLATFORM=offscreen build/tools/docshots/docshots docs [folder of dtu-sim]
#include "alarms/alarmsystem.h"
#include "alarms/levels.h"
#include "analysis/shearmodel.h"
#include "app/alarmlevelsdialog.h"
#include "app/alarmlistwindow.h"
#include "app/demo.h"
#include "app/trendwindow.h"
#include "app/dialog_dtu_set.h"
#include "app/kelvordlg.h"
#include "app/options.h"
#include "app/profilewindow.h"
#include "app/siteview.h"
#include "app/options.h"
#include "app/stationrun.h"
#include "app/windowhost.h"
#include "services/stationservices.h"
#include "site/dturegistry.h"
#include "app/stationicon.h"
#include "history/historystore.h"
#include "site/sitemodel.h"
#include "station/station.h"

#include <QAction>
#include <QApplication>
#include <QPainter>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QHeaderView>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTcpSocket>
#include <QTreeView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

namespace {

void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A report as a collector sends it.
QByteArray wireText(const kelvor::MeasurementReport& r)
{
    QByteArray text = "KM-INFORMATION\r\n" + r.channel.toLatin1() + " = DATA FILE NAME\r\n" + r.collector.toLatin1()
        + " = DTU\r\n000 = CMD\r\n" + r.date.toLatin1() + " = DATE\r\n" + r.time.toLatin1() + " = TIME\r\n"
        + QByteArray::number(r.total) + " = TOTAL\r\n";
    auto signedField = [](int value, int digits) {
        return QStringLiteral("%1%2").arg(value < 0 ? "-" : "+").arg(std::abs(value), digits, 10, QLatin1Char('0'));
    };
    for (int i = 0; i < r.total; ++i) {
        const kelvor::MeasurementRecord& m = r.records[size_t(i)];
        text += QStringLiteral("%1, %2, %3, %4, %5\r\n")
                    .arg(m.number, 3, 10, QLatin1Char('0'))
                    .arg(m.length / 100, 2, 10, QLatin1Char('0'))
                    .arg(signedField(m.x, 5), signedField(m.y, 5), signedField(m.temperature, 2))
                    .toLatin1();
    }
    return text + "END\r\n";
}

// A report of 1.5 m sensors with scattered readings; every seventh reading failed.
QByteArray report(const QByteArray& collector, const QByteArray& channel, int sensors, int seed)
{
    kelvor::MeasurementReport r;
    r.collector = QString::fromLatin1(collector);
    r.channel = QString::fromLatin1(channel);
    r.date = QStringLiteral("16/12/26");
    r.time = QStringLiteral("09:30");
    r.total = sensors;
    for (int i = 1; i <= sensors; ++i) {
        const bool failed = (i * 7 + seed) % 13 == 0;
        kelvor::MeasurementRecord& m = r.records[size_t(i - 1)];
        m.number = i;
        m.length = 1500;
        m.x = failed ? kelvor::kFailedReading : (i * 37 + seed * 11) % 2400 - 1200;
        m.y = failed ? kelvor::kFailedReading : (i * 53 + seed * 7) % 1800 - 900;
        m.temperature = (seed % 3 ? -1 : 1) * (3 + seed % 9);
    }
    return wireText(r);
}

bool save(const QPixmap& picture, const QString& path)
{
    const bool ok = picture.save(path);
    std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

bool save(QWidget& widget, const QString& path)
{
    return save(widget.grab(), path);
}

// Widens a table's columns in proportion until they fill its width, as an operator would
// drag them in a larger window.
void fillWidth(QAbstractItemView* view, QHeaderView* header)
{
    const int used = header->length();
    const int width = view->viewport()->width();
    if (used <= 0 || used >= width)
        return;
    int given = 0;
    for (int c = 0; c < header->count(); ++c) {
        const int size = c + 1 == header->count() ? width - given : header->sectionSize(c) * width / used;
        header->resizeSection(c, size);
        given += size;
    }
}

void stop(QProcess& program)
{
    if (program.state() == QProcess::NotRunning)
        return;
    program.terminate();
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished();
    }
}

// The demonstration site as `kelvor demo` makes it (its history and alarm levels), opened by
// the station here with its window while the simulator plays the three DTUs that still report,
// whose reports raise the moving borehole's alarms as they do in the demonstration.
bool demoSite(const QString& out, const QString& programs)
{
    QTemporaryDir data;
    QString error;
    if (!kelvor::fillDemoFolder(data.path(), programs + QStringLiteral("/dtu-sim"), &error)) {
        std::fprintf(stderr, "the demonstration site could not be made: %s\n", qPrintable(error));
        return false;
    }

    kelvor::StationOptions options;
    options.dataDirectory = data.path();
    options.alarms.levelsPath = kelvor::alarms::defaultLevelsPath(options.dataDirectory);
    kelvor::StationConfig config;
    config.dataDirectory = options.dataDirectory;
    kelvor::StationServices host(kelvor::servicesConfig(options), config);
    QString failure;
    if (!host.start(&failure)) {
        std::fprintf(stderr, "the station did not start: %s\n", qPrintable(failure));
        return false;
    }
    std::unique_ptr<kelvor::WindowHost> attached; // outlives the window, whose views show its site
    CKelvorDlg window(host.station());
    attached = std::make_unique<kelvor::WindowHost>(host, window);
    window.setPortText(QStringLiteral("8001"));
    window.setAutosave(true);
    window.resize(1200, 800);
    window.show();
    kelvor::Station& station = host.station();
    for (quint16 port = 18100; port < 18200 && !station.isOpen(); ++port) // the picture shows 8001
        station.open(port);
    if (!station.isOpen()) {
        std::fprintf(stderr, "the station could not listen\n");
        return false;
    }
    // The simulator carries on from the end of the history the mark names.
    QFile mark(data.filePath(QStringLiteral("kelvor-demo")));
    const QString endText = mark.open(QIODevice::ReadOnly) ? QString::fromLatin1(mark.readAll().trimmed()) : QString();
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.setStandardOutputFile(QProcess::nullDevice());
    sim.start(programs + QStringLiteral("/dtu-sim"),
              {QStringLiteral("--site"), QStringLiteral("--port"), QString::number(station.listeningPort()),
               QStringLiteral("--interval"), QStringLiteral("10000"), QStringLiteral("--reports"), QStringLiteral("100"),
               QStringLiteral("--end"), endText});
    // Two rounds of the three DTUs, ten seconds apart: the second raises the alarms. The DTUs
    // stay connected while the pictures are made.
    int accepted = 0;
    QObject::connect(&host, &kelvor::StationServices::reportAccepted, [&accepted] { ++accepted; });
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 60000 && accepted < 6 && sim.state() != QProcess::NotRunning)
        settle(200);
    if (accepted < 6) {
        std::fprintf(stderr, "the simulated DTUs sent %d reports of 6\n", accepted);
        return false;
    }
    host.registry().tick();
    host.registry().announceChanges();
    host.history()->flush();
    settle(300);

    // The station: the list above, the whole site below it, the status bar.
    auto* site = window.findChild<kelvor::SiteView*>();
    if (!site) {
        std::fprintf(stderr, "the window has no site view\n");
        return false;
    }
    site->table()->resizeColumnsToContents();
    settle(100);
    if (auto* splitter = window.findChild<QSplitter*>(QStringLiteral("listSplitter"))) {
        QTableView* table = site->table();
        const int siteHeight = site->height() - table->viewport()->height() + table->verticalHeader()->length() + 4;
        splitter->setSizes({splitter->height() - siteHeight, siteHeight});
    }
    settle(100);
    QTableView* measurements = window.findChild<QTableView*>(QString::number(CKelvorDlg::IDC_LIST));
    fillWidth(measurements, measurements->horizontalHeader());
    fillWidth(site->table(), site->table()->horizontalHeader());
    settle(100);
    bool ok = save(window, out + "/main-window.png");
    ok = save(site->grab(), out + "/site-view.png") && ok;

    // The collector settings of the moving borehole's DTU.
    window.OnCollectorParameter();
    settle(300);
    if (QWidget* settings = window.settingsDialog())
        ok = save(*settings, out + "/settings-dialog.png") && ok;
    else
        ok = false;
    if (QWidget* settings = window.settingsDialog())
        settings->close();

    // The alarm list, and the profile it opens with the alarm levels.
    window.findChild<QAction*>(QStringLiteral("alarms"))->trigger();
    settle(300);
    auto* list = window.findChild<kelvor::AlarmListWindow*>();
    if (!list) {
        std::fprintf(stderr, "the alarm list did not open\n");
        return false;
    }
    list->view()->expandAll(); // a borehole's row and the level and quantity alarms under it
    for (int c = 0; c < list->view()->header()->count(); ++c)
        list->view()->resizeColumnToContents(c);
    list->resize(std::max(1100, list->view()->header()->length() + 60), 300);
    settle(100);
    fillWidth(list->view(), list->view()->header());
    settle(100);
    ok = save(*list, out + "/alarms.png") && ok;

    // The moving borehole's profile, against its base, as its DTU's row in the site view
    // opens it: today, a week, a month and two months ago.
    const QModelIndex moving = [&] {
        QAbstractItemModel* model = site->table()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, 0).data().toString() == QLatin1String("DTU-N2"))
                return model->index(row, 0);
        return QModelIndex();
    }();
    if (moving.isValid())
        emit site->table()->activated(moving);
    settle(500);
    auto* profile = window.findChild<kelvor::ProfileWindow*>();
    if (!profile) {
        std::fprintf(stderr, "the profile did not open\n");
        return false;
    }
    profile->resize(1100, 760);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    constexpr qint64 kDay = 86'400'000;
    profile->setDates({kelvor::analysis::kLatest, now - 7 * kDay, now - 30 * kDay, now - 60 * kDay});
    settle(600);
    ok = save(*profile, out + "/profile.png") && ok;

    // The trend over the whole history: the shear plane, a depth above it that rides along
    // and one below that stays.
    window.findChild<QAction*>(QStringLiteral("trend"))->trigger();
    settle(300);
    auto* trend = window.findChild<kelvor::TrendWindow*>();
    if (!trend) {
        std::fprintf(stderr, "the trend did not open\n");
        return false;
    }
    trend->resize(1100, 760);
    trend->setBorehole({QStringLiteral("NORTH-2"), QStringLiteral("P001")});
    trend->setSensors({5, 9, 12});
    trend->setSpan(kelvor::TrendWindow::Span::All);
    settle(800);
    ok = save(*trend, out + "/trend.png") && ok;

    // The alarm levels of the site.
    window.findChild<QAction*>(QStringLiteral("alarmLevels"))->trigger();
    settle(400);
    if (auto* levels = window.findChild<kelvor::AlarmLevelsDialog*>()) {
        levels->resize(1000, 640);
        settle(200);
        ok = save(*levels, out + "/alarm-levels.png") && ok;
    } else {
        ok = false;
    }
    stop(sim);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // The pictures' times read the same wherever they are made.
    setenv("TZ", "UTC", 1);
    tzset();
    QApplication app(argc, argv);
    QApplication::setWindowIcon(stationIcon());
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    // dtu-sim: beside kelvor in the build, or where the second argument says.
    const QString programs = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                      : QCoreApplication::applicationDirPath() + QStringLiteral("/../../src");
    QDir().mkpath(out);
    QTemporaryDir data;

    kelvor::StationConfig config;
    config.dataDirectory = data.path();
    kelvor::Station station(config);
    CKelvorDlg window(station);
    window.setAutosave(true);
    window.show();
    window.setPortText(QStringLiteral("8000"));
    bool ok = true;

    // Three DTUs on the first free port from 18000 (the picture shows 8000), a few reports each.
    for (quint16 port = 18000; port < 18100 && !station.isOpen(); ++port)
        station.open(port);
    std::vector<std::unique_ptr<QTcpSocket>> dtus;
    for (int d = 1; d <= 3; ++d) {
        auto dtu = std::make_unique<QTcpSocket>();
        dtu->connectToHost(QStringLiteral("127.0.0.1"), station.listeningPort());
        dtu->waitForConnected(2000);
        dtu->write("DTU_NAME:U00" + QByteArray::number(d));
        dtu->flush();
        dtus.push_back(std::move(dtu));
        settle(50);
    }
    for (int r = 0; r < 3; ++r) {
        for (int d = 1; d <= 3; ++d) {
            dtus[size_t(d - 1)]->write(report("U00" + QByteArray::number(d), "P00" + QByteArray::number(1 + r % 2), 16, r * 3 + d));
            dtus[size_t(d - 1)]->flush();
            settle(60);
        }
    }
    settle(300);
    ok = save(window, out + "/station-with-data.png") && ok;
    station.close();
    dtus.clear();
    window.hide();
    ok = demoSite(out, programs) && ok;
    return ok ? 0 : 1;
}
