/*
 * Turns a decoded report, and single strings or times, into JSON by writing straight into a
 * QByteArray grown to a worst-case size and then truncated to the bytes actually written. Names
 * are turned into UTF-8 once by Utf8, and putEscaped quotes them; numbers are written in place
 * with std::to_chars. Every writer takes the current position and returns the one after its
 * output, so calls chain as p = put(p, …). No writer checks the end of the buffer: the room each
 * caller reserves is what keeps them inside it.
 */
#include "reportjson.h"

#include "platform/isotime.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace kelvor {

// The JSON is written straight into a buffer sized for the worst case: this runs once per report
// on the flood path.
namespace {

// Room per listed sensor: the longest record, with every number at its 32-bit extreme, stays well
// under this.
constexpr qsizetype kWorstRecord = 160;  // {"no":…,"length_mm":…,"x_deg":…} with 32-bit values
constexpr qsizetype kWorstFixed = 256;   // keys, id, total, received
constexpr int kEscapeGrowth = 6;         // a control character becomes \u00XX

// N counts the literal's terminating NUL, so N - 1 bytes are copied and no NUL lands in the
// output.
template <size_t N> char* put(char* p, const char (&text)[N])
{
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

char* putInt(char* p, qint64 value)
{
    // A qint64 takes at most 20 characters with its sign, so the 24-character limit never makes
    // to_chars fail.
    return std::to_chars(p, p + 24, value).ptr;
}

// Thousandths of a degree as degrees with three decimals, a JSON number: -1234 -> -1.234.
char* putThousandths(char* p, int raw)
{
    // Widened before negating so that INT_MIN's magnitude cannot overflow int. The sign goes out
    // on its own because the whole part may be 0: raw -5 gives magnitude 5, whole part 0 and
    // fraction 5, written as -0.005.
    const qint64 value = raw;
    const qint64 magnitude = value < 0 ? -value : value;
    if (value < 0)
        *p++ = '-';
    p = putInt(p, magnitude / 1000);
    const auto fraction = static_cast<int>(magnitude % 1000);
    *p++ = '.';
    *p++ = char('0' + fraction / 100);
    *p++ = char('0' + fraction / 10 % 10);
    *p++ = char('0' + fraction % 10);
    return p;
}

char* putEscaped(char* p, const char* text, qsizetype size)
{
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    for (qsizetype i = 0; i < size; ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            *p++ = '\\';
            *p++ = c;
        } else if (u < 0x20) {
            p = put(p, "\\u00");
            *p++ = kHex[u >> 4];
            *p++ = kHex[u & 0x0F];
        } else {
            *p++ = c;
        }
    }
    *p++ = '"';
    return p;
}

// Text as UTF-8, without a conversion for the usual all-ASCII name.
struct Utf8 {
    explicit Utf8(QStringView text)
    {
        // Only text of up to 64 UTF-16 units is tried without conversion; the loop copies as it
        // checks and stops at the first unit of 0x80 or more, after which the partly filled
        // m_ascii is ignored and toUtf8 is called.
        if (text.size() <= qsizetype(sizeof m_ascii)) {
            bool ascii = true;
            for (qsizetype i = 0; i < text.size() && ascii; ++i) {
                const char16_t c = text[i].unicode();
                ascii = c < 0x80;
                m_ascii[i] = char(c);
            }
            if (ascii) {
                m_data = m_ascii;
                m_size = text.size();
                return;
            }
        }
        m_converted = text.toUtf8();
        m_data = m_converted.constData();
        m_size = m_converted.size();
    }
    // Points into this object's own m_ascii or m_converted, so a Utf8 is read only where it was
    // built.
    const char* m_data = nullptr;
    qsizetype m_size = 0;

private:
    char m_ascii[64];
    QByteArray m_converted;
};

char* putString(char* p, const Utf8& text)
{
    return putEscaped(p, text.m_data, text.m_size);
}

// Milliseconds since 1970 as ISO 8601 UTC, to the millisecond.
char* putIsoUtc(char* p, qint64 msSinceEpoch)
{
    return putIsoTime(p, msSinceEpoch, IsoZone::Utc, IsoPrecision::Milliseconds);
}

} // namespace

void appendJsonString(QByteArray& out, QStringView text)
{
    const Utf8 utf8(text);
    const qsizetype start = out.size();
    // Two quotes plus six bytes per input byte is the most putString can write: for the three
    // bytes a"b it reserves 20 and writes the six bytes "a\"b", and the truncate keeps just those.
    out.resize(start + 2 + utf8.m_size * kEscapeGrowth);
    char* end = putString(out.data() + start, utf8);
    out.truncate(end - out.constData());
}

void appendIsoUtc(QByteArray& out, qint64 msSinceEpoch)
{
    const qsizetype start = out.size();
    out.resize(start + 40);
    char* end = putIsoUtc(out.data() + start, msSinceEpoch);
    out.truncate(end - out.constData());
}

QByteArray reportJson(qint64 id, const ReceivedReport& received)
{
    const MeasurementReport& report = received.report;
    const int count = recordCount(report);
    const Utf8 dtu(received.dtu);
    const Utf8 collector(report.collector);
    const Utf8 channel(report.channel);
    const Utf8 date(report.date);
    const Utf8 time(report.time);
    const qsizetype names = dtu.m_size + collector.m_size + channel.m_size + date.m_size + time.m_size;
    // Qt::Uninitialized skips filling a buffer whose used part is written in full and whose rest
    // is cut off at the end.
    QByteArray out(kWorstFixed + names * kEscapeGrowth + count * kWorstRecord, Qt::Uninitialized);

    char* p = out.data();
    p = put(p, "{\"id\":");
    p = putInt(p, id);
    p = put(p, ",\"dtu\":");
    p = putString(p, dtu);
    p = put(p, ",\"collector\":");
    p = putString(p, collector);
    p = put(p, ",\"channel\":");
    p = putString(p, channel);
    p = put(p, ",\"date\":");
    p = putString(p, date);
    p = put(p, ",\"time\":");
    p = putString(p, time);
    p = put(p, ",\"received\":\"");
    p = putIsoUtc(p, received.receivedMs);
    p = put(p, "\",\"total\":");
    // The total as sent, even where it differs from the records listed: a total of 40 lists 32
    // sensors, a total of -3 lists none.
    p = putInt(p, report.total);
    p = put(p, ",\"sensors\":[");
    for (int i = 0; i < count; ++i) {
        const MeasurementRecord& r = report.records[static_cast<size_t>(i)];
        if (i > 0)
            *p++ = ',';
        p = put(p, "{\"no\":");
        p = putInt(p, r.number);
        p = put(p, ",\"length_mm\":");
        p = putInt(p, r.length);
        // A reading failed on x or y makes all three values null, its temperature included; number
        // and length are still written.
        if (isFailedReading(r)) {
            p = put(p, ",\"x_deg\":null,\"y_deg\":null,\"t_c\":null,\"failed\":true}");
            continue;
        }
        p = put(p, ",\"x_deg\":");
        p = putThousandths(p, r.x);
        p = put(p, ",\"y_deg\":");
        p = putThousandths(p, r.y);
        p = put(p, ",\"t_c\":");
        p = putInt(p, r.temperature);
        p = put(p, ",\"failed\":false}");
    }
    p = put(p, "]}");
    out.truncate(p - out.constData());
    return out;
}

} // namespace kelvor
