#include "stationrun.h"

#include "app/kelvorapp.h"
#include "app/kelvordlg.h"
#include "app/stallprobe.h"
#include "app/stationicon.h"
#include "platform/singleinstance.h"
#include "station/station.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QTimer>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvor {

namespace {

// Every DTU holds a descriptor: take all that the system allows this process.
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void printError(const QString& text)
{
    std::fprintf(stderr, "kelvor: %s\n", text.toLocal8Bit().constData());
}

// SIGTERM and SIGINT end the station as its close box does: the signal handler only writes
// a byte, the event loop does the rest.
int g_signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

struct Options {
    int port = 8000;
    bool portGiven = false;
    int keepAliveSeconds = 60;
    bool open = false;
    bool autosave = false;
    bool log = false;
};

// Reads the command line. Without options the station starts exactly as the operator knows
// it; the options make an unattended start possible. Exits on --help and on bad options.
Options readOptions(const QStringList& arguments, bool headless)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Monitoring station for in-place inclinometer strings."));
    parser.addHelpOption();
    const QCommandLineOption headlessOption(
        QStringLiteral("headless"),
        QStringLiteral("Run the station without a window, as a service: no display is needed; the server opens at once."));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Listen on <port> (the port box; 8000 when not given)."),
                                  QStringLiteral("port"));
    const QCommandLineOption open(QStringLiteral("open"),
                                  QStringLiteral("Open the server at start, as the Open button does; exit with "
                                                 "status 1 when the port cannot be opened."));
    const QCommandLineOption autosave(QStringLiteral("autosave"), QStringLiteral("Tick Autosave at start."));
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Write one line per connection, registration, report, reply, "
                                                "close and file error to standard error."));
    const QCommandLineOption keepAlive(
        QStringLiteral("keepalive"),
        QStringLiteral("Probe a DTU connection after <seconds> of silence (3 probes 10 s apart) and close it when "
                       "the peer is gone; 0 leaves it to the system. Default 60."),
        QStringLiteral("seconds"));
    parser.addOptions({headlessOption, port, open, autosave, log, keepAlive});
    auto refuse = [](const QString& reason) {
        printError(reason);
        std::exit(2);
    };
    if (!parser.parse(arguments))
        refuse(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        refuse(QStringLiteral("unexpected argument: ") + parser.positionalArguments().constFirst());
    Options options;
    if (parser.isSet(port)) {
        const QString text = parser.value(port);
        bool ok = false;
        options.port = text.toInt(&ok);
        if (!ok)
            refuse(QStringLiteral("--port needs a number, not \"") + text + u'"');
        options.portGiven = true;
    }
    if (parser.isSet(keepAlive)) {
        const QString text = parser.value(keepAlive);
        bool ok = false;
        options.keepAliveSeconds = text.toInt(&ok);
        if (!ok || options.keepAliveSeconds < 0 || options.keepAliveSeconds > 86400)
            refuse(QStringLiteral("--keepalive needs a number of seconds from 0 to 86400, not \"") + text + u'"');
    }
    options.open = parser.isSet(open) || headless;
    options.autosave = parser.isSet(autosave);
    options.log = parser.isSet(log);
    return options;
}

// One line, time-stamped to the millisecond in local time, written out at once.
void writeLogLine(const QString& line)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Local time is worked out once a second: a flood of reports logs thousands of lines.
    static time_t cachedSecond = -1;
    static char prefix[32];
    if (now.tv_sec != cachedSecond) {
        cachedSecond = now.tv_sec;
        tm local{};
        localtime_r(&now.tv_sec, &local);
        std::strftime(prefix, sizeof prefix, "%Y-%m-%d %H:%M:%S", &local);
    }
    const QByteArray text = line.toUtf8();
    std::fprintf(stderr, "%s.%03ld %s\n", prefix, now.tv_nsec / 1000000, text.constData());
    // The lines of one pass of the event loop go out together, as soon as it is done.
    static bool flushPending = false;
    if (!flushPending && QCoreApplication::instance()) {
        flushPending = true;
        QTimer::singleShot(0, [] {
            flushPending = false;
            std::fflush(stderr);
        });
    } else if (!QCoreApplication::instance()) {
        std::fflush(stderr);
    }
}

} // namespace

bool wantsHeadless(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0 || std::strcmp(argv[i], "-headless") == 0)
            return true;
    }
    return false;
}

int runStation(QCoreApplication& app, bool withWindow)
{
    // Qt takes the user's locale for the C library as well; numbers in files and frames are
    // always written and read with a decimal point.
    std::setlocale(LC_NUMERIC, "C");

    SingleInstanceGuard guard(QString::fromLatin1(CKelvorApp::kInstanceName));
    if (!guard.tryAcquire())
        return 0; // another station runs: leave silently, whatever was asked of this one

    const Options options = readOptions(app.arguments(), !withWindow);
    raiseOpenFileLimit();

    StationConfig config;
    config.keepAliveSeconds = options.keepAliveSeconds;
    static char logBuffer[1 << 16];
    if (options.log) {
        std::setvbuf(stderr, logBuffer, _IOFBF, sizeof logBuffer);
        config.log = writeLogLine;
    }
    Station station(std::move(config));

    std::unique_ptr<CKelvorDlg> window;
    if (withWindow) {
        QApplication::setWindowIcon(stationIcon()); // every window of the station shows it
        window = std::make_unique<CKelvorDlg>(station);
        if (options.portGiven)
            window->setPortText(QString::number(options.port));
        if (options.autosave)
            window->setAutosave(true);
    } else {
        station.recorder().setAutosave(options.autosave);
    }

    std::unique_ptr<QSocketNotifier> terminateNotifier;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0) {
        terminateNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(terminateNotifier.get(), &QSocketNotifier::activated, &app, [&window, &app] {
            char byte;
            [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
            if (window)
                window->done(QDialog::Rejected);
            else
                app.quit();
        });
        struct sigaction action{};
        action.sa_handler = onTerminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }

    if (options.open) {
        QString failure;
        if (!station.open(options.port, &failure)) {
            printError(failure);
            return 1;
        }
        if (options.log)
            writeLogLine(QStringLiteral("listening on port ") + QString::number(station.listeningPort()));
    }

    std::unique_ptr<StallProbe> probe;
    if (options.log)
        probe = std::make_unique<StallProbe>(writeLogLine);
    if (window)
        window->exec();
    else
        app.exec();
    return 0;
}

} // namespace kelvor
