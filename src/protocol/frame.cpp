/*
 * Composes station command frames line by line and reads single values back out of received frame
 * text by plain substring search.
 */
#include "frame.h"

#include "platform/decimal.h"

namespace kelvor::frame {

QString commandLine(int commandNumber)
{
    // Command 3 gives "003 = CMD" and command 16 gives "016 = CMD".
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

int readReplyCode(QStringView frameText)
{
    const qsizetype at = frameText.indexOf(kCmdKey);
    if (at < 0)
        return 0;
    // With " = CMD" at index 20, the code is read from indexes 17 to 19; closer to the start it is
    // read from index 0.
    const qsizetype from = at >= 3 ? at - 3 : 0;
    return readDecimal(frameText.mid(from, at - from));
}

QString readValue(QStringView frameText, QStringView key)
{
    const QString anchor = QStringLiteral(" = ") + key.toString();
    const qsizetype at = frameText.indexOf(anchor);
    if (at < 0)
        return {};
    // With no line feed before the anchor, lastIndexOf gives -1 and the value starts at index 0.
    // The CR of the previous line sits before its line feed, so it stays out of the value.
    const qsizetype lineStart = at == 0 ? 0 : frameText.lastIndexOf(u'\n', at - 1) + 1;
    return frameText.mid(lineStart, at - lineStart).toString();
}

} // namespace kelvor::frame
