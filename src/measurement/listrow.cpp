#include "listrow.h"

#include <charconv>

namespace kelvor {

namespace {

QString formatInt(int value)
{
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

// printf's "%.<decimals>f" of the single-precision quotient value / 1000.
QString formatThousandths(int value, int decimals)
{
    const float quotient = static_cast<float>(value) / 1000.0f;
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(quotient),
                                      std::chars_format::fixed, decimals);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

} // namespace

QString cellText(const ListRow& row, int column)
{
    const ReportHeader& h = *row.header;
    const MeasurementRecord& r = row.record;
    if (column >= 6 && isFailedReading(r))
        return QStringLiteral("Error");
    switch (column) {
    case 0: return h.date;
    case 1: return h.time;
    case 2: return h.collector;
    case 3: return h.channel;
    case 4: return formatInt(h.total);
    case 5: return formatInt(r.number);
    case 6: return formatThousandths(r.length, 1);
    case 7: return formatThousandths(r.x, 3);
    case 8: return formatThousandths(r.y, 3);
    case 9: return formatInt(r.temperature);
    default: return {};
    }
}

const std::array<QString, kListColumns>& listColumnHeaders()
{
    static const std::array<QString, kListColumns> headers = {
        QStringLiteral("Date"),      QStringLiteral("Time"), QStringLiteral("Collector"),
        QStringLiteral("Channel"),   QStringLiteral("Total"), QStringLiteral("NO."),
        QStringLiteral("Length(m)"), QStringLiteral("X(°)"), QStringLiteral("Y(°)"),
        QStringLiteral("T(℃)"),
    };
    return headers;
}

} // namespace kelvor
