#include "stationrun.h"

#include "app/kelvorapp.h"
#include "app/kelvordlg.h"
#include "app/options.h"
#include "app/windowhost.h"
#include "app/stationicon.h"
#include "platform/datadir.h"
#include "platform/moduledir.h"
#include "platform/singleinstance.h"
#include "services/stationservices.h"
#include "web/webaccounts.h"
#include "web/webview.h"

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>

#include <clocale>
#include <optional>
#include <csignal>
#include <cstdio>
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

// SIGTERM and SIGINT end the station as its close box does: the signal handler only writes
// a byte, the event loop does the rest.
int g_signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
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

ServicesConfig servicesConfig(const StationOptions& options)
{
    ServicesConfig config;
    if (!options.station.isEmpty())
        config.station = options.station;
    config.history = options.history;
    config.historyPath = options.historyPath;
    config.quietAfterMs = options.quietAfterMs;
    config.metrics = options.metrics;
    config.alarms = options.alarms;
    config.mqtt = options.mqtt;
    return config;
}

int runStation(QCoreApplication& app, const StationOptions& options, bool withWindow,
               const std::function<void()>& listening)
{
    // Qt takes the user's locale for the C library as well; numbers in files and frames are
    // always written and read with a decimal point.
    std::setlocale(LC_NUMERIC, "C");

    // The window stays one per user, and a second start of it leaves silently, as operators
    // know it; stations of their own data folders (services, a demo beside a site) run side
    // by side, and none shares a folder with another.
    std::optional<SingleInstanceGuard> guard;
    if (withWindow) {
        guard.emplace(QString::fromLatin1(CKelvorApp::kInstanceName));
        if (!guard->tryAcquire())
            return 0; // another station runs: leave silently
    }

    raiseOpenFileLimit();

    StationConfig config;
    config.keepAliveSeconds = options.keepAliveSeconds;
    config.dataDirectory = options.dataDirectory;
    QString folderError;
    if (!ensureDirectory(config.dataDirectory, &folderError)) {
        printError(QStringLiteral("data folder: ") + folderError);
        return 1;
    }
    const QString shownFolder = QDir::toNativeSeparators(config.dataDirectory);
    DataFolderLock folderLock(config.dataDirectory);
    switch (folderLock.tryAcquire()) {
    case DataFolderLock::Outcome::Locked:
        break;
    case DataFolderLock::Outcome::Held:
        printError(folderLock.holder() > 0 ? QStringLiteral("data folder %1 is in use by process %2")
                                                 .arg(shownFolder, QString::number(folderLock.holder()))
                                           : QStringLiteral("data folder %1 is in use by another process").arg(shownFolder));
        return 1;
    case DataFolderLock::Outcome::Failed:
        // A folder the station cannot write to shows in its files' own failures; it still
        // serves the DTUs and the live list.
        printError(QStringLiteral("warning: data folder %1 cannot be locked (%2): %3")
                       .arg(shownFolder, QDir::toNativeSeparators(folderLock.lockPath()), folderLock.error()));
        break;
    }
    static char logBuffer[1 << 16];
    if (options.log) {
        std::setvbuf(stderr, logBuffer, _IOFBF, sizeof logBuffer);
        config.log = writeLogLine;
    }
    if (options.log) {
        writeLogLine(QStringLiteral("data folder: ") + QDir::toNativeSeparators(config.dataDirectory));
        for (const QString& warning : options.warnings)
            writeLogLine(QStringLiteral("warning: ") + warning);
    } else {
        for (const QString& warning : options.warnings)
            printError(QStringLiteral("warning: ") + warning);
    }
    StationServices services(servicesConfig(options), std::move(config));
    Station& station = services.station();
    QString failure;
    if (!services.start(&failure)) {
        printError(failure);
        return 1;
    }

    // The web view, beside the event loop, with the accounts of the history.
    std::unique_ptr<web::WebAccounts> webAccounts;
    std::unique_ptr<web::WebView> webView;
    if (options.web) {
        if (!services.history()) {
            printError(QStringLiteral("the web view needs the history, which could not be opened"));
            services.stop();
            return 2;
        }
        const auto log = [&options](const QString& line) {
            if (options.log)
                writeLogLine(line);
            else
                printError(line);
        };
        web::WebConfig webConfig;
        webConfig.address = *options.web;
        webConfig.certificateFile = options.webCertificate;
        webConfig.keyFile = options.webKey;
        webAccounts = std::make_unique<web::WebAccounts>(services.historyPath(), services.audit(),
                                                         !options.webCertificate.isEmpty());
        webAccounts->start();
        webConfig.sessions = webAccounts->sessionCheck();
        webConfig.hasUsers = [accounts = webAccounts.get()] { return accounts->hasUsers(); };
        webView = std::make_unique<web::WebView>(services, webConfig, log);
        for (web::Route& route : webAccounts->routes())
            webView->addRoute(std::move(route));
        if (!webView->start(&failure)) {
            printError(QStringLiteral("web view: ") + failure);
            webView.reset();
            services.stop();
            return 1;
        }
        const ListenAddress& a = *options.web;
        const QString where = a.everyAddress ? QStringLiteral("every address")
            : a.host.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(a.host.toString())
                                                                   : a.host.toString();
        const bool https = !options.webCertificate.isEmpty();
        log(QStringLiteral("web view on %1 port %2 (%3)").arg(where).arg(webView->port()).arg(https ? "HTTPS" : "HTTP"));
        if (!webAccounts->hasUsers())
            log(QStringLiteral("no web user: add one with kelvor user add"));
        if (!https && (a.everyAddress || !a.host.isLoopback()))
            log(QStringLiteral("warning: the web view is served over plain HTTP on %1: passwords and sessions cross the "
                               "network readable; give --web-cert and --web-key")
                    .arg(where));
    }

    // The host outlives the window, whose views show the host's site model.
    std::unique_ptr<WindowHost> host;
    std::unique_ptr<CKelvorDlg> window;
    if (withWindow) {
        QApplication::setWindowIcon(stationIcon()); // every window of the station shows it
        window = std::make_unique<CKelvorDlg>(station);
        host = std::make_unique<WindowHost>(services, *window);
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
        QString reason;
        if (!station.open(options.port, &failure, &reason)) {
            printError(failure + u' ' + reason);
            return 1;
        }
        if (options.log)
            writeLogLine(QStringLiteral("listening on port ") + QString::number(station.listeningPort()));
        if (listening)
            listening();
    }

    if (window)
        window->exec();
    else
        app.exec();

    // The windows go before the services they show. What the stop could not write is said
    // even without --log, and the status tells the service manager.
    window.reset();
    host.reset();
    webView.reset();
    webAccounts.reset();
    // What the web's workers recorded last (log-outs, acknowledgements) reaches the audit
    // through the event loop before the history closes.
    QCoreApplication::processEvents();
    const QString lost = services.stop();
    if (lost.isEmpty())
        return 0;
    if (options.log) {
        writeLogLine(lost);
        std::fflush(stderr);
    } else {
        printError(lost);
    }
    return 1;
}

} // namespace kelvor
