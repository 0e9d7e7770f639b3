#include "nodatarule.h"

#include "alarmbook.h"

namespace kelvor::alarms {

void NoDataRule::report(const TrackedBorehole& t, RuleState* /*state*/, const Arrival& arrival, const AlarmBook& book,
                        std::vector<Wanted>& out)
{
    if (!book.inForce(keyOf(t)))
        return;
    const ReceivedReport& report = arrival.report;
    out.push_back({false,
                   {.timeMs = report.receivedMs,
                    .key = AlarmKey::of(t.levels.borehole, m_kind),
                    .dtu = report.dtu,
                    .value = minutesOf(report.receivedMs - arrival.previousMs),
                    .limit = minutesOf(t.expectedMs),
                    .comment = QStringLiteral("a report arrived")}});
}

void NoDataRule::clock(const TrackedBorehole& t, qint64 now, const AlarmBook& book, std::vector<Wanted>& out)
{
    const bool silent = now - t.lastReportMs > t.expectedMs;
    if (silent == book.inForce(keyOf(t)))
        return;
    // A report clears it as it comes; here only a restart (a report the journal's run did not
    // see is in the store) or a longer expected interval can.
    out.push_back({silent,
                   {.timeMs = now,
                    .key = AlarmKey::of(t.levels.borehole, m_kind),
                    .dtu = t.lastDtu,
                    .value = minutesOf(now - t.lastReportMs),
                    .limit = minutesOf(t.expectedMs),
                    .comment = silent ? QString() : QStringLiteral("the last report lies within the expected interval")}});
}

std::optional<qint64> NoDataRule::due(const TrackedBorehole& t, const AlarmBook& book) const
{
    if (book.inForce(keyOf(t)))
        return std::nullopt;
    return t.lastReportMs + t.expectedMs + 1;
}

} // namespace kelvor::alarms
