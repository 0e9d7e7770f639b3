#include "options.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace kelvor {

void printError(const QString& text)
{
    std::fprintf(stderr, "kelvor: %s\n", text.toLocal8Bit().constData());
}

namespace {

[[noreturn]] void refuse(const QString& reason)
{
    printError(reason);
    std::exit(2);
}

int intValue(const QCommandLineParser& parser, const QCommandLineOption& option, int low, int high,
             const QString& what)
{
    const QString text = parser.value(option);
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < low || value > high)
        refuse(QStringLiteral("--%1 needs %2, not \"%3\"").arg(option.names().constFirst(), what, text));
    return value;
}

} // namespace

StationOptions readStationOptions(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Monitoring station for in-place inclinometer strings."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Run the station without a window, as a service: no display is needed; the server opens at once."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Listen on <port> (the port box; 8000 when not given)."),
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
    const QCommandLineOption dataDir(
        QStringLiteral("data-dir"),
        QStringLiteral("Keep Sensor_data (data files, history) and DTU_PARAMETER.ini in <folder>. Default: beside "
                       "the program, or ~/.local/share/kelvor when it is installed under /usr."),
        QStringLiteral("folder"));
    parser.addOptions({headless, port, open, autosave, log, keepAlive, dataDir});

    if (!parser.parse(arguments))
        refuse(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        refuse(QStringLiteral("unexpected argument: ") + parser.positionalArguments().constFirst());

    StationOptions options;
    options.headless = parser.isSet(headless);
    if (parser.isSet(port)) {
        const QString text = parser.value(port);
        bool ok = false;
        options.port = text.toInt(&ok);
        if (!ok)
            refuse(QStringLiteral("--port needs a number, not \"") + text + u'"');
        options.portGiven = true;
    }
    options.open = parser.isSet(open) || options.headless;
    options.autosave = parser.isSet(autosave);
    options.log = parser.isSet(log);
    if (parser.isSet(keepAlive))
        options.keepAliveSeconds = intValue(parser, keepAlive, 0, 86400, QStringLiteral("a number of seconds from 0 to 86400"));
    if (parser.isSet(dataDir)) {
        options.dataDirectory = parser.value(dataDir);
        if (options.dataDirectory.isEmpty())
            refuse(QStringLiteral("--data-dir needs a folder"));
    }
    return options;
}

} // namespace kelvor
