#pragma once

#include "rule.h"

namespace kelvor {
class DtuRegistry;
}

namespace kelvor::alarms {

// "offline": the DTU that last carried a borehole's reports has been offline for longer than
// the borehole's expected interval, as the site's registry holds it (a DTU offline since before
// this run does not count). Cleared by the borehole's next report, and when that DTU registers
// or is online again.
class OfflineRule : public Rule {
public:
    static QString kindName() { return QStringLiteral("offline"); }

    // Without a registry no DTU is known to be offline.
    explicit OfflineRule(const DtuRegistry* registry);

    QString kind() const override { return kindName(); }
    int rank() const override { return 2; }
    bool asksFor(const BoreholeLevels& /*levels*/, const AlarmKey& /*key*/) const override { return true; }
    void report(const TrackedBorehole& t, RuleState* state, const Arrival& arrival, const AlarmBook& book,
                std::vector<Wanted>& out) override;
    bool watchesClock() const override { return true; }
    void clock(const TrackedBorehole& t, qint64 now, const AlarmBook& book, std::vector<Wanted>& out) override;
    std::optional<qint64> due(const TrackedBorehole& t, const AlarmBook& book) const override;
    void dtu(const QString& dtu, DtuNews news, qint64 now, const AlarmBook& book, std::vector<Wanted>& out) override;

private:
    std::optional<qint64> offlineSince(const QString& dtu) const;
    AlarmKeyRef keyOf(const TrackedBorehole& t) const { return {t.levels.borehole, Quantity::None, m_kind, std::nullopt}; }

    const DtuRegistry* m_registry;
    const QString m_kind = kindName();
};

} // namespace kelvor::alarms
