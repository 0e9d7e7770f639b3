#include "frame.h"

#include "decimal.h"

namespace kelvor::frame {

QString commandLine(int commandNumber)
{
    return QStringLiteral("%1 = CMD").arg(commandNumber, 3, 10, QLatin1Char('0'));
}

QString dateTimeLines(const QDateTime& now)
{
    return now.toString(QStringLiteral("dd/MM/yyyy")) + QStringLiteral(" = DATE\r\n")
        + now.toString(QStringLiteral("HH:mm")) + QStringLiteral(" = TIME\r\n");
}

QString composeCommand(const QString& channelName, const QString& collectorName, int commandNumber,
                       const QDateTime& now, const QStringList& bodyLines)
{
    QString text;
    text += kHeader;
    text += kCrLf;
    text += channelName;
    text += QStringLiteral(" = DATA FILE NAME\r\n");
    text += collectorName;
    text += QStringLiteral(" = DTU\r\n");
    text += commandLine(commandNumber);
    text += kCrLf;
    text += dateTimeLines(now);
    for (const QString& line : bodyLines) {
        text += line;
        text += kCrLf;
    }
    text += kEnd;
    text += kCrLf;
    return text;
}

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

int readReplyCode(QStringView frameText)
{
    const qsizetype at = frameText.indexOf(kCmdKey);
    if (at < 0)
        return 0;
    const qsizetype from = at >= 3 ? at - 3 : 0;
    return readDecimal(frameText.mid(from, at - from));
}

QString readValue(QStringView frameText, QStringView key)
{
    const QString anchor = QStringLiteral(" = ") + key.toString();
    const qsizetype at = frameText.indexOf(anchor);
    if (at < 0)
        return {};
    const qsizetype lineStart = at == 0 ? 0 : frameText.lastIndexOf(u'\n', at - 1) + 1;
    return frameText.mid(lineStart, at - lineStart).toString();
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
    const qsizetype end = find(m_text, kCrLf, m_pos);
    if (end < 0)
        return {};
    const QStringView line = m_text.mid(m_pos, end - m_pos);
    m_pos = end + 2;
    return line;
}

} // namespace kelvor::frame
