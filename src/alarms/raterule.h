#pragma once

#include "rule.h"

#include "analysis/readingsource.h"

namespace kelvor::alarms {

// The limits of the rate: the speed of a sensor's cumulative displacement in mm/day, √(rx² + ry²)
// of the least-squares rates of X and Y over the borehole's rate window (analysis::rateMmPerDay:
// none without 3 known values spanning half the window); the worst sensor judged counts (see
// judgeLimits()). The window is read from the store with the first report judged; after that
// each report adds itself.
class RateRule : public Rule {
public:
    explicit RateRule(const analysis::ReadingSource& source);

    QString kind() const override { return rateKind(); }
    bool hasSeverities() const override { return true; }
    bool asksFor(const BoreholeLevels& levels, const AlarmKey& key) const override;
    std::unique_ptr<RuleState> newState(const BoreholeLevels& levels) const override;
    void report(const TrackedBorehole& t, RuleState* state, const Arrival& arrival, const AlarmBook& book,
                std::vector<Wanted>& out) override;

private:
    const analysis::ReadingSource& m_source;
    std::vector<analysis::TrendPoint> m_scratch;
};

} // namespace kelvor::alarms
