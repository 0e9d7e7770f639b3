/*
 * Judges the "offline" alarm of each tracked borehole from the registry's offline time for the DTU
 * that last carried its reports. clock() wants the alarm raised once that DTU has been offline
 * longer than the borehole's expected interval, and due() gives the first millisecond at which
 * that holds. A report of the borehole, or the DTU coming back or registering, wants it cleared.
 * Each method only appends Wanted entries; the book decides what changes.
 */
#include "offlinerule.h"

#include "alarmbook.h"

#include "site/dturegistry.h"

namespace kelvor::alarms {

OfflineRule::OfflineRule(const DtuRegistry* registry)
    : m_registry(registry)
{
}

std::optional<qint64> OfflineRule::offlineSince(const QString& dtu) const
{
    if (!m_registry || dtu.isEmpty())
        return std::nullopt;
    return m_registry->offlineSince(dtu);
}

void OfflineRule::report(const TrackedBorehole& t, RuleState* /*state*/, const Arrival& arrival, const AlarmBook& book,
                         std::vector<Wanted>& out)
{
    // A report can only clear this alarm, so with none in force there is nothing to say.
    if (!book.inForce(keyOf(t)))
        return;
    out.push_back({false,
                   {.timeMs = arrival.report.receivedMs,
                    .key = AlarmKey::of(t.levels.borehole, m_kind),
                    .dtu = arrival.report.dtu,
                    .comment = QStringLiteral("a report arrived")}});
}

void OfflineRule::clock(const TrackedBorehole& t, qint64 now, const AlarmBook& book, std::vector<Wanted>& out)
{
    const std::optional<qint64> since = offlineSince(t.lastDtu);
    // Strictly longer than the interval counts: with expectedMs 600000 and offline since 1000, now
    // 601000 raises nothing and 601001 raises.
    if (!since || now - *since <= t.expectedMs)
        return;
    if (book.inForce(keyOf(t)))
        return;
    out.push_back({true,
                   {.timeMs = now,
                    .key = AlarmKey::of(t.levels.borehole, m_kind),
                    .dtu = t.lastDtu,
                    .value = minutesOf(now - *since),
                    .limit = minutesOf(t.expectedMs)}});
}

std::optional<qint64> OfflineRule::due(const TrackedBorehole& t, const AlarmBook& book) const
{
    const std::optional<qint64> since = offlineSince(t.lastDtu);
    if (!since || book.inForce(keyOf(t)))
        return std::nullopt;
    // The +1 matches the strict comparison in clock(): since 1000 and expected 600000 give 601001,
    // the first millisecond that raises.
    return *since + t.expectedMs + 1;
}

void OfflineRule::dtu(const QString& dtu, DtuNews news, qint64 now, const AlarmBook& book, std::vector<Wanted>& out)
{
    if (news == DtuNews::Offline)
        return; // the clock raises it once the interval has passed
    const QString why = news == DtuNews::Registered ? QStringLiteral("the DTU registered") : QStringLiteral("the DTU is online again");
    // Every offline alarm in the book whose recorded DTU is this one is wanted cleared, whichever
    // borehole it belongs to.
    for (const auto& [key, alarm] : book.alarms())
        if (key.kind == m_kind && alarm.dtu == dtu)
            out.push_back({false, {.timeMs = now, .key = key, .dtu = alarm.dtu, .comment = why}});
}

} // namespace kelvor::alarms
