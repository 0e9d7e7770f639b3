#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace kelvor::text {

// Finds a marker in text, from a position: where it starts, or -1. Quicker than a general
// substring search for markers whose first character is rare in the text searched.
qsizetype find(QStringView text, QStringView marker, qsizetype from = 0);
inline bool contains(QStringView text, QStringView marker)
{
    return find(text, marker) >= 0;
}
// Where the marker starts the last time it stands in the text, or -1.
qsizetype findLast(QStringView text, QStringView marker);

// The text between two markers: from the first `from` up to the first `to`; nothing when
// either is missing or they stand the wrong way round.
std::optional<QStringView> section(QStringView text, QStringView from, QStringView to);

// The value of a "value = key" line: what stands before its first "=", less the one
// character just before the "=" (the blank of " = "). Empty for an empty line, a line
// without "=", and a line whose "=" is its first or second character.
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

} // namespace kelvor::text
