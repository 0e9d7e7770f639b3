#pragma once

#include "levels.h"

#include "analysis/base.h"
#include "analysis/profile.h"
#include "analysis/readingsource.h"

#include <bitset>
#include <optional>

namespace kelvor::alarms {

// The setup of a borehole as its alarms judge it: alarms.json's base and chain, and the stored
// base (nothing: none).
analysis::BoreholeSetup setupOf(const BoreholeLevels& levels, std::optional<qint64> storedBaseMs);

// The report a borehole's values are judged against: its base in force (analysis::baseInForce:
// alarms.json's "base", else the stored base, else the initial reading). Looked up with the
// first report judged and kept until the borehole's levels or stored base change.
class BaseReport {
public:
    enum class Outcome {
        Found,        // there is a base to judge the report against
        NotYet,       // the report is older than the base time, the base was missing before, or no
                      // report has had every sensor known yet: a later report may be judged
        Missing,      // no report at or before the base time: said once
        NoInitialYet, // no report with every sensor known yet: said once
    };

    // Looks the base up unless that was done. storedBaseMs: the borehole's stored base.
    Outcome resolve(const analysis::ReadingSource& source, const BoreholeLevels& levels,
                    std::optional<qint64> storedBaseMs, const ReceivedReport& report);

    bool found() const { return m_profileOf.has_value(); }
    // Profiles against the base; only once found().
    const analysis::ProfileCalculator& profileOf() const { return *m_profileOf; }
    // The base in force, once found.
    const std::optional<analysis::BaseInForce>& base() const { return m_base; }
    // The sensors judged that the base has: a report that lacks one of them is not known
    // everywhere.
    const std::bitset<kMaxSensors + 1>& expected() const { return m_expected; }

private:
    bool m_lookedUp = false; // a base named by a time was looked up
    bool m_toldNoInitial = false;
    analysis::BaseLookup m_lookup;
    std::optional<analysis::BaseInForce> m_base;
    std::optional<analysis::ProfileCalculator> m_profileOf;
    std::bitset<kMaxSensors + 1> m_expected;
};

} // namespace kelvor::alarms
