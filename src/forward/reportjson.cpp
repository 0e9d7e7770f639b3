/*
 * Builds the JSON text of one received report byte by byte into a QByteArray. reportJson writes
 * the envelope fields and then one object per sensor, using the helpers above it to append
 * integers, JSON strings, a UTC timestamp and thousandths as numbers with three decimals.
 * appendIsoUtc keeps a per-thread cache of the formatted second, so calls on one thread reuse it
 * while the second stays the same.
 */
#include "reportjson.h"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <charconv>
#include <limits>

namespace kelvor {

namespace {

void appendInt(QByteArray& out, qint64 value)
{
    // 24 chars hold any qint64 in decimal (at most 20 with the sign), so to_chars cannot run out
    // of room and result.ptr marks the end of the digits.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr - buffer);
}

// Thousandths of a degree as degrees with three decimals, a JSON number: -1234 -> -1.234.
void appendThousandths(QByteArray& out, int raw)
{
    // Widened to 64 bits before negating, so even the most negative int has a magnitude that fits.
    const qint64 value = raw;
    const qint64 magnitude = value < 0 ? -value : value;
    if (value < 0)
        out.append('-');
    appendInt(out, magnitude / 1000);
    const auto fraction = static_cast<int>(magnitude % 1000);
    // The fraction always takes three digits: 5 gives .005 and 50 gives .050, never .5.
    const char decimals[4] = {'.', char('0' + fraction / 100), char('0' + fraction / 10 % 10), char('0' + fraction % 10)};
    out.append(decimals, 4);
}

} // namespace

void appendJsonString(QByteArray& out, QStringView text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    out.append('"');
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.append('\\');
            out.append(c);
        } else if (u < 0x20) {
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0x0F]};
            out.append(escaped, 6);
        } else {
            out.append(c);
        }
    }
    out.append('"');
}

void appendIsoUtc(QByteArray& out, qint64 msSinceEpoch)
{
    // Reports of one pass arrive within the same second: the date and time are worked out
    // once a second, the milliseconds every time.
    thread_local qint64 cachedSecond = std::numeric_limits<qint64>::min();
    thread_local QByteArray cachedText;
    // Rounds down toward minus infinity so that ms stays within 0..999: -1 ms gives second -1 and
    // ms 999, that is 1969-12-31T23:59:59.999Z.
    const qint64 second = msSinceEpoch >= 0 ? msSinceEpoch / 1000 : (msSinceEpoch - 999) / 1000;
    if (second != cachedSecond) {
        cachedSecond = second;
        cachedText = QDateTime::fromSecsSinceEpoch(second, QTimeZone::utc())
                         .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"))
                         .toLatin1();
    }
    const auto ms = static_cast<int>(msSinceEpoch - second * 1000);
    out.append(cachedText);
    const char tail[5] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), 'Z'};
    out.append(tail, 5);
}

QByteArray reportJson(qint64 id, const ReceivedReport& received)
{
    const MeasurementReport& report = received.report;
    // The loop covers at most kMaxSensors records and none for a negative total, while "total"
    // itself is written unchanged below.
    const int count = std::clamp(report.total, 0, kMaxSensors);
    QByteArray out;
    out.reserve(200 + count * 90);
    out.append("{\"id\":");
    appendInt(out, id);
    out.append(",\"dtu\":");
    appendJsonString(out, received.dtu);
    out.append(",\"collector\":");
    appendJsonString(out, report.collector);
    out.append(",\"channel\":");
    appendJsonString(out, report.channel);
    out.append(",\"date\":");
    appendJsonString(out, report.date);
    out.append(",\"time\":");
    appendJsonString(out, report.time);
    out.append(",\"received\":\"");
    appendIsoUtc(out, received.receivedMs);
    out.append("\",\"total\":");
    appendInt(out, report.total);
    out.append(",\"sensors\":[");
    for (int i = 0; i < count; ++i) {
        const MeasurementRecord& r = report.records[static_cast<size_t>(i)];
        out.append(i == 0 ? "{\"no\":" : ",{\"no\":");
        appendInt(out, r.number);
        out.append(",\"length_mm\":");
        appendInt(out, r.length);
        // A failed reading has no angles or temperature; those keys are written as null, so every
        // sensor object has the same set of keys.
        if (isFailedReading(r)) {
            out.append(",\"x_deg\":null,\"y_deg\":null,\"t_c\":null,\"failed\":true}");
            continue;
        }
        out.append(",\"x_deg\":");
        appendThousandths(out, r.x);
        out.append(",\"y_deg\":");
        appendThousandths(out, r.y);
        out.append(",\"t_c\":");
        appendInt(out, r.temperature);
        out.append(",\"failed\":false}");
    }
    out.append("]}");
    return out;
}

} // namespace kelvor
