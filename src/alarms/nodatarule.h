#pragma once

#include "rule.h"

namespace kelvor::alarms {

// "no-data": nothing from a borehole for longer than its expected interval. Counted from its
// last report (or from the start, when it has none); cleared by its next report.
class NoDataRule : public Rule {
public:
    static QString kindName() { return QStringLiteral("no-data"); }

    QString kind() const override { return kindName(); }
    int rank() const override { return 1; }
    bool asksFor(const BoreholeLevels& /*levels*/, const AlarmKey& /*key*/) const override { return true; }
    void report(const TrackedBorehole& t, RuleState* state, const Arrival& arrival, const AlarmBook& book,
                std::vector<Wanted>& out) override;
    bool watchesClock() const override { return true; }
    void clock(const TrackedBorehole& t, qint64 now, const AlarmBook& book, std::vector<Wanted>& out) override;
    std::optional<qint64> due(const TrackedBorehole& t, const AlarmBook& book) const override;

private:
    AlarmKeyRef keyOf(const TrackedBorehole& t) const { return {t.levels.borehole, Quantity::None, m_kind, std::nullopt}; }

    const QString m_kind = kindName();
};

} // namespace kelvor::alarms
