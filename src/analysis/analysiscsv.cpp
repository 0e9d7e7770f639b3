/*
 * Builds the CSV bytes of a profile and of a trend: a fixed header, then one line per row, with
 * every measure passed through fixed3 so that an unknown value becomes an empty field. trendCsv
 * works out the rates only when a window is given, once for all points, and then reads them by
 * each point's position.
 */
#include "analysiscsv.h"

#include "platform/isotime.h"

#include <cmath>

namespace kelvor::analysis {

QByteArray fixed3(double value)
{
    if (!isKnown(value))
        return {};
    // Round once ourselves so that a tiny negative value does not print as "-0.000".
    double rounded = std::round(value * 1000.0) / 1000.0;
    // -0.0 compares equal to 0.0, so this assignment replaces it with a positive zero. For
    // example, -0.0004 rounds to -0.0 and is printed as 0.000.
    if (rounded == 0.0)
        rounded = 0.0;
    return QByteArray::number(rounded, 'f', 3);
}

QByteArray profileCsv(const Profile& profile)
{
    QByteArray out("sensor,top_m,bottom_m,length_mm,incr_x_mm,incr_y_mm,cum_x_mm,cum_y_mm,resultant_mm,valid,estimated\n");
    for (const ProfileRow& r : profile.rows) {
        out += QByteArray::number(r.sensor) + ',' + fixed3(r.topM) + ',' + fixed3(r.bottomM) + ','
            + fixed3(r.lengthMm) + ',' + fixed3(r.incrX) + ',' + fixed3(r.incrY) + ',' + fixed3(r.cumX) + ','
            + fixed3(r.cumY) + ',' + fixed3(r.resultant) + ',' + (r.valid() ? '1' : '0') + ','
            + (r.estimated() ? '1' : '0') + '\n';
    }
    return out;
}

QByteArray trendCsv(const std::vector<TrendPoint>& points, std::optional<qint64> rateWindowMs)
{
    QByteArray out("time,cum_x_mm,cum_y_mm,resultant_mm,valid");
    std::vector<PointRate> rates;
    if (rateWindowMs) {
        out += ",rate_x_mm_per_day,rate_y_mm_per_day,rate_resultant_mm_per_day";
        // rates[i] below reads this result by point position, so it must hold one entry per point,
        // in the same order as points.
        rates = ratesAlong(points, *rateWindowMs);
    }
    out += ",estimated\n";
    for (size_t i = 0; i < points.size(); ++i) {
        const TrendPoint& p = points[i];
        out += isoTime(p.ms, IsoZone::Local, IsoPrecision::Seconds).toLatin1() + ',' + fixed3(p.cumX) + ',' + fixed3(p.cumY) + ','
            + fixed3(p.resultant) + ',' + (p.valid() ? '1' : '0');
        if (rateWindowMs)
            out += ',' + fixed3(rates[i].x) + ',' + fixed3(rates[i].y) + ',' + fixed3(rates[i].resultant);
        out += p.estimated ? ",1\n" : ",0\n";
    }
    return out;
}

} // namespace kelvor::analysis
