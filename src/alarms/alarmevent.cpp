#include "alarmevent.h"

#include "analysis/analysiscsv.h"
#include "platform/printable.h"

namespace kelvor::alarms {

namespace {

constexpr std::array<const char*, kQuantityCount + 1> kQuantityNames{"cum_x", "cum_y", "resultant", "rate", ""};
constexpr std::array<const char*, kLevelCount> kLevelNames{"alert", "alarm", "action", "no-data", "offline"};
constexpr std::array<const char*, kEventKindCount> kEventNames{"raise", "clear", "ack"};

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

QString levelName(Level level)
{
    return QLatin1String(kLevelNames[size_t(level)]);
}

QString eventName(EventKind kind)
{
    return QLatin1String(kEventNames[size_t(kind)]);
}

std::optional<Quantity> quantityFromName(const QString& name)
{
    return fromName<Quantity>(kQuantityNames, name);
}

std::optional<Level> levelFromName(const QString& name)
{
    return fromName<Level>(kLevelNames, name);
}

std::optional<EventKind> eventFromName(const QString& name)
{
    return fromName<EventKind>(kEventNames, name);
}

int severity(Level level)
{
    switch (level) {
    case Level::NoData: return 1;
    case Level::Offline: return 2;
    case Level::Alert: return 3;
    case Level::Alarm: return 4;
    case Level::Action: return 5;
    }
    return 0;
}

std::optional<Level> moreSevere(std::optional<Level> a, std::optional<Level> b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return severity(*b) > severity(*a) ? b : a;
}

QString unitOf(Quantity q)
{
    switch (q) {
    case Quantity::Rate: return QStringLiteral("mm/day");
    case Quantity::None: return QStringLiteral("min");
    default: return QStringLiteral("mm");
    }
}

QString eventText(const AlarmEvent& e)
{
    const QString unit = unitOf(e.key.quantity);
    auto value = [](double v) { return analysis::isKnown(v) ? QString::fromLatin1(analysis::fixed3(v)) : QStringLiteral("unknown"); };
    QString text = QStringLiteral("%1 %2 of %3 %4").arg(eventName(e.kind), levelName(e.key.level),
                                                          printable(e.key.borehole.collector), printable(e.key.borehole.channel));
    if (e.key.quantity == Quantity::None)
        text += QStringLiteral(": silent %1 %2").arg(value(e.value), unit);
    else
        text += QStringLiteral(": %1 %2 %3").arg(quantityName(e.key.quantity), value(e.value), unit);
    if (e.sensor > 0)
        text += QStringLiteral(" at sensor %1 (%2 m)").arg(e.sensor).arg(value(e.depthM));
    text += QStringLiteral(", limit %1 %2").arg(value(e.limit), unit);
    if (!e.dtu.isEmpty())
        text += QStringLiteral(", DTU ") + printable(e.dtu);
    if (!e.operatorName.isEmpty())
        text += QStringLiteral(", by ") + printable(e.operatorName);
    if (!e.comment.isEmpty())
        text += QStringLiteral(": ") + printable(e.comment);
    return text;
}

} // namespace kelvor::alarms
