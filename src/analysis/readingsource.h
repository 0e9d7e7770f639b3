#pragma once

#include "profile.h"

#include <QStringList>

#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace kelvor::analysis {

struct BoreholeInfo {
    Borehole borehole;
    QStringList dtus; // the DTUs its reports came through, sorted
    qint64 lastMs = 0; // the arrival of its last report
    QString lastDtu;   // and the DTU it came through
    qint64 firstMs = 0; // the arrival of its first report
    qint64 reports = 0; // how many it has
};

inline constexpr qint64 kEarliest = std::numeric_limits<qint64>::min();
inline constexpr qint64 kLatest = std::numeric_limits<qint64>::max();

// What the profile and trend views read. The station implements it over its history store;
// tests, benchmarks and screenshots use MemoryReadingSource. Times are arrival times, UTC ms.
// An empty `dtu` means any DTU.
class ReadingSource {
public:
    virtual ~ReadingSource() = default;

    // Every borehole with reports, sorted by collector then channel.
    virtual std::vector<BoreholeInfo> boreholes() const = 0;
    // The report that arrived last at or before `atMs`.
    virtual std::optional<ReceivedReport> latestReport(const Borehole& borehole, qint64 atMs,
                                                       const QString& dtu = {}) const = 0;
    // The reports that arrived in [fromMs, toMs], oldest first.
    virtual std::vector<ReceivedReport> reports(const Borehole& borehole, qint64 fromMs, qint64 toMs,
                                                const QString& dtu = {}) const = 0;
    // The base reading chosen by time: by default the report in force at that time.
    virtual std::optional<ReceivedReport> baseReport(const Borehole& borehole, qint64 atMs,
                                                     const QString& dtu = {}) const
    {
        return latestReport(borehole, atMs, dtu);
    }
    // The first report (oldest) that arrived at or after fromMs and that `accept` takes; the
    // reports are read one by one until it does.
    virtual std::optional<ReceivedReport> firstReport(const Borehole& borehole, qint64 fromMs,
                                                      const std::function<bool(const ReceivedReport&)>& accept) const;
    // The reports (any DTU) that arrived in [fromMs, toMs], newest first, read one by one
    // while `visit` returns true: how an estimate looks back from a time.
    virtual void reportsNewestFirst(const Borehole& borehole, qint64 fromMs, qint64 toMs,
                                    const std::function<bool(const ReceivedReport&)>& visit) const;
};

// Reports held in memory, kept in arrival order per borehole.
class MemoryReadingSource : public ReadingSource {
public:
    MemoryReadingSource() = default;
    explicit MemoryReadingSource(std::vector<ReceivedReport> reports);
    // Reports may come in any order; equal arrival times keep the order they were added in.
    void add(ReceivedReport report);
    size_t size() const { return m_count; }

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
    const std::vector<ReceivedReport>* find(const Borehole& borehole) const;

    std::vector<std::pair<Borehole, std::vector<ReceivedReport>>> m_byBorehole; // sorted by borehole
    size_t m_count = 0;
};

} // namespace kelvor::analysis
