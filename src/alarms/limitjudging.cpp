/*
 * Turns one report's worst value of a quantity into raise and clear requests per severity, with
 * the counts of reports in a row kept in the caller's Runs between calls. Which severities are in
 * force is read from the book once, before any judging, so a severity raised by this report is
 * judged for a clear only from the next report on.
 */
#include "limitjudging.h"

#include "alarmbook.h"

namespace kelvor::alarms {

void judgeLimits(const BoreholeLevels& levels, Quantity q, const Worst& worst, const ReceivedReport& report, Runs& runs,
                 const AlarmBook& book, std::vector<Wanted>& out)
{
    const int needed = levels.consecutive;
    auto wanted = [&](bool inForce, Severity severity, double limit) {
        const bool estimated = inForce && worst.estimated; // a clear is never on an estimate
        return Wanted{inForce,
                      AlarmEvent{.timeMs = report.receivedMs,
                                 .key = AlarmKey::limit(levels.borehole, q, severity),
                                 .dtu = report.dtu,
                                 .sensor = worst.sensor,
                                 .depthM = worst.depthM,
                                 .value = worst.value,
                                 .limit = limit,
                                 .comment = estimated ? worst.estimates : QString(),
                                 .estimated = estimated}};
    };
    // Unknown or estimated values leave the counts towards a clear as they were.
    const bool uncertain = worst.anyUnknown || worst.anyEstimated;
    const QString kind = q == Quantity::Rate ? rateKind() : limitKind();
    std::array<bool, kSeverityCount> wasInForce{};
    for (int l = 0; l < kSeverityCount; ++l)
        wasInForce[size_t(l)] = levels.limit(q, Severity(l)) && book.inForce(AlarmKeyRef{levels.borehole, q, kind, Severity(l)});
    for (int l = 0; l < kSeverityCount; ++l) {
        const std::optional<double> limit = levels.limit(q, Severity(l));
        // Only severities not in force count towards a raise; those in force are left to the
        // clearing loop below.
        if (!limit || wasInForce[size_t(l)])
            continue;
        Run& run = runs[size_t(l)];
        // When no sensor is known, magnitude is -1 and uncertain is true, so the count towards a
        // raise stays as it was.
        if (worst.magnitude > *limit) {
            if (++run.beyond >= needed) {
                // Both counts start afresh, so the next change of this severity needs a run of its
                // own.
                run = {};
                out.push_back(wanted(true, Severity(l), *limit));
            }
        } else if (!uncertain) {
            run.beyond = 0;
        }
    }
    for (int l = kSeverityCount - 1; l >= 0; --l) {
        const std::optional<double> limit = levels.limit(q, Severity(l));
        if (!limit || !wasInForce[size_t(l)])
            continue;
        Run& run = runs[size_t(l)];
        // Example: a limit of 20 with a dead band of 0.1 clears at 18 or below; 19 is not beyond
        // the limit for a raise, yet it breaks the run towards a clear.
        const double clearAt = *limit * (1.0 - levels.deadband);
        // A value above clearAt resets the count even when uncertain; an uncertain value at or
        // below it leaves the count as it was.
        if (!uncertain && worst.magnitude <= clearAt) {
            if (++run.inside >= needed) {
                run = {};
                out.push_back(wanted(false, Severity(l), *limit));
            }
        } else if (worst.magnitude > clearAt) {
            run.inside = 0;
        }
    }
}

} // namespace kelvor::alarms
