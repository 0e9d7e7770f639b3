#include "textscan.h"

namespace kelvor::text {

qsizetype find(QStringView text, QStringView marker, qsizetype from)
{
    if (marker.isEmpty())
        return from <= text.size() ? from : -1;
    const QChar first = marker.front();
    const QStringView rest = marker.mid(1);
    const qsizetype last = text.size() - marker.size();
    for (qsizetype at = text.indexOf(first, from); at >= 0 && at <= last; at = text.indexOf(first, at + 1)) {
        if (text.mid(at + 1, rest.size()) == rest)
            return at;
    }
    return -1;
}

std::optional<QStringView> section(QStringView text, QStringView from, QStringView to)
{
    const qsizetype start = text.indexOf(from);
    const qsizetype end = text.indexOf(to);
    if (start < 0 || end <= start)
        return std::nullopt;
    return text.mid(start, end - start);
}

QString lineValue(QStringView line)
{
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 2)
        return {};
    return line.left(eq - 1).toString();
}

QStringView LineCursor::take()
{
    const qsizetype end = find(m_text, u"\r\n", m_pos);
    if (end < 0)
        return {};
    const QStringView line = m_text.mid(m_pos, end - m_pos);
    m_pos = end + 2;
    return line;
}

} // namespace kelvor::text
