/*
 * Provides the ReadingSource default walks, which are built on reports(), and a source that keeps
 * reports in memory. MemoryReadingSource holds one list of reports per borehole, with the lists
 * kept sorted by borehole and each list sorted by arrival time; add() keeps both orders. Every
 * query finds the list by binary search, then binary-searches its time bounds. The overrides walk
 * the stored list in place, whereas the defaults first copy the whole range out of reports().
 */
#include "readingsource.h"

#include <algorithm>

namespace kelvor::analysis {

std::optional<ReceivedReport> ReadingSource::firstReport(const Borehole& borehole, qint64 fromMs,
                                                         const std::function<bool(const ReceivedReport&)>& accept) const
{
    // The whole range up to kLatest is copied before any report is tried, and every DTU is
    // included. The temporary vector lives for the loop, so the accepted report can be moved out
    // of it.
    for (ReceivedReport& r : reports(borehole, fromMs, kLatest))
        if (accept(r))
            return std::move(r);
    return std::nullopt;
}

void ReadingSource::reportsNewestFirst(const Borehole& borehole, qint64 fromMs, qint64 toMs,
                                       const std::function<bool(const ReceivedReport&)>& visit) const
{
    // Everything in [fromMs, toMs] is copied first, then visited from the back until visit returns
    // false.
    const std::vector<ReceivedReport> all = reports(borehole, fromMs, toMs);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (!visit(*it))
            return;
}

MemoryReadingSource::MemoryReadingSource(std::vector<ReceivedReport> reports)
{
    // Each report goes through add(), so input in any order ends up sorted.
    for (ReceivedReport& r : reports)
        add(std::move(r));
}

void MemoryReadingSource::add(ReceivedReport report)
{
    const Borehole b = boreholeOf(report.report);
    // The search orders boreholes by collector, then channel, which is Borehole's <=>. A new
    // borehole gets an empty list inserted at that slot, keeping the outer vector sorted.
    auto slot = std::lower_bound(m_byBorehole.begin(), m_byBorehole.end(), b,
                                 [](const auto& entry, const Borehole& key) { return entry.first < key; });
    if (slot == m_byBorehole.end() || slot->first != b)
        slot = m_byBorehole.insert(slot, {b, {}});
    std::vector<ReceivedReport>& list = slot->second;
    // Reports arrive in time order, so this is an append in all but rare cases.
    auto at = std::upper_bound(list.begin(), list.end(), report.receivedMs,
                               [](qint64 ms, const ReceivedReport& r) { return ms < r.receivedMs; });
    // upper_bound places the report after every equal arrival time. With times 10, 20, 20, 30, a
    // new report at 20 goes before 30, so equal times keep the order they were added in.
    list.insert(at, std::move(report));
    ++m_count;
}

const std::vector<ReceivedReport>* MemoryReadingSource::find(const Borehole& borehole) const
{
    auto slot = std::lower_bound(m_byBorehole.begin(), m_byBorehole.end(), borehole,
                                 [](const auto& entry, const Borehole& key) { return entry.first < key; });
    return slot != m_byBorehole.end() && slot->first == borehole ? &slot->second : nullptr;
}

std::vector<BoreholeInfo> MemoryReadingSource::boreholes() const
{
    std::vector<BoreholeInfo> out;
    for (const auto& [borehole, list] : m_byBorehole) {
        BoreholeInfo info;
        info.borehole = borehole;
        for (const ReceivedReport& r : list)
            if (!info.dtus.contains(r.dtu))
                info.dtus.append(r.dtu);
        // Because each list is sorted by time, front and back give the first and last arrivals.
        if (!list.empty()) {
            info.lastMs = list.back().receivedMs;
            info.lastDtu = list.back().dtu;
            info.firstMs = list.front().receivedMs;
            info.reports = qint64(list.size());
        }
        info.dtus.sort();
        out.push_back(std::move(info));
    }
    return out;
}

std::optional<ReceivedReport> MemoryReadingSource::latestReport(const Borehole& borehole, qint64 atMs,
                                                                const QString& dtu) const
{
    const std::vector<ReceivedReport>* list = find(borehole);
    if (!list)
        return std::nullopt;
    // end is the first report later than atMs. With times 10, 20, 30 and atMs 25, the walk back
    // starts at 20 and skips reports from other DTUs.
    auto end = std::upper_bound(list->begin(), list->end(), atMs,
                                [](qint64 ms, const ReceivedReport& r) { return ms < r.receivedMs; });
    for (auto it = std::make_reverse_iterator(end); it != list->rend(); ++it)
        if (dtu.isEmpty() || it->dtu == dtu)
            return *it;
    return std::nullopt;
}

std::vector<ReceivedReport> MemoryReadingSource::reports(const Borehole& borehole, qint64 fromMs, qint64 toMs,
                                                         const QString& dtu) const
{
    std::vector<ReceivedReport> out;
    const std::vector<ReceivedReport>* list = find(borehole);
    if (!list)
        return out;
    // The range is inclusive at both ends: it starts at the first arrival at or after fromMs and
    // stops at the first one past toMs.
    auto it = std::lower_bound(list->begin(), list->end(), fromMs,
                               [](const ReceivedReport& r, qint64 ms) { return r.receivedMs < ms; });
    for (; it != list->end() && it->receivedMs <= toMs; ++it)
        if (dtu.isEmpty() || it->dtu == dtu)
            out.push_back(*it);
    return out;
}

std::optional<ReceivedReport> MemoryReadingSource::firstReport(const Borehole& borehole, qint64 fromMs,
                                                               const std::function<bool(const ReceivedReport&)>& accept) const
{
    const std::vector<ReceivedReport>* list = find(borehole);
    if (!list)
        return std::nullopt;
    // No DTU filter applies here. The walk goes to the end of the list and stops at the first
    // accepted report.
    auto it = std::lower_bound(list->begin(), list->end(), fromMs,
                               [](const ReceivedReport& r, qint64 ms) { return r.receivedMs < ms; });
    for (; it != list->end(); ++it)
        if (accept(*it))
            return *it;
    return std::nullopt;
}

void MemoryReadingSource::reportsNewestFirst(const Borehole& borehole, qint64 fromMs, qint64 toMs,
                                             const std::function<bool(const ReceivedReport&)>& visit) const
{
    const std::vector<ReceivedReport>* list = find(borehole);
    if (!list)
        return;
    // Plain comparisons let the kEarliest and kLatest bounds work without special cases. The walk
    // starts at the last report at or before toMs and goes back while arrivals are at or after
    // fromMs.
    auto end = std::upper_bound(list->begin(), list->end(), toMs,
                                [](qint64 ms, const ReceivedReport& r) { return ms < r.receivedMs; });
    for (auto it = std::make_reverse_iterator(end); it != list->rend() && it->receivedMs >= fromMs; ++it)
        if (!visit(*it))
            return;
}

} // namespace kelvor::analysis
