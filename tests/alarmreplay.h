#pragma once

// Readings replayed into the alarms of a station over an in-memory store, with an injected
// clock: what the alarm tests share.
#include "alarms/engine.h"
#include "alarms/journal.h"
#include "alarms/levels.h"
#include "analysis/shearmodel.h"
#include "site/dturegistry.h"

#include <QDateTime>
#include <QStringList>

namespace kelvor::alarms::test {

inline constexpr qint64 kT0 = 1772323200000; // 2026-03-01T00:00:00Z
inline constexpr qint64 kHour = 3'600'000;
inline constexpr qint64 kMinute = 60'000;
inline const Borehole kHole{QStringLiteral("C12"), QStringLiteral("P001")};

// A report of three 1 m sensors, sensor 2 tilted so that it is deflected `mm` along X.
// failedSensor (1-3) reads ±88888.
inline ReceivedReport reading(qint64 ms, double mm, int failedSensor = 0, const QString& dtu = QStringLiteral("D1"))
{
    ReceivedReport r;
    r.dtu = dtu;
    r.receivedMs = ms;
    r.report.collector = kHole.collector;
    r.report.channel = kHole.channel;
    r.report.total = 3;
    r.report.records[0] = {1, 1000, 0, 0, 20};
    r.report.records[1] = {2, 1000, analysis::shiftedTilt(0, 1000, mm), 0, 20};
    r.report.records[2] = {3, 1000, 0, 0, 20};
    if (failedSensor > 0)
        r.report.records[size_t(failedSensor - 1)].x = kFailedReading;
    return r;
}

inline QByteArray fileWith(const QByteArray& members)
{
    return R"({"boreholes": [{"collector": "C12", "channel": "P001")" + (members.isEmpty() ? "" : ", " + members) + "}]}";
}

inline LevelsFile levelsWith(const QByteArray& members)
{
    LevelsError error;
    std::optional<LevelsFile> levels = parseLevels(fileWith(members), &error);
    if (!levels)
        qFatal("levels refused: %s", qPrintable(error.text()));
    return *levels;
}

// The word of a borehole's or DTU's most serious level; "none" for nothing.
inline QString levelText(const std::optional<AlarmLevel>& level)
{
    return level ? level->name : QStringLiteral("none");
}

// A station's alarms over an in-memory store, the clock at the last report unless moved. The
// registry holds the DTUs' states that the alarms read: a test tells it what the station would,
// beside what it tells the engine.
struct Replay {
    analysis::MemoryReadingSource source;
    qint64 now = kT0;
    MemoryAlarmJournal journal;
    DtuRegistry registry{[this] { return QDateTime::fromMSecsSinceEpoch(now); }};
    analysis::MemoryBaseKeeper bases; // the stored bases
    AlarmEngine engine{source, {[this] { return QDateTime::fromMSecsSinceEpoch(now); }, 60 * kMinute, {}, &registry, &bases}};

    explicit Replay(const LevelsFile& levels = {})
    {
        engine.setJournal(&journal);
        engine.setLevels(levels);
    }
    // A report the history accepted. `connection`: the station's connection it came through,
    // which the registry hears of first; 0: the registry is not told.
    void feed(const ReceivedReport& r, ConnectionId connection = 0)
    {
        source.add(r);
        now = r.receivedMs;
        if (connection != 0)
            registry.reportReceived(connection, r);
        engine.reportAccepted(r);
    }
    // "0 0.5 x t2 b2": sensor 2's deflection hour by hour; x: the bottom sensor failed, sensor 2
    // at 0 (every sum unknown, or estimated from the bottom's last known reading); tN: the top
    // sensor failed, sensor 2 at N; bN: the bottom sensor failed, sensor 2 at N.
    void feedSteps(const QString& steps)
    {
        qint64 ms = kT0;
        for (const QString& step : steps.split(u' ', Qt::SkipEmptyParts)) {
            if (step == u"x")
                feed(reading(ms, 0, 3));
            else if (step.startsWith(u't'))
                feed(reading(ms, step.mid(1).toDouble(), 1));
            else if (step.startsWith(u'b'))
                feed(reading(ms, step.mid(1).toDouble(), 3));
            else
                feed(reading(ms, step.toDouble()));
            ms += kHour;
        }
    }
    // "6 raise alert cum_x": the report (hour) of each event.
    QStringList events() const
    {
        QStringList out;
        for (const AlarmEvent& e : journal.events())
            out << QStringLiteral("%1 %2 %3 %4")
                       .arg((e.timeMs - kT0) / kHour)
                       .arg(eventName(e.kind), levelName(e.key), quantityName(e.key.quantity))
                       .trimmed();
        return out;
    }
};

} // namespace kelvor::alarms::test
