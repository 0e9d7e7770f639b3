#pragma once

#include "platform/textscan.h"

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

// Frames are scanned with the station's text helpers.
using text::contains;
using text::find;
using text::lineValue;
using text::LineCursor;
using text::section;

// The code of a reply: the (at most) three characters before the first " = CMD", read as a
// decimal number; 0 when the frame has no " = CMD".
int readReplyCode(QStringView frameText);

// The value of a key: the text between the line feed that ends the line before it and the
// first " = " + key. Empty when the key is missing.
QString readValue(QStringView frameText, QStringView key);

} // namespace frame
} // namespace kelvor
