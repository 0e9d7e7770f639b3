#pragma once

#include <QString>

namespace kelvor {

// Reading numbers out of dialog fields the way dialog data exchange does: blanks around the
// number, an optional sign (none for unsigned fields) and at least one digit, nothing else,
// within the type's range. On failure the caller shows the matching prompt.
bool exchangeInt(const QString& text, int& value);
bool exchangeUnsigned(const QString& text, unsigned& value);

inline QString promptInteger() { return QStringLiteral("请输入一个整数。"); }
inline QString promptPositiveInteger() { return QStringLiteral("请输入一个正整数。"); }
inline QString promptRange(unsigned low, unsigned high)
{
    return QStringLiteral("请输入一个 %1 至 %2 之间的整数。").arg(low).arg(high);
}

} // namespace kelvor
