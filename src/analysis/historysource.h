#pragma once

#include "analysis/readingsource.h"
#include "history/historyreader.h"

namespace kelvor::analysis {

// The profile and trend views' readings, from the station's history: read-only, beside a
// running station.
class HistoryReadingSource : public ReadingSource {
public:
    HistoryReadingSource() = default;
    // False with the reason in error when the history cannot be read.
    bool open(const QString& path, QString* error = nullptr);

    std::vector<BoreholeInfo> boreholes() const override;
    std::optional<ReceivedReport> latestReport(const Borehole& borehole, qint64 atMs,
                                               const QString& dtu = {}) const override;
    std::vector<ReceivedReport> reports(const Borehole& borehole, qint64 fromMs, qint64 toMs,
                                        const QString& dtu = {}) const override;
    std::optional<ReceivedReport> firstReport(const Borehole& borehole, qint64 fromMs,
                                              const std::function<bool(const ReceivedReport&)>& accept) const override;
    void reportsNewestFirst(const Borehole& borehole, qint64 fromMs, qint64 toMs,
                            const std::function<bool(const ReceivedReport&)>& visit) const override;

private:
    mutable HistoryReader m_reader; // its queries are not const: each reads a fresh state
};

} // namespace kelvor::analysis
