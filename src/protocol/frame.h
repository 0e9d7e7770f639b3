#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace kelvor {

// Information frames: lines of a value, " = " and a key between "KM-INFORMATION" and
// "END", every line ending in CR LF.
namespace frame {

inline constexpr QStringView kHeader = u"KM-INFORMATION";
inline constexpr QStringView kEnd = u"END";
inline constexpr QStringView kCrLf = u"\r\n";
inline constexpr QStringView kCmdKey = u" = CMD";
// A completed frame holding this is a measurement report.
inline constexpr QStringView kReportMark = u"000 = CMD";

// The command-number line without its line end: "003 = CMD".
QString commandLine(int commandNumber);

// The DATE and TIME lines, both from one reading of the clock.
QString dateTimeLines(const QDateTime& now);

// A station command: header line, channel name, collector name, command line, date and
// time, then the body lines and "END"; every line ends with CR LF. Names go in as they
// stand, so an empty name gives a line that begins with " = ".
QString composeCommand(const QString& channelName, const QString& collectorName, int commandNumber,
                       const QDateTime& now, const QStringList& bodyLines = {});

// Finds a marker in text, from a position: where it starts, or -1. Quicker than a general
// substring search for the station's markers, whose first character is rare in frames.
qsizetype find(QStringView text, QStringView marker, qsizetype from = 0);
inline bool contains(QStringView text, QStringView marker)
{
    return find(text, marker) >= 0;
}

// The code of a reply: the (at most) three characters before the first " = CMD", read as a
// decimal number; 0 when the frame has no " = CMD".
int readReplyCode(QStringView frameText);

// The value of a key: the text between the line feed that ends the line before it and the
// first " = " + key. Empty when the key is missing.
QString readValue(QStringView frameText, QStringView key);

// The text between two markers: from the first `from` up to the first `to`; nothing when
// either is missing or they stand the wrong way round.
std::optional<QStringView> section(QStringView text, QStringView from, QStringView to);

// The value of a single line: what stands before its first "=", less the one character just
// before the "=" (the blank of " = "). Empty for an empty line, a line without "=", and a
// line whose "=" is its first or second character.
QString lineValue(QStringView line);

// Takes lines off a text one after another. A line ends at CR LF; when no CR LF follows the
// cursor, the line taken is empty and the cursor stays, so text after the last CR LF is
// never taken as a line.
class LineCursor {
public:
    explicit LineCursor(QStringView text)
        : m_text(text)
    {
    }
    QStringView take();
    QStringView rest() const { return m_text.mid(m_pos); }

private:
    QStringView m_text;
    qsizetype m_pos = 0;
};

} // namespace frame
} // namespace kelvor
