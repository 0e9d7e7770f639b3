/*
 * Declares the station's command-line options and turns a parsed command line into StationOptions.
 * addStationOptions must fill a CommandLine before readStationOptions parses words with it.
 * readStationOptions checks each option in turn and rejects bad values and forbidden pairs through
 * line.fail. Some reads depend on earlier ones: the alarm options take the resolved data folder,
 * and the MQTT options take the station name.
 */
#include "options.h"

#include "app/subcommands.h"
#include "platform/datadir.h"
#include "site/sitemodel.h"

#include <cstdio>
#include <limits>

namespace kelvor {

// Writes one line to standard error: "kelvor: " and then the text in the local 8-bit encoding, so
// "no port" prints as "kelvor: no port".
void printError(const QString& text)
{
    std::fprintf(stderr, "kelvor: %s\n", text.toLocal8Bit().constData());
}

namespace {

// Option names without their dashes, shared by the registration in addStationOptions and the
// lookups in readStationOptions so the two cannot drift apart.
const QString kHeadless = QStringLiteral("headless");
const QString kPort = QStringLiteral("port");
const QString kOpen = QStringLiteral("open");
const QString kAutosave = QStringLiteral("autosave");
const QString kLog = QStringLiteral("log");
const QString kKeepAlive = QStringLiteral("keepalive");
const QString kDataDir = QStringLiteral("data-dir");
const QString kHistory = QStringLiteral("history");
const QString kNoHistory = QStringLiteral("no-history");
const QString kQuietAfter = QStringLiteral("quiet-after");
const QString kMetrics = QStringLiteral("metrics");
const QString kMetricsAllow = QStringLiteral("metrics-allow");
const QString kWeb = QStringLiteral("web");
const QString kWebCert = QStringLiteral("web-cert");
const QString kWebKey = QStringLiteral("web-key");

// Reads the option's value as an int within [low, high], both ends included, and gives nullopt for
// a non-number or an out-of-range value. With low 0 and high 86400, "90" gives 90, while "90000"
// and "1m" give nullopt.
std::optional<int> intValue(const CommandLine& line, const QString& name, int low, int high)
{
    bool ok = false;
    const int value = line.value(name).toInt(&ok);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace

// Registers every option the station reads, plus help, version and the subcommand summary shown
// after the option list; readStationOptions looks these names up.
void addStationOptions(CommandLine& line)
{
    line.setDescription(QStringLiteral("Monitoring station for in-place inclinometer strings."));
    line.addHelp(true);
    line.addVersion();
    line.setEpilogue(subcommandSummary());
    // The service appends the operator's options to its own: a later value counts.
    line.setRepeatsAllowed(true);
    line.add({
        {kHeadless, QStringLiteral("Run the station without a window, as a service: no display is needed; the server "
                                   "opens at once.")},
        {kPort, QStringLiteral("Listen on <port> (the port box; 8000 when not given)."), QStringLiteral("port")},
        {kOpen, QStringLiteral("Open the server at start, as the Open button does; exit with status 1 when the port "
                               "cannot be opened.")},
        {kAutosave, QStringLiteral("Tick Autosave at start.")},
        {kLog, QStringLiteral("Write one line per connection, registration, report, reply, close and file error to "
                              "standard error.")},
        {kKeepAlive, QStringLiteral("Probe a DTU connection after <seconds> of silence (3 probes 10 s apart) and close "
                                    "it when the peer is gone; 0 leaves it to the system. Default 60."),
         QStringLiteral("seconds")},
        {kDataDir, QStringLiteral("Keep Sensor_data (data files, history) and DTU_PARAMETER.ini in <folder>. Default: "
                                  "beside the program, or ~/.local/share/kelvor when it is installed under /usr."),
         QStringLiteral("folder")},
        {kHistory, QStringLiteral("Keep every report in the SQLite database <file> (default: "
                                  "Sensor_data/history.sqlite in the data folder)."),
         QStringLiteral("file")},
        {kNoHistory, QStringLiteral("Keep no history database.")},
        {kQuietAfter, QStringLiteral("A connected DTU that sent nothing for <minutes> is quiet (default 30)."),
         QStringLiteral("minutes")},
        {kMetrics, QStringLiteral("Serve Prometheus metrics at /metrics on <address>: PORT (127.0.0.1 only) or "
                                  "HOST:PORT."),
         QStringLiteral("address")},
        {kMetricsAllow, QStringLiteral("Let only these peers scrape the metrics: IPv4 addresses or subnets, separated "
                                       "by commas."),
         QStringLiteral("list")},
        {kWeb, QStringLiteral("Serve the web view on <address>: PORT (127.0.0.1 only), HOST:PORT, [IPv6]:PORT or :PORT "
                              "(every address). Needs the history."),
         QStringLiteral("address")},
        {kWebCert, QStringLiteral("Serve the web view over HTTPS with this PEM certificate (chain); needs --web-key."),
         QStringLiteral("file")},
        {kWebKey, QStringLiteral("The PEM private key of --web-cert."), QStringLiteral("file")},
    });
    line.add(stationNameOption());
    line.add(alarms::alarmCommandLineOptions());
    addMqttOptions(line.parser());
}

CommandLine::Result readStationOptions(CommandLine& line, const QStringList& words, StationOptions* out)
{
    // Help, version and parse errors come back unchanged for the caller to answer, and *out is not
    // touched then.
    const CommandLine::Result result = line.parse(words);
    if (result != CommandLine::Result::Run)
        return result;

    // Filled locally and moved into *out only at the end, so any failure below leaves the caller's
    // options as they were.
    StationOptions options;
    options.headless = line.isSet(kHeadless);
    if (line.isSet(kPort)) {
        // The full int range is passed, so only a value that is not an integer fails here.
        // portGiven tells an explicit port apart from the default.
        const std::optional<int> port
            = intValue(line, kPort, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        if (!port)
            return line.fail(QStringLiteral("--port needs a number, not \"%1\"").arg(line.value(kPort)));
        options.port = *port;
        options.portGiven = true;
    }
    // A headless station has no Open button to press, so headless implies opening the server at
    // start.
    options.open = line.isSet(kOpen) || options.headless;
    options.autosave = line.isSet(kAutosave);
    options.log = line.isSet(kLog);
    if (line.isSet(kKeepAlive)) {
        // 0 is allowed and leaves keep-alive to the system, as the help says; the upper bound is
        // one day in seconds.
        const std::optional<int> seconds = intValue(line, kKeepAlive, 0, 86400);
        if (!seconds)
            return line.fail(QStringLiteral("--keepalive needs a number of seconds from 0 to 86400, not \"%1\"")
                                 .arg(line.value(kKeepAlive)));
        options.keepAliveSeconds = *seconds;
    }
    const std::optional<QString> folder = dataDirectoryFrom(line.given(kDataDir));
    if (!folder)
        return line.fail(QStringLiteral("--data-dir needs a folder"));
    options.dataDirectory = *folder;
    if (line.isSet(kHistory) && line.isSet(kNoHistory))
        return line.fail(QStringLiteral("--history and --no-history cannot go together"));
    // History is on unless --no-history is given; --history only chooses where it is kept.
    options.history = !line.isSet(kNoHistory);
    if (line.isSet(kHistory)) {
        options.historyPath = line.value(kHistory);
        // An empty value is rejected rather than taken as the default path.
        if (options.historyPath.isEmpty())
            return line.fail(QStringLiteral("--history needs a file"));
    }
    QString error; // the readers' reasons name their option and its value already
    const std::optional<QString> station = readStationName(line.parser(), {}, &error);
    if (!station)
        return line.fail(error);
    options.station = *station;
    // Parsed only when given; otherwise quietAfterMs keeps the StationOptions default.
    if (line.isSet(kQuietAfter)) {
        options.quietAfterMs = parseQuietAfter(line.value(kQuietAfter), &error);
        if (!options.quietAfterMs)
            return line.fail(error);
    }
    // Checked before --metrics is parsed, so an allow list without a metrics address fails however
    // it is written.
    if (line.isSet(kMetricsAllow) && !line.isSet(kMetrics))
        return line.fail(QStringLiteral("--metrics-allow needs --metrics"));
    if (line.isSet(kMetrics)) {
        options.metrics = parseMetricsAddress(line.value(kMetrics), &error);
        if (!options.metrics)
            return line.fail(error);
        if (line.isSet(kMetricsAllow)) {
            const auto allowed = parseMetricsAllow(line.value(kMetricsAllow), &error);
            if (!allowed)
                return line.fail(error);
            options.metrics->allowed = *allowed;
        }
    }
    // When either file is given without --web, this message comes before the pairing check below.
    if ((line.isSet(kWebCert) || line.isSet(kWebKey)) && !line.isSet(kWeb))
        return line.fail(QStringLiteral("--web-cert and --web-key need --web"));
    // Comparing the two flags fails when exactly one is given: --web-cert alone gives true !=
    // false.
    if (line.isSet(kWebCert) != line.isSet(kWebKey))
        return line.fail(QStringLiteral("--web-cert and --web-key go together"));
    if (line.isSet(kWeb)) {
        // Relies on options.history, which was set above from --no-history.
        if (!options.history)
            return line.fail(QStringLiteral("the web view needs the history: --web cannot go with --no-history"));
        // Unlike --metrics, the web address also accepts IPv6 and the every-address form :PORT.
        options.web = parseListenAddress(line.value(kWeb), QStringLiteral("--web"), {.ipv6 = true, .everyAddress = true},
                                         &error);
        if (!options.web)
            return line.fail(error);
        options.webCertificate = line.value(kWebCert);
        options.webKey = line.value(kWebKey);
        // By now both flags are set, so this only rejects an empty value for either file.
        if (line.isSet(kWebCert) && (options.webCertificate.isEmpty() || options.webKey.isEmpty()))
            return line.fail(QStringLiteral("--web-cert and --web-key need a file each"));
    }
    const std::optional<alarms::AlarmOptions> alarmOptions
        = alarms::readAlarmOptions(line.parser(), options.dataDirectory, &error);
    if (!alarmOptions)
        return line.fail(error);
    options.alarms = *alarmOptions;
    // Read with the station name from above. An empty error means success, and warnings are passed
    // on to the caller instead of failing the run.
    MqttOptions mqtt = readMqttOptions(line.parser(), options.station);
    if (!mqtt.error.isEmpty())
        return line.fail(mqtt.error);
    options.mqtt = mqtt.config;
    options.warnings = mqtt.warnings;
    *out = std::move(options);
    return CommandLine::Result::Run;
}

} // namespace kelvor
