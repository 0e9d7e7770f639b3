#pragma once

#include "profile.h"
#include "readingsource.h"

#include <vector>

namespace kelvor::analysis {

// A failed or missing reading stands in as the sensor's last known reading when that arrived
// at most this much earlier: one failed sensor must not blank a profile, nor blind its alarms,
// but a reading a week old says little of the ground today.
inline constexpr qint64 kEstimateSpanMs = 7 * kMsPerDay;

// One sensor's reading that was known, and when it arrived.
struct KnownReading {
    MeasurementRecord record;
    qint64 ms = 0;
};

// The last known reading of each sensor of one borehole, whichever DTU carried it. Fed the
// borehole's reports in arrival order, it carries the readings forward in one pass; or it
// reads back from one time as far as a report there needs.
class LastKnown {
public:
    // Keeps the report's known readings, each unless a later one of its sensor is held.
    void take(const ReceivedReport& report);
    // The reading that may stand in for the sensor's at atMs: the last known, if it arrived at
    // or before atMs and at most kEstimateSpanMs earlier. Null: none may.
    const KnownReading* at(int sensor, qint64 atMs) const;
    void clear() { m_readings.clear(); }

    // Reads the borehole's reports back from atMs (newest first), no further than the span of
    // an estimate, until each of `sensors` has a known reading, and keeps them.
    void lookBack(const ReadingSource& source, const Borehole& borehole, qint64 atMs, std::vector<int> sensors);

private:
    std::vector<KnownReading> m_readings; // sorted by sensor number
};

// The profile of one report, its failed or missing readings estimated from the borehole's
// readings before it (with Gaps::None left unknown): what a profile at one time shows. The
// source is read only when the report has such a reading, and then only as far back as needed.
Profile profileWithGaps(const ReadingSource& source, const ReceivedReport& report, const ProfileCalculator& profileOf,
                        Gaps gaps);

// The borehole's reports from fromMs to toMs with those of the span before fromMs that an
// estimate may take (oldest first, any DTU): for a trend that starts at fromMs.
std::vector<ReceivedReport> reportsWithLeadIn(const ReadingSource& source, const Borehole& borehole, qint64 fromMs,
                                              qint64 toMs);

} // namespace kelvor::analysis
