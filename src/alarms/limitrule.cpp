/*
 * Applies the limit rule to cumulative X, cumulative Y and the resultant: for each quantity with
 * limits, it takes the worst judged sensor of the report's profile and hands it to judgeLimits
 * with that quantity's own runs.
 */
#include "limitrule.h"

#include "limitjudging.h"

namespace kelvor::alarms {

namespace {

// Paired by index with kComponents: the quantity at i is judged on the profile component at i.
constexpr std::array<Quantity, 3> kQuantities{Quantity::CumX, Quantity::CumY, Quantity::Resultant};
constexpr std::array<analysis::Component, 3> kComponents{analysis::Component::X, analysis::Component::Y,
                                                         analysis::Component::Resultant};

struct LimitState : RuleState {
    // One Runs per quantity, indexed as kQuantities, kept for the borehole between reports.
    std::array<Runs, kQuantities.size()> runs{};
};

} // namespace

bool LimitRule::asksFor(const BoreholeLevels& levels, const AlarmKey& key) const
{
    const bool ours = std::find(kQuantities.begin(), kQuantities.end(), key.quantity) != kQuantities.end();
    // A key is asked for only when it is one of these quantities, carries a severity, and that
    // severity has a limit.
    return ours && key.severity && levels.limit(key.quantity, *key.severity);
}

std::unique_ptr<RuleState> LimitRule::newState(const BoreholeLevels& /*levels*/) const
{
    return std::make_unique<LimitState>();
}

void LimitRule::report(const TrackedBorehole& t, RuleState* state, const Arrival& arrival, const AlarmBook& book,
                       std::vector<Wanted>& out)
{
    std::array<bool, kQuantities.size()> judged{};
    for (size_t i = 0; i < kQuantities.size(); ++i)
        judged[i] = t.levels.hasLimits(kQuantities[i]);
    // When no quantity has limits, the profile is not even fetched.
    if (std::find(judged.begin(), judged.end(), true) == judged.end())
        return;
    const analysis::Profile* profile = arrival.profile();
    // An arrival without a profile leaves every run as it was.
    if (!profile)
        return;
    // The state comes from newState, so it is always a LimitState.
    auto& runs = static_cast<LimitState*>(state)->runs;
    for (size_t i = 0; i < kQuantities.size(); ++i) {
        if (!judged[i])
            continue;
        const analysis::Component c = kComponents[i];
        const Worst worst = Worst::over(
            t, *profile, [c](const analysis::ProfileRow& row) { return row.cum(c); },
            [](const analysis::ProfileRow& row) { return row.cumEstimated; });
        // arrival.saw gets the worst known value before judging, or unknown when no judged sensor
        // is known.
        arrival.saw(kQuantities[i], worst.known());
        judgeLimits(t.levels, kQuantities[i], worst, arrival.report, runs[i], book, out);
    }
}

} // namespace kelvor::alarms
