#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace kelvor {

// Moments (milliseconds since the epoch, UTC) as ISO 8601 text, written and read in one place
// so that every file, page, message and option of the station agrees on the form.

// How a moment is written: in local time with its offset from UTC (2026-03-01T10:00:00+01:00,
// "+00:00" in UTC's own zone too), or in UTC (2026-03-01T09:00:00Z).
enum class IsoZone { Local, Utc };
// To the second, to the millisecond (…:00.250), or to the millisecond only when there are any.
enum class IsoPrecision { Seconds, Milliseconds, MillisecondsWhenAny };

QString isoTime(qint64 ms, IsoZone zone, IsoPrecision precision);

// The same written to p, for writers of many records; returns the end. At most
// kIsoTimeMaxBytes are written.
inline constexpr int kIsoTimeMaxBytes = 40;
char* putIsoTime(char* p, qint64 ms, IsoZone zone, IsoPrecision precision);

// Reads a time as people and the station write it: a date (its local midnight), or a date
// and a time of day, separated by 'T' or one blank, to the minute, the second or a fraction of
// it (up to 9 digits, after '.' or ','; 24:00 is the next midnight), in local time or followed
// by 'Z' or an offset (+01:00, +0100, +01). Nothing else: no blanks around it, no other
// separators or orders, no time that a calendar or a clock does not have. A local time that
// the change to summer time skips is refused; one that the change back repeats is the first.
std::optional<qint64> parseIsoTime(QStringView text);

} // namespace kelvor
