#pragma once

#include <QStringView>

#include <limits>

namespace kelvor {

// Reads a decimal number the way every part of the station reads numbers out of text:
// leading white space is skipped, an optional "+" or "-" is taken, then digits up to the
// first other character. No digits give 0; it never fails. Values beyond 32 bits stop at
// the largest or smallest 32-bit integer instead of wrapping into a small one.
// Inline: every field of every sensor line of every report is read with it.
inline int readDecimal(QStringView text)
{
    const QChar* p = text.data();
    const QChar* const end = p + text.size();
    while (p < end && (p->unicode() == u' ' || (p->unicode() >= u'\t' && p->unicode() <= u'\r')))
        ++p;
    bool negative = false;
    if (p < end && (p->unicode() == u'+' || p->unicode() == u'-')) {
        negative = p->unicode() == u'-';
        ++p;
    }
    constexpr long long kLimit = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
    long long value = 0;
    for (; p < end && p->unicode() >= u'0' && p->unicode() <= u'9'; ++p) {
        if (value < kLimit)
            value = value * 10 + (p->unicode() - u'0');
    }
    if (negative)
        return value >= kLimit ? std::numeric_limits<int>::min() : static_cast<int>(-value);
    return value >= kLimit ? std::numeric_limits<int>::max() : static_cast<int>(value);
}

// True when every character is a digit 0-9 (also for empty text).
bool isDigits(QStringView text);

// True when the text holds only digits and at most one "." (also for empty text).
bool isDecimalText(QStringView text);

} // namespace kelvor
