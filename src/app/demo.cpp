/*
 * Sets up and runs a demonstration station on one data folder. runDemo reads its own options, then
 * accepts the folder only when it is new, empty, or already holds the mark file. A folder without
 * the mark is filled by fillDemoFolder: the simulator writes the history as CSV files, the import
 * loads them into the history store, then the levels and finally the mark are written. The station
 * itself is started from option words passed through the station's own parser. Once it is ready,
 * the simulator is started live from the time in the mark, and it is stopped after the station
 * returns.
 */
#include "demo.h"

#include "alarms/levels.h"
#include "analysis/demosite.h"
#include "app/kelvorapp.h"
#include "app/options.h"
#include "app/stationrun.h"
#include "history/dataimport.h"
#include "history/historystore.h"
#include "platform/commandline.h"
#include "platform/datadir.h"
#include "platform/isotime.h"
#include "platform/textfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/prctl.h>

namespace kelvor {

namespace {

namespace site = analysis::demosite;

// Option names, used both to declare the options and to look their values up.
const QString kDataDir = QStringLiteral("data-dir");
const QString kPort = QStringLiteral("port");
const QString kHeadless = QStringLiteral("headless");
const QString kWeb = QStringLiteral("web");

// The small file that tells a demonstration folder from any other: it holds the end of the
// site's history, which the live readings carry on from.
const QString kMarkName = QStringLiteral("kelvor-demo");
// The simulator's data files, a folder per DTU.
const QString kHistoryFolder = QStringLiteral("site-history");
// Passed to the simulator as --history, the number of days it writes.
constexpr int kDays = 90;
// Passed to the live simulator as --interval.
constexpr int kLiveIntervalMs = 10000;

// Flushed after every line so that the progress shows at once even when stderr is a pipe.
void say(const QString& text)
{
    std::fprintf(stderr, "kelvor demo: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// QT_QPA_PLATFORM counts once it is set, even to an empty value; the other two count only when
// they are not empty.
bool hasDisplay()
{
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// The end of the history a demonstration folder holds; nothing when the folder is none.
std::optional<qint64> demoEnd(const QString& folder)
{
    // A missing mark is read as empty text; trimming drops the newline that fillDemoFolder writes
    // after the time.
    const QByteArray text = textfile::readAll(QDir(folder).filePath(kMarkName)).value_or(QString()).toLatin1();
    return parseIsoTime(QString::fromLatin1(text.trimmed()));
}

QString simulatorPath()
{
    // The simulator is looked for next to the running executable, not on the PATH.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("dtu-sim"));
}

// Every borehole has levels: the moving one passes its alert and alarm levels by the end of
// the history, the others never come near theirs; each expects a report every 90 minutes at
// most, so the silent one's "no data" is raised.
alarms::LevelsFile siteLevels()
{
    alarms::LevelsFile file;
    for (const site::Borehole& b : site::boreholes()) {
        alarms::BoreholeLevels levels;
        levels.borehole = {b.collector, b.channel};
        levels.expectedIntervalMinutes = site::kExpectedIntervalMinutes;
        // Boreholes marked shear get the shear limits and every other borehole the steady ones;
        // the same limits go to CumX, CumY and Resultant, indexed by the quantity's value.
        const alarms::Limits limits = b.shear ? alarms::Limits{site::kShearAlert, site::kShearAlarm, site::kShearAction}
                                              : alarms::Limits{site::kSteadyAlert, site::kSteadyAlarm, site::kSteadyAction};
        for (const alarms::Quantity q : {alarms::Quantity::CumX, alarms::Quantity::CumY, alarms::Quantity::Resultant})
            levels.limits[size_t(q)] = limits;
        file.boreholes.push_back(levels);
    }
    return file;
}

// The simulated DTUs of the boreholes that still report: their readings carry on from the
// end of the history every 10 s, until the demonstration ends (or its process dies).
std::unique_ptr<QProcess> startLive(quint16 port, qint64 endMs)
{
    auto sim = std::make_unique<QProcess>();
    sim->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim->setStandardOutputFile(QProcess::nullDevice());
    // Runs in the child before the simulator starts: if the station's process dies without
    // stopping it, the kernel sends the simulator SIGTERM.
    sim->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // The very large report count keeps the simulator running until it is stopped, and --end makes
    // its readings carry on from the history's last time.
    sim->start(simulatorPath(), {QStringLiteral("--site"), QStringLiteral("--port"), QString::number(port),
                                 QStringLiteral("--interval"), QString::number(kLiveIntervalMs),
                                 QStringLiteral("--reports"), QStringLiteral("100000000"), QStringLiteral("--end"),
                                 isoTime(endMs, IsoZone::Local, IsoPrecision::Seconds)});
    // A failed start is only reported: the demonstration goes on without live readings, and
    // stopLive passes over a process that is not running.
    if (!sim->waitForStarted())
        say(QStringLiteral("%1: %2: no live readings").arg(QDir::toNativeSeparators(simulatorPath()), sim->errorString()));
    return sim;
}

void stopLive(QProcess* sim)
{
    // Nothing to do when the simulator was never made or has already ended.
    if (!sim || sim->state() == QProcess::NotRunning)
        return;
    sim->terminate();
    // SIGTERM first, then after three seconds a kill, waited for without a time limit.
    if (!sim->waitForFinished(3000)) {
        sim->kill();
        sim->waitForFinished();
    }
}

} // namespace

// The simulator writes the history as data files; the import takes them in as `kelvor import
// --dtu` does; the levels follow; the mark comes last, so that a folder filled half way is
// refused rather than taken for a demonstration.
bool fillDemoFolder(const QString& folder, const QString& simulator, QString* error)
{
    // The end is rounded down to a whole reading interval; for example, with an interval of 600000
    // ms a clock at 10:07:30 gives 10:00:00.
    const qint64 endMs = QDateTime::currentMSecsSinceEpoch() / site::kReadingMs * site::kReadingMs;
    // The same text goes to the simulator as --end and into the mark, so the live readings start
    // where the history stops.
    const QString end = isoTime(endMs, IsoZone::Local, IsoPrecision::Seconds);
    const QString files = QDir(folder).filePath(kHistoryFolder);
    say(QStringLiteral("writing %1 days of the demonstration site to %2").arg(kDays).arg(QDir::toNativeSeparators(files)));
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(simulator, {QStringLiteral("--history"), QString::number(kDays), QStringLiteral("--out"), files,
                                QStringLiteral("--end"), end});
    // Fails on a run longer than two minutes, on a crash or on a non-zero exit; UnknownError means
    // QProcess saw nothing wrong, so the exit code is given instead. error must not be null.
    if (!sim.waitForFinished(120000) || sim.exitStatus() != QProcess::NormalExit || sim.exitCode() != 0) {
        *error = QStringLiteral("%1 did not write the history: %2")
                     .arg(QDir::toNativeSeparators(simulator),
                          sim.error() == QProcess::UnknownError ? QStringLiteral("exit status %1").arg(sim.exitCode())
                                                                : sim.errorString());
        return false;
    }

    HistoryStore store;
    const QString historyPath = defaultHistoryPath(folder);
    const HistoryStore::OpenResult opened = store.open(historyPath);
    if (opened.status != HistoryStore::OpenStatus::Opened) {
        *error = opened.reason;
        return false;
    }
    qint64 reports = 0;
    for (const site::Borehole& b : site::boreholes()) {
        const QDir dtuFolder(QDir(files).filePath(b.dtu));
        // Each borehole's DTU folder is imported file by file in name order, tagged with that DTU.
        for (const QString& name : dtuFolder.entryList({QStringLiteral("*.csv")}, QDir::Files, QDir::Name)) {
            QString why;
            const std::optional<history::ImportResult> imported = history::importDataFile(store, dtuFolder.filePath(name), &why, b.dtu);
            if (!imported) {
                *error = store.failure().isEmpty() ? dtuFolder.filePath(name) + QStringLiteral(": ") + why : store.failure();
                return false;
            }
            reports += imported->added;
        }
    }
    // A non-zero result from close means the history was not written in full, so the folder gets
    // no mark.
    if (store.close() != 0) {
        *error = QStringLiteral("the history %1 could not be written whole").arg(historyPath);
        return false;
    }
    say(QStringLiteral("%1 reports in the history %2").arg(reports).arg(QDir::toNativeSeparators(historyPath)));
    if (!alarms::writeLevelsFile(alarms::defaultLevelsPath(folder), siteLevels(), error))
        return false;
    // Written last: a folder left without its mark is refused on the next run rather than taken
    // for a demonstration.
    return textfile::write(QDir(folder).filePath(kMarkName), end.toLatin1() + '\n', error);
}

int runDemo(int argc, char** argv)
{
    CommandLine line(QStringLiteral("kelvor demo"),
                     QStringLiteral("Runs the station on a demonstration site: four boreholes with 90 days of history, "
                                    "one of them moving past its alarm levels, and three simulated DTUs reporting live."));
    line.addHelp();
    line.add({
        {kDataDir, QStringLiteral("The demonstration's data folder: an empty or new one is filled, one filled before is "
                                  "used again; any other is refused."),
         QStringLiteral("folder")},
        {kPort, QStringLiteral("Listen on <port> (default 8001)."), QStringLiteral("port")},
        {kHeadless, QStringLiteral("Run without a window (so it does where there is no display).")},
        {kWeb, QStringLiteral("Serve the web view on <address> as the station's --web does (log in with a user added "
                              "by kelvor user add)."),
         QStringLiteral("address")},
    });
    QStringList words;
    // The first two arguments are the program and the word that chose the demonstration, so the
    // options start at index 2.
    for (int i = 2; i < argc; ++i)
        words.append(QString::fromLocal8Bit(argv[i]));
    StandardStreams io;
    CommandLine::Result result = line.parse(words);
    QString folder;
    int port = 8001;
    if (result == CommandLine::Result::Run) {
        bool ok = true;
        if (line.isSet(kPort))
            port = line.value(kPort).toInt(&ok);
        // A port that does not parse leaves ok false; the range check keeps the later quint16
        // conversion exact.
        if (!ok || port < 1 || port > 65535)
            result = line.fail(QStringLiteral("--port must be a port number from 1 to 65535, not \"%1\"").arg(line.value(kPort)));
        else if (line.value(kDataDir).isEmpty())
            result = line.fail(QStringLiteral("--data-dir needs a folder: an empty or new one, or a demonstration's"));
        else
            folder = QFileInfo(line.value(kDataDir)).absoluteFilePath();
    }
    // A status comes back for help and for failures; for a normal run nothing does and the run
    // goes on.
    if (const std::optional<int> status = line.answer(result, io.out, io.err))
        return *status;

    const QDir dir(folder);
    std::optional<qint64> endMs = demoEnd(folder);
    // Hidden and system entries count, so any folder holding anything at all is refused unless it
    // carries the mark; a folder that does not exist yet passes.
    if (!endMs && QFileInfo(folder).isDir() && !dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return line.refuse(io.err, QStringLiteral("%1 is neither empty nor a demonstration folder: give an empty or new "
                                                  "folder").arg(QDir::toNativeSeparators(folder)));
    if (!endMs && QFileInfo::exists(folder) && !QFileInfo(folder).isDir())
        return line.refuse(io.err, QStringLiteral("%1 is not a folder").arg(QDir::toNativeSeparators(folder)));

    // With no display the window is left out even when --headless was not given.
    const bool headless = line.isSet(kHeadless) || !hasDisplay();
    // Built as words and read by the station's own parser, so the demonstration's station gets
    // exactly the checks and defaults of a normal one.
    QStringList stationWords{QStringLiteral("--data-dir"), folder, QStringLiteral("--port"), QString::number(port),
                             QStringLiteral("--open"), QStringLiteral("--autosave")};
    if (headless)
        stationWords += QStringList{QStringLiteral("--headless"), QStringLiteral("--log")};
    if (line.isSet(kWeb))
        stationWords += QStringList{QStringLiteral("--web"), line.value(kWeb)};
    CommandLine station(QStringLiteral("kelvor"));
    addStationOptions(station);
    StationOptions options;
    if (const CommandLine::Result read = readStationOptions(station, stationWords, &options); read != CommandLine::Result::Run)
        return *station.answer(read, io.out, io.err);

    // A plain QCoreApplication in headless mode, so that no window system is needed.
    std::unique_ptr<QCoreApplication> app;
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<CKelvorApp>(argc, argv);
    // Set after the application is made, so that numbers in the C library use a '.' decimal point
    // whatever the environment's locale.
    std::setlocale(LC_NUMERIC, "C");

    // The folder is filled only when it had no mark; the end is then read back from the mark just
    // written.
    if (!endMs) {
        QString error;
        if (!ensureDirectory(folder, &error) || !fillDemoFolder(folder, simulatorPath(), &error)) {
            say(error);
            // A half-filled folder has no mark and is refused on the next run, so the operator is
            // told to remove it.
            say(QStringLiteral("remove %1 and try again").arg(QDir::toNativeSeparators(folder)));
            return 1;
        }
        endMs = demoEnd(folder);
    } else {
        say(QStringLiteral("using the demonstration in %1 again").arg(QDir::toNativeSeparators(folder)));
    }

    std::unique_ptr<QProcess> live;
    // The callback runs once the station is ready; "demo ready" on stderr marks that moment, and
    // only then does the live simulator start.
    const int status = runStation(*app, options, !headless, [&] {
        say(QStringLiteral("data in %1; the station listens on port %2; %3")
                .arg(QDir::toNativeSeparators(folder))
                .arg(port)
                .arg(headless ? QStringLiteral("stop it with Ctrl+C") : QStringLiteral("close its window to stop it")));
        std::fprintf(stderr, "demo ready\n");
        std::fflush(stderr);
        live = startLive(quint16(port), *endMs);
    });
    // live stays null when the station never became ready, which stopLive accepts.
    stopLive(live.get());
    return status;
}

} // namespace kelvor
