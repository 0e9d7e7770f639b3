// dtu-sim: plays one or many DTUs with their collectors against a kelvor station.
#include "history.h"
#include "simulator.h"

#include "platform/isotime.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>

#include <clocale>
#include <cstdio>
#include <sys/resource.h>

namespace {

// Prints the message with a pointer to --help on standard error and ends the process with status
// 2, the code the help text gives for bad arguments; it never returns, so callers need no value
// after it.
[[noreturn]] void usageError(const QString& text)
{
    std::fprintf(stderr, "dtu-sim: %s\n(see dtu-sim --help)\n", qPrintable(text));
    std::exit(2);
}

// Accepts the option only as a whole number within low to high inclusive. Text that does not
// parse, such as "1.5" or an empty value, ends the program through usageError, quoting the raw
// text, and so does an out-of-range number: "0" fails the low bound of 1 for --port.
int intValue(const QCommandLineParser& parser, const QString& name, int low, int high)
{
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < low || value > high)
        usageError(QStringLiteral("--%1 must be a whole number from %2 to %3, not \"%4\"")
                       .arg(name)
                       .arg(low)
                       .arg(high)
                       .arg(parser.value(name)));
    return value;
}

// --history DAYS --out FOLDER: what to write instead of playing DTUs.
struct HistoryRequest {
    // Whole days to write; readOptions accepts 1 to 3660.
    int days = 0;
    // Given by --out; readOptions refuses an empty value.
    QString folder;
};

// Parses the command line into SimOptions. When --history is present, it fills *history and
// returns early with only siteEndMs set, so no other option is read or checked in that mode. A bad
// argument ends the process through usageError instead of returning an error.
SimOptions readOptions(const QStringList& arguments, std::optional<HistoryRequest>* history)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays DTUs with their collectors against a kelvor station: connects, registers, sends\n"
        "measurement reports and answers the station's commands (001-006, 015-018) as a collector.\n"
        "Exits 0 when every DTU sent its reports, 1 when a DTU lost its connection, 2 on bad arguments.\n"
        "Readings are those of a string at rest (tilts within ±1.5° with a little noise, 10-20 °C)\n"
        "unless --random, --shear or --site says otherwise.\n"
        "\n"
        "The demonstration site: four boreholes of 18 to 32 sensors (0.5 m or 1 m apart) read every\n"
        "30 minutes, each through its own DTU; one has a shear plane at 9 m creeping 0.2 mm a day\n"
        "and faster in the last week, one DTU went silent a day ago, 1 % of the readings fail.\n"
        "--history DAYS --out FOLDER writes its past days as the station writes data files, a\n"
        "folder per DTU (kelvor import --dtu NAME FOLDER/NAME/*.csv takes them), and exits;\n"
        "--site plays its three reporting boreholes live, at the moment's readings."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("host"), QStringLiteral("Station address (default 127.0.0.1)."), QStringLiteral("H"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QStringLiteral("Station port (default 8000)."), QStringLiteral("P"), QStringLiteral("8000")},
        {QStringLiteral("dtus"), QStringLiteral("Number of DTUs (default 1)."), QStringLiteral("N"), QStringLiteral("1")},
        {QStringLiteral("name-prefix"), QStringLiteral("DTU names are the prefix and the DTU's number: U001, U002... "
                                                       "(default U; with --marked 1380000, padded to 11 characters)."),
         QStringLiteral("S")},
        {QStringLiteral("marked"), QStringLiteral("Register with the bytes 0D 09 01 and an 11-character name instead of DTU_NAME:.")},
        {QStringLiteral("reports"), QStringLiteral("Reports per DTU (default 10); 0 sends none and stays connected, "
                                                   "answering commands, until stopped."),
         QStringLiteral("K"), QStringLiteral("10")},
        {QStringLiteral("interval"), QStringLiteral("Milliseconds between the reports of one DTU (default 1000)."), QStringLiteral("MS"), QStringLiteral("1000")},
        {QStringLiteral("sensors"), QStringLiteral("Sensors per report, 1 to 32 (default 16)."), QStringLiteral("1..32"), QStringLiteral("16")},
        {QStringLiteral("channel"), QStringLiteral("Channel name in the reports (default P001)."), QStringLiteral("NAME"), QStringLiteral("P001")},
        {QStringLiteral("split"), QStringLiteral("How a write is cut over TCP: none, header-end (header, then the rest), "
                                                 "three, bytes:N, random (default none)."),
         QStringLiteral("MODE"), QStringLiteral("none")},
        {QStringLiteral("merge"), QStringLiteral("Reports per write (default 1)."), QStringLiteral("M"), QStringLiteral("1")},
        {QStringLiteral("fault-rate"), QStringLiteral("Share of sensor readings that fail (±88888), 0 to 1 (default 0)."), QStringLiteral("F"), QStringLiteral("0")},
        {QStringLiteral("seed"), QStringLiteral("Seed of the readings (default 1)."), QStringLiteral("X"), QStringLiteral("1")},
        {QStringLiteral("expect-csv"), QStringLiteral("Also write the data-file rows the station must produce for the "
                                                      "well-behaved DTUs' reports (in sending order per DTU)."),
         QStringLiteral("FILE")},
        {QStringLiteral("fail-codes"), QStringLiteral("Answer these commands with their failure code, e.g. 006,018."), QStringLiteral("LIST")},
        {QStringLiteral("silent"), QStringLiteral("Never answer commands.")},
        {QStringLiteral("garbage"), QStringLiteral("Every fourth DTU misbehaves: random and zero bytes, half frames, "
                                                   "a reset in the middle of a frame.")},
        {QStringLiteral("register-wait"), QStringLiteral("Milliseconds between registering and the first report (default 300)."), QStringLiteral("MS"), QStringLiteral("300")},
        {QStringLiteral("shear"), QStringLiteral("A borehole with a shear plane developing: steady readings in which sensor S "
                                                 "moves MM further along X with every report and its two neighbours half as "
                                                 "far, e.g. 8:0.5."),
         QStringLiteral("S:MM")},
        {QStringLiteral("random"), QStringLiteral("Uniform random readings: tilts of ±20°, -10 to 40 °C.")},
        {QStringLiteral("site"), QStringLiteral("Play the demonstration site's reporting boreholes, one DTU each "
                                                "(instead of --dtus, --sensors, --channel and --name-prefix).")},
        {QStringLiteral("history"), QStringLiteral("Write DAYS days of the demonstration site's data files to --out "
                                                   "and exit."),
         QStringLiteral("DAYS")},
        {QStringLiteral("out"), QStringLiteral("The folder --history writes to (a folder per DTU in it)."), QStringLiteral("FOLDER")},
        {QStringLiteral("end"), QStringLiteral("When the demonstration site's history ends (ISO 8601, such as "
                                               "2026-12-01T08:00); default: the last half hour for --history, now for --site."),
         QStringLiteral("T")},
        {QStringLiteral("linger"), QStringLiteral("Milliseconds to stay connected after the last report (default 1000)."), QStringLiteral("MS"), QStringLiteral("1000")},
    });
    // Unknown options and missing option values stop here with the parser's own message.
    if (!parser.parse(arguments))
        usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    // The tool takes no positional arguments; only the first extra one is quoted.
    if (!parser.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().constFirst()));

    SimOptions o;
    // --end is read before the --history branch because both modes use siteEndMs; text
    // parseIsoTime cannot read leaves it empty and is refused.
    if (parser.isSet(QStringLiteral("end"))) {
        o.siteEndMs = kelvor::parseIsoTime(parser.value(QStringLiteral("end")));
        if (!o.siteEndMs)
            usageError(QStringLiteral("--end takes a time such as 2026-12-01T08:00, not \"%1\"").arg(parser.value(QStringLiteral("end"))));
    }
    if (parser.isSet(QStringLiteral("history"))) {
        HistoryRequest request;
        request.days = intValue(parser, QStringLiteral("history"), 1, 3660);
        request.folder = parser.value(QStringLiteral("out"));
        // This check and the one on --out below make --history and --out each require the other.
        if (request.folder.isEmpty())
            usageError(QStringLiteral("--history needs --out FOLDER"));
        *history = request;
        return o;
    }
    if (parser.isSet(QStringLiteral("out")))
        usageError(QStringLiteral("--out goes with --history"));
    o.random = parser.isSet(QStringLiteral("random"));
    o.site = parser.isSet(QStringLiteral("site"));
    // --site brings its own readings, so the options that choose other readings are refused
    // alongside it.
    if (o.site && (o.random || parser.isSet(QStringLiteral("shear"))))
        usageError(QStringLiteral("--site has readings of its own: leave out --random and --shear"));
    o.host = parser.value(QStringLiteral("host"));
    o.port = static_cast<quint16>(intValue(parser, QStringLiteral("port"), 1, 65535));
    // Under --site, --dtus is not read: the count is one DTU per borehole whose silent flag is
    // false.
    o.dtus = o.site ? 0 : intValue(parser, QStringLiteral("dtus"), 1, 100000);
    if (o.site) {
        for (const auto& borehole : kelvor::analysis::demosite::boreholes())
            o.dtus += borehole.silent ? 0 : 1;
    }
    o.marked = parser.isSet(QStringLiteral("marked"));
    if (parser.isSet(QStringLiteral("name-prefix")))
        o.namePrefix = parser.value(QStringLiteral("name-prefix"));
    // A marked name is 11 characters, so the prefix plus the digits of the largest DTU number must
    // fit. A 7-character prefix with 100 DTUs (3 digits) gives 10 and passes; a 9-character prefix
    // with 1000 DTUs (4 digits) gives 13 and is refused.
    if (o.marked && o.namePrefix.size() + QString::number(o.dtus).size() > 11)
        usageError(QStringLiteral("--name-prefix leaves no room for the DTU number in an 11-character name"));
    o.reports = intValue(parser, QStringLiteral("reports"), 0, 100000000);
    o.intervalMs = intValue(parser, QStringLiteral("interval"), 0, 86400000);
    o.sensors = intValue(parser, QStringLiteral("sensors"), 1, 32);
    o.channel = parser.value(QStringLiteral("channel"));
    // Frame lines end in CR LF, so a channel name holding either character would break the line
    // structure of every report.
    if (o.channel.isEmpty() || o.channel.contains(u'\r') || o.channel.contains(u'\n'))
        usageError(QStringLiteral("--channel must be a name on one line"));
    const QString split = parser.value(QStringLiteral("split"));
    if (split == QLatin1String("none"))
        o.split = SimOptions::Split::None;
    else if (split == QLatin1String("header-end"))
        o.split = SimOptions::Split::HeaderEnd;
    else if (split == QLatin1String("three"))
        o.split = SimOptions::Split::Three;
    else if (split == QLatin1String("random"))
        o.split = SimOptions::Split::Random;
    else if (split.startsWith(QLatin1String("bytes:"))) {
        bool ok = false;
        // The count is what follows the six characters of "bytes:"; "bytes:0", "bytes:-3" and
        // "bytes:x" are all refused.
        o.splitBytes = split.mid(6).toInt(&ok);
        if (!ok || o.splitBytes < 1)
            usageError(QStringLiteral("--split bytes:N needs N of 1 or more"));
        o.split = SimOptions::Split::Bytes;
    } else {
        usageError(QStringLiteral("--split must be none, header-end, three, bytes:N or random, not \"%1\"").arg(split));
    }
    o.merge = intValue(parser, QStringLiteral("merge"), 1, 1000);
    bool ok = false;
    // The value is the chance, per sensor reading, that the reading fails: "0.01" makes about one
    // reading in a hundred fail.
    o.faultRate = parser.value(QStringLiteral("fault-rate")).toDouble(&ok);
    if (!ok || o.faultRate < 0 || o.faultRate > 1)
        usageError(QStringLiteral("--fault-rate must be a number from 0 to 1"));
    o.seed = parser.value(QStringLiteral("seed")).toUInt(&ok);
    if (!ok)
        usageError(QStringLiteral("--seed must be a whole number"));
    o.expectCsv = parser.value(QStringLiteral("expect-csv"));
    if (parser.isSet(QStringLiteral("fail-codes"))) {
        // Empty pieces such as the one in "006,,018" are skipped, spaces around a number are
        // trimmed, and each number must be from 1 to 99.
        for (const QString& code : parser.value(QStringLiteral("fail-codes")).split(u',', Qt::SkipEmptyParts)) {
            const int command = code.trimmed().toInt(&ok);
            if (!ok || command < 1 || command > 99)
                usageError(QStringLiteral("--fail-codes takes command numbers such as 006,018, not \"%1\"").arg(code));
            o.failCodes.insert(command);
        }
    }
    o.silent = parser.isSet(QStringLiteral("silent"));
    o.garbage = parser.isSet(QStringLiteral("garbage"));
    o.registerWaitMs = intValue(parser, QStringLiteral("register-wait"), 0, 60000);
    o.lingerMs = intValue(parser, QStringLiteral("linger"), 0, 3600000);
    if (parser.isSet(QStringLiteral("shear"))) {
        // parseShearPlane gives an empty value for text it cannot read, which is refused with an
        // example of the form.
        o.shear = kelvor::analysis::parseShearPlane(parser.value(QStringLiteral("shear")));
        if (!o.shear)
            usageError(QStringLiteral("--shear takes SENSOR:MM_PER_REPORT with a sensor from 1 to 32, such as 8:0.5, not \"%1\"")
                           .arg(parser.value(QStringLiteral("shear"))));
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C"); // the expected rows have decimal points, as the station writes them
    std::optional<HistoryRequest> history;
    // readOptions either exits or returns; history is set only when --history was given.
    const SimOptions options = readOptions(app.arguments(), &history);
    if (history) {
        // Without --end, the history ends at the reading boundary at or before now, as
        // siteHistoryEnd rounds down.
        const qint64 endMs = options.siteEndMs.value_or(siteHistoryEnd(QDateTime::currentMSecsSinceEpoch()));
        HistorySummary written;
        QString error;
        // A folder or file that cannot be written gives status 1, and files already written stay
        // in place.
        if (!writeSiteHistory(history->days, history->folder, endMs, options.seed, &written, &error)) {
            std::fprintf(stderr, "dtu-sim: %s\n", qPrintable(error));
            return 1;
        }
        std::printf("dtu-sim: %d days of the demonstration site up to %s: %lld reports, %lld readings (%lld failed) "
                    "in %d data files under %s\n",
                    history->days, qPrintable(kelvor::isoTime(endMs, kelvor::IsoZone::Local, kelvor::IsoPrecision::Seconds)),
                    static_cast<long long>(written.reports), static_cast<long long>(written.readings),
                    static_cast<long long>(written.failed), written.files, qPrintable(history->folder));
        return 0;
    }

    rlimit limit{}; // every DTU holds a descriptor
    // Raises the soft limit on open descriptors to the hard limit so that many DTUs, up to the
    // 100000 --dtus allows, can each hold a socket. If getrlimit fails or the soft limit is
    // already the maximum, nothing changes; a failing setrlimit is ignored.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    Simulator simulator(options);
    QString error;
    // The only way start can fail is that the --expect-csv file cannot be opened; connection
    // errors come later, one DTU at a time.
    if (!simulator.start(&error)) {
        std::fprintf(stderr, "dtu-sim: %s\n", qPrintable(error));
        return 1;
    }
    // Simulator emits finished after every DTU has reported done, which ends the event loop so the
    // summary can print.
    QObject::connect(&simulator, &Simulator::finished, &app, &QCoreApplication::quit);
    app.exec();
    simulator.summary();
    // Status 1 when any DTU counted a failure, else 0.
    return simulator.failures() > 0 ? 1 : 0;
}
