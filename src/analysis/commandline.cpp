#include "commandline.h"

#include "analysiscsv.h"

#include "platform/isotime.h"

#include <QCommandLineParser>
#include <QFile>

#include <cstdio>

namespace kelvor::analysis {

namespace {

enum Status { Ok = 0, NoMatch = 1, BadOptions = 2 };

struct Io {
    QIODevice& out;
    QIODevice& err;
    int fail(int status, const QString& reason) const
    {
        err.write(reason.toUtf8() + '\n');
        return status;
    }
};

// What both commands share: the borehole, the DTU, the base and the chain.
struct Common {
    Borehole borehole;
    QString dtu;
    std::optional<qint64> baseAt;
    ChainOptions chain;
};

void addCommon(QCommandLineParser& parser)
{
    parser.addOptions({
        {QStringLiteral("collector"), QStringLiteral("The borehole's collector."), QStringLiteral("C")},
        {QStringLiteral("channel"), QStringLiteral("The borehole's channel."), QStringLiteral("P")},
        {QStringLiteral("dtu"), QStringLiteral("Only reports (and base) that came through this DTU."), QStringLiteral("NAME")},
        {QStringLiteral("base"), QStringLiteral("The base reading: the report in force at time T "
                                                "(without it, absolute deflections)."),
         QStringLiteral("T")},
        {QStringLiteral("fixed"), QStringLiteral("The end that does not move: bottom (default) or top."),
         QStringLiteral("bottom|top"), QStringLiteral("bottom")},
        {QStringLiteral("reverse"), QStringLiteral("Sensor 1 at the bottom of the chain.")},
        {QStringLiteral("help"), QStringLiteral("This text.")},
    });
}

std::optional<qint64> timeOption(const QCommandLineParser& parser, const QString& name, const Io& io,
                                 bool* bad)
{
    if (!parser.isSet(name))
        return std::nullopt;
    const std::optional<qint64> t = parseIsoTime(parser.value(name));
    if (!t) {
        io.fail(BadOptions, QStringLiteral("--%1 takes an ISO 8601 time such as 2026-03-01T10:00 or "
                                           "2026-03-01T10:00+01:00, not \"%2\"")
                                .arg(name, parser.value(name)));
        *bad = true;
    }
    return t;
}

// Parses; on a fault writes the reason and returns the status to exit with.
std::optional<int> parse(QCommandLineParser& parser, const QStringList& args, const QString& command,
                         const QStringList& required, const Io& io, Common& common)
{
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    if (!parser.parse(QStringList{QStringLiteral("kelvor ") + command} + args))
        return io.fail(BadOptions, QStringLiteral("kelvor %1: %2").arg(command, parser.errorText()));
    if (parser.isSet(QStringLiteral("help"))) {
        io.out.write(parser.helpText().toUtf8());
        return Ok;
    }
    if (!parser.positionalArguments().isEmpty())
        return io.fail(BadOptions, QStringLiteral("kelvor %1: unexpected argument \"%2\"")
                                       .arg(command, parser.positionalArguments().constFirst()));
    for (const QString& name : required)
        if (!parser.isSet(name) || parser.value(name).isEmpty())
            return io.fail(BadOptions, QStringLiteral("kelvor %1: --%2 is required").arg(command, name));
    common.borehole = {parser.value(QStringLiteral("collector")), parser.value(QStringLiteral("channel"))};
    common.dtu = parser.value(QStringLiteral("dtu"));
    const QString fixed = parser.value(QStringLiteral("fixed"));
    if (fixed == QLatin1String("bottom"))
        common.chain.fixedEnd = FixedEnd::Bottom;
    else if (fixed == QLatin1String("top"))
        common.chain.fixedEnd = FixedEnd::Top;
    else
        return io.fail(BadOptions, QStringLiteral("kelvor %1: --fixed must be bottom or top, not \"%2\"")
                                       .arg(command, fixed));
    common.chain.reverse = parser.isSet(QStringLiteral("reverse"));
    bool bad = false;
    common.baseAt = timeOption(parser, QStringLiteral("base"), io, &bad);
    if (bad)
        return BadOptions;
    return std::nullopt;
}

QString describe(const Common& c)
{
    QString text = QStringLiteral("collector %1 channel %2").arg(c.borehole.collector, c.borehole.channel);
    if (!c.dtu.isEmpty())
        text += QStringLiteral(" through DTU %1").arg(c.dtu);
    return text;
}

// The base report, when one was asked for. False (after saying why) when none matches.
bool findBase(const Common& c, const ReadingSource& source, const Io& io, std::optional<ReceivedReport>& base)
{
    if (!c.baseAt)
        return true;
    base = source.baseReport(c.borehole, *c.baseAt, c.dtu);
    if (!base)
        io.fail(NoMatch, QStringLiteral("no base report of %1 at or before %2").arg(describe(c), isoTime(*c.baseAt, IsoZone::Local, IsoPrecision::Seconds)));
    return base.has_value();
}

struct StdStreams {
    QFile out;
    QFile err;
    StdStreams()
    {
        out.open(stdout, QIODevice::WriteOnly);
        err.open(stderr, QIODevice::WriteOnly);
    }
};

} // namespace

int profileMain(const QStringList& args, ReadingSource& source, QIODevice& out, QIODevice& err)
{
    const Io io{out, err};
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Prints the profile of a borehole as CSV."));
    addCommon(parser);
    parser.addOption({QStringLiteral("at"), QStringLiteral("The report in force at time T (default: the latest)."),
                      QStringLiteral("T")});
    Common c;
    if (const std::optional<int> status = parse(parser, args, QStringLiteral("profile"),
                                                {QStringLiteral("collector"), QStringLiteral("channel")}, io, c))
        return *status;
    bool bad = false;
    const qint64 at = timeOption(parser, QStringLiteral("at"), io, &bad).value_or(kLatest);
    if (bad)
        return BadOptions;

    const std::optional<ReceivedReport> report = source.latestReport(c.borehole, at, c.dtu);
    if (!report)
        return io.fail(NoMatch, at == kLatest ? QStringLiteral("no report of %1").arg(describe(c))
                                              : QStringLiteral("no report of %1 at or before %2")
                                                    .arg(describe(c), isoTime(at, IsoZone::Local, IsoPrecision::Seconds)));
    std::optional<ReceivedReport> base;
    if (!findBase(c, source, io, base))
        return NoMatch;
    out.write(profileCsv(computeProfile(*report, base ? &*base : nullptr, c.chain)));
    return Ok;
}

int trendMain(const QStringList& args, ReadingSource& source, QIODevice& out, QIODevice& err)
{
    const Io io{out, err};
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Prints the cumulative displacement of one sensor over time as CSV."));
    addCommon(parser);
    parser.addOptions({
        {QStringLiteral("sensor"), QStringLiteral("The sensor number whose depth is followed."), QStringLiteral("N")},
        {QStringLiteral("from"), QStringLiteral("Reports that arrived at or after T (default: the first)."), QStringLiteral("T")},
        {QStringLiteral("to"), QStringLiteral("Reports that arrived at or before T (default: the last)."), QStringLiteral("T")},
    });
    Common c;
    if (const std::optional<int> status
        = parse(parser, args, QStringLiteral("trend"),
                {QStringLiteral("collector"), QStringLiteral("channel"), QStringLiteral("sensor")}, io, c))
        return *status;
    bool ok = false;
    const int sensor = parser.value(QStringLiteral("sensor")).toInt(&ok);
    if (!ok)
        return io.fail(BadOptions, QStringLiteral("kelvor trend: --sensor takes a sensor number, not \"%1\"")
                                       .arg(parser.value(QStringLiteral("sensor"))));
    bool bad = false;
    const qint64 from = timeOption(parser, QStringLiteral("from"), io, &bad).value_or(kEarliest);
    const qint64 to = timeOption(parser, QStringLiteral("to"), io, &bad).value_or(kLatest);
    if (bad)
        return BadOptions;
    if (from > to)
        return io.fail(BadOptions, QStringLiteral("kelvor trend: --from lies after --to"));

    const std::vector<ReceivedReport> reports = source.reports(c.borehole, from, to, c.dtu);
    if (reports.empty())
        return io.fail(NoMatch, QStringLiteral("no report of %1 in that time range").arg(describe(c)));
    std::optional<ReceivedReport> base;
    if (!findBase(c, source, io, base))
        return NoMatch;
    const std::vector<TrendPoint> points = computeTrend(reports, sensor, base ? &*base : nullptr, c.chain);
    const bool anyHasSensor = std::any_of(reports.begin(), reports.end(), [&](const ReceivedReport& r) {
        const std::vector<MeasurementRecord> chain = chainOf(r.report, false);
        return std::any_of(chain.begin(), chain.end(), [&](const MeasurementRecord& m) { return m.number == sensor; });
    });
    if (!anyHasSensor)
        return io.fail(NoMatch, QStringLiteral("no report of %1 in that time range has sensor %2").arg(describe(c)).arg(sensor));
    out.write(trendCsv(points));
    return Ok;
}

int profileMain(const QStringList& args, ReadingSource& source)
{
    StdStreams s;
    return profileMain(args, source, s.out, s.err);
}

int trendMain(const QStringList& args, ReadingSource& source)
{
    StdStreams s;
    return trendMain(args, source, s.out, s.err);
}

} // namespace kelvor::analysis
