#pragma once

#include <QString>

#include <algorithm>

namespace kelvor {

// Text from the network as a log line shows it: control characters spelled out ("\r",
// "\n", "\x01"), so a DTU's name can neither break a line nor hide in it.
inline QString printable(const QString& text)
{
    const bool plain = std::none_of(text.cbegin(), text.cend(),
                                    [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
    if (plain)
        return text; // nearly every name: no copy
    QString out;
    for (QChar c : text) {
        if (c == u'\r')
            out += QStringLiteral("\\r");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            out += QStringLiteral("\\x") + QString::number(c.unicode(), 16).rightJustified(2, u'0');
        else
            out += c;
    }
    return out;
}

} // namespace kelvor
