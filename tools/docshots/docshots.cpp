// docshots: draws the station's windows offscreen with simulated DTUs and saves the
// pictures the README shows (docs/*.png). Run: QT_QPA_PLATFORM=offscreen docshots docs
#include "app/kelvordlg.h"
#include "app/stationicon.h"
#include "station/station.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>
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

// A report as a collector sends it; every seventh reading failed.
QByteArray report(const QByteArray& collector, const QByteArray& channel, int sensors, int seed)
{
    QByteArray text = "KM-INFORMATION\r\n" + channel + " = DATA FILE NAME\r\n" + collector
        + " = DTU\r\n000 = CMD\r\n16/12/26 = DATE\r\n09:30 = TIME\r\n" + QByteArray::number(sensors) + " = TOTAL\r\n";
    for (int i = 1; i <= sensors; ++i) {
        const bool failed = (i * 7 + seed) % 13 == 0;
        const int x = failed ? 88888 : (i * 37 + seed * 11) % 2400 - 1200;
        const int y = failed ? 88888 : (i * 53 + seed * 7) % 1800 - 900;
        text += QStringLiteral("%1, 15, %2%3, %4%5, %6%7\r\n")
                    .arg(i, 3, 10, QLatin1Char('0'))
                    .arg(x < 0 ? "-" : "+")
                    .arg(std::abs(x), 5, 10, QLatin1Char('0'))
                    .arg(y < 0 ? "-" : "+")
                    .arg(std::abs(y), 5, 10, QLatin1Char('0'))
                    .arg(seed % 3 ? "-" : "+")
                    .arg(3 + seed % 9, 2, 10, QLatin1Char('0'))
                    .toLatin1();
    }
    return text + "END\r\n";
}

bool save(QWidget& widget, const QString& path)
{
    const bool ok = widget.grab().save(path);
    std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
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
    if (!station.open(0)) { // any free port: the picture shows the port box, not this one
    }
    station.close();
    window.setPortText(QStringLiteral("8000"));
    bool ok = save(window, out + "/main-window.png");

    // Three DTUs on a port of the system's choice, each with a few reports.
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
    return ok ? 0 : 1;
}
