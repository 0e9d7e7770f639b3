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

// A moment (UTC ms) as the windows' tables show it: local time to the second.
inline QString localTimeText(qint64 utcMs)
{
    return QDateTime::fromMSecsSinceEpoch(utcMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace kelvor
