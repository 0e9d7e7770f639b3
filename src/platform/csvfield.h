#pragma once

#include <QByteArray>
#include <QString>

namespace kelvor {

// A text as one CSV field (RFC 4180), UTF-8: quoted, with its quotes doubled, only when it
// holds a comma, a quote or a line end.
inline QByteArray csvField(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.contains(',') || bytes.contains('"') || bytes.contains('\n') || bytes.contains('\r'))
        bytes = '"' + bytes.replace('"', "\"\"") + '"';
    return bytes;
}

} // namespace kelvor
