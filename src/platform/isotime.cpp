/*
 * Writes and reads ISO 8601 times for milliseconds since the Unix epoch, in UTC or local time.
 * putIsoTime splits a moment into a day count and a time within the day, takes the date from Qt's
 * Julian day conversion and writes ASCII into a caller's buffer, which isoTime wraps in a QString.
 * parseIsoTime reads date, optional time, fraction and zone with Scanner; a time without a zone is
 * turned into a moment by fromLocalWallClock, which probes the local offsets a day on either side.
 */
#include "isotime.h"

#include <QDate>
#include <QDateTime>

#include <algorithm>

namespace kelvor {

namespace {

constexpr qint64 kMsPerDay = 86400000;
constexpr qint64 kJulianDayOfEpoch = 2440588; // 1970-01-01

qint64 floorDiv(qint64 a, qint64 b)
{
    const qint64 q = a / b;
    // Rounds toward minus infinity, so moments before 1970 fall into the day before: floorDiv(-1,
    // 86400000) is -1, not 0.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int localOffsetSeconds(qint64 ms)
{
    // Seconds to add to UTC for local time at that moment, positive east of Greenwich.
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).offsetFromUtc();
}

// Writes at least width digits, zero-padded on the left, and returns the position after them;
// value must not be negative.
char* putDigits(char* p, qint64 value, int width)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = n; i < width; ++i)
        *p++ = '0';
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

// The moment whose local wall-clock time is `wallMs` (that time written as if it were UTC):
// the earlier of two when the clock goes back, nothing when it skips that time.
std::optional<qint64> fromLocalWallClock(qint64 wallMs)
{
    std::optional<qint64> found;
    // Every offset that can be in force at that time is in force a day before or a day after.
    for (const qint64 probe : {wallMs - kMsPerDay, wallMs + kMsPerDay}) {
        // A candidate is kept only when the offset in force at it maps it back to the same wall
        // time: wall 10:00 with a probe offset of 3600 s gives 09:00 UTC, which maps back to
        // 10:00.
        const qint64 candidate = wallMs - qint64(localOffsetSeconds(probe)) * 1000;
        if (candidate + qint64(localOffsetSeconds(candidate)) * 1000 == wallMs)
            found = found ? std::min(*found, candidate) : candidate;
    }
    return found;
}

// Reads ASCII digits at a position.
class Scanner {
public:
    explicit Scanner(QStringView text)
        : m_text(text)
    {
    }
    bool atEnd() const { return m_at == m_text.size(); }
    bool take(char16_t c)
    {
        if (atEnd() || m_text[m_at] != c)
            return false;
        ++m_at;
        return true;
    }
    std::optional<char16_t> peek() const { return atEnd() ? std::nullopt : std::optional<char16_t>(m_text[m_at].unicode()); }
    // Exactly `count` digits.
    bool number(int count, int* value)
    {
        int v = 0;
        for (int i = 0; i < count; ++i) {
            // A short or non-digit run fails, leaving the position where it stopped.
            if (atEnd() || !isDigit(m_text[m_at].unicode()))
                return false;
            v = v * 10 + (m_text[m_at++].unicode() - u'0');
        }
        *value = v;
        return true;
    }
    // One to nine digits of a fraction of a second, as milliseconds (cut, not rounded: a
    // time never moves into the next millisecond).
    bool fraction(int* ms)
    {
        int digits = 0;
        int value = 0;
        while (!atEnd() && isDigit(m_text[m_at].unicode())) {
            // Digits after the third are consumed but dropped, and fewer than three are scaled up:
            // "5" gives 500 ms, "123456" gives 123.
            if (digits < 3)
                value = value * 10 + (m_text[m_at].unicode() - u'0');
            ++digits;
            ++m_at;
        }
        for (int i = digits; i < 3; ++i)
            value *= 10;
        *ms = value;
        // No digit, or more than nine, fails only after all the digits have been consumed.
        return digits >= 1 && digits <= 9;
    }

private:
    static bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
    QStringView m_text;
    qsizetype m_at = 0;
};

} // namespace

char* putIsoTime(char* p, qint64 ms, IsoZone zone, IsoPrecision precision)
{
    // The local offset is the one in force at the moment itself, and wall is that moment on the
    // local clock.
    const int offset = zone == IsoZone::Local ? localOffsetSeconds(ms) : 0;
    const qint64 wall = ms + qint64(offset) * 1000;
    const qint64 days = floorDiv(wall, kMsPerDay);
    const qint64 inDay = wall - days * kMsPerDay;
    const QDate date = QDate::fromJulianDay(days + kJulianDayOfEpoch);
    // Qt counts no year 0; ISO 8601 counts the year before 1 as 0.
    qint64 year = date.year() < 0 ? date.year() + 1 : date.year();
    // A year before ISO year 0 is written as a minus sign and four digits, such as -0001.
    if (year < 0) {
        *p++ = '-';
        year = -year;
    }
    p = putDigits(p, year, 4);
    *p++ = '-';
    p = putDigits(p, date.month(), 2);
    *p++ = '-';
    p = putDigits(p, date.day(), 2);
    *p++ = 'T';
    // For ms = -1 in UTC, days is -1 and inDay 86399999, so the text is 1969-12-31T23:59:59.999.
    p = putDigits(p, inDay / 3600000, 2);
    *p++ = ':';
    p = putDigits(p, inDay / 60000 % 60, 2);
    *p++ = ':';
    p = putDigits(p, inDay / 1000 % 60, 2);
    if (precision == IsoPrecision::Milliseconds || (precision == IsoPrecision::MillisecondsWhenAny && inDay % 1000 != 0)) {
        *p++ = '.';
        p = putDigits(p, inDay % 1000, 3);
    }
    if (zone == IsoZone::Utc) {
        *p++ = 'Z';
        return p;
    }
    // The offset is written as hours and minutes, its seconds dropped; a zero offset is written
    // +00:00.
    const int minutes = std::abs(offset) / 60;
    *p++ = offset < 0 ? '-' : '+';
    p = putDigits(p, minutes / 60, 2);
    *p++ = ':';
    return putDigits(p, minutes % 60, 2);
}

QString isoTime(qint64 ms, IsoZone zone, IsoPrecision precision)
{
    // The text is ASCII, so Latin-1 decoding keeps it as written.
    char text[kIsoTimeMaxBytes];
    const char* end = putIsoTime(text, ms, zone, precision);
    return QString::fromLatin1(text, end - text);
}

std::optional<qint64> parseIsoTime(QStringView text)
{
    Scanner s(text);
    int year = 0, month = 0, day = 0;
    // The date must be exactly four, two and two digits with dashes; QDate then refuses days such
    // as February 30.
    if (!s.number(4, &year) || !s.take(u'-') || !s.number(2, &month) || !s.take(u'-') || !s.number(2, &day))
        return std::nullopt;
    const QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    // dayMs is the date's midnight written as if it were UTC, the wall form fromLocalWallClock
    // takes.
    const qint64 dayMs = (date.toJulianDay() - kJulianDayOfEpoch) * kMsPerDay;
    if (s.atEnd()) {
        // A date alone is the first moment of that day, even where the day starts late.
        if (const std::optional<qint64> midnight = fromLocalWallClock(dayMs))
            return midnight;
        // When a clock change skips local midnight, Qt's startOfDay gives the first moment of the
        // day that exists.
        return date.startOfDay().toMSecsSinceEpoch();
    }

    int hour = 0, minute = 0, second = 0, ms = 0;
    // The time may follow a T or a space; seconds are optional, and a fraction, after a point or a
    // comma, is read only after seconds.
    if (!(s.take(u'T') || s.take(u' ')) || !s.number(2, &hour) || !s.take(u':') || !s.number(2, &minute))
        return std::nullopt;
    if (s.take(u':')) {
        if (!s.number(2, &second))
            return std::nullopt;
        if ((s.take(u'.') || s.take(u',')) && !s.fraction(&ms))
            return std::nullopt;
    }
    // 24:00 exactly is allowed and becomes the next day's midnight through wall; second 60 is
    // refused.
    const bool endOfDay = hour == 24 && minute == 0 && second == 0 && ms == 0;
    if ((hour > 23 && !endOfDay) || minute > 59 || second > 59)
        return std::nullopt;
    const qint64 wall = dayMs + qint64(hour) * 3600000 + qint64(minute) * 60000 + qint64(second) * 1000 + ms;

    // Without a zone the time is local, and a local time that the clock skips gives nothing.
    if (s.atEnd())
        return fromLocalWallClock(wall);
    qint64 offsetMs = 0;
    if (!s.take(u'Z')) {
        // The sign is looked at before it is taken, since take() only tells whether it matched.
        const std::optional<char16_t> sign = s.peek();
        if (!(s.take(u'+') || s.take(u'-')))
            return std::nullopt;
        int offsetHours = 0, offsetMinutes = 0;
        if (!s.number(2, &offsetHours))
            return std::nullopt;
        // Offset minutes may be left out only at the very end, and their colon is optional: "+01",
        // "+0100" and "+01:00" read alike.
        if (!s.atEnd()) {
            s.take(u':');
            if (!s.number(2, &offsetMinutes))
                return std::nullopt;
        }
        if (offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        offsetMs = (qint64(offsetHours) * 60 + offsetMinutes) * 60000 * (sign == u'-' ? -1 : 1);
    }
    if (!s.atEnd())
        return std::nullopt;
    // Subtracting the offset gives UTC: "2026-03-01T10:00+01:00" has wall 10:00 and an offset of
    // one hour, so 09:00 UTC.
    return wall - offsetMs;
}

} // namespace kelvor
