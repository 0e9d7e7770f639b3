/*
 * Reads, checks and writes alarms.json, the alarm levels of each borehole. parseLevels runs
 * json::parse for the syntax, then a Reader walks the tree, turning each borehole object into
 * BoreholeLevels and stopping at the first fault of key or type with its line. Once all boreholes
 * are read, checkLevels applies the range rules that checkBorehole shares with the levels editor,
 * and lineOf maps the faulty field back to a line. levelsJson writes the levels back as text that
 * reads back equal, writeLevelsFile checks before writing through QSaveFile, and readLevels caps
 * the bytes it reads at kMaxLevelsFileBytes and takes a missing file as one with no boreholes.
 */
#include "levels.h"

#include "analysis/analysiscsv.h"
#include "platform/isotime.h"
#include "jsontree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <set>

namespace kelvor::alarms {

using json::Node;

namespace {

// Upper bounds used by checkBorehole: 366 days, written as 8784 hours for the rate window and
// 527040 minutes for the expected interval.
constexpr int kMaxConsecutive = 1000;
constexpr double kMaxRateWindowHours = 24.0 * 366;
constexpr double kMaxIntervalMinutes = 60.0 * 24 * 366;

// The collector and channel joined by a space, as LevelsFileProblem::text names a borehole, e.g.
// "C12 P001".
QString boreholeText(const Borehole& b)
{
    return QStringLiteral("%1 %2").arg(b.collector, b.channel);
}

// Local time with its offset; to the millisecond only when the time has milliseconds.
QString baseText(qint64 ms)
{
    // The text levelsJson writes for "base"; the offset makes it name one instant whatever the
    // reader's zone.
    return isoTime(ms, IsoZone::Local, IsoPrecision::MillisecondsWhenAny);
}

// Turns a parsed tree into a LevelsFile, writing the first fault to m_error, which may be null.
// Every check calls fail and its caller returns at once, so only the first fault found is ever
// reported.
class Reader {
public:
    explicit Reader(LevelsError* error)
        : m_error(error)
    {
    }

    // The root must be an object whose only key may be "boreholes". Type and key faults are
    // reported as they are met; range faults only after every borehole is read, through
    // checkLevels.
    std::optional<LevelsFile> file(const Node& root)
    {
        if (!type(root, Node::Type::Object, QStringLiteral("the file")) || !onlyKeys(root, {"boreholes"}))
            return std::nullopt;
        LevelsFile out;
        const Node* list = root.member(QStringLiteral("boreholes"));
        // No "boreholes" key gives a file with no boreholes, not an error.
        if (!list)
            return out;
        if (!type(*list, Node::Type::Array, QStringLiteral("\"boreholes\"")))
            return std::nullopt;
        for (const Node& entry : list->items) {
            std::optional<BoreholeLevels> b = borehole(entry);
            if (!b)
                return std::nullopt;
            out.boreholes.push_back(std::move(*b));
        }
        // Each array item was pushed once and in order, so problem->index picks the same borehole
        // in list->items, and lineOf finds the line of its faulty key.
        if (const std::optional<LevelsFileProblem> problem = checkLevels(out))
            return fail(lineOf(list->items[problem->index], problem->problem.field), problem->text(out));
        return out;
    }

private:
    // Returns nullopt_t so that functions returning an optional can write "return fail(...)"; the
    // bool checks ignore it and return false.
    std::nullopt_t fail(int line, const QString& reason)
    {
        if (m_error)
            *m_error = {line, reason};
        return std::nullopt;
    }

    // Gives reasons such as "\"deadband\" must be a number, not a string", using typeName's
    // wording.
    bool type(const Node& node, Node::Type wanted, const QString& what)
    {
        if (node.type == wanted)
            return true;
        fail(node.line, QStringLiteral("%1 must be %2, not %3").arg(what, Node::typeName(wanted), Node::typeName(node.type)));
        return false;
    }

    // The first unknown key is reported at its value's line; a key written twice never gets here,
    // as json::parse refuses it.
    bool onlyKeys(const Node& object, std::initializer_list<const char*> keys)
    {
        for (const json::Member& m : object.members) {
            const bool known = std::any_of(keys.begin(), keys.end(), [&](const char* k) { return m.name == QLatin1String(k); });
            if (!known) {
                fail(m.value.line, QStringLiteral("unknown key \"%1\"").arg(m.name));
                return false;
            }
        }
        return true;
    }

    // Refuses fractions and magnitudes above 1e9, so the cast to int stays within int's range: 32
    // is taken, 1.5 and 5e9 are refused.
    bool integer(const Node& node, const QString& what, int* out)
    {
        if (!type(node, Node::Type::Number, what))
            return false;
        if (node.number != std::floor(node.number) || std::abs(node.number) > 1e9) {
            fail(node.line, QStringLiteral("%1 must be a whole number, not %2").arg(what, numberText(node.number)));
            return false;
        }
        *out = int(node.number);
        return true;
    }

    // Starts from the defaults of BoreholeLevels and overwrites only the keys written, in file
    // order. Names that are present but empty pass here and are refused later by checkBorehole.
    std::optional<BoreholeLevels> borehole(const Node& node)
    {
        if (!type(node, Node::Type::Object, QStringLiteral("a borehole"))
            || !onlyKeys(node, {"collector", "channel", "fixed", "base", "reverse", "sensors", "consecutive", "deadband",
                                "rate_window_hours", "expected_interval_minutes", "levels"}))
            return std::nullopt;
        BoreholeLevels b;
        for (const auto& [key, value] : node.members) {
            // The key in quotes, for the reasons given to the operator.
            const QString what = u'"' + key + u'"';
            if (key == u"collector" || key == u"channel") {
                if (!type(value, Node::Type::String, what))
                    return std::nullopt;
                (key == u"collector" ? b.borehole.collector : b.borehole.channel) = value.string;
            } else if (key == u"fixed") {
                if (!type(value, Node::Type::String, what))
                    return std::nullopt;
                if (value.string != u"bottom" && value.string != u"top")
                    return fail(value.line, QStringLiteral("\"fixed\" is \"bottom\" or \"top\", not \"%1\"").arg(value.string));
                // Any other string was refused just above, so only "top" and "bottom" reach this
                // choice.
                b.chain.fixedEnd = value.string == u"top" ? analysis::FixedEnd::Top : analysis::FixedEnd::Bottom;
            } else if (key == u"base") {
                if (!type(value, Node::Type::String, what))
                    return std::nullopt;
                b.baseMs = parseIsoTime(value.string);
                if (!b.baseMs)
                    return fail(value.line, QStringLiteral("\"base\" is not a time such as 2026-12-01T08:00:00+08:00: \"%1\"")
                                                .arg(value.string));
            } else if (key == u"reverse") {
                if (!type(value, Node::Type::Bool, what))
                    return std::nullopt;
                b.chain.reverse = value.boolean;
            } else if (key == u"sensors") {
                if (!type(value, Node::Type::Array, what))
                    return std::nullopt;
                // Only the count and the types are checked here; whether the two sensors form a
                // range is left to checkBorehole.
                if (value.items.size() != 2)
                    return fail(value.line, QStringLiteral("\"sensors\" holds the first and the last sensor judged, "
                                                           "e.g. [1, 32]"));
                if (!integer(value.items[0], QStringLiteral("the first sensor"), &b.firstSensor)
                    || !integer(value.items[1], QStringLiteral("the last sensor"), &b.lastSensor))
                    return std::nullopt;
            } else if (key == u"consecutive") {
                if (!integer(value, what, &b.consecutive))
                    return std::nullopt;
            } else if (key == u"levels") {
                if (!levels(value, b))
                    return std::nullopt;
            } else {
                // onlyKeys has left only deadband, rate_window_hours and expected_interval_minutes
                // for this branch; their ranges are checked in checkBorehole.
                if (!type(value, Node::Type::Number, what))
                    return std::nullopt;
                if (key == u"deadband")
                    b.deadband = value.number;
                else if (key == u"rate_window_hours")
                    b.rateWindowHours = value.number;
                else
                    b.expectedIntervalMinutes = value.number;
            }
        }
        // Checked after the loop because the two keys may stand anywhere in the object.
        if (!node.member(QStringLiteral("collector")) || !node.member(QStringLiteral("channel")))
            return fail(node.line, QStringLiteral("a borehole needs its \"collector\" and \"channel\""));
        return b;
    }

    // Fills b.limits from the "levels" object. The quantity and severity names were limited by
    // onlyKeys before quantityFromName and severityFromName are dereferenced. Levels not written
    // stay absent; their order and sign are checked later, in checkBorehole.
    bool levels(const Node& node, BoreholeLevels& b)
    {
        if (!type(node, Node::Type::Object, QStringLiteral("\"levels\"")) || !onlyKeys(node, {"cum_x", "cum_y", "resultant", "rate"}))
            return false;
        for (const auto& [key, value] : node.members) {
            const Quantity q = *quantityFromName(key);
            if (!type(value, Node::Type::Object, u'"' + key + u'"') || !onlyKeys(value, {"alert", "alarm", "action"}))
                return false;
            for (const auto& [levelKey, limit] : value.members) {
                if (!type(limit, Node::Type::Number, QStringLiteral("\"%1\" of \"%2\"").arg(levelKey, key)))
                    return false;
                // Indexed by quantity, then severity: "cum_x": {"alarm": 30} sets
                // limits[cum_x][alarm] to 30.
                b.limits[size_t(q)][size_t(*severityFromName(levelKey))] = limit.number;
            }
        }
        return true;
    }

    // The line of a key such as "levels.cum_x" inside a borehole; the borehole's own line
    // when the key is not written (a default that is at fault).
    static int lineOf(const Node& borehole, const QString& field)
    {
        const Node* at = &borehole;
        // Walks as deep as the file goes: for "levels.rate" with "levels" written but no "rate" in
        // it, the line of "levels" is returned.
        for (const QString& part : field.split(u'.')) {
            const Node* next = at->member(part);
            if (!next)
                break;
            at = next;
        }
        return at->line;
    }

    LevelsError* m_error;
};

// Writes only the limits present, in severity order, e.g. {"alert": 10, "action": 30}; absent ones
// are left out, so they read back absent.
void writeLimits(QByteArray& out, const Limits& limits)
{
    out += '{';
    bool first = true;
    for (int l = 0; l < kSeverityCount; ++l) {
        if (!limits[size_t(l)])
            continue;
        if (!first)
            out += ", ";
        first = false;
        out += json::quoted(severityName(Severity(l))) + ": " + numberText(*limits[size_t(l)]).toLatin1();
    }
    out += '}';
}

// Reason used both when reading an oversized file and when refusing to write one.
QString tooLarge(qint64 bytes)
{
    return QStringLiteral("%1 bytes, more than the %2 bytes (1 MiB) an alarm levels file may hold")
        .arg(bytes)
        .arg(kMaxLevelsFileBytes);
}

} // namespace

bool BoreholeLevels::hasLimits(Quantity q) const
{
    const Limits& l = limits[size_t(q)];
    return std::any_of(l.begin(), l.end(), [](const std::optional<double>& v) { return v.has_value(); });
}

// True when any quantity has at least one severity set.
bool BoreholeLevels::hasAnyLimit() const
{
    for (int q = 0; q < kQuantityCount; ++q)
        if (hasLimits(Quantity(q)))
            return true;
    return false;
}

// Checks in a fixed order and returns only the first problem. Each field names a key as the file
// writes it, so Reader::lineOf can find its line.
std::optional<LevelsProblem> checkBorehole(const BoreholeLevels& b)
{
    if (b.borehole.collector.isEmpty())
        return LevelsProblem{QStringLiteral("collector"), QStringLiteral("the collector has no name")};
    if (b.borehole.channel.isEmpty())
        return LevelsProblem{QStringLiteral("channel"), QStringLiteral("the channel has no name")};
    // Sensors must lie within 1 to kMaxSensors with first ≤ last; [32, 1] is refused.
    if (b.firstSensor < 1 || b.lastSensor > kMaxSensors || b.firstSensor > b.lastSensor)
        return LevelsProblem{QStringLiteral("sensors"),
                             QStringLiteral("sensors %1 to %2 are not a range within 1 to %3")
                                 .arg(b.firstSensor)
                                 .arg(b.lastSensor)
                                 .arg(kMaxSensors)};
    if (b.consecutive < 1 || b.consecutive > kMaxConsecutive)
        return LevelsProblem{QStringLiteral("consecutive"),
                             QStringLiteral("consecutive must lie from 1 to %1, not %2").arg(kMaxConsecutive).arg(b.consecutive)};
    // Written as a negation so that NaN, which fails every comparison, is refused too; 0 is taken,
    // 1 is not.
    if (!(b.deadband >= 0 && b.deadband < 1))
        return LevelsProblem{QStringLiteral("deadband"),
                             QStringLiteral("the dead band is a fraction of the limit from 0 up to 1, not %1").arg(numberText(b.deadband))};
    if (!(b.rateWindowHours > 0 && b.rateWindowHours <= kMaxRateWindowHours))
        return LevelsProblem{QStringLiteral("rate_window_hours"),
                             QStringLiteral("the rate window must be more than 0 and at most %1 hours, not %2")
                                 .arg(numberText(kMaxRateWindowHours), numberText(b.rateWindowHours))};
    // An absent interval stands for the station's default and is not checked.
    if (b.expectedIntervalMinutes && !(*b.expectedIntervalMinutes > 0 && *b.expectedIntervalMinutes <= kMaxIntervalMinutes))
        return LevelsProblem{QStringLiteral("expected_interval_minutes"),
                             QStringLiteral("the expected interval must be more than 0 and at most %1 minutes, not %2")
                                 .arg(numberText(kMaxIntervalMinutes), numberText(*b.expectedIntervalMinutes))};
    // For each quantity the present limits are scanned from alert to action, each compared with
    // the nearest present one below it. Alert 20 with action 15 and no alarm is refused as "action
    // 15 lies below alert 20"; equal limits pass.
    for (int q = 0; q < kQuantityCount; ++q) {
        const QString field = QStringLiteral("levels.") + quantityName(Quantity(q));
        std::optional<double> below;
        Severity belowSeverity = Severity::Alert;
        for (int l = 0; l < kSeverityCount; ++l) {
            const std::optional<double> v = b.limits[size_t(q)][size_t(l)];
            if (!v)
                continue;
            const QString name = quantityName(Quantity(q)) + u' ' + severityName(Severity(l));
            // The negated test catches negatives and NaN; isfinite catches infinity.
            if (!(*v >= 0) || !std::isfinite(*v))
                return LevelsProblem{field, QStringLiteral("%1 must be a number of 0 or more, not %2").arg(name, numberText(*v))};
            if (below && *below > *v)
                return LevelsProblem{field, QStringLiteral("%1 %2 lies below %3 %4: limits rise from alert to alarm to action")
                                                .arg(name, numberText(*v), severityName(belowSeverity), numberText(*below))};
            below = v;
            belowSeverity = Severity(l);
        }
    }
    return std::nullopt;
}

std::optional<LevelsFileProblem> checkLevels(const LevelsFile& levels)
{
    // Boreholes are told apart by collector and channel together through std::set, which compares
    // Borehole values with operator<.
    std::set<Borehole> seen;
    for (size_t i = 0; i < levels.boreholes.size(); ++i) {
        const BoreholeLevels& b = levels.boreholes[i];
        if (std::optional<LevelsProblem> problem = checkBorehole(b))
            return LevelsFileProblem{i, std::move(*problem)};
        // A repeat is blamed on "channel", so lineOf points at the channel key of the second
        // entry.
        if (!seen.insert(b.borehole).second)
            return LevelsFileProblem{i, {QStringLiteral("channel"), QStringLiteral("the borehole stands twice")}};
    }
    return std::nullopt;
}

QString LevelsFileProblem::text(const LevelsFile& levels) const
{
    return QStringLiteral("borehole %1: %2").arg(boreholeText(levels.boreholes.at(index).borehole), problem.reason);
}

QString LevelsError::text() const
{
    return line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(reason) : reason;
}

std::optional<LevelsFile> parseLevels(const QByteArray& text, LevelsError* error)
{
    json::ParseError syntax;
    // Syntax faults come from json::parse with its own line and reason; faults of meaning come
    // from Reader.
    const std::optional<Node> root = json::parse(text, &syntax);
    if (!root) {
        if (error)
            *error = {syntax.line, syntax.reason};
        return std::nullopt;
    }
    return Reader(error).file(*root);
}

// Writes the keys of each borehole in a fixed order with two-space indents; "base" and
// "expected_interval_minutes" are left out when absent, so they read back absent. The
// first-element flags pick the separators: no boreholes gives "{\n  \"boreholes\": []\n}\n".
QByteArray levelsJson(const LevelsFile& levels)
{
    QByteArray out("{\n  \"boreholes\": [");
    bool firstBorehole = true;
    for (const BoreholeLevels& b : levels.boreholes) {
        out += firstBorehole ? "\n" : ",\n";
        firstBorehole = false;
        // Every key written through this lambda is followed by a comma, since "levels" always
        // comes after them.
        auto key = [&out](const char* name, const QByteArray& value, bool last = false) {
            out += "      \"" + QByteArray(name) + "\": " + value + (last ? "\n" : ",\n");
        };
        out += "    {\n";
        key("collector", json::quoted(b.borehole.collector));
        key("channel", json::quoted(b.borehole.channel));
        key("fixed", b.chain.fixedEnd == analysis::FixedEnd::Top ? "\"top\"" : "\"bottom\"");
        if (b.baseMs)
            key("base", json::quoted(baseText(*b.baseMs)));
        key("reverse", b.chain.reverse ? "true" : "false");
        key("sensors", '[' + QByteArray::number(b.firstSensor) + ", " + QByteArray::number(b.lastSensor) + ']');
        key("consecutive", QByteArray::number(b.consecutive));
        key("deadband", numberText(b.deadband).toLatin1());
        key("rate_window_hours", numberText(b.rateWindowHours).toLatin1());
        if (b.expectedIntervalMinutes)
            key("expected_interval_minutes", numberText(*b.expectedIntervalMinutes).toLatin1());
        out += "      \"levels\": {";
        bool firstQuantity = true;
        for (int q = 0; q < kQuantityCount; ++q) {
            if (!b.hasLimits(Quantity(q)))
                continue;
            out += firstQuantity ? "\n" : ",\n";
            firstQuantity = false;
            out += "        " + json::quoted(quantityName(Quantity(q))) + ": ";
            writeLimits(out, b.limits[size_t(q)]);
        }
        // A borehole with no limits gets "levels": {} on one line.
        out += firstQuantity ? "}\n" : "\n      }\n";
        out += "    }";
    }
    out += firstBorehole ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

QString numberText(double value)
{
    // The shortest text that reads back as the same double, e.g. 0.1 as "0.1" rather than
    // "0.10000000000000001".
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

std::optional<double> readNumber(const QString& text)
{
    bool ok = false;
    // The C locale comes first, so "0.5" is read the same everywhere; then the system locale, so
    // "0,5" is read where the comma is the decimal sign.
    double v = QLocale::c().toDouble(text.trimmed(), &ok);
    if (!ok)
        v = QLocale().toDouble(text.trimmed(), &ok);
    return ok && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

QString defaultLevelsPath(const QString& dataDirectory)
{
    return QDir(dataDirectory).filePath(QStringLiteral("alarms.json"));
}

LevelsRead readLevels(const QString& path)
{
    // A missing file gives missing = true and an empty LevelsFile with no error; a file that
    // cannot be opened, is too large or fails to read leaves levels and text empty with a line-0
    // error.
    LevelsRead out;
    QFile file(path);
    if (!file.exists()) {
        out.missing = true;
        out.levels = LevelsFile{};
        return out;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        out.error = {0, QStringLiteral("cannot read it: %1").arg(file.errorString())};
        return out;
    }
    // Never more than the limit and a byte is read, should the file grow after its size was taken.
    const qint64 size = file.size();
    // Asking for one byte more than the limit shows a file that grew after its size was taken: a
    // file of 1,048,576 bytes is read with a request for 1,048,577.
    QByteArray text = size <= kMaxLevelsFileBytes ? file.read(kMaxLevelsFileBytes + 1) : QByteArray();
    if (size > kMaxLevelsFileBytes || text.size() > kMaxLevelsFileBytes) {
        // Reports the larger of the size taken and the bytes actually read.
        out.error = {0, tooLarge(std::max(size, qint64(text.size())))};
        return out;
    }
    if (file.error() != QFileDevice::NoError) {
        out.error = {0, QStringLiteral("cannot read it: %1").arg(file.errorString())};
        return out;
    }
    // parseLevels writes out.error only when it refuses; the text is kept even then.
    out.levels = parseLevels(text, &out.error);
    out.text = std::move(text);
    return out;
}

// A missing file comes back as an empty LevelsFile, not as nothing.
std::optional<LevelsFile> readLevelsFile(const QString& path, LevelsError* error)
{
    LevelsRead read = readLevels(path);
    if (!read.levels && error)
        *error = read.error;
    return std::move(read.levels);
}

bool writeLevelsFile(const QString& path, const LevelsFile& levels, QString* error)
{
    // The same checks the reader makes, so a refused file is never written.
    if (const std::optional<LevelsFileProblem> problem = checkLevels(levels)) {
        if (error)
            *error = problem->text(levels);
        return false;
    }
    const QByteArray text = levelsJson(levels);
    // The same cap that readLevels applies.
    if (text.size() > kMaxLevelsFileBytes) { // the station would refuse it
        if (error)
            *error = QStringLiteral("the levels make a file of %1").arg(tooLarge(text.size()));
        return false;
    }
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only on commit; when a step
    // fails the target is left as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    return true;
}

} // namespace kelvor::alarms
