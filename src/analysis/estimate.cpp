/*
 * Keeps and finds each sensor's last known reading so that failed or missing readings can be
 * estimated. LastKnown holds one KnownReading per sensor, sorted by number. take() fills it
 * forward report by report, lookBack() fills it backwards through the source, and at() answers
 * only within kEstimateSpanMs.
 */
#include "estimate.h"

#include <algorithm>

namespace kelvor::analysis {

namespace {

// This is where the sensor's reading sits, or would be inserted, in the number-sorted list.
auto bySensor(std::vector<KnownReading>& readings, int sensor)
{
    return std::lower_bound(readings.begin(), readings.end(), sensor,
                            [](const KnownReading& k, int n) { return k.record.number < n; });
}

} // namespace

void LastKnown::take(const ReceivedReport& report)
{
    const int count = recordCount(report.report);
    const auto& records = report.report.records;
    quint64 seen = 0; // the numbers 0-63 met so far: the usual ones, checked without a search
    size_t hint = 0;  // where the previous sensor was kept: reports list sensors in order
    for (int i = 0; i < count; ++i) {
        const MeasurementRecord& r = records[size_t(i)];
        // A repeated number is a collector's fault: the first record is the sensor's (chainOf()).
        bool repeated;
        // Numbers outside 0-63 fall back to a linear search of the earlier records.
        if (r.number >= 0 && r.number < 64) {
            const quint64 bit = quint64(1) << r.number;
            repeated = (seen & bit) != 0;
            seen |= bit;
        } else {
            repeated = std::any_of(records.begin(), records.begin() + i,
                                   [&](const MeasurementRecord& e) { return e.number == r.number; });
        }
        if (repeated || isFailedReading(r))
            continue;
        // With sensors in order, the slot after the previous one usually holds this sensor, which
        // skips the binary search.
        auto it = hint < m_readings.size() && m_readings[hint].record.number == r.number
            ? m_readings.begin() + qsizetype(hint)
            : bySensor(m_readings, r.number);
        // A report that arrived earlier than the held reading leaves it in place; one that arrived
        // at the same time replaces it.
        if (it == m_readings.end() || it->record.number != r.number)
            it = m_readings.insert(it, {r, report.receivedMs});
        else if (it->ms <= report.receivedMs)
            *it = {r, report.receivedMs};
        hint = size_t(it - m_readings.begin()) + 1;
    }
}

const KnownReading* LastKnown::at(int sensor, qint64 atMs) const
{
    auto it = std::lower_bound(m_readings.begin(), m_readings.end(), sensor,
                               [](const KnownReading& k, int n) { return k.record.number < n; });
    if (it == m_readings.end() || it->record.number != sensor)
        return nullptr;
    // For example, a reading that arrived at T serves any atMs from T to T + 7 days, and none
    // outside that range.
    return it->ms <= atMs && atMs - it->ms <= kEstimateSpanMs ? &*it : nullptr;
}

void LastKnown::lookBack(const ReadingSource& source, const Borehole& borehole, qint64 atMs, std::vector<int> sensors)
{
    // Sensors already covered need no read. Sorting the rest lets each record be matched by binary
    // search.
    std::erase_if(sensors, [&](int n) { return at(n, atMs) != nullptr; });
    if (sensors.empty())
        return;
    std::sort(sensors.begin(), sensors.end());
    // The start is clamped so that subtracting the span cannot go below kEarliest.
    const qint64 from = atMs < kEarliest + kEstimateSpanMs ? kEarliest : atMs - kEstimateSpanMs;
    source.reportsNewestFirst(borehole, from, atMs, [&](const ReceivedReport& r) {
        // Newest first, the first valid record met for a sensor is its latest, and its number then
        // leaves the wanted list.
        for (const MeasurementRecord& m : chainOf(r.report, false)) {
            if (isFailedReading(m))
                continue;
            auto wanted = std::lower_bound(sensors.begin(), sensors.end(), m.number);
            if (wanted == sensors.end() || *wanted != m.number)
                continue;
            auto it = bySensor(m_readings, m.number);
            if (it == m_readings.end() || it->record.number != m.number)
                m_readings.insert(it, {m, r.receivedMs});
            else
                *it = {m, r.receivedMs}; // older than atMs's span or later than atMs: this one stands in
            sensors.erase(wanted);
        }
        // Returning false stops the read once every wanted sensor has been found.
        return !sensors.empty();
    });
}

Profile profileWithGaps(const ReadingSource& source, const ReceivedReport& report, const ProfileCalculator& profileOf,
                        Gaps gaps)
{
    if (gaps == Gaps::None)
        return profileOf(report);
    const std::vector<int> wanted = profileOf.gapsOf(report);
    if (wanted.empty())
        return profileOf(report);
    LastKnown known;
    known.lookBack(source, boreholeOf(report.report), report.receivedMs, wanted);
    return profileOf(report, &known);
}

std::vector<ReceivedReport> reportsWithLeadIn(const ReadingSource& source, const Borehole& borehole, qint64 fromMs,
                                              qint64 toMs)
{
    // The lead-in is clamped at kEarliest, as in lookBack().
    const qint64 leadIn = fromMs < kEarliest + kEstimateSpanMs ? kEarliest : fromMs - kEstimateSpanMs;
    return source.reports(borehole, leadIn, toMs);
}

} // namespace kelvor::analysis
