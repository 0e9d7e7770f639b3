#include "kelvorapp.h"

#include "kelvordlg.h"
#include "platform/singleinstance.h"
#include "stationicon.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <clocale>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
    QString port;
    bool open = false;
    bool autosave = false;
    bool log = false;
};

// Reads the command line. Without options the station starts exactly as the operator knows
// it; the options make an unattended start possible. Exits on --help and on bad options.
Options readOptions(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Monitoring station for in-place inclinometer strings."));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Put <port> in the port box."),
                                  QStringLiteral("port"));
    const QCommandLineOption open(QStringLiteral("open"),
                                  QStringLiteral("Open the server at start, as the Open button does; exit with "
                                                 "status 1 when the port cannot be opened."));
    const QCommandLineOption autosave(QStringLiteral("autosave"), QStringLiteral("Tick Autosave at start."));
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Write one line per connection, registration, report, reply, "
                                                "close and file error to standard error."));
    parser.addOptions({port, open, autosave, log});
    if (!parser.parse(arguments)) {
        printError(parser.errorText());
        std::exit(2);
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty()) {
        printError(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().constFirst()));
        std::exit(2);
    }
    Options options;
    if (parser.isSet(port)) {
        options.port = parser.value(port);
        bool ok = false;
        options.port.toInt(&ok);
        if (!ok) {
            printError(QStringLiteral("--port needs a number, not \"%1\"").arg(options.port));
            std::exit(2);
        }
    }
    options.open = parser.isSet(open);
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

// Watches the user-interface thread: a timer that should tick every 10 ms notes how late it
// is; a late tick is a stall of the window. Logged when a stall exceeds 100 ms, and the
// worst of the run when the station ends.
class StallProbe {
public:
    StallProbe()
    {
        m_timer.setInterval(kTickMs);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_clock.start();
        m_timer.start();
    }
    ~StallProbe()
    {
        writeLogLine(QStringLiteral("ui: worst stall %1 ms").arg(m_worstMs));
        std::fflush(stderr);
    }

private:
    void tick()
    {
        const qint64 now = m_clock.elapsed();
        if (m_lastMs < 0) { // the first tick waited for the window to come up: not a stall
            m_lastMs = now;
            return;
        }
        const qint64 stall = std::max<qint64>(0, now - m_lastMs - kTickMs);
        m_lastMs = now;
        if (stall > m_worstMs)
            m_worstMs = stall;
        if (stall > 100)
            writeLogLine(QStringLiteral("ui: stalled %1 ms").arg(stall));
    }
    static constexpr int kTickMs = 10;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastMs = -1;
    qint64 m_worstMs = 0;
};

} // namespace

CKelvorApp::CKelvorApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
    // Qt takes the user's locale for the C library as well; numbers in files and frames are
    // always written and read with a decimal point.
    std::setlocale(LC_NUMERIC, "C");
}

int CKelvorApp::InitInstance()
{
    kelvor::SingleInstanceGuard guard(QString::fromLatin1(kInstanceName));
    if (!guard.tryAcquire())
        return 0; // another station runs: leave silently, whatever was asked of this one

    const Options options = readOptions(arguments());

    raiseOpenFileLimit();
    setWindowIcon(stationIcon()); // every window of the station shows it

    kelvor::StationContext context;
    static char logBuffer[1 << 16];
    if (options.log) {
        std::setvbuf(stderr, logBuffer, _IOFBF, sizeof logBuffer);
        context.log = writeLogLine;
    }
    CKelvorDlg dialog(std::move(context));

    std::unique_ptr<QSocketNotifier> terminateNotifier;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0) {
        terminateNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(terminateNotifier.get(), &QSocketNotifier::activated, &dialog, [&dialog] {
            char byte;
            [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
            dialog.done(QDialog::Rejected);
        });
        struct sigaction action{};
        action.sa_handler = onTerminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }

    if (!options.port.isEmpty())
        dialog.setPortText(options.port);
    if (options.autosave)
        dialog.setAutosave(true);
    if (options.open) {
        QString failure;
        if (!dialog.openServerUnattended(&failure)) {
            printError(failure);
            return 1;
        }
        if (options.log)
            writeLogLine(QStringLiteral("listening on port %1").arg(dialog.listeningPort()));
    }

    std::unique_ptr<StallProbe> probe;
    if (options.log)
        probe = std::make_unique<StallProbe>();
    dialog.exec();
    return 0;
}
