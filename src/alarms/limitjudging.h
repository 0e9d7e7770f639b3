#pragma once

#include "rule.h"

#include <array>
#include <bitset>
#include <cmath>

namespace kelvor::alarms {

// The value of a report for one quantity: its largest among the sensors judged.
struct Worst {
    bool anyUnknown = false;
    bool anyEstimated = false; // some value judged is an estimate
    double magnitude = -1; // of the worst known sensor; below 0: none is known
    int sensor = 0;
    double value = analysis::kUnknown;
    double depthM = analysis::kUnknown;
    bool estimated = false; // the worst value is an estimate
    QString estimates;      // then which readings stand in (the journal's comment of a raise)

    void consider(double v, bool isEstimate, const analysis::ProfileRow& row)
    {
        if (!analysis::isKnown(v)) {
            anyUnknown = true;
            return;
        }
        anyEstimated = anyEstimated || isEstimate;
        // Rows come top first. Of equal values the one nearest the fixed end is named: above a
        // shear plane every sensor carries the same sum, and the plane is where it starts.
        const bool nearerFixedEnd = row.fixedEnd == analysis::FixedEnd::Bottom && std::abs(v) == magnitude;
        if (std::abs(v) > magnitude || nearerFixedEnd) {
            magnitude = std::abs(v);
            value = v;
            sensor = row.sensor;
            depthM = row.cumDepthM();
            estimated = isEstimate;
        }
    }

    // The worst known value; unknown when no sensor is known.
    double known() const { return magnitude >= 0 ? value : analysis::kUnknown; }

    // The worst of valueOf(row) over the sensors judged, estimatedOf(row) saying whether that
    // value is an estimate. Sensors the base has and the report lacks (with no estimate) are
    // unknown; so is a report with no value at all.
    template <typename ValueOf, typename EstimatedOf>
    static Worst over(const TrackedBorehole& t, const analysis::Profile& profile, ValueOf valueOf, EstimatedOf estimatedOf)
    {
        Worst worst;
        std::bitset<kMaxSensors + 1> seen;
        for (const analysis::ProfileRow& row : profile.rows) {
            if (!t.levels.judges(row.sensor))
                continue;
            seen[size_t(row.sensor)] = true; // checked levels judge sensors 1 to kMaxSensors only
            worst.consider(valueOf(row), estimatedOf(row), row);
        }
        if ((t.base.expected() & ~seen).any() || worst.magnitude < 0)
            worst.anyUnknown = true;
        if (worst.estimated)
            worst.estimates = estimatedRaiseComment(profile);
        return worst;
    }
};

// Known reports in a row beyond a limit (towards raising) and within its dead band (towards
// clearing).
struct Run {
    int beyond = 0;
    int inside = 0;
};
using Runs = std::array<Run, kSeverityCount>;

// Judges a report's worst value of a quantity against its limits. A severity is raised when
// the value is beyond its limit on `consecutive` reports in a row and cleared when it is back
// within the limit less the dead band on `consecutive` reports in a row. An unknown sensor
// neither raises nor clears: a report counts towards a raise when a known sensor is beyond the
// limit, towards a clear only when every sensor is known and within; otherwise it leaves the
// count as it was. An estimated value counts towards a raise (a failed sensor must not blind
// a borehole), never towards a clear: for a clear it is as unknown. A raise on an estimated
// value says so (AlarmEvent::estimated, and its comment). Raises come lowest severity first, clears highest first: a ramp reads
// alert, alarm, action and back.
void judgeLimits(const BoreholeLevels& levels, Quantity q, const Worst& worst, const ReceivedReport& report, Runs& runs,
                 const AlarmBook& book, std::vector<Wanted>& out);

} // namespace kelvor::alarms
