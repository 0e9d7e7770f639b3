// flood-views: what an open profile and trend window cost the station while DTUs flood it.
//
//   flood-views [--conns N] [--reports K] [--rounds R] [--loadgen PATH]
//
// One process holds the station with its history and Autosave, and its main window (offscreen);
// bench/loadgen floods it from N DTU connections with K 32-sensor reports each. Each round runs
// the flood twice, taking turns: with the main window alone ("bare") and with a profile and a
// trend window showing the flooded DTU's borehole ("views"). For each it prints loadgen's
// reports per second, the windows' redraws during the flood and the event loop's worst stall,
// then the ratio views ÷ bare of the medians. The goal: the views keep drawing (redraws > 0,
// at their redraw interval) and ingestion keeps at least 0.9 of the bare rate.
#include "app/kelvordlg.h"
#include "app/options.h"
#include "app/profilewindow.h"
#include "app/stationrun.h"
#include "app/trendwindow.h"
#include "app/windowhost.h"
#include "services/stationservices.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kelvor;

namespace {

struct Options {
    int conns = 100;
    int reports = 300;
    int rounds = 3;
    QString loadgen;
};

struct Run {
    double reportsPerSecond = 0;
    int redraws = 0;
    qint64 worstStallMs = 0;
};

// Runs loadgen against the port until it ends; its reports per second, 0 when it failed.
double flood(const Options& o, quint16 port, const QString& dataFolder, int conns, int reports)
{
    QProcess loadgen;
    loadgen.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QEventLoop loop;
    QObject::connect(&loadgen, &QProcess::finished, &loop, &QEventLoop::quit);
    loadgen.start(o.loadgen, {QStringLiteral("--port"), QString::number(port), QStringLiteral("--conns"),
                              QString::number(conns), QStringLiteral("--reports"), QString::number(reports),
                              QStringLiteral("--done-dir"), dataFolder});
    if (!loadgen.waitForStarted())
        return 0;
    loop.exec(); // the station's event loop runs meanwhile
    const QByteArray out = loadgen.readAllStandardOutput();
    for (const QByteArray& field : out.simplified().split(' '))
        if (field.startsWith("reports_per_s="))
            return field.mid(14).toDouble();
    std::fprintf(stderr, "loadgen: %s\n", out.constData());
    return 0;
}

Run once(const Options& o, bool views)
{
    QTemporaryDir data;
    StationOptions options;
    options.dataDirectory = data.path();
    options.alarms.levelsPath = data.filePath(QStringLiteral("alarms.json"));
    StationConfig config;
    config.dataDirectory = data.path();
    StationServices host(servicesConfig(options), config);
    QString failure;
    if (!host.start(&failure)) {
        std::fprintf(stderr, "the station did not start: %s\n", qPrintable(failure));
        return {};
    }
    CKelvorDlg window(host.station());
    WindowHost attached(host, window);
    window.setAutosave(true);
    window.resize(1000, 700);
    window.show();
    for (int port = 18300; port < 18400 && !host.station().isOpen(); ++port)
        host.station().open(port);
    if (!host.station().isOpen()) {
        std::fprintf(stderr, "the station could not listen\n");
        return {};
    }
    const quint16 port = host.station().listeningPort();
    const QString rows = data.filePath(QStringLiteral("Sensor_data"));

    // The borehole to show must be in the history before the windows open on it.
    flood(o, port, rows, 1, 2);
    Run run;
    if (views) {
        // As the operator opens them: the Data Analyst menu, then the borehole.
        window.findChild<QAction*>(QStringLiteral("boreholeProfile"))->trigger();
        window.findChild<QAction*>(QStringLiteral("trend"))->trigger();
        const analysis::Borehole flooded{QStringLiteral("L00001"), QStringLiteral("P001")};
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* profile = qobject_cast<ProfileWindow*>(top)) {
                profile->setBorehole(flooded);
                QObject::connect(profile, &ProfileWindow::redrawn, [&run] { ++run.redraws; });
            }
            if (auto* trend = qobject_cast<TrendWindow*>(top)) {
                trend->setBorehole(flooded);
                QObject::connect(trend, &TrendWindow::redrawn, [&run] { ++run.redraws; });
            }
        }
        QCoreApplication::processEvents();
    }

    // The worst stall: the longest gap between turns of a 5 ms timer.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        run.worstStallMs = std::max(run.worstStallMs, now - last - 5);
        last = now;
    });
    probe.start(5);
    run.reportsPerSecond = flood(o, port, rows, o.conns, o.reports);
    probe.stop();
    host.stop();
    return run;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Options o;
    o.loadgen = QCoreApplication::applicationDirPath() + QStringLiteral("/loadgen");
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--conns"))
            o.conns = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--reports"))
            o.reports = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--rounds"))
            o.rounds = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--loadgen"))
            o.loadgen = args[i + 1];
    }

    std::vector<double> bare;
    std::vector<double> views;
    std::printf("round,windows,reports_per_s,redraws,worst_stall_ms\n");
    for (int r = 1; r <= o.rounds; ++r) {
        for (const bool withViews : {false, true}) {
            const Run run = once(o, withViews);
            if (run.reportsPerSecond <= 0)
                return 1;
            (withViews ? views : bare).push_back(run.reportsPerSecond);
            std::printf("%d,%s,%.0f,%d,%lld\n", r, withViews ? "views" : "bare", run.reportsPerSecond, run.redraws,
                        static_cast<long long>(run.worstStallMs));
            std::fflush(stdout);
        }
    }
    std::printf("views / bare (medians): %.2f\n", median(views) / median(bare));
    return 0;
}
