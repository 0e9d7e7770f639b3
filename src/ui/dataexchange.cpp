/*
 * Reads int and unsigned values from dialog text. One helper checks the text's form and parses it
 * into a long long. Each public function then checks its own type's range, writing value only on
 * success and leaving it untouched otherwise.
 */
#include "dataexchange.h"

#include "platform/decimal.h"

#include <limits>

namespace kelvor {

namespace {

bool parseInteger(const QString& text, bool allowMinus, long long& value)
{
    const QString trimmed = text.trimmed();
    qsizetype i = 0;
    if (!trimmed.isEmpty() && (trimmed.at(0) == u'+' || (allowMinus && trimmed.at(0) == u'-')))
        ++i;
    // There must be at least one digit after the sign and no more than 18, even if they are
    // leading zeros, which keeps the parse within long long. With a minus allowed, "  -42 " gives
    // -42.
    if (i == trimmed.size() || trimmed.size() - i > 18 || !isDigits(QStringView(trimmed).mid(i)))
        return false;
    value = trimmed.toLongLong();
    return true;
}

} // namespace

bool exchangeInt(const QString& text, int& value)
{
    long long parsed = 0;
    if (!parseInteger(text, true, parsed) || parsed < std::numeric_limits<int>::min()
        || parsed > std::numeric_limits<int>::max())
        return false;
    value = static_cast<int>(parsed);
    return true;
}

bool exchangeUnsigned(const QString& text, unsigned& value)
{
    long long parsed = 0;
    // A minus sign already fails in the helper for unsigned fields, so only the upper bound needs
    // checking here.
    if (!parseInteger(text, false, parsed) || parsed > std::numeric_limits<unsigned>::max())
        return false;
    value = static_cast<unsigned>(parsed);
    return true;
}

} // namespace kelvor
