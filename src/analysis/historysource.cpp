/*
 * Adapts the station's history reader to the ReadingSource interface that the profile and trend
 * views read. Each query turns a Borehole, time bounds and an optional DTU into the reader's
 * arguments or ReportFilter, then hands back the received part of each stored report. The
 * kEarliest and kLatest bounds are left out of the filter rather than passed on. In the callback
 * queries, the reader's walk stops as soon as the callback returns false.
 */
#include "historysource.h"

namespace kelvor::analysis {

bool HistoryReadingSource::open(const QString& path, QString* error)
{
    if (m_reader.open(path))
        return true;
    // The reason is copied only when the caller passed somewhere to put it.
    if (error)
        *error = m_reader.error();
    return false;
}

std::vector<BoreholeInfo> HistoryReadingSource::boreholes() const
{
    std::vector<BoreholeInfo> result;
    // Aggregate initialisation follows BoreholeInfo's member order, so reordering that struct's
    // fields would put values in the wrong members.
    for (const BoreholeSummary& b : m_reader.boreholes())
        result.push_back({{b.collector, b.channel}, b.dtus, b.lastMs, b.lastDtu, b.firstMs, b.reports});
    return result;
}

std::optional<ReceivedReport> HistoryReadingSource::latestReport(const Borehole& borehole, qint64 atMs,
                                                                 const QString& dtu) const
{
    // An empty DTU becomes nullopt, which is how "any DTU" from the interface is passed to the
    // reader.
    const std::optional<StoredReport> found = m_reader.latestReport(
        borehole.collector, borehole.channel, atMs, dtu.isEmpty() ? std::nullopt : std::optional<QString>(dtu));
    if (!found)
        return std::nullopt;
    return found->received;
}

std::vector<ReceivedReport> HistoryReadingSource::reports(const Borehole& borehole, qint64 fromMs, qint64 toMs,
                                                          const QString& dtu) const
{
    ReportFilter filter;
    filter.collector = borehole.collector;
    filter.channel = borehole.channel;
    if (!dtu.isEmpty())
        filter.dtu = dtu;
    // The kEarliest sentinel leaves the filter with no lower bound at all.
    if (fromMs != kEarliest)
        filter.fromMs = fromMs;
    // Skipping kLatest also keeps toMs + 1 from overflowing the largest qint64.
    if (toMs != kLatest)
        filter.toMs = toMs + 1; // the history's end is exclusive, ours inclusive
    std::vector<ReceivedReport> result;
    m_reader.forEachReport(filter, [&](const StoredReport& stored) {
        result.push_back(stored.received);
        // Returning true keeps the reader going through every match.
        return true;
    });
    return result;
}

std::optional<ReceivedReport> HistoryReadingSource::firstReport(const Borehole& borehole, qint64 fromMs,
                                                                const std::function<bool(const ReceivedReport&)>& accept) const
{
    // Read in order of arrival through the table's key, and no further than the first taken.
    ReportFilter filter;
    filter.collector = borehole.collector;
    filter.channel = borehole.channel;
    if (fromMs != kEarliest)
        filter.fromMs = fromMs;
    std::optional<ReceivedReport> found;
    m_reader.forEachReport(filter, [&](const StoredReport& stored) {
        // A rejected report returns true so reading goes on; the first accepted one returns false
        // and ends the walk.
        if (!accept(stored.received))
            return true;
        found = stored.received;
        return false;
    });
    return found;
}

void HistoryReadingSource::reportsNewestFirst(const Borehole& borehole, qint64 fromMs, qint64 toMs,
                                              const std::function<bool(const ReceivedReport&)>& visit) const
{
    // Through the table's key backwards, and no further than the caller wants.
    ReportFilter filter;
    filter.collector = borehole.collector;
    filter.channel = borehole.channel;
    if (fromMs != kEarliest)
        filter.fromMs = fromMs;
    if (toMs != kLatest)
        filter.toMs = toMs + 1; // the history's end is exclusive, ours inclusive
    // visit's own result is passed straight back, so its first false stops the backward walk.
    filter.newestFirst = true;
    m_reader.forEachReport(filter, [&](const StoredReport& stored) { return visit(stored.received); });
}

} // namespace kelvor::analysis
