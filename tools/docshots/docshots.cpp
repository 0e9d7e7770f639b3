// docshots: draws the station's windows offscreen with simulated DTUs and saves the
// pictures the README shows (docs/*.png). Run: QT_QPA_PLATFORM=offscreen docshots docs
#include "alarms/alarmsystem.h"
#include "alarms/levels.h"
#include "analysis/shearmodel.h"
#include "app/alarmlistwindow.h"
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

// Pictures one above the other, on the windows' background.
QPixmap stacked(const QList<QPixmap>& pictures)
{
    int width = 0, height = 0;
    for (const QPixmap& p : pictures) {
        width = std::max(width, p.width());
        height += p.height();
    }
    QPixmap all(width, height);
    all.fill(QColor(0xef, 0xef, 0xef));
    QPainter painter(&all);
    int y = 0;
    for (const QPixmap& p : pictures) {
        painter.drawPixmap(0, y, p);
        y += p.height();
    }
    return all;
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

// The station's time in the pictures of the site and the alarms: fixed, moved by hand, so
// that quiet and offline DTUs, ages and alarms need no real waiting.
struct SiteClock {
    qint64 ms = 0;
    void setMinutes(qint64 startMs, int minutes, int seconds = 0) { ms = startMs + minutes * 60'000LL + seconds * 1000LL; }
    QDateTime local() const { return QDateTime::fromMSecsSinceEpoch(ms); }
};

// A simulated DTU from an address and port of its own, so the site's peer column is the
// same in every run.
class SiteDtu {
public:
    SiteDtu(QByteArray name, QByteArray collector, quint32 seed)
        : m_name(std::move(name))
        , m_collector(std::move(collector))
        , m_seed(seed)
    {
    }

    bool connectTo(quint16 stationPort, const QString& address, quint16 localPort)
    {
        m_socket = std::make_unique<QTcpSocket>();
        m_socket->bind(QHostAddress(address), localPort, QAbstractSocket::ReuseAddressHint);
        m_socket->connectToHost(QHostAddress::LocalHost, stationPort);
        if (!m_socket->waitForConnected(2000)) {
            std::fprintf(stderr, "%s could not connect: %s\n", m_name.constData(), qPrintable(m_socket->errorString()));
            return false;
        }
        write("DTU_NAME:" + m_name);
        return true;
    }
    void disconnect()
    {
        m_socket->disconnectFromHost();
        m_socket.reset();
    }

    // The reports of its borehole: 16 sensors, a shear plane at sensor 10 when it moves.
    void plan(int count, double mmPerReport, int deadSensor)
    {
        m_reports = kelvor::analysis::shearReadings({10, mmPerReport}, 16, count, 0, 0, 0, m_seed);
        for (kelvor::ReceivedReport& r : m_reports) {
            r.report.collector = QString::fromLatin1(m_collector);
            if (deadSensor > 0) // a sensor that no longer answers
                r.report.records[size_t(deadSensor - 1)].x = kelvor::kFailedReading;
        }
    }
    void sendReport(int k, const QDateTime& at)
    {
        kelvor::MeasurementReport r = m_reports.at(size_t(k)).report;
        r.date = at.toString(QStringLiteral("dd/MM/yy"));
        r.time = at.toString(QStringLiteral("HH:mm"));
        write(wireText(r));
    }

private:
    void write(const QByteArray& bytes)
    {
        m_socket->write(bytes);
        m_socket->flush();
        settle(15);
    }

    QByteArray m_name;
    QByteArray m_collector;
    quint32 m_seed;
    std::unique_ptr<QTcpSocket> m_socket;
    std::vector<kelvor::ReceivedReport> m_reports;
};

// The levels of the borehole with the shear plane: alert, alarm and action on X and Y, an
// action level on the resultant.
bool writeLevels(const QString& path)
{
    kelvor::alarms::BoreholeLevels levels;
    levels.borehole = {QStringLiteral("C01"), QStringLiteral("P001")};
    using kelvor::alarms::Quantity;
    levels.limits[size_t(Quantity::CumX)] = {5.0, 10.0, 20.0};
    levels.limits[size_t(Quantity::CumY)] = {5.0, 10.0, 20.0};
    levels.limits[size_t(Quantity::Resultant)] = {std::nullopt, std::nullopt, 30.0};
    QString error;
    if (!kelvor::alarms::writeLevelsFile(path, {{levels}}, &error)) {
        std::fprintf(stderr, "could not write %s: %s\n", qPrintable(path), qPrintable(error));
        return false;
    }
    return true;
}

// Six DTUs over an hour of the station's time, through the station as the program builds it
// (host, window, history, alarms): four report every five minutes, and the borehole of U001
// moves past its alert and alarm levels; U004 lost its connection once and came back; U005
// went quiet; U006's connection closed. Saves the site, the alarm list and the alarm profile.
bool siteAndAlarms(const QString& out)
{
    QTemporaryDir data;
    SiteClock clock;
    const qint64 start = QDateTime(QDate(2026, 5, 14), QTime(8, 0)).toMSecsSinceEpoch();
    clock.ms = start;

    kelvor::StationOptions options;
    options.dataDirectory = data.path();
    options.quietAfterMs = 10 * 60'000;
    options.alarms.levelsPath = kelvor::alarms::defaultLevelsPath(options.dataDirectory);
    if (!writeLevels(options.alarms.levelsPath))
        return false;
    kelvor::StationConfig config;
    config.dataDirectory = options.dataDirectory;
    config.clock = [&clock] { return clock.local(); };
    config.nowUtcMs = [&clock] { return clock.ms; };
    kelvor::StationServices host(kelvor::servicesConfig(options), config);
    QString failure;
    if (!host.start(&failure)) {
        std::fprintf(stderr, "the station did not start: %s\n", qPrintable(failure));
        return false;
    }
    std::unique_ptr<kelvor::WindowHost> attached; // outlives the window, whose views show its site
    CKelvorDlg window(host.station());
    attached = std::make_unique<kelvor::WindowHost>(host, window);
    window.setPortText(QStringLiteral("8000"));
    window.setAutosave(true);
    window.resize(1000, 700);
    window.show();
    kelvor::Station& station = host.station();
    for (quint16 port = 18100; port < 18200 && !station.isOpen(); ++port) // the picture shows 8000
        station.open(port);
    if (!station.isOpen()) {
        std::fprintf(stderr, "the station could not listen\n");
        return false;
    }

    constexpr qint64 kC01Offset = 24'000; // U001 reports 24 s into its five minutes, the others after it
    std::vector<SiteDtu> dtus;
    for (int d = 1; d <= 6; ++d) {
        dtus.emplace_back("U00" + QByteArray::number(d), "C0" + QByteArray::number(d), quint32(d));
        dtus.back().plan(13, d == 1 ? 0.5 : 0.0, d == 3 ? 12 : 0);
    }
    auto address = [](int d) { return QStringLiteral("127.0.10.%1").arg(d); };
    for (int d = 1; d <= 6; ++d) {
        clock.setMinutes(start, 0, d * 3);
        if (!dtus[size_t(d - 1)].connectTo(station.listeningPort(), address(d), quint16(47000 + d)))
            return false;
    }
    for (int k = 0; k <= 12; ++k) {
        for (int d = 1; d <= 6; ++d) {
            if ((d == 5 && k > 1) || (d == 6 && k > 5))
                continue;
            clock.setMinutes(start, 5 * k, 0);
            clock.ms += kC01Offset + (d - 1) * 4000;
            dtus[size_t(d - 1)].sendReport(k, clock.local());
        }
        settle(40);
        if (k == 4) { // U004's link dropped and came back before its next report
            clock.setMinutes(start, 21, 5);
            dtus[3].disconnect();
            settle(40);
            clock.setMinutes(start, 22, 40);
            if (!dtus[3].connectTo(station.listeningPort(), address(4), 47104))
                return false;
        }
        if (k == 5) { // U006's connection closed
            clock.setMinutes(start, 27, 12);
            dtus[5].disconnect();
        }
        settle(40);
        host.registry().tick();
    }
    clock.setMinutes(start, 61, 30);
    host.registry().tick();
    kelvor::alarms::AlarmEngine& engine = host.alarms()->engine();
    engine.checkSilence();
    for (const kelvor::alarms::ActiveAlarm& alarm : engine.activeAlarms()) {
        if (alarm.key.severity == kelvor::alarms::Severity::Alert)
            engine.acknowledge(alarm.id, QStringLiteral("Li Wei"), QStringLiteral("casing inspected, movement confirmed"));
    }
    host.registry().announceChanges();
    host.history()->flush();
    settle(400);

    // The list above, the whole site below it, every column as wide as it needs.
    auto* site = window.findChild<kelvor::SiteView*>();
    if (!site) {
        std::fprintf(stderr, "the window has no site view\n");
        return false;
    }
    site->table()->resizeColumnsToContents();
    window.resize(std::max(1000, site->table()->horizontalHeader()->length() + 40), 700);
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
    bool ok = save(window, out + "/site-view.png");

    window.findChild<QAction*>(QStringLiteral("alarms"))->trigger();
    settle(100);
    auto* list = window.findChild<kelvor::AlarmListWindow*>();
    if (!list) {
        std::fprintf(stderr, "the alarm list did not open\n");
        return false;
    }
    list->view()->expandAll(); // a borehole's row and the level and quantity alarms under it
    for (int c = 0; c < list->view()->header()->count(); ++c)
        list->view()->resizeColumnToContents(c);
    list->resize(std::max(1000, list->view()->header()->length() + 60), 240);
    settle(100);
    fillWidth(list->view(), list->view()->header());
    settle(100);
    const QPixmap listPicture = list->grab();

    list->view()->setCurrentIndex(list->view()->model()->index(0, 0));
    list->profileButton()->click();
    settle(300);
    auto* profile = window.findChild<kelvor::ProfileWindow*>();
    if (!profile) {
        std::fprintf(stderr, "the alarm profile did not open\n");
        return false;
    }
    profile->resize(1000, 700);
    // How the plane developed: now, and the reports twenty and forty minutes after the base.
    profile->setDates({kelvor::analysis::kLatest, start + 40 * 60'000LL + kC01Offset, start + 20 * 60'000LL + kC01Offset});
    settle(400);
    // The list above the profile it opened, with the limit lines.
    ok = save(stacked({listPicture, profile->grab()}), out + "/alarms.png") && ok;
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
    QDir().mkpath(out);
    QTemporaryDir data;

    kelvor::StationConfig config;
    config.dataDirectory = data.path();
    kelvor::Station station(config);
    CKelvorDlg window(station);
    window.setAutosave(true);
    window.show();
    window.setPortText(QStringLiteral("8000"));
    bool ok = save(window, out + "/main-window.png");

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
    ok = siteAndAlarms(out) && ok;
    return ok ? 0 : 1;
}
