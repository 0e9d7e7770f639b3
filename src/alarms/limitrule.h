#pragma once

#include "rule.h"

namespace kelvor::alarms {

// The limits of cumulative X, cumulative Y and the resultant: |cum X|, |cum Y| and the
// resultant in mm against the base report, from the fixed end; the worst sensor judged counts
// (see judgeLimits()).
class LimitRule : public Rule {
public:
    QString kind() const override { return limitKind(); }
    bool hasSeverities() const override { return true; }
    bool asksFor(const BoreholeLevels& levels, const AlarmKey& key) const override;
    std::unique_ptr<RuleState> newState(const BoreholeLevels& levels) const override;
    void report(const TrackedBorehole& t, RuleState* state, const Arrival& arrival, const AlarmBook& book,
                std::vector<Wanted>& out) override;
};

} // namespace kelvor::alarms
