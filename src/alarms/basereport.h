#pragma once

#include "levels.h"

#include "analysis/profile.h"
#include "analysis/readingsource.h"

#include <bitset>
#include <optional>

namespace kelvor::alarms {

// The report a borehole's values are judged against: the one in force at alarms.json's "base"
// time, else the borehole's first stored report. Looked up with the first report judged and
// kept until the borehole's levels change.
class BaseReport {
public:
    enum class Outcome { Found, NotYet, Missing };

    // Looks the base up unless that was done: Found when there is one to judge `report`
    // against. NotYet: the report is older than the base time (a later one may be judged), or
    // the base was missing before. Missing: there is no report at or before the base time, said
    // once.
    Outcome resolve(const analysis::ReadingSource& source, const BoreholeLevels& levels, const ReceivedReport& report);

    bool found() const { return m_profileOf.has_value(); }
    // Profiles against the base; only once found().
    const analysis::ProfileCalculator& profileOf() const { return *m_profileOf; }
    // The base's arrival, once found.
    std::optional<qint64> timeMs() const { return m_ms; }
    // The sensors judged that the base has: a report that lacks one of them is not known
    // everywhere.
    const std::bitset<kMaxSensors + 1>& expected() const { return m_expected; }

private:
    bool m_lookedUp = false;
    std::optional<analysis::ProfileCalculator> m_profileOf;
    std::optional<qint64> m_ms;
    std::bitset<kMaxSensors + 1> m_expected;
};

// The borehole's first stored report, given a time at which it has one.
std::optional<ReceivedReport> firstReport(const analysis::ReadingSource& source, const Borehole& borehole, qint64 knownMs);

} // namespace kelvor::alarms
