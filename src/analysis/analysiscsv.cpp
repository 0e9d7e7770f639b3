#include "analysiscsv.h"

#include <QDateTime>

#include <cmath>

namespace kelvor::analysis {

QByteArray fixed3(double value)
{
    if (!isKnown(value))
        return {};
    // Round once ourselves so that a tiny negative value does not print as "-0.000".
    double rounded = std::round(value * 1000.0) / 1000.0;
    if (rounded == 0.0)
        rounded = 0.0;
    return QByteArray::number(rounded, 'f', 3);
}

QByteArray profileCsv(const Profile& profile)
{
    QByteArray out("sensor,top_m,bottom_m,length_mm,incr_x_mm,incr_y_mm,cum_x_mm,cum_y_mm,resultant_mm,valid\n");
    for (const ProfileRow& r : profile.rows) {
        out += QByteArray::number(r.sensor) + ',' + fixed3(r.topM) + ',' + fixed3(r.bottomM) + ','
            + fixed3(r.lengthMm) + ',' + fixed3(r.incrX) + ',' + fixed3(r.incrY) + ',' + fixed3(r.cumX) + ','
            + fixed3(r.cumY) + ',' + fixed3(r.resultant) + ',' + (r.valid() ? '1' : '0') + '\n';
    }
    return out;
}

QByteArray trendCsv(const std::vector<TrendPoint>& points)
{
    QByteArray out("time,cum_x_mm,cum_y_mm,resultant_mm,valid\n");
    for (const TrendPoint& p : points) {
        out += isoLocalTime(p.ms).toLatin1() + ',' + fixed3(p.cumX) + ',' + fixed3(p.cumY) + ','
            + fixed3(p.resultant) + ',' + (p.valid() ? '1' : '0') + '\n';
    }
    return out;
}

QString isoLocalTime(qint64 ms)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    const int offset = local.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
        + QStringLiteral("%1%2:%3")
              .arg(QChar(offset < 0 ? u'-' : u'+'))
              .arg(minutes / 60, 2, 10, QLatin1Char('0'))
              .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

std::optional<qint64> parseTime(const QString& text)
{
    QString t = text.trimmed();
    if (t.size() > 10 && t.at(10) == u' ')
        t[10] = u'T';
    QDateTime when = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!when.isValid()) {
        const QDate day = QDate::fromString(t, Qt::ISODate);
        if (!day.isValid())
            return std::nullopt;
        when = day.startOfDay();
    }
    return when.toMSecsSinceEpoch();
}

} // namespace kelvor::analysis
