#include "basereport.h"

#include <limits>

namespace kelvor::alarms {

// Found with latestReport() alone, by halving the span in which it arrived: some 60 look-ups a
// store answers from its index, where reading every report since the first could take seconds
// of a year's history on the station's thread.
std::optional<ReceivedReport> firstReport(const analysis::ReadingSource& source, const Borehole& borehole, qint64 knownMs)
{
    constexpr qint64 kFloor = std::numeric_limits<qint64>::min() / 2;
    const std::optional<ReceivedReport> latest = source.latestReport(borehole, knownMs);
    if (!latest)
        return std::nullopt;
    qint64 some = latest->receivedMs; // a report at or before
    qint64 none = some;               // none at or before, once found
    for (qint64 step = kMsPerMinute;; step *= 2) {
        none = some - kFloor > step ? some - step : kFloor;
        if (!source.latestReport(borehole, none))
            break;
        if (none == kFloor)
            return source.latestReport(borehole, kFloor);
        some = none;
    }
    while (some - none > 1) {
        const qint64 middle = none + (some - none) / 2;
        (source.latestReport(borehole, middle) ? some : none) = middle;
    }
    return source.latestReport(borehole, some);
}

BaseReport::Outcome BaseReport::resolve(const analysis::ReadingSource& source, const BoreholeLevels& levels,
                                        const ReceivedReport& report)
{
    if (m_profileOf)
        return Outcome::Found;
    if (m_lookedUp)
        return Outcome::NotYet;
    std::optional<ReceivedReport> base;
    if (levels.baseMs) {
        if (report.receivedMs < *levels.baseMs)
            return Outcome::NotYet; // a report older than the base time: nothing to judge it against yet
        base = source.baseReport(levels.borehole, *levels.baseMs);
    } else {
        // The borehole's first stored report; this one when the store does not hold it yet.
        base = firstReport(source, levels.borehole, report.receivedMs);
        if (!base)
            base = report;
    }
    m_lookedUp = true;
    if (!base)
        return Outcome::Missing;
    m_profileOf.emplace(&*base, levels.chain);
    m_ms = base->receivedMs;
    m_expected.reset();
    for (const MeasurementRecord& r : analysis::chainOf(base->report, false))
        if (levels.judges(r.number))
            m_expected.set(size_t(r.number));
    return Outcome::Found;
}

} // namespace kelvor::alarms
