#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

namespace kelvor {

// The station's local clock, injectable so tests can fix the time.
using Clock = std::function<QDateTime()>;

inline Clock systemClock()
{
    return [] { return QDateTime::currentDateTime(); };
}

// Local time as the 14 digits that name data and parameter files: year, month, day, hour
// on the 24-hour clock, minute and second.
inline QString timeStamp14(const QDateTime& t)
{
    return t.toString(QStringLiteral("yyyyMMddHHmmss"));
}

} // namespace kelvor
