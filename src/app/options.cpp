#include "options.h"

#include "platform/datadir.h"
#include "platform/moduledir.h"
#include "site/sitemodel.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <limits>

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

std::optional<QString> dataDirectoryFrom(const std::optional<QString>& given)
{
    if (!given)
        return defaultDataDirectory(GetModuleDirectory());
    if (given->isEmpty())
        return std::nullopt;
    return QDir(*given).absolutePath();
}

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
    const QCommandLineOption history(QStringLiteral("history"),
                                     QStringLiteral("Keep every report in the SQLite database <file> (default: "
                                                    "Sensor_data/history.sqlite in the data folder)."),
                                     QStringLiteral("file"));
    const QCommandLineOption noHistory(QStringLiteral("no-history"), QStringLiteral("Keep no history database."));
    const QCommandLineOption quietAfter(
        QStringLiteral("quiet-after"),
        QStringLiteral("A connected DTU that sent nothing for <minutes> is quiet (default 30)."),
        QStringLiteral("minutes"));
    const QCommandLineOption metrics(
        QStringLiteral("metrics"),
        QStringLiteral("Serve Prometheus metrics at /metrics on <address>: PORT (127.0.0.1 only) or HOST:PORT."),
        QStringLiteral("address"));
    const QCommandLineOption metricsAllow(
        QStringLiteral("metrics-allow"),
        QStringLiteral("Let only these peers scrape the metrics: IPv4 addresses or subnets, separated by commas."),
        QStringLiteral("list"));
    parser.addOptions({headless, port, open, autosave, log, keepAlive, dataDir, history, noHistory, quietAfter,
                       metrics, metricsAllow});
    parser.addOptions(alarms::alarmCommandLineOptions());
    addMqttOptions(parser);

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
        options.port = intValue(parser, port, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                                QStringLiteral("a number"));
        options.portGiven = true;
    }
    options.open = parser.isSet(open) || options.headless;
    options.autosave = parser.isSet(autosave);
    options.log = parser.isSet(log);
    if (parser.isSet(keepAlive))
        options.keepAliveSeconds = intValue(parser, keepAlive, 0, 86400, QStringLiteral("a number of seconds from 0 to 86400"));
    const std::optional<QString> folder
        = dataDirectoryFrom(parser.isSet(dataDir) ? std::optional<QString>(parser.value(dataDir)) : std::nullopt);
    if (!folder)
        refuse(QStringLiteral("--data-dir needs a folder"));
    options.dataDirectory = *folder;
    if (parser.isSet(history) && parser.isSet(noHistory))
        refuse(QStringLiteral("--history and --no-history cannot go together"));
    options.history = !parser.isSet(noHistory);
    if (parser.isSet(history)) {
        options.historyPath = parser.value(history);
        if (options.historyPath.isEmpty())
            refuse(QStringLiteral("--history needs a file"));
    }
    QString error;
    if (parser.isSet(quietAfter)) {
        options.quietAfterMs = parseQuietAfter(parser.value(quietAfter), &error);
        if (!options.quietAfterMs)
            refuse(QStringLiteral("--quiet-after: ") + error);
    }
    if (parser.isSet(metricsAllow) && !parser.isSet(metrics))
        refuse(QStringLiteral("--metrics-allow needs --metrics"));
    if (parser.isSet(metrics)) {
        options.metrics = parseMetricsAddress(parser.value(metrics), &error);
        if (!options.metrics)
            refuse(QStringLiteral("--metrics: ") + error);
        if (parser.isSet(metricsAllow)) {
            const auto allowed = parseMetricsAllow(parser.value(metricsAllow), &error);
            if (!allowed)
                refuse(QStringLiteral("--metrics-allow: ") + error);
            options.metrics->allowed = *allowed;
        }
    }
    const std::optional<alarms::AlarmOptions> alarmOptions = alarms::readAlarmOptions(parser, options.dataDirectory, &error);
    if (!alarmOptions)
        refuse(error);
    options.alarms = *alarmOptions;
    MqttOptions mqtt = readMqttOptions(parser);
    if (!mqtt.error.isEmpty())
        refuse(mqtt.error);
    options.mqtt = mqtt.config;
    options.warnings = mqtt.warnings;
    return options;
}

} // namespace kelvor
