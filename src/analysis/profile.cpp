#include "profile.h"

#include <algorithm>
#include <numbers>
#include <span>

namespace kelvor::analysis {

namespace {

double sinOfRaw(int raw)
{
    return std::sin(raw / 1000.0 * std::numbers::pi / 180.0);
}

} // namespace

const ProfileRow* Profile::row(int sensor) const
{
    for (const ProfileRow& r : rows)
        if (r.sensor == sensor)
            return &r;
    return nullptr;
}

std::vector<MeasurementRecord> chainOf(const MeasurementReport& report, bool reverse)
{
    const int count = recordCount(report);
    std::vector<MeasurementRecord> chain;
    chain.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const MeasurementRecord& r = report.records[static_cast<size_t>(i)];
        const bool seen = std::any_of(chain.begin(), chain.end(),
                                      [&](const MeasurementRecord& c) { return c.number == r.number; });
        if (!seen)
            chain.push_back(r);
    }
    // Stable, so equal numbers (already removed) could never swap; reverse puts sensor 1 last.
    std::stable_sort(chain.begin(), chain.end(), [reverse](const MeasurementRecord& a, const MeasurementRecord& b) {
        return reverse ? a.number > b.number : a.number < b.number;
    });
    return chain;
}

ProfileCalculator::ProfileCalculator(const ReceivedReport* base, const ChainOptions& options)
    : m_hasBase(base != nullptr)
    , m_baseMs(base ? base->receivedMs : 0)
    , m_options(options)
{
    if (base)
        for (const MeasurementRecord& r : chainOf(base->report, false))
            m_base.push_back({r.number, isFailedReading(r), sinOfRaw(r.x), sinOfRaw(r.y)});
}

const ProfileCalculator::Reference* ProfileCalculator::reference(int number) const
{
    auto it = std::lower_bound(m_base.begin(), m_base.end(), number,
                               [](const Reference& r, int n) { return r.number < n; });
    return it != m_base.end() && it->number == number ? &*it : nullptr;
}

Profile ProfileCalculator::operator()(const ReceivedReport& report) const
{
    Profile p;
    p.borehole = boreholeOf(report.report);
    p.dtu = report.dtu;
    p.receivedMs = report.receivedMs;
    p.hasBase = m_hasBase;
    p.baseReceivedMs = m_baseMs;
    p.fixedEnd = m_options.fixedEnd;

    const std::vector<MeasurementRecord> chain = chainOf(report.report, m_options.reverse);
    p.rows.reserve(chain.size());
    double depthMm = 0;
    for (const MeasurementRecord& r : chain) {
        ProfileRow row;
        row.sensor = r.number;
        row.lengthMm = r.length;
        row.topM = depthMm / 1000.0;
        depthMm += r.length;
        row.bottomM = depthMm / 1000.0;
        row.fixedEnd = m_options.fixedEnd;
        const Reference* b = m_hasBase ? reference(r.number) : nullptr;
        const bool known = !isFailedReading(r) && (!m_hasBase || (b && !b->failed));
        if (known) {
            // The report's length for both terms: the base is only a reference of tilt.
            row.incrX = r.length * (sinOfRaw(r.x) - (b ? b->sinX : 0.0));
            row.incrY = r.length * (sinOfRaw(r.y) - (b ? b->sinY : 0.0));
        }
        p.rows.push_back(row);
    }

    // Sums from the fixed end; an unknown term makes every sum past it unknown (NaN carries).
    double sumX = 0;
    double sumY = 0;
    auto accumulate = [&](ProfileRow& row) {
        sumX += row.incrX;
        sumY += row.incrY;
        row.cumX = sumX;
        row.cumY = sumY;
        row.resultant = std::hypot(sumX, sumY);
    };
    if (m_options.fixedEnd == FixedEnd::Bottom)
        std::for_each(p.rows.rbegin(), p.rows.rend(), accumulate);
    else
        std::for_each(p.rows.begin(), p.rows.end(), accumulate);
    return p;
}

Profile computeProfile(const ReceivedReport& report, const ReceivedReport* base, const ChainOptions& options)
{
    return ProfileCalculator(base, options)(report);
}

TrendPoint trendPointOf(const Profile& profile, int sensor)
{
    TrendPoint t;
    t.ms = profile.receivedMs;
    if (const ProfileRow* r = profile.row(sensor)) {
        t.cumX = r->cumX;
        t.cumY = r->cumY;
        t.resultant = r->resultant;
    }
    return t;
}

std::vector<TrendPoint> computeTrend(const std::vector<ReceivedReport>& reports, int sensor,
                                     const ReceivedReport* base, const ChainOptions& options)
{
    const ProfileCalculator profileOf(base, options);
    std::vector<TrendPoint> points;
    points.reserve(reports.size());
    for (const ReceivedReport& r : reports)
        points.push_back(trendPointOf(profileOf(r), sensor));
    return points;
}

namespace {

// The least-squares slope of X or Y over the window, under the rule of kRateMinValues.
double slopeMmPerDay(std::span<const TrendPoint> points, Component value, qint64 fromMs, qint64 toMs)
{
    auto take = [&](const TrendPoint& p) { return p.ms >= fromMs && p.ms <= toMs && isKnown(p.value(value)); };
    // Centred sums (two passes): epoch milliseconds are large, and a year of points would
    // otherwise lose the slope to cancellation.
    double n = 0, meanT = 0, meanV = 0;
    qint64 origin = 0;
    qint64 earliest = 0;
    qint64 latest = 0;
    for (const TrendPoint& p : points) {
        if (!take(p))
            continue;
        if (n == 0)
            origin = earliest = latest = p.ms;
        earliest = std::min(earliest, p.ms);
        latest = std::max(latest, p.ms);
        n += 1;
        meanT += static_cast<double>(p.ms - origin);
        meanV += p.value(value);
    }
    // In doubles: a window may be given from the earliest time there is.
    const double window = static_cast<double>(toMs) - static_cast<double>(fromMs);
    if (n < kRateMinValues || static_cast<double>(latest - earliest) * 2 < window)
        return kUnknown;
    meanT /= n;
    meanV /= n;
    double stt = 0, stv = 0;
    for (const TrendPoint& p : points) {
        if (!take(p))
            continue;
        const double t = (static_cast<double>(p.ms - origin) - meanT) / kMsPerDay;
        stt += t * t;
        stv += t * (p.value(value) - meanV);
    }
    return stt > 0 ? stv / stt : kUnknown;
}

double rateOf(std::span<const TrendPoint> points, Component value, qint64 fromMs, qint64 toMs)
{
    if (value != Component::Resultant)
        return slopeMmPerDay(points, value, fromMs, toMs);
    // NaN carries: without either rate there is no resultant.
    return std::hypot(slopeMmPerDay(points, Component::X, fromMs, toMs), slopeMmPerDay(points, Component::Y, fromMs, toMs));
}

} // namespace

double rateMmPerDay(const std::vector<TrendPoint>& points, Component value, qint64 fromMs, qint64 toMs)
{
    return rateOf(points, value, fromMs, toMs);
}

std::vector<PointRate> ratesAlong(const std::vector<TrendPoint>& points, qint64 windowMs)
{
    std::vector<PointRate> out;
    out.reserve(points.size());
    size_t first = 0; // the first point of the window that ends at point i
    for (size_t i = 0; i < points.size(); ++i) {
        const qint64 to = points[i].ms;
        const qint64 from = to - windowMs;
        while (first < i && points[first].ms < from)
            ++first;
        const std::span<const TrendPoint> window(points.data() + first, i + 1 - first);
        out.push_back({rateOf(window, Component::X, from, to), rateOf(window, Component::Y, from, to),
                       rateOf(window, Component::Resultant, from, to)});
    }
    return out;
}

double recentRateMmPerDay(const std::vector<TrendPoint>& points, Component value, qint64 spanMs)
{
    if (points.empty())
        return kUnknown;
    const qint64 end = points.back().ms;
    return rateMmPerDay(points, value, end - spanMs, end);
}

} // namespace kelvor::analysis
