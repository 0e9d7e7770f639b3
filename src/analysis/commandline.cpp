/*
 * Runs the profile, trend and base commands. Each command parses its arguments into a request and
 * lets CommandLine::answer end the run when parsing gives no runnable request. The request then
 * runs against a ReadingSource, writing CSV to out or one reason line to err. Profile and trend
 * share findBase and chainWith, which merges the borehole's setup with the flags. Trend walks
 * every report it read, carrying known readings forward, but makes rows only from the reports
 * asked for. Base show only reads; set and clear write through the BaseKeeper, then print the base
 * now in force.
 */
#include "commandline.h"

#include "analysiscsv.h"
#include "estimate.h"

#include "platform/commandline.h"
#include "platform/csvfield.h"
#include "platform/isotime.h"
#include "platform/nearestnames.h"

#include <algorithm>
#include <cmath>

namespace kelvor::analysis {

namespace {

// NoMatch is the status of every failure reported after parsing, an unknown borehole or a missing
// base among them.
enum Status { Ok = 0, NoMatch = 1 };

// Option names without their dashes, shared by the option tables and the reads below so that each
// name is spelled once.
const QString kCollector = QStringLiteral("collector");
const QString kChannel = QStringLiteral("channel");
const QString kDtu = QStringLiteral("dtu");
const QString kBase = QStringLiteral("base");
const QString kAbsolute = QStringLiteral("absolute");
const QString kFixed = QStringLiteral("fixed");
const QString kReverse = QStringLiteral("reverse");
const QString kNoReverse = QStringLiteral("no-reverse");
const QString kAt = QStringLiteral("at");
const QString kSensor = QStringLiteral("sensor");
const QString kFrom = QStringLiteral("from");
const QString kTo = QStringLiteral("to");
const QString kRateWindow = QStringLiteral("rate-window");
const QString kGaps = QStringLiteral("gaps");

const QString kTimeEpilogue =
    QStringLiteral("T: ISO 8601 local time (2026-03-01T10:00) or with its offset (2026-03-01T10:00+01:00).");

// Writes the reason as one UTF-8 line and returns NoMatch, so that callers can return its result
// directly.
int fail(QIODevice& err, const QString& reason)
{
    err.write(reason.toUtf8() + '\n');
    return NoMatch;
}

// The form in which messages show times, whether given by the user or taken from a report found:
// local time to the second.
QString timeText(qint64 ms)
{
    return isoTime(ms, IsoZone::Local, IsoPrecision::Seconds);
}

QString boreholeText(const Borehole& b)
{
    return QStringLiteral("collector %1 channel %2").arg(b.collector, b.channel);
}

// The DTU is named only when the request filters by one, so that a message says which reports were
// searched.
QString describe(const AnalysisRequest& r)
{
    QString text = boreholeText(r.borehole);
    if (!r.dtu.isEmpty())
        text += QStringLiteral(" through DTU %1").arg(r.dtu);
    return text;
}

// "no borehole C/P; did you mean …?" when the readings hold no report of the borehole at all;
// nothing when they hold one. Asked only once a command found nothing: a borehole mistyped is
// told from one without reports in the time asked.
std::optional<QString> unknownBorehole(const ReadingSource& source, const Borehole& borehole)
{
    // Returns at the first exact match. Otherwise every known borehole is collected for
    // unknownBoreholeText to choose suggestions from.
    std::vector<std::pair<QString, QString>> known;
    for (const BoreholeInfo& info : source.boreholes()) {
        if (info.borehole == borehole)
            return std::nullopt;
        known.emplace_back(info.borehole.collector, info.borehole.channel);
    }
    return unknownBoreholeText(borehole.collector, borehole.channel, known);
}

// Why a borehole has no base reading to take.
QString noBaseReason(const Borehole& borehole, const BaseInForce& base)
{
    // baseInForce sets namedMs for the other two origins, so the dereference in the second message
    // is reached only when it holds a time.
    if (base.origin == BaseOrigin::Initial)
        return QStringLiteral("%1 has no report with every sensor's reading known to take as its base: give --base T or "
                              "--absolute")
            .arg(boreholeText(borehole));
    return QStringLiteral("no base report of %1 at or before its %2 base time %3")
        .arg(boreholeText(borehole), baseOriginName(base.origin), timeText(*base.namedMs));
}

// The base report as asked (nothing for absolute deflections), into result. False (with the
// reason) when there is none to take.
bool findBase(const AnalysisRequest& r, const ReadingSource& source, const BoreholeSetup& setup, QString* why,
              std::optional<ReceivedReport>& base, AnalysisResult& result)
{
    // Absolute leaves base empty and the result's base fields untouched. At records only the time
    // of the report it finds, and leaves baseOrigin as the result started.
    switch (r.base) {
    case BaseChoice::Absolute:
        return true;
    case BaseChoice::At:
        base = source.baseReport(r.borehole, r.baseAt);
        if (!base)
            *why = QStringLiteral("no base report of %1 at or before %2").arg(boreholeText(r.borehole), timeText(r.baseAt));
        else
            result.baseMs = base->receivedMs;
        return base.has_value();
    case BaseChoice::InForce:
        break;
    }
    // Only this path fills result.baseOrigin, from the rule that `kelvor base show` also uses.
    const BaseInForce inForce = baseInForce(source, r.borehole, setup);
    base = inForce.report;
    if (!base) {
        *why = noBaseReason(r.borehole, inForce);
        return false;
    }
    result.baseMs = base->receivedMs;
    result.baseOrigin = inForce.origin;
    return true;
}

std::optional<AnalysisResult> profile(const AnalysisRequest& r, const ReadingSource& source, const BoreholeSetup& setup,
                                      QString* why)
{
    // The report in force at --at (or the newest one), limited to the DTU when one is given; its
    // arrival becomes the result's atMs.
    const std::optional<ReceivedReport> report = source.latestReport(r.borehole, r.at, r.dtu);
    if (!report) {
        if (const std::optional<QString> unknown = unknownBorehole(source, r.borehole))
            *why = *unknown;
        else
            *why = r.at == kLatest ? QStringLiteral("no report of %1").arg(describe(r))
                                   : QStringLiteral("no report of %1 at or before %2").arg(describe(r), timeText(r.at));
        return std::nullopt;
    }
    AnalysisResult result;
    result.atMs = report->receivedMs;
    result.chain = r.chainWith(setup);
    std::optional<ReceivedReport> base;
    // The base is looked for only after a report is found, so a borehole without reports gets the
    // "no report" reason rather than a base one.
    if (!findBase(r, source, setup, why, base, result))
        return std::nullopt;
    // base is empty here only for --absolute, because the other choices have already returned
    // false without one; the calculator then gets a null base.
    const ProfileCalculator profileOf(base ? &*base : nullptr, result.chain);
    result.csv = profileCsv(profileWithGaps(source, *report, profileOf, r.gaps));
    return result;
}

std::optional<AnalysisResult> trend(const AnalysisRequest& r, const ReadingSource& source, const BoreholeSetup& setup,
                                    QString* why)
{
    // One read with the span before --from that an estimate may take, every DTU's: the last
    // known readings are carried forward through it, and the rows are the reports asked for.
    const std::vector<ReceivedReport> all = r.gaps == Gaps::Estimate ? reportsWithLeadIn(source, r.borehole, r.from, r.to)
                                                                     : source.reports(r.borehole, r.from, r.to, r.dtu);
    // shown repeats the request's filter on what was read. With estimates, all also holds reports
    // from before --from and through every DTU; these feed the known readings but must not become
    // rows. With --from 10:00 --dtu A, a report at 09:30, or one through DTU B, only updates
    // known.
    auto shown = [&](const ReceivedReport& report) {
        return report.receivedMs >= r.from && (r.dtu.isEmpty() || report.dtu == r.dtu);
    };
    // Searching from the end finds the newest shown report, whose arrival becomes the trend's
    // atMs; finding none means nothing lies in the range.
    const auto last = std::find_if(all.rbegin(), all.rend(), shown);
    if (last == all.rend()) {
        if (const std::optional<QString> unknown = unknownBorehole(source, r.borehole))
            *why = *unknown;
        else
            *why = QStringLiteral("no report of %1 in that time range").arg(describe(r));
        return std::nullopt;
    }
    AnalysisResult result;
    result.atMs = last->receivedMs;
    result.chain = r.chainWith(setup);
    std::optional<ReceivedReport> base;
    if (!findBase(r, source, setup, why, base, result))
        return std::nullopt;
    const ProfileCalculator profileOf(base ? &*base : nullptr, result.chain);
    LastKnown known;
    std::vector<TrendPoint> points;
    bool anyHasSensor = false;
    for (const ReceivedReport& report : all) {
        if (shown(report)) {
            const Profile p = profileOf(report, r.gaps == Gaps::Estimate ? &known : nullptr);
            // A report without the sensor still adds the point trendPointOf gives; the command
            // fails only when no shown report has the sensor.
            anyHasSensor = anyHasSensor || p.row(r.sensor);
            points.push_back(trendPointOf(p, r.sensor));
        }
        // take() runs after the row is made, and on every report read, unshown ones included, so a
        // gap is filled only from earlier reports.
        if (r.gaps == Gaps::Estimate)
            known.take(report);
    }
    if (!anyHasSensor) {
        *why = QStringLiteral("no report of %1 in that time range has sensor %2").arg(describe(r), QString::number(r.sensor));
        return std::nullopt;
    }
    result.csv = trendCsv(points, r.rateWindowMs);
    return result;
}

int commandMain(AnalysisCommand command, const QStringList& args, const ReadingSource& source, BaseKeeper& bases,
                QIODevice& out, QIODevice& err)
{
    CommandLine line(commandName(command));
    line.addHelp();
    addAnalysisOptions(line, command);
    CommandLine::Result result = line.parse(args);
    std::optional<AnalysisRequest> request;
    // A request that cannot be read turns a runnable parse into Bad, so that answer() reports it.
    // The dereference of request at the end relies on answer() returning a status for every result
    // except Run.
    if (result == CommandLine::Result::Run && !(request = readAnalysisRequest(line, command)))
        result = CommandLine::Result::Bad;
    if (const std::optional<int> status = line.answer(result, out, err))
        return *status;
    return runAnalysis(*request, source, bases.setupOf(request->borehole), out, err);
}

// --collector and --channel: both (a borehole), or, where `optional`, neither.
bool readBorehole(CommandLine& line, bool optional, std::optional<Borehole>& borehole)
{
    const std::optional<QString> collector = line.given(kCollector);
    const std::optional<QString> channel = line.given(kChannel);
    // In the optional form, giving neither option leaves borehole empty; giving just one falls
    // through to the check below.
    if (optional && !collector && !channel)
        return true;
    for (const QString& name : {kCollector, kChannel}) {
        // An empty value fails here whether the option was missing or given empty. The
        // dereferences below rely on a non-empty value() meaning that given() returned a value.
        if (line.value(name).isEmpty()) {
            line.fail(optional ? QStringLiteral("--collector and --channel go together") : QStringLiteral("--%1 is required").arg(name));
            return false;
        }
    }
    borehole = Borehole{*collector, *channel};
    return true;
}

QByteArray baseLine(const Borehole& b, const BaseInForce& base)
{
    // Collector and channel are quoted through csvField, while the time and the origin name go in
    // as Latin-1. A base with no report leaves the third field empty.
    return csvField(b.collector) + ',' + csvField(b.channel) + ',' + baseTimeText(base).toLatin1() + ','
        + baseOriginName(base.origin).toLatin1() + '\n';
}

const QByteArray kBaseHeader("collector,channel,base,source\n");

} // namespace

ChainOptions AnalysisRequest::chainWith(const BoreholeSetup& setup) const
{
    // The flags override the setup one field at a time: --fixed top on a borehole whose
    // alarms.json sets reverse keeps that reverse.
    ChainOptions chain = setup.chain.value_or(ChainOptions{});
    if (fixedEnd)
        chain.fixedEnd = *fixedEnd;
    if (reverse)
        chain.reverse = *reverse;
    return chain;
}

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
        {kDtu, QStringLiteral("Only reports that came through this DTU."), QStringLiteral("NAME")},
        {kBase, QStringLiteral("The base reading: the report in force at time T (default: the borehole's base in force, "
                               "as `kelvor base show` names it)."),
         QStringLiteral("T")},
        {kAbsolute, QStringLiteral("Absolute deflections, against no base.")},
        {kFixed, QStringLiteral("The end that does not move: bottom or top (default: the borehole's in alarms.json, else "
                                "bottom)."),
         QStringLiteral("bottom|top")},
        {kReverse, QStringLiteral("Sensor 1 at the bottom of the chain (default: as alarms.json says).")},
        {kNoReverse, QStringLiteral("Sensor 1 at the top of the chain, whatever alarms.json says.")},
        {kGaps, QStringLiteral("A failed or missing reading: estimate takes the sensor's last known reading of at most "
                               "7 days before (the default; the row's estimated column says so), none leaves it unknown."),
         QStringLiteral("estimate|none")},
    });
    if (isProfile) {
        // --at belongs to profile and the sensor, range and window options to trend, so each
        // command's help lists only its own options.
        line.add({kAt, QStringLiteral("The report in force at time T (default: the latest)."), QStringLiteral("T")});
    } else {
        line.add({
            {kSensor, QStringLiteral("The sensor number whose depth is followed (required)."), QStringLiteral("N")},
            {kFrom, QStringLiteral("Reports that arrived at or after T (default: the first)."), QStringLiteral("T")},
            {kTo, QStringLiteral("Reports that arrived at or before T (default: the last)."), QStringLiteral("T")},
            {kRateWindow, QStringLiteral("Add each row's rates in mm/day over the HOURS that end with it (empty unless "
                                         "3 known values span half of them)."),
             QStringLiteral("HOURS")},
        });
    }
    line.setEpilogue(kTimeEpilogue);
}

std::optional<AnalysisRequest> readAnalysisRequest(CommandLine& line, AnalysisCommand command)
{
    AnalysisRequest r;
    r.command = command;
    std::optional<Borehole> borehole;
    if (!readBorehole(line, false, borehole))
        return std::nullopt;
    // Checked right after the borehole, so a trend without --sensor fails with this message before
    // any other option is read.
    if (command == AnalysisCommand::Trend && line.value(kSensor).isEmpty()) {
        line.fail(QStringLiteral("--sensor is required"));
        return std::nullopt;
    }
    r.borehole = *borehole;
    r.dtu = line.value(kDtu);
    if (const std::optional<QString> fixed = line.given(kFixed)) {
        if (*fixed == QLatin1String("bottom")) {
            r.fixedEnd = FixedEnd::Bottom;
        } else if (*fixed == QLatin1String("top")) {
            r.fixedEnd = FixedEnd::Top;
        } else {
            line.fail(QStringLiteral("--fixed must be bottom or top, not \"%1\"").arg(*fixed));
            return std::nullopt;
        }
    }
    if (line.isSet(kReverse) && line.isSet(kNoReverse)) {
        line.fail(QStringLiteral("--reverse and --no-reverse contradict each other"));
        return std::nullopt;
    }
    // reverse stays empty when neither flag is given, so chainWith keeps the setup's choice.
    if (line.isSet(kReverse) || line.isSet(kNoReverse))
        r.reverse = line.isSet(kReverse);
    if (const std::optional<QString> gaps = line.given(kGaps)) {
        if (*gaps == QLatin1String("estimate")) {
            r.gaps = Gaps::Estimate;
        } else if (*gaps == QLatin1String("none")) {
            r.gaps = Gaps::None;
        } else {
            line.fail(QStringLiteral("--gaps must be estimate or none, not \"%1\"").arg(*gaps));
            return std::nullopt;
        }
    }
    QString error;
    std::optional<qint64> baseAt, at, from, to;
    if (!line.time(kBase, &baseAt, &error)) {
        line.fail(error);
        return std::nullopt;
    }
    if (baseAt && line.isSet(kAbsolute)) {
        line.fail(QStringLiteral("--base and --absolute contradict each other"));
        return std::nullopt;
    }
    // With neither --base nor --absolute, r.base keeps the value AnalysisRequest starts with.
    if (baseAt) {
        r.base = BaseChoice::At;
        r.baseAt = *baseAt;
    } else if (line.isSet(kAbsolute)) {
        r.base = BaseChoice::Absolute;
    }
    if (command == AnalysisCommand::Profile) {
        if (!line.time(kAt, &at, &error)) {
            line.fail(error);
            return std::nullopt;
        }
        // Profile returns here: the sensor, range and window options are never read for it.
        r.at = at.value_or(kLatest);
        return r;
    }
    bool ok = false;
    // toInt fails on text that is not a whole number, such as "3a"; any integer passes, zero and
    // negatives included.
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
    // Equal times pass, because both ends are inclusive: the trend then holds only reports that
    // arrived at exactly that instant.
    if (r.from > r.to) {
        line.fail(QStringLiteral("--from lies after --to"));
        return std::nullopt;
    }
    if (const std::optional<QString> window = line.given(kRateWindow)) {
        // Up to ten years: a window is hours of readings, not a number that overflows.
        const double hours = window->toDouble(&ok);
        // isfinite rejects NaN and infinity. The upper bound keeps the product small: 87600 h × 3
        // 600 000 ms/h = 315 360 000 000 ms, far inside qint64.
        if (!ok || !std::isfinite(hours) || hours <= 0 || hours > 87600) {
            line.fail(QStringLiteral("--rate-window takes hours above 0 (up to 87600), not \"%1\"").arg(*window));
            return std::nullopt;
        }
        // Fractional hours round to the nearest millisecond: 1.5 gives 5 400 000.
        r.rateWindowMs = qint64(std::llround(hours * 3'600'000.0));
    }
    return r;
}

std::optional<AnalysisResult> analyse(const AnalysisRequest& request, const ReadingSource& source,
                                      const BoreholeSetup& setup, QString* why)
{
    return request.command == AnalysisCommand::Profile ? profile(request, source, setup, why)
                                                       : trend(request, source, setup, why);
}

int runAnalysis(const AnalysisRequest& request, const ReadingSource& source, const BoreholeSetup& setup, QIODevice& out,
                QIODevice& err)
{
    QString why;
    // On failure only the reason is written and out gets nothing, so a failed command never prints
    // part of a CSV.
    const std::optional<AnalysisResult> result = analyse(request, source, setup, &why);
    if (!result)
        return fail(err, why);
    out.write(result->csv);
    return Ok;
}

int profileMain(const QStringList& args, const ReadingSource& source, BaseKeeper& bases, QIODevice& out, QIODevice& err)
{
    return commandMain(AnalysisCommand::Profile, args, source, bases, out, err);
}

int trendMain(const QStringList& args, const ReadingSource& source, BaseKeeper& bases, QIODevice& out, QIODevice& err)
{
    return commandMain(AnalysisCommand::Trend, args, source, bases, out, err);
}

void addBaseOptions(CommandLine& line)
{
    line.setDescription(QStringLiteral(
        "Shows, sets or clears the base of a borehole: the reading its displacements are taken against. The base in "
        "force is alarms.json's, else the one stored in the history, else the borehole's initial reading (its first "
        "report with every sensor's reading known)."));
    line.setSynopsis(QStringLiteral("show [--collector C --channel P] | set --collector C --channel P --at T | clear "
                                    "--collector C --channel P"));
    line.addOperand(QStringLiteral("action"),
                    QStringLiteral("show: print collector,channel,base,source as CSV (every borehole without "
                                   "--collector and --channel); set: store the report in force at T as the base; "
                                   "clear: take the stored base away. Set and clear are journaled under the name of "
                                   "$SUDO_USER, else the login name."),
                    QStringLiteral("show|set|clear"));
    line.add({
        {kCollector, QStringLiteral("The borehole's collector."), QStringLiteral("C")},
        {kChannel, QStringLiteral("The borehole's channel."), QStringLiteral("P")},
        {kAt, QStringLiteral("set: the base is the report in force at time T (required)."), QStringLiteral("T")},
    });
    line.setEpilogue(kTimeEpilogue);
}

std::optional<BaseRequest> readBaseRequest(CommandLine& line)
{
    BaseRequest r;
    const QStringList words = line.operands();
    // Exactly one operand is accepted: with none the user is asked for an action, and several are
    // quoted back.
    if (words.size() != 1) {
        line.fail(words.isEmpty() ? QStringLiteral("say show, set or clear")
                                  : QStringLiteral("one action only, not \"%1\"").arg(words.join(u' ')));
        return std::nullopt;
    }
    const QString& action = words.front();
    if (action == QLatin1String("show")) {
        r.action = BaseAction::Show;
    } else if (action == QLatin1String("set")) {
        r.action = BaseAction::Set;
    } else if (action == QLatin1String("clear")) {
        r.action = BaseAction::Clear;
    } else {
        line.fail(QStringLiteral("the action is show, set or clear, not \"%1\"").arg(action));
        return std::nullopt;
    }
    // Show takes the borehole as optional; set and clear require both options.
    if (!readBorehole(line, r.action == BaseAction::Show, r.borehole))
        return std::nullopt;
    QString error;
    std::optional<qint64> at;
    if (!line.time(kAt, &at, &error)) {
        line.fail(error);
        return std::nullopt;
    }
    if (r.action == BaseAction::Set && !at) {
        line.fail(QStringLiteral("set needs --at T: the base is the report in force then"));
        return std::nullopt;
    }
    if (r.action != BaseAction::Set && at) {
        line.fail(QStringLiteral("--at goes with set only"));
        return std::nullopt;
    }
    // Show and clear get 0 here and never read it.
    r.at = at.value_or(0);
    return r;
}

int runBase(const BaseRequest& request, const ReadingSource& source, BaseKeeper& bases, const QString& operatorName,
            QIODevice& out, QIODevice& err)
{
    if (request.action == BaseAction::Show) {
        std::vector<Borehole> boreholes;
        if (request.borehole) {
            // An unknown borehole fails only when alarms.json names no base for it; with a named
            // base it is printed anyway.
            if (const std::optional<QString> unknown = unknownBorehole(source, *request.borehole);
                unknown && !bases.setupOf(*request.borehole).levelsBaseMs)
                return fail(err, *unknown);
            boreholes.push_back(*request.borehole);
        } else {
            // Without a borehole, every borehole the readings know is listed, in the order
            // source.boreholes() gives.
            for (const BoreholeInfo& info : source.boreholes())
                boreholes.push_back(info.borehole);
        }
        QByteArray text = kBaseHeader;
        for (const Borehole& b : boreholes)
            text += baseLine(b, baseInForce(source, b, bases.setupOf(b)));
        out.write(text);
        return Ok;
    }
    const Borehole& b = *request.borehole;
    std::optional<qint64> baseMs;
    if (request.action == BaseAction::Set) {
        // Set stores the arrival of the report in force at --at, not --at itself: with reports at
        // 10:00 and 11:00, --at 10:30 stores 10:00.
        const std::optional<ReceivedReport> report = source.latestReport(b, request.at);
        // An unknown borehole gets the suggestion message; a known borehole with no earlier report
        // gets the plain reason below.
        if (!report) {
            if (const std::optional<QString> unknown = unknownBorehole(source, b))
                return fail(err, *unknown);
        }
        if (!report)
            return fail(err, QStringLiteral("no report of %1 at or before %2").arg(boreholeText(b), timeText(request.at)));
        baseMs = report->receivedMs;
    }
    // The setup is read before any store, so the clear check and the alarms.json notice both see
    // the state before this command.
    const BoreholeSetup setup = bases.setupOf(b);
    // Clearing when nothing is stored writes a notice rather than failing and still prints the
    // base; an unknown borehole fails instead.
    if (request.action == BaseAction::Clear && !setup.storedBaseMs) {
        if (const std::optional<QString> unknown = unknownBorehole(source, b))
            return fail(err, *unknown);
        err.write(QStringLiteral("%1 has no stored base\n").arg(boreholeText(b)).toUtf8());
    } else {
        QString error;
        if (!bases.storeBase(b, baseMs, operatorName, &error))
            return fail(err, error);
    }
    // The store still happens, but the printed base below stays alarms.json's, so the user is told
    // why nothing seems to change.
    if (setup.levelsBaseMs)
        err.write(QStringLiteral("%1: alarms.json names its base, which stays in force over a stored one\n")
                      .arg(boreholeText(b))
                      .toUtf8());
    // setupOf is asked again so that the printed base reflects the store just made.
    out.write(kBaseHeader + baseLine(b, baseInForce(source, b, bases.setupOf(b))));
    return Ok;
}

int baseMain(const QStringList& args, const ReadingSource& source, BaseKeeper& bases, QIODevice& out, QIODevice& err)
{
    CommandLine line(QStringLiteral("kelvor base"));
    line.addHelp();
    addBaseOptions(line);
    CommandLine::Result result = line.parse(args);
    std::optional<BaseRequest> request;
    if (result == CommandLine::Result::Run && !(request = readBaseRequest(line)))
        result = CommandLine::Result::Bad;
    if (const std::optional<int> status = line.answer(result, out, err))
        return *status;
    // Set and clear pass the name from commandLineOperator() to storeBase, which can refuse the
    // request with a reason.
    return runBase(*request, source, bases, commandLineOperator(), out, err);
}

} // namespace kelvor::analysis
