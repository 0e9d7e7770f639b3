/*
 * Converts alarm quantities, severities and event kinds to and from their words, builds and
 * decodes alarm keys, and formats an event as one line of text. The name tables are indexed by
 * enum value, so their order has to match the enums. A lookup by word scans the table and gives
 * nothing for an unknown word.
 */
#include "alarmevent.h"

#include "analysis/analysiscsv.h"
#include "platform/isotime.h"
#include "platform/printable.h"

namespace kelvor::alarms {

namespace {

// One entry more than kQuantityCount, and the last word is empty, so an empty quantity name
// matches it rather than failing.
constexpr std::array<const char*, kQuantityCount + 1> kQuantityNames{"cum_x", "cum_y", "resultant", "rate", ""};
constexpr std::array<const char*, kSeverityCount> kSeverityNames{"alert", "alarm", "action"};
constexpr std::array<const char*, kEventKindCount> kEventNames{"raise", "clear", "ack", "notify-failed"};

constexpr QLatin1StringView kEstimatedPrefix("estimated value: ");

// The first match wins, and its position in the table becomes the enum value.
template <typename Enum, size_t N>
std::optional<Enum> fromName(const std::array<const char*, N>& names, const QString& name)
{
    for (size_t i = 0; i < N; ++i)
        if (name == QLatin1String(names[i]))
            return Enum(i);
    return std::nullopt;
}

} // namespace

QString quantityName(Quantity q)
{
    return QLatin1String(kQuantityNames[size_t(q)]);
}

QString severityName(Severity severity)
{
    return QLatin1String(kSeverityNames[size_t(severity)]);
}

QString eventName(EventKind kind)
{
    return QLatin1String(kEventNames[size_t(kind)]);
}

std::optional<Quantity> quantityFromName(const QString& name)
{
    return fromName<Quantity>(kQuantityNames, name);
}

std::optional<Severity> severityFromName(const QString& name)
{
    return fromName<Severity>(kSeverityNames, name);
}

std::optional<EventKind> eventFromName(const QString& name)
{
    return fromName<EventKind>(kEventNames, name);
}

QString limitKind()
{
    return QStringLiteral("limit");
}

QString rateKind()
{
    return QStringLiteral("rate");
}

AlarmKey AlarmKey::limit(const Borehole& borehole, Quantity quantity, Severity severity)
{
    // A rate limit gets the rate kind; every other quantity gets the limit kind.
    return {borehole, quantity, quantity == Quantity::Rate ? rateKind() : limitKind(), severity};
}

AlarmKey AlarmKey::of(const Borehole& borehole, const QString& kind)
{
    // A key of any other kind has no quantity and no severity.
    return {borehole, Quantity::None, kind, std::nullopt};
}

QString levelName(const AlarmKey& key)
{
    // A limit key's level is its severity word; any other key's level is its kind.
    return key.severity ? severityName(*key.severity) : key.kind;
}

std::optional<AlarmKey> keyFromNames(const Borehole& borehole, const QString& quantity, const QString& level)
{
    // A severity word makes a limit key, which needs a real quantity; any other non-empty word
    // becomes the kind of a key without a quantity, so ("", "no-data") gives a no-data key.
    if (const std::optional<Severity> severity = severityFromName(level)) {
        const std::optional<Quantity> q = quantityFromName(quantity);
        if (!q || *q == Quantity::None)
            return std::nullopt;
        return AlarmKey::limit(borehole, *q, *severity);
    }
    if (level.isEmpty())
        return std::nullopt;
    return AlarmKey::of(borehole, level);
}

std::optional<AlarmLevel> moreSevere(const std::optional<AlarmLevel>& a, const std::optional<AlarmLevel>& b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    // The higher rank wins; on equal ranks the first argument is kept.
    return b->rank > a->rank ? b : a;
}

QString estimatedRaiseComment(const analysis::Profile& profile)
{
    QStringList readings;
    // Lists each estimated reading by its sensor and the local time it was estimated from, after
    // the prefix that isEstimatedRaiseComment() recognises.
    for (const analysis::ProfileRow& row : profile.rows)
        if (row.incrEstimated)
            readings.append(QStringLiteral("sensor %1 from %2")
                                .arg(row.sensor)
                                .arg(isoTime(row.estimatedFromMs, IsoZone::Local, IsoPrecision::Seconds)));
    return QString(kEstimatedPrefix) + readings.join(QStringLiteral(", "));
}

bool isEstimatedRaiseComment(const QString& comment)
{
    return comment.startsWith(kEstimatedPrefix);
}

QString unitOf(Quantity q)
{
    switch (q) {
    case Quantity::Rate: return QStringLiteral("mm/day");
    // A key without a quantity measures silence, in minutes.
    case Quantity::None: return QStringLiteral("min");
    default: return QStringLiteral("mm");
    }
}

QString eventText(const AlarmEvent& e)
{
    const QString unit = unitOf(e.key.quantity);
    // An unknown value prints as the word unknown.
    auto value = [](double v) { return analysis::isKnown(v) ? QString::fromLatin1(analysis::fixed3(v)) : QStringLiteral("unknown"); };
    QString text = QStringLiteral("%1 %2 of %3 %4").arg(eventName(e.kind), levelName(e.key),
                                                          printable(e.key.borehole.collector), printable(e.key.borehole.channel));
    // A raise of an alert on cum_x reads "raise alert of C H: cum_x V mm at sensor S (D m), limit
    // L mm"; a key without a quantity reads "silent V min" instead.
    if (e.key.quantity == Quantity::None)
        text += QStringLiteral(": silent %1 %2").arg(value(e.value), unit);
    else
        text += QStringLiteral(": %1 %2 %3").arg(quantityName(e.key.quantity), value(e.value), unit);
    // A sensor of 0 or less leaves the sensor part out.
    if (e.sensor > 0)
        text += QStringLiteral(" at sensor %1 (%2 m)").arg(e.sensor).arg(value(e.depthM));
    text += QStringLiteral(", limit %1 %2").arg(value(e.limit), unit);
    // Free text passes through printable() before it joins the line.
    if (!e.dtu.isEmpty())
        text += QStringLiteral(", DTU ") + printable(e.dtu);
    if (!e.operatorName.isEmpty())
        text += QStringLiteral(", by ") + printable(e.operatorName);
    if (!e.comment.isEmpty())
        text += QStringLiteral(": ") + printable(e.comment);
    return text;
}

} // namespace kelvor::alarms
