#include "profile.h"

#include "estimate.h"

#include <algorithm>
#include <numbers>
#include <span>

namespace kelvor::analysis {

namespace {

double sinOfRaw(int raw)
{
    return std::sin(raw / 1000.0 * std::numbers::pi / 180.0);
}

int numberOf(int n)
{
    return n;
}

int numberOf(const MeasurementRecord& r)
{
    return r.number;
}

} // namespace

const ProfileRow* Profile::row(int sensor) const
{
    for (const ProfileRow& r : rows)
        if (r.sensor == sensor)
            return &r;
    return nullptr;
}

bool Profile::anyEstimated() const
{
    return std::any_of(rows.begin(), rows.end(), [](const ProfileRow& r) { return r.incrEstimated; });
}

std::vector<MeasurementRecord> chainOf(const MeasurementReport& report, bool reverse)
{
    const int count = recordCount(report);
    std::vector<MeasurementRecord> chain;
    chain.reserve(static_cast<size_t>(count));
    quint64 numbers = 0; // the numbers 0-63 taken: the usual ones, checked without a search
    for (int i = 0; i < count; ++i) {
        const MeasurementRecord& r = report.records[static_cast<size_t>(i)];
        bool seen;
        if (r.number >= 0 && r.number < 64) {
            const quint64 bit = quint64(1) << r.number;
            seen = (numbers & bit) != 0;
            numbers |= bit;
        } else {
            seen = std::any_of(chain.begin(), chain.end(), [&](const MeasurementRecord& c) { return c.number == r.number; });
        }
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

std::vector<int> ProfileCalculator::baseSensors() const
{
    std::vector<int> out;
    out.reserve(m_base.size());
    for (const Reference& r : m_base)
        out.push_back(r.number);
    return out;
}

std::vector<int> ProfileCalculator::gapsOf(const ReceivedReport& report) const
{
    std::vector<int> gaps;
    const std::vector<MeasurementRecord> chain = chainOf(report.report, false); // by number
    for (const MeasurementRecord& r : chain)
        if (isFailedReading(r))
            gaps.push_back(r.number);
    for (const Reference& b : m_base) {
        const bool lacks = !std::binary_search(chain.begin(), chain.end(), b.number,
                                               [](const auto& a, const auto& c) { return numberOf(a) < numberOf(c); });
        if (lacks)
            gaps.push_back(b.number);
    }
    std::sort(gaps.begin(), gaps.end());
    return gaps;
}

Profile ProfileCalculator::operator()(const ReceivedReport& report, const LastKnown* known) const
{
    Profile p;
    p.borehole = boreholeOf(report.report);
    p.dtu = report.dtu;
    p.receivedMs = report.receivedMs;
    p.hasBase = m_hasBase;
    p.baseReceivedMs = m_baseMs;
    p.fixedEnd = m_options.fixedEnd;

    // The chain's readings, each with the arrival of the reading that stands in for it (if any).
    struct Link {
        MeasurementRecord record;
        const KnownReading* estimate = nullptr;
    };
    std::vector<Link> chain;
    {
        const std::vector<MeasurementRecord> own = chainOf(report.report, m_options.reverse);
        chain.reserve(own.size());
        for (const MeasurementRecord& r : own) {
            const KnownReading* estimate = known && isFailedReading(r) ? known->at(r.number, report.receivedMs) : nullptr;
            chain.push_back({r, estimate});
        }
    }
    if (known && !m_base.empty()) {
        // The base's sensors the report lacks, where a reading may stand in: in by their number.
        // Both are in order of number, so one walk finds them.
        const size_t size = chain.size();
        auto numberAt = [&](size_t k) { return chain[m_options.reverse ? size - 1 - k : k].record.number; };
        size_t k = 0;
        bool added = false;
        for (const Reference& b : m_base) {
            while (k < size && numberAt(k) < b.number)
                ++k;
            if (k < size && numberAt(k) == b.number)
                continue;
            if (const KnownReading* estimate = known->at(b.number, report.receivedMs)) {
                chain.push_back({estimate->record, estimate});
                added = true;
            }
        }
        if (added)
            std::stable_sort(chain.begin(), chain.end(), [reverse = m_options.reverse](const Link& a, const Link& b) {
                return reverse ? a.record.number > b.record.number : a.record.number < b.record.number;
            });
    }

    p.rows.reserve(chain.size());
    double depthMm = 0;
    for (const Link& link : chain) {
        const MeasurementRecord& r = link.record;
        const MeasurementRecord& reading = link.estimate ? link.estimate->record : r;
        // A failed reading keeps its own length: the chain's geometry is the report's. A data
        // file writes a failed reading's length as "Error" too (read back as 0): the reading that
        // stands in for it gives the length then, or the segment would vanish from the chain.
        const int length = link.estimate && isFailedReading(r) && r.length <= 0 ? reading.length : r.length;
        ProfileRow row;
        row.sensor = r.number;
        row.lengthMm = length;
        row.topM = depthMm / 1000.0;
        depthMm += length;
        row.bottomM = depthMm / 1000.0;
        row.fixedEnd = m_options.fixedEnd;
        const Reference* b = m_hasBase ? reference(r.number) : nullptr;
        const bool usable = !isFailedReading(reading) && (!m_hasBase || (b && !b->failed));
        if (usable) {
            // The report's length for both terms: the base is only a reference of tilt.
            row.incrX = length * (sinOfRaw(reading.x) - (b ? b->sinX : 0.0));
            row.incrY = length * (sinOfRaw(reading.y) - (b ? b->sinY : 0.0));
            if (link.estimate) {
                row.incrEstimated = true;
                row.estimatedFromMs = link.estimate->ms;
            }
        }
        p.rows.push_back(row);
    }

    // Sums from the fixed end; an unknown term makes every sum past it unknown (NaN carries),
    // an estimated one every sum past it estimated.
    double sumX = 0;
    double sumY = 0;
    bool sumEstimated = false;
    auto accumulate = [&](ProfileRow& row) {
        sumX += row.incrX;
        sumY += row.incrY;
        sumEstimated = sumEstimated || row.incrEstimated;
        row.cumX = sumX;
        row.cumY = sumY;
        row.resultant = std::hypot(sumX, sumY);
        row.cumEstimated = sumEstimated && isKnown(sumX) && isKnown(sumY);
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
        t.estimated = r->cumEstimated;
    }
    return t;
}

std::vector<TrendPoint> computeTrend(const std::vector<ReceivedReport>& reports, int sensor,
                                     const ReceivedReport* base, const ChainOptions& options, Gaps gaps)
{
    const ProfileCalculator profileOf(base, options);
    LastKnown known;
    std::vector<TrendPoint> points;
    points.reserve(reports.size());
    for (const ReceivedReport& r : reports) {
        if (gaps == Gaps::None) {
            points.push_back(trendPointOf(profileOf(r), sensor));
            continue;
        }
        points.push_back(trendPointOf(profileOf(r, &known), sensor));
        known.take(r);
    }
    return points;
}

namespace {

// The least-squares slope of X or Y over the window, under the rule of kRateMinValues.
double slopeMmPerDay(std::span<const TrendPoint> points, Component value, qint64 fromMs, qint64 toMs)
{
    auto take = [&](const TrendPoint& p) {
        return p.ms >= fromMs && p.ms <= toMs && !p.estimated && isKnown(p.value(value));
    };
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
