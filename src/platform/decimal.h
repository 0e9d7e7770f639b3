#pragma once

#include <QStringView>

namespace kelvor {

// Reads a decimal number the way every part of the station reads numbers out of text:
// leading white space is skipped, an optional "+" or "-" is taken, then digits up to the
// first other character. No digits give 0; it never fails. Values beyond 32 bits stop at
// the largest or smallest 32-bit integer instead of wrapping into a small one.
int readDecimal(QStringView text);

// True when every character is a digit 0-9 (also for empty text).
bool isDigits(QStringView text);

// True when the text holds only digits and at most one "." (also for empty text).
bool isDecimalText(QStringView text);

} // namespace kelvor
