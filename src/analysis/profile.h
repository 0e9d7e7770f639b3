#pragma once

#include "measurement/receivedreport.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <cmath>
#include <limits>
#include <vector>

namespace kelvor::analysis {

// A borehole is one collector's channel.
struct Borehole {
    QString collector;
    QString channel;
    friend bool operator==(const Borehole&, const Borehole&) = default;
    friend auto operator<=>(const Borehole& a, const Borehole& b)
    {
        if (const int c = a.collector.compare(b.collector); c != 0)
            return c <=> 0;
        return a.channel.compare(b.channel) <=> 0;
    }
};

inline Borehole boreholeOf(const MeasurementReport& report)
{
    return {report.collector, report.channel};
}

// Which end of the chain does not move: cumulative sums run from it.
enum class FixedEnd { Bottom, Top };

struct ChainOptions {
    FixedEnd fixedEnd = FixedEnd::Bottom;
    bool reverse = false; // sensor 1 at the bottom instead of the top
    friend bool operator==(const ChainOptions&, const ChainOptions&) = default;
};

// Whether a failed or missing reading is estimated from the sensor's last known one (the
// default; see estimate.h) or left unknown.
enum class Gaps { Estimate, None };

class LastKnown;

// What a profile or trend shows: X, Y, or their resultant.
enum class Component { X, Y, Resultant };

// Unknown values (a failed reading not estimated, or a sum that runs through one) are NaN,
// never 0.
inline constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
inline bool isKnown(double v)
{
    return !std::isnan(v);
}

// One sensor's segment of the chain and its displacements, in millimetres.
struct ProfileRow {
    int sensor = 0;
    double topM = 0;    // depth of the segment's top, metres
    double bottomM = 0; // depth of its bottom
    int lengthMm = 0;
    double incrX = kUnknown;
    double incrY = kUnknown;
    double cumX = kUnknown; // drawn at cumDepthM()
    double cumY = kUnknown;
    double resultant = kUnknown;
    FixedEnd fixedEnd = FixedEnd::Bottom;
    // The sensor's own reading failed or was missing and its last known one stands in: incr
    // X and Y are estimated.
    bool incrEstimated = false;
    qint64 estimatedFromMs = 0; // with incrEstimated: the arrival of the reading taken
    // The cumulative sum is known and runs through an estimated reading.
    bool cumEstimated = false;

    // Some value of the row is an estimate.
    bool estimated() const { return incrEstimated || cumEstimated; }
    // Every value of the row is known (measured or estimated).
    bool valid() const { return isKnown(incrX) && isKnown(incrY) && isKnown(cumX) && isKnown(cumY); }
    // The sensor's own reading (or its estimate) and its base could be used.
    bool readingKnown() const { return isKnown(incrX) && isKnown(incrY); }
    // A cumulative value belongs to the segment's end away from the fixed end.
    double cumDepthM() const { return fixedEnd == FixedEnd::Bottom ? topM : bottomM; }
    // The segment's own displacement; its resultant is that of incr X and Y.
    double incr(Component c) const
    {
        return c == Component::X ? incrX : c == Component::Y ? incrY : std::hypot(incrX, incrY);
    }
    double cum(Component c) const { return c == Component::X ? cumX : c == Component::Y ? cumY : resultant; }
};

// The borehole's shape in one report, rows in chain order (top first).
struct Profile {
    Borehole borehole;
    QString dtu;
    qint64 receivedMs = 0;
    bool hasBase = false;
    qint64 baseReceivedMs = 0;
    FixedEnd fixedEnd = FixedEnd::Bottom;
    std::vector<ProfileRow> rows;

    double totalDepthM() const { return rows.empty() ? 0.0 : rows.back().bottomM; }
    // Where the cumulative curve is pinned: (bottom, 0) or (0, 0).
    double fixedDepthM() const { return fixedEnd == FixedEnd::Bottom ? totalDepthM() : 0.0; }
    const ProfileRow* row(int sensor) const;
    bool anyEstimated() const;
};

// The readings of one report that take part: records [0, clamp(total, 0, 32)), the first
// record of each sensor number (a repeated number is a collector's fault, not a new depth),
// in chain order.
std::vector<MeasurementRecord> chainOf(const MeasurementReport& report, bool reverse);

// The profile of `report` against `base` (null: absolute deflections).
//   d = L·sin θ with θ = raw / 1000 degrees and L the report's length in mm;
//   incr = L·(sin θ − sin θ_base), or d without a base;
//   cumulative sums incr from the fixed end up to and including the sensor.
// A sensor is unknown when its reading failed, when the base's reading of it failed, or when
// the base lacks it; every cumulative sum that runs through an unknown sensor is unknown.
// Sensors that only the base has are left out: the chain is the report's. (ProfileCalculator
// with the last known readings estimates what failed or is missing.)
Profile computeProfile(const ReceivedReport& report, const ReceivedReport* base, const ChainOptions& options);

// computeProfile for many reports against one base: the base's sines are worked out once.
class ProfileCalculator {
public:
    ProfileCalculator(const ReceivedReport* base, const ChainOptions& options);
    // With `known`, a sensor whose reading failed, or that the base has and the report lacks,
    // takes known->at(sensor, report time) when there is one (in the chain by its number):
    // its row's incr values are estimated, and so is every cumulative sum that runs through
    // it. Without, such a sensor is unknown (or, missing, left out) as computeProfile() says.
    Profile operator()(const ReceivedReport& report, const LastKnown* known = nullptr) const;
    // The sensors of the report that want an estimate: those whose reading failed and those
    // the base has and the report lacks, by number.
    std::vector<int> gapsOf(const ReceivedReport& report) const;
    // The sensors of the base, by number.
    std::vector<int> baseSensors() const;

private:
    struct Reference {
        int number;
        bool failed;
        double sinX;
        double sinY;
    };
    const Reference* reference(int number) const;

    bool m_hasBase;
    qint64 m_baseMs;
    ChainOptions m_options;
    std::vector<Reference> m_base; // sorted by sensor number
};

// One point of a trend: the cumulative displacement of one sensor in one report.
struct TrendPoint {
    qint64 ms = 0;
    double cumX = kUnknown;
    double cumY = kUnknown;
    double resultant = kUnknown;
    bool estimated = false; // the sum runs through an estimated reading
    bool valid() const { return isKnown(cumX) && isKnown(cumY); }
    double value(Component c) const { return c == Component::X ? cumX : c == Component::Y ? cumY : resultant; }
};

// The trend of one sensor over reports already in time order, each report's gaps estimated
// from the reports before it (none before the first). A report that lacks the sensor, and
// has no estimate of it, gives an unknown point.
std::vector<TrendPoint> computeTrend(const std::vector<ReceivedReport>& reports, int sensor,
                                     const ReceivedReport* base, const ChainOptions& options,
                                     Gaps gaps = Gaps::Estimate);
TrendPoint trendPointOf(const Profile& profile, int sensor);

inline constexpr qint64 kMsPerDay = 86'400'000;

// A rate needs this many known values in its window, spanning at least half of it: a slope
// through a few seconds of readings says nothing of movement per day.
inline constexpr int kRateMinValues = 3;

// The rate over the window fromMs <= ms <= toMs, in mm per day. Of X or Y: the least-squares
// slope of its known values; an estimated value is not one (a reading held still would read
// as a halt). Of the resultant: √(rx² + ry²) of the rates of X and Y, the speed
// of the point, never negative. Unknown (NaN) when X or Y has fewer than kRateMinValues known
// values in the window or they span less than half of it.
double rateMmPerDay(const std::vector<TrendPoint>& points, Component value, qint64 fromMs, qint64 toMs);
// The same over the `spanMs` that end with the last point.
double recentRateMmPerDay(const std::vector<TrendPoint>& points, Component value, qint64 spanMs);

// The rates over the window of windowMs that ends at each point (points in time order), as
// rateMmPerDay() works them out.
struct PointRate {
    double x = kUnknown;
    double y = kUnknown;
    double resultant = kUnknown;
};
std::vector<PointRate> ratesAlong(const std::vector<TrendPoint>& points, qint64 windowMs);

} // namespace kelvor::analysis
