#include "textscan.h"

namespace kelvor::text {

namespace {

// The character of a marker to look for first: the first one that is neither a digit nor a
// blank, '=' or a line end, which fill the text between markers. Searching for "000 = CMD"
// by its '0' stops at every digit of every sensor line; by its 'C' only at a few.
qsizetype pivotOf(QStringView marker)
{
    for (qsizetype i = 0; i < marker.size(); ++i) {
        const char16_t c = marker[i].unicode();
        if (!(c >= u'0' && c <= u'9') && c != u' ' && c != u'=' && c != u'\r' && c != u'\n')
            return i;
    }
    return 0;
}

} // namespace

qsizetype find(QStringView text, QStringView marker, qsizetype from)
{
    if (marker.isEmpty())
        return from <= text.size() ? from : -1;
    const qsizetype pivot = pivotOf(marker);
    const QChar key = marker[pivot];
    const qsizetype last = text.size() - marker.size(); // the last place the marker can start
    for (qsizetype at = text.indexOf(key, from + pivot); at >= 0; at = text.indexOf(key, at + 1)) {
        const qsizetype start = at - pivot;
        if (start > last)
            return -1;
        if (text.mid(start, marker.size()) == marker)
            return start;
    }
    return -1;
}

qsizetype findLast(QStringView text, QStringView marker)
{
    qsizetype found = -1;
    for (qsizetype at = find(text, marker); at >= 0; at = find(text, marker, at + 1))
        found = at;
    return found;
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
