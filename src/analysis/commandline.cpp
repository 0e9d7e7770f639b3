#include "commandline.h"

#include "analysiscsv.h"

#include "platform/isotime.h"

#include <algorithm>

namespace kelvor::analysis {

namespace {

enum Status { Ok = 0, NoMatch = 1 };

const QString kCollector = QStringLiteral("collector");
const QString kChannel = QStringLiteral("channel");
const QString kDtu = QStringLiteral("dtu");
const QString kBase = QStringLiteral("base");
const QString kFixed = QStringLiteral("fixed");
const QString kReverse = QStringLiteral("reverse");
const QString kAt = QStringLiteral("at");
const QString kSensor = QStringLiteral("sensor");
const QString kFrom = QStringLiteral("from");
const QString kTo = QStringLiteral("to");

int fail(QIODevice& err, const QString& reason)
{
    err.write(reason.toUtf8() + '\n');
    return NoMatch;
}

QString timeText(qint64 ms)
{
    return isoTime(ms, IsoZone::Local, IsoPrecision::Seconds);
}

QString describe(const AnalysisRequest& r)
{
    QString text = QStringLiteral("collector %1 channel %2").arg(r.borehole.collector, r.borehole.channel);
    if (!r.dtu.isEmpty())
        text += QStringLiteral(" through DTU %1").arg(r.dtu);
    return text;
}

// The base report, when one was asked for. False (after saying why) when none matches.
bool findBase(const AnalysisRequest& r, const ReadingSource& source, QIODevice& err, std::optional<ReceivedReport>& base)
{
    if (!r.baseAt)
        return true;
    base = source.baseReport(r.borehole, *r.baseAt, r.dtu);
    if (!base)
        fail(err, QStringLiteral("no base report of %1 at or before %2").arg(describe(r), timeText(*r.baseAt)));
    return base.has_value();
}

int profile(const AnalysisRequest& r, const ReadingSource& source, QIODevice& out, QIODevice& err)
{
    const std::optional<ReceivedReport> report = source.latestReport(r.borehole, r.at, r.dtu);
    if (!report)
        return fail(err, r.at == kLatest ? QStringLiteral("no report of %1").arg(describe(r))
                                         : QStringLiteral("no report of %1 at or before %2").arg(describe(r), timeText(r.at)));
    std::optional<ReceivedReport> base;
    if (!findBase(r, source, err, base))
        return NoMatch;
    out.write(profileCsv(computeProfile(*report, base ? &*base : nullptr, r.chain)));
    return Ok;
}

int trend(const AnalysisRequest& r, const ReadingSource& source, QIODevice& out, QIODevice& err)
{
    const std::vector<ReceivedReport> reports = source.reports(r.borehole, r.from, r.to, r.dtu);
    if (reports.empty())
        return fail(err, QStringLiteral("no report of %1 in that time range").arg(describe(r)));
    std::optional<ReceivedReport> base;
    if (!findBase(r, source, err, base))
        return NoMatch;
    const std::vector<TrendPoint> points = computeTrend(reports, r.sensor, base ? &*base : nullptr, r.chain);
    const bool anyHasSensor = std::any_of(reports.begin(), reports.end(), [&](const ReceivedReport& report) {
        const std::vector<MeasurementRecord> chain = chainOf(report.report, false);
        return std::any_of(chain.begin(), chain.end(), [&](const MeasurementRecord& m) { return m.number == r.sensor; });
    });
    if (!anyHasSensor)
        return fail(err, QStringLiteral("no report of %1 in that time range has sensor %2").arg(describe(r), QString::number(r.sensor)));
    out.write(trendCsv(points));
    return Ok;
}

int commandMain(AnalysisCommand command, const QStringList& args, ReadingSource& source, QIODevice& out, QIODevice& err)
{
    CommandLine line(commandName(command));
    line.addHelp();
    addAnalysisOptions(line, command);
    CommandLine::Result result = line.parse(args);
    std::optional<AnalysisRequest> request;
    if (result == CommandLine::Result::Run && !(request = readAnalysisRequest(line, command)))
        result = CommandLine::Result::Bad;
    if (const std::optional<int> status = line.answer(result, out, err))
        return *status;
    return runAnalysis(*request, source, out, err);
}

} // namespace

QString commandName(AnalysisCommand command)
{
    return command == AnalysisCommand::Profile ? QStringLiteral("kelvor profile") : QStringLiteral("kelvor trend");
}

void addAnalysisOptions(CommandLine& line, AnalysisCommand command)
{
    const bool isProfile = command == AnalysisCommand::Profile;
    line.setDescription(isProfile ? QStringLiteral("Prints the profile of a borehole as CSV.")
                                  : QStringLiteral("Prints the cumulative displacement of one sensor over time as CSV."));
    line.setSynopsis(isProfile ? QStringLiteral("--collector C --channel P [options]")
                               : QStringLiteral("--collector C --channel P --sensor N [options]"));
    line.add({
        {kCollector, QStringLiteral("The borehole's collector (required)."), QStringLiteral("C")},
        {kChannel, QStringLiteral("The borehole's channel (required)."), QStringLiteral("P")},
        {kDtu, QStringLiteral("Only reports (and base) that came through this DTU."), QStringLiteral("NAME")},
        {kBase, QStringLiteral("The base reading: the report in force at time T (without it, absolute deflections)."),
         QStringLiteral("T")},
        {kFixed, QStringLiteral("The end that does not move: bottom (default) or top."), QStringLiteral("bottom|top"),
         QStringLiteral("bottom")},
        {kReverse, QStringLiteral("Sensor 1 at the bottom of the chain.")},
    });
    if (isProfile) {
        line.add({kAt, QStringLiteral("The report in force at time T (default: the latest)."), QStringLiteral("T")});
    } else {
        line.add({
            {kSensor, QStringLiteral("The sensor number whose depth is followed (required)."), QStringLiteral("N")},
            {kFrom, QStringLiteral("Reports that arrived at or after T (default: the first)."), QStringLiteral("T")},
            {kTo, QStringLiteral("Reports that arrived at or before T (default: the last)."), QStringLiteral("T")},
        });
    }
    line.setEpilogue(QStringLiteral("T: ISO 8601 local time (2026-03-01T10:00) or with its offset (2026-03-01T10:00+01:00)."));
}

std::optional<AnalysisRequest> readAnalysisRequest(CommandLine& line, AnalysisCommand command)
{
    AnalysisRequest r;
    r.command = command;
    QStringList required{kCollector, kChannel};
    if (command == AnalysisCommand::Trend)
        required.append(kSensor);
    for (const QString& name : required) {
        if (line.value(name).isEmpty()) {
            line.fail(QStringLiteral("--%1 is required").arg(name));
            return std::nullopt;
        }
    }
    r.borehole = {line.value(kCollector), line.value(kChannel)};
    r.dtu = line.value(kDtu);
    const QString fixed = line.value(kFixed);
    if (fixed == QLatin1String("bottom")) {
        r.chain.fixedEnd = FixedEnd::Bottom;
    } else if (fixed == QLatin1String("top")) {
        r.chain.fixedEnd = FixedEnd::Top;
    } else {
        line.fail(QStringLiteral("--fixed must be bottom or top, not \"%1\"").arg(fixed));
        return std::nullopt;
    }
    r.chain.reverse = line.isSet(kReverse);
    QString error;
    std::optional<qint64> at, from, to;
    if (!line.time(kBase, &r.baseAt, &error)) {
        line.fail(error);
        return std::nullopt;
    }
    if (command == AnalysisCommand::Profile) {
        if (!line.time(kAt, &at, &error)) {
            line.fail(error);
            return std::nullopt;
        }
        r.at = at.value_or(kLatest);
        return r;
    }
    bool ok = false;
    r.sensor = line.value(kSensor).toInt(&ok);
    if (!ok) {
        line.fail(QStringLiteral("--sensor takes a sensor number, not \"%1\"").arg(line.value(kSensor)));
        return std::nullopt;
    }
    if (!line.time(kFrom, &from, &error) || !line.time(kTo, &to, &error)) {
        line.fail(error);
        return std::nullopt;
    }
    r.from = from.value_or(kEarliest);
    r.to = to.value_or(kLatest);
    if (r.from > r.to) {
        line.fail(QStringLiteral("--from lies after --to"));
        return std::nullopt;
    }
    return r;
}

int runAnalysis(const AnalysisRequest& request, const ReadingSource& source, QIODevice& out, QIODevice& err)
{
    return request.command == AnalysisCommand::Profile ? profile(request, source, out, err)
                                                       : trend(request, source, out, err);
}

int profileMain(const QStringList& args, ReadingSource& source, QIODevice& out, QIODevice& err)
{
    return commandMain(AnalysisCommand::Profile, args, source, out, err);
}

int trendMain(const QStringList& args, ReadingSource& source, QIODevice& out, QIODevice& err)
{
    return commandMain(AnalysisCommand::Trend, args, source, out, err);
}

} // namespace kelvor::analysis
