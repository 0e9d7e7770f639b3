#pragma once

#include "profile.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kelvor::analysis {

// The CSV text of profiles and trends: what `kelvor profile` / `kelvor trend` print and the
// windows export, byte for byte. ASCII, LF line ends, a header line first. Millimetres with
// 3 decimals and metres with 3 decimals (1 mm), both rounded half away from zero; an unknown
// value is an empty field and its row has valid 0. "-0.000" is written "0.000". The last
// column, estimated, is 1 when some value of the row is an estimate (a failed or missing
// reading taken as its last known one, or a sum through one), else 0; valid says every value
// is known, measured or estimated.

// sensor,top_m,bottom_m,length_mm,incr_x_mm,incr_y_mm,cum_x_mm,cum_y_mm,resultant_mm,valid,estimated
QByteArray profileCsv(const Profile& profile);

// time,cum_x_mm,cum_y_mm,resultant_mm,valid,estimated — time as local ISO 8601 with its
// offset. With a rate window, each row adds before `estimated` the rates over the window that
// ends with it (ratesAlong()): rate_x_mm_per_day,rate_y_mm_per_day,rate_resultant_mm_per_day,
// empty where a rate is unknown.
QByteArray trendCsv(const std::vector<TrendPoint>& points, std::optional<qint64> rateWindowMs = std::nullopt);

// A value with 3 decimals, empty when unknown.
QByteArray fixed3(double value);


} // namespace kelvor::analysis
