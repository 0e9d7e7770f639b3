/*
 * Builds one row per borehole that the history summarises. Each row adds the sensor count of the
 * borehole's newest report and the base in force under the keeper's setup, and the rows are then
 * sorted by borehole.
 */
#include "boreholelist.h"

#include <algorithm>

namespace kelvor::analysis {

std::optional<std::vector<BoreholeListRow>> boreholeList(HistoryReader& history, const ReadingSource& source,
                                                         const BaseKeeper& bases, QString* error)
{
    std::vector<BoreholeSummary> summaries = history.boreholes();
    // An empty list is a failure only when the reader also reports an error; an empty history
    // gives an empty list.
    if (summaries.empty() && !history.error().isEmpty()) {
        if (error)
            *error = history.error();
        return std::nullopt;
    }
    std::vector<BoreholeListRow> rows;
    rows.reserve(summaries.size());
    for (const BoreholeSummary& summary : summaries) {
        BoreholeListRow row;
        row.borehole = {summary.collector, summary.channel};
        row.firstMs = summary.firstMs;
        row.lastMs = summary.lastMs;
        row.reports = summary.reports;
        // sensors stays empty when the source finds no report for the borehole.
        if (const std::optional<ReceivedReport> last = source.latestReport(row.borehole, kLatest))
            row.sensors = int(chainOf(last->report, false).size());
        const BaseInForce base = baseInForce(source, row.borehole, bases.setupOf(row.borehole));
        row.baseOrigin = base.origin;
        if (base.report)
            row.baseMs = base.report->receivedMs;
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(),
              [](const BoreholeListRow& a, const BoreholeListRow& b) { return a.borehole < b.borehole; });
    return rows;
}

} // namespace kelvor::analysis
