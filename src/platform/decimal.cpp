/*
 * Tests whether text holds only ASCII digits, with or without one point.
 */
#include "decimal.h"

#include <algorithm>

namespace kelvor {

bool isDigits(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

bool isDecimalText(QStringView text)
{
    // "1.5" and "." pass; "1.2.3" fails once the whole text is read.
    int points = 0;
    for (QChar c : text) {
        if (c == u'.')
            ++points;
        else if (c < u'0' || c > u'9')
            return false;
    }
    return points <= 1;
}

} // namespace kelvor
